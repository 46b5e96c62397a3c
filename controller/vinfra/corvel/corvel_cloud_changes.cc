// Changes to a configured cloud: its vCenter record rewritten from a new configuration (a
// credential change restarts the vCenter manager and ends this process), a fresh discovery,
// APIC mode, and the tenant of one port group.
#include <glog/logging.h>

#include <cstdlib>

#include "controller/vinfra/corvel/corvel_common.h"
#include "controller/vinfra/corvel/corvel_config_watchers.h"
#include "controller/vinfra/corvel/corvel_inventory.h"
#include "controller/vinfra/corvel/corvel_service_impl.h"
#include "controller/vinfra/corvel/corvel_vcmgr_call.h"
#include "platform/common/clock.h"
#include "platform/common/logger.h"
#include "platform/svc/tcp/frame_connection.h"

namespace {

// VIUpdateVcenter rewrites a cloud's stored vCenter record from a validation request inside one
// transaction. It then settles the discovery state and connector status and refreshes the cached
// inventory credentials. When the login has changed for a cloud that had already logged in, it
// sends RestartManager one-way, waits about 2 s and exits the process with code 0.
// VIRediscoverVcenter resets progress for the inventories of a cloud named by its name and
// restarts discovery through StartRediscovery. That call either takes a throttle slot or marks the
// inventory as waiting. VIConfigureAPICMode and VIModifyNetworkTenant change one field each, with
// their follow-up, and every RPC handler commits its transaction and then runs done when one is
// given.
constexpr char kDeleteDatacenter[] = "DELETE";
constexpr char kNoContactUrl[] = "0.0.0.0";

// done may be null; the tests call the handlers with nullptr.
void Complete(google::protobuf::Closure* done) {
  if (done != nullptr) done->Run();
}

// Resets the discovery figures of a record about to be discovered again.
void ResetProgress(CorvelVcenterRuntime* rec, bool pending_too) {
  // pending_too also zeroes the count of outstanding vCenter requests; the rediscovery path passes
  // true and the APIC-off path passes false.
  rec->set_disc_start_time(get_curr_local_time());
  rec->set_inventory_state(VCENTER_DISCOVERY_RESYNCING);
  CorvelResetDiscoveryCounts(rec);
  if (pending_too) rec->set_num_vcenter_req_pending(0);
}

}  // namespace

// When the stored record cannot be created or fetched, the transaction is aborted and nothing is
// changed, neither the record nor the cache, and no restart happens.
void CorvelServiceImpl::VIUpdateVcenter(CorvelInventory* vcenter,
                                        const VIValidateVcenterReq* request, std::string dc_uuid) {
  const VIAdminCredentials& admin = request->admin();
  const std::string& url = admin.vcenter_url();
  std::string sevm_name;
  // A missing template clears the stored location further down. A missing management network is
  // stored as an empty string, so the field stays present.
  if (request->has_vcenter_template_se_location()) {
    sevm_name = request->vcenter_template_se_location();
    TRACE(p_logger_, TRACE_LEVEL_DEBUG) << "vCenter SE Template Name : " << sevm_name;
  }
  std::string mgmt_nw;
  if (request->has_management_network()) {
    mgmt_nw = request->management_network();
    TRACE(p_logger_, TRACE_LEVEL_DEBUG) << "vCenter Management Network : " << mgmt_nw;
  }
  TRACE(p_logger_, TRACE_LEVEL_DEBUG) << "Retrieved vCenter : " << vcenter->vCenter_url_
                                      << " Datacenter UUID : " << vcenter->datacenter_uuid_;
  auto* txn = new Transaction();
  TRACE(p_logger_, TRACE_LEVEL_DEBUG) << " Updating vCenter Object for -> " << url;
  CorvelVcenterRuntime* rec = nullptr;
  // The record is keyed by the inventory's vcentercloud_uuid_ together with the request's cloud
  // UUID.
  if (CorvelCreateVcenterinDbview(txn, vcenter->vcentercloud_uuid_, request->cloud_uuid(), &rec) !=
      SYSERR_SUCCESS) {
    TRACE(p_logger_, TRACE_LEVEL_DEBUG) << "Could not retrieve vCenter Obj for : " << url
                                        << " Error! ";
    txn->Abort(false);
    return;
  }
  rec->set_vcenter_url(url);
  // An empty password keeps the stored one, so it is no change. A cloud that never logged in
  // (bad credentials) holds no session at the vCenter manager: new credentials are validated
  // without restarting anything.
  const std::string effective_password = admin.password().empty() ? rec->password() : admin.password();
  const bool credentials_changed =
      rec->username() != admin.name() || rec->password() != effective_password;
  const bool restart = credentials_changed && url != kNoContactUrl &&
                       rec->inventory_state() != VCENTER_DISCOVERY_BAD_CREDENTIALS;
  rec->set_username(admin.name());
  rec->set_password(effective_password);
  rec->set_privilege(admin.privilege());
  rec->set_uuid(vcenter->vcentercloud_uuid_);
  if (!sevm_name.empty()) {
    rec->set_vcenter_template_se_location(sevm_name);
  } else {
    rec->clear_vcenter_template_se_location();
  }
  // The datacenter value "DELETE" leaves the discovered datacenter, the DC map and
  // datacenter_uuid_ untouched.
  if (request->datacenter() != kDeleteDatacenter) {
    rec->set_discovered_datacenter(request->datacenter());
    CorvelInventoryUpdateDCmapObject(vcenter, dc_uuid);
    vcenter->datacenter_uuid_ = dc_uuid;
  }
  rec->set_management_network(mgmt_nw);
  vcenter->vswitch_mgmt_nw = mgmt_nw;

  // The discovery state follows the management network and the tenant-VRF setting, for clouds
  // whose discovery has completed only.
  const VCENTER_DISCOVERY_STATE state = rec->inventory_state();
  const bool complete = state == VCENTER_DISCOVERY_COMPLETE ||
                        state == VCENTER_DISCOVERY_COMPLETE_NO_MGMT_NW ||
                        state == VCENTER_DISCOVERY_COMPLETE_PER_TENANT_IP_ROUTE;
  auto placement_ready = [&] {
    TRACE(p_logger_, TRACE_LEVEL_DEBUG) << "Setting CloudConnectorStatus : CC_STATE_PLACEMENT_READY";
    CorvelDbUpdateCloudConnectorStatus(CLOUD_STATE_PLACEMENT_READY, CC_STATE_PLACEMENT_READY,
                                       vcenter->vcentercloud_uuid_, IMG_STATE_UNKNOWN, "", "");
  };
  auto config_failed = [&] {
    TRACE(p_logger_, TRACE_LEVEL_DEBUG) << "Setting CloudConnectorStatus : CC_STATE_CONFIG_FAILED";
    CorvelDbUpdateCloudConnectorStatus(CLOUD_STATE_FAILED, CC_STATE_CONFIG_FAILED,
                                       vcenter->vcentercloud_uuid_, IMG_STATE_UNKNOWN, "", "");
  };
  // With a usable management network, a complete cloud becomes COMPLETE and PLACEMENT_READY when
  // tenant_vrf is unset or false. When tenant_vrf is true it becomes PER_TENANT_IP_ROUTE and
  // CONFIG_FAILED. An unusable network moves only plain COMPLETE to NO_MGMT_NW, and every other
  // state is left with no status write.
  if (vcenter->CorvelCheckforValidManagementNetwork(txn, rec)) {
    SystemConfiguration sysconf;
    // Without a global system configuration the copy stays empty, so vrf_set is false and the
    // unset case applies.
    if (SysConfObject::g_sysconf_obj_ != nullptr) sysconf.CopyFrom(SysConfObject::g_sysconf_obj_->config());
    const bool vrf_set =
        sysconf.has_global_tenant_config() && sysconf.global_tenant_config().has_tenant_vrf();
    if (!complete) {
      // A cloud in discovery, failed or at the network limit keeps its state.
    } else if (!vrf_set) {
      rec->set_inventory_state(VCENTER_DISCOVERY_COMPLETE);
      placement_ready();
    } else if (sysconf.global_tenant_config().tenant_vrf()) {
      rec->set_inventory_state(VCENTER_DISCOVERY_COMPLETE_PER_TENANT_IP_ROUTE);
      config_failed();
    } else {
      rec->set_inventory_state(VCENTER_DISCOVERY_COMPLETE);
      placement_ready();
    }
  } else if (state == VCENTER_DISCOVERY_COMPLETE) {
    rec->set_inventory_state(VCENTER_DISCOVERY_COMPLETE_NO_MGMT_NW);
    config_failed();
  }
  // The record is committed before any restart, so the new credentials are already in the
  // datastore that the reload after the restart reads.
  CorvelDbUpdateRuntime(txn, rec);
  txn->Commit(false);

  // The cache keeps its old credentials for the no-contact address, and the SE template name is
  // copied even when it is empty.
  if (url != kNoContactUrl) {
    vcenter->UpdateVcenterCredentials(url, admin.name(), effective_password);
    vcenter->vCenter_SEVM_name_ = sevm_name;
  }
  if (!restart) return;
  // The vCenter manager and this process start again with the new credentials; the reload
  // after the next start rebuilds every cloud from the datastore.
  LOG(WARNING) << "vCenter credentials of cloud " << request->cloud_uuid()
               << " changed: restarting the vCenter manager and this process";
  // The call is one-way, so no reply is awaited before the process exits.
  CorvelVcMgrOneWay(p_vcenter_mgr_stub_, &vCenterMgrService_Stub::RestartManager, new NullObj());
  // The request is only queued on the link: it goes out before the process ends. The wait
  // before exiting stays 2 s in all.
  const int64_t waited_from = kyv::GetClock().NowNanos();
  if (ios_ != nullptr && !kyv::FlushQueuedFrames(*ios_, std::chrono::seconds(2))) {
    LOG(WARNING) << "the restart request to the vCenter manager was not written within 2 s";
  }
  const auto waited = std::chrono::nanoseconds(kyv::GetClock().NowNanos() - waited_from);
  if (waited < std::chrono::seconds(2)) {
    kyv::GetClock().Sleep(std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::seconds(2) - waited));
  }
  // std::exit does not flush glog's buffers, so the warning is written out first.
  google::FlushLogFiles(google::GLOG_INFO);
  std::exit(0);
}

void CorvelServiceImpl::StartRediscovery(CorvelInventory* inv, time_t start_timestamp) {
  // When no slot is free, discovery is not started here and the inventory is only marked as
  // waiting for a slot.
  if (TakeDiscoverySlot(inv)) {
    inv->CorvelRetrieveDCDetails(start_timestamp);
  } else {
    inv->waiting_in_cloud_throttle = true;
  }
}

void CorvelServiceImpl::VIRediscoverVcenter(google::protobuf::RpcController*,
                                            const VIVcenterRediscoverReq* request, VoidResponse*,
                                            google::protobuf::Closure* done) {
  TRACE(p_logger_, TRACE_LEVEL_DEBUG) << "Cloud : " << request->cloud();
  auto* txn = new Transaction();
  // A cloud name that does not resolve gives an empty UUID, so every inventory is skipped and only
  // the commit and done remain.
  const std::string cloud_uuid = CorvelRetrieveCloudUuid(txn, request->cloud());
  // The loop runs over a copy of vcenter_map_, so changes to the map during the pass do not
  // disturb the iteration.
  for (CorvelInventory* inv : std::vector<CorvelInventory*>(vcenter_map_)) {
    if (cloud_uuid.empty() || inv->cloud_uuid_ != cloud_uuid) continue;
    TRACE(p_logger_, TRACE_LEVEL_DEBUG)
        << " Updating vCenter : " << inv->vCenter_url_ << " Datacenter UUID : "
        << inv->datacenter_uuid_ << " inventory_state : VCENTER_DISCOVERY_RESYNCING";
    CorvelVcenterRuntime* rec = nullptr;
    const bool stored =
        CorvelInventoryRetrieveVcenterinDbview(txn, inv->vcentercloud_uuid_, &rec) == SYSERR_SUCCESS;
    if (stored && (rec->inventory_state() == VCENTER_DISCOVERY_BAD_CREDENTIALS ||
                   ReloadRetryPending(inv->vcentercloud_uuid_))) {
      // It never logged in (it has no datacenter to discover, and keeps the state in which an
      // update of its credentials validates it again), or its validation keeps failing (its
      // retry starts discovery once it passes): a pass now would only hold a slot for nothing.
      TRACE(p_logger_, TRACE_LEVEL_DEBUG) << "Cloud : " << inv->cloud_uuid_
                                          << " is not validated; nothing to rediscover";
      continue;
    }
    // Without a stored record the inventory is still rediscovered; only the datastore reset is
    // left out.
    if (stored) {
      ResetProgress(rec, true);
      CorvelDbUpdateRuntime(txn, rec);
    }
    // Each reset is committed before that inventory's discovery starts, and a fresh transaction
    // serves the next one; the commit after the loop closes the last.
    txn->Commit(false);
    txn = new Transaction();
    inv->disc_start_timestamp = GET_LATEST_TIME();
    TRACE(p_logger_, TRACE_LEVEL_DEBUG) << "New Time Stamp Updated : " << inv->disc_start_timestamp;
    inv->CorvelUpdateDCTimestamp();
    // Without a datacenter object, only the timestamps are refreshed and no discovery starts.
    if (CorvelDatacenter* dc = inv->_p_inventory_dc_) {
      dc->discovery_state = DC_DISC_HOST;
      dc->num_outstanding_vnic_sevm_reqs = 0;
      dc->num_outstanding_vnic_vmpg_reqs = 0;
      dc->num_outstanding_vnic_vm_notif = 0;
      dc->num_interested_pgs = 0;
      dc->num_outstanding_host_pg_reqs = 0;
      StartRediscovery(inv, inv->disc_start_timestamp);
    }
  }
  txn->Commit(false);
  Complete(done);
}

void CorvelServiceImpl::VIConfigureAPICMode(google::protobuf::RpcController*,
                                            const APICMode* request, VoidResponse*,
                                            google::protobuf::Closure* done) {
  TRACE(p_logger_, TRACE_LEVEL_DEBUG) << "Corvel VIConfigureAPICMode \n";
  TRACE(p_logger_, TRACE_LEVEL_DEBUG) << "Cloud UUID : " << request->cloud_uuid()
                                      << " APIC Enabled : " << request->apic_enabled();
  auto* txn = new Transaction();
  CorvelInventory* inv = nullptr;
  // The first inventory whose cloud UUID matches is used.
  for (CorvelInventory* candidate : vcenter_map_) {
    TRACE(p_logger_, TRACE_LEVEL_DEBUG) << "Retrieved vCenter : " << candidate->vCenter_url_
                                        << " Datacenter UUID : " << candidate->datacenter_uuid_;
    if (candidate->cloud_uuid_ == request->cloud_uuid()) {
      inv = candidate;
      break;
    }
  }
  CorvelVcenterRuntime* rec = nullptr;
  if (inv != nullptr) {
    TRACE(p_logger_, TRACE_LEVEL_DEBUG) << "Cached Cloud UUID : " << inv->cloud_uuid_
                                        << " is same as received  value : " << request->cloud_uuid();
  }
  const bool on = request->apic_enabled();
  // Nothing changes when the cloud is unknown, its record is missing, or the mode already has the
  // requested value.
  if (inv != nullptr &&
      CorvelInventoryRetrieveVcenterinDbview(txn, inv->vcentercloud_uuid_, &rec) == SYSERR_SUCCESS &&
      rec->apic_mode() != on) {
    const bool old = rec->apic_mode();
    rec->set_apic_mode(on);
    inv->apic_mode = on;
    // This relies on the enum's order: every state up to and including RETRIEVING_NW counts as not
    // far enough.
    if (rec->inventory_state() <= VCENTER_DISCOVERY_RETRIEVING_NW) {
      // Not discovered far enough to act on: the mode is kept for the discovery to come, and
      // written so that it survives a restart.
      CorvelDbUpdateRuntime(txn, rec);
    } else if (on) {
      TRACE(p_logger_, TRACE_LEVEL_DEBUG)
          << "Old APIC Mode : " << old << "New APIC Mode : " << on
          << " Deleting Networks except Management Network " << rec->management_network();
      // Turning the mode on removes the discovered networks except the management network, and
      // does not rediscover.
      VIRemovedDiscoveredNetworksApicMode(rec->management_network());
      CorvelDbUpdateRuntime(txn, rec);
    } else {
      TRACE(p_logger_, TRACE_LEVEL_DEBUG) << "Old APIC Mode : " << old << "New APIC Mode : " << on
                                          << " Initiating vCenter Rediscovery ";
      // Unlike VIRediscoverVcenter, this keeps the pending request count and the datacenter
      // counters, and uses a fresh timestamp instead of disc_start_timestamp.
      ResetProgress(rec, false);
      rec->set_inventory_progress(CorvelRetrieveDiscoveryStateString(DISCOVERY_INIT));
      CorvelDbUpdateRuntime(txn, rec);
      StartRediscovery(inv, GET_LATEST_TIME());
    }
  }
  txn->Commit(false);
  Complete(done);
}

void CorvelServiceImpl::VIModifyNetworkTenant(google::protobuf::RpcController*,
                                              const VITenantNetworkMap* request, VoidResponse*,
                                              google::protobuf::Closure* done) {
  TRACE(p_logger_, TRACE_LEVEL_DEBUG) << "Corvel VIModifyNetworkTenant \n";
  TRACE(p_logger_, TRACE_LEVEL_DEBUG) << "Network UUID : " << request->network_uuid()
                                      << " Tenant UUID : " << request->tenant_uuid()
                                      << " VRF UUID : " << request->vrf_context_uuid();
  auto* txn = new Transaction();
  CorvelNWRuntime* pg = nullptr;
  // A missing port group is only traced; the empty transaction is still committed and done still
  // runs.
  if (CorvelInventoryRetrievePGinDbview(txn, request->network_uuid(), &pg) != SYSERR_SUCCESS) {
    TRACE(p_logger_, TRACE_LEVEL_DEBUG) << "Portgroup : Not present. Error!!";
  } else {
    pg->set_tenant_uuid(request->tenant_uuid());
    pg->set_vrf_context_uuid(request->vrf_context_uuid());
    CorvelDbUpdateRuntime(txn, pg);
  }
  txn->Commit(false);
  Complete(done);
}
