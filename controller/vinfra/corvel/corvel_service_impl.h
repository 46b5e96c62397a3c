// The connector's RPC service: served to other controller services over the task queue and to
// the vCenter manager's notifications over TCP. Holds the configured vCenter inventories, the
// controller's identity, the counters of calls in flight at the vCenter manager, the service's
// timers and logger, and the fault-injection table.
#pragma once

#include <boost/asio/io_context.hpp>

#include <ctime>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/common/logger.h"
#include "platform/common/redis_client.h"
#include "proto/corvel_service.pb.h"
#include "proto/syserr.pb.h"
#include "proto/vcenter_mgr.pb.h"

class ClusterObject;
class CorvelInventory;
class CorvelVMRuntime;
struct CorvelApiCallback_;
struct CorvelInventoryCallback_;
class CorvelVcenterRuntime;
class Transaction;
class ImageObject;
class SysConfObject;
class Datastore;
class SvcRequestProcessor;
class SvcTimer;
class TaskQueue;

class CorvelServiceImpl : public CorvelService {
 public:
  explicit CorvelServiceImpl(bool discovery);
  ~CorvelServiceImpl() override;

  // Subscribes to the service's task queue, sets up the logger, the timers, the datastore cache
  // and the watched configuration tables. The datastore must have its object client.
  Syserr Initialize(boost::asio::io_context* ios, RedisClientPtr client, TaskQueue* queue,
                    vCenterMgrService_Stub* vcenter_mgr_stub, Datastore* db);
  // Stops the task-queue subscription and the quarantine timer; everything else stays.
  Syserr Terminate();

  // The task-queue name: the `service_q_name` option of CorvelService.
  static std::string svc_q_name();

  // Reads the controller cluster's identity from the datastore. Throws when the datastore cannot
  // be read; the caller ends the process.
  void RetrieveControllerUUID();
  // RetrieveControllerUUID; when the identity cannot be read, logs it (also at error level) and
  // ends the process with status 0.
  void RetrieveControllerUUIDOrExit();

  // Called by the worker each time the link to the vCenter manager comes up.
  void HandleTcpUp();
  // Reload (corvel_reload.cc): validates one stored cloud again with the vCenter manager; the
  // answer starts its discovery within the throttle or, on any failure (time-out included),
  // marks it VCENTER_DISCOVERY_RESYNC_FAILED and retries it 20 s later.
  void ReloadProcessValidateVcenter(std::string vc_uuid, std::string datacenter,
                                    CorvelInventory* vcenter);
  void ReloadProcessValidateVcenterRsp(VIValidateVcenterRsp* rsp,
                                       CorvelInventoryCallback_* corvel_inventory_callback);

  // 0 and the first inventory whose vCenter record key equals `vc_uuid`; else 1 and null.
  int VICheckVcenter(const std::string& vc_uuid, CorvelInventory** vcenter);
  // The first inventory whose cloud uuid is `cloud_uuid`, or null.
  CorvelInventory* RetrieveVcenterCloud(std::string cloud_uuid);
  // The first inventory whose URL and datacenter name both match, or null.
  CorvelInventory* RetrieveVcenterCloud(std::string vcenter_url, std::string datacenter);
  // The management network, and the SE template, of the vCenter record with key `vCenter_Ip`;
  // empty when there is no such record (or field).
  std::string RetrieveSeMgmtNw(std::string vCenter_Ip);
  std::string RetrieveCloneSevm(std::string vCenter_Ip);
  // The uuid of the cloud's VRF context named "global", or empty. Throws when the datastore
  // cannot be read.
  std::string RetrieveGlobalVrfContextUUID(std::string cloud_uuid);

  // Cloud configuration: validation with the vCenter manager, creation and update.
  void vCenterMgrValidateVcenter(CorvelApiCallback_* corvel_callback);
  void vCenterValidateVcenterRsp(VIValidateVcenterRsp* rsp, CorvelApiCallback_* corvel_callback);
  void VICreateVcenter(const VIValidateVcenterReq* request, std::string vcenter_fullname,
                       std::string vcenter_api_ver, std::string dc_uuid, bool retrieve_dc);
  void VIUpdateVcenter(CorvelInventory* vcenter, const VIValidateVcenterReq* request,
                       std::string dc_uuid);

  // Whether a discovered SE VM belongs to this controller: the cloud named in its OVF field,
  // else its controller cluster uuid, else its controller address (corvel_controller_vm.cc).
  bool IsControllerSEVM(CorvelVMRuntime* vm);

  // Starts a cloud's discovery again within the throttle, or leaves it waiting for a slot.
  void StartRediscovery(CorvelInventory* inv, time_t start_timestamp);

  // Discovery throttle: at most kMaxDiscoveringClouds clouds discover at a time, each holding
  // one slot. TakeDiscoverySlot is true when `inv` holds a slot afterwards (taken now or
  // before); ReleaseDiscoverySlot frees the slot `inv` holds, if any.
  static constexpr int kMaxDiscoveringClouds = 3;
  bool TakeDiscoverySlot(CorvelInventory* inv);
  void ReleaseDiscoverySlot(CorvelInventory* inv);
  // Called inside `txn` when a cloud's discovery completes: frees `finished`'s slot (when
  // given) and starts waiting clouds, resynchronising ones first.
  void CheckforOutstandingCloudDiscovery(Transaction* txn, CorvelInventory* finished = nullptr);
  // Takes `inv` out of the throttle and of vcenter_map_ (the order of the others is kept) and
  // destroys it.
  void RemoveInventory(CorvelInventory* inv);
  // Sets the count of running discoveries to the number of clouds holding a slot (link-up).
  void RecountDiscoverySlots();
  // Starts waiting clouds while slots are free, soon (posted on the I/O context; at most one
  // pending), or now.
  void ScheduleThrottlePump();
  void PumpThrottle();
  // The most slots ever in use at once since the service started.
  int discovery_slots_peak() const { return discovery_slots_peak_; }

  // The inventory a notification is for: the first whose vCenter URL and datacenter uuid both
  // match exactly (case-sensitive); null (traced) when none does.
  CorvelInventory* RouteNotification(const std::string& vcenter_url, const std::string& dc_uuid);
  // The configured clouds, in creation order (owned by the service).
  std::vector<CorvelInventory*>& vcenter_map() { return vcenter_map_; }

  // Reactions to configuration changes (system configuration, controller cluster, SE images).
  void UpdateVcenterRuntimeStatus(SysConfObject* sysconf);
  void SysconfChangeCheckHostConnectivity();
  void UpdateClusterIpAddr(ClusterObject* cluster);
  void HandleImageTableChanges(ImageObject* image);
  // The host connectivity check of every inventory; and the periodic one, run on every 15th
  // call (the quarantine timer calls it on each expiry).
  void InvokeCorvelHostConnectivity(Transaction* txn);
  void CheckCntlrHostConnectivity(Transaction* txn);

  // Arms the host quarantine timer (120 s); its expiry re-arms it.
  void StartQuarantineTimer();
  void QuarantineTimerExpiry();

  // SE VM road: answers of the vCenter manager to the served SE calls (each frees its
  // response, controller and context, and completes or reports exactly once), and host
  // quarantine (a null host does nothing; the write is recorded in `view`, whose transaction
  // the caller ends).
  void VIQueryHostsCapabilityCb(VcenterHostsCapabilityRsp* rsp, CorvelApiCallback_* ctx);
  void vCenterCreateSEVMRsp(VICreateSEVMRsp* rsp, CorvelApiCallback_* ctx);
  void VISetMgmtIpSEResp(VISetMgmtIpSEVMRsp* rsp, CorvelApiCallback_* ctx);
  void VIModifyMgmtIpSEResp(VISetMgmtIpSEVMRsp* rsp, CorvelApiCallback_* ctx);
  void VISetvNicNwResp(VISetvNicNwRsp* rsp, CorvelApiCallback_* ctx);
  void vCenterDeleteSEVMRsp(VIDeleteSEVMRsp* rsp, CorvelApiCallback_* ctx);
  void VcenterPowerStateChangeRsp(VIVMPowerChangeRsp* rsp, CorvelApiCallback_* ctx);
  void VIQuarantineHost(CorvelHostRuntime* host, class DbView* view);

  // SE creations in flight at the vCenter manager, at most kMaxOutstandingSeReq. True (with
  // its log line) when the limit is reached and no further creation may be sent.
  static constexpr int kMaxOutstandingSeReq = 4;
  bool SeCreateLimitReached();
  int num_outstanding_se_req() const { return num_outstanding_se_req_; }
  int num_outstanding_cloud_req() const { return num_outstanding_cloud_req_; }
  int num_outstanding_resync_req() const { return num_outstanding_resync_req_; }

  // Fault injection.
  bool CheckForFaultInject(FAULT_API_TYPE api, VCENTER_MGR_STATUS* status);
  void InsertFault(const VIFaultInjection& fault);

  // Served methods.
  void VIGlobalVMNotification(google::protobuf::RpcController* controller,
                              const VIGlobalVMNotif* request, VoidResponse* response,
                              google::protobuf::Closure* done) override;
  void VIGlobalResourceNotification(google::protobuf::RpcController* controller,
                                    const VIGlobalResourceNotif* request, VoidResponse* response,
                                    google::protobuf::Closure* done) override;
  void VIVcenterConnectStatus(google::protobuf::RpcController* controller,
                              const VIVcenterStatus* request, VoidResponse* response,
                              google::protobuf::Closure* done) override;
  void VIValidateVcenter(google::protobuf::RpcController* controller,
                         const VIValidateVcenterReq* request, VIValidateVcenterRsp* response,
                         google::protobuf::Closure* done) override;
  void VIConfigureAPICMode(google::protobuf::RpcController* controller, const APICMode* request,
                           VoidResponse* response, google::protobuf::Closure* done) override;
  void VIRediscoverVcenter(google::protobuf::RpcController* controller,
                           const VIVcenterRediscoverReq* request, VoidResponse* response,
                           google::protobuf::Closure* done) override;
  void VIAddInterestedVMs(google::protobuf::RpcController* controller,
                          const VIInterestedVMs* request, VoidResponse* response,
                          google::protobuf::Closure* done) override;
  void VIDelInterestedVMs(google::protobuf::RpcController* controller,
                          const VIInterestedVMs* request, VoidResponse* response,
                          google::protobuf::Closure* done) override;
  void VIQueryVcenterInventoryProgress(google::protobuf::RpcController* controller,
                                       const VIVcenterInventoryProgressReq* request,
                                       VIVcenterInventoryProgressRsp* response,
                                       google::protobuf::Closure* done) override;
  void VICreateSE(google::protobuf::RpcController* controller, const VICreateSEReq* request,
                  VICreateSERsp* response, google::protobuf::Closure* done) override;
  void VIDeleteSE(google::protobuf::RpcController* controller, const VIDeleteSEReq* request,
                  VIDeleteSERsp* response, google::protobuf::Closure* done) override;
  void VISetMgmtIpSE(google::protobuf::RpcController* controller, const VISetMgmtIpSEReq* request,
                     VISetMgmtIpSERsp* response, google::protobuf::Closure* done) override;
  void VIModifyMgmtIpSE(google::protobuf::RpcController* controller,
                        const VISetMgmtIpSEReq* request, VISetMgmtIpSERsp* response,
                        google::protobuf::Closure* done) override;
  void VISetvNicNw(google::protobuf::RpcController* controller, const VISetvNicNwReq* request,
                   VISetvNicNwRsp* response, google::protobuf::Closure* done) override;
  void VIQueryHostsCapability(google::protobuf::RpcController* controller,
                              const QueryHostsCapabilityReq* request,
                              QueryHostsCapabilityRsp* response,
                              google::protobuf::Closure* done) override;
  void VIGenEvent(google::protobuf::RpcController* controller, const VITestEventGen* request,
                  VoidResponse* response, google::protobuf::Closure* done) override;
  void VIVmPowerStateChange(google::protobuf::RpcController* controller,
                            const VIVMPowerStateChangeReq* request,
                            VIVMPowerStateChangeRsp* response,
                            google::protobuf::Closure* done) override;
  void VIModifyNetworkTenant(google::protobuf::RpcController* controller,
                             const VITenantNetworkMap* request, VoidResponse* response,
                             google::protobuf::Closure* done) override;

  // Accessors.
  Logger* logger() { return p_logger_; }
  const std::string& controller_uuid() const { return controller_uuid_; }
  const std::string& controller_vm_mor() const { return controller_vm_mor_; }
  const std::vector<std::string>& controller_ips() const { return controller_ips_; }
  boost::asio::io_context* ios() { return ios_; }
  vCenterMgrService_Stub* vcenter_mgr_stub() { return p_vcenter_mgr_stub_; }
  const std::map<FAULT_API_TYPE, VIFaultInjection>& fault_map() const { return fault_map_; }
  // Number of times the link came up (HandleTcpUp calls) in this process.
  int tcp_up_count() const { return tcp_up_count_; }

 private:
  // Validation by the vCenter manager of the served call, which completes from its answer;
  // answered at once for the address 0.0.0.0.
  void ValidateWithManager(google::protobuf::RpcController* controller,
                           const VIValidateVcenterReq* request, VIValidateVcenterRsp* response,
                           google::protobuf::Closure* done);
  // Marks the cloud's vCenter record as being deleted, flushes the inventory and removes it.
  void FlushInventory(CorvelInventory* inv);

  std::vector<CorvelInventory*> vcenter_map_;
  std::vector<std::string> controller_ips_;
  vCenterMgrService_Stub* p_vcenter_mgr_stub_ = nullptr;
  std::string controller_uuid_;
  std::string controller_vm_mor_;
  int num_outstanding_se_req_ = 0;
  int num_outstanding_cloud_req_ = 0;
  int num_outstanding_resync_req_ = 0;
  int discovery_slots_peak_ = 0;
  bool throttle_pump_scheduled_ = false;
  // Expires with the service, so that handlers it posted find it gone.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  std::shared_ptr<SvcTimer> reload_process_vcenter_disc_timer_;
  boost::asio::io_context* ios_ = nullptr;
  RedisClientPtr p_redis_client_;
  TaskQueue* p_taskq_ = nullptr;
  Datastore* p_datastore_ = nullptr;
  SvcRequestProcessor* p_corvel_req_processor_ = nullptr;
  std::string svc_q_name_;
  Logger* p_logger_ = nullptr;
  bool initiate_vcenter_discovery_;
  std::shared_ptr<SvcTimer> host_quarantine_timer_;
  std::map<FAULT_API_TYPE, VIFaultInjection> fault_map_;
  int cntlr_host_check_count_ = 0;

  int tcp_up_count_ = 0;

  // Reload (corvel_reload.cc). The retry timer serves every cloud whose validation failed: it
  // holds their vCenter record keys and datacenter names, never an inventory.
  void ReloadStoredClouds(time_t timestamp);
  CorvelInventory* ReloadInventory(Transaction* txn, const CorvelVcenterRuntime& rec,
                                   time_t timestamp);
  void StartReloadDiscovery(CorvelInventory* inv, CorvelVcenterRuntime* vcenter, time_t latest);
  // Retries of failed reload validations, one per vCenter record key, for the inventory
  // instance and datacenter the validation was for.
  struct ReloadRetry {
    std::string vc_uuid;
    std::string datacenter;
    uint64_t inventory_instance = 0;
  };
  void ArmReloadRetry(const ReloadRetry& retry);
  // The inventory a reload validation or retry is for; null (traced) when the cloud is gone or
  // is not the instance and datacenter it was validated for.
  CorvelInventory* ReloadTarget(const ReloadRetry& retry);
  void ReloadRetryExpiry();
  std::vector<ReloadRetry> reload_retry_keys_;
 public:
  // Drops the pending reload retry of `vc_uuid`, if any (flush, successful validation).
  void DropReloadRetry(const std::string& vc_uuid);
  // Whether a reload retry is pending for `vc_uuid`.
  bool ReloadRetryPending(const std::string& vc_uuid) const;
};
