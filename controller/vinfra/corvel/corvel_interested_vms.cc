// VMs that other services follow closely (pool servers): handed to the vCenter manager's
// performance monitor with the hosts they run on, and recorded per datacenter.
#include <glog/logging.h>

#include <algorithm>

#include "controller/vinfra/corvel/corvel_common.h"
#include "controller/vinfra/corvel/corvel_se_lifecycle.h"
#include "controller/vinfra/corvel/corvel_service_impl.h"
#include "platform/common/logger.h"

namespace {

// The datacenter and vCenter of a request (those of its first VM) in `txn`, and the monitor
// request addressed to them. False (traced) when any of them is missing.
bool StartInterestedVMs(Logger* logger, Transaction* txn, const VIInterestedVMs& request,
                        CorvelDCRuntime** dc, VIPerformanceMonitorVM* out) {
  CorvelVMRuntime* first = nullptr;
  if (CorvelInventoryRetrieveVMinDbview(txn, request.vm_uuids(0), &first) != SYSERR_SUCCESS) {
    TRACE(logger, TRACE_LEVEL_DEBUG) << " Could not retrieve VM : " << request.vm_uuids(0);
    return false;
  }
  const std::string dc_uuid = first->vcenter_datacenter_uuid();
  const std::string cloud_uuid = first->cloud_uuid();
  if (CorvelInventoryRetrieveDCinDbview(txn, dc_uuid, dc) != SYSERR_SUCCESS) {
    TRACE(logger, TRACE_LEVEL_DEBUG) << " Could not retrieve DC : " << dc_uuid;
    return false;
  }
  CorvelVcenterRuntime* vcenter = nullptr;
  if (CorvelInventoryRetrieveVcenterinDbview(txn, (*dc)->vcenter_uuid(), &vcenter) !=
      SYSERR_SUCCESS) {
    TRACE(logger, TRACE_LEVEL_DEBUG) << " Could not retrieve vCenter : " << (*dc)->vcenter_uuid();
    return false;
  }
  out->mutable_admin()->set_vcenter_url(vcenter->vcenter_url());
  out->set_datacenter(dc_uuid);
  out->set_cloud_uuid(cloud_uuid);
  return true;
}

// The common start of both calls: a request naming VMs, a transaction, the datacenter and the
// monitor request. False (everything released, traced) when the call ends here.
bool BeginInterestedVMs(Logger* logger, const VIInterestedVMs& request, Transaction** txn,
                        CorvelDCRuntime** dc, VIPerformanceMonitorVM** mreq) {
  if (request.vm_uuids_size() == 0) {
    TRACE(logger, TRACE_LEVEL_DEBUG) << " No vm uuids specified ";
    return false;
  }
  *txn = new Transaction();
  *mreq = new VIPerformanceMonitorVM();
  if (StartInterestedVMs(logger, *txn, request, dc, *mreq)) return true;
  delete *mreq;
  (*txn)->Abort(false);
  return false;
}

// Calls `fn` with the record of each requested VM found in `txn`, in order, after adding it to
// the monitor request; a VM that is missing is traced and passed over. `what` ends the trace.
template <typename Fn>
void ForEachRequestedVM(Logger* logger, Transaction* txn, const VIInterestedVMs& request,
                        VIPerformanceMonitorVM* mreq, const char* what, Fn fn) {
  for (const auto& uuid : request.vm_uuids()) {
    CorvelVMRuntime* vm = nullptr;
    if (CorvelInventoryRetrieveVMinDbview(txn, uuid, &vm) != SYSERR_SUCCESS) {
      TRACE(logger, TRACE_LEVEL_DEBUG) << " VM UUID : " << uuid
                                       << " Could not retrieve the VM object from Datastore";
      continue;
    }
    TRACE(logger, TRACE_LEVEL_DEBUG) << " VM Name : " << vm->name() << " MOR : "
                                     << vm->managed_object_id() << what;
    InterestedVM* entry = mreq->add_interested_vms();
    entry->set_vm_mor(vm->managed_object_id());
    entry->set_vm_uuid(vm->uuid());
    fn(*vm);
  }
}

// Whether another interested VM of the datacenter, not being removed, runs on `host`.
bool HostStillInterested(Logger* logger, Transaction* txn, const CorvelDCRuntime& dc,
                         const VIInterestedVMs& request, const std::string& host) {
  for (const auto& entry : dc.interested_vms()) {
    const std::string& uuid = entry.interested_uuid();
    if (std::find(request.vm_uuids().begin(), request.vm_uuids().end(), uuid) !=
        request.vm_uuids().end()) {
      TRACE(logger, TRACE_LEVEL_DEBUG) << "Skipping VM : " << uuid
                                       << " as it is in the process of being removed";
      continue;
    }
    CorvelVMRuntime* other = nullptr;
    if (CorvelInventoryRetrieveVMinDbview(txn, uuid, &other) == SYSERR_SUCCESS &&
        other->host() == host) {
      return true;
    }
  }
  return false;
}

}  // namespace

void CorvelServiceImpl::VIAddInterestedVMs(google::protobuf::RpcController* controller,
                                           const VIInterestedVMs* request, VoidResponse*,
                                           google::protobuf::Closure* done) {
  TRACE(p_logger_, TRACE_LEVEL_DEBUG) << "Corvel VIAddInterestedVMs \n";
  Transaction* txn = nullptr;
  CorvelDCRuntime* dc = nullptr;
  VIPerformanceMonitorVM* mreq = nullptr;
  if (!BeginInterestedVMs(p_logger_, *request, &txn, &dc, &mreq)) {
    return CorvelCompleteServedCall(controller, done);
  }
  ForEachRequestedVM(p_logger_, txn, *request, mreq, " to be added as a Performance Monitor VM ",
                     [&](const CorvelVMRuntime& vm) {
                       CorvelHostRuntime* host = nullptr;
                       if (CorvelInventoryRetrieveHostinDbview(txn, vm.host(), &host) ==
                           SYSERR_SUCCESS) {
                         mreq->add_interested_hosts(host->managed_object_id());
                       } else {
                         TRACE(p_logger_, TRACE_LEVEL_DEBUG) << " Unable to retrieve Host : "
                                                             << vm.host() << " for VM : "
                                                             << vm.name();
                       }
                     });
  CorvelVcMgrOneWay(p_vcenter_mgr_stub_, &vCenterMgrService_Stub::AddPerfMonitorVMs, mreq);
  txn->Abort(false);
  CorvelAddInterestedVMsforDC(request);
  CorvelCompleteServedCall(controller, done);
}

void CorvelServiceImpl::VIDelInterestedVMs(google::protobuf::RpcController* controller,
                                           const VIInterestedVMs* request, VoidResponse*,
                                           google::protobuf::Closure* done) {
  TRACE(p_logger_, TRACE_LEVEL_DEBUG) << "Corvel VIDelInterestedVMs \n";
  Transaction* txn = nullptr;
  CorvelDCRuntime* dc = nullptr;
  VIPerformanceMonitorVM* mreq = nullptr;
  if (!BeginInterestedVMs(p_logger_, *request, &txn, &dc, &mreq)) {
    return CorvelCompleteServedCall(controller, done);
  }
  ForEachRequestedVM(p_logger_, txn, *request, mreq, " to be deleted as a Performance Monitor VM",
                     [&](const CorvelVMRuntime& vm) {
                       const std::string host = vm.host();
                       if (HostStillInterested(p_logger_, txn, *dc, *request, host)) return;
                       TRACE(p_logger_, TRACE_LEVEL_DEBUG)
                           << "Host : " << host << " to be deleted from Performance Monitor";
                       mreq->add_interested_hosts(host);
                       CorvelDelDCInterestedHosts(txn, dc, host);
                     });
  CorvelVcMgrOneWay(p_vcenter_mgr_stub_, &vCenterMgrService_Stub::RemovePerfMonitorVMs, mreq);
  CorvelDelInterestedVMsforDC(txn, request);
  txn->Commit(false);
  CorvelCompleteServedCall(controller, done);
}
