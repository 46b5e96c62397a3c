// Discovery progress queries and the reactions to the controller's configuration: system
// configuration (tenant-VRF rule, host connectivity), controller cluster (controller addresses
// for the vCenter manager) and SE images (an OVA per cloud).
#include <glog/logging.h>

#include <algorithm>

#include "controller/vinfra/corvel/corvel_common.h"
#include "controller/vinfra/corvel/corvel_config_watchers.h"
#include "controller/vinfra/corvel/corvel_inventory.h"
#include "controller/vinfra/corvel/corvel_service_impl.h"
#include "controller/vinfra/corvel/corvel_vcmgr_call.h"
#include "platform/common/logger.h"
#include "platform/naming/se_versions.h"

namespace {

// CheckCntlrHostConnectivity runs the connectivity check when its counter reaches this value less
// one, which is once every 15 calls.
constexpr int kHostCheckEvery = 15;  // quarantine expiries per host connectivity check

// Progress of one datacenter by its discovery phase.
int DcProgress(int state) {
  // Datacenter, host and cluster discovery count as 10%, and port-group and VM discovery as 60%.
  // Completion counts as 100%, and any other state as 0.
  switch (state) {
    case DC_DISC_DC:
    case DC_DISC_HOST:
    case DC_DISC_CLUSTER:
      return 10;
    case DC_DISC_PG:
    case DC_DISC_VM:
      return 60;
    case DC_DISC_COMPLETE:
      return 100;
    default:  // DC_DISC_SEOVA included
      return 0;
  }
}

}  // namespace

// Answers a progress query keyed by vcenter_url, which is looked up in vcenter_map_ through
// VICheckVcenter. It returns 0 when no inventory matches or the vCenter runtime record cannot be
// read. Otherwise it returns the lowest progress of the participating datacenter, plus summed
// object counts. done runs once on every path through finish.
void CorvelServiceImpl::VIQueryVcenterInventoryProgress(google::protobuf::RpcController*,
                                                        const VIVcenterInventoryProgressReq* request,
                                                        VIVcenterInventoryProgressRsp* response,
                                                        google::protobuf::Closure* done) {
  TRACE(p_logger_, TRACE_LEVEL_DEBUG) << "Corvel VIQueryVcenterInventoryProgressReq";
  // Captures by reference. Early returns set only progress, leaving the count fields unset.
  auto finish = [&](int64_t progress) {
    response->set_progress(progress);
    if (done != nullptr) done->Run();
  };
  const std::string& key = request->vcenter_url();
  CorvelInventory* inv = nullptr;
  if (VICheckVcenter(key, &inv) != 0) {
    TRACE(p_logger_, TRACE_LEVEL_DEBUG) << "vCenter : " << key << " not present in vcenter map";
    return finish(0);
  }
  auto* txn = new Transaction();
  CorvelVcenterRuntime* vcenter = nullptr;
  if (GetObjectFromDatastore<google::protobuf::Message, CorvelVcenterRuntime>(
          txn, CorvelTable<CorvelVcenterRuntime>(), key, nullptr, &vcenter) != SYSERR_SUCCESS ||
      vcenter == nullptr) {
    TRACE(p_logger_, TRACE_LEVEL_DEBUG) << " Could not retrieve vCenter " << key;
    txn->Abort(false);
    return finish(0);
  }
  // The datacenter taking part is the one the inventory discovers (found by name while the
  // inventory does not know its uuid yet).
  std::string discovered = inv->datacenter_uuid_;
  if (discovered.empty()) {
    discovered =
        CorvelRetrieveDiscoveredDcUuid(txn, inv->cloud_uuid_, vcenter->discovered_datacenter());
  }
  // Progress starts at 100 and only drops through min. With no participating datacenter the reply
  // is 100 with zero counts. One datacenter in DC_DISC_PG gives min(100, 60) = 60.
  int64_t progress = 100, dcs = 0, hosts = 0, clusters = 0, vms = 0, nws = 0, pending = 0;
  for (const std::string& dc_uuid : vcenter->datacenter_uuids()) {
    if (dc_uuid != discovered) {
      TRACE(p_logger_, TRACE_LEVEL_DEBUG) << "DC : " << dc_uuid
                                          << " is not participating in Inventory Discovery";
      continue;
    }
    TRACE(p_logger_, TRACE_LEVEL_DEBUG) << "DC : " << dc_uuid << " has Inventory Discovery in progress";
    CorvelDCRuntime* dc = nullptr;
    // An unreadable datacenter record is skipped entirely: it neither lowers progress nor adds to
    // dcs or the counts.
    if (CorvelInventoryRetrieveDCinDbview(txn, dc_uuid, &dc) != SYSERR_SUCCESS) continue;
    TRACE(p_logger_, TRACE_LEVEL_DEBUG) << "DC Name : " << dc->name() << " Discovery State : "
                                        << dc->inventory_state();
    ++dcs;
    const int dc_progress = DcProgress(dc->inventory_state());
    hosts += dc->host_uuids_size();
    clusters += dc->cluster_uuids_size();
    vms += dc->vm_uuids_size();
    nws += dc->nw_uuids_size();
    pending += dc->pending_vcenter_reqs();
    TRACE(p_logger_, TRACE_LEVEL_DEBUG) << " Per DC Progress : " << dc_progress;
    progress = std::min<int64_t>(progress, dc_progress);
  }
  // Nothing was written, so the transaction is aborted rather than committed.
  txn->Abort(false);
  TRACE(p_logger_, TRACE_LEVEL_DEBUG) << " Final Progress : " << progress << "%"
                                      << " Hosts : " << hosts << " Clusters: " << clusters
                                      << " VMs : " << vms << " NWs : " << nws
                                      << "Pending vCenter Reqs : " << pending;
  response->set_num_dcs(dcs);
  response->set_num_hosts(hosts);
  response->set_num_vms(vms);
  response->set_num_nws(nws);
  response->set_num_vcenter_req_pending(pending);
  finish(progress);
}

// Acts only when the configuration carries tenant_vrf explicitly. Each vCenter record is moved
// between VCENTER_DISCOVERY_COMPLETE and VCENTER_DISCOVERY_COMPLETE_PER_TENANT_IP_ROUTE to match
// the flag. Records in any other state are left alone.
void CorvelServiceImpl::UpdateVcenterRuntimeStatus(SysConfObject* sysconf_obj) {
  SystemConfiguration sysconf;
  // A null object leaves sysconf empty, with no global_tenant_config, so the method returns before
  // opening a transaction.
  if (sysconf_obj != nullptr) sysconf.CopyFrom(sysconf_obj->config());
  if (!sysconf.has_global_tenant_config() || !sysconf.global_tenant_config().has_tenant_vrf()) {
    return;
  }
  const bool tenant_vrf = sysconf.global_tenant_config().tenant_vrf();
  auto* txn = new Transaction();
  std::vector<DbIndex> indexes;
  txn->db_view()->GetAllObjects(CorvelTable<CorvelVcenterRuntime>(), &indexes);
  for (const DbIndex& index : indexes) {
    CorvelVcenterRuntime* vc = nullptr;
    if (CorvelInventoryRetrieveVcenterinDbview(txn, index.key(), &vc) != SYSERR_SUCCESS) continue;
    TRACE(p_logger_, TRACE_LEVEL_DEBUG) << "Datastore VcenterRuntime IP : " << vc->vcenter_url()
                                        << " found ";
    // Example: with tenant_vrf false, a record in PER_TENANT_IP_ROUTE becomes COMPLETE and is
    // written. A record already COMPLETE is untouched, so repeating the call writes nothing.
    if (vc->inventory_state() == VCENTER_DISCOVERY_COMPLETE_PER_TENANT_IP_ROUTE && !tenant_vrf) {
      TRACE(p_logger_, TRACE_LEVEL_DEBUG) << "Making VCENTER_DISCOVERY_COMPLETE for vCenter : "
                                          << vc->vcenter_url();
      vc->set_inventory_state(VCENTER_DISCOVERY_COMPLETE);
      CorvelDbUpdateRuntime(txn, vc);
    } else if (vc->inventory_state() == VCENTER_DISCOVERY_COMPLETE && tenant_vrf) {
      TRACE(p_logger_, TRACE_LEVEL_DEBUG) << "Making VCENTER_DISCOVERY_COMPLETE_PER_TENANT_IP_ROUTE "
                                          << "for vCenter : " << vc->vcenter_url();
      vc->set_inventory_state(VCENTER_DISCOVERY_COMPLETE_PER_TENANT_IP_ROUTE);
      CorvelDbUpdateRuntime(txn, vc);
    }
  }
  txn->Commit(false);
}

// Runs the check over all inventories inside a transaction of its own and commits it.
void CorvelServiceImpl::SysconfChangeCheckHostConnectivity() {
  TRACE(p_logger_, TRACE_LEVEL_DEBUG) << ":";
  auto* txn = new Transaction();
  InvokeCorvelHostConnectivity(txn);
  txn->Commit(false);
}

void CorvelServiceImpl::InvokeCorvelHostConnectivity(Transaction* txn) {
  // Loops over a copy of vcenter_map_, so changes the checks make to the map do not disturb the
  // iteration.
  for (CorvelInventory* inv : std::vector<CorvelInventory*>(vcenter_map_)) {
    inv->CorvelCheckHostConnectivity(txn, inv->vCenter_url_);
  }
}

void CorvelServiceImpl::CheckCntlrHostConnectivity(Transaction* txn) {
  // True once the counter is at least 14. Starting from 0, calls 1 through 14 raise it to 14. The
  // 15th call resets it to 0 and runs the check.
  if (cntlr_host_check_count_ + 1 > kHostCheckEvery - 1) {
    cntlr_host_check_count_ = 0;
    InvokeCorvelHostConnectivity(txn);
  } else {
    ++cntlr_host_check_count_;
  }
}

// Adds the cluster's virtual IP and node addresses to controller_ips_ without duplicates and
// records the cluster uuid. It then sends the whole accumulated list to the vCenter manager in a
// one-way call. Addresses are never removed here, so one that left the cluster is still sent.
void CorvelServiceImpl::UpdateClusterIpAddr(ClusterObject* cluster_obj) {
  Cluster cluster;
  // A null object leaves cluster empty: no address is added, controller_uuid_ becomes "", and the
  // existing list is still sent.
  if (cluster_obj != nullptr) cluster.CopyFrom(cluster_obj->config());
  auto add = [this](const std::string& addr, const char* line) {
    if (std::find(controller_ips_.begin(), controller_ips_.end(), addr) != controller_ips_.end()) {
      return;
    }
    controller_ips_.push_back(addr);
    TRACE(p_logger_, TRACE_LEVEL_DEBUG) << line << addr;
  };
  if (cluster.has_virtual_ip()) add(cluster.virtual_ip().addr(), "Adding Controller VIP : ");
  for (const auto& node : cluster.nodes()) add(node.ip().addr(), "Adding Controller IPs : ");
  controller_uuid_ = cluster.uuid();
  auto* req = new VIControllerIps();
  for (const std::string& ip : controller_ips_) req->add_controller_ips(ip);
  req->set_controller_cluster_uuid(controller_uuid_);
  CorvelVcMgrOneWay(p_vcenter_mgr_stub_, &vCenterMgrService_Stub::SetControllerIps, req);
}

// For an image that carries an SE build version, it reads each cloud's connector status in one
// transaction. It then asks every inventory to create an SE OVA from that version's package path.
void CorvelServiceImpl::HandleImageTableChanges(ImageObject* image_obj) {
  Image image;
  if (image_obj != nullptr) image.CopyFrom(image_obj->config());
  if (!image.has_se_info() || !image.se_info().has_build() ||
      !image.se_info().build().has_version()) {
    return;
  }
  // The presence test is on the build's version, but the string used from here on is the build's
  // tag.
  const std::string version = image.se_info().build().tag();
  TRACE(p_logger_, TRACE_LEVEL_DEBUG) << "image : " << image.uuid() << " has se_version : " << version;
  auto* txn = new Transaction();
  for (CorvelInventory* inv : vcenter_map_) {
    TRACE(p_logger_, TRACE_LEVEL_DEBUG) << "Retrieved vCenter : " << inv->cloud_uuid_;
    CloudConnectorStatus* status = nullptr;
    if (CorvelInventoryRetrieveCloudConnectorStatusinDbview(txn, inv->cloud_uuid_, &status) !=
        SYSERR_SUCCESS) {
      continue;
    }
    for (int i = 0; i < status->se_image_state_size(); ++i) {
      TRACE(p_logger_, TRACE_LEVEL_DEBUG) << "Setting se_image_state " << i;
    }
  }
  txn->Commit(false);
  TRACE(p_logger_, TRACE_LEVEL_DEBUG) << "Generating Ova for se version : " << version;
  // Loops over a copy of vcenter_map_, so OVA creation cannot disturb the iteration.
  for (CorvelInventory* inv : std::vector<CorvelInventory*>(vcenter_map_)) {
    const std::string path = get_image_path(version);
    // The path depends only on the version. When it is "None" or lacks "se.pkg", no inventory gets
    // an OVA.
    if (path == "None" || path.find("se.pkg") == std::string::npos) continue;
    TRACE(p_logger_, TRACE_LEVEL_DEBUG) << "Creating SE OVA. SE version : " << version
                                        << ". Path : " << path;
    inv->CorvelCreateSeOvaCloud(version, path);
  }
}
