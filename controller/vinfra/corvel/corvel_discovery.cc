// Discovery of a cloud's datacenter: one vCenter manager call per phase (datacenter details,
// hosts, clusters, port groups), each answer written inside the datacenter's transaction; the
// monitors after the port groups; completion once the first VM resynchronisation has been
// applied. A failed phase is retried alone on the inventory's 20 s timer, without limit.
#include <glog/logging.h>

#include <set>

#include "platform/common/logger.h"
#include "controller/vinfra/corvel/corvel_common.h"
#include "controller/vinfra/corvel/corvel_config_watchers.h"
#include "controller/vinfra/corvel/corvel_events.h"
#include "controller/vinfra/corvel/corvel_globals.h"
#include "controller/vinfra/corvel/corvel_input_limits.h"
#include "controller/vinfra/corvel/corvel_inventory.h"
#include "controller/vinfra/corvel/corvel_service_impl.h"
#include "controller/vinfra/corvel/corvel_vcmgr_call.h"
#include "platform/common/work_meter.h"
#include "platform/svc/svc_timer.h"

namespace {

Logger* Log() { return Logger::GetLogger(CORVEL_DEBUG); }

// Function-local counter shared by every inventory in the process: the first call returns 1, the
// next 2, and so on, so each discovery pass started by CorvelRetrieveDCDetails gets a number no
// earlier pass had.
uint64_t NextDiscoveryPass() {
  static uint64_t last = 0;
  return ++last;
}

// What tells the phases apart on their failure path.
struct PhaseFailure {
  // The test fault that PhaseCallFailed consults; with it armed, a successful call still takes the
  // failure path.
  FAULT_API_TYPE fault;
  // Passed to CorvelGenDiscFailureEvent with the vCenter cloud uuid.
  const char* phase_name;  // of the failure event
  // Logged by OnPhaseFailure right after the retry is armed.
  const char* retry_line;
  // When true, OnPhaseFailure sets the vCenter record to VCENTER_DISCOVERY_FAILURE in its own
  // committed transaction; only the datacenter-details phase leaves it alone.
  bool marks_vcenter_failed;
  // Adds a trace of the vCenter URL on failure; true only for kDcDetailsFailure.
  bool is_dc_details;
};

const PhaseFailure kDcDetailsFailure{DISC_DCDETAILS_ERR, "Datacenter Details",
                                     "Retrying CorvelRetrieveDCDetails() in a while.....", false,
                                     true};
const PhaseFailure kHostsFailure{DISC_HOST_ERR, "Hosts",
                                 "Retrying CorvelInventoryHosts() in a while.....", true, false};
const PhaseFailure kClustersFailure{DISC_CLUSTER_ERR, "Clusters",
                                    "Retrying CorvelInventoryClusters() in a while.....", true,
                                    false};
const PhaseFailure kPGsFailure{DISC_PG_ERR, "Networks",
                               "Retrying CorvelInventoryPGs() in a while.....", true, false};

// True when the phase's call failed: the controller reports failure, the answer is not a
// success, or the phase's test fault is armed.
template <typename Rsp>
bool PhaseCallFailed(CorvelInventoryCallback_* ctx, const Rsp* rsp, FAULT_API_TYPE fault) {
  // Short-circuits: when the controller or the answer already reports failure, the fault injection
  // is not consulted.
  if (ctx->tcp_rpc_controller->Failed() || rsp->status() != CORVEL_SUCCESS) return true;
  // Out-parameter that CheckForFaultInject requires; its value is ignored here.
  VCENTER_MGR_STATUS status = SEVM_SUCCESS;
  return CorvelGlobals::corvel_service()->CheckForFaultInject(fault, &status);
}

// The failure path shared by the phases: events, the vCenter record marked failed (hosts,
// clusters, port groups), `retry` armed for 20 s from now, the context freed. The datacenter's
// state is left alone, so the retried answer passes the state check.
template <typename Rsp>
void OnPhaseFailure(CorvelInventory* inv, CorvelInventoryCallback_* ctx, const Rsp* rsp,
                    const PhaseFailure& phase, std::function<void()> retry) {
  TRACE(Log(), TRACE_LEVEL_DEBUG) << " RPC error " << ctx->tcp_rpc_controller->error_code();
  TRACE(Log(), TRACE_LEVEL_DEBUG) << " rsp->status() " << rsp->status();
  if (phase.is_dc_details) {
    TRACE(Log(), TRACE_LEVEL_DEBUG) << " Could not retrieve Inventory for : " << ctx->vcenter_url;
  }
  CORVELGenAuthFailure(rsp->status(), rsp->status_string(),
                       CorvelInventoryGetVcenterUsername(ctx->cloud_uuid), ctx->vcenter_url);
  // Done before the retry is armed, so the record shows the failure for the whole wait.
  if (phase.marks_vcenter_failed) inv->UpdateVcenterFailure();
  inv->ArmDiscoveryRetry(std::move(retry));
  TRACE(Log(), TRACE_LEVEL_DEBUG) << phase.retry_line;
  CorvelGenDiscFailureEvent(inv->vcentercloud_uuid_, phase.phase_name);
  // Freed last, after every read of ctx and of the answer above; the retry closure holds its own
  // copies and never touches ctx.
  CorvelFreeInventoryCall(ctx);
}

// A listing phase (hosts, clusters, port groups): how its answer is stored.
template <typename Rsp, typename Record>
struct ListPhase {
  const PhaseFailure* failure;
  // The datacenter entry's discovery_state the answer must find; CorvelRetrieveDcTxn drops the
  // answer otherwise. It also picks the request a failure retries.
  DCDiscoveryState expected;
  // The state CorvelUpdateDCInventoryState writes when the answer commits, i.e. the one the next
  // phase's answer will expect.
  DCDiscoveryState next;
  EventId progress_event;
  // Logged when the answer lists no items, before the table refresh.
  const char* zero_line;
  // Table whose existing objects for this cloud are refreshed when the answer is empty.
  std::string table;
  // Getter on the answer that yields the phase's list, called through a pointer to member.
  const google::protobuf::RepeatedPtrField<Record>& (Rsp::*list)() const;
  // Creates or updates the record of `item`; *out receives the stored record (or stays null).
  Syserr (*store)(CorvelInventory*, Transaction*, const Record& item, Record** out);
  // Adds the element's uuid to the datacenter record; called for each accepted element, even when
  // the store hands back no record.
  void (*add_ref)(CorvelDCRuntime*, const std::string&);
  // Runs for each record the store handed back, after its cloud uuid is set; may be null.
  void (*stored)(CorvelInventory*, Transaction*, Record*);
  // Lines logged when the phase commits; the last one is followed by the datacenter's name.
  std::vector<const char*> commit_lines;
  // True only for the port groups; the line then names the stored datacenter record instead of the
  // map entry.
  bool name_from_record;  // the datacenter record's name rather than the entry's
  void (CorvelInventory::*next_request)(std::string);  // null: the port-group phase ends it
};

// Handles the answer of one listing phase: failure path and retry, the datacenter's shared
// transaction, the per-element store and refs, the state advance, the commit, then the next
// phase's request or the completion check.
template <typename Rsp, typename Record>
void ApplyListPhase(CorvelInventoryCallback_* ctx, const ListPhase<Rsp, Record>& phase) {
  CorvelInventory* inv = CorvelInventoryOfPhaseCall(ctx);
  // No inventory for this call: nothing is read from ctx and nothing is done.
  if (inv == nullptr) return;
  auto* rsp = static_cast<Rsp*>(ctx->response);
  // Copied because the retry closure outlives ctx, which OnPhaseFailure frees.
  const std::string dc_uuid = ctx->dc_uuid;
  if (PhaseCallFailed(ctx, rsp, phase.failure->fault)) {
    void (CorvelInventory::*request)(std::string) = nullptr;
    // The retry repeats the phase's own request: DC_DISC_HOST retries hosts, DC_DISC_CLUSTER
    // clusters, and any other expected state (here only DC_DISC_PG) the port groups.
    switch (phase.expected) {
      case DC_DISC_HOST: request = &CorvelInventory::CorvelInventoryHosts; break;
      case DC_DISC_CLUSTER: request = &CorvelInventory::CorvelInventoryClusters; break;
      default: request = &CorvelInventory::CorvelInventoryPGs; break;
    }
    // The closure keeps inv as a raw pointer and dc_uuid by value.
    OnPhaseFailure(inv, ctx, rsp, *phase.failure,
                   [inv, request, dc_uuid] { (inv->*request)(dc_uuid); });
    return;
  }
  if (phase.expected == DC_DISC_PG) {
    // The port groups take the cloud's current global VRF context.
    try {
      // On an exception the field keeps its previous value, and StorePG below uses that one for
      // every port group.
      inv->default_vrf_context_uuid_ =
          inv->p_corvel_service_->RetrieveGlobalVrfContextUUID(inv->cloud_uuid_);
    } catch (const std::exception&) {
      TRACE(Log(), TRACE_LEVEL_DEBUG) << "Not able to retrieve VrfContext UUID";
    }
  }
  DbView* view = nullptr;
  CorvelDCRuntime* dc_obj = nullptr;
  Transaction* txn = nullptr;
  // True means failure; on success view, dc_obj and txn point into the datacenter's open
  // transaction.
  if (CorvelRetrieveDcTxn(inv, dc_uuid, phase.expected, &view, &dc_obj, &txn)) {
    TRACE(Log(), TRACE_LEVEL_DEBUG) << "CorvelRetrieveDcTxn() error ";
    // The answer is dropped. When nothing else of the pass is in flight, discovery of the
    // cloud stops until started again from outside: its slot goes to the next cloud.
    if (inv->DiscoveryPassIdle()) inv->p_corvel_service_->ReleaseDiscoverySlot(inv);
    CorvelFreeInventoryCall(ctx);
    return;
  }
  const auto& items = (rsp->*phase.list)();
  for (const Record& element : items) {
    // An element failing the input check is logged and skipped: it is neither stored nor
    // referenced from the datacenter record.
    if (const std::string refused = CorvelCheckInput(element); !refused.empty()) {
      CorvelLogRefusedInput("discovery answer", element, refused);
      continue;
    }
    Record* obj = nullptr;
    // The status is not checked; only whether a record came back decides what follows.
    phase.store(inv, txn, element, &obj);
    // Done before the null check, so a refused store still leaves the uuid referenced by the
    // datacenter.
    phase.add_ref(dc_obj, element.uuid());
    if (obj == nullptr) continue;
    obj->set_cloud_uuid(inv->cloud_uuid_);
    CorvelDbUpdateRuntime(txn, obj);
    if (phase.stored != nullptr) phase.stored(inv, txn, obj);
  }
  // An empty answer stores nothing; the table's existing objects for this cloud are refreshed
  // instead, as the zero line says.
  if (items.empty()) {
    TRACE(Log(), TRACE_LEVEL_DEBUG) << phase.zero_line;
    CorvelInventoryRefreshTableObjects(phase.table, txn, inv->cloud_uuid_, inv->vCenter_url_,
                                       inv->vCenter_username_);
  }
  // Written after the loop so the record carries every ref the loop added.
  CorvelDbUpdateRuntime(txn, dc_obj);
  // Reports how many elements the answer listed, including any refused by the input check.
  CorvelGenDiscProgressEvent(txn, ctx->cloud_uuid, phase.progress_event, items.size());
  TRACE(Log(), TRACE_LEVEL_DEBUG) << " Scanning through the Datacenters and issuing DbUpdate ";
  CorvelDatacenter* entry = inv->_p_inventory_dc_;
  if (entry != nullptr) {
    CorvelUpdateDCInventoryState(dc_obj, entry, txn, phase.next);
    // For the port groups the stored record's name, which the details phase copied from the
    // vCenter manager's answer.
    const std::string name = phase.name_from_record ? dc_obj->name() : entry->dc_name;
    // Only the last line gets the name; e.g. the clusters phase logs "Completed DC_DISC_CLUSTER
    // for Datacenter : " alone, then "Initiating DC_DISC_VM for Datacenter :" followed by the
    // name.
    for (size_t i = 0; i < phase.commit_lines.size(); ++i) {
      TRACE(Log(), TRACE_LEVEL_DEBUG)
          << phase.commit_lines[i] << (i + 1 == phase.commit_lines.size() ? name : "");
    }
    // Cleared so the next phase's CorvelRetrieveDcTxn opens a fresh transaction; this one is
    // committed through the local txn just below.
    entry->txn = nullptr;
  }
  txn->Commit(false);
  // Hosts chain to clusters and clusters to port groups; the port-group phase has no next request
  // and runs the completion check instead.
  if (phase.next_request != nullptr) {
    (inv->*phase.next_request)(dc_uuid);
  } else {
    // A separate transaction, since the datacenter's was committed above.
    auto* done_txn = new Transaction();
    inv->CorvelCheckforInventoryComplete(done_txn);
    done_txn->Commit(false);
  }
  CorvelFreeInventoryCall(ctx);
}

// Hosts are the only records stored with the inventory's vCenter URL.
Syserr StoreHost(CorvelInventory* inv, Transaction* txn, const CorvelHostRuntime& host,
                 CorvelHostRuntime** out) {
  return CorvelCreateHostinDbView(txn, host.uuid(), inv->vCenter_url_, host, out, true);
}

Syserr StoreCluster(CorvelInventory*, Transaction* txn, const CorvelClusterRuntime& cluster,
                    CorvelClusterRuntime** out) {
  return CorvelCreateClusterinDbView(txn, cluster.uuid(), cluster, out, true);
}

Syserr StorePG(CorvelInventory* inv, Transaction* txn, const CorvelNWRuntime& pg,
               CorvelNWRuntime** out) {
  // Each port group is stored with the VRF context read at the start of the phase and with the
  // inventory's management network.
  return CorvelCreatePGinDbView(txn, pg.uuid(), pg, inv->default_vrf_context_uuid_, out,
                                inv->vswitch_mgmt_nw, true);
}

// Runs after the record has its cloud uuid: registers the port group by name, uuid and switch in
// the inventory's network map, then runs the name-clash check in the same transaction.
void IndexPG(CorvelInventory* inv, Transaction* txn, CorvelNWRuntime* pg) {
  inv->InsertNwMapNode(pg->name(), pg->uuid(), pg->dvs());
  inv->dvPGNameClashCheck(txn, pg->name(), pg->uuid(), pg->dvs());
}

// Built once, on first use. Hosts expect DC_DISC_HOST, which CorvelRetrieveDCDetails sets on the
// map entry, and move the datacenter to DC_DISC_CLUSTER.
const ListPhase<VIGetHostRsp, CorvelHostRuntime>& HostsPhase() {
  static const ListPhase<VIGetHostRsp, CorvelHostRuntime> phase{
      &kHostsFailure,
      DC_DISC_HOST,
      DC_DISC_CLUSTER,
      VINFRA_DISC_HOST,
      " Zero Hosts received. Updating timestamp on the  existing Host objects in datastore ",
      CorvelTable<CorvelHostRuntime>(),
      &VIGetHostRsp::host_list,
      &StoreHost,
      &CorvelUpdateDCHostRef,
      nullptr,
      {"Commiting the transaction for Datacenter : "},
      false,
      &CorvelInventory::CorvelInventoryClusters};
  return phase;
}

// Clusters expect DC_DISC_CLUSTER and move the datacenter to DC_DISC_PG, then request the port
// groups.
const ListPhase<VIGetClusterRsp, CorvelClusterRuntime>& ClustersPhase() {
  static const ListPhase<VIGetClusterRsp, CorvelClusterRuntime> phase{
      &kClustersFailure,
      DC_DISC_CLUSTER,
      DC_DISC_PG,
      VINFRA_DISC_CLUSTER,
      " Zero Clusters received. Updating timestamp on the  existing Cluster objects in datastore ",
      CorvelTable<CorvelClusterRuntime>(),
      &VIGetClusterRsp::cluster_list,
      &StoreCluster,
      &CorvelUpdateDCClusterRef,
      nullptr,
      {"Completed DC_DISC_CLUSTER for Datacenter : ", "Initiating DC_DISC_VM for Datacenter :"},
      false,
      &CorvelInventory::CorvelInventoryPGs};
  return phase;
}

// Port groups expect DC_DISC_PG, move to DC_DISC_VM, index each stored record, and end the phase
// chain.
const ListPhase<VIGetPGRsp, CorvelNWRuntime>& PGsPhase() {
  static const ListPhase<VIGetPGRsp, CorvelNWRuntime> phase{
      &kPGsFailure,
      DC_DISC_PG,
      DC_DISC_VM,
      VINFRA_DISC_NW,
      " Zero Portgroups received. Updating timestamp on the  existing NW objects in datastore ",
      CorvelTable<CorvelNWRuntime>(),
      &VIGetPGRsp::pg_list,
      &StorePG,
      &CorvelUpdateDCPGRef,
      &IndexPG,
      {"Completing DC_DISC_VM for Datacenter :"},
      true,
      nullptr};
  return phase;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Requests

void CorvelInventory::CorvelRetrieveDCDetails(long start_timestamp) {
  // Starts a pass at the first phase; the request and the context go to CorvelVcMgrInventoryCall,
  // and the answer arrives in CorvelRetrieveDCDetailsRsp.
  auto* req = new VIGetDCDetailsReq();
  FillAdminCredentials(req->mutable_admin());
  req->set_datacenter(datacenter_uuid_);
  req->set_cloud_uuid(cloud_uuid_);
  TRACE(Log(), TRACE_LEVEL_DEBUG) << " RETRIEVING DATACENTER DETAILS FOR DC : " << datacenter_uuid_;
  // A new pass: the previous one's retry never runs and its late answers change nothing.
  vcenter_disc_retry_timer_->Stop();
  disc_pass_ = NextDiscoveryPass();
  // Reset before NewPhaseCallback builds the first context of the new pass.
  phase_requests_outstanding_ = 0;
  CorvelInventoryCallback_* ctx = NewPhaseCallback(datacenter_uuid_);
  // Kept for the whole pass: a failed details call retries with this same value, and
  // CorvelInventoryComplete passes it to the stale-entry check.
  disc_start_timestamp = start_timestamp;
  TRACE(Log(), TRACE_LEVEL_DEBUG) << "Discovery State Time stamp : " << disc_start_timestamp;
  CorvelVcMgrInventoryCall<VIGetDCDetailsReq, VIGetDCDetailsRsp>(
      p_vcenter_mgr_stub_, &vCenterMgrService_Stub::GetDCDetails, req, ctx,
      &CorvelRetrieveDCDetailsRsp);
  // The hosts answer is accepted only in DC_DISC_HOST; the details answer itself is not checked
  // against any state.
  if (_p_inventory_dc_ != nullptr) _p_inventory_dc_->discovery_state = DC_DISC_HOST;
}

void CorvelInventory::CorvelInventoryHosts(std::string dc_uuid) {
  auto* req = new VIGetHostReq();
  FillAdminCredentials(req->mutable_admin());
  // Of the four requests, only the hosts request carries the management network.
  req->set_management_network(vswitch_mgmt_nw);
  req->set_datacenter(dc_uuid);
  req->set_cloud_uuid(cloud_uuid_);
  CorvelVcMgrInventoryCall<VIGetHostReq, VIGetHostRsp>(
      p_vcenter_mgr_stub_, &vCenterMgrService_Stub::GetHosts, req, NewPhaseCallback(dc_uuid),
      &CorvelInventoryHostsResp);
}

void CorvelInventory::CorvelInventoryClusters(std::string dc_uuid) {
  auto* req = new VIGetClusterReq();
  FillAdminCredentials(req->mutable_admin());
  req->set_datacenter(dc_uuid);
  req->set_cloud_uuid(cloud_uuid_);
  CorvelVcMgrInventoryCall<VIGetClusterReq, VIGetClusterRsp>(
      p_vcenter_mgr_stub_, &vCenterMgrService_Stub::GetClusters, req,
      NewPhaseCallback(dc_uuid), &CorvelInventoryClustersResp);
}

void CorvelInventory::CorvelInventoryPGs(std::string dc_uuid) {
  auto* req = new VIGetPGReq();
  FillAdminCredentials(req->mutable_admin());
  req->set_datacenter(dc_uuid);
  req->set_cloud_uuid(cloud_uuid_);
  CorvelVcMgrInventoryCall<VIGetPGReq, VIGetPGRsp>(
      p_vcenter_mgr_stub_, &vCenterMgrService_Stub::GetPortGroups, req,
      NewPhaseCallback(dc_uuid), &CorvelInventoryPGsRsp);
}

// ---------------------------------------------------------------------------------------------
// Answers

void CorvelRetrieveDCDetailsRsp(CorvelInventoryCallback_* ctx) {
  // Answer of the first phase: stores the datacenter record, links it to the vCenter record,
  // checks the network limit, then starts the hosts phase.
  CorvelInventory* inv = CorvelInventoryOfPhaseCall(ctx);
  if (inv == nullptr) return;
  auto* rsp = static_cast<VIGetDCDetailsRsp*>(ctx->response);
  if (PhaseCallFailed(ctx, rsp, kDcDetailsFailure.fault)) {
    // The retry keeps the pass's original start timestamp instead of taking a new one.
    const long ts = inv->disc_start_timestamp;
    OnPhaseFailure(inv, ctx, rsp, kDcDetailsFailure,
                   [inv, ts] { inv->CorvelRetrieveDCDetails(ts); });
    return;
  }
  if (const std::string refused = CorvelCheckInput(rsp->dc_info()); !refused.empty()) {
    // Nothing of the datacenter is stored; it is asked for again like after a failed call.
    CorvelLogRefusedInput("discovery answer", rsp->dc_info(), refused);
    const long ts = inv->disc_start_timestamp;
    OnPhaseFailure(inv, ctx, rsp, kDcDetailsFailure,
                   [inv, ts] { inv->CorvelRetrieveDCDetails(ts); });
    return;
  }
  // The transaction is always committed on the paths below, including the early ones.
  auto* txn = new Transaction();
  CorvelVcenterRuntime* vcenter = nullptr;
  if (GetObjectFromDatastore<google::protobuf::Message, CorvelVcenterRuntime>(
          txn, CorvelTable<CorvelVcenterRuntime>(), ctx->cloud_uuid, nullptr, &vcenter) !=
          SYSERR_SUCCESS ||
      vcenter == nullptr) {
    TRACE(Log(), TRACE_LEVEL_DEBUG) << " Could not retrieve vCenter " << ctx->cloud_uuid;
    txn->Commit(false);
    // Discovery of this cloud stops for good: its slot goes to the next cloud.
    inv->p_corvel_service_->ReleaseDiscoverySlot(inv);
    CorvelFreeInventoryCall(ctx);
    return;
  }
  const CorvelDCRuntime& info = rsp->dc_info();
  TRACE(Log(), TRACE_LEVEL_DEBUG) << " DC UUID : " << info.uuid();
  // Only these three fields are used when the record is created; the full answer is copied in
  // below.
  VIDCInfo dcinfo;
  dcinfo.set_managed_object_id(info.managed_object_id());
  dcinfo.set_name(info.name());
  dcinfo.set_uuid(info.uuid());
  CorvelDCRuntime* dc_obj = nullptr;
  if (CorvelCreateDCinDbview(txn, info.uuid(), dcinfo, &dc_obj) != SYSERR_SUCCESS) {
    TRACE(Log(), TRACE_LEVEL_DEBUG) << " Datacenter : " << info.uuid() << " not present in Datastore ";
    txn->Commit(false);
    inv->p_corvel_service_->ReleaseDiscoverySlot(inv);
    CorvelFreeInventoryCall(ctx);
    return;
  }
  TRACE(Log(), TRACE_LEVEL_DEBUG) << " Datacenter : " << info.uuid() << " already present in Datastore ";

  // The interest lists survive a rediscovery; everything else comes from the answer. The
  // network list is the answer's, then the stored ones it does not hold already and whose
  // record still exists (one removed meanwhile would otherwise stay listed for good).
  auto interested_vms = dc_obj->interested_vms();
  // Saved before CopyFrom, which replaces the whole record with the answer, interest lists
  // included.
  auto interested_nws = dc_obj->interested_nws();
  auto interested_hosts = dc_obj->interested_hosts();
  for (const auto& e : interested_vms) TRACE(Log(), TRACE_LEVEL_DEBUG) << "VM : " << e.interested_uuid();
  for (const auto& e : interested_nws) TRACE(Log(), TRACE_LEVEL_DEBUG) << "NW : " << e.interested_uuid();
  for (const auto& e : interested_hosts) {
    TRACE(Log(), TRACE_LEVEL_DEBUG) << "Host : " << e.interested_uuid();
  }
  // Likewise saved, for the merge of network uuids below.
  auto stored_nws = dc_obj->nw_uuids();
  dc_obj->CopyFrom(info);
  for (const auto& e : interested_vms) *dc_obj->add_interested_vms() = e;
  for (const auto& e : interested_nws) *dc_obj->add_interested_nws() = e;
  for (const auto& e : interested_hosts) *dc_obj->add_interested_hosts() = e;
  // Example: answer lists {a, b}; stored {b, c, d}, where d's port-group record no longer exists.
  // b is already present, d fails the lookup, c is appended: result {a, b, c}.
  std::set<std::string> present(dc_obj->nw_uuids().begin(), dc_obj->nw_uuids().end());
  for (const auto& nw : stored_nws) {
    CorvelNWRuntime* pg = nullptr;
    if (present.count(nw) != 0 || CorvelInventoryRetrievePGinDbview(txn, nw, &pg) != SYSERR_SUCCESS) {
      continue;
    }
    present.insert(nw);
    dc_obj->add_nw_uuids(nw);
  }
  // Both fields get the inventory's cloud uuid, overriding whatever the answer held.
  dc_obj->set_vcenter_uuid(inv->cloud_uuid_);
  dc_obj->set_cloud_uuid(inv->cloud_uuid_);
  // Keyed by the uuid the request was sent for, not by the uuid in the answer.
  txn->db_view()->DbUpdate(DbIndex(CorvelTable<CorvelDCRuntime>(), ctx->dc_uuid), nullptr, dc_obj,
                           false, false, false);
  CorvelUpdateVcenterDCRef(vcenter, ctx->dc_uuid);

  bool limit = false;
  // While the vCenter is resyncing the limit is not checked, so a resync always proceeds to hosts.
  if (vcenter->inventory_state() != VCENTER_DISCOVERY_RESYNCING &&
      VICheckCorvelNWRuntimeLimit(info.nw_uuids_size()) != 0) {
    TRACE(Log(), TRACE_LEVEL_DEBUG) << "CorvelNWRuntime Table limit reached";
    vcenter->set_inventory_state(VCENTER_DISCOVERY_OBJECT_LIMIT_REACHED);
    limit = true;
  }
  // The vCenter record is written whether or not the limit state was set.
  txn->db_view()->DbUpdate(DbIndex(CorvelTable<CorvelVcenterRuntime>(), ctx->cloud_uuid), nullptr,
                           vcenter, false, false, false);
  txn->Commit(false);
  if (limit) {
    // Discovery of this cloud stops here; its slot goes to the next cloud.
    inv->p_corvel_service_->ReleaseDiscoverySlot(inv);
  } else {
    inv->CorvelInventoryHosts(ctx->dc_uuid);
  }
  CorvelFreeInventoryCall(ctx);
}

void CorvelInventoryHostsResp(CorvelInventoryCallback_* ctx) { ApplyListPhase(ctx, HostsPhase()); }

void CorvelInventoryClustersResp(CorvelInventoryCallback_* ctx) {
  ApplyListPhase(ctx, ClustersPhase());
}

void CorvelInventoryPGsRsp(CorvelInventoryCallback_* ctx) { ApplyListPhase(ctx, PGsPhase()); }

// ---------------------------------------------------------------------------------------------
// The datacenter's transaction

bool CorvelRetrieveDcTxn(CorvelInventory* inventory, const std::string& dc_uuid,
                         DCDiscoveryState expected, DbView** view, CorvelDCRuntime** dc_obj,
                         Transaction** txn) {
  // Returns true on any failure, false when the outputs are set. On the two early failures the
  // outputs are left untouched.
  CorvelDatacenter* entry = CorvelInventoryRetrieveDCmapObjectUuid(inventory, dc_uuid);
  if (entry == nullptr) {
    TRACE(Log(), TRACE_LEVEL_DEBUG) << " dc_map_obj == null for Datacenter :" << dc_uuid;
    return true;
  }
  // A late or repeated answer whose phase the datacenter has already left, or not yet reached,
  // ends here.
  if (entry->discovery_state != expected) {
    TRACE(Log(), TRACE_LEVEL_DEBUG) << " DC Map discovery state not == " << expected
                                    << " It is -> " << entry->discovery_state;
    return true;
  }
  const DbIndex index(CorvelTable<CorvelDCRuntime>(), dc_uuid);
  // The first phase answer of a datacenter opens a transaction and caches its subtree for writing;
  // later phases reuse the one stored on the entry until ApplyListPhase clears it.
  if (entry->txn == nullptr) {
    auto* fresh = new Transaction();
    TRACE(Log(), TRACE_LEVEL_DEBUG) << "Datacenter : " << dc_uuid;
    const int rc = fresh->db_view()->CacheSubTree(index, {}, DIRECTION_DOWN, "w");
    if (rc != 0) {
      TRACE(Log(), TRACE_LEVEL_DEBUG)
          << " Could not retrieve CacheSubTree() for Datacenter table entry. Error" << rc;
      fresh->Abort(false);
      *txn = nullptr;
      return true;
    }
    entry->txn = fresh;
  }
  CorvelDCRuntime* record = nullptr;
  if (GetObjectFromCachedView<google::protobuf::Message, CorvelDCRuntime>(
          entry->txn, index.table(), dc_uuid, nullptr, &record) != SYSERR_SUCCESS ||
      record == nullptr) {
    TRACE(Log(), TRACE_LEVEL_DEBUG) << " Datacenter " << dc_uuid << " Not found in Datastore";
    // The shared transaction is abandoned, so the next answer for this datacenter starts a new
    // one.
    entry->txn->Abort(false);
    entry->txn = nullptr;
    *txn = nullptr;
    return true;
  }
  *view = entry->txn->db_view();
  *dc_obj = record;
  *txn = entry->txn;
  return false;
}

// ---------------------------------------------------------------------------------------------
// End of the port groups, completion, failure, timestamps

void CorvelInventory::CorvelCheckforInventoryComplete(Transaction* txn) {
  // Reached at the end of the port-group phase. The vCenter record is only rewritten here; the
  // monitors start whether or not it was found.
  CorvelVcenterRuntime* vcenter = nullptr;
  if (CorvelInventoryRetrieveVcenterinDbview(txn, vcentercloud_uuid_, &vcenter) == SYSERR_SUCCESS) {
    CorvelDbUpdateRuntime(txn, vcenter);
  }
  TRACE(Log(), TRACE_LEVEL_DEBUG) << "Starting VM/Resource/Performance Monitors";
  CorvelStartPerfMonitor();
  CorvelStartGlobalVMNotif();
  CorvelStartGlobalResourceNotif();
}

// Finishes a pass: sets the vCenter record's progress, inventory state and connector status,
// generates the completion event, drops stale entries older than the pass, and hands the slot to
// throttled clouds.
void CorvelInventory::CorvelInventoryComplete(Transaction* txn) {
  // Without a datacenter entry (its datacenter was deleted) discovery is not complete.
  if (_p_inventory_dc_ == nullptr || _p_inventory_dc_->discovery_state != DC_DISC_COMPLETE) return;
  CorvelVcenterRuntime* vcenter = nullptr;
  std::string mgmt_nw;
  if (CorvelInventoryRetrieveVcenterinDbview(txn, vcentercloud_uuid_, &vcenter) == SYSERR_SUCCESS) {
    mgmt_nw = vcenter->management_network();
    vcenter->set_progress(100);
    vcenter->set_inventory_progress(CorvelRetrieveDiscoveryStateString(DISCOVERY_COMPLETE));
    // Failure by default; only a valid management network without per-tenant VRF reaches the
    // placement-ready state.
    CloudState cloud_state = CLOUD_STATE_FAILED;
    CloudConnectorState cc_state = CC_STATE_CONFIG_FAILED;
    if (CorvelCheckforValidManagementNetwork(txn, vcenter)) {
      SystemConfiguration sysconf;
      // Without a global configuration object sysconf stays empty, so tenant_vrf reads false and
      // the plain complete state is chosen.
      if (SysConfObject::g_sysconf_obj_ != nullptr) {
        sysconf.CopyFrom(SysConfObject::g_sysconf_obj_->config());
      }
      if (sysconf.has_global_tenant_config() &&
          sysconf.global_tenant_config().has_tenant_vrf() &&
          sysconf.global_tenant_config().tenant_vrf()) {
        vcenter->set_inventory_state(VCENTER_DISCOVERY_COMPLETE_PER_TENANT_IP_ROUTE);
        TRACE(Log(), TRACE_LEVEL_DEBUG) << "Setting CloudConnectorStatus : CC_STATE_CONFIG_FAILED";
      } else {
        vcenter->set_inventory_state(VCENTER_DISCOVERY_COMPLETE);
        TRACE(Log(), TRACE_LEVEL_DEBUG) << "Setting CloudConnectorStatus : CC_STATE_PLACEMENT_READY";
        cloud_state = CLOUD_STATE_PLACEMENT_READY;
        cc_state = CC_STATE_PLACEMENT_READY;
      }
    } else {
      vcenter->set_inventory_state(VCENTER_DISCOVERY_COMPLETE_NO_MGMT_NW);
      TRACE(Log(), TRACE_LEVEL_DEBUG) << "Setting CloudConnectorStatus : CC_STATE_CONFIG_FAILED";
    }
    CorvelDbUpdateCloudConnectorStatus(cloud_state, cc_state, vcentercloud_uuid_,
                                       IMG_STATE_UNKNOWN, "", "");
    // Set in all three outcomes, even when the connector status is config-failed.
    vcenter->set_vcenter_connected(true);
    CorvelDbUpdateRuntime(txn, vcenter);
  }
  // From here on the steps run even when the vCenter lookup failed; vcenter is then null and
  // mgmt_nw empty.
  CorvelUpdateInterestedObjects(txn);
  CorvelGenDiscCompleteEvent(txn, vcenter);
  TRACE(Log(), TRACE_LEVEL_DEBUG)
      << "Checking the datastore tables to see if we need to delete any stale entries";
  TRACE(Log(), TRACE_LEVEL_DEBUG) << "Discovery State Time stamp : " << disc_start_timestamp;
  const std::map<std::string, bool> none;
  auto remove_stale = [&](const std::string& table) {
    CorvelInventoryCheckforDelete(table, txn, disc_start_timestamp, cloud_uuid_, false, false,
                                  none);
  };
  // Entries of this cloud not refreshed since disc_start_timestamp are removed: clusters, then
  // networks (in APIC mode removed by management network instead), then hosts, and VMs and SE VMs
  // only when inventory_flush is set.
  remove_stale(CorvelTable<CorvelClusterRuntime>());
  if (apic_mode) {
    VIRemovedDiscoveredNetworksApicMode(mgmt_nw);
  } else {
    remove_stale(CorvelTable<CorvelNWRuntime>());
  }
  remove_stale(CorvelTable<CorvelHostRuntime>());
  if (inventory_flush) {
    remove_stale(CorvelTable<CorvelSEVMRuntime>());
    remove_stale(CorvelTable<CorvelVMRuntime>());
  } else {
    TRACE(Log(), TRACE_LEVEL_DEBUG) << "Skip removing stale VM/SEVM entries. Inventory flush is false";
  }
  TRACE(Log(), TRACE_LEVEL_DEBUG) << "Checking for throttled vCenter Clouds";
  // Lets a cloud waiting for a discovery slot start now that this one is done.
  p_corvel_service_->CheckforOutstandingCloudDiscovery(txn, this);
  // The process's work tallies so far: benchmarks read where a discovery's time went from here.
  LOG(INFO) << "discovery of cloud " << cloud_uuid_ << " complete; work " << kyv::WorkReport();
}

// Uses its own committed transaction, separate from any datacenter transaction that may be open.
void CorvelInventory::UpdateVcenterFailure() {
  auto* txn = new Transaction();
  CorvelVcenterRuntime* vcenter = nullptr;
  if (CorvelInventoryRetrieveVcenterinDbview(txn, vcentercloud_uuid_, &vcenter) == SYSERR_SUCCESS) {
    vcenter->set_inventory_state(VCENTER_DISCOVERY_FAILURE);
    CorvelDbUpdateRuntime(txn, vcenter);
  }
  txn->Commit(false);
}

// Rewrites every datacenter record in the table, whichever cloud it belongs to, within one
// transaction. With no datastore there are no keys and an empty transaction is committed.
void CorvelInventory::CorvelUpdateDCTimestamp() {
  auto* txn = new Transaction();
  const std::string table = CorvelTable<CorvelDCRuntime>();
  std::vector<std::pair<std::string, std::string>> keys;
  if (Datastore::g_db_ != nullptr) Datastore::g_db_->GetAll(table, &keys, 0);
  // The second element of each pair is used as the record's key in the lookup.
  for (const auto& key : keys) {
    CorvelDCRuntime* dc = nullptr;
    if (GetObjectFromDatastore<google::protobuf::Message, CorvelDCRuntime>(
            txn, table, key.second, nullptr, &dc) == SYSERR_SUCCESS &&
        dc != nullptr) {
      TRACE(Log(), TRACE_LEVEL_DEBUG) << "Resetting timestamp for Datacenter : " << dc->name();
      CorvelDbUpdateRuntime(txn, dc);
    } else {
      TRACE(Log(), TRACE_LEVEL_DEBUG) << "Could not retrieve DC for : " << key.second;
    }
  }
  txn->Commit(false);
}
