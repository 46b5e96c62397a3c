/*
 * Renders the inventory's records as one cloud sees them: each MOR reference becomes an object
 * uuid (MOR + "-" + cloud uuid) and datacenter fields get DatacenterUuid(). Each record method
 * copies its input, rewrites the ids, then rebuilds the derived host or VM lists from the
 * Inventory indexes, so lists the input carried are replaced by what the inventory now holds.
 */
#include "tools/vcmgr_sim/cloud_view.h"

namespace vcmgr_sim {

// An empty MOR stays empty instead of becoming "-" + cloud uuid, so unset references remain unset;
// "vm-12" in cloud "c1" gives "vm-12-c1".
std::string CloudView::Uuid(const std::string& mor) const {
  return mor.empty() ? std::string() : ObjectUuid(mor, cloud_uuid_);
}

VIDCInfo CloudView::DatacenterInfo() const {
  VIDCInfo info = inv_.datacenter();
  info.set_uuid(DatacenterUuid());
  return info;
}

void CloudView::Datacenter(CorvelDCRuntime* out) const {
  out->Clear();
  out->set_uuid(DatacenterUuid());
  out->set_name(inv_.datacenter().name());
  out->set_managed_object_id(inv_.datacenter().managed_object_id());
  out->set_type(CLOUD_VCENTER);
  // Every cluster, host and port group of the inventory is listed, in inventory order.
  for (const auto& c : inv_.data().clusters()) out->add_cluster_uuids(Uuid(c.managed_object_id()));
  for (const auto& h : inv_.data().hosts()) out->add_host_uuids(Uuid(h.managed_object_id()));
  for (const auto& pg : inv_.data().port_groups()) out->add_nw_uuids(Uuid(pg.managed_object_id()));
}

void CloudView::Cluster(const CorvelClusterRuntime& in, CorvelClusterRuntime* out) const {
  *out = in;
  out->set_uuid(Uuid(in.managed_object_id()));
  out->set_datacenter_uuid(DatacenterUuid());
  out->clear_host_uuids();
  // The host list comes from the hosts whose cluster field names this cluster, replacing whatever
  // `in` held.
  for (const auto& mor : inv_.HostsOfCluster(in.managed_object_id())) out->add_host_uuids(Uuid(mor));
}

void CloudView::Host(const CorvelHostRuntime& in, CorvelHostRuntime* out) const {
  *out = in;
  out->set_uuid(Uuid(in.managed_object_id()));
  if (!in.cluster_uuid().empty()) out->set_cluster_uuid(Uuid(in.cluster_uuid()));
  // Each network entry is a port-group MOR, rewritten in place to its object uuid.
  for (auto& net : *out->mutable_network_uuids()) net = Uuid(net);
  // vCenter lists the VMs a host runs.
  out->clear_vm_uuids();
  for (const auto& mor : inv_.VmsOfHost(in.managed_object_id())) out->add_vm_uuids(Uuid(mor));
}

void CloudView::PortGroup(const CorvelNWRuntime& in, CorvelNWRuntime* out) const {
  *out = in;
  out->set_uuid(Uuid(in.managed_object_id()));
  out->set_datacenter_uuid(DatacenterUuid());
  out->set_type(CLOUD_VCENTER);
  // The output carries no subnet, and its host list is rebuilt from the hosts that name this port
  // group among their networks.
  out->clear_ip_subnet();
  out->clear_host_uuids();
  for (const auto& mor : inv_.HostsOfPortGroup(in.managed_object_id())) out->add_host_uuids(Uuid(mor));
}

void CloudView::Vm(const CorvelVMRuntime& in, CorvelVMRuntime* out) const {
  *out = in;
  out->set_uuid(Uuid(in.managed_object_id()));
  out->set_host(Uuid(in.host()));
  out->set_vcenter_datacenter_uuid(DatacenterUuid());
  for (auto& nic : *out->mutable_guest_nic()) {
    // Only vNICs that are on a network are converted; an unattached vNIC keeps its empty id.
    if (!nic.network_uuid().empty()) nic.set_network_uuid(Uuid(nic.network_uuid()));
  }
}

}  // namespace vcmgr_sim
