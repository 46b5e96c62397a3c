// Pieces shared by the handlers of an SE VM's road (capacity, creation, addresses, vNICs,
// power, deletion): status codes, reports to the SE resource manager and the SE manager, SE VM
// records and the end of a served call.
#pragma once

#include <google/protobuf/service.h>

#include <cstdint>
#include <memory>
#include <string>

#include "controller/vinfra/corvel/corvel_common.h"
#include "controller/vinfra/corvel/corvel_vcmgr_call.h"
#include "proto/corvel_runtime.pb.h"
#include "proto/rpc.pb.h"
#include "proto/sibling_services.pb.h"
#include "proto/syserr.pb.h"
#include "proto/vcenter_mgr.pb.h"

// Time-out of the reports to sibling services, in seconds.
constexpr int kCorvelSiblingReportTimeoutSec = 10;

// The Syserr twin of an SE VM status (VCENTER_MGR_STATUS): 1 to 35 give 8000 + status; 36, 37
// and 38 give the vNIC failure (8016), the management address failure (8020) and the bad
// credentials (8801). Any other value gives SYSERR_CORVEL_SEVM_CREATE_FAILURE, never success.
Syserr CorvelSeStatusSyserr(int64_t status);

// The status of a failed operation: `status`, or `fallback` when `status` would read as success
// (SEVM_SUCCESS) or is not a VCENTER_MGR_STATUS value.
VCENTER_MGR_STATUS CorvelSeFailureStatus(int64_t status, VCENTER_MGR_STATUS fallback);

// The enum name of an SE VM status, or its number when it has none.
std::string CorvelSeStatusName(int64_t status);

// The SE image of an SE group's version as an OVA: the package path with its last three
// characters replaced by "ova".
std::string CorvelSeOvaPath(const std::string& se_grp_uuid);

// Reports to the SE resource manager (one-way; nothing is learnt of their delivery).
void CorvelReportHostsCapability(const QueryHostsCapabilityRsp& report);
void CorvelReportSeVmCreateStatus(const SeVmCreateStatus& report);
void CorvelReportSeVmDeleteStatus(const SeVmDeleteStatus& report);
void CorvelReportSeVmVnicOpStatus(const SeVmVnicOpStatus& report);
// Tells the SE manager of a new SE (`request.uuid` is the SE's uuid, also the channel key).
void CorvelAnnounceSeVm(const RPCRequest& request);

// The runtime record (its table, `key`) read through the transaction's view and copied out;
// null when absent, unreadable or of another type. The objects read are freed at once.
template <typename Record>
std::unique_ptr<Record> CorvelReadRuntimeCopy(Transaction* txn, const std::string& key) {
  google::protobuf::Message* cfg = nullptr;
  google::protobuf::Message* runtime = nullptr;
  if (txn->db_view()->GetObjectFromDb(DbIndex(CorvelTable<Record>(), key), &cfg, &runtime,
                                      false) != SYSERR_SUCCESS) {
    return nullptr;
  }
  std::unique_ptr<Record> out;
  if (const auto* rec = dynamic_cast<const Record*>(runtime)) out = std::make_unique<Record>(*rec);
  CorvelFreeObjObjRuntime(cfg, runtime);
  return out;
}

// The SE VM record of `sevm_uuid` (key convertuuid("sevm", sevm_uuid)), as above.
std::unique_ptr<CorvelSEVMRuntime> CorvelReadSeVmRecord(Transaction* txn,
                                                        const std::string& sevm_uuid);

// Completes a served call that has no call context (answered before any vCenter manager call).
void CorvelCompleteServedCall(google::protobuf::RpcController* controller,
                              google::protobuf::Closure* done);

// Frees what an API call allocated together with the served request's private copy, which the
// context holds as its request (of type Req).
template <typename Req>
void CorvelFreeApiCallWithRequest(google::protobuf::Message* response, CorvelApiCallback_* ctx) {
  if (ctx != nullptr) delete static_cast<const Req*>(ctx->request);
  CorvelFreeApiCall(response, ctx);
}

// A new call context for a served call that stays open until the vCenter manager answers.
inline CorvelApiCallback_* CorvelNewServedApiCall(CorvelServiceImpl* service,
                                                  google::protobuf::RpcController* controller,
                                                  const google::protobuf::Message* request,
                                                  google::protobuf::Message* response,
                                                  google::protobuf::Closure* done) {
  auto* ctx = new CorvelApiCallback_();
  ctx->rpc_controller = controller;
  ctx->request = request;
  ctx->response = response;
  ctx->CorvelServiceImpl = service;
  ctx->done = done;
  return ctx;
}

// A new call context for `service` holding only a private copy of `request`.
template <typename Req>
CorvelApiCallback_* CorvelNewApiCallWithRequest(CorvelServiceImpl* service, const Req& request) {
  auto* ctx = new CorvelApiCallback_();
  ctx->request = new Req(request);
  ctx->CorvelServiceImpl = service;
  return ctx;
}
