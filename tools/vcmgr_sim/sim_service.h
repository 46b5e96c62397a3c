// The simulated vCenter manager: every method of vCenterMgrService.
#pragma once

#include <deque>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "proto/vcenter_mgr.pb.h"
#include "tools/vcmgr_sim/fault_table.h"
#include "tools/vcmgr_sim/inventory.h"
#include "tools/vcmgr_sim/inventory_set.h"
#include "tools/vcmgr_sim/monitor_feed.h"
#include "tools/vcmgr_sim/sevm_actions.h"

namespace vcmgr_sim {

// Answers the connector from the inventories and changes them for SE VM requests, reporting
// each change through the monitor feed. A request naming a vCenter goes to the inventories of
// that address (InventorySet::Serving) and is checked against their account: an address none
// serves answers CORVEL_CONN_FAILURE, a wrong user name or password CORVEL_BAD_CREDENTIALS
// (AUTHENTICATION_FAILURE for SE VM requests); a datacenter that vCenter does not have answers
// CORVEL_DC_REQUIRED. Among the datacenters of one vCenter, a request goes to the one it names,
// else to the one its cloud was served from, else to the one holding the object it concerns.
// The diagnostic queries that carry fixed credentials (interested VMs and hosts, counters, SE
// VM creation progress) are not checked. Faults armed through InjectFault change the answers
// as tools/vcmgr_sim/README.md describes. Every call is completed before the method returns.
// Holds references to the inventories, fault table and feed, which must outlive it.
// Single-threaded.
class SimService : public vCenterMgrService {
 public:
  SimService(InventorySet& inventories, FaultTable& faults, MonitorFeed& feed)
      : inventories_(inventories), faults_(faults), feed_(feed) {}

  // Performance monitoring the connector asked for, per cloud.
  struct PerfMonitor {
    bool started = false;
    std::map<std::string, std::string> vms;  // VM MOR -> uuid as sent
    std::set<std::string> hosts;             // host MORs
  };
  const std::map<std::string, PerfMonitor>& perf_monitors() const { return perf_; }
  const VIControllerIps& controller_ips() const { return controller_ips_; }
  int restart_requests() const { return restarts_; }

  using RpcController = google::protobuf::RpcController;
  using Closure = google::protobuf::Closure;

  void GetDCDetails(RpcController*, const VIGetDCDetailsReq*, VIGetDCDetailsRsp*, Closure*) override;
  void GetHosts(RpcController*, const VIGetHostReq*, VIGetHostRsp*, Closure*) override;
  void GetClusters(RpcController*, const VIGetClusterReq*, VIGetClusterRsp*, Closure*) override;
  void GetVMs(RpcController*, const VIGetVMReq*, VIGetVMRsp*, Closure*) override;
  void GetDCNetworks(RpcController*, const VIGetPGReq*, VIGetPGRsp*, Closure*) override;
  void GetPortGroups(RpcController*, const VIGetPGReq*, VIGetPGRsp*, Closure*) override;
  void CreateSeOva(RpcController*, const VIGetDCDetailsReq*, VIGetDCDetailsRsp*, Closure*) override;
  void GetSubfolders(RpcController*, const RetrieveVcenterSubfoldersReq*, RetrieveVcenterSubfoldersRsp*,
                     Closure*) override;
  void GetDatastores(RpcController*, const RetrieveVcenterDatastoreReq*, RetrieveVcenterDatastoreRsp*,
                     Closure*) override;
  void CheckHostReachability(RpcController*, const HostReachabilityReq*, HostReachabilityRsp*, Closure*) override;
  void StartGlobalVMNotif(RpcController*, const VIVcenterMonitorReq*, VoidResponse*, Closure*) override;
  void StopGlobalVMNotif(RpcController*, const VIVcenterMonitorReq*, VoidResponse*, Closure*) override;
  void StartGlobalResourceNotif(RpcController*, const VIVcenterMonitorReq*, VoidResponse*, Closure*) override;
  void StopGlobalResourceNotif(RpcController*, const VIVcenterMonitorReq*, VoidResponse*, Closure*) override;
  void ValidateVcenter(RpcController*, const VIValidateVcenterReq*, VIValidateVcenterRsp*, Closure*) override;
  void VerifyLogin(RpcController*, const VcenterLogin*, VcenterLoginRsp*, Closure*) override;
  void CreateSEVM(RpcController*, const VICreateSEVMReq*, VICreateSEVMRsp*, Closure*) override;
  void DeleteSEVM(RpcController*, const VIDeleteSEVMReq*, VIDeleteSEVMRsp*, Closure*) override;
  void SetMgmtIpSEVM(RpcController*, const VISetMgmtIpSEVMReq*, VISetMgmtIpSEVMRsp*, Closure*) override;
  void ModifyMgmtIpSEVM(RpcController*, const VISetMgmtIpSEVMReq*, VISetMgmtIpSEVMRsp*, Closure*) override;
  void SetvNicNw(RpcController*, const VISetvNicNwReq*, VISetvNicNwRsp*, Closure*) override;
  void StartPerfMonitor(RpcController*, const VIPerformanceMonitorInfo*, VoidResponse*, Closure*) override;
  void StopPerfMonitor(RpcController*, const VIPerformanceMonitorInfo*, VoidResponse*, Closure*) override;
  void AddPerfMonitorVMs(RpcController*, const VIPerformanceMonitorVM*, VoidResponse*, Closure*) override;
  void RemovePerfMonitorVMs(RpcController*, const VIPerformanceMonitorVM*, VoidResponse*, Closure*) override;
  void ChangeVMPowerState(RpcController*, const VIVMPowerChangeReq*, VIVMPowerChangeRsp*, Closure*) override;
  void RestartManager(RpcController*, const NullObj*, VoidResponse*, Closure*) override;
  void SetControllerIps(RpcController*, const VIControllerIps*, VoidResponse*, Closure*) override;
  void GetInterestedVMs(RpcController*, const VIAdminCredentials*, InterestedVMs*, Closure*) override;
  void GetInterestedHosts(RpcController*, const VIAdminCredentials*, InterestedHosts*, Closure*) override;
  void GetSupportedCounters(RpcController*, const VIAdminCredentials*, VcenterSupportedCounters*, Closure*) override;
  void GetEntityCounters(RpcController*, const VIRetrieveEntityCounterReq*, EntityCounters*, Closure*) override;
  void GetSEVMCreateProgress(RpcController*, const VIAdminCredentials*, SEVMCreateProgress*, Closure*) override;
  void QueryHostsCapability(RpcController*, const QueryHostsCapabilityReq*, VcenterHostsCapabilityRsp*,
                            Closure*) override;
  void InjectFault(RpcController*, const VIFaultInjection*, VoidResponse*, Closure*) override;
  void DeleteNetwork(RpcController*, const VIDeleteNetworkFilter*, VoidResponse*, Closure*) override;

 private:
  // Checks an account against the vCenter at `url`; CORVEL_SUCCESS with the inventories of
  // that vCenter in `*serving`, or the failure with `*text`.
  CORVEL_STATUS CheckAccount(const std::string& url, const std::string& user, const std::string& password,
                             std::vector<Inventory*>* serving, std::string* text) const;
  // CheckAccount of `admin`, then the inventory that answers: the one whose datacenter the
  // request names in `datacenter` (empty, a name, a MOR or a uuid built from a MOR; one the
  // vCenter does not have is refused), else the one the hints point to. A cloud is remembered
  // with the datacenter it named.
  CORVEL_STATUS Admit(const VIAdminCredentials& admin, const std::string& datacenter, const RouteHints& hints,
                      Inventory** inv, std::string* text);
  // Admit, for requests whose answers carry uuids: the request must name its cloud.
  CORVEL_STATUS AdmitCloud(const VIAdminCredentials& admin, const std::string& datacenter,
                           const RouteHints& hints, Inventory** inv, std::string* text);
  // AdmitCloud of a discovery listing request; sets the answer's status and text. The
  // inventory to list, or nullptr when nothing is to be listed.
  template <typename Req, typename Rsp>
  Inventory* AdmitListing(const Req& req, Rsp* rsp);
  // The login checks shared by validation and login: INVALID_LOGIN, the account, then
  // VERSION_NULL_ERR. On success `*serving` holds the inventories of the vCenter.
  CORVEL_STATUS CheckLogin(const std::string& url, const std::string& user, const std::string& password,
                           std::vector<Inventory*>* serving, std::string* text);
  // The inventory a request without checked account concerns: among those serving `url`
  // (every inventory when none does), the one the hints point to.
  Inventory* Unchecked(const std::string& url, const RouteHints& hints) const;
  // The status to report for a fired fault: its own, or `fallback` when it reads as success.
  static VCENTER_MGR_STATUS FaultStatus(VCENTER_MGR_STATUS status, VCENTER_MGR_STATUS fallback);
  // An SE VM change guarded like every such request: the account (and datacenter) first, then
  // the armed fault `api` (reported as `failure` with `fault_text`), then `action` on the
  // inventory admitted. A change that succeeds is reported as a modified VM.
  template <typename Action>
  ActionResult GuardedVmChange(const VIAdminCredentials& admin, const std::string& datacenter,
                               const RouteHints& hints, FAULT_API_TYPE api, VCENTER_MGR_STATUS failure,
                               const std::string& fault_text, Action action);
  void RecordProgress(const std::string& name, const std::string& cloud, const std::string& host, bool ok,
                      const std::string& text);
  // Port groups of `inv` as discovery sees them, with the DISC_PGNAME_ERR clash when armed.
  void ListPortGroups(const Inventory& inv, const std::string& cloud,
                      google::protobuf::RepeatedPtrField<CorvelNWRuntime>* out);

  InventorySet& inventories_;
  FaultTable& faults_;
  MonitorFeed& feed_;
  std::map<std::string, PerfMonitor> perf_;
  VIControllerIps controller_ips_;
  std::deque<SEVMCreateProgressInfo> progress_;
  int restarts_ = 0;
};

}  // namespace vcmgr_sim
