/*
 * Compares two inventories object by object, matched by MOR, and replays the differences to a
 * MonitorFeed. DiffInventories fills one enter, modify or leave list per object kind, then derives
 * the hosts whose VM lists changed because a VM moved, and the clusters and port groups whose host
 * sets changed while their own records did not. ReportDiff sends everything through the feed in a
 * fixed order: additions and changes parents first, then the derived hosts, clusters and port
 * groups rendered from the new inventory, then removals children first, then the datacenter and
 * connection state.
 */
#include "tools/vcmgr_sim/inventory_diff.h"

#include <google/protobuf/util/message_differencer.h>

#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>

namespace vcmgr_sim {

namespace {

template <typename Record>
void DiffList(const google::protobuf::RepeatedPtrField<Record>& before,
              const google::protobuf::RepeatedPtrField<Record>& after,
              std::vector<std::pair<Change, Record>>* out) {
  // Old records indexed by MOR; the pointers stay valid while `before` lives.
  std::unordered_map<std::string, const Record*> old;
  for (const Record& r : before) old.emplace(r.managed_object_id(), &r);
  for (const Record& r : after) {
    auto it = old.find(r.managed_object_id());
    if (it == old.end()) {
      out->emplace_back(Change::kEnter, r);
      continue;
    }
    // Full message comparison, so a change in any field counts; matched entries are erased,
    // leaving only the records that vanished.
    if (!google::protobuf::util::MessageDifferencer::Equals(*it->second, r)) out->emplace_back(Change::kModify, r);
    old.erase(it);
  }
  // Leaves are emitted in the old inventory's order by walking `before` again.
  for (const Record& r : before) {
    if (old.count(r.managed_object_id())) out->emplace_back(Change::kLeave, r);
  }
}

template <typename Record, typename Send>
void Report(const std::vector<std::pair<Change, Record>>& list, bool leaves, Send send) {
  for (const auto& [change, record] : list) {
    // One call sends only leaves and another everything else, so callers can order the two passes
    // separately.
    if ((change == Change::kLeave) == leaves) send(change, record);
  }
}

// Hosts that a VM of `diff` left or reached while staying in the inventory, in the order of
// the VM changes (the host left first), each once, without the hosts `diff` reports anyway.
void MovedVmHosts(const SimInventory& before, const InventoryDiff& diff, std::vector<std::string>* out) {
  std::unordered_map<std::string, const std::string*> old_host;
  for (const auto& vm : before.vms()) old_host.emplace(vm.managed_object_id(), &vm.host());
  std::unordered_set<std::string> seen;
  // Hosts that the diff already reports with any change are marked seen, so they are not sent
  // twice.
  for (const auto& [change, host] : diff.hosts) seen.insert(host.managed_object_id());
  for (const auto& [change, vm] : diff.vms) {
    if (change != Change::kModify) continue;
    auto it = old_host.find(vm.managed_object_id());
    // Entered and left VMs fall out earlier; here a VM still on its old host is skipped. vm-3
    // moving from host-1 to host-2, with both host records unchanged, appends host-1 then host-2.
    if (it == old_host.end() || *it->second == vm.host()) continue;
    for (const std::string* mor : {it->second, &vm.host()}) {
      if (seen.insert(*mor).second) out->push_back(*mor);
    }
  }
}

// Cluster or port-group MOR -> the MORs of its hosts, as the hosts of `inv` name them.
using HostsOf = std::unordered_map<std::string, std::set<std::string>>;
void GroupHosts(const SimInventory& inv, HostsOf* by_cluster, HostsOf* by_pg) {
  for (const auto& host : inv.hosts()) {
    // Sets are used so that comparing host groups ignores order.
    if (!host.cluster_uuid().empty()) (*by_cluster)[host.cluster_uuid()].insert(host.managed_object_id());
    for (const auto& pg : host.network_uuids()) (*by_pg)[pg].insert(host.managed_object_id());
  }
}

// The MORs of `after`'s records, present before too and not in `changed`, whose hosts differ.
template <typename Record>
void Regrouped(const google::protobuf::RepeatedPtrField<Record>& after,
               const std::vector<std::pair<Change, Record>>& changed, const HostsOf& before_hosts,
               const HostsOf& after_hosts, const std::unordered_set<std::string>& existed,
               std::vector<std::string>* out) {
  std::unordered_set<std::string> reported;
  for (const auto& [change, record] : changed) reported.insert(record.managed_object_id());
  static const std::set<std::string> kNone;
  auto hosts = [](const HostsOf& of, const std::string& mor) -> const std::set<std::string>& {
    auto it = of.find(mor);
    // A group missing from a map counts as having no hosts, so one that lost its last host still
    // compares unequal.
    return it == of.end() ? kNone : it->second;
  };
  for (const Record& r : after) {
    const std::string& mor = r.managed_object_id();
    // Only groups present before and not already listed in the diff are checked.
    if (!existed.count(mor) || reported.count(mor)) continue;
    if (hosts(before_hosts, mor) != hosts(after_hosts, mor)) out->push_back(mor);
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
  HostsOf clusters_before, pgs_before, clusters_after, pgs_after;
  GroupHosts(before, &clusters_before, &pgs_before);
  GroupHosts(after, &clusters_after, &pgs_after);
  std::unordered_set<std::string> existed;
  for (const auto& c : before.clusters()) existed.insert(c.managed_object_id());
  for (const auto& pg : before.port_groups()) existed.insert(pg.managed_object_id());
  Regrouped(after.clusters(), diff.clusters, clusters_before, clusters_after, existed,
            &diff.regrouped_clusters);
  Regrouped(after.port_groups(), diff.port_groups, pgs_before, pgs_after, existed,
            &diff.regrouped_port_groups);
  // Only the datacenter's name is compared.
  diff.datacenter_changed = before.datacenter().name() != after.datacenter().name();
  diff.connection_changed = before.vcenter().connected() != after.vcenter().connected();
  return diff;
}

void ReportDiff(const InventoryDiff& diff, const Inventory& inv, MonitorFeed* feed) {
  auto cluster = [&](Change c, const CorvelClusterRuntime& r) { feed->ClusterChanged(inv, c, r); };
  auto host = [&](Change c, const CorvelHostRuntime& r) { feed->HostChanged(inv, c, r); };
  auto pg = [&](Change c, const CorvelNWRuntime& r) { feed->PortGroupChanged(inv, c, r); };
  auto vm = [&](Change c, const CorvelVMRuntime& r) { feed->VmChanged(inv, c, r); };
  // Parents first, so consumers meet a cluster before its hosts and a host before its VMs.
  Report(diff.clusters, false, cluster);
  Report(diff.hosts, false, host);
  Report(diff.port_groups, false, pg);
  Report(diff.vms, false, vm);
  // vCenter reports both hosts of a moved VM again: the VM list of each changed.
  for (const std::string& mor : diff.moved_vm_hosts) {
    // Looked up in the new inventory; a host missing there is skipped.
    if (const CorvelHostRuntime* h = inv.FindHost(mor)) feed->HostChanged(inv, Change::kModify, *h);
  }
  // So are the clusters and port groups that a host joined or left: their host lists changed.
  for (const std::string& mor : diff.regrouped_clusters) {
    if (const CorvelClusterRuntime* c = inv.FindCluster(mor)) feed->ClusterChanged(inv, Change::kModify, *c);
  }
  for (const std::string& mor : diff.regrouped_port_groups) {
    if (const CorvelNWRuntime* pg = inv.FindPortGroup(mor)) feed->PortGroupChanged(inv, Change::kModify, *pg);
  }
  // Removals go children first, so a VM's leave precedes its host's and a host's precedes its
  // cluster's.
  Report(diff.vms, true, vm);
  Report(diff.port_groups, true, pg);
  Report(diff.hosts, true, host);
  Report(diff.clusters, true, cluster);
  if (diff.datacenter_changed) feed->DatacenterChanged(inv);
  if (diff.connection_changed) {
    // The status code and message follow the new connection state.
    const bool connected = inv.vcenter().connected();
    feed->ConnectionStatus(inv, connected, connected ? CORVEL_SUCCESS : CORVEL_CONN_FAILURE,
                           connected ? "Connected to vCenter" : "Connection to vCenter lost");
  }
}

}  // namespace vcmgr_sim
