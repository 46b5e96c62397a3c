/*
 * Runs the connector service's life cycle, reads the controller cluster's identity from the
 * datastore, caps SE creations in flight, keeps the fault-injection table and routes the vCenter
 * manager's notifications to the matching inventory. Initialize wires the task queue, logger,
 * timers, datastore cache and configuration watchers, and Terminate undoes only the task-queue
 * subscription and the quarantine timer. Each notification handler meters itself with a
 * NotificationMeter, finds its inventory through RouteNotification, hands the request over and
 * then runs the RPC closure. The served methods share the inventories in vcenter_map_, which the
 * service deletes in its destructor.
 */
#include "controller/vinfra/corvel/corvel_service_impl.h"

#include <glog/logging.h>

#include <cstdlib>
#include <stdexcept>

#include "controller/vinfra/corvel/corvel_config_watchers.h"
#include "controller/vinfra/corvel/corvel_events.h"
#include "controller/vinfra/corvel/corvel_globals.h"
#include "controller/vinfra/corvel/corvel_input_limits.h"
#include "controller/vinfra/corvel/corvel_inventory.h"
#include "platform/common/clock.h"
#include "platform/common/telemetry.h"
#include "platform/datastore/datastore.h"
#include "platform/datastore/db_cache.h"
#include "platform/datastore/transaction.h"
#include "platform/svc/svc_request_processor.h"
#include "platform/svc/svc_timer.h"
#include "platform/svc/task_queue.h"
#include "platform/svc/tcp/peer_text.h"
#include "proto/config.pb.h"
#include "proto/options.pb.h"

namespace {
// Timer periods in milliseconds: 120 s for host quarantine and 20 s for the reload timer.
constexpr int kQuarantineTimerMs = 120000;
constexpr int kReloadTimerMs = 20000;
}  // namespace

// Registers this instance as the process-wide global when it is constructed, so it is reachable
// before Initialize runs.
CorvelServiceImpl::CorvelServiceImpl(bool discovery)
    : svc_q_name_(svc_q_name()), initiate_vcenter_discovery_(discovery) {
  CorvelGlobals::SetGlobalInstance(this);
}

// Terminate runs first, so the task queue stops delivering requests before the inventories those
// requests would touch are deleted.
CorvelServiceImpl::~CorvelServiceImpl() {
  Terminate();
  if (reload_process_vcenter_disc_timer_) reload_process_vcenter_disc_timer_->Stop();
  for (CorvelInventory* inv : vcenter_map_) delete inv;
}

std::string CorvelServiceImpl::svc_q_name() {
  return CorvelService::descriptor()->options().GetExtension(service_q_name);
}

Syserr CorvelServiceImpl::Initialize(boost::asio::io_context* ios, RedisClientPtr client,
                                     TaskQueue* queue, vCenterMgrService_Stub* vcenter_mgr_stub,
                                     Datastore* db) {
  ios_ = ios;
  p_redis_client_ = client;
  p_taskq_ = queue;
  p_datastore_ = db;
  // The counters are zeroed here as well as at declaration, so a second Initialize also starts
  // from zero.
  num_outstanding_se_req_ = 0;
  num_outstanding_cloud_req_ = 0;
  num_outstanding_resync_req_ = 0;

  p_corvel_req_processor_ = new SvcRequestProcessor(this);
  // The queue is created before the subscription so that the request processor has a queue to
  // attach to.
  TaskQueue::CreateTaskQueue(svc_q_name_, "corvel", false);
  TaskQueue::SubscribeToTaskQueuePattern(svc_q_name_, p_corvel_req_processor_, nullptr, nullptr);

  p_logger_ = Logger::GetLogger(CORVEL_DEBUG);
  p_logger_->flags_ |= Logger::kLogFlag | Logger::kTraceFlag;
  p_logger_->log_level_ = 2;
  p_logger_->trace_level_ = TRACE_LEVEL_DEBUG_DETAIL;

  p_vcenter_mgr_stub_ = vcenter_mgr_stub;

  // The quarantine timer is armed at once. The reload timer is only created here and is left for
  // the reload code to start.
  host_quarantine_timer_ = std::make_shared<SvcTimer>(kQuarantineTimerMs);
  StartQuarantineTimer();
  reload_process_vcenter_disc_timer_ = std::make_shared<SvcTimer>(kReloadTimerMs);

  // The cache is built once per process. The CHECK runs only when no cache exists yet, and then a
  // null datastore or a missing object client aborts the process.
  if (DbCache::g_db_cache_ == nullptr) {
    CHECK(db != nullptr && db->object_client() != nullptr)
        << "the datastore needs its object client before the connector starts";
    // The process keeps the cache for its whole life.
    DbCache::g_db_cache_ = new DbCache(db, db->object_client()->io_service());
  }
  DbCache* cache = DbCache::g_db_cache_;
  SysConfObject::StartMonitoring(cache, SysconfChange_cb);
  ClusterObject::StartMonitoring(cache, ClusterChange_cb);
  ImageObject::StartMonitoring(cache, ImageChange_cb);
  CloudObjects::StartMonitoring(cache);

  // The flag is set only on the datastore passed in, and only when one is given.
  if (db != nullptr) db->db_txn_disabled_ = true;
  TRACE(p_logger_, TRACE_LEVEL_DEBUG_DETAIL) << "Corvel service Initialized";
  return SYSERR_SUCCESS;
}

Syserr CorvelServiceImpl::Terminate() {
  // Nulling the processor makes a second call skip the unsubscribe and the delete, as when the
  // destructor follows an explicit Terminate.
  if (p_corvel_req_processor_ != nullptr) {
    TaskQueue::UnsubscribeFromTaskQueuePattern(svc_q_name_);
    delete p_corvel_req_processor_;
    p_corvel_req_processor_ = nullptr;
  }
  if (host_quarantine_timer_) host_quarantine_timer_->Stop();
  return SYSERR_SUCCESS;
}



void CorvelServiceImpl::RetrieveControllerUUID() {
  // Transactions run on the process datastore.
  if (Datastore::g_db_ == nullptr) throw std::runtime_error("no process datastore");
  // The read goes through a transaction on the process datastore. Every stored Cluster object
  // overwrites controller_uuid_, so the last one read wins.
  auto* txn = new Transaction();
  std::vector<DbIndex> indexes;
  const std::string table = db_table_name_from_pb(Cluster::descriptor()->name());
  if (txn->db_view()->GetAllObjects(table, &indexes) != SYSERR_SUCCESS) {
    // The transaction is aborted before the throw, so a failed listing leaves nothing open.
    txn->Abort(false);
    throw std::runtime_error("cannot list the controller cluster table");
  }
  for (const DbIndex& index : indexes) {
    google::protobuf::Message* obj = nullptr;
    google::protobuf::Message* obj_runtime = nullptr;
    txn->db_view()->GetObjectFromDb(index, &obj, &obj_runtime, false);
    // Objects that are not a Cluster, or that came back null, are skipped but still freed below.
    const Cluster* cluster = dynamic_cast<const Cluster*>(obj);
    if (cluster != nullptr) {
      controller_uuid_ = cluster->uuid();
      TRACE(p_logger_, TRACE_LEVEL_DEBUG) << "Controller UUID : " << controller_uuid_;
      // The VM MOR is taken from the first node only.
      if (cluster->nodes_size() > 0) {
        controller_vm_mor_ = cluster->nodes(0).vm_mor();
        TRACE(p_logger_, TRACE_LEVEL_DEBUG) << "Controller VM MOR : " << controller_vm_mor_;
      }
      if (controller_ips_.empty()) {
        if (cluster->has_virtual_ip()) {
          controller_ips_.push_back(cluster->virtual_ip().addr());
          TRACE(p_logger_, TRACE_LEVEL_DEBUG) << " Controller VIP : " << cluster->virtual_ip().addr();
        }
        for (const auto& node : cluster->nodes()) {
          controller_ips_.push_back(node.ip().addr());
          TRACE(p_logger_, TRACE_LEVEL_DEBUG) << " Controller IPs : " << node.ip().addr();
        }
      }
    }
    delete obj;
    delete obj_runtime;
  }
  txn->Commit(false);
}


void CorvelServiceImpl::RetrieveControllerUUIDOrExit() {
  try {
    RetrieveControllerUUID();
  } catch (const std::exception& e) {
    TRACE(p_logger_, TRACE_LEVEL_DEBUG) << "Not able to retrieve Controller UUID. Exiting";
    LOG(ERROR) << "Not able to retrieve Controller UUID. Exiting (" << e.what() << ")";
    google::FlushLogFiles(google::GLOG_INFO);
    // The logs are flushed first so the error reaches the files, because exit(0) ends the process
    // without an error status.
    std::exit(0);
  }
}





bool CorvelServiceImpl::SeCreateLimitReached() {
  // The comparison uses >= against 4. With 3 creations in flight it returns false, and at 4 it
  // logs and returns true.
  if (num_outstanding_se_req_ < kMaxOutstandingSeReq) return false;
  TRACE(p_logger_, TRACE_LEVEL_DEBUG) << "Num outstanding SE create requests : "
                                      << num_outstanding_se_req_ << " Limit reached : "
                                      << kMaxOutstandingSeReq;
  return true;
}

// ---------------------------------------------------------------------------------------------
// Fault injection

void CorvelServiceImpl::InsertFault(const VIFaultInjection& fault) {
  // CLEAR_ALL_FAULTS empties the whole table. Any other api gets a single entry that replaces the
  // earlier one, count included.
  TRACE(p_logger_, TRACE_LEVEL_DEBUG) << "Creating Fault in corvel : " << fault.api();
  if (fault.api() == CLEAR_ALL_FAULTS) {
    fault_map_.clear();
    return;
  }
  fault_map_[fault.api()] = fault;
}

bool CorvelServiceImpl::CheckForFaultInject(FAULT_API_TYPE api, VCENTER_MGR_STATUS* status) {
  TRACE(p_logger_, TRACE_LEVEL_DEBUG) << "API called -> " << api;
  // Each hit uses up one count. An entry with count 2 answers true twice and then false, and it
  // stays in the table at zero. The status is written only when a pointer is given.
  for (auto& [key, fault] : fault_map_) {
    TRACE(p_logger_, TRACE_LEVEL_DEBUG) << " fault_map API : " << key << " Count : " << fault.count()
                                        << " Status : " << fault.status();
    if (key == api && fault.count() > 0) {
      fault.set_count(fault.count() - 1);
      if (status != nullptr) *status = fault.status();
      return true;
    }
  }
  return false;
}

// ---------------------------------------------------------------------------------------------
// Notifications of the vCenter manager

CorvelInventory* CorvelServiceImpl::RouteNotification(const std::string& vcenter_url,
                                                      const std::string& dc_uuid) {
  // A linear scan in creation order where the first exact match wins, so duplicate URL and
  // datacenter pairs always route to the oldest inventory.
  for (CorvelInventory* inv : vcenter_map_) {
    TRACE(p_logger_, TRACE_LEVEL_DEBUG) << "Retrieved IP : " << inv->vCenter_url_;
    if (inv->vCenter_url_ == vcenter_url && inv->datacenter_uuid_ == dc_uuid) return inv;
  }
  // Both values come from the peer and are passed through PeerText before tracing.
  TRACE(p_logger_, TRACE_LEVEL_DEBUG) << "vCenter : " << kyv::PeerText(vcenter_url)
                                      << " Datacenter : " << kyv::PeerText(dc_uuid) << "  Not found";
  return nullptr;
}

// ---------------------------------------------------------------------------------------------
// Served methods whose handlers come with their own areas: each completes its call at once.

namespace {
// A null closure is allowed, so callers may invoke these methods without a completion.
void Complete(google::protobuf::Closure* done) {
  if (done != nullptr) done->Run();
}

// Counts one notification of the vCenter manager by kind and whether an inventory took it, and
// times its handling (the records' updates and their commit). Notifications carry no time of
// their own, so the handling is what can be measured of their way.
class NotificationMeter {
 public:
  // Both metrics are declared on every construction. The start time is taken here, so the measured
  // span runs from the meter's creation to Done.
  explicit NotificationMeter(const char* kind) : kind_(kind), start_ns_(kyv::GetClock().NowNanos()) {
    kyv::Telemetry& t = kyv::Telemetry::Get();
    t.Declare(kCount, kyv::Telemetry::Kind::kCounter,
              "Notifications of the vCenter manager, by kind (vm, resource, vcenter_status) and "
              "outcome (applied; unrouted: no inventory of that vCenter and datacenter; refused)");
    t.Declare(kHandle, kyv::Telemetry::Kind::kHistogram,
              "Time the connector took to apply a notification of the vCenter manager, its "
              "commit included", kyv::Telemetry::CallSeconds());
  }
  void Done(const char* outcome) {
    kyv::Telemetry& t = kyv::Telemetry::Get();
    t.Add(kCount, {{"kind", kind_}, {"outcome", outcome}});
    // Only applied outcomes are timed, while unrouted and refused ones are only counted. The
    // nanoseconds are scaled to seconds, so 2,500,000 ns is recorded as 0.0025.
    if (std::string(outcome) == "applied") {
      t.Observe(kHandle, {{"kind", kind_}}, (kyv::GetClock().NowNanos() - start_ns_) / 1e9);
    }
  }

 private:
  static constexpr char kCount[] = "kyv_vcmgr_notifications_total";
  static constexpr char kHandle[] = "kyv_vcmgr_notification_apply_seconds";
  const char* kind_;
  int64_t start_ns_;
};
}  // namespace

void CorvelServiceImpl::VIGlobalVMNotification(google::protobuf::RpcController*,
                                               const VIGlobalVMNotif* request, VoidResponse*,
                                               google::protobuf::Closure* done) {
  // The meter is created before routing, so the timed span includes the inventory lookup.
  NotificationMeter meter("vm");
  if (CorvelInventory* inv = RouteNotification(request->vcenter_url(), request->dc_uuid())) {
    inv->VIVMNotification(request);
    meter.Done("applied");
  } else {
    meter.Done("unrouted");
  }
  Complete(done);
}
void CorvelServiceImpl::VIGlobalResourceNotification(google::protobuf::RpcController*,
                                                     const VIGlobalResourceNotif* request,
                                                     VoidResponse*,
                                                     google::protobuf::Closure* done) {
  NotificationMeter meter("resource");
  if (CorvelInventory* inv = RouteNotification(request->vcenter_url(), request->dc_uuid())) {
    inv->VIResourceNotification(request);
    meter.Done("applied");
  } else {
    meter.Done("unrouted");
  }
  Complete(done);
}
void CorvelServiceImpl::VIVcenterConnectStatus(google::protobuf::RpcController*,
                                               const VIVcenterStatus* request, VoidResponse*,
                                               google::protobuf::Closure* done) {
  NotificationMeter meter("vcenter_status");
  // Input is checked before routing. A refused request is logged, counted and completed without
  // reaching any inventory.
  if (const std::string refused = CorvelCheckInput(*request); !refused.empty()) {
    CorvelLogRefusedInput("vCenter connection status", *request, refused);
    meter.Done("refused");
    // Complete returns void, so returning its call also ends this handler.
    return Complete(done);
  }
  if (CorvelInventory* inv = RouteNotification(request->vcenter_url(), request->dc_uuid())) {
    inv->VIVcenterConnectStatus(request);
    meter.Done("applied");
  } else {
    meter.Done("unrouted");
  }
  Complete(done);
}
void CorvelServiceImpl::VIGenEvent(google::protobuf::RpcController*, const VITestEventGen* request,
                                   VoidResponse*, google::protobuf::Closure* done) {
  // Test events are neither metered nor routed, and the call completes right after they are
  // generated.
  CorvelVIGenEvent(*request);
  Complete(done);
}
