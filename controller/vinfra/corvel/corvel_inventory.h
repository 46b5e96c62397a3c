// The connector's in-memory object for one configured vCenter cloud: credentials, the
// identifiers that tie it to the stored records, its one datacenter entry with that
// datacenter's discovery state and open transaction, the discovery retry timer, the flags that
// steer notifications and stale-record removal, and the port-group name index.
#pragma once

#include <boost/asio/io_context.hpp>

#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "proto/corvel_enums.pb.h"
#include "proto/corvel_service.pb.h"
#include "proto/vcenter_mgr.pb.h"

class CorvelServiceImpl;
class SvcTimer;
class Transaction;
struct CorvelInventoryCallback_;
class CorvelDCRuntime;
class CorvelVcenterRuntime;
class CorvelVMRuntime;
class DbView;

// The datacenter entry of an inventory.
typedef struct CorvelDatacenter_ {
  DCDiscoveryState discovery_state = DC_DISC_DC;
  Transaction* txn = nullptr;
  std::string dc_name;
  std::string dc_uuid;
  std::string dc_managed_obj_id;
  int num_outstanding_vnic_sevm_reqs = 0;
  int num_outstanding_vnic_vmpg_reqs = 0;
  int num_outstanding_vnic_vm_notif = 0;
  int num_interested_pgs = 0;
  int num_outstanding_host_pg_reqs = 0;
} CorvelDatacenter;

// One port group in the name index.
struct NetworkNode {
  std::string uuid;
  bool dvs = false;
};
typedef std::vector<NetworkNode*> NwNodeSet;
// Port-group name -> the port groups of that name. Owns its vectors and nodes.
typedef std::map<std::string, NwNodeSet*> NwMapDict;

class CorvelInventory {
 public:
  // Creates the datacenter entry (named "UNKNOWN", state DC_DISC_HOST) and the 20 s retry
  // timer. The stub, the service and the I/O context are borrowed. The service owns the
  // inventory and takes it out of its discovery throttle before destroying it.
  CorvelInventory(const std::string& vcenter_url, const std::string& username,
                  const std::string& password, const std::string& mgmt_nw,
                  const std::string& datacenter, const std::string& sevm_name,
                  const std::string& default_vrf_context_uuid, const std::string& dc_uuid,
                  time_t disc_start_ts, vCenterMgrService_Stub* vcenter_mgr_stub,
                  CorvelServiceImpl* service, boost::asio::io_context* ios);
  // Stops the retry timer (a pending retry never runs), aborts a discovery transaction that a
  // phase left open, and frees the datacenter entry and the name index. Calls to the vCenter
  // manager still pending find no inventory when they complete and only free their context.
  virtual ~CorvelInventory();
  CorvelInventory(const CorvelInventory&) = delete;
  CorvelInventory& operator=(const CorvelInventory&) = delete;

  void UpdateVcenterCredentials(const std::string& vcenter_url, const std::string& username,
                                const std::string& password);
  void CorvelCreateDCMap(const std::string& datacenter, const std::string& dc_uuid);
  void InsertNwMapNode(const std::string& nw_name, const std::string& uuid, bool dvs);
  void RemoveNwMapNode(const std::string& nw_name, const std::string& uuid, bool dvs);

  // Discovery of the datacenter, one vCenter manager call per phase (corvel_discovery.cc).
  // CorvelRetrieveDCDetails starts or restarts a pass; the three others send one phase
  // request each and are the retry targets of their phases.
  void CorvelRetrieveDCDetails(long start_timestamp);
  void CorvelInventoryHosts(std::string dc_uuid);
  void CorvelInventoryClusters(std::string dc_uuid);
  void CorvelInventoryPGs(std::string dc_uuid);
  // Ends the port-group phase: refreshes the vCenter record in `txn`, starts the monitors.
  void CorvelCheckforInventoryComplete(Transaction* txn);
  // Ends discovery once the datacenter entry is DC_DISC_COMPLETE: final vCenter state and
  // connector status, interest list, stale records, and the throttle slot for the next cloud.
  void CorvelInventoryComplete(Transaction* txn);
  // Rewrites every stored datacenter record unchanged (fresh write time).
  void CorvelUpdateDCTimestamp();
  // Marks the vCenter record VCENTER_DISCOVERY_FAILURE in a transaction of its own.
  void UpdateVcenterFailure();

  // Flush (corvel_flush.cc): remove the cloud's stored inventory, or its datacenter's.
  void CorvelInventoryFlush();
  void CorvelInventoryFlushDC(std::string dc_uuid);

  // Monitors and the performance monitor's interest list (corvel_monitors.cc). One-way calls.
  void CorvelStartGlobalVMNotif();
  void CorvelStopGlobalVMNotif();
  void CorvelStartGlobalResourceNotif();
  void CorvelStopGlobalResourceNotif();
  void CorvelStartPerfMonitor();
  void CorvelStopPerfMonitor();
  void CorvelUpdateInterestedObjects(Transaction* txn);
  // `vms` holds (VM managed object reference, VM uuid) pairs; `hosts` host references.
  void AddInterestedVMVcenterMgr(std::vector<std::pair<std::string, std::string>>& vms,
                                 std::vector<std::string>& hosts, bool se);
  void RemoveInterestedVMVcenterMgr(std::vector<std::pair<std::string, std::string>>& vms,
                                    std::vector<std::string>& hosts, bool se);

  // Checks against the controller's configuration (corvel_inventory_checks.cc).
  void CorvelScanSeGroupForHostConfig(Transaction* txn, std::string host_uuid);
  void CorvelScanSeGroupForClusterConfig(Transaction* txn, std::string cluster_uuid);
  void CorvelScanSeGroupForMgmtNwConfig(Transaction* txn, std::string pg_uuid);
  void CorvelCheckHostConnectivity(Transaction* txn, std::string vcenter_url);
  bool CorvelCheckforValidManagementNetwork(Transaction* txn, CorvelVcenterRuntime* vcenter);
  void dvPGNameClashCheck(Transaction* txn, std::string nw_name, std::string uuid, bool dvs);

  // SE OVA images (corvel_se_ova.cc): asks the vCenter manager for the image of `se_ver` and
  // records its state in the cloud's connector status; a failed answer is retried on
  // se_image_retry_timer_.
  void CorvelCreateSeOvaCloud(std::string se_ver, std::string se_image_path);

  // Notifications routed here by the service (exact vCenter URL and datacenter uuid).
  void VIVMNotification(const VIGlobalVMNotif* request);
  void VIResourceNotification(const VIGlobalResourceNotif* request);
  void VIVcenterConnectStatus(const VIVcenterStatus* request);

  // Resource notifications (corvel_resource_notifications.cc). The host, cluster and port-group
  // passes apply their list in the datacenter entry's transaction and commit it at their end;
  // the datacenter pass uses transactions of its own.
  void CorvelResourceNotifProcessHosts(const VIGlobalResourceNotif* request);
  void CorvelResourceNotifProcessClusters(const VIGlobalResourceNotif* request);
  void CorvelResourceNotifProcessPGs(const VIGlobalResourceNotif* request, bool in_resync);
  void CorvelResourceNotifProcessDCs(const VIGlobalResourceNotif* request);
  // Port groups notified during the current resource resynchronisation: the stale pass at its
  // end keeps them, then empties the map.
  std::map<std::string, bool> resync_resource_list;

  // Accessors of the string members.
  const std::string& CorvelInventoryGetUrl() const { return vCenter_url_; }
  void CorvelInventoryUpdateUrl(const std::string& v) { vCenter_url_ = v; }
  const std::string& CorvelInventoryGetUsername() const { return vCenter_username_; }
  void CorvelInventoryUpdateUsername(const std::string& v) { vCenter_username_ = v; }
  const std::string& CorvelInventoryGetPassword() const { return vCenter_password_; }
  void CorvelInventoryUpdatePassword(const std::string& v) { vCenter_password_ = v; }
  const std::string& CorvelInventoryGetSEVMName() const { return vCenter_SEVM_name_; }
  void CorvelInventoryUpdateSEVMName(const std::string& v) { vCenter_SEVM_name_ = v; }
  const std::string& CorvelInventoryGetCloudUuid() const { return cloud_uuid_; }
  void CorvelInventoryUpdateCloudUuid(const std::string& v) { cloud_uuid_ = v; }
  const std::string& CorvelInventoryGetDcUuid() const { return datacenter_uuid_; }
  void CorvelInventoryUpdateDcUuid(const std::string& v) { datacenter_uuid_ = v; }
  const std::string& CorvelInventoryGetDatacenter() const { return datacenter_; }
  void CorvelInventoryUpdateDatacenter(const std::string& v) { datacenter_ = v; }
  const std::string& CorvelInventoryGetVcenterCloudUuid() const { return vcentercloud_uuid_; }
  void CorvelInventoryUpdateVcenterCloudUuid(const std::string& v) { vcentercloud_uuid_ = v; }
  const std::string& CorvelInventoryGetDefaultVrf() const { return default_vrf_context_uuid_; }
  void CorvelInventoryUpdateDefaultVrf(const std::string& v) { default_vrf_context_uuid_ = v; }

  CorvelDatacenter* _p_inventory_dc_ = nullptr;
  vCenterMgrService_Stub* p_vcenter_mgr_stub_;
  time_t disc_start_timestamp;
  std::shared_ptr<SvcTimer> vcenter_disc_retry_timer_;
  // SE image retries have a timer of their own, so that they never replace a discovery retry
  // (nor the reverse).
  std::shared_ptr<SvcTimer> se_image_retry_timer_;
  boost::asio::io_context* ios_;
  std::string vswitch_mgmt_nw;
  CorvelServiceImpl* p_corvel_service_;
  NwMapDict nw_map;
  bool apic_mode = false;
  bool waiting_in_cloud_throttle = false;
  std::string cloud_uuid_;
  std::string vCenter_url_;
  std::string vCenter_username_;
  std::string vCenter_password_;
  std::string vCenter_SEVM_name_;
  std::string default_vrf_context_uuid_;
  bool initiate_vcenter_discovery_ = false;
  std::string datacenter_uuid_;
  std::string vcentercloud_uuid_;
  std::string datacenter_;
  time_t vm_resync_ts = 0;
  bool vm_resync = false;
  time_t resource_resync_ts = 0;
  bool resource_resync = false;
  bool disable_vm_disc = false;
  bool inventory_flush = true;
  // This cloud holds one of the service's discovery slots (the service's throttle keeps at
  // most one per cloud).
  bool holds_discovery_slot_ = false;
  // This cloud was complete when the link came up and its resynchronisation has not started
  // yet (counted in the service's num_outstanding_resync_req_).
  bool awaiting_resync_ = false;
  // Unique among every inventory this process has made: a cloud deleted and created again is
  // another instance, so calls made for the old one are told apart.
  const uint64_t instance_id_;
  // The running discovery pass (unique process-wide; 0 before the first) and its phase
  // requests still unanswered. A pass starts at CorvelRetrieveDCDetails; one pass runs at a
  // time, so starting one stops the previous pass's retry and ignores its late answers.
  uint64_t disc_pass_ = 0;
  int phase_requests_outstanding_ = 0;
  // True when the discovery pass has nothing in flight: no phase request and no retry armed.
  bool DiscoveryPassIdle() const;

  // One VM notification entry, in the batch's transaction (corvel_vm_notifications.cc).
  void ApplyVmCreateOrUpdate(const CorvelVMRuntime& notified, Transaction* txn,
                             CorvelDCRuntime* dc_obj);
  void ApplyVmLeave(Transaction* txn, CorvelVMRuntime* vm_obj);

  // Re-arms the retry timer so that `retry` runs once, 20 s from now.
  void ArmDiscoveryRetry(std::function<void()> retry);
  // The inventory's vCenter URL, user name and password.
  void FillAdminCredentials(VIAdminCredentials* admin) const;
  // A call context carrying the inventory's URL and cloud uuid and `dc_uuid`.
  CorvelInventoryCallback_* NewInventoryCallback(const std::string& dc_uuid) const;
  // The same for a phase request of the running pass: tagged with the pass and counted as
  // outstanding until its answer arrives.
  CorvelInventoryCallback_* NewPhaseCallback(const std::string& dc_uuid);
};

// Response handlers of the discovery phases and of the host connectivity check: each finds
// its inventory again through the context's cloud uuid, and frees the response, the controller
// and the context on every path.
void CorvelRetrieveDCDetailsRsp(CorvelInventoryCallback_* ctx);
void CorvelInventoryHostsResp(CorvelInventoryCallback_* ctx);
void CorvelInventoryClustersResp(CorvelInventoryCallback_* ctx);
void CorvelInventoryPGsRsp(CorvelInventoryCallback_* ctx);
void CorvelCheckHostConnectivityRsp(CorvelInventoryCallback_* ctx);

void CorvelCreateSeOvaCloudRsp(CorvelInventoryCallback_* ctx);

// The inventory a call's answer is for, found again through the context's cloud uuid. Null when
// the cloud is gone: the call's context (with its response and controller) is then freed.
CorvelInventory* CorvelInventoryOfCall(CorvelInventoryCallback_* ctx);
// The same for the answer of a discovery phase request: also null (and the context freed) when
// the answer belongs to an earlier pass, which then changes nothing. Otherwise the request is no
// longer outstanding.
CorvelInventory* CorvelInventoryOfPhaseCall(CorvelInventoryCallback_* ctx);

// The datacenter of a VM notification entry and the transaction to apply it in: the entry's
// open one, else a new one that becomes the entry's. For `dc_mor` "DELETE" the VM is found by
// its reference and *vm_obj is its stored record (else null). 0 on success, 1 without a
// datacenter entry, else the failing lookup's code.
int CorvelRetrieveVMNotificationDCTxn(CorvelInventory* inventory, const std::string& vm_mor,
                                      const std::string& dc_mor, DbView** view,
                                      CorvelDCRuntime** dc_obj, CorvelVMRuntime** vm_obj,
                                      CorvelDatacenter** dc_map_obj, Transaction** txn);

// The datacenter of a host, cluster or port-group notification and the transaction to apply it
// in: the entry's open one, else a new one that becomes the entry's. For `dc_mor` "DELETE" the
// object `mor` of `table` is found in this cloud and *obj is its stored record (else null).
// 0 on success, 1 without a datacenter entry, else the failing lookup's code; the out pointers
// are set on success only.
int CorvelRetrieveObjectNotificationDCTxn(CorvelInventory* inventory, const std::string& table,
                                          const std::string& mor, const std::string& dc_mor,
                                          DbView** view, CorvelDCRuntime** dc_obj,
                                          google::protobuf::Message** obj,
                                          CorvelDatacenter** dc_map_obj, Transaction** txn);

// The datacenter entry's discovery transaction, opened (with the datacenter record's subtree
// cached in its view) when none is open, and the datacenter record in it. True on error: no
// entry, the entry in another state than `expected`, or the record unreadable (the transaction
// is then aborted and the entry's cleared).
bool CorvelRetrieveDcTxn(CorvelInventory* inventory, const std::string& dc_uuid,
                         DCDiscoveryState expected, DbView** view, CorvelDCRuntime** dc_obj,
                         Transaction** txn);

// Cloud uuid -> a host connectivity request for that cloud is outstanding. Process-wide.
extern std::map<std::string, bool> outstanding_host_connectivity_request;

// The datacenter map of an inventory holds one entry: every lookup returns it, whatever key is
// given (the keys serve the log lines).
CorvelDatacenter* CorvelInventoryCreateDCmapObject(CorvelInventory* inventory,
                                                   const std::string& dc_name,
                                                   const std::string& dc_uuid,
                                                   const std::string& managed_obj_id);
void CorvelInventoryUpdateDCmapObject(CorvelInventory* inventory, const std::string& dc_uuid);
CorvelDatacenter* CorvelInventoryRetrieveDCmapObjectUuid(CorvelInventory* inventory,
                                                         const std::string& dc_uuid);
CorvelDatacenter* CorvelInventoryRetrieveDCmapObjectMor(CorvelInventory* inventory,
                                                        const std::string& dc_mor);
void CorvelInventoryRemoveDCmapObject(CorvelInventory* inventory, const std::string& dc_uuid);

// The user name or URL of the inventory of `cloud_uuid`; empty when no inventory has it.
std::string CorvelInventoryGetVcenterUsername(const std::string& cloud_uuid);
std::string CorvelInventoryGetVcenterUrl(const std::string& cloud_uuid);
