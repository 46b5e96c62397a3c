// Lookups that find a cloud's inventory or settings.
#include <glog/logging.h>

#include <stdexcept>

#include "platform/common/logger.h"
#include "controller/vinfra/corvel/corvel_common.h"
#include "controller/vinfra/corvel/corvel_inventory.h"
#include "controller/vinfra/corvel/corvel_service_impl.h"

// Scans vcenter_map_ in order and compares each vcentercloud_uuid_ with vc_uuid. The first match
// is stored in *vcenter and the method returns 0. With no match it stores null and returns 1, so
// callers test for a nonzero result.
int CorvelServiceImpl::VICheckVcenter(const std::string& vc_uuid, CorvelInventory** vcenter) {
  for (CorvelInventory* inv : vcenter_map_) {
    if (inv->vcentercloud_uuid_ == vc_uuid) {
      *vcenter = inv;
      return 0;
    }
  }
  *vcenter = nullptr;
  return 1;
}

// Returns the first inventory in vcenter_map_ whose cloud_uuid_ equals cloud_uuid, or null when no
// inventory holds that cloud.
CorvelInventory* CorvelServiceImpl::RetrieveVcenterCloud(std::string cloud_uuid) {
  for (CorvelInventory* inv : vcenter_map_) {
    if (inv->cloud_uuid_ == cloud_uuid) return inv;
  }
  return nullptr;
}

// Both the URL and the datacenter name must match exactly. The same URL with a different
// datacenter gives null.
CorvelInventory* CorvelServiceImpl::RetrieveVcenterCloud(std::string vcenter_url,
                                                         std::string datacenter) {
  for (CorvelInventory* inv : vcenter_map_) {
    if (inv->vCenter_url_ == vcenter_url && inv->datacenter_ == datacenter) return inv;
  }
  return nullptr;
}

namespace {

// A field of the vCenter record with key `key`, read in a transaction of its own; empty when
// the record is missing or `has` says the field is absent.
std::string VcenterField(const std::string& key,
                         bool (CorvelVcenterRuntime::*has)() const,
                         const std::string& (CorvelVcenterRuntime::*get)() const,
                         const char* label) {
  // The transaction is opened here and committed on every path, including a failed lookup, so
  // callers need no transaction of their own.
  auto* txn = new Transaction();
  std::string value;
  CorvelVcenterRuntime* rec = nullptr;
  if (CorvelInventoryRetrieveVcenterinDbview(txn, key, &rec) == SYSERR_SUCCESS &&
      (has == nullptr || (rec->*has)())) {
    value = (rec->*get)();
    TRACE(Logger::GetLogger(CORVEL_DEBUG), TRACE_LEVEL_DEBUG)
        << "vCenter : " << key << label << value;
  }
  txn->Commit(false);
  return value;
}

}  // namespace

// Reads management_network without a presence test, so a found record always yields its getter's
// value. A missing record yields "".
std::string CorvelServiceImpl::RetrieveSeMgmtNw(std::string vCenter_Ip) {
  return VcenterField(vCenter_Ip, nullptr, &CorvelVcenterRuntime::management_network,
                      " Management Nw : ");
}

// Yields the template location only when the record has that field set, and "" otherwise.
std::string CorvelServiceImpl::RetrieveCloneSevm(std::string vCenter_Ip) {
  return VcenterField(vCenter_Ip, &CorvelVcenterRuntime::has_vcenter_template_se_location,
                      &CorvelVcenterRuntime::vcenter_template_se_location, " Se Template : ");
}

// Looks at every VrfContext in the datastore and returns the uuid of the one named "global" that
// belongs to cloud_uuid. Returns "" when none matches.
std::string CorvelServiceImpl::RetrieveGlobalVrfContextUUID(std::string cloud_uuid) {
  TRACE(p_logger_, TRACE_LEVEL_DEBUG) << " ";
  auto* txn = new Transaction();
  const std::string table = CorvelTable<VrfContext>();
  std::vector<DbIndex> indexes;
  const Syserr listed = txn->db_view()->GetAllObjects(table, &indexes);
  // If the table cannot be listed, the transaction is aborted and an exception is thrown, so
  // callers never get "" for that failure.
  if (listed != SYSERR_SUCCESS) {
    txn->Abort(false);
    throw std::runtime_error("cannot list " + table);
  }
  TRACE(p_logger_, TRACE_LEVEL_DEBUG) << "Cloud UUID : " << cloud_uuid;
  std::string found;
  for (const DbIndex& index : indexes) {
    google::protobuf::Message* cfg = nullptr;
    google::protobuf::Message* rt = nullptr;
    const Syserr err = txn->db_view()->GetObjectFromDb(index, &cfg, &rt, false);
    // A record missing between listing and reading is passed over. Any other read error aborts the
    // transaction and throws.
    if (err != SYSERR_SUCCESS && err != SYSERR_DB_OBJ_NOT_FOUND) {
      txn->Abort(false);
      throw std::runtime_error("cannot read " + table + " " + index.key());
    }
    // dynamic_cast of a null cfg gives null, so objects without a VrfContext configuration half
    // are skipped.
    if (const auto* vrf = dynamic_cast<const VrfContext*>(cfg)) {
      TRACE(p_logger_, TRACE_LEVEL_DEBUG) << "Vrf Context UUID : " << vrf->uuid() << " Name : "
                                          << vrf->name() << "Cloud UUID : " << vrf->cloud_uuid();
      if (vrf->name() == "global" && vrf->cloud_uuid() == cloud_uuid) found = vrf->uuid();
    }
    // Both halves are freed on every pass, including the match, which is why the uuid was copied
    // into found first.
    CorvelFreeObjObjRuntime(cfg, rt);
    // Stops at the first match, so later records named "global" for the same cloud are never read.
    if (!found.empty()) break;
  }
  TRACE(p_logger_, TRACE_LEVEL_DEBUG) << "Default VRF : " << found;
  txn->Commit(false);
  return found;
}
