// The diagnostic service's frame (construction, task queue, completion), the Read dispatcher,
// the per-host resource view, the host-access override and the cloud status summary.
#include "controller/vinfra/corvel/corvel_cli_service_impl.h"

#include <cstdio>
#include <vector>

#include "controller/vinfra/corvel/corvel_common.h"
#include "controller/vinfra/corvel/corvel_inventory.h"
#include "controller/vinfra/corvel/corvel_service_impl.h"
#include "platform/svc/svc_api.h"
#include "platform/svc/svc_request_processor.h"
#include "platform/svc/svc_rpc_controller.h"
#include "platform/svc/task_queue.h"
#include "proto/options.pb.h"
#include "proto/sibling_services.pb.h"

// Returns the CORVEL_DEBUG module logger, the same one whose flags and levels Initialize sets, so
// the free helpers in these files log under the service's settings.
Logger* CorvelCliLog() { return Logger::GetLogger(CORVEL_DEBUG); }

// Looks the vCenter up through the main service; the inventory pointer is only returned when
// VICheckVcenter reports 0, and any other result gives null, so callers need only a null check.
CorvelInventory* CorvelCliVcenterOfRequest(CorvelServiceImpl* service, const std::string& vc_uuid) {
  TRACE(CorvelCliLog(), TRACE_LEVEL_DEBUG) << "Vcenter UUID : " << vc_uuid;
  CorvelInventory* inv = nullptr;
  if (service->VICheckVcenter(vc_uuid, &inv) != 0) {
    TRACE(CorvelCliLog(), TRACE_LEVEL_DEBUG) << "vCenter : " << vc_uuid << " not present in vcenter map";
    return nullptr;
  }
  return inv;
}

// Completion rule for every served call: when the controller is an SvcRpcController that carries
// its own callback, that callback runs and `done` does not. A null controller, as in the test
// fixture, fails the dynamic_cast, so `done` runs. A null response skips the status but still
// completes the call.
void CorvelCliCompleteCall(google::protobuf::RpcController* controller, RPCResponse* response,
                           uint64_t rpc_status, google::protobuf::Closure* done) {
  if (response != nullptr) response->set_rpc_status(rpc_status);
  google::protobuf::Closure* callback = done;
  if (auto* served = dynamic_cast<SvcRpcController*>(controller)) {
    if (served->get_callback() != nullptr) callback = served->get_callback();
  }
  if (callback != nullptr) callback->Run();
}

// The queue name is read once from the service descriptor's option and kept for Initialize and
// Terminate.
CorvelCliServiceImpl::CorvelCliServiceImpl(CorvelServiceImpl* service)
    : svc_q_name_(svc_q_name()), corvel_service_(service) {}

// Terminate is safe to repeat because it clears the processor pointer, so the destructor removes
// any subscription still open even after an explicit Terminate.
CorvelCliServiceImpl::~CorvelCliServiceImpl() {
  Terminate();
  p_redis_client_.reset();
}

std::string CorvelCliServiceImpl::svc_q_name() {
  return CorvelCliService::descriptor()->options().GetExtension(service_q_name);
}

// The request processor is created here and deleted only by Terminate. The other pointers are only
// stored.
Syserr CorvelCliServiceImpl::Initialize(boost::asio::io_context* ios, RedisClientPtr client,
                                        TaskQueue* queue, Datastore* db) {
  ios_ = ios;
  p_redis_client_ = client;
  p_taskq_ = queue;
  p_datastore_ = db;
  p_corvel_cli_req_processor_ = new SvcRequestProcessor(this);
  // The queue is created before the processor subscribes to its name pattern, so requests on that
  // queue reach this service's methods.
  TaskQueue::CreateTaskQueue(svc_q_name_, "corvel", false);
  TaskQueue::SubscribeToTaskQueuePattern(svc_q_name_, p_corvel_cli_req_processor_, nullptr,
                                         nullptr);
  p_logger_ = Logger::GetLogger(CORVEL_DEBUG);
  p_logger_->flags_ |= Logger::kLogFlag | Logger::kTraceFlag;
  p_logger_->log_level_ = 2;
  p_logger_->trace_level_ = TRACE_LEVEL_DEBUG_DETAIL;
  TRACE(p_logger_, TRACE_LEVEL_DEBUG) << "Corvel CLI service Initialized\n";
  return SYSERR_SUCCESS;
}

Syserr CorvelCliServiceImpl::Terminate() {
  if (p_corvel_cli_req_processor_ != nullptr) {
    TaskQueue::UnsubscribeFromTaskQueuePattern(svc_q_name_);
    delete p_corvel_cli_req_processor_;
    p_corvel_cli_req_processor_ = nullptr;
  }
  return SYSERR_SUCCESS;
}

// The fallback lets the service run without its own datastore: a null `db` in Initialize means the
// process-wide Datastore::g_db_ is used.
Datastore* CorvelCliServiceImpl::datastore() const {
  return p_datastore_ != nullptr ? p_datastore_ : Datastore::g_db_;
}

void CorvelCliServiceImpl::Read(google::protobuf::RpcController* controller,
                                const RPCRequest* request, RPCResponse* response,
                                google::protobuf::Closure* done) {
  TRACE(p_logger_, TRACE_LEVEL_DEBUG) << " KYVObjectType : " << request->obj_type();
  // Each case returns the handler's own result, so the handler alone completes the call and the
  // fall-through below is reached only for an unlisted type.
  switch (request->obj_type()) {
    case INTERESTEDVMS:
      return CliRetrieveInterestedVMs(controller, request, response, done);
    case INTERESTEDHOSTS:
      return CliRetrieveInterestedHosts(controller, request, response, done);
    case VCENTERSUPPORTEDCOUNTERS:
      return CliRetrieveVcenterSupportedCounters(controller, request, response, done);
    case ENTITYCOUNTERS:
      return CliRetrieveEntityCounters(controller, request, response, done);
    case SEVMCREATEPROGRESS:
      return CliRetrieveSEVMCreateProgress(controller, request, response, done);
    case VISUBFOLDERS:
      return Getsubfolders(controller, request, response, done);
    case VIDATASTORE:
      return Getdatastores(controller, request, response, done);
    case VIHOSTRESOURCES:
      return Gethostresources(controller, request, response, done);
    case VINETWORKSUBNETVMS:
      return GetNetworkSubnetVMs(controller, request, response, done);
    case VIDATASTORECONTENTS:
      return RetrieveRedis(controller, request, response, done);
    default:
      break;
  }
  // Every call is answered, also for a type this service does not handle.
  response->set_error_message("Unsupported object type " +
                              std::to_string(static_cast<int>(request->obj_type())));
  // In this service's completions, rpc_status 0 means success and 1 means failure.
  CorvelCliCompleteCall(controller, response, 1, done);
}

// ---------------------------------------------------------------------------------------------
// Host resources

namespace {

// Load of one host from the VMs it carries.
struct HostLoad {
  // Sum of num_cpu over the VMs that count toward the host's load.
  int64_t vm_cpus = 0;
  // Sum of memory() over the same VMs, compared below against the host memory in MiB.
  int64_t vm_mem = 0;
  // Number of SE VMs whose controller address matches a controller IP.
  int num_ses = 0;
};

// A VM that cannot be read into the view is skipped. A powered-off VM is skipped unless it is an
// SE VM, so SE VMs load the host in any power state. An SE VM adds one to num_ses for each equal
// entry in `controller_ips`.
HostLoad SumHostLoad(Transaction* txn, const CorvelHostRuntime& host,
                     const std::vector<std::string>& controller_ips) {
  HostLoad load;
  for (const std::string& vm_uuid : host.vm_uuids()) {
    CorvelVMRuntime* vm = nullptr;
    if (CorvelInventoryRetrieveVMinDbview(txn, vm_uuid, &vm) != SYSERR_SUCCESS) continue;
    const bool se_vm = vm->vcenter_vm_type() == VMTYPE_SE_VM;
    if (vm->powerstate() != "poweredOn" && !se_vm) {
      TRACE(CorvelCliLog(), TRACE_LEVEL_DEBUG)
          << "Ignoring VM: " << vm->name() << " as it is not Powered Up";
      continue;
    }
    load.vm_cpus += vm->num_cpu();
    load.vm_mem += vm->memory();
    if (se_vm && vm->has_controller_ip_addr()) {
      for (const std::string& ip : controller_ips) {
        if (ip == vm->controller_ip_addr()) ++load.num_ses;
      }
    }
  }
  return load;
}

// One host's entry: its scale from the VMs it carries, its SE count and counters.
void AddHostResources(Transaction* txn, const CorvelHostRuntime& host,
                      const std::vector<std::string>& controller_ips, HostResourceInfo* info) {
  info->set_name(host.name());
  info->set_managed_object_id(host.managed_object_id());
  const HostLoad load = SumHostLoad(txn, host, controller_ips);
  // A host with less than 1 MiB of memory has no memory scale to speak of (and no divisor).
  const int64_t mem_mib = host.mem() >> 20;
  float cpu_scale = 0;
  float mem_scale = 0;
  int host_scale = 0;
  // All three checks keep both divisions below away from zero divisors. A host failing any of them
  // reports a scale of 0.
  if (host.num_cpu_threads() > 0 && host.mem() > 0 && mem_mib > 0) {
    // Example: 8 VM CPUs on 32 threads give 25, and 4096 of VM memory against 16384 MiB gives 25.
    // The host scale is then 25 * 3 + 25 = 100, because CPU weighs three times memory, and the
    // cast truncates any fraction.
    cpu_scale = static_cast<float>(load.vm_cpus) / host.num_cpu_threads() * 100;
    mem_scale = static_cast<float>(load.vm_mem) / static_cast<float>(mem_mib) * 100;
    host_scale = static_cast<int>(cpu_scale * 3 + mem_scale);
  }
  info->set_host_scale(host_scale);
  info->set_se_fail_cnt(host.se_fail_cnt());
  info->set_se_success_cnt(host.se_success_cnt());
  info->set_num_ses(load.num_ses);
  TRACE(CorvelCliLog(), TRACE_LEVEL_DEBUG)
      << "Host : " << host.name() << " Host Scale : " << host_scale
      << " CPU Scale : " << cpu_scale << " Mem Scale : " << mem_scale
      << " VM CPUs : " << load.vm_cpus << " VM mem : " << load.vm_mem
      << " Num SEs : " << load.num_ses << " SE Fail : " << host.se_fail_cnt()
      << " SE Success : " << host.se_success_cnt();
}

}  // namespace

void CorvelCliServiceImpl::Gethostresources(google::protobuf::RpcController* controller,
                                            const RPCRequest* request, RPCResponse* response,
                                            google::protobuf::Closure* done) {
  // The request uuid must name a vCenter known to the main service. When it does not, the call
  // fails before any resource entry is added to the response.
  if (CorvelCliVcenterOfRequest(corvel_service_, request->uuid()) == nullptr) {
    return CorvelCliCompleteCall(controller, response, 1, done);
  }
  // A single VIHostResources entry receives one hosts element per readable host record in the
  // datastore's host table.
  VIHostResources* resources = response->mutable_resource()->add_vi_hostresources();
  auto* txn = new Transaction();
  // Host records are read into `txn` in key order. An unreadable key is logged with the given text
  // and skipped, so one bad record does not fail the call.
  CorvelCliForEachRecord(
      txn, datastore(), &CorvelInventoryRetrieveHostinDbview,
      "Could not retrieve CorvelHostRuntime for Host : ",
      [&](const std::string&, CorvelHostRuntime* host) {
        AddHostResources(txn, *host, corvel_service_->controller_ips(), resources->add_hosts());
        return true;
      });
  // Only reads happened, so the commit result is not consulted and the call reports success.
  txn->Commit(false);
  CorvelCliCompleteCall(controller, response, 0, done);
}

// ---------------------------------------------------------------------------------------------
// Host access override

void CorvelCliServiceImpl::Makeaccessible(google::protobuf::RpcController* controller,
                                          const RPCRequest* request, RPCResponse* response,
                                          google::protobuf::Closure* done) {
  TRACE(p_logger_, TRACE_LEVEL_DEBUG) << ": Host UUID " << request->uuid();
  auto* txn = new Transaction();
  // The request uuid is used directly as the host record's key.
  const DbIndex index(CorvelTable<CorvelHostRuntime>(), request->uuid());
  // The host's subtree is cached for writing. A result of 1 ends the call as failed, with nothing
  // changed.
  if (txn->db_view()->CacheSubTree(index, {}, DIRECTION_DOWN, "w") == 1) {
    TRACE(p_logger_, TRACE_LEVEL_DEBUG) << "Cache Subtree failed";
    txn->Commit(false);
    return CorvelCliCompleteCall(controller, response, 1, done);
  }
  SvcObject* obj = txn->db_view()->GetObject(index);
  // The object is null when the key is absent, and the cast gives null when its runtime is not a
  // host record; both end the call as failed.
  auto* host = obj == nullptr ? nullptr : dynamic_cast<CorvelHostRuntime*>(obj->obj_runtime());
  if (host == nullptr) {
    TRACE(p_logger_, TRACE_LEVEL_DEBUG) << "Could not retrieve Host Object";
    txn->Commit(false);
    return CorvelCliCompleteCall(controller, response, 1, done);
  }
  // Both flags change together: the host is marked reachable by the controller and taken out of
  // quarantine.
  host->set_cntlr_accessible(true);
  host->set_quarantined(false);
  // The update is keyed by the record's own uuid, as read from the view.
  txn->db_view()->DbUpdate(DbIndex(CorvelTable<CorvelHostRuntime>(), host->uuid()), nullptr,
                           host, false, false, false);
  // A write that did not reach the datastore is not reported as done.
  const Syserr err = txn->Commit(false);
  if (err != SYSERR_SUCCESS) response->set_error_message(Syserr_Name(err));
  CorvelCliCompleteCall(controller, response, err == SYSERR_SUCCESS ? 0 : 1, done);
}

// ---------------------------------------------------------------------------------------------
// Cloud status

namespace {

// Pairs a cloud state with a fixed reason literal; the literals have static storage, so the
// pointer stays valid after the function returns.
struct CloudStatusText {
  CloudState state;
  const char* reason;
};

// Every state not listed, including values outside the enum, falls to the default and reads as a
// failed discovery. A finished discovery without a management network still reports in progress,
// not placement ready.
CloudStatusText StatusOfInventoryState(int inventory_state) {
  switch (inventory_state) {
    case VCENTER_DISCOVERY_BAD_CREDENTIALS:
      return {CLOUD_STATE_FAILED, "Incorrect Username or Password"};
    case VCENTER_DISCOVERY_RETRIEVING_DC:
    case VCENTER_DISCOVERY_WAITING_DC:
    case VCENTER_DISCOVERY_ONGOING:
      return {CLOUD_STATE_IN_PROGRESS, "In progress"};
    case VCENTER_DISCOVERY_RETRIEVING_NW:
      return {CLOUD_STATE_IN_PROGRESS, "Discovering Networks"};
    case VCENTER_DISCOVERY_RESYNCING:
      return {CLOUD_STATE_IN_PROGRESS, "Resyncing with vCenter"};
    case VCENTER_DISCOVERY_COMPLETE:
      return {CLOUD_STATE_PLACEMENT_READY, "Cloud Placement Ready"};
    case VCENTER_DISCOVERY_DELETING_VCENTER:
      return {CLOUD_STATE_DELETING, "In progress"};
    case VCENTER_DISCOVERY_COMPLETE_NO_MGMT_NW:
      return {CLOUD_STATE_IN_PROGRESS, "Management Network not configured"};
    case VCENTER_DISCOVERY_COMPLETE_PER_TENANT_IP_ROUTE:
      return {CLOUD_STATE_FAILED, "IP Route Domain per Tenant not supported for vCenter Cloud"};
    case VCENTER_DISCOVERY_RESYNC_FAILED:
      return {CLOUD_STATE_FAILED,
              "Resync failed with the vCenter. Please check vCenter credentials or connectivity"};
    default:
      return {CLOUD_STATE_FAILED, "vCenter Discovery Failed"};
  }
}

// The first vCenter record whose cloud is `cloud_uuid`, read into `txn`; null when none.
CorvelVcenterRuntime* FindCloudVcenter(Transaction* txn, Datastore* db,
                                       const std::string& cloud_uuid) {
  // The callback returns false on the first record of the cloud, which stops the walk, so the
  // lowest matching key wins. The returned record lives in `txn`'s view and must be read before
  // that transaction ends, as Vcenterstatus does.
  CorvelVcenterRuntime* found = nullptr;
  CorvelCliForEachRecord(txn, db, &CorvelInventoryRetrieveVcenterinDbview, nullptr,
                         [&](const std::string& key, CorvelVcenterRuntime* vc) {
                           if (vc->cloud_uuid() != cloud_uuid) return true;
                           TRACE(CorvelCliLog(), TRACE_LEVEL_DEBUG)
                               << "Retrieved CorvelVcenterRuntime for Vcenter : " << key;
                           found = vc;
                           return false;
                         });
  return found;
}

// Appends the network manager's diagnostics of the cloud to *reason when it reports a problem.
// Waits synchronously, at most `timeout_sec` seconds.
void AddNetworkDiagnostics(const std::string& cloud_uuid, int timeout_sec, std::string* reason) {
  // The timeout bounds the wait. With the channel made synchronous, the call returns only once
  // answered or timed out, so no closure is passed and the results are read right after it.
  auto* api = new SvcApi<NetworkManagerDiagReq, NetworkManagerDiagRsp, NetworkMgrService_Stub>(
      timeout_sec);
  api->channel()->set_async(false);
  api->request->set_cloud_uuid(cloud_uuid);
  api->request->set_summary(true);
  api->rpc_stub()->QueryNetworkDiag(api->rpc_controller(), api->request, api->response, nullptr);
  // A failed RPC is only logged, with its error code in hexadecimal, and leaves the reason
  // unchanged. Only a delivered answer that reports no success appends its summary, after a space.
  if (api->rpc_controller()->Failed()) {
    char code[32];
    std::snprintf(code, sizeof(code), "%x",
                  static_cast<unsigned>(api->rpc_controller()->error_code()));
    TRACE(CorvelCliLog(), TRACE_LEVEL_DEBUG) << "Query Network Diag Summary RPC failed error "
                                             << code;
  } else if (!api->response->success()) {
    *reason += " " + api->response->summary();
    TRACE(CorvelCliLog(), TRACE_LEVEL_DEBUG) << " Reason String : " << *reason;
  }
  delete api;
}

}  // namespace

void CorvelCliServiceImpl::Vcenterstatus(google::protobuf::RpcController* controller,
                                         const VcenterCloudStatusReq* request,
                                         RPCResponse* response, google::protobuf::Closure* done) {
  // The reported state is chosen in stages, and each later stage overrides the earlier ones: first
  // the discovery state, then hosts that cannot be reached, then the loss of the vCenter link.
  const std::string& cloud_uuid = request->cloud_uuid();
  TRACE(p_logger_, TRACE_LEVEL_DEBUG) << " Cloud UUID : " << cloud_uuid;
  VcenterCloudStatusRsp* status = response->mutable_resource()->mutable_vcenter_cloud_status_rsp();
  auto* txn = new Transaction();
  CorvelVcenterRuntime* vc = FindCloudVcenter(txn, datastore(), cloud_uuid);
  // With no vCenter record for the cloud, the response carries CLOUD_STATE_UNKNOWN and the call is
  // marked failed.
  if (vc == nullptr) {
    txn->Abort(false);
    status->set_state(CLOUD_STATE_UNKNOWN);
    status->set_reason("vCenter configuration not valid");
    return CorvelCliCompleteCall(controller, response, 1, done);
  }
  const CloudStatusText text = StatusOfInventoryState(vc->inventory_state());
  status->set_state(text.state);
  status->set_reason(text.reason);
  // Until discovery is complete, only the mapped state and reason are returned. Host counts and
  // network diagnostics are skipped, and the call still succeeds.
  if (vc->inventory_state() != VCENTER_DISCOVERY_COMPLETE) {
    txn->Abort(false);
    return CorvelCliCompleteCall(controller, response, 0, done);
  }
  int total = 0;
  int inaccessible = 0;
  // `total` counts every readable host record, while `inaccessible` counts only hosts of this
  // cloud that the controller cannot reach.
  CorvelCliForEachRecord(txn, datastore(), &CorvelInventoryRetrieveHostinDbview, nullptr,
                         [&](const std::string& key, CorvelHostRuntime* host) {
                           TRACE(p_logger_, TRACE_LEVEL_DEBUG)
                               << "Retrieved CorvelHostRuntime for Host : " << key;
                           ++total;
                           if (host->cloud_uuid() == cloud_uuid && !host->cntlr_accessible()) {
                             TRACE(p_logger_, TRACE_LEVEL_DEBUG) << key << " Not accessible";
                             ++inaccessible;
                           }
                           return true;
                         });
  // Example: with 2 of 10 hosts unreachable, the reason becomes "ESX Hosts : 2 out of 10 Hosts are
  // not accessible by Kyv Controller. " and the state stays placement ready.
  if (inaccessible > 0) {
    status->set_state(CLOUD_STATE_PLACEMENT_READY);
    status->set_reason("ESX Hosts : " + std::to_string(inaccessible) + " out of " +
                       std::to_string(total) + " Hosts are not accessible by Kyv Controller. ");
  }
  // This check comes last, so a lost vCenter link replaces both the state and any host message.
  if (!vc->vcenter_connected()) {
    status->set_state(CLOUD_STATE_NOT_CONNECTED);
    status->set_reason("Kyv Controller lost connectivity to vCenter");
  }
  // Everything is read: the view is dropped before the wait, during which other handlers of the
  // I/O context run and may change the records.
  txn->Abort(false);
  // Whatever reason won above gets the network manager's summary appended. This can block for up
  // to kNetworkDiagTimeoutSec seconds before the call completes.
  AddNetworkDiagnostics(cloud_uuid, kNetworkDiagTimeoutSec, status->mutable_reason());
  CorvelCliCompleteCall(controller, response, 0, done);
}
