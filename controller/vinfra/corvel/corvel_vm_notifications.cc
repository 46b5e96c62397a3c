// VM notifications of a cloud's datacenter: VMs and SE VMs created, updated and removed, and
// the VM resynchronisation that completes discovery.
#include <glog/logging.h>

#include <memory>

#include "controller/vinfra/corvel/corvel_common.h"
#include "controller/vinfra/corvel/corvel_ids.h"
#include "controller/vinfra/corvel/corvel_input_limits.h"
#include "controller/vinfra/corvel/corvel_inventory.h"
#include "controller/vinfra/corvel/corvel_service_impl.h"
#include "platform/common/common_utils.h"
#include "platform/common/logger.h"
#include "platform/naming/se_versions.h"

namespace {

Logger* Log() { return Logger::GetLogger(CORVEL_DEBUG); }

constexpr char kLeave[] = "leave";
constexpr char kError[] = "error";
constexpr char kDeletedDc[] = "DELETE";

// What the entries of one batch are applied to: the datacenter resolved last, and the stored
// VM record found for a deletion.
struct BatchTarget {
  std::string old_dc_mor;
  DbView* view = nullptr;
  CorvelDCRuntime* dc_obj = nullptr;
  CorvelDatacenter* dc_map_obj = nullptr;
  Transaction* txn = nullptr;
};

}  // namespace

int CorvelRetrieveVMNotificationDCTxn(CorvelInventory* inventory, const std::string& vm_mor,
                                      const std::string& dc_mor, DbView** view,
                                      CorvelDCRuntime** dc_obj, CorvelVMRuntime** vm_obj,
                                      CorvelDatacenter** dc_map_obj, Transaction** txn) {
  auto* candidate = new Transaction();
  CorvelDatacenter* entry = nullptr;
  std::string dc_uuid;
  std::string vm_uuid;
  *vm_obj = nullptr;
  const std::string vm_table = CorvelTable<CorvelVMRuntime>();
  if (dc_mor != kDeletedDc) {
    entry = CorvelInventoryRetrieveDCmapObjectMor(inventory, dc_mor);
    if (entry == nullptr) {
      TRACE(Log(), TRACE_LEVEL_DEBUG) << " dc_map_obj == null";
      candidate->Abort(false);
      return 1;
    }
    dc_uuid = entry->dc_uuid;
    TRACE(Log(), TRACE_LEVEL_DEBUG) << " Datacenter UUID : " << dc_uuid;
  } else {
    // The VM of this cloud with that reference: its key is the reference and the cloud's uuid
    // (the managed-object index would give the first VM of any cloud with that reference).
    vm_uuid = AssignObjUUID(inventory->cloud_uuid_, vm_mor);
    if (CorvelObjectAbsent(candidate, vm_table, vm_uuid)) {
      TRACE(Log(), TRACE_LEVEL_DEBUG) << " Could not retrive Primary Key for VM MOR : " << vm_mor;
      candidate->Abort(false);
      return SYSERR_DB_OBJ_NOT_FOUND;
    }
    Syserr err = CorvelInventoryRetrieveVMinDbview(candidate, vm_uuid, vm_obj);
    if (err != SYSERR_SUCCESS) {
      TRACE(Log(), TRACE_LEVEL_DEBUG) << " Could not retrieve VM UUID : " << vm_uuid;
      candidate->Abort(false);
      return err;
    }
    dc_uuid = (*vm_obj)->vcenter_datacenter_uuid();
    entry = CorvelInventoryRetrieveDCmapObjectUuid(inventory, dc_uuid);
    if (entry == nullptr) {
      TRACE(Log(), TRACE_LEVEL_DEBUG) << " dc_map_obj == null";
      *vm_obj = nullptr;
      candidate->Abort(false);
      return 1;
    }
  }
  if (entry->txn != nullptr) {
    candidate->Abort(false);
    *vm_obj = nullptr;
    if (dc_mor == kDeletedDc) {
      TRACE(Log(), TRACE_LEVEL_DEBUG) << "Re-using open transaction.... Retrieving VM again from DB";
      const Syserr err = CorvelInventoryRetrieveVMinDbview(entry->txn, vm_uuid, vm_obj);
      if (err != SYSERR_SUCCESS) {
        TRACE(Log(), TRACE_LEVEL_DEBUG) << " Could not retrieve VM UUID : " << vm_uuid;
        return err;
      }
    }
  } else {
    entry->txn = candidate;
  }
  const Syserr err = CorvelInventoryRetrieveDCinDbview(entry->txn, dc_uuid, dc_obj);
  if (err != SYSERR_SUCCESS) {
    // The entry keeps its transaction; the batch commits it.
    TRACE(Log(), TRACE_LEVEL_DEBUG) << " Could not retrieve Datacenter UUID : " << dc_uuid;
    *vm_obj = nullptr;
    return err;
  }
  *view = entry->txn->db_view();
  *dc_map_obj = entry;
  *txn = entry->txn;
  return 0;
}

namespace {

// The controller's own record follows its VM's name and guest NICs.
void RefreshControllerRecord(CorvelInventory* inv, Transaction* txn, const CorvelVMRuntime& vm,
                             const std::string& controller_vm_mor) {
  TRACE(Log(), TRACE_LEVEL_DEBUG) << "Update for controller : " << vm.managed_object_id();
  const std::string uuid = AssignObjUUID(inv->cloud_uuid_, controller_vm_mor);
  TRACE(Log(), TRACE_LEVEL_DEBUG) << "Controller UUID : " << uuid;
  CorvelControllerRuntime* ctrl = nullptr;
  if (CorvelInventoryRetrieveControllerinDbview(txn, uuid, &ctrl) != SYSERR_SUCCESS) return;
  ctrl->set_uuid(uuid);
  ctrl->set_name(vm.name());
  ctrl->clear_vnics();
  for (const auto& nic : vm.guest_nic()) {
    VIControllerVnicInfo* vnic = ctrl->add_vnics();
    vnic->set_portgroup(nic.network_name());
    for (const auto& ip : nic.guest_ip()) {
      VIGuestvNicIPAddr* addr = vnic->add_vnic_ip();
      addr->set_ip_addr(ip.prefix().ip_addr().addr());
      addr->set_mask(ip.prefix().mask());
    }
  }
  CorvelDbUpdateRuntime(txn, ctrl);
}

}  // namespace

void CorvelInventory::ApplyVmCreateOrUpdate(const CorvelVMRuntime& notified, Transaction* txn,
                                            CorvelDCRuntime* dc_obj) {
  TRACE(Log(), TRACE_LEVEL_DEBUG) << "VM : " << notified.name() << " Create or Update scenario ";
  // The host the VM was on, so that a VM moved to another host leaves the old host's list.
  std::string old_host;
  CorvelVMRuntime* stored = nullptr;
  if (CorvelInventoryRetrieveVMinDbview(txn, notified.uuid(), &stored) == SYSERR_SUCCESS) {
    old_host = stored->host();
  }
  CorvelVMRuntime* vm_obj = nullptr;
  bool owned = false;
  const Syserr err = CorvelCreateVMinDbView(txn, notified, &vm_obj, false, disable_vm_disc, &owned);
  // A record handed back unsaved (VM discovery disabled) is ours to free.
  std::unique_ptr<CorvelVMRuntime> unsaved(owned ? vm_obj : nullptr);
  const bool is_se = notified.vcenter_vm_type() == VMTYPE_SE_VM;
  const bool keep_refs = is_se || !disable_vm_disc;
  if (err == SYSERR_SUCCESS && vm_obj != nullptr) {
    vm_obj->set_cloud_uuid(cloud_uuid_);
    CorvelHostRuntime* host = nullptr;
    if (keep_refs && !old_host.empty() && old_host != vm_obj->host() &&
        CorvelInventoryRetrieveHostinDbview(txn, old_host, &host) == SYSERR_SUCCESS) {
      TRACE(Log(), TRACE_LEVEL_DEBUG) << "VM : " << vm_obj->uuid() << " moved from Host : "
                                      << old_host << " to Host : " << vm_obj->host();
      CorvelRemoveVMRefInHost(txn, host, vm_obj->uuid());
    }
    if (keep_refs &&
        CorvelInventoryRetrieveHostinDbview(txn, vm_obj->host(), &host) == SYSERR_SUCCESS) {
      CorvelUpdateHostVMRef(host, vm_obj->uuid());
      CorvelDbUpdateRuntime(txn, host);
    }
    if (keep_refs) CorvelUpdateDCVMRef(dc_obj, notified.uuid());
    vm_obj->set_vcenter_datacenter_uuid(dc_obj->uuid());
    if (keep_refs && PbDiffMessages(notified, *vm_obj)) CorvelDbUpdateRuntime(txn, vm_obj);
  }
  if (vm_obj == nullptr) return;
  if (is_se && p_corvel_service_->IsControllerSEVM(vm_obj) && !notified.vcenter_template_vm()) {
    CorvelSEVMRuntime* sevm = nullptr;
    if (CorvelCreateSEVMinDbView(txn, vm_obj, &sevm) == SYSERR_SUCCESS && sevm != nullptr) {
      sevm->set_cloud_uuid(cloud_uuid_);
      sevm->set_vcenter_datacenter_uuid(dc_obj->uuid());
      CorvelUpdateDCSEVMRef(dc_obj, sevm->uuid());
      CorvelDbUpdateRuntime(txn, sevm);
    }
  }
  const std::string& controller_vm_mor = p_corvel_service_->controller_vm_mor();
  if (!controller_vm_mor.empty() && vm_obj->managed_object_id() == controller_vm_mor) {
    RefreshControllerRecord(this, txn, *vm_obj, controller_vm_mor);
  }
}

void CorvelInventory::ApplyVmLeave(Transaction* txn, CorvelVMRuntime* vm_obj) {
  TRACE(Log(), TRACE_LEVEL_DEBUG) << "Deleting VM uuid  : " << vm_obj->uuid();
  TRACE(Log(), TRACE_LEVEL_DEBUG) << "ManagedObjectId   : " << vm_obj->managed_object_id();
  TRACE(Log(), TRACE_LEVEL_DEBUG) << "VM Name           : " << vm_obj->name();
  TRACE(Log(), TRACE_LEVEL_DEBUG) << "vm_obj->vm_type() : " << vm_obj->vcenter_vm_type();
  // The subnet references first: a port group gives them back while it still lists the VM.
  CorvelRemoveIPSubnetRef(txn, vm_obj);
  CorvelRemoveVMRef(txn, vm_obj);
  if (vm_obj->vcenter_vm_type() == VMTYPE_SE_VM) {
    TRACE(Log(), TRACE_LEVEL_DEBUG) << " SE_VER : " << vm_obj->se_ver();
    const std::string sevm_uuid = CorvelRetrieveSeVmUuid(vm_obj->se_ver(), vm_obj);
    TRACE(Log(), TRACE_LEVEL_DEBUG) << " SEVM UUID         : " << sevm_uuid;
    CorvelSEVMRuntime* sevm = nullptr;
    if (!sevm_uuid.empty() &&
        CorvelInventoryRetrieveSEVMinDbview(txn, sevm_uuid, &sevm) == SYSERR_SUCCESS) {
      TRACE(Log(), TRACE_LEVEL_DEBUG) << "Removing SE VM : " << vm_obj->name() << " from Datastore ";
      std::vector<std::pair<std::string, std::string>> vms{
          {sevm->managed_object_id(), convertuuid("se", sevm_uuid)}};
      std::vector<std::string> hosts{sevm->host_uuid()};
      RemoveInterestedVMVcenterMgr(vms, hosts, true);
      CorvelRemoveSEVMRef(txn, sevm);
      txn->db_view()->DbUpdate(DbIndex(CorvelTable<CorvelSEVMRuntime>(), sevm_uuid), nullptr,
                               nullptr, true, false, false);
    }
  }
  TRACE(Log(), TRACE_LEVEL_DEBUG) << "Removing VM : " << vm_obj->name() << " from Datastore ";
  txn->db_view()->DbUpdate(DbIndex(CorvelTable<CorvelVMRuntime>(), vm_obj->uuid()), nullptr,
                           nullptr, true, false, false);
}

void CorvelInventory::VIVMNotification(const VIGlobalVMNotif* request) {
  if (request->resync()) {
    vm_resync_ts = GET_LATEST_TIME();
    vm_resync = true;
    inventory_flush = true;
  }
  BatchTarget target;
  for (const VIVMNotif& entry : request->vm_notify_list()) {
    if (entry.operation() == kError) {
      TRACE(Log(), TRACE_LEVEL_DEBUG) << "WaitForUpdateEx() error found. Skipping further processing.";
      inventory_flush = false;
      continue;
    }
    if (const std::string refused = CorvelCheckInput(entry); !refused.empty()) {
      CorvelLogRefusedInput("VM notification", entry, refused);
      continue;
    }
    const CorvelVMRuntime& vm = entry.vm_info();
    if (vm.uuid() == "vm-") {
      TRACE(Log(), TRACE_LEVEL_DEBUG) << "Skipping VM " << vm.name() << " as vm_uuid is " << vm.uuid();
      continue;
    }
    TRACE(Log(), TRACE_LEVEL_DEBUG) << "vCenter Operation    : " << entry.operation();
    // A stored VM is only ever taken from this entry's own lookup, never from an earlier one.
    CorvelVMRuntime* stored_vm = nullptr;
    if (entry.datacenter() != target.old_dc_mor || entry.datacenter() == kDeletedDc) {
      if (CorvelRetrieveVMNotificationDCTxn(this, vm.managed_object_id(), entry.datacenter(),
                                            &target.view, &target.dc_obj, &stored_vm,
                                            &target.dc_map_obj, &target.txn) != 0) {
        target.dc_obj = nullptr;
        target.old_dc_mor.clear();
        continue;
      }
      target.old_dc_mor = target.dc_map_obj->dc_managed_obj_id;
    }
    if (target.dc_obj == nullptr || target.txn == nullptr) continue;
    if (entry.operation() == kLeave) {
      if (stored_vm != nullptr) ApplyVmLeave(target.txn, stored_vm);
    } else {
      ApplyVmCreateOrUpdate(vm, target.txn, target.dc_obj);
    }
    CorvelDbUpdateRuntime(target.txn, target.dc_obj);
  }
  // The batch's changes are committed together; no transaction stays open across batches.
  if (_p_inventory_dc_ != nullptr && _p_inventory_dc_->txn != nullptr) {
    _p_inventory_dc_->txn->Commit(false);
    _p_inventory_dc_->txn = nullptr;
  }

  auto* txn = new Transaction();
  // The end of a resynchronisation completes discovery only once the pass has reached the VMs
  // (or completes a complete cloud again). A resynchronisation of an earlier pass's monitor that
  // ends while a restarted pass is in an earlier phase has had its records applied; the pass
  // goes on, and its own resynchronisation removes what is stale.
  const bool ends_discovery =
      _p_inventory_dc_ != nullptr && (_p_inventory_dc_->discovery_state == DC_DISC_VM ||
                                      _p_inventory_dc_->discovery_state == DC_DISC_COMPLETE);
  if (!request->more() && vm_resync && !ends_discovery) {
    TRACE(Log(), TRACE_LEVEL_DEBUG) << "VM resync ended before the VM phase of the discovery";
    vm_resync = false;
  } else if (!request->more() && vm_resync) {
    if (inventory_flush) {
      // Stale records are detached from their references before they go.
      const std::map<std::string, bool> none;
      TRACE(Log(), TRACE_LEVEL_DEBUG) << "Removing stale entries in SEVM_TABLE ";
      CorvelInventoryCheckforDelete(CorvelTable<CorvelSEVMRuntime>(), txn, vm_resync_ts,
                                    cloud_uuid_, false, false, none);
      TRACE(Log(), TRACE_LEVEL_DEBUG) << "Removing stale entries M_TABLE ";
      CorvelInventoryCheckforDelete(CorvelTable<CorvelVMRuntime>(), txn, vm_resync_ts,
                                    cloud_uuid_, false, false, none);
    } else {
      TRACE(Log(), TRACE_LEVEL_DEBUG) << "Skip removing stale SEVM/VM entries. Inventory flush is false.";
    }
    vm_resync = false;
    if (_p_inventory_dc_ != nullptr) {
      // The datacenter record shows completion too, so that progress queries reach 100 %.
      CorvelDCRuntime* dc = nullptr;
      if (CorvelInventoryRetrieveDCinDbview(txn, _p_inventory_dc_->dc_uuid, &dc) == SYSERR_SUCCESS) {
        CorvelUpdateDCInventoryState(dc, _p_inventory_dc_, txn, DC_DISC_COMPLETE);
      }
      _p_inventory_dc_->discovery_state = DC_DISC_COMPLETE;
      CorvelInventoryComplete(txn);
      for (const std::string& version : get_active_versions()) {
        const std::string path = get_image_path(version);
        if (path != "None" && path.find("se.pkg") != std::string::npos) {
          CorvelCreateSeOvaCloud(version, path);
        }
      }
    }
  }
  txn->Commit(false);
}
