// The vCenter manager's monitors of a cloud's datacenter (VM, resource, performance) and the
// performance monitor's interest list. Every call here is one-way.
#include <glog/logging.h>

#include "platform/common/logger.h"
#include "controller/vinfra/corvel/corvel_common.h"
#include "controller/vinfra/corvel/corvel_inventory.h"
#include "controller/vinfra/corvel/corvel_vcmgr_call.h"
#include "platform/common/common_utils.h"

namespace {

Logger* Log() { return Logger::GetLogger(CORVEL_DEBUG); }

// Fills the fields every monitor request carries and sends it one-way.
template <typename Req>
void SendMonitorRequest(const CorvelInventory* inv, VcMgrMethod<Req, VoidResponse> method) {
  // Each monitor request carries the inventory's admin credentials, datacenter uuid and cloud uuid
  // as they stand at the moment of the call, so a start issued before the datacenter uuid is known
  // sends whatever value that field holds; any Req with mutable_admin, set_dc_uuid and
  // set_cloud_uuid fits this template.
  auto* req = new Req();
  inv->FillAdminCredentials(req->mutable_admin());
  req->set_dc_uuid(inv->datacenter_uuid_);
  req->set_cloud_uuid(inv->cloud_uuid_);
  TRACE(Log(), TRACE_LEVEL_DEBUG) << "vCenter IP : " << inv->vCenter_url_;
  CorvelVcMgrOneWay(inv->p_vcenter_mgr_stub_, method, req);
}

}  // namespace

void CorvelInventory::CorvelStartGlobalVMNotif() {
  // The cloud's VM-discovery setting is read again at every start.
  auto* txn = new Transaction();
  // The VM-discovery setting is read and its transaction committed before the start request goes
  // out, so the flag on the inventory is current when vCenter's VM notifications begin arriving.
  disable_vm_disc = CorvelInventoryRetrieveVMDiscStatus(txn, vcentercloud_uuid_);
  txn->Commit(false);
  SendMonitorRequest<VIVcenterMonitorReq>(this, &vCenterMgrService_Stub::StartGlobalVMNotif);
}

void CorvelInventory::CorvelStopGlobalVMNotif() {
  SendMonitorRequest<VIVcenterMonitorReq>(this, &vCenterMgrService_Stub::StopGlobalVMNotif);
}

void CorvelInventory::CorvelStartGlobalResourceNotif() {
  SendMonitorRequest<VIVcenterMonitorReq>(this, &vCenterMgrService_Stub::StartGlobalResourceNotif);
}

void CorvelInventory::CorvelStopGlobalResourceNotif() {
  SendMonitorRequest<VIVcenterMonitorReq>(this, &vCenterMgrService_Stub::StopGlobalResourceNotif);
}

void CorvelInventory::CorvelStartPerfMonitor() {
  // The performance monitor takes VIPerformanceMonitorInfo instead of VIVcenterMonitorReq but gets
  // the same three fields; which VMs and hosts it watches is sent separately by
  // CorvelUpdateInterestedObjects.
  SendMonitorRequest<VIPerformanceMonitorInfo>(this, &vCenterMgrService_Stub::StartPerfMonitor);
}

void CorvelInventory::CorvelStopPerfMonitor() {
  TRACE(Log(), TRACE_LEVEL_DEBUG) << " Cloud UUID : " << cloud_uuid_;
  SendMonitorRequest<VIPerformanceMonitorInfo>(this, &vCenterMgrService_Stub::StopPerfMonitor);
}

// Walks every stored datacenter record, keeps only those of this cloud, and collects each
// interested VM with the host it runs on; the lists go out in one add request with se false, so VM
// uuids are sent unchanged.
void CorvelInventory::CorvelUpdateInterestedObjects(Transaction* txn) {
  std::vector<std::pair<std::string, std::string>> vms;
  std::vector<std::string> hosts;
  std::vector<DbIndex> dcs;
  // The datacenter table holds the records of all clouds, hence the cloud filter below.
  txn->db_view()->GetAllObjects(CorvelTable<CorvelDCRuntime>(), &dcs);
  for (const DbIndex& index : dcs) {
    CorvelDCRuntime* dc = nullptr;
    if (CorvelInventoryRetrieveDCinDbview(txn, index.key(), &dc) != SYSERR_SUCCESS) continue;
    // Only this cloud's datacenters feed its performance monitor.
    if (dc->cloud_uuid() != cloud_uuid_) continue;
    for (const auto& entry : dc->interested_vms()) {
      CorvelVMRuntime* vm = nullptr;
      // A VM that cannot be read is skipped whole: neither it nor its host is added.
      if (CorvelInventoryRetrieveVMinDbview(txn, entry.interested_uuid(), &vm) != SYSERR_SUCCESS) {
        TRACE(Log(), TRACE_LEVEL_DEBUG) << " VM UUID : " << entry.interested_uuid()
                                        << " Could not retrieve the VM object from Datastore";
        continue;
      }
      TRACE(Log(), TRACE_LEVEL_DEBUG) << "Adding VM : " << vm->name() << " MOR : "
                                      << vm->managed_object_id() << " to Perf Monitor List ";
      // Each pair is (MOR, uuid); InterestListRequest unpacks them in that order.
      vms.emplace_back(vm->managed_object_id(), vm->uuid());
      CorvelHostRuntime* host = nullptr;
      // A host that cannot be read leaves only the host out: its VM was already added above.
      if (CorvelInventoryRetrieveHostinDbview(txn, vm->host(), &host) != SYSERR_SUCCESS) {
        TRACE(Log(), TRACE_LEVEL_DEBUG) << " HOST UUID : " << vm->host()
                                        << " Could not retrieve the Host object from Datastore";
        continue;
      }
      TRACE(Log(), TRACE_LEVEL_DEBUG) << "Adding Host : " << host->managed_object_id()
                                      << " to Perf Monitor List ";
      // Hosts are not deduplicated: two interested VMs on host-10 put host-10's MOR in the list
      // twice.
      hosts.push_back(host->managed_object_id());
    }
  }
  // The request is sent even when both lists are empty.
  AddInterestedVMVcenterMgr(vms, hosts, false);
  vms.clear();
  hosts.clear();
}

namespace {

// The interest-list message of `inv` for `vms` and `hosts`; `verb` is "Adding" or "Removing".
VIPerformanceMonitorVM* InterestListRequest(const CorvelInventory* inv,
                                            const std::vector<std::pair<std::string, std::string>>& vms,
                                            const std::vector<std::string>& hosts, bool se,
                                            const char* verb) {
  auto* req = new VIPerformanceMonitorVM();
  inv->FillAdminCredentials(req->mutable_admin());
  req->set_datacenter(inv->datacenter_uuid_);
  req->set_cloud_uuid(inv->cloud_uuid_);
  TRACE(Log(), TRACE_LEVEL_DEBUG) << "Cloud UUID : " << inv->cloud_uuid_;
  for (const auto& [mor, uuid] : vms) {
    TRACE(Log(), TRACE_LEVEL_DEBUG) << verb << " VM : " << uuid;
    InterestedVM* vm = req->add_interested_vms();
    vm->set_vm_mor(mor);
    // With se set, each VM uuid passes through convertuuid with "se" before it is sent.
    vm->set_vm_uuid(se ? convertuuid("se", uuid) : uuid);
  }
  for (const auto& host : hosts) {
    TRACE(Log(), TRACE_LEVEL_DEBUG) << verb << " Host : " << host;
    req->add_interested_hosts(host);
  }
  return req;
}

}  // namespace

void CorvelInventory::AddInterestedVMVcenterMgr(std::vector<std::pair<std::string, std::string>>& vms,
                                                std::vector<std::string>& hosts, bool se) {
  // Adding and removing build the same message; only the logged verb and the stub method differ.
  CorvelVcMgrOneWay(p_vcenter_mgr_stub_, &vCenterMgrService_Stub::AddPerfMonitorVMs,
                    InterestListRequest(this, vms, hosts, se, "Adding"));
}

void CorvelInventory::RemoveInterestedVMVcenterMgr(
    std::vector<std::pair<std::string, std::string>>& vms, std::vector<std::string>& hosts,
    bool se) {
  CorvelVcMgrOneWay(p_vcenter_mgr_stub_, &vCenterMgrService_Stub::RemovePerfMonitorVMs,
                    InterestListRequest(this, vms, hosts, se, "Removing"));
}
