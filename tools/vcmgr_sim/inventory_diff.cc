#include "tools/vcmgr_sim/inventory_diff.h"

#include <google/protobuf/util/message_differencer.h>

#include <string>
#include <unordered_map>
#include <unordered_set>

namespace vcmgr_sim {

namespace {

template <typename Record>
void DiffList(const google::protobuf::RepeatedPtrField<Record>& before,
              const google::protobuf::RepeatedPtrField<Record>& after,
              std::vector<std::pair<Change, Record>>* out) {
  std::unordered_map<std::string, const Record*> old;
  for (const Record& r : before) old.emplace(r.managed_object_id(), &r);
  for (const Record& r : after) {
    auto it = old.find(r.managed_object_id());
    if (it == old.end()) {
      out->emplace_back(Change::kEnter, r);
      continue;
    }
    if (!google::protobuf::util::MessageDifferencer::Equals(*it->second, r)) out->emplace_back(Change::kModify, r);
    old.erase(it);
  }
  for (const Record& r : before) {
    if (old.count(r.managed_object_id())) out->emplace_back(Change::kLeave, r);
  }
}

template <typename Record, typename Send>
void Report(const std::vector<std::pair<Change, Record>>& list, bool leaves, Send send) {
  for (const auto& [change, record] : list) {
    if ((change == Change::kLeave) == leaves) send(change, record);
  }
}

// Hosts that a VM of `diff` left or reached while staying in the inventory, in the order of
// the VM changes (the host left first), each once, without the hosts `diff` reports anyway.
void MovedVmHosts(const SimInventory& before, const InventoryDiff& diff, std::vector<std::string>* out) {
  std::unordered_map<std::string, const std::string*> old_host;
  for (const auto& vm : before.vms()) old_host.emplace(vm.managed_object_id(), &vm.host());
  std::unordered_set<std::string> seen;
  for (const auto& [change, host] : diff.hosts) seen.insert(host.managed_object_id());
  for (const auto& [change, vm] : diff.vms) {
    if (change != Change::kModify) continue;
    auto it = old_host.find(vm.managed_object_id());
    if (it == old_host.end() || *it->second == vm.host()) continue;
    for (const std::string* mor : {it->second, &vm.host()}) {
      if (seen.insert(*mor).second) out->push_back(*mor);
    }
  }
}

}  // namespace

InventoryDiff DiffInventories(const SimInventory& before, const SimInventory& after) {
  InventoryDiff diff;
  DiffList(before.clusters(), after.clusters(), &diff.clusters);
  DiffList(before.hosts(), after.hosts(), &diff.hosts);
  DiffList(before.port_groups(), after.port_groups(), &diff.port_groups);
  DiffList(before.vms(), after.vms(), &diff.vms);
  MovedVmHosts(before, diff, &diff.moved_vm_hosts);
  diff.datacenter_changed = before.datacenter().name() != after.datacenter().name();
  diff.connection_changed = before.vcenter().connected() != after.vcenter().connected();
  return diff;
}

void ReportDiff(const InventoryDiff& diff, const Inventory& inv, MonitorFeed* feed) {
  auto cluster = [&](Change c, const CorvelClusterRuntime& r) { feed->ClusterChanged(inv, c, r); };
  auto host = [&](Change c, const CorvelHostRuntime& r) { feed->HostChanged(inv, c, r); };
  auto pg = [&](Change c, const CorvelNWRuntime& r) { feed->PortGroupChanged(inv, c, r); };
  auto vm = [&](Change c, const CorvelVMRuntime& r) { feed->VmChanged(inv, c, r); };
  Report(diff.clusters, false, cluster);
  Report(diff.hosts, false, host);
  Report(diff.port_groups, false, pg);
  Report(diff.vms, false, vm);
  // vCenter reports both hosts of a moved VM again: the VM list of each changed.
  for (const std::string& mor : diff.moved_vm_hosts) {
    if (const CorvelHostRuntime* h = inv.FindHost(mor)) feed->HostChanged(inv, Change::kModify, *h);
  }
  Report(diff.vms, true, vm);
  Report(diff.port_groups, true, pg);
  Report(diff.hosts, true, host);
  Report(diff.clusters, true, cluster);
  if (diff.datacenter_changed) feed->DatacenterChanged(inv);
  if (diff.connection_changed) {
    const bool connected = inv.vcenter().connected();
    feed->ConnectionStatus(inv, connected, connected ? CORVEL_SUCCESS : CORVEL_CONN_FAILURE,
                           connected ? "Connected to vCenter" : "Connection to vCenter lost");
  }
}

}  // namespace vcmgr_sim
