// The end and the pauses of an SE VM's life: deletion (answered at once, its outcome reported
// to the SE resource manager) and power changes (answered when the vCenter manager has).
#include <glog/logging.h>

#include "controller/vinfra/corvel/corvel_common.h"
#include "controller/vinfra/corvel/corvel_events.h"
#include "controller/vinfra/corvel/corvel_inventory.h"
#include "controller/vinfra/corvel/corvel_se_lifecycle.h"
#include "controller/vinfra/corvel/corvel_service_impl.h"
#include "platform/common/common_utils.h"
#include "platform/common/logger.h"
#include "platform/svc/tcp/peer_text.h"

namespace {

// Deletion's answer: always 1 (the outcome travels in SeVmDeleteStatus).
void AnswerDelete(VIDeleteSERsp* response, const std::string& sevm_uuid,
                  google::protobuf::RpcController* controller, google::protobuf::Closure* done) {
  // The echoed SE VM uuid is the caller's id as given, not the converted one.
  response->set_sevm_uuid(sevm_uuid);
  response->set_status(SEVM_SUCCESS);
  CorvelCompleteServedCall(controller, done);
}

}  // namespace

// Answers the caller before any vCenter outcome is known. A DeleteSEVM is sent only when the
// cloud, SE VM and host are stored, the host is powered on, connected and out of maintenance, and
// no fault is armed. Every other path answers and stops without a SeVmDeleteStatus, so the
// resource manager hears nothing of those deletes.
void CorvelServiceImpl::VIDeleteSE(google::protobuf::RpcController* controller,
                                   const VIDeleteSEReq* request, VIDeleteSERsp* response,
                                   google::protobuf::Closure* done) {
  TRACE(p_logger_, TRACE_LEVEL_DEBUG) << "VIDeleteSE \n";
  CorvelInventory* inv = RetrieveVcenterCloud(request->cloud_uuid());
  if (inv == nullptr) {
    TRACE(p_logger_, TRACE_LEVEL_DEBUG) << "vCenter : " << request->cloud_uuid()
                                        << " not present in vcenter map";
    return AnswerDelete(response, request->sevm_uuid(), controller, done);
  }
  // Both records are read in one transaction that is aborted at once, since this handler writes
  // nothing.
  auto* txn = new Transaction();
  std::unique_ptr<CorvelSEVMRuntime> sevm = CorvelReadSeVmRecord(txn, request->sevm_uuid());
  // The host is looked up by the SE VM's host_uuid, so it is read only when the SE VM record
  // exists.
  std::unique_ptr<CorvelHostRuntime> host =
      sevm != nullptr ? CorvelReadRuntimeCopy<CorvelHostRuntime>(txn, sevm->host_uuid()) : nullptr;
  txn->Abort(false);
  if (sevm == nullptr) {
    TRACE(p_logger_, TRACE_LEVEL_DEBUG) << " SE VM UUID : "
                                        << convertuuid("sevm", request->sevm_uuid())
                                        << " Could not retrieve the SE VM object from Datastore";
    return AnswerDelete(response, request->sevm_uuid(), controller, done);
  }
  if (host == nullptr) {
    TRACE(p_logger_, TRACE_LEVEL_DEBUG)
        << " SE VM UUID : " << request->sevm_uuid()
        << "corvel_inventory0> Could not retrieve the Host object from Datastore";
    return AnswerDelete(response, request->sevm_uuid(), controller, done);
  }
  // Because || short-circuits, the fault check is reached only when the host passes all three
  // state checks.
  if (host->powerstate() != "poweredOn" || host->connection_state() != "connected" ||
      host->maintenance_mode() || CheckForFaultInject(DELETE_SE_CORVEL, nullptr)) {
    TRACE(p_logger_, TRACE_LEVEL_DEBUG) << " SE VM UUID : " << request->sevm_uuid()
                                        << " on Host : " << host->name() << " Host in error state";
    return AnswerDelete(response, request->sevm_uuid(), controller, done);
  }
  auto* vreq = new VIDeleteSEVMReq();
  inv->FillAdminCredentials(vreq->mutable_admin());
  vreq->set_sevm_name(sevm->name());
  vreq->set_sevm_mor(sevm->managed_object_id());
  vreq->set_datacenter(inv->datacenter_uuid_);
  vreq->set_cloud_uuid(inv->cloud_uuid_);
  TRACE(p_logger_, TRACE_LEVEL_DEBUG) << "SE VM MOR : " << sevm->managed_object_id()
                                      << " SE VM Name : " << sevm->name();
  // The callback reads this request back through ctx->request to get the uuid, SE group and cloud
  // it puts in the report.
  CorvelApiCallback_* ctx = CorvelNewApiCallWithRequest(this, *request);
  CorvelVcMgrApiCall(p_vcenter_mgr_stub_, &vCenterMgrService_Stub::DeleteSEVM, vreq, ctx, this,
                     &CorvelServiceImpl::vCenterDeleteSEVMRsp);
  // Answering right after the send gives the caller the same reply whether the deletion was sent
  // or dropped. Its real outcome comes only in the report.
  AnswerDelete(response, request->sevm_uuid(), controller, done);
}

// Turns the manager's answer, or its absence, into one SeVmDeleteStatus for the SE resource
// manager, then frees the answer and the call context.
void CorvelServiceImpl::vCenterDeleteSEVMRsp(VIDeleteSEVMRsp* rsp, CorvelApiCallback_* ctx) {
  const auto* request = static_cast<const VIDeleteSEReq*>(ctx->request);
  SeVmDeleteStatus report;
  report.set_uuid(request->sevm_uuid());
  report.set_name(rsp->sevm_name());
  report.set_se_grp_uuid(request->segroup_uuid());
  if (ctx->tcp_rpc_controller->Failed()) {
    // The answer never came: a time-out, not whatever the unfilled answer would say.
    report.set_status(SEVM_TIMED_OUT);
    report.set_status_string("vCenter Delete Request timed out");
    TRACE(p_logger_, TRACE_LEVEL_DEBUG) << "Could not delete SE VM : "
                                        << kyv::PeerText(rsp->sevm_name()) << " Status -> "
                                        << report.status_string();
  } else {
    // A delivered answer is passed on as it stands, success or failure, with the manager's own
    // text.
    report.set_status(rsp->status());
    report.set_status_string(rsp->status_string());
    if (rsp->status() == SEVM_SUCCESS) {
      TRACE(p_logger_, TRACE_LEVEL_DEBUG) << "Deleted SE VM : " << kyv::PeerText(rsp->sevm_name())
                                          << " Status -> " << kyv::PeerText(rsp->status_string());
    } else {
      TRACE(p_logger_, TRACE_LEVEL_DEBUG) << "Could not delete SE VM : "
                                          << kyv::PeerText(rsp->sevm_name()) << " Status -> "
                                          << kyv::PeerText(rsp->status_string());
      // Only an authentication failure raises the credentials audit event, using the cloud's
      // stored user name and URL.
      if (rsp->status() == AUTHENTICATION_FAILURE) {
        CORVELGenAuthFailure(CORVEL_BAD_CREDENTIALS, rsp->status_string(),
                             CorvelInventoryGetVcenterUsername(request->cloud_uuid()),
                             CorvelInventoryGetVcenterUrl(request->cloud_uuid()));
      }
    }
  }
  TRACE(p_logger_, TRACE_LEVEL_DEBUG) << "Sending a notification back to Res Mgr.... ";
  CorvelReportSeVmDeleteStatus(report);
  // Called last, after the report has been built from rsp and from the request held in ctx.
  CorvelFreeApiCallWithRequest<VIDeleteSEReq>(rsp, ctx);
}

// Unlike deletion, the served call stays open and is completed in VcenterPowerStateChangeRsp. The
// exception is an unknown cloud or SE VM, where answer closes the call at once.
void CorvelServiceImpl::VIVmPowerStateChange(google::protobuf::RpcController* controller,
                                             const VIVMPowerStateChangeReq* request,
                                             VIVMPowerStateChangeRsp* response,
                                             google::protobuf::Closure* done) {
  TRACE(p_logger_, TRACE_LEVEL_DEBUG) << "VIVmPowerStateChange \n";
  // Used only for the early refusals, so it always answers CORVEL_FAILURE while echoing the
  // requested action.
  auto answer = [&](const std::string& vm_uuid) {
    response->set_vm_uuid(vm_uuid);
    response->set_power_state_action(request->power_state_action());
    response->set_status(CORVEL_FAILURE);
    CorvelCompleteServedCall(controller, done);
  };
  CorvelInventory* inv = RetrieveVcenterCloud(request->cloud_uuid());
  if (inv == nullptr) {
    TRACE(p_logger_, TRACE_LEVEL_DEBUG) << "vCenter : " << request->vcenter_admin().vcenter_url()
                                        << " not present in vcenter map";
    // The unknown-cloud answer echoes the caller's id as given.
    return answer(request->vm_uuid());
  }
  auto* txn = new Transaction();
  std::unique_ptr<CorvelSEVMRuntime> sevm = CorvelReadSeVmRecord(txn, request->vm_uuid());
  txn->Abort(false);
  if (sevm == nullptr) {
    // The unknown-VM answer carries the converted id instead; in the tests "se-404" comes back as
    // "sevm-404".
    const std::string converted = convertuuid("sevm", request->vm_uuid());
    TRACE(p_logger_, TRACE_LEVEL_DEBUG) << " VM UUID : " << converted
                                        << " Could not retrieve the VM object from Datastore";
    return answer(converted);
  }
  TRACE(p_logger_, TRACE_LEVEL_DEBUG) << " Changing to Power state : "
                                      << request->power_state_action()
                                      << " for VM : " << sevm->managed_object_id();
  auto* vreq = new VIVMPowerChangeReq();
  inv->FillAdminCredentials(vreq->mutable_admin());
  vreq->set_vm_mor(sevm->managed_object_id());
  vreq->set_power_change_action(request->power_state_action());
  vreq->set_cloud_uuid(request->cloud_uuid());
  // The context keeps the controller, request, response and done, so the callback can fill in and
  // complete this same served call.
  CorvelApiCallback_* ctx = CorvelNewServedApiCall(this, controller, request, response, done);
  CorvelVcMgrApiCall(p_vcenter_mgr_stub_, &vCenterMgrService_Stub::ChangeVMPowerState, vreq, ctx,
                     this, &CorvelServiceImpl::VcenterPowerStateChangeRsp);
}

// Reports success only when the call did not fail and the manager answered CORVEL_SUCCESS. A
// manager refusal and a time-out give the same CORVEL_FAILURE.
void CorvelServiceImpl::VcenterPowerStateChangeRsp(VIVMPowerChangeRsp* rsp,
                                                   CorvelApiCallback_* ctx) {
  const auto* request = static_cast<const VIVMPowerStateChangeReq*>(ctx->request);
  auto* response = static_cast<VIVMPowerStateChangeRsp*>(ctx->response);
  // A call that never got its answer is a failure, whatever the unfilled answer holds.
  if (!ctx->tcp_rpc_controller->Failed() && rsp->status() == CORVEL_SUCCESS) {
    TRACE(p_logger_, TRACE_LEVEL_DEBUG) << "Changed Power state of VM : " << rsp->vm_mor() << " to "
                                        << request->power_state_action();
    response->set_status(CORVEL_SUCCESS);
  } else {
    TRACE(p_logger_, TRACE_LEVEL_DEBUG) << "Could not change Power State of VM : " << rsp->vm_mor()
                                        << "VM UUID : " << request->vm_uuid();
    response->set_status(CORVEL_FAILURE);
  }
  // The vm uuid and action are echoed from the request, not from the answer, so they are set even
  // when no answer came.
  response->set_vm_uuid(request->vm_uuid());
  response->set_power_state_action(request->power_state_action());
  // The served call is completed through ctx before CorvelFreeApiCall releases it.
  CorvelCompleteApiCall(ctx);
  CorvelFreeApiCall(rsp, ctx);
}
