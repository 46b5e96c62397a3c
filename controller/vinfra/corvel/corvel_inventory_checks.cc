// Checks that tie a cloud's discovered inventory to the controller's configuration: SE groups
// that name a removed host, cluster or port group; whether the cloud's hosts reach the
// controller; whether the management network exists; port groups of one name on a standard
// and a distributed switch.
#include <glog/logging.h>

#include "platform/common/logger.h"
#include "controller/vinfra/corvel/corvel_common.h"
#include "controller/vinfra/corvel/corvel_events.h"
#include "controller/vinfra/corvel/corvel_globals.h"
#include "controller/vinfra/corvel/corvel_inventory.h"
#include "controller/vinfra/corvel/corvel_service_impl.h"
#include "controller/vinfra/corvel/corvel_vcmgr_call.h"

namespace {

Logger* Log() { return Logger::GetLogger(CORVEL_DEBUG); }

// `dvPGNameClashCheck` gives renamed standard port groups this prefix; `RemoveNwMapNode` strips
// everything up to the first colon to find their index entry under the original name.
constexpr char kVswitchPrefix[] = "vSwitch:";

// Calls `matches(group)` for every stored SE group and raises one event per uuid it reports
// equal to `uuid`. Nothing is written.
void ScanSeGroups(Transaction* txn, const std::string& uuid, const std::string& vcenter,
                  const char* kind_line, EventId event_id,
                  const std::function<std::vector<std::string>(const ServiceEngineGroup&)>& listed) {
  // The keys come from the transaction's view, but each group is read through the global
  // datastore; a group that cannot be read is skipped.
  const std::string table = CorvelTable<ServiceEngineGroup>();
  std::vector<DbIndex> indexes;
  txn->db_view()->GetAllObjects(table, &indexes);
  for (const DbIndex& index : indexes) {
    google::protobuf::Message* cfg = nullptr;
    google::protobuf::Message* rt = nullptr;
    if (Datastore::g_db_ == nullptr ||
        Datastore::g_db_->GetInternal(table, index.key(), &cfg, &rt) != SYSERR_SUCCESS) {
      continue;
    }
    // A record that is not an SE group raises nothing but is still freed, as is every record read.
    if (const auto* group = dynamic_cast<const ServiceEngineGroup*>(cfg)) {
      // One event is raised per matching entry, so a group that lists the uuid twice raises two
      // events.
      for (const std::string& entry : listed(*group)) {
        if (entry != uuid) continue;
        TRACE(Log(), TRACE_LEVEL_DEBUG) << kind_line << uuid << " configured in Se Group : "
                                        << group->name() << " removed from vCenter ";
        CorvelGenSeGroupConfigDelEvent(group->uuid(), event_id, uuid, vcenter);
      }
    }
    CorvelFreeObjObjRuntime(cfg, rt);
  }
}

}  // namespace

void CorvelInventory::CorvelScanSeGroupForHostConfig(Transaction* txn, std::string host_uuid) {
  ScanSeGroups(txn, host_uuid, vcentercloud_uuid_, " Host : ", SE_GROUP_HOST_DEL,
               [](const ServiceEngineGroup& g) {
                 // A group without a host list contributes nothing to match.
                 if (!g.has_vcenter_hosts()) return std::vector<std::string>();
                 const auto& l = g.vcenter_hosts().host_uuids();
                 return std::vector<std::string>(l.begin(), l.end());
               });
}

void CorvelInventory::CorvelScanSeGroupForClusterConfig(Transaction* txn,
                                                        std::string cluster_uuid) {
  ScanSeGroups(txn, cluster_uuid, vcentercloud_uuid_, " Cluster : ", SE_GROUP_CLUSTER_DEL,
               [](const ServiceEngineGroup& g) {
                 if (!g.has_vcenter_clusters()) return std::vector<std::string>();
                 const auto& l = g.vcenter_clusters().cluster_uuids();
                 return std::vector<std::string>(l.begin(), l.end());
               });
}

void CorvelInventory::CorvelScanSeGroupForMgmtNwConfig(Transaction* txn, std::string pg_uuid) {
  ScanSeGroups(txn, pg_uuid, vcentercloud_uuid_, " Network : ", SE_GROUP_MGMT_NW_DEL,
               [](const ServiceEngineGroup& g) {
                 // The management network is a single field, so it is wrapped as a one-element
                 // list.
                 if (!g.has_mgmt_network_uuid()) return std::vector<std::string>();
                 return std::vector<std::string>{g.mgmt_network_uuid()};
               });
}

// ---------------------------------------------------------------------------------------------
// Host connectivity

void CorvelInventory::CorvelCheckHostConnectivity(Transaction* txn, std::string vcenter_url) {
  // One request at a time per cloud: clouds sharing a vCenter are checked each on its own.
  bool& outstanding = outstanding_host_connectivity_request[cloud_uuid_];
  // The flag stays set until `CorvelCheckHostConnectivityRsp` clears it, so any call made in
  // between returns without sending.
  if (outstanding) {
    TRACE(Log(), TRACE_LEVEL_DEBUG) << "Request outstanding vCenter : " << vcenter_url;
    return;
  }
  outstanding = true;
  const std::string table = CorvelTable<CorvelHostRuntime>();
  std::vector<std::pair<std::string, std::string>> keys;
  // The whole host table is read, and hosts of other clouds are filtered out below.
  if (Datastore::g_db_ != nullptr) Datastore::g_db_->GetAll(table, &keys, 0);
  auto* req = new HostReachabilityReq();
  FillAdminCredentials(req->mutable_admin());
  TRACE(Log(), TRACE_LEVEL_DEBUG) << " vCenter : " << vcenter_url;
  for (const auto& key : keys) {
    CorvelHostRuntime* host = nullptr;
    if (CorvelInventoryRetrieveHostinDbview(txn, key.second, &host) != SYSERR_SUCCESS) continue;
    // Only this cloud's hosts are asked about.
    if (host->cloud_uuid() != cloud_uuid_) continue;
    HostAccess* access = req->add_hosts();
    access->set_host_uuid(host->uuid());
    access->set_hostname(host->name());
    TRACE(Log(), TRACE_LEVEL_DEBUG) << "Host UUID : " << host->uuid() << " Host Name : "
                                    << host->name();
  }
  // With no host of this cloud to ask about, nothing is sent and the flag is cleared so that a
  // later call can try again.
  if (req->hosts_size() == 0) {
    delete req;
    outstanding = false;
    return;
  }
  CorvelInventoryCallback_* ctx = NewInventoryCallback(datacenter_uuid_);
  ctx->vcenter_url = vCenter_url_;
  CorvelVcMgrInventoryCall<HostReachabilityReq, HostReachabilityRsp>(
      p_vcenter_mgr_stub_, &vCenterMgrService_Stub::CheckHostReachability, req, ctx,
      &CorvelCheckHostConnectivityRsp);
}

void CorvelCheckHostConnectivityRsp(CorvelInventoryCallback_* ctx) {
  // The flag is cleared before any early return, so a deleted cloud or a failed call never blocks
  // the next check.
  outstanding_host_connectivity_request[ctx->cloud_uuid] = false;
  CorvelInventory* inv = CorvelInventoryOfCall(ctx);
  if (inv == nullptr) return;
  if (ctx->tcp_rpc_controller->Failed()) {
    TRACE(Log(), TRACE_LEVEL_DEBUG) << " RPC error " << ctx->tcp_rpc_controller->error_code();
    CorvelFreeInventoryCall(ctx);
    return;
  }
  auto* rsp = static_cast<HostReachabilityRsp*>(ctx->response);
  // The answer is applied in a transaction of its own, not in the datacenter entry's discovery
  // transaction.
  auto* txn = new Transaction();
  CorvelVcenterRuntime* vcenter = nullptr;
  // Without the vCenter record there is no name for the event, so the answer is dropped and its
  // transaction aborted.
  if (CorvelInventoryRetrieveVcenterinDbview(txn, inv->vcentercloud_uuid_, &vcenter) != SYSERR_SUCCESS) {
    TRACE(Log(), TRACE_LEVEL_DEBUG) << " Could not retrieve vCenter " << inv->vCenter_url_;
    txn->Abort(false);
    CorvelFreeInventoryCall(ctx);
    return;
  }
  const std::string vcenter_name = vcenter->name();
  std::vector<std::string> unreachable;
  for (const HostAccess& access : rsp->hosts()) {
    CorvelHostRuntime* host = nullptr;
    if (CorvelInventoryRetrieveHostinDbview(txn, access.host_uuid(), &host) != SYSERR_SUCCESS) {
      TRACE(Log(), TRACE_LEVEL_DEBUG) << " Host UUID : " << access.host_uuid()
                                      << " Could not retrieve the Host object from Datastore";
      continue;
    }
    if (host->cloud_uuid() != inv->cloud_uuid_) continue;  // another cloud's host
    // Only a host going from accessible to unreachable is reported: a host already marked
    // inaccessible stays out of the event.
    if (!access.reachable() && host->cntlr_accessible()) unreachable.push_back(host->name());
    host->set_cntlr_accessible(access.reachable());
    TRACE(Log(), TRACE_LEVEL_DEBUG) << " Host UUID : " << access.host_uuid() << " Host Name : "
                                    << host->name() << " Accessible : " << access.reachable();
    // A failed write is only logged; the loop goes on and the transaction is still committed.
    const Syserr err = CorvelDbUpdateRuntime(txn, host);
    if (err != SYSERR_SUCCESS) {
      TRACE(Log(), TRACE_LEVEL_DEBUG) << " Syserr value : " << err;
    }
  }
  txn->Commit(false);
  // The event is raised after the commit, so it matches the stored host state.
  if (!unreachable.empty()) CorvelGenVcenterUnreachableHosts(vcenter_name, unreachable);
  // Bad credentials raise both an authentication-failure event and a bad-credentials event, using
  // the inventory's current URL, user name and password.
  if (!rsp->vcenter_access_ok()) {
    TRACE(Log(), TRACE_LEVEL_DEBUG) << "vCenter access not Ok";
    CORVELGenAuthFailure(rsp->status(), rsp->status_string(),
                         CorvelInventoryGetVcenterUsername(ctx->cloud_uuid), ctx->vcenter_url);
    CorvelGenVcenterBadCredentials(inv->vCenter_url_, inv->vCenter_username_,
                                   inv->vCenter_password_);
  }
  CorvelFreeInventoryCall(ctx);
}

// ---------------------------------------------------------------------------------------------
// Management network and port-group names

bool CorvelInventory::CorvelCheckforValidManagementNetwork(Transaction* txn,
                                                           CorvelVcenterRuntime* vcenter) {
  // With read-only access the check passes without looking the network up.
  if (vcenter->privilege() == READ_ACCESS) {
    TRACE(Log(), TRACE_LEVEL_DEBUG) << "READ ACCESS returns true for Management Network";
    return true;
  }
  CorvelNWRuntime* pg = nullptr;
  // Otherwise the management network is valid only when its port-group record can be found in this
  // transaction's view.
  if (CorvelInventoryRetrievePGinDbview(txn, vcenter->management_network(), &pg) != SYSERR_SUCCESS) {
    TRACE(Log(), TRACE_LEVEL_DEBUG) << "Could not retrieve Management Network : "
                                    << vcenter->management_network();
    return false;
  }
  return true;
}

void CorvelInventory::dvPGNameClashCheck(Transaction* txn, std::string nw_name, std::string uuid,
                                         bool dvs) {
  // A name missing from the index has no clash to resolve.
  auto it = nw_map.find(nw_name);
  if (it == nw_map.end()) return;
  const NwNodeSet& nodes = *it->second;
  bool has_dvs = false;
  for (const NetworkNode* node : nodes) has_dvs = has_dvs || node->dvs;
  // A distributed port group renames the standard ones of its name; a standard one is renamed
  // (with its peers) when the name has a distributed port group.
  if (!dvs && !has_dvs) return;
  // Example: "web" indexed as standard a, standard b and distributed c; a call for a (dvs false)
  // finds c, so a and b are both renamed "vSwitch:web". Without c the call returns at the check
  // above.
  const std::string renamed = kVswitchPrefix + nw_name;
  for (const NetworkNode* node : nodes) {
    // Distributed port groups always keep their names; only the standard ones under this name are
    // renamed.
    if (node->dvs || (dvs && node->uuid == uuid)) continue;
    CorvelNWRuntime* pg = nullptr;
    if (CorvelInventoryRetrievePGinDbview(txn, node->uuid, &pg) != SYSERR_SUCCESS) continue;
    pg->set_name(renamed);
    TRACE(Log(), TRACE_LEVEL_DEBUG) << "vSwitch nw : " << nw_name << " changed to : " << renamed;
    // The index stays keyed by the original name, and a failed write is not checked.
    CorvelDbUpdateRuntime(txn, pg);
  }
}
