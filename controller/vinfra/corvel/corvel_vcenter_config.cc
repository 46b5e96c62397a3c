// A vCenter cloud entering the connector: validation of its login and datacenter with the
// vCenter manager, creation or update of its inventory and records, and the start of its
// discovery (at most three clouds at a time). A known cloud is answered at once, validated
// again, or flushed and rebuilt, depending on what changed.
#include <glog/logging.h>

#include "platform/common/logger.h"
#include "platform/common/work_meter.h"
#include "platform/svc/tcp/peer_text.h"
#include "controller/vinfra/corvel/corvel_common.h"
#include "controller/vinfra/corvel/corvel_events.h"
#include "controller/vinfra/corvel/corvel_input_limits.h"
#include "controller/vinfra/corvel/corvel_inventory.h"
#include "controller/vinfra/corvel/corvel_service_impl.h"
#include "controller/vinfra/corvel/corvel_vcmgr_call.h"

namespace {

// Takes a cloud's configuration request and decides what to do with it: a cloud with no inventory
// goes to the vCenter manager for validation, while a known cloud is answered at once, has its
// record updated in place, is validated again, or is flushed and rebuilt, depending on which
// stored fields differ from the request. The manager's answer comes back through
// vCenterValidateVcenterRsp. That handler calls VICreateVcenter, which creates the inventory and
// its records or updates the existing ones. The record's state is set to bad credentials or to
// retrieving the datacenter, and only the second state starts a rediscovery. Each database step
// commits a Transaction of its own.
constexpr char kDeleteDatacenter[] = "DELETE";
constexpr char kNoContactUrl[] = "0.0.0.0";

// Sets the status and runs `done` when one was given; with a null `done` only the response is
// filled. Callers write `return Answer(...)` so that each path answers exactly once and stops
// there.
void Answer(VIValidateVcenterRsp* response, CORVEL_STATUS status, google::protobuf::Closure* done) {
  response->set_status(status);
  if (done != nullptr) done->Run();
}

// Writes a null record under the cloud's key in the CloudConnectorStatus table, in a transaction
// that is committed at once.
void RemoveCloudConnectorStatus(const std::string& cloud_uuid) {
  auto* txn = new Transaction();
  txn->db_view()->DbUpdate(DbIndex(CorvelTable<CloudConnectorStatus>(), cloud_uuid), nullptr,
                           nullptr, true, false, false);
  txn->Commit(false);
}

}  // namespace

// The request is checked, the cloud's inventory is looked up, and the stored vCenter record is
// compared with the request. For example, a known cloud whose datacenter, URL and VM discovery
// flag all match has its record rewritten through VIUpdateVcenter and is answered with success,
// without contacting the manager.
void CorvelServiceImpl::VIValidateVcenter(google::protobuf::RpcController* controller,
                                          const VIValidateVcenterReq* request,
                                          VIValidateVcenterRsp* response,
                                          google::protobuf::Closure* done) {
  // Bounded before anything of it is logged or kept. A flush (address 0.0.0.0) only names the
  // cloud, so that a cloud stored before the bounds can still be deleted.
  if (request->admin().vcenter_url() != kNoContactUrl) {
    const std::string refused = CorvelCheckInput(*request);
    if (!refused.empty()) {
      CorvelLogRefusedInput("vCenter cloud", *request, refused);
      response->set_response_string("refused: " + refused);
      return Answer(response, CORVEL_FAILURE, done);
    }
  }
  // With the work tallies at this point, which benchmarks subtract from those at completion.
  LOG(INFO) << "vCenter configuration of cloud " << kyv::PeerText(request->cloud_uuid(), 128)
            << " received; work " << kyv::WorkReport();
  TRACE(p_logger_, TRACE_LEVEL_DEBUG) << "VIValidateVcenter \n";
  TRACE(p_logger_, TRACE_LEVEL_DEBUG) << "Management Network : " << request->management_network();
  const std::string sevm_name = request->has_vcenter_template_se_location()
                                    ? request->vcenter_template_se_location()
                                    : std::string();
  TRACE(p_logger_, TRACE_LEVEL_DEBUG) << "vCenter SE Template Name : " << sevm_name;
  // A failure to read the controller identity does not stop the request.
  try {
    RetrieveControllerUUID();
  } catch (const std::exception& e) {
    // The identity read before stays; the cloud is still answered.
    LOG(WARNING) << "Not able to retrieve Controller UUID (" << e.what() << ")";
  }
  const VIAdminCredentials& admin = request->admin();
  // A missing URL or datacenter is refused before any inventory or record is touched.
  if (admin.vcenter_url().empty() || !request->has_datacenter()) {
    TRACE(p_logger_, TRACE_LEVEL_DEBUG) << " Null vCenter URL ";
    return Answer(response, CORVEL_FAILURE, done);
  }
  TRACE(p_logger_, TRACE_LEVEL_DEBUG) << "vCenter UserName : " << admin.name();
  CorvelInventory* inv = nullptr;
  // The first inventory with the request's cloud UUID is used; any later duplicate is ignored.
  for (CorvelInventory* candidate : vcenter_map_) {
    if (candidate->cloud_uuid_ == request->cloud_uuid()) {
      if (inv == nullptr) inv = candidate;
    } else {
      TRACE(p_logger_, TRACE_LEVEL_DEBUG)
          << "Cached Cloud UUID : " << candidate->cloud_uuid_ << " not same as received  value : "
          << request->cloud_uuid() << " Ignoring ";
    }
  }
  // An unknown cloud gets nothing written yet; its inventory and record are created only when the
  // manager answers.
  if (inv == nullptr) return ValidateWithManager(controller, request, response, done);

  const std::string& url = admin.vcenter_url();
  const std::string& dc_name = request->datacenter();
  auto not_present = [&] {
    TRACE(p_logger_, TRACE_LEVEL_DEBUG) << "vCenter : " << url << " Datacenter : " << dc_name
                                        << " not present in datastore ";
  };
  auto* txn = new Transaction();
  // Empty when discovery has not stored a datacenter of this name for the cloud.
  const std::string dc_uuid = CorvelRetrieveDiscoveredDcUuid(txn, request->cloud_uuid(), dc_name);
  CorvelVcenterRuntime* vcenter = nullptr;
  if (CorvelInventoryRetrieveVcenterinDbview(txn, inv->vcentercloud_uuid_, &vcenter) != SYSERR_SUCCESS) {
    txn->Commit(false);
    not_present();
    return Answer(response, CORVEL_FAILURE, done);
  }
  // A changed datacenter is handled below, whatever else the request adds.
  const bool adding_mgmt_nw = vcenter->discovered_datacenter() == dc_name &&
                              vcenter->has_management_network() &&
                              vcenter->management_network().empty() &&
                              !request->management_network().empty();
  // Taken before the update so that the URL comparison below sees the URL held when the request
  // arrived.
  const std::string old_url = inv->vCenter_url_;
  const VCENTER_DISCOVERY_STATE stored_state = vcenter->inventory_state();

  // A datacenter name other than the stored one is a change of datacenter (flush and
  // validate again below), not a datacenter that discovery has yet to store.
  const bool dc_changed = vcenter->discovered_datacenter() != dc_name;
  // A changed datacenter, or the DELETE name, skips the update. Those requests keep `txn` open and
  // reach the flush below.
  if (dc_name != kDeleteDatacenter && !dc_changed) {
    // A cloud first created with bad credentials has no datacenter yet: it is validated again.
    if (stored_state == VCENTER_DISCOVERY_BAD_CREDENTIALS) {
      txn->Commit(false);
      VIUpdateVcenter(inv, request, dc_uuid);
      return ValidateWithManager(controller, request, response, done);
    }
    // The datacenter name matches, but its UUID was never discovered, so the request fails.
    if (dc_uuid.empty()) {
      txn->Commit(false);
      not_present();
      return Answer(response, CORVEL_FAILURE, done);
    }
    // The record is written by VIUpdateVcenter in a transaction of its own.
    txn->Commit(false);
    // Cleared so that the commit below does not run a second time on this transaction.
    txn = nullptr;
    VIUpdateVcenter(inv, request, dc_uuid);
  }

  // Check changes.
  if (txn != nullptr) txn->Commit(false);
  // A management network given to a cloud whose stored one is empty is answered at once, with no
  // new validation.
  if (adding_mgmt_nw) {
    TRACE(p_logger_, TRACE_LEVEL_DEBUG) << "vCenter : " << url << " Datacenter : " << dc_name
                                        << " update for Management Network : "
                                        << request->management_network();
    return Answer(response, CORVEL_SUCCESS, done);
  }
  // A fresh transaction reads the record again, so the checks below see what VIUpdateVcenter
  // wrote.
  txn = new Transaction();
  vcenter = nullptr;
  if (CorvelInventoryRetrieveVcenterinDbview(txn, inv->vcentercloud_uuid_, &vcenter) != SYSERR_SUCCESS) {
    txn->Commit(false);
    not_present();
    return Answer(response, CORVEL_FAILURE, done);
  }
  if (vcenter->discovered_datacenter() != dc_name) {
    TRACE(p_logger_, TRACE_LEVEL_DEBUG) << "Need to flush Inventory.. as Datacenter "
                                        << " has changed";
    txn->Commit(false);
    // `inv` is deleted inside FlushInventory, so only `request` is used after this call.
    FlushInventory(inv);
    // A cloud being deleted leaves no connector status behind; a changed datacenter gets a
    // fresh one when it is validated.
    if (dc_name == kDeleteDatacenter) RemoveCloudConnectorStatus(request->cloud_uuid());
    return ValidateWithManager(controller, request, response, done);
  }
  // A VM discovery setting that differs from the inventory's own flag forces a new validation.
  if (CorvelInventoryRetrieveVMDiscStatus(txn, request->cloud_uuid()) != inv->disable_vm_disc) {
    TRACE(p_logger_, TRACE_LEVEL_DEBUG)
        << "Datacenter is the same. Need to rediscover Inventory.. as vcenter configuration "
        << " has changed";
    txn->Commit(false);
    return ValidateWithManager(controller, request, response, done);
  }
  TRACE(p_logger_, TRACE_LEVEL_DEBUG) << "Datacenter is the same. Check for vCenter_url "
                                      << " change";
  // A changed URL is validated again with the manager.
  if (old_url != url) {
    TRACE(p_logger_, TRACE_LEVEL_DEBUG) << "vCenter URL changed. Old : " << old_url
                                        << " New : " << url;
    txn->Commit(false);
    return ValidateWithManager(controller, request, response, done);
  }
  TRACE(p_logger_, TRACE_LEVEL_DEBUG) << "vCenter : " << url << " Datacenter : " << dc_name
                                      << " present in database ";
  txn->Commit(false);
  // Nothing relevant changed, so the request is answered with success.
  Answer(response, CORVEL_SUCCESS, done);
}

// The record is marked as being deleted and its management network cleared before the inventory
// goes. If the record cannot be read, that transaction is aborted, but the inventory is still
// flushed and removed. RemoveInventory frees any discovery slot and deletes `inv`, so callers must
// not use it afterwards.
void CorvelServiceImpl::FlushInventory(CorvelInventory* inv) {
  auto* txn = new Transaction();
  CorvelVcenterRuntime* vcenter = nullptr;
  if (CorvelInventoryRetrieveVcenterinDbview(txn, inv->vcentercloud_uuid_, &vcenter) == SYSERR_SUCCESS) {
    vcenter->set_inventory_state(VCENTER_DISCOVERY_DELETING_VCENTER);
    vcenter->clear_management_network();
    CorvelDbUpdateRuntime(txn, vcenter);
    txn->Commit(false);
  } else {
    txn->Abort(false);
  }
  inv->CorvelInventoryFlush();
  RemoveInventory(inv);
}

void CorvelServiceImpl::ValidateWithManager(google::protobuf::RpcController* controller,
                                            const VIValidateVcenterReq* request,
                                            VIValidateVcenterRsp* response,
                                            google::protobuf::Closure* done) {
  if (request->admin().vcenter_url() == kNoContactUrl) {
    TRACE(p_logger_, TRACE_LEVEL_DEBUG)
        << " Ignoring contacting vCenter as provided IP is 0.0.0.0 ";
    return Answer(response, CORVEL_SUCCESS, done);
  }
  // The context carries the caller's controller, request, response and `done` to the answer
  // handler, so all of them must stay valid until that answer arrives.
  auto* ctx = new CorvelApiCallback_();
  ctx->rpc_controller = controller;
  ctx->request = request;
  ctx->response = response;
  ctx->done = done;
  vCenterMgrValidateVcenter(ctx);
}

void CorvelServiceImpl::vCenterMgrValidateVcenter(CorvelApiCallback_* corvel_callback) {
  corvel_callback->CorvelServiceImpl = this;
  // A copy of the request is sent, with the controller's VM, cluster identity and IP addresses
  // added; the caller's request is left unchanged.
  auto* req = new VIValidateVcenterReq();
  req->CopyFrom(*static_cast<const VIValidateVcenterReq*>(corvel_callback->request));
  req->set_controller_vm_mor(controller_vm_mor_);
  req->set_controller_cluster_uuid(controller_uuid_);
  for (const std::string& ip : controller_ips_) {
    TRACE(p_logger_, TRACE_LEVEL_DEBUG) << "Controller IP : " << ip;
    req->add_controller_ips(ip);
  }
  CorvelVcMgrApiCall(p_vcenter_mgr_stub_, &vCenterMgrService_Stub::ValidateVcenter, req,
                     corvel_callback, this, &CorvelServiceImpl::vCenterValidateVcenterRsp);
}

// Checks run in a fixed order: a transport failure first, then the bounds of the answer, then its
// status. Only the last two branches write anything. A refused status writes the record as bad
// credentials under the datacenter UUID "UNKNOWN" and answers CORVEL_BAD_CREDENTIALS. A success
// writes the record as retrieving the datacenter, which starts discovery.
void CorvelServiceImpl::vCenterValidateVcenterRsp(VIValidateVcenterRsp* rsp,
                                                  CorvelApiCallback_* corvel_callback) {
  TRACE(p_logger_, TRACE_LEVEL_DEBUG) << "vCenterValidateVcenterRsp() : ";
  auto* served = static_cast<VIValidateVcenterRsp*>(corvel_callback->response);
  const auto* request = static_cast<const VIValidateVcenterReq*>(corvel_callback->request);
  // Copied first, then overwritten by every branch except a success.
  served->set_status(rsp->status());
  if (corvel_callback->tcp_rpc_controller->Failed()) {
    TRACE(p_logger_, TRACE_LEVEL_DEBUG) << "TCP RPC timeout ";
    served->set_status(CORVEL_FAILURE);
  } else if (const std::string refused = CorvelCheckInput(*rsp); !refused.empty()) {
    // Handled like an answer that never came: nothing of it is kept.
    CorvelLogRefusedInput("vCenter manager's validation answer", *rsp, refused);
    served->set_status(CORVEL_FAILURE);
    served->set_response_string("the vCenter manager's answer was refused: " + refused);
  } else if (rsp->status() != CORVEL_SUCCESS) {
    const VIAdminCredentials& admin = request->admin();
    VICreateVcenter(request, "", "", "UNKNOWN", false);
    CORVELGenAuthFailure(rsp->status(), rsp->response_string(), admin.name(), admin.vcenter_url());
    CorvelGenVcenterBadCredentials(admin.vcenter_url(), admin.name(), admin.password());
    TRACE(p_logger_, TRACE_LEVEL_DEBUG) << "vCenter Response String : "
                                        << kyv::PeerText(rsp->response_string());
    served->set_status(CORVEL_BAD_CREDENTIALS);
    served->set_response_string(rsp->response_string());
  } else {
    TRACE(p_logger_, TRACE_LEVEL_DEBUG) << "vCenterValidateVcenterRsp() : new transaction ----";
    // This loop only traces clouds that have the same URL and datacenter; it changes nothing.
    for (const CorvelInventory* inv : vcenter_map_) {
      TRACE(p_logger_, TRACE_LEVEL_DEBUG) << "Retrieved IP : " << inv->vCenter_url_;
      if (inv->vCenter_url_ == request->admin().vcenter_url() &&
          inv->datacenter_uuid_ == rsp->discovery_dc_uuid()) {
        TRACE(p_logger_, TRACE_LEVEL_DEBUG) << "vCenter : " << inv->vCenter_url_
                                            << " Datacenter : " << inv->datacenter_uuid_
                                            << " present in database ";
        TRACE(p_logger_, TRACE_LEVEL_DEBUG) << "Cloud UUID : " << inv->cloud_uuid_;
      }
    }
    VICreateVcenter(request, rsp->vcenter_name(), rsp->api_version(), rsp->discovery_dc_uuid(),
                    true);
    served->set_status(CORVEL_SUCCESS);
  }
  // The served response is complete before this point; the manager's answer and the callback are
  // freed only after the call is completed.
  CorvelCompleteApiCall(corvel_callback);
  CorvelFreeApiCall(rsp, corvel_callback);
}

namespace {

// The fields of a vCenter record that every creation or update writes.
void FillVcenterRecord(CorvelVcenterRuntime* rec, const VIValidateVcenterReq* request,
                       const std::string& sevm_name, const std::string& mgmt_nw,
                       const std::string& fullname, const std::string& api_ver, bool retrieve_dc) {
  const VIAdminCredentials& admin = request->admin();
  rec->set_name(admin.vcenter_url() + "-" + request->datacenter());
  rec->set_username(admin.name());
  rec->set_password(admin.password());
  rec->set_privilege(admin.privilege());
  rec->set_discovered_datacenter(request->datacenter());
  rec->set_management_network(mgmt_nw);
  rec->set_vcenter_template_se_location(sevm_name);
  rec->set_api_version(api_ver);
  rec->set_vcenter_fullname(fullname);
  rec->set_inventory_state(retrieve_dc ? VCENTER_DISCOVERY_RETRIEVING_DC
                                       : VCENTER_DISCOVERY_BAD_CREDENTIALS);
}

}  // namespace

// Creates the inventory, its vCenter record and a connector status for a cloud that has none, or
// updates the existing inventory and record. When `retrieve_dc` is true, it then drops any reload
// retry and starts rediscovery with the same timestamp.
void CorvelServiceImpl::VICreateVcenter(const VIValidateVcenterReq* request,
                                        std::string vcenter_fullname, std::string vcenter_api_ver,
                                        std::string dc_uuid, bool retrieve_dc) {
  const VIAdminCredentials& admin = request->admin();
  const std::string& cloud_uuid = request->cloud_uuid();
  const time_t stamp = GET_LATEST_TIME();
  const std::string sevm_name = request->has_vcenter_template_se_location()
                                    ? request->vcenter_template_se_location()
                                    : std::string();
  TRACE(p_logger_, TRACE_LEVEL_DEBUG) << "vCenter SE Template Name : " << sevm_name;
  std::string mgmt_nw;
  if (request->has_management_network()) {
    mgmt_nw = request->management_network();
    TRACE(p_logger_, TRACE_LEVEL_DEBUG) << "vCenter Management Network : " << mgmt_nw;
  }
  TRACE(p_logger_, TRACE_LEVEL_DEBUG) << "New Time Stamp : " << stamp;

  CorvelInventory* inv = nullptr;
  for (CorvelInventory* candidate : vcenter_map_) {
    TRACE(p_logger_, TRACE_LEVEL_DEBUG) << "Retrieved vCenter : " << candidate->vCenter_url_
                                        << " Datacenter UUID : " << candidate->datacenter_uuid_;
    // The first inventory whose cloud UUID matches is used, as in VIValidateVcenter.
    if (inv == nullptr && candidate->cloud_uuid_ == cloud_uuid) inv = candidate;
  }

  if (inv == nullptr) {
    std::string default_vrf;
    // If the VRF lookup fails, `default_vrf` is left empty and the inventory is still created.
    try {
      default_vrf = RetrieveGlobalVrfContextUUID(cloud_uuid);
    } catch (const std::exception&) {
      TRACE(p_logger_, TRACE_LEVEL_DEBUG) << "Not able to retrieve VrfContext UUID. Exiting";
    }
    inv = new CorvelInventory(admin.vcenter_url(), admin.name(), admin.password(), mgmt_nw,
                              request->datacenter(), sevm_name, default_vrf, dc_uuid, stamp,
                              p_vcenter_mgr_stub_, this, ios_);
    inv->apic_mode = false;
    inv->cloud_uuid_ = cloud_uuid;
    // Both UUIDs are set to the cloud's UUID; `vcentercloud_uuid_` is the key used to read the
    // record back.
    inv->vcentercloud_uuid_ = cloud_uuid;
    // The inventory is listed before its record exists, so a failed record creation still leaves
    // it in `vcenter_map_`.
    vcenter_map_.push_back(inv);

    auto* txn = new Transaction();
    TRACE(p_logger_, TRACE_LEVEL_DEBUG) << " Creating new vCenter Object for -> "
                                        << admin.vcenter_url();
    CorvelVcenterRuntime* rec = nullptr;
    // The URL is written to the record only here, at creation; updates leave the stored URL as it
    // was.
    if (CorvelCreateVcenterinDbview(txn, cloud_uuid, cloud_uuid, &rec) == SYSERR_SUCCESS) {
      FillVcenterRecord(rec, request, sevm_name, mgmt_nw, vcenter_fullname, vcenter_api_ver,
                        retrieve_dc);
      rec->set_vcenter_url(admin.vcenter_url());
      CorvelDbUpdateRuntime(txn, rec);
    }
    txn->Commit(false);

    // The connector status is created in a second transaction, after the vCenter record has been
    // committed.
    txn = new Transaction();
    CloudConnectorStatus* status = nullptr;
    if (CorvelCreateCloudConnectorStatusinDbview(txn, cloud_uuid, &status) == SYSERR_SUCCESS) {
      TRACE(p_logger_, TRACE_LEVEL_DEBUG) << "Updating CloudConnectorStatus : "
                                          << "uuid : " << cloud_uuid;
      txn->db_view()->DbUpdate(DbIndex(CorvelTable<CloudConnectorStatus>(), cloud_uuid), status,
                               nullptr, false, false, false);
    }
    txn->Commit(false);
  } else {
    TRACE(p_logger_, TRACE_LEVEL_DEBUG) << "vCenter : " << admin.vcenter_url()
                                        << " present in database ";
    TRACE(p_logger_, TRACE_LEVEL_DEBUG) << " Updating an existing vCenter Object for -> "
                                        << admin.vcenter_url();
    inv->UpdateVcenterCredentials(admin.vcenter_url(), admin.name(), admin.password());
    inv->vCenter_SEVM_name_ = sevm_name;
    inv->cloud_uuid_ = cloud_uuid;
    // The "UNKNOWN" UUID of a refused validation always comes with `retrieve_dc` false, so it
    // never reaches the datacenter map.
    if (retrieve_dc && !dc_uuid.empty() && dc_uuid != inv->datacenter_uuid_) {
      // A cloud validated again after bad credentials learns its datacenter only now.
      CorvelInventoryUpdateDCmapObject(inv, dc_uuid);
      inv->datacenter_uuid_ = dc_uuid;
    }
    auto* txn = new Transaction();
    CorvelVcenterRuntime* rec = nullptr;
    if (CorvelInventoryRetrieveVcenterinDbview(txn, inv->vcentercloud_uuid_, &rec) == SYSERR_SUCCESS) {
      FillVcenterRecord(rec, request, sevm_name, mgmt_nw, vcenter_fullname, vcenter_api_ver,
                        retrieve_dc);
      CorvelDbUpdateRuntime(txn, rec);
    }
    // The existing cloud's connector status is reset to unknown states with the text
    // "Re-initializing".
    CorvelDbUpdateCloudConnectorStatus(CLOUD_STATE_UNKNOWN, CC_STATE_UNKNOWN, cloud_uuid,
                                       IMG_STATE_UNKNOWN, "Re-initializing", "");
    txn->Commit(false);
  }

  // A cloud with bad credentials stops here: no discovery starts until a later validation
  // succeeds.
  if (!retrieve_dc) return;
  // Validated now: a reload retry armed before would only validate it again.
  DropReloadRetry(inv->vcentercloud_uuid_);
  StartRediscovery(inv, stamp);
}

