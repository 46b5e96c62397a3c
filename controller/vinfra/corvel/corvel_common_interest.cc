// Interested VMs and hosts of a datacenter: the VMs other services follow closely and the hosts
// they run on.
#include <glog/logging.h>

#include <set>

#include "controller/vinfra/corvel/corvel_common.h"

namespace {

using EntityList = google::protobuf::RepeatedPtrField<CorvelInterestedEntity>;

// Appends an entry for `uuid` unless the list has one; logs which.
void AddEntity(EntityList* list, const std::string& dc_name, const std::string& uuid,
               const char* kind) {
  // A linear scan, so each uuid stays in the list at most once; a duplicate is only logged.
  for (const auto& e : *list) {
    if (e.interested_uuid() == uuid) {
      TRACE(CorvelStoreLog(), TRACE_LEVEL_DEBUG) << "Datacenter : " << dc_name << " already has Interested " << kind << " : " << uuid;
      return;
    }
  }
  TRACE(CorvelStoreLog(), TRACE_LEVEL_DEBUG) << "Datacenter : " << dc_name << " now has an Interested " << kind << " : " << uuid;
  list->Add()->set_interested_uuid(uuid);
}

}  // namespace

// Changes only the in-memory DC record; writing it is left to the caller.
void CorvelAddDCInterestedVMs(CorvelDCRuntime* dc_obj, const std::string& vm_uuid) {
  AddEntity(dc_obj->mutable_interested_vms(), dc_obj->name(), vm_uuid, "VM");
}

void CorvelAddDCInterestedHosts(CorvelDCRuntime* dc_obj, const std::string& host_uuid) {
  AddEntity(dc_obj->mutable_interested_hosts(), dc_obj->name(), host_uuid, "Host");
}

void CorvelAddInterestedVMsforDC(const VIInterestedVMs* request) {
  // Opens its own transaction and commits once after the loop, so every DC change from the request
  // goes out in one commit.
  auto* txn = new Transaction();
  TRACE(CorvelStoreLog(), TRACE_LEVEL_DEBUG) << "Request received to add Interested VMs for Datacenter UUID : ";
  for (const auto& vm_uuid : request->vm_uuids()) {
    TRACE(CorvelStoreLog(), TRACE_LEVEL_DEBUG) << " Received Interested VM UUID : " << vm_uuid << " from Web App";
    CorvelVMRuntime* vm = nullptr;
    // A VM or datacenter that cannot be found is skipped in silence; for each VM found, its host
    // is added along with it.
    if (CorvelInventoryRetrieveVMinDbview(txn, vm_uuid, &vm) != SYSERR_SUCCESS) continue;
    TRACE(CorvelStoreLog(), TRACE_LEVEL_DEBUG) << "Datacenter UUID : " << vm->vcenter_datacenter_uuid();
    CorvelDCRuntime* dc = nullptr;
    if (CorvelInventoryRetrieveDCinDbview(txn, vm->vcenter_datacenter_uuid(), &dc) != SYSERR_SUCCESS) {
      continue;
    }
    CorvelAddDCInterestedVMs(dc, vm_uuid);
    CorvelAddDCInterestedHosts(dc, vm->host());
    // Written once per VM, so a DC reached through several VMs is updated again each time within
    // the same transaction.
    CorvelDbUpdateRuntime(txn, dc);
  }
  txn->Commit(false);
}

void CorvelDelInterestedVMsforDC(Transaction* txn, const VIInterestedVMs* request) {
  TRACE(CorvelStoreLog(), TRACE_LEVEL_DEBUG) << "Request received to Delete Interested VMs for Datacenter UUID : ";
  std::string dc_uuid;
  // Only the first VM that can be found picks the datacenter; every uuid in the request is then
  // removed from that one DC's list, even a VM that belongs to another DC.
  for (const auto& vm_uuid : request->vm_uuids()) {
    TRACE(CorvelStoreLog(), TRACE_LEVEL_DEBUG) << " Received Interested VM UUID : " << vm_uuid << " from Web App";
    CorvelVMRuntime* vm = nullptr;
    if (CorvelInventoryRetrieveVMinDbview(txn, vm_uuid, &vm) == SYSERR_SUCCESS) {
      dc_uuid = vm->vcenter_datacenter_uuid();
      break;
    }
  }
  CorvelDCRuntime* dc = nullptr;
  // With no VM found, dc_uuid is still empty when this lookup runs.
  if (CorvelInventoryRetrieveDCinDbview(txn, dc_uuid, &dc) != SYSERR_SUCCESS) {
    TRACE(CorvelStoreLog(), TRACE_LEVEL_DEBUG) << " Datacenter : " << dc_uuid << " Not found in datastore";
    return;
  }
  // Uuids to remove; the kept list holds the remaining entries in their original order.
  const std::set<std::string> doomed(request->vm_uuids().begin(), request->vm_uuids().end());
  EntityList kept;
  int index = 0;
  for (const auto& e : dc->interested_vms()) {
    TRACE(CorvelStoreLog(), TRACE_LEVEL_DEBUG) << "VM[" << index++ << "] uuid : " << e.interested_uuid();
    if (doomed.count(e.interested_uuid()) != 0) {
      TRACE(CorvelStoreLog(), TRACE_LEVEL_DEBUG) << " VM UUID : " << e.interested_uuid() << " need to be removed ";
    } else {
      *kept.Add() = e;
    }
  }
  // Cleared and rebuilt from a copy, because the kept entries were gathered while iterating the
  // same field.
  dc->clear_interested_vms();
  for (const auto& e : kept) {
    TRACE(CorvelStoreLog(), TRACE_LEVEL_DEBUG) << "Adding VM UUID : " << e.interested_uuid() << " back to Datacenter";
    *dc->add_interested_vms() = e;
  }
  CorvelDbUpdateRuntime(txn, dc);
}

void CorvelDelDCInterestedHosts(Transaction* txn, CorvelDCRuntime* dc_obj,
                                const std::string& host_uuid) {
  TRACE(CorvelStoreLog(), TRACE_LEVEL_DEBUG) << "Request received to Delete Interested Host : " << host_uuid
          << " for Datacenter UUID : " << dc_obj->uuid();
  EntityList kept;
  int index = 0;
  for (const auto& e : dc_obj->interested_hosts()) {
    TRACE(CorvelStoreLog(), TRACE_LEVEL_DEBUG) << "Host[" << index++ << "] uuid : " << e.interested_uuid();
    // Every entry that matches host_uuid is dropped, duplicates included; with no match the list
    // is unchanged but still written.
    if (e.interested_uuid() != host_uuid) *kept.Add() = e;
  }
  dc_obj->clear_interested_hosts();
  for (const auto& e : kept) {
    TRACE(CorvelStoreLog(), TRACE_LEVEL_DEBUG) << "Adding Host UUID : " << e.interested_uuid() << " back to Datacenter";
    *dc_obj->add_interested_hosts() = e;
  }
  CorvelDbUpdateRuntime(txn, dc_obj);
}
