// An SE VM's management address (set at first configuration, changed later) and the port groups
// of its data vNICs. Failures that point at the ESX host quarantine it.
#include <glog/logging.h>

#include "controller/vinfra/corvel/corvel_common.h"
#include "controller/vinfra/corvel/corvel_events.h"
#include "controller/vinfra/corvel/corvel_inventory.h"
#include "controller/vinfra/corvel/corvel_quarantine.h"
#include "controller/vinfra/corvel/corvel_se_lifecycle.h"
#include "controller/vinfra/corvel/corvel_service_impl.h"
#include "platform/common/clock.h"
#include "platform/common/common_utils.h"
#include "platform/common/logger.h"
#include "proto/options.pb.h"
#include "platform/svc/tcp/peer_text.h"

namespace {

// Raises the credential event when the vCenter manager said AUTHENTICATION_FAILURE.
void AuthFailureEvent(int64_t status, const std::string& text, const std::string& cloud_uuid) {
  // Only AUTHENTICATION_FAILURE raises the event; every other failure status leaves it to the
  // caller's own report or answer.
  if (status != AUTHENTICATION_FAILURE) return;
  // The event carries the cloud's vCenter user name and URL from the inventory, so a cloud unknown
  // to the inventory still reports the manager's text.
  CORVELGenAuthFailure(CORVEL_BAD_CREDENTIALS, text, CorvelInventoryGetVcenterUsername(cloud_uuid),
                       CorvelInventoryGetVcenterUrl(cloud_uuid));
}

// The request to the vCenter manager for a management address, without vNIC MACs.
VISetMgmtIpSEVMReq* MgmtIpRequest(const CorvelInventory& inv, const VISetMgmtIpSEReq& request,
                                  const CorvelSEVMRuntime& sevm) {
  // The vNIC MAC list is left empty here: VISetMgmtIpSE appends the MACs itself, while
  // VIModifyMgmtIpSE sends the request as built.
  auto* vreq = new VISetMgmtIpSEVMReq();
  inv.FillAdminCredentials(vreq->mutable_admin());
  vreq->set_sevm_uuid(request.sevm_uuid());
  vreq->set_sevm_mor(sevm.managed_object_id());
  vreq->set_host_uuid(sevm.host_uuid());
  *vreq->mutable_ip_params() = request.ip_params();
  return vreq;
}

// Answers a management-address call that could not be sent.
void AnswerMgmtIp(VISetMgmtIpSERsp* response, const std::string& sevm_uuid, int64_t status,
                  google::protobuf::RpcController* controller, google::protobuf::Closure* done) {
  // Used both for refusals and for the immediate SEVM_SUCCESS answer of VISetMgmtIpSE, so the
  // status here is what the served caller sees at once, not the manager's outcome.
  response->set_sevm_uuid(sevm_uuid);
  response->set_status(status);
  CorvelCompleteServedCall(controller, done);
}

// The SE VM's record for a management-address or vNIC call, or null (logged).
std::unique_ptr<CorvelSEVMRuntime> SeVmOfRequest(Logger* logger, const std::string& sevm_uuid) {
  // The transaction only reads and is aborted at once. The returned record is a copy, so it stays
  // valid after the abort.
  auto* txn = new Transaction();
  std::unique_ptr<CorvelSEVMRuntime> sevm = CorvelReadSeVmRecord(txn, sevm_uuid);
  txn->Abort(false);
  if (sevm == nullptr) {
    TRACE(logger, TRACE_LEVEL_DEBUG) << " SE VM UUID : " << convertuuid("sevm", sevm_uuid)
                                     << " Could not retrieve the SE VM object from Datastore";
  }
  return sevm;
}

// The inventory and SE VM record of a management-address call. When either is missing the
// call is answered SEVM_SET_MGMT_IP_FAILED and false is returned.
bool MgmtIpTargets(CorvelServiceImpl* service, const VISetMgmtIpSEReq* request,
                   VISetMgmtIpSERsp* response, google::protobuf::RpcController* controller,
                   google::protobuf::Closure* done, CorvelInventory** inv,
                   std::unique_ptr<CorvelSEVMRuntime>* sevm) {
  *inv = service->RetrieveVcenterCloud(request->cloud_uuid());
  // This refusal answers with the request's raw sevm_uuid. No report goes to the SE resource
  // manager and no vCenter manager call is made.
  if (*inv == nullptr) {
    TRACE(service->logger(), TRACE_LEVEL_DEBUG) << "vCenter : " << request->admin().vcenter_url()
                                                << " not present in vcenter map";
    AnswerMgmtIp(response, request->sevm_uuid(), SEVM_SET_MGMT_IP_FAILED, controller, done);
    return false;
  }
  *sevm = SeVmOfRequest(service->logger(), request->sevm_uuid());
  // Unlike the missing-cloud case, a missing SE VM is answered with the converted "sevm" uuid. For
  // example, "se-404" is answered as "sevm-404".
  if (*sevm == nullptr) {
    AnswerMgmtIp(response, convertuuid("sevm", request->sevm_uuid()), SEVM_SET_MGMT_IP_FAILED,
                 controller, done);
    return false;
  }
  return true;
}

// Returns the e_format_str option of the Syserr enum value, or an empty string when the code has
// no enum value.
std::string SyserrText(Syserr code) {
  const auto* value = Syserr_descriptor()->FindValueByNumber(code);
  return value == nullptr ? "" : value->options().GetExtension(e_format_str);
}

}  // namespace

// Sets the management address but answers the served call SEVM_SUCCESS as soon as the manager call
// is sent. The real outcome reaches the SE resource manager later as a SeVmCreateStatus from
// VISetMgmtIpSEResp.
void CorvelServiceImpl::VISetMgmtIpSE(google::protobuf::RpcController* controller,
                                      const VISetMgmtIpSEReq* request, VISetMgmtIpSERsp* response,
                                      google::protobuf::Closure* done) {
  CorvelInventory* inv = nullptr;
  std::unique_ptr<CorvelSEVMRuntime> sevm;
  if (!MgmtIpTargets(this, request, response, controller, done, &inv, &sevm)) return;
  VISetMgmtIpSEVMReq* vreq = MgmtIpRequest(*inv, *request, *sevm);
  TRACE(p_logger_, TRACE_LEVEL_DEBUG) << "Num Init vNics : " << sevm->init_vnics();
  // The management vNIC (index 0) and the first init_vnics data vNICs, or all of them.
  for (int i = 0; i < sevm->guest_nic_size(); ++i) {
    // Because the test is i > init_vnics, indices 0 to init_vnics inclusive are sent. With 5 guest
    // NICs and init_vnics 2 that is 3 MACs, or all 5 when all_vnic_connected is set.
    if (!request->all_vnic_connected() && i > sevm->init_vnics()) break;
    TRACE(p_logger_, TRACE_LEVEL_DEBUG) << "Mac Address : " << sevm->guest_nic(i).mac_addr();
    vreq->add_vnic_macs(sevm->guest_nic(i).mac_addr());
  }
  TRACE(p_logger_, TRACE_LEVEL_DEBUG) << "SE VM UUID : " << request->sevm_uuid()
                                      << " SE VM Name : " << sevm->name()
                                      << " Rm Cookie : " << request->rm_cookie();
  // The served call is completed below, before the manager answers, so the callback reads this
  // private copy rather than the served request.
  CorvelApiCallback_* ctx = CorvelNewApiCallWithRequest(this, *request);
  CorvelVcMgrApiCall(p_vcenter_mgr_stub_, &vCenterMgrService_Stub::SetMgmtIpSEVM, vreq, ctx, this,
                     &CorvelServiceImpl::VISetMgmtIpSEResp);
  // The served call is answered success no matter what the manager later says.
  AnswerMgmtIp(response, request->sevm_uuid(), SEVM_SUCCESS, controller, done);
}

// The manager's outcome for VISetMgmtIpSE. Every outcome ends in one SeVmCreateStatus report to
// the SE resource manager.
void CorvelServiceImpl::VISetMgmtIpSEResp(VISetMgmtIpSEVMRsp* rsp, CorvelApiCallback_* ctx) {
  const auto* request = static_cast<const VISetMgmtIpSEReq*>(ctx->request);
  TRACE(p_logger_, TRACE_LEVEL_DEBUG) << "VISetMgmtIpSEResp() : Host UUID " << rsp->host_uuid()
                                      << " SEVM UUID : " << rsp->sevm_uuid();
  SeVmCreateStatus report;
  report.set_cookie(request->rm_cookie());
  // The report uuid is the "se" form of the manager's sevm_uuid, or the request's raw sevm_uuid
  // when the conversion comes back empty.
  const std::string se_uuid = convertuuid("se", rsp->sevm_uuid());
  report.set_uuid(se_uuid.empty() ? request->sevm_uuid() : se_uuid);
  report.set_status_string(rsp->status_string());
  // Opened for every outcome and committed at the end, even when only the failure branch writes to
  // it.
  auto* txn = new Transaction();
  // A transport failure overrides the uuid with the raw request uuid and reports
  // SEVM_SET_MGMT_IP_FAILED without quarantining the host.
  if (ctx->tcp_rpc_controller->Failed()) {
    TRACE(p_logger_, TRACE_LEVEL_DEBUG) << "TCP RPC Failed";
    report.set_uuid(request->sevm_uuid());
    report.set_status(SEVM_SET_MGMT_IP_FAILED);
  } else if (rsp->status() == SEVM_SUCCESS) {
    TRACE(p_logger_, TRACE_LEVEL_DEBUG) << "Assigned Mgmt IP to SE VM : Status -> "
                                        << kyv::PeerText(rsp->status_string());
    report.set_status(SEVM_SUCCESS);
  } else {
    TRACE(p_logger_, TRACE_LEVEL_DEBUG) << "Could not assign Mgmt IP to  SE VM :  Status -> "
                                        << kyv::PeerText(rsp->status_string());
    AuthFailureEvent(rsp->status(), rsp->status_string(), request->cloud_uuid());
    TRACE(p_logger_, TRACE_LEVEL_DEBUG) << " Host : " << kyv::PeerText(rsp->host_uuid())
                                        << " to be Quarantined ";
    CorvelHostRuntime* host = nullptr;
    if (CorvelInventoryRetrieveHostinDbview(txn, rsp->host_uuid(), &host) == SYSERR_SUCCESS) {
      // A new start time; the number of periods stays.
      host->set_quarantined(true);
      // NowNanos() / 1000 gives microseconds for CorvelQuarantineTimestamp. Only the flag and
      // start time change, so quarantined_periods keeps its value.
      host->set_quarantine_start_ts(CorvelQuarantineTimestamp(kyv::GetClock().NowNanos() / 1000));
      CorvelDbUpdateRuntime(txn, host);
    } else {
      TRACE(p_logger_, TRACE_LEVEL_DEBUG) << "Host : " << rsp->host_uuid()
                                          << " could not be retrieved  from datastore. Ignoring quarantine";
    }
    report.set_status(SEVM_SET_MGMT_IP_FAILED);
  }
  // A success report carries no syserr. A failure carries the twin of 20, which is 8000 + 20 =
  // 8020, SYSERR_CORVEL_SEVM_SET_MGMT_IP_FAILED.
  if (report.status() != SEVM_SUCCESS) report.set_syserr(CorvelSeStatusSyserr(report.status()));
  CorvelReportSeVmCreateStatus(report);
  txn->Commit(false);
  // Frees the manager's response and the call context together with the private request copy made
  // in VISetMgmtIpSE.
  CorvelFreeApiCallWithRequest<VISetMgmtIpSEReq>(rsp, ctx);
}

// Unlike VISetMgmtIpSE, this keeps the served call open until the manager answers. It sends no
// vNIC MACs and makes no report to the SE resource manager.
void CorvelServiceImpl::VIModifyMgmtIpSE(google::protobuf::RpcController* controller,
                                         const VISetMgmtIpSEReq* request,
                                         VISetMgmtIpSERsp* response,
                                         google::protobuf::Closure* done) {
  CorvelInventory* inv = nullptr;
  std::unique_ptr<CorvelSEVMRuntime> sevm;
  if (!MgmtIpTargets(this, request, response, controller, done, &inv, &sevm)) return;
  CorvelApiCallback_* ctx = CorvelNewServedApiCall(this, controller, request, response, done);
  CorvelVcMgrApiCall(p_vcenter_mgr_stub_, &vCenterMgrService_Stub::ModifyMgmtIpSEVM,
                     MgmtIpRequest(*inv, *request, *sevm), ctx, this,
                     &CorvelServiceImpl::VIModifyMgmtIpSEResp);
}

void CorvelServiceImpl::VIModifyMgmtIpSEResp(VISetMgmtIpSEVMRsp* rsp, CorvelApiCallback_* ctx) {
  const auto* request = static_cast<const VISetMgmtIpSEReq*>(ctx->request);
  auto* response = static_cast<VISetMgmtIpSERsp*>(ctx->response);
  // A transport failure becomes SEVM_TIMED_OUT with an empty status text. The host is not
  // quarantined on any path of this method.
  if (ctx->tcp_rpc_controller->Failed()) {
    TRACE(p_logger_, TRACE_LEVEL_DEBUG) << "TCP RPC Failed";
    response->set_status(SEVM_TIMED_OUT);
    response->set_status_string("");
  } else {
    // The manager's status, success or not, is passed straight back to the served caller.
    response->set_status(rsp->status());
    if (rsp->status() == SEVM_SUCCESS) {
      TRACE(p_logger_, TRACE_LEVEL_DEBUG) << "Assigned Mgmt IP to SE VM : " << request->sevm_uuid()
                                          << " Status -> " << kyv::PeerText(rsp->status_string());
    } else {
      TRACE(p_logger_, TRACE_LEVEL_DEBUG) << "Could not assign Mgmt IP to  SE VM : "
                                          << request->sevm_uuid() << " Status -> "
                                          << kyv::PeerText(rsp->status_string());
      AuthFailureEvent(rsp->status(), rsp->status_string(), request->cloud_uuid());
    }
    response->set_status_string(rsp->status_string());
  }
  // Always answered with the request's raw sevm_uuid, whatever uuid the manager returned.
  response->set_sevm_uuid(request->sevm_uuid());
  TRACE(p_logger_, TRACE_LEVEL_DEBUG) << "Sending a response back to SE Mgr.... ";
  // The response is filled before completion so the served caller sees the final status. The
  // context is freed only afterwards.
  CorvelCompleteApiCall(ctx);
  CorvelFreeApiCall(rsp, ctx);
}

// Changes the port groups of an SE VM's vNICs. The served call is answered at once, and the
// outcome goes to the SE resource manager as a SeVmVnicOpStatus.
void CorvelServiceImpl::VISetvNicNw(google::protobuf::RpcController* controller,
                                    const VISetvNicNwReq* request, VISetvNicNwRsp* response,
                                    google::protobuf::Closure* done) {
  TRACE(p_logger_, TRACE_LEVEL_DEBUG) << "VISetvNicNw \n";
  // A refusal both reports SEVM_VNIC_FAILURE, with its syserr and format text, to the SE resource
  // manager and answers the served call with that status. The report always carries the raw
  // request uuid.
  auto refuse = [&](const std::string& answered_uuid) {
    SeVmVnicOpStatus report;
    report.set_cookie(request->rm_cookie());
    report.set_uuid(request->sevm_uuid());
    report.set_status(SEVM_VNIC_FAILURE);
    report.set_syserr(SYSERR_CORVEL_SEVM_VNIC_FAILURE);
    report.set_status_string(SyserrText(SYSERR_CORVEL_SEVM_VNIC_FAILURE));
    CorvelReportSeVmVnicOpStatus(report);
    response->set_sevm_uuid(answered_uuid);
    response->set_status(SEVM_VNIC_FAILURE);
    CorvelCompleteServedCall(controller, done);
  };
  CorvelInventory* inv = RetrieveVcenterCloud(request->cloud_uuid());
  if (inv == nullptr) {
    TRACE(p_logger_, TRACE_LEVEL_DEBUG) << "vCenter : " << request->cloud_uuid()
                                        << " not present in vcenter map";
    // An unknown cloud is answered with the raw sevm_uuid; an unknown SE VM below is answered with
    // the converted one.
    return refuse(request->sevm_uuid());
  }
  std::unique_ptr<CorvelSEVMRuntime> sevm = SeVmOfRequest(p_logger_, request->sevm_uuid());
  const std::string converted = convertuuid("sevm", request->sevm_uuid());
  if (sevm == nullptr) return refuse(converted);
  TRACE(p_logger_, TRACE_LEVEL_DEBUG) << " Changing " << request->vcenter_vnic_info_size()
                                      << " vNics for SE VM : " << sevm->managed_object_id();
  // Copies the whole request, including vNIC infos and cookie, then overrides credentials,
  // datacenter, VM reference and uuid for the manager.
  auto* vreq = new VISetvNicNwReq(*request);
  inv->FillAdminCredentials(vreq->mutable_vcenter_admin());
  vreq->set_dc_uuid(inv->datacenter_uuid_);
  vreq->set_vcenter_sevm_mor(sevm->managed_object_id());
  vreq->set_sevm_uuid(request->sevm_uuid());
  CorvelApiCallback_* ctx = CorvelNewApiCallWithRequest(this, *request);
  CorvelVcMgrApiCall(p_vcenter_mgr_stub_, &vCenterMgrService_Stub::SetvNicNw, vreq, ctx, this,
                     &CorvelServiceImpl::VISetvNicNwResp);
  // Accepted calls answer the converted "sevm" uuid with SEVM_SUCCESS before the manager has
  // acted.
  response->set_sevm_uuid(converted);
  response->set_status(SEVM_SUCCESS);
  CorvelCompleteServedCall(controller, done);
}

void CorvelServiceImpl::VISetvNicNwResp(VISetvNicNwRsp* rsp, CorvelApiCallback_* ctx) {
  const auto* request = static_cast<const VISetvNicNwReq*>(ctx->request);
  TRACE(p_logger_, TRACE_LEVEL_DEBUG) << "VISetvNicNwResp() : ";
  TRACE(p_logger_, TRACE_LEVEL_DEBUG) << "Status : " << kyv::PeerText(rsp->status_string());
  SeVmVnicOpStatus report;
  report.set_cookie(request->rm_cookie());
  // Uses the manager's uuid unless it is empty, in which case the request's uuid is used.
  const std::string& answered_uuid =
      rsp->sevm_uuid().empty() ? request->sevm_uuid() : rsp->sevm_uuid();
  // A transport failure is reported as SEVM_VINFRA_FAILURE with its syserr and the raw request
  // uuid, but without a status text.
  if (ctx->tcp_rpc_controller->Failed()) {
    TRACE(p_logger_, TRACE_LEVEL_DEBUG) << "TCP RPC timeout occured";
    report.set_status(SEVM_VINFRA_FAILURE);
    report.set_syserr(CorvelSeStatusSyserr(SEVM_VINFRA_FAILURE));
    report.set_uuid(request->sevm_uuid());
  } else if (rsp->status() == SEVM_SUCCESS) {
    TRACE(p_logger_, TRACE_LEVEL_DEBUG) << "Successfully change vNic NW for SE VM : "
                                        << answered_uuid;
    // A success report carries no syserr.
    report.set_status(SEVM_SUCCESS);
    report.set_uuid(answered_uuid);
  } else {
    TRACE(p_logger_, TRACE_LEVEL_DEBUG) << "Could not change vNics NW for SE VM : "
                                        << kyv::PeerText(answered_uuid) << " Reason -> "
                                        << kyv::PeerText(rsp->status_string());
    AuthFailureEvent(rsp->status(), rsp->status_string(), request->cloud_uuid());
    // Only SEVM_VNIC_FAILURE_QUESTION quarantines. The host is taken from the SE VM record's
    // host_uuid and goes through VIQuarantineHost, unlike the management-address path.
    if (rsp->status() == SEVM_VNIC_FAILURE_QUESTION) {
      auto* txn = new Transaction();
      std::unique_ptr<CorvelSEVMRuntime> sevm = CorvelReadSeVmRecord(txn, request->sevm_uuid());
      CorvelHostRuntime* host = nullptr;
      if (sevm != nullptr &&
          CorvelInventoryRetrieveHostinDbview(txn, sevm->host_uuid(), &host) == SYSERR_SUCCESS) {
        VIQuarantineHost(host, txn->db_view());
      } else {
        TRACE(p_logger_, TRACE_LEVEL_DEBUG)
            << "Host : " << (sevm != nullptr ? sevm->host_uuid() : "")
            << " could not be retrieved from datastore. Ignoring quarantine";
      }
      // Committed even when the SE VM or host could not be read.
      txn->Commit(false);
    }
    // The manager's own status, text and the syserr twin of that status are forwarded unchanged in
    // the report.
    report.set_status(rsp->status());
    report.set_status_string(rsp->status_string());
    report.set_syserr(CorvelSeStatusSyserr(rsp->status()));
    report.set_uuid(answered_uuid);
  }
  CorvelReportSeVmVnicOpStatus(report);
  CorvelFreeApiCallWithRequest<VISetvNicNwReq>(rsp, ctx);
}
