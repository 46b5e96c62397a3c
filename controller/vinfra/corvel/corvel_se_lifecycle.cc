// Pieces shared by the handlers of an SE VM's road: status codes, reports to sibling services,
// SE VM records and the end of a served call.
#include "controller/vinfra/corvel/corvel_se_lifecycle.h"

#include <glog/logging.h>

#include "controller/vinfra/corvel/corvel_common.h"
#include "platform/common/common_utils.h"
#include "platform/naming/se_versions.h"
#include "platform/svc/svc_api.h"

namespace {

// Added to an in-range status to form its Syserr, so status 24 becomes 8024 when that is a valid
// Syserr.
constexpr int64_t kSeStatusOffset = 8000;
// Upper end of the range that maps by offset; statuses above it go through the switch in
// CorvelSeStatusSyserr.
constexpr int64_t kLastTwinStatus = SEVM_VNIC_FAILURE_QUESTION;  // 35

// Sends `report` one-way through `method` of a sibling service's stub.
template <typename Msg, typename Stub>
void SendReport(void (Stub::*method)(google::protobuf::RpcController*, const Msg*, VoidResponse*,
                                     google::protobuf::Closure*),
                const Msg& report, std::unique_ptr<SvcApi<Msg, VoidResponse, Stub>> api) {
  // Copies report into the request held by api, then calls method with a null response and a null
  // closure, so no answer is awaited. api is owned here until the function returns.
  api->request->CopyFrom(report);
  (api->rpc_stub()->*method)(api->rpc_controller(), api->request, nullptr, nullptr);
}

// Sends to the SE resource manager with kCorvelSiblingReportTimeoutSec as the timeout.
template <typename Msg>
void ReportToResMgr(void (SeResMgrService_Stub::*method)(google::protobuf::RpcController*,
                                                         const Msg*, VoidResponse*,
                                                         google::protobuf::Closure*),
                    const Msg& report) {
  SendReport(method, report,
             std::make_unique<SvcApi<Msg, VoidResponse, SeResMgrService_Stub>>(
                 kCorvelSiblingReportTimeoutSec));
}

}  // namespace

// An in-range status maps to 8000 plus itself when that sum is a valid Syserr. Three statuses
// outside that path have fixed codes. Everything else, including negatives, values above the range
// and in-range sums that are not valid, gets SYSERR_CORVEL_SEVM_CREATE_FAILURE.
Syserr CorvelSeStatusSyserr(int64_t status) {
  if (status >= SEVM_SUCCESS && status <= kLastTwinStatus) {
    const int64_t code = kSeStatusOffset + status;
    if (Syserr_IsValid(static_cast<int>(code))) return static_cast<Syserr>(code);
  }
  switch (status) {
    case SEVM_VNIC_NO_IPS_AVAILABLE:
      return SYSERR_CORVEL_SEVM_VNIC_FAILURE;
    case SEVM_NO_MGMT_IP_AVAILABLE:
      return SYSERR_CORVEL_SEVM_SET_MGMT_IP_FAILED;
    case AUTHENTICATION_FAILURE:
      return SYSERR_CORVEL_LOGIN_FAIL_USER_CREDENTIALS;
    default:
      return SYSERR_CORVEL_SEVM_CREATE_FAILURE;
  }
}

// Gives the status to report for a failure: the status itself when it is a valid non-success
// VCENTER_MGR_STATUS, otherwise fallback. So 0 or SEVM_SUCCESS with SEVM_CREATE_FAILURE yields
// SEVM_CREATE_FAILURE.
VCENTER_MGR_STATUS CorvelSeFailureStatus(int64_t status, VCENTER_MGR_STATUS fallback) {
  if (status == SEVM_SUCCESS || !VCENTER_MGR_STATUS_IsValid(static_cast<int>(status))) {
    return fallback;
  }
  return static_cast<VCENTER_MGR_STATUS>(status);
}

// Gives the enum name for a valid status and the decimal text otherwise, so 1000 becomes "1000".
std::string CorvelSeStatusName(int64_t status) {
  if (VCENTER_MGR_STATUS_IsValid(static_cast<int>(status))) {
    return VCENTER_MGR_STATUS_Name(static_cast<VCENTER_MGR_STATUS>(status));
  }
  return std::to_string(status);
}

// Replaces the last three characters of the group's image path with "ova", so "img/se.abc" becomes
// "img/se.ova". A path shorter than three characters is kept whole and gets "ova" appended.
std::string CorvelSeOvaPath(const std::string& se_grp_uuid) {
  std::string path = get_image_path(SeGroupVersion(se_grp_uuid));
  if (path.size() >= 3) path.resize(path.size() - 3);
  return path + "ova";
}

// Each of the four report functions starting here sends its message one-way to the SE resource
// manager.
void CorvelReportHostsCapability(const QueryHostsCapabilityRsp& report) {
  ReportToResMgr(&SeResMgrService_Stub::ReportHostsCapability, report);
}

void CorvelReportSeVmCreateStatus(const SeVmCreateStatus& report) {
  ReportToResMgr(&SeResMgrService_Stub::ReportSeVmCreateStatus, report);
}

void CorvelReportSeVmDeleteStatus(const SeVmDeleteStatus& report) {
  ReportToResMgr(&SeResMgrService_Stub::ReportSeVmDeleteStatus, report);
}

void CorvelReportSeVmVnicOpStatus(const SeVmVnicOpStatus& report) {
  ReportToResMgr(&SeResMgrService_Stub::ReportSeVmVnicOpStatus, report);
}

// The announcement goes to the SE manager rather than the resource manager, and its SvcApi is
// built with the request's uuid.
void CorvelAnnounceSeVm(const RPCRequest& request) {
  SendReport(&SeMgrService_Stub::SeVmCreated, request,
             std::make_unique<SvcApi<RPCRequest, VoidResponse, SeMgrService_Stub>>(
                 request.uuid(), false, kCorvelSiblingReportTimeoutSec));
}

// The caller's id is converted with the "sevm" prefix before the read; the tests show "se-404"
// becoming "sevm-404".
std::unique_ptr<CorvelSEVMRuntime> CorvelReadSeVmRecord(Transaction* txn,
                                                        const std::string& sevm_uuid) {
  return CorvelReadRuntimeCopy<CorvelSEVMRuntime>(txn, convertuuid("sevm", sevm_uuid));
}

// Lets an immediate answer end the same way as a deferred one, by wrapping controller and done in
// a stack context for CorvelCompleteApiCall.
void CorvelCompleteServedCall(google::protobuf::RpcController* controller,
                              google::protobuf::Closure* done) {
  CorvelApiCallback_ ctx;
  ctx.rpc_controller = controller;
  ctx.done = done;
  CorvelCompleteApiCall(&ctx);
}
