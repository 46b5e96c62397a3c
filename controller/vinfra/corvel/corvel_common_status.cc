// The cloud connector status, the per-datacenter discovery phase with the vCenter's progress,
// the phase texts, and the pool-service report of followed VMs powering on or off.
#include <glog/logging.h>

#include "controller/vinfra/corvel/corvel_common.h"
#include "controller/vinfra/corvel/corvel_inventory.h"
#include "platform/svc/svc_api.h"
#include "proto/options.pb.h"
#include "proto/rpc.pb.h"
#include "proto/sibling_services.pb.h"

namespace {
// Given to the SvcApi that carries each ServerUpdate call below.
constexpr int kPoolServiceTimeoutSec = 10;
}  // namespace

// Runs in its own transaction: it reads the connector status of `cloud_uuid`, sets the connector
// state and the cloud detail, optionally updates SE image entries, writes the status back and
// commits.
void CorvelDbUpdateCloudConnectorStatus(CloudState cloud_state, CloudConnectorState cc_state,
                                        std::string cloud_uuid, ImageState image_state,
                                        std::string image_state_reason, std::string se_version) {
  auto* txn = new Transaction();
  CloudConnectorStatus* status = nullptr;
  // When no status is found, the transaction is committed with nothing written and no state
  // changes.
  if (CorvelInventoryRetrieveCloudConnectorStatusinDbview(txn, cloud_uuid, &status) != SYSERR_SUCCESS) {
    txn->Commit(false);
    return;
  }
  status->set_state(cc_state);
  status->mutable_detail()->set_cc_id(cloud_uuid);
  status->mutable_detail()->set_state(cloud_state);
  // An empty `se_version` leaves every image entry as it is. Otherwise each entry with that
  // version gets the new state and reason, and a version with no entry adds nothing.
  if (!se_version.empty()) {
    for (auto& image : *status->mutable_se_image_state()) {
      if (image.version() == se_version) {
        image.set_state(image_state);
        image.set_reason(image_state_reason);
      }
    }
  }
  // The status goes in the first message slot, with no runtime message.
  txn->db_view()->DbUpdate(DbIndex(CorvelTable<CloudConnectorStatus>(), cloud_uuid), status,
                           nullptr, false, false, false);
  txn->Commit(false);
}

// Nothing is changed, not even `dc_map` or `dc_obj`, unless the datacenter's vCenter record is
// found. The pending count is the sum of the three outstanding counters; for example 2 + 1 + 0
// gives 3, which is also copied to the vCenter's num_vcenter_req_pending.
void CorvelUpdateDCInventoryState(CorvelDCRuntime* dc_obj, CorvelDatacenter_* dc_map,
                                  Transaction* txn, DCDiscoveryState state) {
  CorvelVcenterRuntime* vcenter = nullptr;
  if (CorvelInventoryRetrieveVcenterinDbview(txn, dc_obj->vcenter_uuid(), &vcenter) != SYSERR_SUCCESS) {
    TRACE(CorvelStoreLog(), TRACE_LEVEL_DEBUG) << "Could not retrieve vCenter for DC : " << dc_obj->name();
    return;
  }
  dc_obj->set_inventory_state(state);
  dc_obj->set_pending_vcenter_reqs(dc_map->num_outstanding_vnic_vmpg_reqs +
                                   dc_map->num_outstanding_vnic_sevm_reqs +
                                   dc_map->num_outstanding_vnic_vm_notif);
  dc_map->discovery_state = state;

  struct Phase {
    DCDiscoveryState state;
    CORVEL_DC_DISC_STATE text;  // DISCOVERY_INIT: leave the text unchanged
    int progress;
  };
  // Both DC_DISC_DC and DC_DISC_PG show the network text at 10. DC_DISC_COMPLETE keeps the
  // previous text and sets 80. A state missing from the table keeps the text and sets progress to
  // 0. For example, DC_DISC_HOST shows the DISCOVERY_HOST text at 30.
  static const Phase kPhases[] = {
      {DC_DISC_DC, DISCOVERY_NETWORK, 10},     {DC_DISC_HOST, DISCOVERY_HOST, 30},
      {DC_DISC_CLUSTER, DISCOVERY_CLUSTER, 50}, {DC_DISC_PG, DISCOVERY_NETWORK, 10},
      {DC_DISC_VM, DISCOVERY_VM, 60},           {DC_DISC_COMPLETE, DISCOVERY_INIT, 80},
  };
  int progress = 0;
  for (const auto& phase : kPhases) {
    if (phase.state != state) continue;
    if (phase.text != DISCOVERY_INIT) {
      vcenter->set_inventory_progress(CorvelRetrieveDiscoveryStateString(phase.text));
    }
    progress = phase.progress;
  }
  vcenter->set_progress(progress);
  // The vCenter counts describe only this datacenter: num_dcs is fixed at 1, so each call
  // overwrites the figures left by the previous one.
  vcenter->set_num_dcs(1);
  vcenter->set_num_hosts(dc_obj->host_uuids_size());
  vcenter->set_num_clusters(dc_obj->cluster_uuids_size());
  vcenter->set_num_vms(dc_obj->vm_uuids_size());
  vcenter->set_num_nws(dc_obj->nw_uuids_size());
  vcenter->set_num_vcenter_req_pending(dc_obj->pending_vcenter_reqs());
  TRACE(CorvelStoreLog(), TRACE_LEVEL_DEBUG) << "Progress : " << vcenter->progress() << " DCs : " << vcenter->num_dcs()
          << " Hosts : " << vcenter->num_hosts() << " Clusters : " << vcenter->num_clusters()
          << " VMs : " << vcenter->num_vms() << " Networks : " << vcenter->num_nws()
          << " vCenter Pending Requests : " << vcenter->num_vcenter_req_pending();
  // A failed datacenter write skips the vCenter write.
  if (CorvelDbUpdateRuntime(txn, dc_obj) != SYSERR_SUCCESS) {
    TRACE(CorvelStoreLog(), TRACE_LEVEL_DEBUG) << "Datacenter DbUpdate() failed ..";
    return;
  }
  if (CorvelDbUpdateRuntime(txn, vcenter) != SYSERR_SUCCESS) TRACE(CorvelStoreLog(), TRACE_LEVEL_DEBUG) << "vCenter DbUpdate() failed ..";
}

// Only zeroes fields on the given record; num_vcenter_req_pending and inventory_progress are left
// as they are, and nothing is written to the datastore.
void CorvelResetDiscoveryCounts(CorvelVcenterRuntime* vcenter) {
  vcenter->set_progress(0);
  vcenter->set_num_dcs(0);
  vcenter->set_num_hosts(0);
  vcenter->set_num_clusters(0);
  vcenter->set_num_vms(0);
  vcenter->set_num_nws(0);
}

// Reads the e_format_str option of the enum value. It returns a single space when the value or the
// option is missing, so the result is never empty.
std::string CorvelRetrieveDiscoveryStateString(CORVEL_DC_DISC_STATE state) {
  const auto* value = CORVEL_DC_DISC_STATE_descriptor()->FindValueByNumber(state);
  if (value == nullptr) {
    TRACE(CorvelStoreLog(), TRACE_LEVEL_DEBUG) << "Disc State  not found ";
    return " ";
  }
  if (!value->options().HasExtension(e_format_str)) {
    TRACE(CorvelStoreLog(), TRACE_LEVEL_DEBUG) << "No e_fornat_str found ";
    return " ";
  }
  const std::string& text = value->options().GetExtension(e_format_str);
  TRACE(CorvelStoreLog(), TRACE_LEVEL_DEBUG) << "Disc State " << text;
  return text;
}

// Sends at most one ServerUpdate, and only when the VM's uuid is in its datacenter's
// interested_vms. The break stops at the first match. The stub call is given no response message
// and no callback.
void CorvelInventoryNotifyServerVmUpDown(const CorvelVMRuntime* vm_obj, PoolServerStateEnum state) {
  auto* txn = new Transaction();
  TRACE(CorvelStoreLog(), TRACE_LEVEL_DEBUG) << "Searching whether VM : " << vm_obj->name()
          << " is present in Interested VM list of DC : " << vm_obj->vcenter_datacenter_uuid();
  CorvelDCRuntime* dc = nullptr;
  // A missing datacenter or an empty interest list ends the transaction without any RPC.
  if (CorvelInventoryRetrieveDCinDbview(txn, vm_obj->vcenter_datacenter_uuid(), &dc) != SYSERR_SUCCESS ||
      dc->interested_vms_size() == 0) {
    txn->Commit(false);
    return;
  }
  for (const auto& e : dc->interested_vms()) {
    if (e.interested_uuid() != vm_obj->uuid()) continue;
    auto* api = new SvcApi<RPCRequest, VoidResponse, PoolService_Stub>(kPoolServiceTimeoutSec);
    api->request->set_uuid(vm_obj->uuid());
    api->request->set_obj_type(SERVERUPDATEREQ);
    api->request->mutable_action_params()->mutable_pool_server_state()->set_state(state);
    api->rpc_stub()->ServerUpdate(api->rpc_controller(), api->request, nullptr, nullptr);
    delete api;
    TRACE(CorvelStoreLog(), TRACE_LEVEL_DEBUG) << "Issued RPC ServerUpdate to VS_MGR ";
    break;
  }
  txn->Commit(false);
}
