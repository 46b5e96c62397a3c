// Lookups of runtime records, reads outside transactions, identifiers and timestamps.
#include <glog/logging.h>

#include <chrono>

#include "controller/vinfra/corvel/corvel_common.h"
#include "platform/common/clock.h"
#include "platform/common/common_utils.h"
#include "platform/common/work_meter.h"

namespace {

// The view first, then the datastore; `word` names the record in the absence log line.
template <typename Record>
Syserr RetrieveRuntime(Transaction* txn, const std::string& uuid, Record** out,
                       const char* word) {
  // Table picked by record type, so every typed wrapper below goes through this one path.
  const std::string table = CorvelTable<Record>();
  // A view entry whose runtime part is not a Record falls through to the datastore read instead of
  // failing.
  if (SvcObject* tracked = txn->db_view()->GetObject(DbIndex(table, uuid))) {
    if (auto* rec = dynamic_cast<Record*>(tracked->obj_runtime())) {
      *out = rec;
      return SYSERR_SUCCESS;
    }
  }
  Record* rec = nullptr;
  // Reads only the runtime part, with NullObj as the config type; a success that yields a null
  // record also counts as absent.
  if (GetObjectFromDatastore<NullObj, Record>(txn, table, uuid, nullptr, &rec) != SYSERR_SUCCESS ||
      rec == nullptr) {
    TRACE(CorvelStoreLog(), TRACE_LEVEL_DEBUG) << word << " " << uuid << " Not found in Datastore";
    return SYSERR_FAILURE;
  }
  *out = rec;
  return SYSERR_SUCCESS;
}

// Reads one configuration object outside any transaction; null when absent or not a Cfg.
template <typename Cfg>
std::unique_ptr<Cfg> ReadConfig(const std::string& uuid, Syserr* err) {
  // When Datastore::g_db_ is null, the result is SYSERR_DB_NOT_INITIALIZED and nothing is read.
  google::protobuf::Message* obj = nullptr;
  google::protobuf::Message* obj_runtime = nullptr;
  *err = Datastore::g_db_ == nullptr
             ? SYSERR_DB_NOT_INITIALIZED
             : Datastore::g_db_->GetInternal(CorvelTable<Cfg>(), uuid, &obj, &obj_runtime);
  std::unique_ptr<Cfg> out;
  if (*err == SYSERR_SUCCESS) {
    if (auto* c = dynamic_cast<Cfg*>(obj)) {
      // A Cfg moves into the unique_ptr and obj is nulled so the free below skips it; a non-Cfg
      // object and the runtime part are freed either way.
      out.reset(c);
      obj = nullptr;
    }
  }
  CorvelFreeObjObjRuntime(obj, obj_runtime);
  return out;
}

}  // namespace

Syserr CorvelInventoryRetrieveVcenterinDbview(Transaction* txn, const std::string& uuid,
                                              CorvelVcenterRuntime** out) {
  // Each wrapper only picks the record type; the word shapes nothing but the not-found trace line.
  return RetrieveRuntime(txn, uuid, out, "Datacenter");
}
Syserr CorvelInventoryRetrieveControllerinDbview(Transaction* txn, const std::string& uuid,
                                                 CorvelControllerRuntime** out) {
  return RetrieveRuntime(txn, uuid, out, "Datacenter");
}
Syserr CorvelInventoryRetrieveDCinDbview(Transaction* txn, const std::string& uuid,
                                         CorvelDCRuntime** out) {
  return RetrieveRuntime(txn, uuid, out, "Datacenter");
}
Syserr CorvelInventoryRetrieveHostinDbview(Transaction* txn, const std::string& uuid,
                                           CorvelHostRuntime** out) {
  return RetrieveRuntime(txn, uuid, out, "Host :");
}
Syserr CorvelInventoryRetrievePGinDbview(Transaction* txn, const std::string& uuid,
                                         CorvelNWRuntime** out) {
  return RetrieveRuntime(txn, uuid, out, "PG  :");
}
Syserr CorvelInventoryRetrieveClusterinDbview(Transaction* txn, const std::string& uuid,
                                              CorvelClusterRuntime** out) {
  return RetrieveRuntime(txn, uuid, out, "Cluster  :");
}
Syserr CorvelInventoryRetrieveVMinDbview(Transaction* txn, const std::string& uuid,
                                         CorvelVMRuntime** out) {
  return RetrieveRuntime(txn, uuid, out, "VM :");
}
Syserr CorvelInventoryRetrieveSEVMinDbview(Transaction* txn, const std::string& uuid,
                                           CorvelSEVMRuntime** out) {
  return RetrieveRuntime(txn, uuid, out, "SE VM :");
}

Syserr CorvelInventoryRetrieveCloudConnectorStatusinDbview(Transaction* txn,
                                                           const std::string& cloud_uuid,
                                                           CloudConnectorStatus** out) {
  const std::string table = CorvelTable<CloudConnectorStatus>();
  // This record is read from the object slot, obj(), not the runtime slot, and from the datastore
  // as the config type.
  if (SvcObject* tracked = txn->db_view()->GetObject(DbIndex(table, cloud_uuid))) {
    if (auto* rec = dynamic_cast<CloudConnectorStatus*>(tracked->obj())) {
      *out = rec;
      return SYSERR_SUCCESS;
    }
  }
  CloudConnectorStatus* rec = nullptr;
  if (GetObjectFromDatastore<CloudConnectorStatus, NullObj>(txn, table, cloud_uuid, &rec,
                                                            nullptr) != SYSERR_SUCCESS ||
      rec == nullptr) {
    TRACE(CorvelStoreLog(), TRACE_LEVEL_DEBUG) << "Cloud Connector Status " << cloud_uuid << " Not found in Datastore";
    return SYSERR_FAILURE;
  }
  *out = rec;
  return SYSERR_SUCCESS;
}

Syserr CorvelObjectMissingReason(Transaction* txn, const std::string& table,
                                 const std::string& uuid) {
  DbIndex index(table, uuid);
  // Anything the view tracks is reported as SYSERR_DB_PARSE_ERROR: it is present, but the typed
  // lookup could not use it.
  if (txn->db_view()->GetObject(index) != nullptr) return SYSERR_DB_PARSE_ERROR;
  google::protobuf::Message* obj = nullptr;
  google::protobuf::Message* obj_runtime = nullptr;
  // A read that succeeds means the record exists, so success also maps to SYSERR_DB_PARSE_ERROR;
  // any failure is passed through, and only SYSERR_DB_OBJ_NOT_FOUND lets the create paths insert.
  Syserr err = txn->db_view()->GetObjectFromDb(index, &obj, &obj_runtime, false);
  CorvelFreeObjObjRuntime(obj, obj_runtime);
  return err == SYSERR_SUCCESS ? SYSERR_DB_PARSE_ERROR : err;
}

bool CorvelObjectAbsent(Transaction* txn, const std::string& table, const std::string& uuid) {
  return CorvelObjectMissingReason(txn, table, uuid) == SYSERR_DB_OBJ_NOT_FOUND;
}

Syserr CorvelDbUpdateRuntime(Transaction* txn, google::protobuf::Message* record) {
  // The key is the record's `uuid` string field, found by reflection, and the table comes from the
  // message type's name; a message without that field gets an empty uuid.
  const auto* f = record->GetDescriptor()->FindFieldByName("uuid");
  const std::string uuid = f != nullptr ? record->GetReflection()->GetString(*record, f) : "";
  DbIndex index(db_table_name_from_pb(record->GetDescriptor()->name()), uuid);
  // Always writes the record into the runtime slot.
  return txn->db_view()->DbUpdate(index, nullptr, record, false, false, false);
}

// ---------------------------------------------------------------------------------------------
// Reads outside a transaction

std::string RetrieveVcenter(const std::string& cloud_uuid) {
  Syserr err;
  std::unique_ptr<Cloud> cloud = ReadConfig<Cloud>(cloud_uuid, &err);
  // A read error and a non-Cloud object both give an empty URL; only the trace line tells them
  // apart.
  if (err != SYSERR_SUCCESS) {
    TRACE(CorvelStoreLog(), TRACE_LEVEL_DEBUG) << "Could not retrieve Cloud table from Datastore " << cloud_uuid;
    return "";
  }
  if (!cloud) {
    TRACE(CorvelStoreLog(), TRACE_LEVEL_DEBUG) << "Could not retrieve Cloud table from DbView " << cloud_uuid;
    return "";
  }
  return cloud->vcenter_configuration().vcenter_url();
}

bool CorvelInventoryRetrieveVMDiscStatus(Transaction*, const std::string& cloud_uuid) {
  Syserr err;
  std::unique_ptr<Cloud> cloud = ReadConfig<Cloud>(cloud_uuid, &err);
  // A failed read counts as discovery not deactivated and returns false.
  if (!cloud) {
    TRACE(CorvelStoreLog(), TRACE_LEVEL_DEBUG) << "Could not retrieve Cloud table from Datastore " << cloud_uuid;
    return false;
  }
  return cloud->has_vcenter_configuration() &&
         cloud->vcenter_configuration().deactivate_vm_discovery();
}

std::string CorvelRetrieveCloudUuid(Transaction*, const std::string& cloud_name) {
  std::string found;
  // The callback returns false to stop the walk, so the first Cloud with a matching name wins;
  // with no match the result is an empty string.
  if (CorvelForEachStored<Cloud>([&](const Cloud& cloud) {
        if (cloud.name() == cloud_name) found = cloud.uuid();
        return found.empty();
      }) != SYSERR_SUCCESS) {
    TRACE(CorvelStoreLog(), TRACE_LEVEL_DEBUG) << "Could not retrieve Cloud table from Datastore ";
  }
  return found;
}

std::string CorvelRetrieveDiscoveredDcUuid(Transaction*, const std::string& cloud_uuid,
                                           const std::string& datacenter) {
  // The literal DELETE is returned as it is, with no lookup.
  if (datacenter == "DELETE") return "DELETE";
  std::string found;
  if (CorvelForEachStored<CorvelDCRuntime>([&](const CorvelDCRuntime& dc) {
        // The first DC that matches both the cloud and the name wins.
        if (dc.cloud_uuid() == cloud_uuid && dc.name() == datacenter) found = dc.uuid();
        return found.empty();
      }) != SYSERR_SUCCESS) {
    TRACE(CorvelStoreLog(), TRACE_LEVEL_DEBUG) << "Could not retrieve DC table from DbView ";
  }
  return found;
}

void CorvelFreeObjObjRuntime(google::protobuf::Message* obj, google::protobuf::Message* obj_runtime) {
  delete obj;
  delete obj_runtime;
}

// ---------------------------------------------------------------------------------------------
// Identifiers and time

std::string CorvelRetrieveSeVmUuid(int, const CorvelVMRuntime* vm_obj) {
  // Version 2 SE VMs are keyed by the MAC of the vNIC labelled Network adapter 1 with its colons
  // removed, so 00:50:56:aa:bb:cc gives sevm-005056aabbcc; the version is read from the record
  // itself.
  if (vm_obj->se_ver() == 2) {
    const CorvelGuestNicRuntime* first = nullptr;
    for (const auto& nic : vm_obj->guest_nic()) {
      if (nic.label() == "Network adapter 1") first = &nic;  // the last match wins
    }
    if (first != nullptr) {
      std::string mac;
      for (char c : first->mac_addr()) {
        if (c != ':') mac += c;
      }
      std::string uuid = "sevm-" + mac;
      TRACE(CorvelStoreLog(), TRACE_LEVEL_DEBUG) << "Ver 2 SEVM UUID " << uuid;
      return uuid;
    }
  } else {
    // Other versions derive the key from the VM uuid; a version 2 VM without that adapter, or an
    // empty derived key, falls back to the secondary-index search by managed object id.
    std::string uuid = convertuuid("sevm", vm_obj->uuid());
    if (!uuid.empty()) return uuid;
  }
  TRACE(CorvelStoreLog(), TRACE_LEVEL_DEBUG) << "Trying to retrieve SEVM object via managed_object_id";
  std::string key;
  // No datastore, or no hit in the index, gives an empty key, which CorvelCreateSEVMinDbview
  // treats as a failure.
  if (Datastore::g_db_ == nullptr ||
      Datastore::g_db_->GetPkFromSecIdx(CorvelTable<CorvelSEVMRuntime>(), "managed_object_id",
                                        vm_obj->managed_object_id(), &key) != SYSERR_SUCCESS) {
    TRACE(CorvelStoreLog(), TRACE_LEVEL_DEBUG) << " Could not retrive Primary Key for SEVM MOR : " << vm_obj->managed_object_id();
    return "";
  }
  return key;
}

namespace {
// Counts the calls to GET_LATEST_TIME; CorvelTimestampWaits reads it back.
int g_timestamp_waits = 0;
}  // namespace

int CorvelTimestampWaits() { return g_timestamp_waits; }

time_t GET_LATEST_TIME() {
  TRACE(CorvelStoreLog(), TRACE_LEVEL_DEBUG) << "Sleeping 1 sec before retrieiving timestamp : ";
  ++g_timestamp_waits;
  // Books the wait as timestamp work for the meter while the sleep runs.
  kyv::WorkScope waiting(kyv::WorkKind::kTimestampWait);
  // Sleeps two seconds on the kyv clock, then returns the current second minus one. A call that
  // starts at T therefore returns at least T+1.
  kyv::GetClock().Sleep(std::chrono::seconds(2));
  return static_cast<time_t>(kyv::GetClock().NowSeconds() - 1);
}

// Current local time in asctime form, taken from the same clock.
std::string get_curr_local_time() { return kyv::GetClock().LocalAsctime(); }
