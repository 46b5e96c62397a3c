// The diagnostic service's questions to the vCenter manager: folders, datastores, the login
// check, the datacenter's networks, and the manager's interested VMs and hosts, counters and SE
// VM creation progress. Each call is completed by its response handler, which then frees the
// answer, the TCP controller and the call context.
#include <google/protobuf/stubs/callback.h>

#include "controller/vinfra/corvel/corvel_cli_service_impl.h"
#include "controller/vinfra/corvel/corvel_events.h"
#include "controller/vinfra/corvel/corvel_inventory.h"
#include "controller/vinfra/corvel/corvel_se_lifecycle.h"
#include "controller/vinfra/corvel/corvel_service_impl.h"
#include "controller/vinfra/corvel/corvel_vcmgr_call.h"
#include "platform/common/common_utils.h"

namespace {

// Seconds after which a successful login check counts as slow.
constexpr int64_t kSlowLoginSec = 10;

// Sends `req` (taken) to the vCenter manager on behalf of the served call; `handler` runs once
// with the answer and the call's context.
template <typename Req, typename Rsp>
void AskManager(CorvelServiceImpl* service, VcMgrMethod<Req, Rsp> method, Req* req,
                google::protobuf::RpcController* controller, const google::protobuf::Message* request,
                RPCResponse* response, google::protobuf::Closure* done,
                void (*handler)(Rsp*, CorvelApiCallback_*),
                int timeout_sec = kVcMgrCallTimeoutSec) {
  // The call context wraps the served call. The answer is allocated here and given, with the
  // context, to `handler`, which must end in FinishQuery so that both are freed.
  CorvelApiCallback_* ctx = CorvelNewServedApiCall(service, controller, request, response, done);
  auto* answer = new Rsp();
  CorvelVcMgrCall(service->vcenter_mgr_stub(), method, req, answer, ctx,
                  google::protobuf::NewCallback(handler, answer, ctx), timeout_sec);
}

RPCResponse* Response(CorvelApiCallback_* ctx) { return static_cast<RPCResponse*>(ctx->response); }
const RPCRequest& Request(CorvelApiCallback_* ctx) {
  // Assumes the served request is an RPCRequest, as it is for every entry point of this file.
  return static_cast<const RPCRequest&>(*ctx->request);
}
bool CallFailed(CorvelApiCallback_* ctx) {
  // With no TCP controller the call is not counted as failed, so the answer's own status decides.
  return ctx->tcp_rpc_controller != nullptr && ctx->tcp_rpc_controller->Failed();
}

// Completes the served call with `rpc_status`, then frees what the query allocated.
void FinishQuery(google::protobuf::Message* answer, CorvelApiCallback_* ctx, uint64_t rpc_status) {
  // rpc_status must be set before completion hands the response back. The answer and the context
  // are freed last, so nothing may use ctx after FinishQuery.
  Response(ctx)->set_rpc_status(rpc_status);
  CorvelCompleteApiCall(ctx);
  CorvelFreeApiCall(answer, ctx);
}

// The fixed account of the queries that only need the vCenter manager's own state: the
// manager does not check it. The password is six lower-case letters made at run time.
VIAdminCredentials* FixedCredentials() {
  // The caller takes ownership; every user passes it straight to AskManager as the request.
  auto* admin = new VIAdminCredentials();
  admin->set_vcenter_url("0.0.0.0");
  admin->set_name("root");
  std::string password;
  for (char c = 'c'; password.size() < 6; c = static_cast<char>(c + 4)) password.push_back(c);
  admin->set_password(password);
  return admin;
}

// Why a call to the vCenter manager failed, for the operator: the call's error (the manager not
// connected, no answer in time) or the manager's status and text.
template <typename Rsp>
std::string FailureReason(const Rsp& answer, CorvelApiCallback_* ctx) {
  // A transport failure takes precedence and gives the Syserr name. Otherwise the reason is the
  // status name, followed by ": " and the status text only when that text is non-empty.
  if (CallFailed(ctx)) return Syserr_Name(ctx->tcp_rpc_controller->error_code());
  return CORVEL_STATUS_Name(answer.status()) +
         (answer.status_string().empty() ? "" : ": " + answer.status_string());
}

// The five plain queries: the answer (empty after a failed call) is appended as it is; a failed
// call leaves its reason in error_message.
template <typename Rsp>
void AppendAnswer(const char* line, Rsp* (RPCResponseResource::*add)(), Rsp* answer,
                  CorvelApiCallback_* ctx) {
  TRACE(CorvelCliLog(), TRACE_LEVEL_DEBUG) << line;
  // A failed call still completes with rpc_status 0, carrying the reason only in error_message.
  if (CallFailed(ctx)) {
    Response(ctx)->set_error_message(Syserr_Name(ctx->tcp_rpc_controller->error_code()));
  }
  ((Response(ctx)->mutable_resource())->*add)()->CopyFrom(*answer);
  FinishQuery(answer, ctx, 0);
}

void CliRetrieveInterestedVMsRsp(InterestedVMs* answer, CorvelApiCallback_* ctx) {
  AppendAnswer("CliRetrieveInterestedVMsRsp() : ", &RPCResponseResource::add_interested_vms,
               answer, ctx);
}

void CliRetrieveInterestedHostsRsp(InterestedHosts* answer, CorvelApiCallback_* ctx) {
  AppendAnswer("CliRetrieveInterestedHostsRsp() : ", &RPCResponseResource::add_interested_hosts,
               answer, ctx);
}

void CliRetrieveVcenterSupportedCountersRsp(VcenterSupportedCounters* answer,
                                            CorvelApiCallback_* ctx) {
  AppendAnswer("CliRetrieveVcenterSupportedCountersRsp() : ",
               &RPCResponseResource::add_vcenter_supported_counters, answer, ctx);
}

void CliRetrieveEntityCountersRsp(EntityCounters* answer, CorvelApiCallback_* ctx) {
  AppendAnswer("CliRetrieveEntityCountersRsp() : ", &RPCResponseResource::add_entity_counters,
               answer, ctx);
}

void CliRetrieveSEVMCreateProgressRsp(SEVMCreateProgress* answer, CorvelApiCallback_* ctx) {
  AppendAnswer("SEVMCreateProgressRsp() : ", &RPCResponseResource::add_sevm_create_progress,
               answer, ctx);
}

// Folders and datastores: a failure is answered 1 with its reason and may raise the
// authentication event.
template <typename Rsp, typename Part>
void ListingAnswer(const char* line, const char* failure, const Part& part,
                   Part* (RPCResponseResource::*add)(), Rsp* answer, CorvelApiCallback_* ctx) {
  TRACE(CorvelCliLog(), TRACE_LEVEL_DEBUG) << line;
  // On either kind of failure the answer's status is passed to CORVELGenAuthFailure, which decides
  // whether an event is raised.
  if (CallFailed(ctx) || answer->status() != CORVEL_SUCCESS) {
    TRACE(CorvelCliLog(), TRACE_LEVEL_DEBUG) << failure;
    const std::string& uuid = Request(ctx).uuid();
    CORVELGenAuthFailure(answer->status(), answer->status_string(),
                         CorvelInventoryGetVcenterUsername(uuid), CorvelInventoryGetVcenterUrl(uuid));
    Response(ctx)->set_error_message(FailureReason(*answer, ctx));
    // Returns early so that nothing is appended for a failed call.
    return FinishQuery(answer, ctx, 1);
  }
  ((Response(ctx)->mutable_resource())->*add)()->CopyFrom(part);
  TRACE(CorvelCliLog(), TRACE_LEVEL_DEBUG) << "Sending a response back .... ";
  FinishQuery(answer, ctx, 0);
}

void VIGetSubfoldersResp(RetrieveVcenterSubfoldersRsp* answer, CorvelApiCallback_* ctx) {
  ListingAnswer("VIGetSubFoldersResp() : ", "Could not Retrieve Subfolders ",
                answer->folder_info(), &RPCResponseResource::add_vi_subfolders, answer, ctx);
}

void VIGetDatastoresResp(RetrieveVcenterDatastoreRsp* answer, CorvelApiCallback_* ctx) {
  ListingAnswer("VIGetDatastoresResp() : ", "Could not Retrieve Datastores ", answer->ds_info(),
                &RPCResponseResource::add_vi_datastores, answer, ctx);
}

// The login the check was about: as the vCenter manager echoed it, else (no answer) as it was
// sent, so that the events name the vCenter that was tried.
VcenterLogin TriedLogin(const VcenterLoginRsp& answer, CorvelApiCallback_* ctx) {
  // An echoed login from the manager takes precedence.
  if (answer.has_login()) return answer.login();
  VcenterLogin login = Request(ctx).action_params().vcenter_login();
  // A cloud-keyed login in the served request may carry only the cloud uuid, so the URL and user
  // come from the inventory; if the cloud is gone, the login stays as it was sent.
  if (login.has_cloud_uuid()) {
    if (CorvelInventory* inv = ctx->CorvelServiceImpl->RetrieveVcenterCloud(login.cloud_uuid())) {
      login.set_vcenter_url(inv->vCenter_url_);
      login.set_username(inv->vCenter_username_);
    }
  }
  return login;
}

void VIVerifyLoginResp(VcenterLoginRsp* answer, CorvelApiCallback_* ctx) {
  TRACE(CorvelCliLog(), TRACE_LEVEL_DEBUG) << "VIVerifyLoginRsp () : ";
  const VcenterLogin login = TriedLogin(*answer, ctx);
  RPCResponse* response = Response(ctx);
  if (CallFailed(ctx) || answer->status() != CORVEL_SUCCESS) {
    // A transport timeout is reported as LOGIN_FAIL_NO_VCENTER with an address-error event,
    // whatever status the answer holds.
    const bool timed_out =
        CallFailed(ctx) && ctx->tcp_rpc_controller->error_code() == SYSERR_RPC_TIMED_OUT;
    // The code for every failure other than bad credentials or a version mismatch.
    Syserr code = SYSERR_CORVEL_LOGIN_FAIL_NO_VCENTER;
    if (!timed_out && answer->status() == CORVEL_BAD_CREDENTIALS) {
      CORVELGenAuthFailure(answer->status(), answer->status_string(), login.username(),
                           login.vcenter_url());
      CorvelGenVcenterBadCredentials(login.vcenter_url(), login.username(), login.password());
      code = SYSERR_CORVEL_LOGIN_FAIL_USER_CREDENTIALS;
    } else if (!timed_out && answer->status() == CORVEL_VCENTER_VERSION) {
      CorvelGenVcenterVerMismatch(login.vcenter_url(), login.username(), login.password(),
                                  answer->vcenter_name());
      code = SYSERR_CORVEL_VCENTER_VERSION_MISMATCH;
    } else {
      CorvelGenVcenterAddressError(login.vcenter_url());
    }
    response->set_error_message(Syserr_Name(code));
    TRACE(CorvelCliLog(), TRACE_LEVEL_DEBUG)
        << "Sending " << Syserr_Name(code) << " response back .... ";
    // Here rpc_status is the Syserr code itself, not 1.
    return FinishQuery(answer, ctx, code);
  }
  for (const VIDCInfo& dc : answer->datacenters()) {
    response->mutable_resource()->add_vcenter_dc_info()->CopyFrom(dc);
  }
  // The manager echoes the start time; without one the check has nothing to measure.
  const uint64_t start = answer->has_start_ts() ? answer->start_ts() : answer->login().start_ts();
  // For example, a check that started 12 seconds before its answer is slow; the
  // SLOW_VCENTER_ACCESS fault injection raises the same event.
  const bool slow = start != 0 && diff_timestamp_in_secs(start, get_curr_timestamp()) > kSlowLoginSec;
  if (slow || ctx->CorvelServiceImpl->CheckForFaultInject(SLOW_VCENTER_ACCESS, nullptr)) {
    TRACE(CorvelCliLog(), TRACE_LEVEL_DEBUG) << "VerifyLogin() took more than 10 secs. Area of concern";
    CorvelGenVcenterSlowAccess(login.vcenter_url());
  }
  TRACE(CorvelCliLog(), TRACE_LEVEL_DEBUG) << "Sending SYSERR_SUCCESS response back .... ";
  FinishQuery(answer, ctx, 0);
}

void Retrievevcenterdcnwsrsp(VIGetPGRsp* answer, CorvelApiCallback_* ctx) {
  TRACE(CorvelCliLog(), TRACE_LEVEL_DEBUG) << "RetrieveVcenterDcNwsRsp () : ";
  RPCResponse* response = Response(ctx);
  if (CallFailed(ctx) || answer->status() != CORVEL_SUCCESS) {
    // The account named in the event comes from the inventory when the request names a cloud, else
    // from the typed credentials.
    const VIRetrievePGNames& names = Request(ctx).action_params().vi_retrieve_pg_names();
    const bool by_cloud = names.has_cloud_uuid();
    CORVELGenAuthFailure(
        answer->status(), answer->status_string(),
        by_cloud ? CorvelInventoryGetVcenterUsername(names.cloud_uuid()) : names.username(),
        by_cloud ? CorvelInventoryGetVcenterUrl(names.cloud_uuid()) : names.vcenter_url());
    // The reason here is a fixed text, not the one FailureReason would build.
    response->set_error_message("SYSERR_FAILURE");
    return FinishQuery(answer, ctx, 1);
  }
  // Only the name, uuid and managed object id of each port group are passed on.
  for (const CorvelNWRuntime& pg : answer->pg_list()) {
    VIPGNameInfo* info = response->mutable_resource()->add_vcenter_pg_names();
    info->set_name(pg.name());
    info->set_uuid(pg.uuid());
    info->set_managed_object_id(pg.managed_object_id());
  }
  TRACE(CorvelCliLog(), TRACE_LEVEL_DEBUG) << "Sending SYSERR_SUCCESS response back .... ";
  FinishQuery(answer, ctx, 0);
}

// The vCenter account of an inventory.
void FillAccount(const CorvelInventory* inv, VIAdminCredentials* admin) {
  admin->set_vcenter_url(inv->vCenter_url_);
  admin->set_name(inv->vCenter_username_);
  admin->set_password(inv->vCenter_password_);
}

// A folder or datastore request in the cloud's datacenter with the cloud's account; logs the
// user name.
template <typename Req>
Req* DatacenterRequest(const CorvelInventory* inv) {
  TRACE(CorvelCliLog(), TRACE_LEVEL_DEBUG) << "vCenter UserName : " << inv->vCenter_username_;
  // The caller takes ownership and passes it to AskManager.
  auto* req = new Req();
  FillAccount(inv, req->mutable_admin());
  // Uses datacenter_uuid_, whereas the network request uses the inventory's datacenter_.
  req->set_datacenter(inv->datacenter_uuid_);
  req->set_cloud_uuid(inv->cloud_uuid_);
  return req;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Queries with the fixed account

void CorvelCliServiceImpl::CliRetrieveInterestedVMs(google::protobuf::RpcController* controller,
                                                    const RPCRequest* request,
                                                    RPCResponse* response,
                                                    google::protobuf::Closure* done) {
  // The interested VMs, interested hosts, supported counters and SE VM progress queries use the
  // fixed account, not a cloud's.
  AskManager(corvel_service_, &vCenterMgrService_Stub::GetInterestedVMs, FixedCredentials(),
             controller, request, response, done, &CliRetrieveInterestedVMsRsp);
}

void CorvelCliServiceImpl::CliRetrieveInterestedHosts(google::protobuf::RpcController* controller,
                                                      const RPCRequest* request,
                                                      RPCResponse* response,
                                                      google::protobuf::Closure* done) {
  AskManager(corvel_service_, &vCenterMgrService_Stub::GetInterestedHosts, FixedCredentials(),
             controller, request, response, done, &CliRetrieveInterestedHostsRsp);
}

void CorvelCliServiceImpl::CliRetrieveVcenterSupportedCounters(
    google::protobuf::RpcController* controller, const RPCRequest* request, RPCResponse* response,
    google::protobuf::Closure* done) {
  AskManager(corvel_service_, &vCenterMgrService_Stub::GetSupportedCounters, FixedCredentials(),
             controller, request, response, done, &CliRetrieveVcenterSupportedCountersRsp);
}

void CorvelCliServiceImpl::CliRetrieveEntityCounters(google::protobuf::RpcController* controller,
                                                     const RPCRequest* request,
                                                     RPCResponse* response,
                                                     google::protobuf::Closure* done) {
  TRACE(p_logger_, TRACE_LEVEL_DEBUG) << "Entity MOR : " << request->uuid();
  auto* req = new VIRetrieveEntityCounterReq();
  // The served request's uuid is sent as the entity's mor.
  req->set_mor(request->uuid());
  AskManager(corvel_service_, &vCenterMgrService_Stub::GetEntityCounters, req, controller,
             request, response, done, &CliRetrieveEntityCountersRsp);
}

void CorvelCliServiceImpl::CliRetrieveSEVMCreateProgress(
    google::protobuf::RpcController* controller, const RPCRequest* request, RPCResponse* response,
    google::protobuf::Closure* done) {
  TRACE(p_logger_, TRACE_LEVEL_DEBUG) << "SEVMCreateProgressReq() : ";
  AskManager(corvel_service_, &vCenterMgrService_Stub::GetSEVMCreateProgress, FixedCredentials(),
             controller, request, response, done, &CliRetrieveSEVMCreateProgressRsp);
}

// ---------------------------------------------------------------------------------------------
// Queries with a cloud's account

void CorvelCliServiceImpl::Getsubfolders(google::protobuf::RpcController* controller,
                                         const RPCRequest* request, RPCResponse* response,
                                         google::protobuf::Closure* done) {
  CorvelInventory* inv = CorvelCliVcenterOfRequest(corvel_service_, request->uuid());
  // An unknown cloud is answered 1 synchronously, and the manager is never asked.
  if (inv == nullptr) return CorvelCliCompleteCall(controller, response, 1, done);
  auto* req = DatacenterRequest<RetrieveVcenterSubfoldersReq>(inv);
  // The folder comes from the filter's vi_subfolder_filtler field.
  req->set_folder(request->filter().vi_subfolder_filtler().folder());
  AskManager(corvel_service_, &vCenterMgrService_Stub::GetSubfolders, req, controller, request,
             response, done, &VIGetSubfoldersResp);
}

void CorvelCliServiceImpl::Getdatastores(google::protobuf::RpcController* controller,
                                         const RPCRequest* request, RPCResponse* response,
                                         google::protobuf::Closure* done) {
  CorvelInventory* inv = CorvelCliVcenterOfRequest(corvel_service_, request->uuid());
  if (inv == nullptr) return CorvelCliCompleteCall(controller, response, 1, done);
  AskManager(corvel_service_, &vCenterMgrService_Stub::GetDatastores,
             DatacenterRequest<RetrieveVcenterDatastoreReq>(inv), controller, request, response,
             done, &VIGetDatastoresResp);
}

void CorvelCliServiceImpl::Verifylogin(google::protobuf::RpcController* controller,
                                       const RPCRequest* request, RPCResponse* response,
                                       google::protobuf::Closure* done) {
  const VcenterLogin& login = request->action_params().vcenter_login();
  auto* req = new VcenterLogin();
  if (login.has_cloud_uuid()) {
    // The stored credentials of that cloud are tried.
    TRACE(p_logger_, TRACE_LEVEL_DEBUG) << "Cloud UUID : " << login.cloud_uuid();
    CorvelInventory* inv = corvel_service_->RetrieveVcenterCloud(login.cloud_uuid());
    if (inv == nullptr) {
      // The request is freed here because AskManager never took it.
      delete req;
      TRACE(p_logger_, TRACE_LEVEL_DEBUG) << "vCenter : not present in vcenter map";
      return CorvelCliCompleteCall(controller, response, 1, done);
    }
    req->set_vcenter_url(inv->vCenter_url_);
    req->set_username(inv->vCenter_username_);
    req->set_password(inv->vCenter_password_);
    req->set_cloud_uuid(inv->cloud_uuid_);
  } else {
    // The credentials the operator typed are tried.
    TRACE(p_logger_, TRACE_LEVEL_DEBUG)
        << "vCenter : " << login.vcenter_url() << "User : " << login.username();
    // The operator's login is copied as given; its start_ts is then overwritten.
    req->CopyFrom(login);
  }
  // The handler compares this stamp with the time of the answer to detect a slow login.
  req->set_start_ts(get_curr_timestamp());
  // This preset is overwritten by FinishQuery on every path of the handler.
  response->set_rpc_status(0);
  TRACE(p_logger_, TRACE_LEVEL_DEBUG) << "Sending a response back .... ";
  AskManager(corvel_service_, &vCenterMgrService_Stub::VerifyLogin, req, controller, request,
             response, done, &VIVerifyLoginResp);
}

void CorvelCliServiceImpl::Retrievevcenterdcnws(google::protobuf::RpcController* controller,
                                                const RPCRequest* request, RPCResponse* response,
                                                google::protobuf::Closure* done) {
  const VIRetrievePGNames& names = request->action_params().vi_retrieve_pg_names();
  CorvelInventory* inv = nullptr;
  if (names.has_cloud_uuid()) {
    TRACE(p_logger_, TRACE_LEVEL_DEBUG) << "Cloud UUID : " << names.cloud_uuid();
    inv = corvel_service_->RetrieveVcenterCloud(names.cloud_uuid());
  } else {
    TRACE(p_logger_, TRACE_LEVEL_DEBUG)
        << "vCenter : " << names.vcenter_url() << "User : " << names.username()
        << "Datacenter : " << names.datacenter();
    // Without a cloud uuid, the inventory is found by the vCenter URL and datacenter name.
    inv = corvel_service_->RetrieveVcenterCloud(names.vcenter_url(), names.datacenter());
  }
  if (inv == nullptr) {
    TRACE(p_logger_, TRACE_LEVEL_DEBUG) << "vCenter : not present in vcenter map";
    return CorvelCliCompleteCall(controller, response, 1, done);
  }
  auto* req = new VIGetPGReq();
  FillAccount(inv, req->mutable_admin());
  req->set_datacenter(inv->datacenter_);
  req->set_cloud_uuid(inv->cloud_uuid_);
  response->set_rpc_status(0);
  TRACE(p_logger_, TRACE_LEVEL_DEBUG) << "Sending a response back .... ";
  // The networks query uses its own timeout, kVcMgrNetworksTimeoutSec, instead of the default.
  AskManager(corvel_service_, &vCenterMgrService_Stub::GetDCNetworks, req, controller, request,
             response, done, &Retrievevcenterdcnwsrsp, kVcMgrNetworksTimeoutSec);
}
