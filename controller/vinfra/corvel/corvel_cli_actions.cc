// The diagnostic service's actions: SE VM actions and rediscovery forwarded to the connector's
// main service, fault injection, network deletion at the vCenter manager, and the VMs with an
// address in a subnet.
#include <google/protobuf/stubs/callback.h>

#include <vector>

#include "controller/vinfra/corvel/corvel_cli_service_impl.h"
#include "controller/vinfra/corvel/corvel_common.h"
#include "controller/vinfra/corvel/corvel_inventory.h"
#include "controller/vinfra/corvel/corvel_service_impl.h"
#include "controller/vinfra/corvel/corvel_vcmgr_call.h"
#include "platform/svc/svc_api.h"

namespace {

// Wrapper around one call to the main service: a request, a response, an RPC controller and a
// stub. Forward creates one per call on the heap, and the handler deletes it through LogOutcome.
template <typename Req, typename Rsp>
using ForwardApi = SvcApi<Req, Rsp, CorvelService_Stub>;

// Pointer to a stub method with the usual protobuf service signature, so that one Forward template
// serves every action whose main-service method has this shape.
template <typename Req, typename Rsp>
using CorvelMethod = void (CorvelService_Stub::*)(google::protobuf::RpcController*, const Req*,
                                                  Rsp*, google::protobuf::Closure*);

// Sends a copy of `request` to the main service's `method` over the task queue; `handler` runs
// once with the wrapper (after the answer, a failure or the time-out) and deletes it.
template <typename Req, typename Rsp>
void Forward(CorvelMethod<Req, Rsp> method, const Req& request,
             void (*handler)(ForwardApi<Req, Rsp>*)) {
  // The wrapper is on the heap because it must outlive Forward until the handler runs;
  // kForwardTimeoutSec bounds how long the handler waits.
  auto* api = new ForwardApi<Req, Rsp>(CorvelCliServiceImpl::kForwardTimeoutSec);
  // The request is copied because the caller's request belongs to the incoming call, and each
  // action completes that call as soon as Forward returns.
  api->request->CopyFrom(request);
  (api->rpc_stub()->*method)(api->rpc_controller(), api->request, api->response,
                             google::protobuf::NewCallback(handler, api));
}

// The two log lines of a forwarded action's outcome; the outcome goes nowhere else.
template <typename Api>
void LogOutcome(const char* name, Api* api, const char* what, const std::string& value) {
  // Only the status and one identifying field reach the debug log; nothing goes back to the CLI
  // caller.
  TRACE(CorvelCliLog(), TRACE_LEVEL_DEBUG)
      << name << " Response status= " << api->response->status();
  TRACE(CorvelCliLog(), TRACE_LEVEL_DEBUG) << name << " " << what << " = " << value;
  // `value` may refer into api->response, so it is logged before this delete. Each handler must
  // therefore call LogOutcome exactly once and must not touch `api` afterwards.
  delete api;
}

// The handlers of the forwarded actions. One of them bears the name of a response type, so
// they live in a namespace of their own.
namespace handlers {

using MgmtIpRsp = ::VISetMgmtIpSERsp;

void VICreateSECb(ForwardApi<VICreateSEReq, VICreateSERsp>* api) {
  LogOutcome("VICreateSECb", api, "SE VM name", api->response->sevm_name());
}

void VIDeleteSECb(ForwardApi<VIDeleteSEReq, VIDeleteSERsp>* api) {
  LogOutcome("VIDeleteSECb", api, "SE VM UUID", api->response->sevm_uuid());
}

void VISetVnicNwRsp(ForwardApi<VISetvNicNwReq, VISetvNicNwRsp>* api) {
  LogOutcome("VISetVnicNwRsp", api, "SE VM UUID", api->response->sevm_uuid());
}

// Inside this namespace, the name VISetMgmtIpSERsp now means this function, so both management-IP
// handlers name the response type through MgmtIpRsp.
void VISetMgmtIpSERsp(ForwardApi<VISetMgmtIpSEReq, MgmtIpRsp>* api) {
  LogOutcome("VISetMgmtIpSERsp", api, "SE VM UUID", api->response->sevm_uuid());
}

// Modify uses the same request and response types as Set; only the main-service method and the
// logged name differ.
void VIModifyMgmtIpSERsp(ForwardApi<VISetMgmtIpSEReq, MgmtIpRsp>* api) {
  LogOutcome("VIModifyMgmtIpSERsp", api, "SE VM UUID", api->response->sevm_uuid());
}

}  // namespace handlers

}  // namespace

// Answers status 0 as soon as the request is queued, so 0 means "forwarded", not "created". A
// refused creation shows up only in the handler's log line.
void CorvelCliServiceImpl::Spawn(google::protobuf::RpcController* controller,
                                 const VICreateSEReq* request, RPCResponse* response,
                                 google::protobuf::Closure* done) {
  Forward(&CorvelService_Stub::VICreateSE, *request, &handlers::VICreateSECb);
  CorvelCliCompleteCall(controller, response, 0, done);
}

void CorvelCliServiceImpl::Setmgmtip(google::protobuf::RpcController* controller,
                                     const VISetMgmtIpSEReq* request, RPCResponse* response,
                                     google::protobuf::Closure* done) {
  Forward(&CorvelService_Stub::VISetMgmtIpSE, *request, &handlers::VISetMgmtIpSERsp);
  CorvelCliCompleteCall(controller, response, 0, done);
}

// Same request type as Setmgmtip, but it is sent to VIModifyMgmtIpSE instead.
void CorvelCliServiceImpl::Modifymgmtip(google::protobuf::RpcController* controller,
                                        const VISetMgmtIpSEReq* request, RPCResponse* response,
                                        google::protobuf::Closure* done) {
  Forward(&CorvelService_Stub::VIModifyMgmtIpSE, *request, &handlers::VIModifyMgmtIpSERsp);
  CorvelCliCompleteCall(controller, response, 0, done);
}

void CorvelCliServiceImpl::Remove(google::protobuf::RpcController* controller,
                                  const VIDeleteSEReq* request, RPCResponse* response,
                                  google::protobuf::Closure* done) {
  Forward(&CorvelService_Stub::VIDeleteSE, *request, &handlers::VIDeleteSECb);
  CorvelCliCompleteCall(controller, response, 0, done);
}

void CorvelCliServiceImpl::Setvnic(google::protobuf::RpcController* controller,
                                   const VISetvNicNwReq* request, RPCResponse* response,
                                   google::protobuf::Closure* done) {
  Forward(&CorvelService_Stub::VISetvNicNw, *request, &handlers::VISetVnicNwRsp);
  CorvelCliCompleteCall(controller, response, 0, done);
}

// Rediscovery has no handler, unlike the other forwarded actions; nothing about its outcome is
// logged or answered.
void CorvelCliServiceImpl::Rediscover(google::protobuf::RpcController* controller,
                                      const RPCRequest* request, RPCResponse* response,
                                      google::protobuf::Closure* done) {
  // `cloud` refers into `request`, which stays valid until `done` runs at the end.
  const std::string& cloud = request->action_params().rediscover_vcenter_param().cloud();
  TRACE(p_logger_, TRACE_LEVEL_DEBUG) << "Restarting Discovery for vCenter UUID : " << cloud;
  // VoidResponse is used because no reply is read; the wrapper only provides the stub and the
  // controller for the send.
  auto* api = new SvcApi<VIVcenterRediscoverReq, VoidResponse, CorvelService_Stub>(
      kForwardTimeoutSec);
  api->request->set_cloud(cloud);
  // One-way: the request is copied by the send, so the wrapper goes at once.
  api->rpc_stub()->VIRediscoverVcenter(api->rpc_controller(), api->request, api->response,
                                       nullptr);
  delete api;
  CorvelCliCompleteCall(controller, response, 0, done);
}

// ---------------------------------------------------------------------------------------------
// Fault injection

namespace {

// Faults the vCenter manager acts on: every value below DISC_PGNAME_ERR, and the two discovery
// faults it simulates itself. The table clear goes to both sides.
bool ManagerActsOn(int api) {
  // This depends on the enum order. For example, SIMULATE_OVA_ERR is below DISC_PGNAME_ERR and
  // returns true. DISC_DCDETAILS_ERR is not below it and is neither named value, so it returns
  // false and stays only in the local table.
  return api < DISC_PGNAME_ERR || api == DISC_PGNAME_ERR || api == DISC_DC_ERR ||
         api == CLEAR_ALL_FAULTS;
}

}  // namespace

// Some faults go to the vCenter manager and some to the service's own fault table. The two
// discovery faults go to both, and so does CLEAR_ALL_FAULTS. The caller always gets status 0.
void CorvelCliServiceImpl::Faultinject(google::protobuf::RpcController* controller,
                                       const VIFaultInjection* request, RPCResponse* response,
                                       google::protobuf::Closure* done) {
  TRACE(p_logger_, TRACE_LEVEL_DEBUG) << "API : " << request->api();
  TRACE(p_logger_, TRACE_LEVEL_DEBUG) << "Enum  : " << request->status();
  TRACE(p_logger_, TRACE_LEVEL_DEBUG) << "Count : " << request->count();
  const int api = request->api();
  if (ManagerActsOn(api)) {
    // A new heap copy is sent, since `request` belongs to the incoming call that completes below.
    CorvelVcMgrOneWay(corvel_service_->vcenter_mgr_stub(), &vCenterMgrService_Stub::InjectFault,
                      new VIFaultInjection(*request));
    // CLEAR_ALL_FAULTS is still sent; it only skips this log line.
    if (api != CLEAR_ALL_FAULTS) {
      TRACE(p_logger_, TRACE_LEVEL_DEBUG) << "Sending Fault API to vCenter Mgr";
    }
  }
  // Values from DISC_PGNAME_ERR up are stored locally. DISC_DC_ERR is therefore both sent and
  // stored, while CREATE_SE_CORVEL is only stored.
  if (api >= DISC_PGNAME_ERR) corvel_service_->InsertFault(*request);
  TRACE(p_logger_, TRACE_LEVEL_DEBUG) << "Sending a response back .... ";
  CorvelCliCompleteCall(controller, response, 0, done);
}

// ---------------------------------------------------------------------------------------------
// Networks

void CorvelCliServiceImpl::Deletenetwork(google::protobuf::RpcController* controller,
                                         const RPCRequest* request, RPCResponse* response,
                                         google::protobuf::Closure* done) {
  const VIDeleteNetworkFilter& filter = request->action_params().vi_delete_network_filter();
  CorvelInventory* found = nullptr;
  // Linear scan of the vCenter map; only the first inventory with a matching cloud UUID is used.
  for (CorvelInventory* inv : corvel_service_->vcenter_map()) {
    if (inv->cloud_uuid_ == filter.cloud_uuid()) {
      found = inv;
      break;
    }
  }
  // An unknown cloud still answers status 0 and sends nothing to the manager.
  if (found == nullptr) {
    TRACE(p_logger_, TRACE_LEVEL_DEBUG) << "vCenter Object cannot be found .... ";
    return CorvelCliCompleteCall(controller, response, 0, done);
  }
  auto* req = new VIDeleteNetworkFilter();
  req->set_cloud_uuid(filter.cloud_uuid());
  req->set_network_uuid(filter.network_uuid());
  // The vCenter URL and datacenter come from the inventory, not the request, so the CLI caller
  // supplies only the cloud and network UUIDs.
  req->set_vcenter_url(found->vCenter_url_);
  req->set_datacenter(found->datacenter_uuid_);
  CorvelVcMgrOneWay(corvel_service_->vcenter_mgr_stub(), &vCenterMgrService_Stub::DeleteNetwork,
                    req);
  CorvelCliCompleteCall(controller, response, 0, done);
}

// Lists the guest addresses of NICs on the named network whose subnet and mask both equal the
// filter's. An unknown vCenter UUID answers status 1.
void CorvelCliServiceImpl::GetNetworkSubnetVMs(google::protobuf::RpcController* controller,
                                               const RPCRequest* request, RPCResponse* response,
                                               google::protobuf::Closure* done) {
  const VINetworkSubnetFilter& filter = request->filter().vi_network_subnet_filter();
  TRACE(p_logger_, TRACE_LEVEL_DEBUG)
      << "Vcenter UUID : " << request->uuid() << " Network name : " << filter.network_name()
      << " IP Subnet : " << filter.ip_subnet() << " Mask : " << filter.mask();
  CorvelInventory* inv = nullptr;
  // `inv` is fetched only for this existence check; the scan below reads every VM record in the
  // datastore.
  if (corvel_service_->VICheckVcenter(request->uuid(), &inv) != 0) {
    TRACE(p_logger_, TRACE_LEVEL_DEBUG)
        << "vCenter : " << request->uuid() << " not present in vcenter map";
    return CorvelCliCompleteCall(controller, response, 1, done);
  }
  // The result entry is added before the scan, so a scan with no matches still answers status 0
  // with one empty entry.
  VINetworkSubnetVMs* found = response->mutable_resource()->add_vi_network_subnet_vms();
  auto* txn = new Transaction();
  CorvelCliForEachRecord(
      txn, datastore(), &CorvelInventoryRetrieveVMinDbview,
      "Could not retrieve CorvelVMRuntime for VM : ", [&](const std::string&, CorvelVMRuntime* vm) {
        TRACE(p_logger_, TRACE_LEVEL_DEBUG) << "VM : " << vm->name();
        for (const CorvelGuestNicRuntime& nic : vm->guest_nic()) {
          if (nic.network_name() != filter.network_name()) continue;
          for (const CorvelIPSubnetRuntime& ip : nic.guest_ip()) {
            if (ip.ip_subnet() != filter.ip_subnet() || ip.prefix().mask() != filter.mask()) continue;
            NetworkSubnetVM* entry = found->add_vms();
            entry->set_name(vm->name());
            entry->set_ip_addr(ip.prefix().ip_addr().addr() + "/" +
                               std::to_string(ip.prefix().mask()));
            TRACE(p_logger_, TRACE_LEVEL_DEBUG) << "IP : " << entry->ip_addr();
          }
        }
        return true;
      });
  txn->Commit(false);
  CorvelCliCompleteCall(controller, response, 0, done);
}
