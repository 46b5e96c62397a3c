// Resource notifications of a cloud's datacenter: hosts, clusters, port groups and datacenters
// created, changed and removed, applied in that order, and the resource resynchronisation whose
// last message removes what it did not refresh. Removals check the SE groups that name the
// object; the removal of the cloud's own datacenter flushes the cloud's inventory.
#include <glog/logging.h>

#include <array>

#include "controller/vinfra/corvel/corvel_common.h"
#include "controller/vinfra/corvel/corvel_events.h"
#include "controller/vinfra/corvel/corvel_ids.h"
#include "controller/vinfra/corvel/corvel_input_limits.h"
#include "controller/vinfra/corvel/corvel_inventory.h"
#include "platform/common/logger.h"

namespace {

// Every trace in this file goes to the CORVEL_DEBUG logger.
Logger* Log() { return Logger::GetLogger(CORVEL_DEBUG); }

// The operation value that marks a removal; any other operation creates or updates the record.
constexpr char kLeave[] = "leave";
// The datacenter reference carried by a notification of a removed object.
// CorvelRetrieveObjectNotificationDCTxn then reads the stored object to find its datacenter,
// instead of looking the reference up in the datacenter map.
constexpr char kDeletedDc[] = "DELETE";

// ---------------------------------------------------------------------------------------------
// The stored object of a removal and its datacenter

// How the object of one table is read and its datacenter found.
struct NotifiedKind {
  // Compared by value with the table name passed to NotifiedKindOf.
  std::string table;
  const char* missing_line;  // logged with the uuid when the object cannot be read
  // The object `uuid` read in `txn` (owned by its view) and its datacenter's uuid; null when it
  // cannot be read.
  google::protobuf::Message* (*read)(CorvelInventory* inv, Transaction* txn,
                                     const std::string& uuid, std::string* dc_uuid);
};

// A VM names its datacenter in its own record.
google::protobuf::Message* ReadVm(CorvelInventory*, Transaction* txn, const std::string& uuid,
                                  std::string* dc_uuid) {
  CorvelVMRuntime* vm = nullptr;
  if (CorvelInventoryRetrieveVMinDbview(txn, uuid, &vm) != SYSERR_SUCCESS) return nullptr;
  TRACE(Log(), TRACE_LEVEL_DEBUG) << " VM : " << vm->name();
  *dc_uuid = vm->vcenter_datacenter_uuid();
  return vm;
}

// A host names no datacenter, so it takes its cluster's. If the cluster cannot be read and the
// cloud has no datacenter entry, `dc_uuid` is left as the caller passed it.
google::protobuf::Message* ReadHost(CorvelInventory* inv, Transaction* txn,
                                    const std::string& uuid, std::string* dc_uuid) {
  CorvelHostRuntime* host = nullptr;
  if (CorvelInventoryRetrieveHostinDbview(txn, uuid, &host) != SYSERR_SUCCESS) return nullptr;
  TRACE(Log(), TRACE_LEVEL_DEBUG) << " Host : " << host->name();
  CorvelClusterRuntime* cluster = nullptr;
  if (CorvelInventoryRetrieveClusterinDbview(txn, host->cluster_uuid(), &cluster) ==
      SYSERR_SUCCESS) {
    *dc_uuid = cluster->datacenter_uuid();
  } else if (inv->_p_inventory_dc_ != nullptr) {
    // A host outside any cluster belongs to the cloud's one datacenter.
    *dc_uuid = inv->_p_inventory_dc_->dc_uuid;
  }
  return host;
}

// Clusters and port groups name their datacenter in their own records.
google::protobuf::Message* ReadCluster(CorvelInventory*, Transaction* txn,
                                       const std::string& uuid, std::string* dc_uuid) {
  CorvelClusterRuntime* cluster = nullptr;
  if (CorvelInventoryRetrieveClusterinDbview(txn, uuid, &cluster) != SYSERR_SUCCESS) return nullptr;
  TRACE(Log(), TRACE_LEVEL_DEBUG) << "Cluster : " << cluster->name();
  *dc_uuid = cluster->datacenter_uuid();
  return cluster;
}

google::protobuf::Message* ReadPG(CorvelInventory*, Transaction* txn, const std::string& uuid,
                                  std::string* dc_uuid) {
  CorvelNWRuntime* pg = nullptr;
  if (CorvelInventoryRetrievePGinDbview(txn, uuid, &pg) != SYSERR_SUCCESS) return nullptr;
  TRACE(Log(), TRACE_LEVEL_DEBUG) << " PG : " << pg->name();
  *dc_uuid = pg->datacenter_uuid();
  return pg;
}

// Linear search over the four tables. Any other table gives null, which makes a removal return
// SYSERR_DB_OBJ_NOT_FOUND.
const NotifiedKind* NotifiedKindOf(const std::string& table) {
  static const NotifiedKind kKinds[] = {
      {CorvelTable<CorvelVMRuntime>(), " Could not retrieve VM UUID : ", &ReadVm},
      {CorvelTable<CorvelHostRuntime>(), " Could not retrieve Host UUID : ", &ReadHost},
      {CorvelTable<CorvelClusterRuntime>(), " Could not retrieve Cluster UUID : ", &ReadCluster},
      {CorvelTable<CorvelNWRuntime>(), " Could not retrieve PG UUID : ", &ReadPG},
  };
  for (const NotifiedKind& kind : kKinds) {
    if (kind.table == table) return &kind;
  }
  return nullptr;
}

// Reads the object in `txn`; logs and returns null when it cannot be read.
google::protobuf::Message* ReadNotified(const NotifiedKind& kind, CorvelInventory* inv,
                                        Transaction* txn, const std::string& uuid,
                                        std::string* dc_uuid) {
  // `dc_uuid` is written only on success, and the returned message belongs to the view of `txn`.
  google::protobuf::Message* obj = kind.read(inv, txn, uuid, dc_uuid);
  if (obj == nullptr) {
    TRACE(Log(), TRACE_LEVEL_DEBUG) << kind.missing_line << uuid << " from Datastore";
  }
  return obj;
}

}  // namespace

// Resolves the datacenter of a notified object and the transaction its pass writes under. For a
// create or update, the map entry is found by the notification's datacenter reference. For a
// removal, the stored object is read first and its datacenter uuid picks the entry. Each map entry
// holds at most one open transaction: the first notification leaves its transaction there, and
// later ones abort theirs and reuse it. The outputs are written only when 0 is returned; every
// other value makes the caller skip the notification.
int CorvelRetrieveObjectNotificationDCTxn(CorvelInventory* inventory, const std::string& table,
                                          const std::string& mor, const std::string& dc_mor,
                                          DbView** view, CorvelDCRuntime** dc_obj,
                                          google::protobuf::Message** obj,
                                          CorvelDatacenter** dc_map_obj, Transaction** txn) {
  // Every return before the entry takes this transaction aborts it.
  auto* candidate = new Transaction();
  const bool removed = dc_mor == kDeletedDc;
  const NotifiedKind* kind = NotifiedKindOf(table);
  std::string uuid;
  std::string dc_uuid;
  google::protobuf::Message* found = nullptr;
  CorvelDatacenter* entry = nullptr;
  if (!removed) {
    entry = CorvelInventoryRetrieveDCmapObjectMor(inventory, dc_mor);
    if (entry != nullptr) dc_uuid = entry->dc_uuid;
  } else {
    // The object is looked for under its identifier in this cloud: the managed object index
    // cannot tell apart clouds that share a vCenter, and a removal must never reach another
    // cloud's record.
    uuid = AssignObjUUID(inventory->cloud_uuid_, mor);
    // Covers both an unsupported table and an object this cloud never stored.
    if (kind == nullptr || CorvelObjectAbsent(candidate, table, uuid)) {
      TRACE(Log(), TRACE_LEVEL_DEBUG) << " Could not retrive Primary Key for MOR : " << mor;
      candidate->Abort(false);
      return SYSERR_DB_OBJ_NOT_FOUND;
    }
    found = ReadNotified(*kind, inventory, candidate, uuid, &dc_uuid);
    if (found == nullptr) {
      candidate->Abort(false);
      return SYSERR_FAILURE;
    }
    entry = CorvelInventoryRetrieveDCmapObjectUuid(inventory, dc_uuid);
  }
  if (entry == nullptr) {
    TRACE(Log(), TRACE_LEVEL_DEBUG) << " dc_map_obj == null";
    candidate->Abort(false);
    // A plain non-zero value rather than a Syserr code; the caller only checks it against 0.
    return 1;
  }
  if (entry->txn != nullptr) {
    candidate->Abort(false);
    TRACE(Log(), TRACE_LEVEL_DEBUG)
        << "Reusing existing transactions for DC... Retrieving the objects again from datastore";
    // The object read at the earlier step lives in the aborted transaction's view. So a removal
    // reads it again in the entry's transaction, the one that will write and commit its deletion.
    if (removed) {
      found = ReadNotified(*kind, inventory, entry->txn, uuid, &dc_uuid);
      if (found == nullptr) return SYSERR_FAILURE;
    }
  } else {
    // From here on the transaction belongs to the map entry, even if the datacenter read below
    // fails.
    entry->txn = candidate;
  }
  CorvelDCRuntime* dc = nullptr;
  // The datacenter record comes from the entry's transaction, so its list updates land in the same
  // commit as the object.
  const Syserr err = CorvelInventoryRetrieveDCinDbview(entry->txn, dc_uuid, &dc);
  if (err != SYSERR_SUCCESS) {
    TRACE(Log(), TRACE_LEVEL_DEBUG) << " Could not retrieve Datacenter UUID : " << dc_uuid
                                    << " from Datastore ";
    return err;
  }
  *view = entry->txn->db_view();
  *dc_obj = dc;
  *obj = found;
  *dc_map_obj = entry;
  *txn = entry->txn;
  return 0;
}

namespace {

// ---------------------------------------------------------------------------------------------
// The host, cluster and port-group passes

// What tells one pass apart from the others.
template <typename Notif, typename Record>
struct ResourcePass {
  // Logged once when the pass starts.
  const char* name_line;
  std::string table;
  // Selects which notification list of the request this pass walks.
  const google::protobuf::RepeatedPtrField<Notif>& (VIGlobalResourceNotif::*list)() const;
  // Selects the record carried inside each notification.
  const Record& (Notif::*info)() const;
  // Whether the notification is applied (given whether a resynchronisation is under way); null:
  // always.
  bool (*admit)(CorvelInventory*, const Notif&, bool in_resync);
  // The notification's datacenter reference.
  std::string (*dc_ref)(const Notif&);
  // Creates or updates the record of `item`; *out receives the stored record.
  Syserr (*store)(CorvelInventory*, Transaction*, const Record& item, Record** out);
  // Adds the record to its datacenter's list (the datacenter record is then written); null
  // when the datacenter does not list them.
  void (*add_ref)(CorvelDCRuntime*, const std::string&);
  // Runs after a record is stored; may be null.
  void (*stored)(CorvelInventory*, Transaction*, Record*);
  // Whether a stored record may be removed; null: always.
  bool (*deletable)(Transaction*, const Record&);
  // Logged in order before the record's removal.
  std::array<const char*, 3> deleting_lines;  // followed by uuid, reference, name
  // Detaches the record and checks the configuration that names it, before its deletion.
  void (*remove)(CorvelInventory*, Transaction*, Record*);
  // Logged with the record's name just before the removal is written.
  const char* removing_line;
};

// Applies one kind of notification in list order. The last datacenter reference and its
// transaction are kept across iterations, so consecutive notifications of one datacenter skip the
// lookup. At the end, only the transaction held by the cloud's own datacenter entry is committed
// and cleared.
template <typename Notif, typename Record>
void ApplyResourcePass(CorvelInventory* inv, const VIGlobalResourceNotif* request,
                       const ResourcePass<Notif, Record>& pass, bool in_resync) {
  TRACE(Log(), TRACE_LEVEL_DEBUG) << pass.name_line;
  std::string old_dc_mor;
  DbView* view = nullptr;
  CorvelDCRuntime* dc_obj = nullptr;
  CorvelDatacenter* entry = nullptr;
  Transaction* txn = nullptr;
  for (const Notif& notif : (request->*pass.list)()) {
    // Notifications refused by the input checks are logged and skipped before any lookup.
    if (const std::string refused = CorvelCheckInput(notif); !refused.empty()) {
      CorvelLogRefusedInput("resource notification", notif, refused);
      continue;
    }
    if (pass.admit != nullptr && !pass.admit(inv, notif, in_resync)) continue;
    const Record& item = (notif.*pass.info)();
    const std::string dc_ref = pass.dc_ref(notif);
    // Only a removal resolved for this notification names a stored record.
    google::protobuf::Message* found = nullptr;
    // Example: references "dc-1", "dc-1", "dc-2" resolve at the first and third notifications
    // only. A removal resolves every time, because it needs its own stored record.
    if (txn == nullptr || dc_ref != old_dc_mor || dc_ref == kDeletedDc) {
      if (CorvelRetrieveObjectNotificationDCTxn(inv, pass.table, item.managed_object_id(), dc_ref,
                                                &view, &dc_obj, &found, &entry, &txn) != 0) {
        continue;
      }
      // Taken from the entry rather than from `dc_ref`. After a removal (reference "DELETE"), a
      // following update of the same datacenter can therefore reuse the transaction.
      old_dc_mor = entry->dc_managed_obj_id;
    }
    TRACE(Log(), TRACE_LEVEL_DEBUG) << "vCenter Operation    : " << notif.operation();
    if (notif.operation() != kLeave) {
      Record* obj = nullptr;
      // A record that cannot be stored is skipped and does not reach the datacenter's list.
      if (pass.store(inv, txn, item, &obj) != SYSERR_SUCCESS || obj == nullptr) continue;
      if (pass.add_ref != nullptr) pass.add_ref(dc_obj, item.uuid());
      // The owning cloud is set on each stored record before it is written.
      obj->set_cloud_uuid(inv->cloud_uuid_);
      CorvelDbUpdateRuntime(txn, obj);
      // The datacenter record is rewritten only for passes whose datacenter lists these records.
      if (pass.add_ref != nullptr) CorvelDbUpdateRuntime(txn, dc_obj);
      if (pass.stored != nullptr) pass.stored(inv, txn, obj);
      continue;
    }
    // `found` stays null unless this notification resolved a removal. So a leave whose reference
    // is not "DELETE" removes nothing.
    auto* record = dynamic_cast<Record*>(found);
    if (record == nullptr) continue;
    // Port groups still in use are kept; hosts and clusters have no such check.
    if (pass.deletable != nullptr && !pass.deletable(txn, *record)) continue;
    TRACE(Log(), TRACE_LEVEL_DEBUG) << pass.deleting_lines[0] << record->uuid();
    TRACE(Log(), TRACE_LEVEL_DEBUG) << pass.deleting_lines[1] << record->managed_object_id();
    TRACE(Log(), TRACE_LEVEL_DEBUG) << pass.deleting_lines[2] << record->name();
    // Runs while the record is still stored, so the configuration that names it is checked before
    // the removal below is written.
    pass.remove(inv, txn, record);
    TRACE(Log(), TRACE_LEVEL_DEBUG) << pass.removing_line << record->name() << " from Datastore ";
    // The removal is written in the same transaction under the record's table and uuid key.
    txn->db_view()->DbUpdate(DbIndex(pass.table, record->uuid()), nullptr, record, true, false,
                             false);
  }
  TRACE(Log(), TRACE_LEVEL_DEBUG) << " Scanning through the Datacenters and issuing  Commit() ";
  // Skipped when the cloud has no datacenter entry or nothing opened a transaction on it.
  if (inv->_p_inventory_dc_ != nullptr && inv->_p_inventory_dc_->txn != nullptr) {
    inv->_p_inventory_dc_->txn->Commit(false);
    inv->_p_inventory_dc_->txn = nullptr;
  }
}

std::string HostDcRef(const VIHostNotif& n) { return n.datacenter(); }
// A cluster's datacenter reference comes from its info; hosts and port groups carry it on the
// notification.
std::string ClusterDcRef(const VIClusterNotif& n) {
  return n.cluster_info().datacenter_managed_object_id();
}
std::string PGDcRef(const VIPGNotif& n) { return n.datacenter(); }

Syserr StoreHost(CorvelInventory* inv, Transaction* txn, const CorvelHostRuntime& host,
                 CorvelHostRuntime** out) {
  // Stored under its own uuid together with the cloud's vCenter URL.
  return CorvelCreateHostinDbView(txn, host.uuid(), inv->vCenter_url_, host, out, false);
}

Syserr StoreCluster(CorvelInventory*, Transaction* txn, const CorvelClusterRuntime& cluster,
                    CorvelClusterRuntime** out) {
  return CorvelCreateClusterinDbView(txn, cluster.uuid(), cluster, out, false);
}

Syserr StorePG(CorvelInventory* inv, Transaction* txn, const CorvelNWRuntime& pg,
               CorvelNWRuntime** out) {
  // Port groups are stored with the cloud's default VRF context and its vswitch management
  // network.
  return CorvelCreatePGinDbView(txn, pg.uuid(), pg, inv->default_vrf_context_uuid_, out,
                                inv->vswitch_mgmt_nw, false);
}

// Adds the port group to the name map before the name-clash check runs against that map.
void IndexPG(CorvelInventory* inv, Transaction* txn, CorvelNWRuntime* pg) {
  inv->InsertNwMapNode(pg->name(), pg->uuid(), pg->dvs());
  inv->dvPGNameClashCheck(txn, pg->name(), pg->uuid(), pg->dvs());
}

bool PGDeletable(Transaction* txn, const CorvelNWRuntime& pg) {
  return CorvelCheckPGforDelete(txn, pg.uuid());
}

// The SE groups naming the host are checked while its references are still in place.
void RemoveHost(CorvelInventory* inv, Transaction* txn, CorvelHostRuntime* host) {
  inv->CorvelScanSeGroupForHostConfig(txn, host->uuid());
  CorvelRemoveHostRef(txn, host);
}

void RemoveCluster(CorvelInventory* inv, Transaction* txn, CorvelClusterRuntime* cluster) {
  inv->CorvelScanSeGroupForClusterConfig(txn, cluster->uuid());
  CorvelRemoveClusterRef(txn, cluster);
}

// When the removed port group is the vCenter's management network, a configuration delete event is
// raised before the SE groups are checked.
void RemovePG(CorvelInventory* inv, Transaction* txn, CorvelNWRuntime* pg) {
  CorvelRemoveNWRef(txn, pg);
  CorvelVcenterRuntime* vcenter = nullptr;
  if (CorvelInventoryRetrieveVcenterinDbview(txn, inv->vcentercloud_uuid_, &vcenter) ==
          SYSERR_SUCCESS &&
      vcenter->management_network() == pg->uuid()) {
    TRACE(Log(), TRACE_LEVEL_DEBUG) << "vCenter Management Network : "
                                    << vcenter->management_network() << " deleted in vCenter ";
    CorvelGenVcenterConfigDelEvent(MGMT_NW_DEL, inv->vcentercloud_uuid_,
                                   vcenter->management_network());
  }
  inv->CorvelScanSeGroupForMgmtNwConfig(txn, pg->uuid());
  // Undoes the map insertion made by IndexPG when the port group was stored.
  inv->RemoveNwMapNode(pg->name(), pg->uuid(), pg->dvs());
}

// Port groups: every notified one is remembered during a resynchronisation; "none" is never
// stored.
bool AdmitPG(CorvelInventory* inv, const VIPGNotif& n, bool in_resync) {
  // Listed before the name check, so during a resynchronisation even "none" is kept from the stale
  // removal.
  if (in_resync) inv->resync_resource_list[n.pg_info().uuid()] = true;
  return n.pg_info().name() != "none";
}

// Built once. Hosts are admitted without a check, are listed in their datacenter's host list, and
// may always be removed.
const ResourcePass<VIHostNotif, CorvelHostRuntime>& HostsPass() {
  static const ResourcePass<VIHostNotif, CorvelHostRuntime> pass{
      "CorvelResourceNotifProcessHosts ",
      CorvelTable<CorvelHostRuntime>(),
      &VIGlobalResourceNotif::host_notify_list,
      &VIHostNotif::host_info,
      nullptr,
      &HostDcRef,
      &StoreHost,
      &CorvelUpdateDCHostRef,
      nullptr,
      nullptr,
      {"Deleting Host uuid  : ", "ManagedObjectId     : ", "Host Name           : "},
      &RemoveHost,
      "Removing Host : "};
  return pass;
}

// A datacenter does not list clusters, so storing a cluster does not rewrite the datacenter
// record.
const ResourcePass<VIClusterNotif, CorvelClusterRuntime>& ClustersPass() {
  static const ResourcePass<VIClusterNotif, CorvelClusterRuntime> pass{
      "CorvelResourceNotifProcessClusters ",
      CorvelTable<CorvelClusterRuntime>(),
      &VIGlobalResourceNotif::cluster_notify_list,
      &VIClusterNotif::cluster_info,
      nullptr,
      &ClusterDcRef,
      &StoreCluster,
      nullptr,
      nullptr,
      nullptr,
      {"Deleting cluster uuid  : ", "ManagedObjectId        : ", "Cluster Name           : "},
      &RemoveCluster,
      "Removing Cluster : "};
  return pass;
}

// The only pass with an admit hook, a post-store hook and a deletion check.
const ResourcePass<VIPGNotif, CorvelNWRuntime>& PGsPass() {
  static const ResourcePass<VIPGNotif, CorvelNWRuntime> pass{
      "CorvelResourceNotifProcessPGs ",
      CorvelTable<CorvelNWRuntime>(),
      &VIGlobalResourceNotif::pg_notify_list,
      &VIPGNotif::pg_info,
      &AdmitPG,
      &PGDcRef,
      &StorePG,
      &CorvelUpdateDCPGRef,
      &IndexPG,
      &PGDeletable,
      {"Deleting pg uuid       : ", "ManagedObjectId        : ", "PG Name                : "},
      &RemovePG,
      "Removing PG : "};
  return pass;
}

}  // namespace

// `resource_resync` stays set across messages until the last one. `resource_resync_ts` is set
// again at each message flagged resync.
void CorvelInventory::VIResourceNotification(const VIGlobalResourceNotif* request) {
  TRACE(Log(), TRACE_LEVEL_DEBUG) << "Received Notification ";
  if (request->resync()) {
    resource_resync = true;
    resource_resync_ts = GET_LATEST_TIME();
  }
  // Hosts, clusters, port groups, then datacenters. The datacenter flush runs only after the other
  // passes have committed.
  CorvelResourceNotifProcessHosts(request);
  CorvelResourceNotifProcessClusters(request);
  // Uses the flag that is still set from an earlier resync message, not only this message's flag.
  CorvelResourceNotifProcessPGs(request, resource_resync);
  CorvelResourceNotifProcessDCs(request);
  // Nothing is removed while more messages follow or when no resynchronisation is under way.
  if (request->more() || !resource_resync) return;

  // The last message of a resynchronisation: what it did not refresh is gone from vCenter.
  resource_resync = false;
  auto* txn = new Transaction();
  TRACE(Log(), TRACE_LEVEL_DEBUG) << "Removing stale entries";
  const std::map<std::string, bool> none;
  // Hosts, clusters and datacenters are checked only against the timestamp. Port groups
  // additionally keep those listed in `resync_resource_list`.
  auto remove_stale = [&](const std::string& table, bool keep_listed,
                          const std::map<std::string, bool>& listed) {
    CorvelInventoryCheckforDelete(table, txn, resource_resync_ts, cloud_uuid_, false, keep_listed,
                                  listed);
  };
  remove_stale(CorvelTable<CorvelHostRuntime>(), false, none);
  remove_stale(CorvelTable<CorvelClusterRuntime>(), false, none);
  // In APIC mode port-group notifications were ignored, so stored port groups are left alone.
  if (!apic_mode) remove_stale(CorvelTable<CorvelNWRuntime>(), true, resync_resource_list);
  remove_stale(CorvelTable<CorvelDCRuntime>(), false, none);
  txn->Commit(false);
  // Cleared after the commit, so the next resynchronisation starts with an empty list.
  resync_resource_list.clear();
}

void CorvelInventory::CorvelResourceNotifProcessHosts(const VIGlobalResourceNotif* request) {
  ApplyResourcePass(this, request, HostsPass(), false);
}

void CorvelInventory::CorvelResourceNotifProcessClusters(const VIGlobalResourceNotif* request) {
  ApplyResourcePass(this, request, ClustersPass(), false);
}

void CorvelInventory::CorvelResourceNotifProcessPGs(const VIGlobalResourceNotif* request,
                                                    bool in_resync) {
  if (apic_mode) {
    TRACE(Log(), TRACE_LEVEL_DEBUG) << "APIC Mode enabled. Ignoring NW Notifications";
    return;
  }
  ApplyResourcePass(this, request, PGsPass(), in_resync);
}

// One transaction serves all datacenter notifications and is replaced after each flush.
void CorvelInventory::CorvelResourceNotifProcessDCs(const VIGlobalResourceNotif* request) {
  if (request->dc_notify_list_size() == 0) return;
  auto* txn = new Transaction();
  for (const VIDCNotif& notif : request->dc_notify_list()) {
    if (const std::string refused = CorvelCheckInput(notif); !refused.empty()) {
      CorvelLogRefusedInput("resource notification", notif, refused);
      continue;
    }
    VIDCInfo info = notif.dc_info();
    // Keyed by cloud and managed object id, as removals are looked up in
    // CorvelRetrieveObjectNotificationDCTxn, so clouds sharing a vCenter keep separate records.
    const std::string uuid = AssignObjUUID(cloud_uuid_, info.managed_object_id());
    // The record's uuid is its key, whatever the notification carries.
    info.set_uuid(uuid);
    TRACE(Log(), TRACE_LEVEL_DEBUG) << "vCenter Operation    : " << notif.operation();
    // A change of the datacenter never moves its discovery phase back.
    CorvelDCRuntime* stored = nullptr;
    const bool known = CorvelInventoryRetrieveDCinDbview(txn, uuid, &stored) == SYSERR_SUCCESS &&
                       stored->has_inventory_state();
    // A stored phase is written back over whatever the notified info carries. A record without a
    // phase keeps the info's.
    const int phase = known ? stored->inventory_state() : 0;
    CorvelDCRuntime* dc_obj = nullptr;
    if (CorvelCreateDCinDbview(txn, uuid, info, &dc_obj) != SYSERR_SUCCESS || dc_obj == nullptr) {
      continue;
    }
    if (known) dc_obj->set_inventory_state(phase);
    dc_obj->set_vcenter_uuid(vcentercloud_uuid_);
    dc_obj->set_cloud_uuid(cloud_uuid_);
    CorvelDbUpdateRuntime(txn, dc_obj);
    CorvelVcenterRuntime* vcenter = nullptr;
    if (CorvelInventoryRetrieveVcenterinDbview(txn, vcentercloud_uuid_, &vcenter) ==
        SYSERR_SUCCESS) {
      // The vCenter's datacenter reference is updated before the operation is checked, so removals
      // pass here too.
      CorvelUpdateVcenterDCRef(vcenter, uuid);
      CorvelDbUpdateRuntime(txn, vcenter);
    } else {
      TRACE(Log(), TRACE_LEVEL_DEBUG) << " Could not retrieve vCenter " << vCenter_url_;
    }
    // Creates and updates end here; only leaves go on.
    if (notif.operation() != kLeave) continue;

    const std::string name = dc_obj->name();
    TRACE(Log(), TRACE_LEVEL_DEBUG) << "Deleting dc uuid       : " << uuid;
    TRACE(Log(), TRACE_LEVEL_DEBUG) << "ManagedObjectId        : " << dc_obj->managed_object_id();
    TRACE(Log(), TRACE_LEVEL_DEBUG) << "DC Name                : " << name;
    CorvelRemoveDCRef(txn, dc_obj);
    // Another datacenter's record is deleted right away. The cloud's own datacenter is flushed
    // instead.
    if (uuid != datacenter_uuid_) {
      TRACE(Log(), TRACE_LEVEL_DEBUG) << "Removing DC : " << name << " from Datastore ";
      txn->db_view()->DbUpdate(DbIndex(CorvelTable<CorvelDCRuntime>(), uuid), nullptr, dc_obj,
                               true, false, false);
      continue;
    }
    TRACE(Log(), TRACE_LEVEL_DEBUG) << "vCenter Discovery Datacenter : " << name
                                    << " deleted in vCenter ";
    // The event carries the datacenter's name, read before the flush.
    CorvelGenVcenterConfigDelEvent(DISCOVERY_DATACENTER_DEL, vcentercloud_uuid_, name);
    // Committed before the flush, so that nothing written here brings back what it removes.
    txn->Commit(false);
    CorvelInventoryFlushDC(uuid);
    // Later notifications of this message need a fresh transaction, since the old one was
    // committed.
    txn = new Transaction();
  }
  // Commits whatever the remaining notifications wrote, including an empty transaction.
  txn->Commit(false);
}
