// Create-or-update of every runtime record: find the stored record in the transaction, create
// it only when the datastore says it is absent, merge the incoming vCenter data under rules that
// keep the connector's own fields, and record the write.
#include <glog/logging.h>

#include <set>
#include <unordered_map>

#include "controller/vinfra/corvel/corvel_common.h"
#include "controller/vinfra/corvel/corvel_events.h"
#include "platform/common/common_utils.h"

namespace {

// Tenant set on every record merged here, whatever tenant the incoming data carried; only the
// port-group path keeps a stored tenant instead of this one.
constexpr char kTenantAdmin[] = "admin";

// Finds the record (view first, then datastore) or inserts `fresh` when it is absent. A record
// that exists but cannot be read is an error: it is never overwritten with a blank one.
// On success *out is the tracked record and *existed tells whether it was stored before.
template <typename Record>
Syserr FindOrInsert(Transaction* txn, const std::string& uuid, const Record& fresh, Record** out,
                    bool* existed, Syserr (*lookup)(Transaction*, const std::string&, Record**),
                    const std::string& insert_error) {
  *existed = lookup(txn, uuid, out) == SYSERR_SUCCESS;
  // A found record is returned untouched; `fresh` is used only for an insert, and the caller does
  // its own merge on top of whatever *out points at.
  if (*existed) return SYSERR_SUCCESS;
  const std::string table = CorvelTable<Record>();
  // Any reason other than not-found stops the insert, so a record that exists but could not be
  // used by the typed lookup is never replaced by the blank seed.
  if (const Syserr missing = CorvelObjectMissingReason(txn, table, uuid);
      missing != SYSERR_DB_OBJ_NOT_FOUND) {
    LOG(ERROR) << "Cannot read " << table << " " << uuid << "; not overwriting it";
    return missing;
  }
  // Inserts `fresh` into the runtime slot (the object argument is null), then looks it up again so
  // *out points at the record the lookup returns, not at the caller's local `fresh`.
  Syserr err = txn->db_view()->DbUpdate(DbIndex(table, uuid), nullptr, &fresh, false, false, false);
  if (err != SYSERR_SUCCESS || lookup(txn, uuid, out) != SYSERR_SUCCESS) {
    TRACE(CorvelStoreLog(), TRACE_LEVEL_DEBUG) << insert_error;
    // Keeps the datastore error when there is one; an insert that reported success but still
    // cannot be found again becomes SYSERR_FAILURE.
    return err != SYSERR_SUCCESS ? err : SYSERR_FAILURE;
  }
  return SYSERR_SUCCESS;
}

// Records the write of a merged record; logs `error` on failure.
Syserr WriteMerged(Transaction* txn, google::protobuf::Message* record, const std::string& error) {
  // CorvelDbUpdateRuntime keys the write by the record's own uuid field, so the uuid set on the
  // record decides where it lands.
  Syserr err = CorvelDbUpdateRuntime(txn, record);
  if (err != SYSERR_SUCCESS) TRACE(CorvelStoreLog(), TRACE_LEVEL_DEBUG) << error;
  return err;
}

// The vNICs of `incoming` in their order: one reported on network "none" is replaced by the
// stored vNIC with the same MAC address, or dropped when there is none.
google::protobuf::RepeatedPtrField<CorvelGuestNicRuntime> MergeNics(
    const google::protobuf::RepeatedPtrField<CorvelGuestNicRuntime>& incoming,
    const google::protobuf::RepeatedPtrField<CorvelGuestNicRuntime>& stored) {
  // Keyed by MAC; when stored vNICs share a MAC the later one wins, since each assignment
  // overwrites the earlier. Example: incoming [A on pg1, B on none, C on none], stored holds B, so
  // the result is [A, stored B] and C is dropped.
  std::unordered_map<std::string, const CorvelGuestNicRuntime*> by_mac;
  for (const auto& nic : stored) by_mac[nic.mac_addr()] = &nic;
  google::protobuf::RepeatedPtrField<CorvelGuestNicRuntime> merged;
  for (const auto& nic : incoming) {
    if (nic.network_name() != "none") {
      *merged.Add() = nic;
    } else {
      auto it = by_mac.find(nic.mac_addr());
      if (it != by_mac.end()) *merged.Add() = *it->second;
    }
  }
  return merged;
}

// A VM whose vNICs left a port group leaves that port group's VM list.
void DetachFromLeftPortGroups(Transaction* txn, const CorvelVMRuntime& stored,
                              const google::protobuf::RepeatedPtrField<CorvelGuestNicRuntime>& nics) {
  // Port groups the merged vNICs are on now.
  std::set<std::string> current;
  for (const auto& nic : nics) current.insert(nic.network_uuid());
  std::set<std::string> left;
  for (const auto& nic : stored.guest_nic()) {
    // A stored vNIC with an empty network uuid was on no port group, so it has nothing to leave.
    // Example: stored vNICs on pg1 and pg2, merged ones on pg2 only, so the left set is {pg1}.
    if (!nic.network_uuid().empty() && current.count(nic.network_uuid()) == 0) {
      left.insert(nic.network_uuid());
    }
  }
  for (const std::string& pg_uuid : left) {
    CorvelNWRuntime* pg = nullptr;
    // A port group that cannot be found is skipped without an error, and the VM merge goes on.
    if (CorvelInventoryRetrievePGinDbview(txn, pg_uuid, &pg) != SYSERR_SUCCESS) continue;
    CorvelRemoveVMRefInPGs(txn, pg, stored.uuid());
  }
}

}  // namespace

Syserr CorvelCreateVcenterinDbview(Transaction* txn, std::string uuid, std::string cloud_uuid,
                                   CorvelVcenterRuntime** out) {
  // Seed used only for a first insert; an existing record keeps its other fields and just gets the
  // ones set below.
  CorvelVcenterRuntime fresh;
  fresh.set_type(CLOUD_VCENTER);
  fresh.set_uuid(uuid);
  // The uuid also serves as the vCenter URL, both in the seed and in the merge below.
  fresh.set_vcenter_url(uuid);
  fresh.set_cloud_uuid(cloud_uuid);
  const std::string error = " Error in Updating Vcenter : " + uuid + " in Datastore ";
  CorvelVcenterRuntime* rec = nullptr;
  bool existed = false;
  Syserr err = FindOrInsert(txn, uuid, fresh, &rec, &existed,
                            &CorvelInventoryRetrieveVcenterinDbview, error);
  if (err != SYSERR_SUCCESS) return err;
  rec->set_uuid(uuid);
  rec->set_vcenter_url(uuid);
  rec->set_cloud_uuid(cloud_uuid);
  rec->set_tenant_uuid(kTenantAdmin);
  // Every call, for a new or an existing record, sets the inventory progress back to the network
  // discovery state.
  rec->set_inventory_progress(CorvelRetrieveDiscoveryStateString(DISCOVERY_NETWORK));
  // *out is set even when the write fails, so a caller gets the tracked record along with the
  // error.
  err = WriteMerged(txn, rec, error);
  *out = rec;
  return err;
}

Syserr CorvelCreateDCinDbview(Transaction* txn, std::string dc_uuid, VIDCInfo dcinfo,
                              CorvelDCRuntime** out) {
  // The lookup and the insert are keyed by dc_uuid, while the seed and the merged record take
  // dcinfo.uuid(); the final write goes to the key of the record's own uuid field.
  CorvelDCRuntime fresh;
  fresh.set_type(CLOUD_VCENTER);
  fresh.set_uuid(dcinfo.uuid());
  fresh.set_name(dcinfo.name());
  const std::string error = " Error in Updating DC : " + dcinfo.name() + " in Datastore ";
  CorvelDCRuntime* rec = nullptr;
  bool existed = false;
  Syserr err =
      FindOrInsert(txn, dc_uuid, fresh, &rec, &existed, &CorvelInventoryRetrieveDCinDbview, error);
  if (err != SYSERR_SUCCESS) return err;
  rec->set_uuid(dcinfo.uuid());
  rec->set_name(dcinfo.name());
  rec->set_managed_object_id(dcinfo.managed_object_id());
  // Each call sets the discovery state to host discovery, whatever state the stored record was in.
  rec->set_inventory_state(DC_DISC_HOST);
  rec->set_tenant_uuid(kTenantAdmin);
  err = WriteMerged(txn, rec, error);
  *out = rec;
  return err;
}

Syserr CorvelCreateClusterinDbView(Transaction* txn, std::string cluster_uuid,
                                   CorvelClusterRuntime clusterinfo, CorvelClusterRuntime** out,
                                   bool) {
  TRACE(CorvelStoreLog(), TRACE_LEVEL_DEBUG) << "Cluster.name : " << clusterinfo.name() << " Cluster.mor : "
          << clusterinfo.managed_object_id() << " Cluster.UUID : " << clusterinfo.uuid()
          << " Cluster.dc   : " << clusterinfo.datacenter_managed_object_id();
  // Seed for a first insert only; for an existing record the whole of clusterinfo replaces it
  // below, so stored fields survive only as far as clusterinfo carries them.
  CorvelClusterRuntime fresh;
  fresh.set_name(clusterinfo.name());
  fresh.set_uuid(cluster_uuid);
  CorvelClusterRuntime* rec = nullptr;
  bool existed = false;
  Syserr err = FindOrInsert(txn, cluster_uuid, fresh, &rec, &existed,
                            &CorvelInventoryRetrieveClusterinDbview,
                            " Error in Inserting Cluster : " + clusterinfo.name() + " in DbView ");
  if (err != SYSERR_SUCCESS) return err;
  *rec = clusterinfo;
  // Set after the full copy from clusterinfo, which would otherwise leave clusterinfo's tenant in
  // place.
  rec->set_tenant_uuid(kTenantAdmin);
  err = WriteMerged(txn, rec, " Error in Updating Cluster : " + clusterinfo.name() + " in DbView ");
  *out = rec;
  return err;
}

Syserr CorvelCreatePGinDbView(Transaction* txn, std::string pg_uuid, CorvelNWRuntime pginfo,
                              std::string def_vrf_ctxt_uuid, CorvelNWRuntime** out,
                              std::string mgmt_nw_name, bool) {
  *out = nullptr;  // a failed create hands back no record
  TRACE(CorvelStoreLog(), TRACE_LEVEL_DEBUG) << "PG.name : " << pginfo.name() << " PG.mor : " << pginfo.managed_object_id()
          << " PG.UUID : " << pginfo.uuid() << " Def Vrf Context : " << def_vrf_ctxt_uuid;
  // Defaults for a new port group; an existing one keeps its stored tenant and VRF context, which
  // replace these just after the lookup.
  std::string tenant = kTenantAdmin;
  std::string vrf = def_vrf_ctxt_uuid;
  CorvelNWRuntime fresh;
  fresh.set_name(pginfo.name());
  fresh.set_uuid(pg_uuid);
  CorvelNWRuntime* rec = nullptr;
  bool existed = false;
  Syserr err = FindOrInsert(txn, pg_uuid, fresh, &rec, &existed, &CorvelInventoryRetrievePGinDbview,
                            " Error in Inserting Portgroup : " + pginfo.name() + " in DbView ");
  if (err != SYSERR_SUCCESS) return err;
  if (existed) {
    tenant = rec->tenant_uuid();
    vrf = rec->vrf_context_uuid();
  }
  // A rename is found by comparing with the stored name before the copy below replaces it; a
  // freshly inserted record carries pginfo's name as its seed, so it never raises the event.
  if (rec->name() != pginfo.name()) {
    TRACE(CorvelStoreLog(), TRACE_LEVEL_DEBUG) << "Old : " << rec->name() << " New : " << pginfo.name() << " Mgmt Nw : " << mgmt_nw_name;
    // The management network may be configured by name or by port-group uuid.
    if (!mgmt_nw_name.empty() && (rec->name() == mgmt_nw_name || rec->uuid() == mgmt_nw_name)) {
      // The event gets the vCenter URL read from the Cloud config outside this transaction, plus
      // the old and new names.
      CorvelGenMgmtNwChangeEvent(RetrieveVcenter(rec->cloud_uuid()), rec->name(), pginfo.name());
    }
  }
  // The subnets learnt from vNICs and the VMs with a vNIC on the port group are the
  // connector's own: vCenter data never replaces them.
  *pginfo.mutable_ip_subnet() = rec->ip_subnet();
  *pginfo.mutable_vm_uuids() = rec->vm_uuids();
  *rec = pginfo;
  // Set after the copy so that pginfo cannot clear them; every port group merged here ends up
  // marked as interested.
  rec->set_interested_nw(true);
  rec->set_tenant_uuid(tenant);
  rec->set_vrf_context_uuid(vrf);
  // Unlike the other creators, a failed write returns before *out is set, so it stays null as set
  // at entry.
  err = CorvelDbUpdateRuntime(txn, rec);
  if (err != SYSERR_SUCCESS) {
    TRACE(CorvelStoreLog(), TRACE_LEVEL_DEBUG) << " Error in Upating Portgroup : " << pginfo.name() << " in DbView "
            << " Syserr : " << err;
    return err;
  }
  *out = rec;
  // Only a port group that was absent before this call takes up vNICs, and only after its record
  // has been written.
  if (!existed) CorvelTakeUpVnicsOfNewPortGroup(txn, pg_uuid);
  return err;
}

Syserr CorvelCreateHostinDbView(Transaction* txn, std::string host_uuid, std::string vcenter_url,
                                CorvelHostRuntime hostinfo, CorvelHostRuntime** out, bool) {
  TRACE(CorvelStoreLog(), TRACE_LEVEL_DEBUG) << "Host.name : " << hostinfo.name() << " Host.MOR     : " << hostinfo.managed_object_id()
          << " Hostcluster  : " << hostinfo.cluster_name() << " Host.uuid    : " << hostinfo.uuid();
  CorvelHostRuntime fresh;
  fresh.set_name(hostinfo.name());
  fresh.set_uuid(host_uuid);
  CorvelHostRuntime* rec = nullptr;
  bool existed = false;
  Syserr err = FindOrInsert(txn, host_uuid, fresh, &rec, &existed,
                            &CorvelInventoryRetrieveHostinDbview,
                            " Error in Inserting Host : " + hostinfo.name() + " in DbView ");
  if (err != SYSERR_SUCCESS) return err;
  // Fields the connector owns survive a refresh from vCenter data.
  const CorvelHostRuntime saved = *rec;
  *rec = hostinfo;
  // Each connector-owned field is copied back by hand; a new field of that kind has to be added
  // here or the next refresh resets it to the value in hostinfo.
  rec->set_quarantined(saved.quarantined());
  rec->set_quarantine_start_ts(saved.quarantine_start_ts());
  rec->set_cntlr_accessible(saved.cntlr_accessible());
  rec->set_se_success_cnt(saved.se_success_cnt());
  rec->set_se_fail_cnt(saved.se_fail_cnt());
  rec->set_quarantined_periods(saved.quarantined_periods());
  rec->set_tenant_uuid(kTenantAdmin);
  // Compares the stored power state with the incoming one, so the event fires once per On to Off
  // transition; a freshly inserted host has no stored power state and never fires it.
  if (saved.powerstate() == "poweredOn" && rec->powerstate() == "poweredOff") {
    TRACE(CorvelStoreLog(), TRACE_LEVEL_DEBUG) << " Host : " << rec->name() << " Transitioned from "
            << " poweredOn to poweredOff. Generating event ESX_HOST_POWERED_DOWN ";
    EventApiInfo info;
    // Walks every stored SE VM record, returning true to go on, and adds each one on this host to
    // the event as a related uuid.
    CorvelForEachStored<CorvelSEVMRuntime>([&](const CorvelSEVMRuntime& sevm) {
      if (sevm.host_uuid() == rec->uuid()) info.add_related_uuids(convertuuid("se", sevm.uuid()));
      return true;
    });
    CorvelGenEsxHostPoweredDown(rec->uuid(), ESX_HOST_POWERED_DOWN, &info, vcenter_url, rec->name());
  }
  err = WriteMerged(txn, rec, " Error in Updating Host : " + hostinfo.name() + " in DbView ");
  *out = rec;
  return err;
}

Syserr CorvelCreateVMinDbView(Transaction* txn, CorvelVMRuntime vminfo, CorvelVMRuntime** out,
                              bool, bool disable_vm_disc, bool* owned) {
  TRACE(CorvelStoreLog(), TRACE_LEVEL_DEBUG) << "VM.name       : " << vminfo.name() << " VM.mor : " << vminfo.managed_object_id()
          << " VM.UUID : " << vminfo.uuid() << " VM.power : " << vminfo.powerstate()
          << " VM.host : " << vminfo.host() << " VM.Controller : " << vminfo.controller_ip_addr()
          << " VM.dc : " << vminfo.vcenter_datacenter_uuid()
          << " VM.SE VM : " << vminfo.vcenter_vm_type()
          << " VM.Template   : " << vminfo.vcenter_template_vm()
          << " VM.SE_Type    : " << vminfo.vcenter_se_type()
          << " VM.CPU        : " << vminfo.cpu_reservation()
          << " VM.Mem        : " << vminfo.memory_reservation();
  // *owned tells the caller that *out is a heap record it must delete; it turns true only for a
  // fresh record that is never stored.
  if (owned != nullptr) *owned = false;
  const bool is_se = vminfo.vcenter_vm_type() == VMTYPE_SE_VM;
  // With VM discovery disabled, only SE VMs are stored; any other VM is merged in memory only,
  // with no write, no subnet counts and no port-group changes.
  const bool unsaved = !is_se && disable_vm_disc;
  const std::string uuid = vminfo.uuid();

  CorvelVMRuntime* rec = nullptr;
  // Does the lookup, the absence check and the insert inline rather than through FindOrInsert,
  // because the insert has to branch on `unsaved`.
  bool existed = CorvelInventoryRetrieveVMinDbview(txn, uuid, &rec) == SYSERR_SUCCESS;
  if (!existed) {
    if (const Syserr missing = CorvelObjectMissingReason(txn, CorvelTable<CorvelVMRuntime>(), uuid);
        missing != SYSERR_DB_OBJ_NOT_FOUND) {
      LOG(ERROR) << "Cannot read VM " << uuid << "; not overwriting it";
      return missing;
    }
    CorvelVMRuntime fresh;
    fresh.set_name(vminfo.name());
    fresh.set_uuid(uuid);
    if (unsaved) {
      rec = new CorvelVMRuntime(fresh);  // handed to the caller, never written
      if (owned != nullptr) *owned = true;
    } else {
      Syserr err = txn->db_view()->DbUpdate(DbIndex(CorvelTable<CorvelVMRuntime>(), uuid), nullptr,
                                            &fresh, false, false, false);
      // As in FindOrInsert, the record is looked up again after the insert; a datastore error is
      // kept, and an insert that cannot be found again becomes SYSERR_FAILURE.
      if (err != SYSERR_SUCCESS || CorvelInventoryRetrieveVMinDbview(txn, uuid, &rec) != SYSERR_SUCCESS) {
        TRACE(CorvelStoreLog(), TRACE_LEVEL_DEBUG) << " Error in Inserting VM : " << vminfo.name() << " in DbView ";
        return err != SYSERR_SUCCESS ? err : SYSERR_FAILURE;
      }
    }
  }

  // A record with no power state, such as a fresh seed, sends no notice; otherwise only On to Off
  // and Off to On notify, and they are sent with the record as it was before this merge.
  if (rec->has_powerstate()) {
    if (rec->powerstate() == "poweredOn" && vminfo.powerstate() == "poweredOff") {
      TRACE(CorvelStoreLog(), TRACE_LEVEL_DEBUG) << "VM : " << uuid << " Power Transition On -> Off ";
      CorvelInventoryNotifyServerVmUpDown(rec, POOL_SERVER_DOWN);
    } else if (rec->powerstate() == "poweredOff" && vminfo.powerstate() == "poweredOn") {
      TRACE(CorvelStoreLog(), TRACE_LEVEL_DEBUG) << " Power Transition Off -> On ";
      CorvelInventoryNotifyServerVmUpDown(rec, POOL_SERVER_UP);
    }
  }

  // Counts follow the current addresses: the stored ones go, the new ones come. A record that
  // is not written changes no count, so counts of unsaved VMs never grow.
  if (!unsaved) CorvelRemoveIPSubnetRef(txn, rec);
  // Merged against the stored vNICs before the copy below erases them; the moved result then
  // replaces the vNICs that vminfo brought.
  auto nics = MergeNics(vminfo.guest_nic(), rec->guest_nic());
  // Must run before the copy, as it compares the old vNIC networks with the merged ones; a record
  // that was just inserted has no stored vNICs to compare.
  if (existed && !unsaved) DetachFromLeftPortGroups(txn, *rec, nics);
  *rec = vminfo;
  *rec->mutable_guest_nic() = std::move(nics);
  // Runs between the removal and the re-adding of subnet counts, so the re-add counts the record
  // as this call leaves it.
  CorvelUpdateVMvNicIpInfo(txn, rec, disable_vm_disc);
  if (!unsaved) CorvelAddIPSubnetRef(txn, rec);
  rec->set_vcenter_vnic_discovered(true);
  rec->set_tenant_uuid(kTenantAdmin);
  *out = rec;
  // An unsaved record is handed back with no write: either the heap record with *owned true, or an
  // existing view record that was changed in memory only.
  if (unsaved) return SYSERR_SUCCESS;
  return WriteMerged(txn, rec, " Error in Updating VM : " + vminfo.name() + " in DbView ");
}

Syserr CorvelCreateSEVMinDbView(Transaction* txn, CorvelVMRuntime* vm_obj, CorvelSEVMRuntime** out) {
  *out = nullptr;
  // The key comes from the VM record through CorvelRetrieveSeVmUuid, not from the VM uuid alone;
  // an empty key fails before anything is inserted.
  const std::string uuid = CorvelRetrieveSeVmUuid(vm_obj->se_ver(), vm_obj);
  if (uuid.empty()) return SYSERR_FAILURE;
  CorvelSEVMRuntime fresh;
  fresh.set_type(CLOUD_VCENTER);
  fresh.set_name(vm_obj->name());
  fresh.set_uuid(uuid);
  CorvelSEVMRuntime* rec = nullptr;
  bool existed = false;
  Syserr err = FindOrInsert(txn, uuid, fresh, &rec, &existed, &CorvelInventoryRetrieveSEVMinDbview,
                            " Error in Inserting SE VM : " + vm_obj->name() + " in DbView ");
  if (err != SYSERR_SUCCESS) return err;
  // A field-by-field copy on top of the stored or fresh record, so any SE VM field not named here
  // keeps its stored value.
  rec->set_name(vm_obj->name());
  rec->set_uuid(uuid);
  rec->set_managed_object_id(vm_obj->managed_object_id());
  rec->set_powerstate(vm_obj->powerstate());
  rec->set_connection_state(vm_obj->connection_state());
  rec->set_host_uuid(vm_obj->host());
  rec->set_vcenter_vappname(vm_obj->vcenter_vappname());
  rec->set_vcenter_vappvendor(vm_obj->vcenter_vappvendor());
  rec->set_controller_ip_addr(vm_obj->controller_ip_addr());
  rec->set_vcenter_vm_type(vm_obj->vcenter_vm_type());
  rec->set_vcenter_template_vm(vm_obj->vcenter_template_vm());
  rec->set_vcenter_se_type(vm_obj->vcenter_se_type());
  rec->set_creation_in_progress(vm_obj->creation_in_progress());
  rec->set_vcenter_rm_cookie(vm_obj->vcenter_rm_cookie());
  rec->set_init_vnics(vm_obj->init_vnics());
  rec->set_controller_cluster_uuid(vm_obj->controller_cluster_uuid());
  // A vNIC reported on network none keeps the stored SE VM vNIC with the same MAC, or is dropped
  // when there is none.
  auto nics = MergeNics(vm_obj->guest_nic(), rec->guest_nic());
  *rec->mutable_guest_nic() = std::move(nics);
  rec->set_tenant_uuid(kTenantAdmin);
  rec->set_uuid(uuid);
  err = WriteMerged(txn, rec, " Error in Updating SE VM : " + vm_obj->name() + " in DbView ");
  *out = rec;
  return err;
}

Syserr CorvelCreateCloudConnectorStatusinDbview(Transaction* txn, std::string cloud_uuid,
                                                CloudConnectorStatus** out) {
  // Unlike the runtime records, this record lives in the object slot: its lookup reads obj(), and
  // both writes pass it as the first DbUpdate argument.
  const std::string table = CorvelTable<CloudConnectorStatus>();
  const std::string error = " Error in Updating CloudConnectorStatus : " + cloud_uuid + " in Datastore ";
  CloudConnectorStatus* rec = nullptr;
  if (CorvelInventoryRetrieveCloudConnectorStatusinDbview(txn, cloud_uuid, &rec) != SYSERR_SUCCESS) {
    if (const Syserr missing = CorvelObjectMissingReason(txn, table, cloud_uuid);
        missing != SYSERR_DB_OBJ_NOT_FOUND) {
      LOG(ERROR) << "Cannot read the connector status of " << cloud_uuid << "; not overwriting it";
      return missing;
    }
    CloudConnectorStatus fresh;
    fresh.set_uuid(cloud_uuid);
    // A new status starts out unknown at both levels, with the detail's id set to the cloud uuid.
    fresh.set_state(CC_STATE_UNKNOWN);
    fresh.mutable_detail()->set_cc_id(cloud_uuid);
    fresh.mutable_detail()->set_state(CLOUD_STATE_UNKNOWN);
    TRACE(CorvelStoreLog(), TRACE_LEVEL_DEBUG) << " Updating CloudConnectorStatus." << "Setting CLOUD_STATE_UNKNOWN for cloud_uuid : "
            << cloud_uuid;
    Syserr err = txn->db_view()->DbUpdate(DbIndex(table, cloud_uuid), &fresh, nullptr, false, false, false);
    if (err != SYSERR_SUCCESS ||
        CorvelInventoryRetrieveCloudConnectorStatusinDbview(txn, cloud_uuid, &rec) != SYSERR_SUCCESS) {
      TRACE(CorvelStoreLog(), TRACE_LEVEL_DEBUG) << error;
      return err != SYSERR_SUCCESS ? err : SYSERR_FAILURE;
    }
  }
  // Written on every call, whether the record is new or existed, and unchanged in the second case.
  Syserr err = txn->db_view()->DbUpdate(DbIndex(table, cloud_uuid), rec, nullptr, false, false, false);
  if (err != SYSERR_SUCCESS) TRACE(CorvelStoreLog(), TRACE_LEVEL_DEBUG) << error;
  *out = rec;
  return err;
}
