// The connector's diagnostic RPC service behind the controller's command-line tools: object
// dumps, host resources, cloud status, and actions forwarded to the connector's main service or
// to the vCenter manager.
//
// Every served method answers an RPCResponse and completes its call exactly once: at once, or
// (for queries to the vCenter manager) from the response handler. The service keeps no state
// between calls. The methods are split by area over corvel_cli_service_impl.cc (the frame,
// Read, host resources, host access, cloud status), corvel_cli_dumps.cc (datastore dumps),
// corvel_cli_actions.cc (forwarded actions, fault injection, networks) and
// corvel_cli_vcenter_queries.cc (questions to the vCenter manager).
#pragma once

#include <boost/asio/io_context.hpp>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "controller/vinfra/corvel/corvel_common.h"

#include "platform/common/logger.h"
#include "platform/common/redis_client.h"
#include "proto/corvel_cli.pb.h"
#include "proto/syserr.pb.h"

class CorvelInventory;
class CorvelServiceImpl;
class Datastore;
class SvcRequestProcessor;
class TaskQueue;

class CorvelCliServiceImpl : public CorvelCliService {
 public:
  // `service` is the connector's main service; not owned.
  explicit CorvelCliServiceImpl(CorvelServiceImpl* service);
  ~CorvelCliServiceImpl() override;

  // Subscribes to the diagnostic service's task queue and sets up the module logger.
  Syserr Initialize(boost::asio::io_context* ios, RedisClientPtr client, TaskQueue* queue,
                    Datastore* db);
  // Stops the task-queue subscription.
  Syserr Terminate();

  // The task-queue name: the `service_q_name` option of CorvelCliService.
  static std::string svc_q_name();

  // Served methods. Retrievevcenterdcs is not overridden: the generated default answers it.
  void Read(google::protobuf::RpcController* controller, const RPCRequest* request,
            RPCResponse* response, google::protobuf::Closure* done) override;
  void Spawn(google::protobuf::RpcController* controller, const VICreateSEReq* request,
             RPCResponse* response, google::protobuf::Closure* done) override;
  void Setmgmtip(google::protobuf::RpcController* controller, const VISetMgmtIpSEReq* request,
                 RPCResponse* response, google::protobuf::Closure* done) override;
  void Modifymgmtip(google::protobuf::RpcController* controller, const VISetMgmtIpSEReq* request,
                    RPCResponse* response, google::protobuf::Closure* done) override;
  void Remove(google::protobuf::RpcController* controller, const VIDeleteSEReq* request,
              RPCResponse* response, google::protobuf::Closure* done) override;
  void Setvnic(google::protobuf::RpcController* controller, const VISetvNicNwReq* request,
               RPCResponse* response, google::protobuf::Closure* done) override;
  void Rediscover(google::protobuf::RpcController* controller, const RPCRequest* request,
                  RPCResponse* response, google::protobuf::Closure* done) override;
  void Getsubfolders(google::protobuf::RpcController* controller, const RPCRequest* request,
                     RPCResponse* response, google::protobuf::Closure* done) override;
  void Getdatastores(google::protobuf::RpcController* controller, const RPCRequest* request,
                     RPCResponse* response, google::protobuf::Closure* done) override;
  void Verifylogin(google::protobuf::RpcController* controller, const RPCRequest* request,
                   RPCResponse* response, google::protobuf::Closure* done) override;
  void Gethostresources(google::protobuf::RpcController* controller, const RPCRequest* request,
                        RPCResponse* response, google::protobuf::Closure* done) override;
  void Faultinject(google::protobuf::RpcController* controller, const VIFaultInjection* request,
                   RPCResponse* response, google::protobuf::Closure* done) override;
  void Vcenterstatus(google::protobuf::RpcController* controller,
                     const VcenterCloudStatusReq* request, RPCResponse* response,
                     google::protobuf::Closure* done) override;
  void Deletenetwork(google::protobuf::RpcController* controller, const RPCRequest* request,
                     RPCResponse* response, google::protobuf::Closure* done) override;
  void Retrievevcenterdcnws(google::protobuf::RpcController* controller,
                            const RPCRequest* request, RPCResponse* response,
                            google::protobuf::Closure* done) override;
  void Makeaccessible(google::protobuf::RpcController* controller, const RPCRequest* request,
                      RPCResponse* response, google::protobuf::Closure* done) override;

  // Reached only through Read (same signature and completion as the served methods).
  // Datastore dumps: RetrieveRedis picks the dump named by the request's table filter.
  void RetrieveRedis(google::protobuf::RpcController* controller, const RPCRequest* request,
                     RPCResponse* response, google::protobuf::Closure* done);
  void RetrieveVcenterRuntime(google::protobuf::RpcController* controller,
                              const RPCRequest* request, RPCResponse* response,
                              google::protobuf::Closure* done);
  void RetrieveDCRuntime(google::protobuf::RpcController* controller, const RPCRequest* request,
                         RPCResponse* response, google::protobuf::Closure* done);
  void RetrieveHostRuntime(google::protobuf::RpcController* controller, const RPCRequest* request,
                           RPCResponse* response, google::protobuf::Closure* done);
  void RetrieveClusterRuntime(google::protobuf::RpcController* controller,
                              const RPCRequest* request, RPCResponse* response,
                              google::protobuf::Closure* done);
  void RetrieveNWRuntime(google::protobuf::RpcController* controller, const RPCRequest* request,
                         RPCResponse* response, google::protobuf::Closure* done);
  void RetrieveSEVMRuntime(google::protobuf::RpcController* controller, const RPCRequest* request,
                           RPCResponse* response, google::protobuf::Closure* done);
  void RetrieveVMRuntime(google::protobuf::RpcController* controller, const RPCRequest* request,
                         RPCResponse* response, google::protobuf::Closure* done);
  // VMs with an address in a subnet of a named network.
  void GetNetworkSubnetVMs(google::protobuf::RpcController* controller, const RPCRequest* request,
                           RPCResponse* response, google::protobuf::Closure* done);
  // Questions to the vCenter manager; the handler completes the call.
  void CliRetrieveInterestedVMs(google::protobuf::RpcController* controller,
                                const RPCRequest* request, RPCResponse* response,
                                google::protobuf::Closure* done);
  void CliRetrieveInterestedHosts(google::protobuf::RpcController* controller,
                                  const RPCRequest* request, RPCResponse* response,
                                  google::protobuf::Closure* done);
  void CliRetrieveVcenterSupportedCounters(google::protobuf::RpcController* controller,
                                           const RPCRequest* request, RPCResponse* response,
                                           google::protobuf::Closure* done);
  void CliRetrieveEntityCounters(google::protobuf::RpcController* controller,
                                 const RPCRequest* request, RPCResponse* response,
                                 google::protobuf::Closure* done);
  void CliRetrieveSEVMCreateProgress(google::protobuf::RpcController* controller,
                                     const RPCRequest* request, RPCResponse* response,
                                     google::protobuf::Closure* done);

  // Seconds the cloud-status query waits for the network manager's diagnostics.
  static constexpr int kNetworkDiagTimeoutSec = 30;
  // Seconds a forwarded action waits for the main service's answer.
  static constexpr int kForwardTimeoutSec = 10;

 private:
  // The datastore the dumps list keys from: the one given to Initialize, else the process's.
  Datastore* datastore() const;

  boost::asio::io_context* ios_ = nullptr;
  RedisClientPtr p_redis_client_;
  TaskQueue* p_taskq_ = nullptr;
  Datastore* p_datastore_ = nullptr;
  SvcRequestProcessor* p_corvel_cli_req_processor_ = nullptr;
  std::string svc_q_name_;
  Logger* p_logger_ = nullptr;
  CorvelServiceImpl* corvel_service_;
};

// Completes a served call of the diagnostic service: sets `rpc_status` and runs the closure of
// the call's SvcRpcController (`done` when the controller carries none). Call once per call.
void CorvelCliCompleteCall(google::protobuf::RpcController* controller, RPCResponse* response,
                           uint64_t rpc_status, google::protobuf::Closure* done);

// The connector's module logger, for the diagnostic service's files.
Logger* CorvelCliLog();

// Reads every stored record of Record's table into `txn` with `lookup`, in key order: `found`
// gets (key, record in the view) for each readable one and returns false to stop; a key that
// cannot be read is logged with `unreadable` followed by the key (nothing when null) and skipped.
template <typename Record, typename Found>
void CorvelCliForEachRecord(Transaction* txn, Datastore* db,
                            Syserr (*lookup)(Transaction*, const std::string&, Record**),
                            const char* unreadable, Found found) {
  std::vector<std::pair<std::string, std::string>> keys;
  if (db != nullptr) db->GetAll(CorvelTable<Record>(), &keys, 0);
  for (const auto& key : keys) {
    Record* rec = nullptr;
    if (lookup(txn, key.second, &rec) != SYSERR_SUCCESS) {
      if (unreadable != nullptr) TRACE(CorvelCliLog(), TRACE_LEVEL_DEBUG) << unreadable << key.second;
      continue;
    }
    if (!found(key.second, rec)) return;
  }
}

// The inventory whose vCenter record key is `vc_uuid`, logging "Vcenter UUID : " first; null
// (logged as not present) when the service holds none.
CorvelInventory* CorvelCliVcenterOfRequest(CorvelServiceImpl* service, const std::string& vc_uuid);
