// Reload of every stored cloud each time the link to the vCenter manager comes up: each vCenter
// record gets its inventory (rebuilt, or updated when the service has one), is validated again,
// and its discovery restarts within the throttle: clouds that were complete resynchronise up to
// three at a time, the others one at a time. A failed validation is retried 20 s later.
#include <glog/logging.h>

#include <algorithm>
#include <stdexcept>
#include <tuple>

#include "controller/vinfra/corvel/corvel_common.h"
#include "controller/vinfra/corvel/corvel_input_limits.h"
#include "controller/vinfra/corvel/corvel_inventory.h"
#include "controller/vinfra/corvel/corvel_service_impl.h"
#include "controller/vinfra/corvel/corvel_vcmgr_call.h"
#include "platform/common/logger.h"
#include "platform/svc/tcp/peer_text.h"
#include "platform/svc/svc_timer.h"

void CorvelServiceImpl::HandleTcpUp() {
  ++tcp_up_count_;
  const time_t timestamp = GET_LATEST_TIME();
  TRACE(p_logger_, TRACE_LEVEL_DEBUG) << "TCP UP Timestamp : " << timestamp;
  if (initiate_vcenter_discovery_) ReloadStoredClouds(timestamp);
  RetrieveControllerUUIDOrExit();
}

void CorvelServiceImpl::ReloadStoredClouds(time_t timestamp) {
  TRACE(p_logger_, TRACE_LEVEL_DEBUG)
      << "No Entries in vcenter_map. Checking for entries in datastore";
  // Every stored cloud is validated below, so retries armed under an earlier link are dropped.
  reload_process_vcenter_disc_timer_->Stop();
  reload_retry_keys_.clear();
  num_outstanding_resync_req_ = 0;
  // Discoveries cut by the link keep their slots; nothing else runs. Every cloud is validated
  // again before it may start, so none waits for a slot meanwhile.
  RecountDiscoverySlots();
  for (CorvelInventory* inv : vcenter_map_) {
    inv->waiting_in_cloud_throttle = false;
    inv->awaiting_resync_ = false;
  }

  const std::string table = CorvelTable<CorvelVcenterRuntime>();
  auto* txn = new Transaction();
  std::vector<DbIndex> indexes;
  txn->db_view()->GetAllObjects(table, &indexes);
  // (record key, datacenter name, inventory) of each cloud, validated once the records are
  // committed.
  std::vector<std::tuple<std::string, std::string, CorvelInventory*>> to_validate;
  for (const DbIndex& index : indexes) {
    CorvelVcenterRuntime* rec = nullptr;
    if (GetObjectFromDatastore<google::protobuf::Message, CorvelVcenterRuntime>(
            txn, table, index.key(), nullptr, &rec) != SYSERR_SUCCESS ||
        rec == nullptr) {
      continue;
    }
    TRACE(p_logger_, TRACE_LEVEL_DEBUG) << "Datastore VcenterRuntime IP : " << rec->vcenter_url()
                                        << " found ";
    rec->set_disc_start_time(get_curr_local_time());
    bool counted_resync = false;
    if (rec->inventory_state() == VCENTER_DISCOVERY_COMPLETE ||
        rec->inventory_state() == VCENTER_DISCOVERY_COMPLETE_NO_MGMT_NW) {
      rec->set_inventory_state(VCENTER_DISCOVERY_RESYNCING);
      ++num_outstanding_resync_req_;
      counted_resync = true;
    }
    rec->set_inventory_progress(CorvelRetrieveDiscoveryStateString(DISCOVERY_INIT));
    CorvelResetDiscoveryCounts(rec);
    CorvelDbUpdateRuntime(txn, rec);

    auto* status_txn = new Transaction();
    CloudConnectorStatus* status = nullptr;
    if (CorvelCreateCloudConnectorStatusinDbview(status_txn, rec->cloud_uuid(), &status) ==
        SYSERR_SUCCESS) {
      TRACE(p_logger_, TRACE_LEVEL_DEBUG) << "Reload - Updating CloudConnectorStatus : "
                                          << "uuid : " << rec->cloud_uuid();
    }
    status_txn->Commit(false);

    CorvelInventory* inv = ReloadInventory(txn, *rec, timestamp);
    inv->awaiting_resync_ = rec->inventory_state() == VCENTER_DISCOVERY_RESYNCING &&
                            counted_resync;
    to_validate.emplace_back(rec->uuid(), rec->discovered_datacenter(), inv);
  }
  txn->Commit(false);
  for (const auto& [vc_uuid, datacenter, inv] : to_validate) {
    ReloadProcessValidateVcenter(vc_uuid, datacenter, inv);
  }
}

CorvelInventory* CorvelServiceImpl::ReloadInventory(Transaction* txn,
                                                    const CorvelVcenterRuntime& rec,
                                                    time_t timestamp) {
  std::string default_vrf;
  try {
    default_vrf = RetrieveGlobalVrfContextUUID(rec.cloud_uuid());
  } catch (const std::exception&) {
    TRACE(p_logger_, TRACE_LEVEL_DEBUG) << "Not able to retrieve VrfContext UUID. Exiting";
  }
  CorvelInventory* inv = nullptr;
  for (CorvelInventory* candidate : vcenter_map_) {
    TRACE(p_logger_, TRACE_LEVEL_DEBUG) << "Retrieved vCenter : " << candidate->vCenter_url_;
    if (candidate->vcentercloud_uuid_ == rec.uuid()) {
      inv = candidate;
      break;
    }
  }
  if (inv != nullptr) {
    TRACE(p_logger_, TRACE_LEVEL_DEBUG) << "vCenter : " << rec.vcenter_url()
                                        << "Datacenter : " << rec.discovered_datacenter()
                                        << "present in vcenter map";
    inv->apic_mode = rec.apic_mode();
    inv->UpdateVcenterCredentials(rec.vcenter_url(), rec.username(), rec.password());
    inv->cloud_uuid_ = rec.cloud_uuid();
    inv->vcentercloud_uuid_ = rec.uuid();
    if (CorvelDatacenter* entry =
            CorvelInventoryRetrieveDCmapObjectUuid(inv, rec.discovered_datacenter())) {
      entry->discovery_state = DC_DISC_HOST;
    }
    return inv;
  }
  const std::string dc_uuid =
      CorvelRetrieveDiscoveredDcUuid(txn, rec.cloud_uuid(), rec.discovered_datacenter());
  inv = new CorvelInventory(rec.vcenter_url(), rec.username(), rec.password(),
                            rec.management_network(), rec.discovered_datacenter(),
                            rec.vcenter_template_se_location(), default_vrf, dc_uuid, timestamp,
                            p_vcenter_mgr_stub_, this, ios_);
  inv->apic_mode = rec.apic_mode();
  inv->cloud_uuid_ = rec.cloud_uuid();
  inv->vcentercloud_uuid_ = rec.uuid();
  vcenter_map_.push_back(inv);
  return inv;
}

void CorvelServiceImpl::ReloadProcessValidateVcenter(std::string vc_uuid, std::string datacenter,
                                                     CorvelInventory* vcenter) {
  TRACE(p_logger_, TRACE_LEVEL_DEBUG) << "ReloadProcessValidateVcenter () : " << vc_uuid;
  auto* req = new VIValidateVcenterReq();
  vcenter->FillAdminCredentials(req->mutable_admin());
  req->set_datacenter(datacenter);
  req->set_cloud_uuid(vcenter->cloud_uuid_);
  req->set_controller_vm_mor(controller_vm_mor_);
  req->set_controller_cluster_uuid(controller_uuid_);
  for (const std::string& ip : controller_ips_) {
    TRACE(p_logger_, TRACE_LEVEL_DEBUG) << "Controller IP : " << ip;
    req->add_controller_ips(ip);
  }
  auto* ctx = new CorvelInventoryCallback_();
  ctx->vcenter_url = vcenter->vCenter_url_;
  ctx->vc_uuid = vc_uuid;
  ctx->dc_uuid = datacenter;
  ctx->cloud_uuid = vcenter->cloud_uuid_;
  ctx->inventory_instance = vcenter->instance_id_;
  ctx->corvel_callback = this;
  CorvelVcMgrInventoryCall<VIValidateVcenterReq, VIValidateVcenterRsp>(
      p_vcenter_mgr_stub_, &vCenterMgrService_Stub::ValidateVcenter, req, ctx, this,
      &CorvelServiceImpl::ReloadProcessValidateVcenterRsp);
}

void CorvelServiceImpl::ReloadProcessValidateVcenterRsp(VIValidateVcenterRsp* rsp,
                                                        CorvelInventoryCallback_* ctx) {
  TRACE(p_logger_, TRACE_LEVEL_DEBUG) << "ReloadProcessValidateVcenterRsp () : "
                                      << "rsp->status () : " << rsp->status()
                                      << "vc_uuid : " << ctx->vc_uuid;
  // A validation that timed out (or was cut by the link) counts as a failed one below, and so
  // does an answer over the bounds of vCenter data (nothing of it is kept).
  bool call_failed = ctx->tcp_rpc_controller->Failed();
  if (call_failed) {
    TRACE(p_logger_, TRACE_LEVEL_DEBUG) << " TCP RPC timeout occured ";
  } else if (const std::string refused = CorvelCheckInput(*rsp); !refused.empty()) {
    CorvelLogRefusedInput("vCenter manager's validation answer", *rsp, refused);
    call_failed = true;
    rsp->clear_response_string();
  }
  const ReloadRetry retry{ctx->vc_uuid, ctx->dc_uuid, ctx->inventory_instance};
  CorvelInventory* inv = ReloadTarget(retry);
  if (inv == nullptr) {
    CorvelFreeInventoryCall(ctx);
    return;
  }
  auto* txn = new Transaction();
  CorvelVcenterRuntime* vcenter = nullptr;
  if (CorvelInventoryRetrieveVcenterinDbview(txn, inv->vcentercloud_uuid_, &vcenter) !=
      SYSERR_SUCCESS) {
    txn->Abort(false);
    TRACE(p_logger_, TRACE_LEVEL_DEBUG) << " Could not retrieve vcenter obj for : "
                                        << inv->vcentercloud_uuid_;
    // Whatever the cloud was doing stops here: its slot goes to the next cloud, and the
    // validation is tried again.
    inv->waiting_in_cloud_throttle = false;
    ReleaseDiscoverySlot(inv);
    ArmReloadRetry(retry);
    CorvelFreeInventoryCall(ctx);
    return;
  }
  if (call_failed || rsp->status() != CORVEL_SUCCESS) {
    // A cloud still waiting for good credentials keeps that state, so that an update of its
    // credentials validates it again.
    if (vcenter->inventory_state() != VCENTER_DISCOVERY_BAD_CREDENTIALS) {
      vcenter->set_inventory_state(VCENTER_DISCOVERY_RESYNC_FAILED);
    }
    inv->waiting_in_cloud_throttle = false;
    ArmReloadRetry(retry);
    TRACE(p_logger_, TRACE_LEVEL_DEBUG) << "vCenter Response String : "
                                        << kyv::PeerText(rsp->response_string());
  } else {
    DropReloadRetry(ctx->vc_uuid);
    CorvelInventoryUpdateDCmapObject(inv, rsp->discovery_dc_uuid());
    inv->datacenter_uuid_ = rsp->discovery_dc_uuid();
    const VCENTER_DISCOVERY_STATE state = vcenter->inventory_state();
    if (inv->holds_discovery_slot_) {
      // Its discovery was under way when the link went: it restarts in the slot it holds.
      StartReloadDiscovery(inv, vcenter, GET_LATEST_TIME());
    } else if (num_outstanding_cloud_req_ >= kMaxDiscoveringClouds) {
      inv->waiting_in_cloud_throttle = true;
    } else if (num_outstanding_resync_req_ > 0) {
      if (state == VCENTER_DISCOVERY_RESYNC_FAILED || state == VCENTER_DISCOVERY_RESYNCING) {
        StartReloadDiscovery(inv, vcenter, GET_LATEST_TIME());
      } else {
        // Resynchronisations go first; this one starts when a slot is still free after them.
        inv->waiting_in_cloud_throttle = true;
        ScheduleThrottlePump();
      }
    } else {
      inv->waiting_in_cloud_throttle = true;
      if (num_outstanding_cloud_req_ == 0 && state != VCENTER_DISCOVERY_OBJECT_LIMIT_REACHED) {
        vcenter->set_inventory_state(VCENTER_DISCOVERY_RESYNCING);
        StartReloadDiscovery(inv, vcenter, GET_LATEST_TIME());
      } else if (state != VCENTER_DISCOVERY_OBJECT_LIMIT_REACHED) {
        // A slot is free: it does not wait for a completion to start.
        ScheduleThrottlePump();
      }
    }
  }
  CorvelDbUpdateRuntime(txn, vcenter);
  txn->Commit(false);
  CorvelFreeInventoryCall(ctx);
}

void CorvelServiceImpl::StartReloadDiscovery(CorvelInventory* inv, CorvelVcenterRuntime* vcenter,
                                             time_t latest) {
  if (!TakeDiscoverySlot(inv)) {
    inv->waiting_in_cloud_throttle = true;
    return;
  }
  TRACE(p_logger_, TRACE_LEVEL_DEBUG) << "Starting Discovery for cloud : " << inv->cloud_uuid_
                                      << " state : " << vcenter->inventory_state();
  inv->CorvelRetrieveDCDetails(latest);
}

CorvelInventory* CorvelServiceImpl::ReloadTarget(const ReloadRetry& retry) {
  CorvelInventory* inv = nullptr;
  if (VICheckVcenter(retry.vc_uuid, &inv) != 0) {
    TRACE(p_logger_, TRACE_LEVEL_DEBUG) << " Could not retrieve Inventory for : " << retry.vc_uuid;
    return nullptr;
  }
  // The cloud was deleted and created again, or points at another datacenter now: what was
  // validated is not what the cloud is, and its own validation decides for it.
  if (inv->instance_id_ != retry.inventory_instance || inv->datacenter_ != retry.datacenter) {
    TRACE(p_logger_, TRACE_LEVEL_DEBUG) << " Dropping a stale reload validation of : "
                                        << retry.vc_uuid << " Datacenter : " << retry.datacenter;
    return nullptr;
  }
  return inv;
}

void CorvelServiceImpl::ArmReloadRetry(const ReloadRetry& retry) {
  auto it = std::find_if(reload_retry_keys_.begin(), reload_retry_keys_.end(),
                         [&](const ReloadRetry& r) { return r.vc_uuid == retry.vc_uuid; });
  if (it == reload_retry_keys_.end()) {
    reload_retry_keys_.push_back(retry);
  } else {
    *it = retry;
  }
  reload_process_vcenter_disc_timer_->Stop();
  reload_process_vcenter_disc_timer_->Start(*ios_, [this] { ReloadRetryExpiry(); });
}

void CorvelServiceImpl::DropReloadRetry(const std::string& vc_uuid) {
  reload_retry_keys_.erase(
      std::remove_if(reload_retry_keys_.begin(), reload_retry_keys_.end(),
                     [&](const ReloadRetry& r) { return r.vc_uuid == vc_uuid; }),
      reload_retry_keys_.end());
  if (reload_retry_keys_.empty()) reload_process_vcenter_disc_timer_->Stop();
}

bool CorvelServiceImpl::ReloadRetryPending(const std::string& vc_uuid) const {
  return std::any_of(reload_retry_keys_.begin(), reload_retry_keys_.end(),
                     [&](const ReloadRetry& r) { return r.vc_uuid == vc_uuid; });
}

void CorvelServiceImpl::ReloadRetryExpiry() {
  const auto retries = std::move(reload_retry_keys_);
  reload_retry_keys_.clear();
  for (const ReloadRetry& retry : retries) {
    CorvelInventory* inv = ReloadTarget(retry);
    if (inv == nullptr) continue;
    ReloadProcessValidateVcenter(retry.vc_uuid, retry.datacenter, inv);
  }
}
