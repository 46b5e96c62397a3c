// SE OVA images: the vCenter manager prepares the SE image of each SE version in the cloud's
// datacenter; the state of each version is kept in the cloud's connector status.
#include <glog/logging.h>

#include "controller/vinfra/corvel/corvel_common.h"
#include "controller/vinfra/corvel/corvel_globals.h"
#include "controller/vinfra/corvel/corvel_inventory.h"
#include "controller/vinfra/corvel/corvel_service_impl.h"
#include "controller/vinfra/corvel/corvel_vcmgr_call.h"
#include "platform/common/logger.h"
#include "platform/svc/svc_timer.h"

namespace {

// All traces of this file go to the CORVEL_DEBUG logger.
Logger* Log() { return Logger::GetLogger(CORVEL_DEBUG); }

// Sets the image state of `version` in the connector status of `cloud_uuid` (appending an entry
// when the version has none), in a transaction of its own.
void SetImageState(const std::string& cloud_uuid, const std::string& version, ImageState state,
                   const std::string& reason, const char* state_name) {
  // Uses a transaction of its own. When the cloud's connector status cannot be read, it commits
  // and returns without recording the state.
  auto* txn = new Transaction();
  CloudConnectorStatus* status = nullptr;
  if (CorvelInventoryRetrieveCloudConnectorStatusinDbview(txn, cloud_uuid, &status) !=
      SYSERR_SUCCESS) {
    TRACE(Log(), TRACE_LEVEL_DEBUG) << " Could not retrieve Cloud Status for : " << cloud_uuid
                                    << " from Datastore ";
    txn->Commit(false);
    return;
  }
  SEImageStatus* image = nullptr;
  // Linear search by version; the first matching entry is updated, so an existing version is never
  // appended twice.
  for (auto& entry : *status->mutable_se_image_state()) {
    if (entry.version() == version) {
      image = &entry;
      break;
    }
  }
  if (image != nullptr) {
    TRACE(Log(), TRACE_LEVEL_DEBUG) << "Update SE state " << state_name
                                    << " for se_version : " << version;
  } else {
    image = status->add_se_image_state();
    image->set_version(version);
    TRACE(Log(), TRACE_LEVEL_DEBUG) << "Set SE state " << state_name
                                    << " for se_version : " << version;
  }
  image->set_state(state);
  image->set_reason(reason);
  // The whole connector status is written back, including entries of other versions.
  txn->db_view()->DbUpdate(DbIndex(CorvelTable<CloudConnectorStatus>(), cloud_uuid), status,
                           nullptr, false, false, false);
  txn->Commit(false);
}

}  // namespace

// Marks the version IMG_GEN_IN_PROGRESS before the manager call. The context keeps version and
// path so a failed answer can retry with the same arguments.
void CorvelInventory::CorvelCreateSeOvaCloud(std::string se_ver, std::string se_image_path) {
  auto* req = new VIGetDCDetailsReq();
  FillAdminCredentials(req->mutable_admin());
  req->set_datacenter(datacenter_uuid_);
  req->set_cloud_uuid(cloud_uuid_);
  req->set_se_version(se_ver);
  req->set_se_image_path(se_image_path);
  CorvelInventoryCallback_* ctx = NewInventoryCallback(datacenter_uuid_);
  ctx->se_ver = se_ver;
  ctx->se_image_path = se_image_path;
  TRACE(Log(), TRACE_LEVEL_DEBUG) << " CREATING SE OVA FOR DC : " << datacenter_uuid_;
  SetImageState(cloud_uuid_, se_ver, IMG_GEN_IN_PROGRESS,
                "Image generation in progress for Service Engine version " + se_ver,
                "IMG_GEN_IN_PROGRESS");
  CorvelVcMgrInventoryCall<VIGetDCDetailsReq, VIGetDCDetailsRsp>(
      p_vcenter_mgr_stub_, &vCenterMgrService_Stub::CreateSeOva, req, ctx,
      &CorvelCreateSeOvaCloudRsp);
}

void CorvelCreateSeOvaCloudRsp(CorvelInventoryCallback_* ctx) {
  CorvelInventory* inv = CorvelInventoryOfCall(ctx);
  if (inv == nullptr) return;
  auto* rsp = static_cast<VIGetDCDetailsRsp*>(ctx->response);
  VCENTER_MGR_STATUS fault_status = SEVM_SUCCESS;
  // Short-circuit order: the status is read only when transport succeeded, and fault injection
  // DISC_DCDETAILS_ERR is checked only when both passed. Any of the three retries.
  if (ctx->tcp_rpc_controller->Failed() || rsp->status() != CORVEL_SUCCESS ||
      inv->p_corvel_service_->CheckForFaultInject(DISC_DCDETAILS_ERR, &fault_status)) {
    TRACE(Log(), TRACE_LEVEL_DEBUG) << " RPC error " << ctx->tcp_rpc_controller->error_code();
    TRACE(Log(), TRACE_LEVEL_DEBUG) << " rsp->status() " << rsp->status();
    TRACE(Log(), TRACE_LEVEL_DEBUG) << " Could not create Se Ova for : " << ctx->vcenter_url;
    // Copied out because the context is freed below, while the retry lambda runs later.
    const std::string version = ctx->se_ver;
    const std::string path = ctx->se_image_path;
    // Stopping first restarts the retry timer rather than adding to a running one. The state stays
    // IMG_GEN_IN_PROGRESS, and each retry sets it again.
    inv->se_image_retry_timer_->Stop();
    inv->se_image_retry_timer_->Start(
        *inv->ios_, [inv, version, path] { inv->CorvelCreateSeOvaCloud(version, path); });
    TRACE(Log(), TRACE_LEVEL_DEBUG) << "Retrying CorvelCreateSeOvaCloud() in a while.....";
    CorvelFreeInventoryCall(ctx);
    return;
  }
  // Success records the version the manager returned, not ctx->se_ver, with reason "Success".
  SetImageState(ctx->cloud_uuid, rsp->se_version(), IMG_GEN_COMPLETE, "Success",
                "IMG_GEN_COMPLETE");
  CorvelFreeInventoryCall(ctx);
}
