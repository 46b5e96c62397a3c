/*
 * Builds, tracks and tears down the in-memory state of one vCenter cloud: the single datacenter
 * entry, two 20 s retry timers and the port-group name index, all freed in the destructor together
 * with any discovery transaction still open. Call contexts are heap objects carrying the URL,
 * cloud uuid and datacenter uuid. An answer gets its inventory back only through the service's
 * lookup by that cloud uuid, never through a stored pointer, so an answer for a deleted cloud
 * frees its context and stops. Phase requests are tagged with `disc_pass_` and counted in
 * `phase_requests_outstanding_`; `CorvelInventoryOfPhaseCall` drops answers of older passes and
 * uncounts current ones, and `DiscoveryPassIdle` reads the count with the retry timer. The free
 * datacenter-map functions all act on the one `_p_inventory_dc_` entry whatever key they get.
 */
#include "controller/vinfra/corvel/corvel_inventory.h"

#include <glog/logging.h>

#include <algorithm>

#include "controller/vinfra/corvel/corvel_globals.h"
#include "controller/vinfra/corvel/corvel_ids.h"
#include "controller/vinfra/corvel/corvel_service_impl.h"
#include "controller/vinfra/corvel/corvel_vcmgr_call.h"
#include "platform/datastore/transaction.h"
#include "platform/svc/svc_timer.h"

namespace {
// Period in milliseconds (20 s) shared by the discovery retry timer and the SE image retry timer.
constexpr int kDiscoveryRetryMs = 20000;
// Counter behind `instance_id_`: the first inventory gets 1, each later one the next value, so no
// inventory gets 0.
uint64_t NextInventoryInstance() {
  static uint64_t last = 0;
  return ++last;
}

Logger* Log() { return Logger::GetLogger(CORVEL_DEBUG); }
}  // namespace

CorvelInventory::CorvelInventory(const std::string& vcenter_url, const std::string& username,
                                 const std::string& password, const std::string& mgmt_nw,
                                 const std::string& datacenter, const std::string& sevm_name,
                                 const std::string& default_vrf_context_uuid,
                                 const std::string& dc_uuid, time_t disc_start_ts,
                                 vCenterMgrService_Stub* vcenter_mgr_stub,
                                 CorvelServiceImpl* service, boost::asio::io_context* ios)
    : p_vcenter_mgr_stub_(vcenter_mgr_stub),
      disc_start_timestamp(disc_start_ts),
      ios_(ios),
      vswitch_mgmt_nw(mgmt_nw),
      p_corvel_service_(service),
      vCenter_url_(vcenter_url),
      vCenter_username_(username),
      vCenter_password_(password),
      vCenter_SEVM_name_(sevm_name),
      datacenter_uuid_(dc_uuid),
      datacenter_(datacenter),
      instance_id_(NextInventoryInstance()) {
  // `_p_inventory_dc_` is still null here, so the entry is always created: it starts as DC_DISC_DC
  // and `CorvelCreateDCMap` moves it on to DC_DISC_HOST.
  CorvelCreateDCMap("UNKNOWN", dc_uuid);
  default_vrf_context_uuid_ = default_vrf_context_uuid;
  vcenter_disc_retry_timer_ = std::make_shared<SvcTimer>(kDiscoveryRetryMs);
  se_image_retry_timer_ = std::make_shared<SvcTimer>(kDiscoveryRetryMs);
  TRACE(Log(), TRACE_LEVEL_DEBUG) << "Disc Start Time Stamp : " << disc_start_timestamp;
}

// `operator[]` in the connectivity check adds a cloud's entry as false on its first check; entries
// are never erased here.
std::map<std::string, bool> outstanding_host_connectivity_request;

CorvelInventory::~CorvelInventory() {
  if (vcenter_disc_retry_timer_) vcenter_disc_retry_timer_->Stop();
  if (se_image_retry_timer_) se_image_retry_timer_->Stop();
  if (_p_inventory_dc_ != nullptr && _p_inventory_dc_->txn != nullptr) {
    // A phase's half-applied writes are dropped; the next discovery writes them again.
    _p_inventory_dc_->txn->Abort(false);
    _p_inventory_dc_->txn = nullptr;
  }
  delete _p_inventory_dc_;
  // The index owns both levels, so each node is deleted before the vector that holds it.
  for (auto& [name, nodes] : nw_map) {
    for (NetworkNode* node : *nodes) delete node;
    delete nodes;
  }
}

void CorvelInventory::ArmDiscoveryRetry(std::function<void()> retry) {
  // The timer is stopped before it is started again so that the new callback takes the place of
  // one armed earlier.
  vcenter_disc_retry_timer_->Stop();
  vcenter_disc_retry_timer_->Start(*ios_, std::move(retry));
}

bool CorvelInventory::DiscoveryPassIdle() const {
  // Both conditions are needed: a pass waiting on its 20 s retry has no request out but is not
  // finished.
  return phase_requests_outstanding_ == 0 && !vcenter_disc_retry_timer_->armed();
}

void CorvelInventory::FillAdminCredentials(VIAdminCredentials* admin) const {
  admin->set_vcenter_url(vCenter_url_);
  admin->set_name(vCenter_username_);
  admin->set_password(vCenter_password_);
}

// The context is heap-allocated; the response paths shown release it through
// `CorvelFreeInventoryCall`, so the caller hands it to the call and does not free it.
CorvelInventoryCallback_* CorvelInventory::NewInventoryCallback(const std::string& dc_uuid) const {
  auto* ctx = new CorvelInventoryCallback_();
  ctx->vcenter_url = vCenter_url_;
  ctx->dc_uuid = dc_uuid;
  ctx->cloud_uuid = cloud_uuid_;
  return ctx;
}

// Example: in pass 3 two phase requests leave the count at 2; an answer tagged 3 brings it to 1,
// while one tagged 2 is dropped without touching the count.
CorvelInventoryCallback_* CorvelInventory::NewPhaseCallback(const std::string& dc_uuid) {
  CorvelInventoryCallback_* ctx = NewInventoryCallback(dc_uuid);
  ctx->disc_pass = disc_pass_;
  ++phase_requests_outstanding_;
  return ctx;
}

// Contexts made before this call keep the old URL; later requests built with
// `FillAdminCredentials` send the new values.
void CorvelInventory::UpdateVcenterCredentials(const std::string& vcenter_url,
                                               const std::string& username,
                                               const std::string& password) {
  vCenter_url_ = vcenter_url;
  vCenter_username_ = username;
  vCenter_password_ = password;
}

void CorvelInventory::CorvelCreateDCMap(const std::string& datacenter, const std::string& dc_uuid) {
  // A second call changes neither the entry's state nor `datacenter_uuid_`.
  if (_p_inventory_dc_ != nullptr) {
    TRACE(Log(), TRACE_LEVEL_DEBUG) << " DC Map present for dc_uuid : " << dc_uuid;
    return;
  }
  CorvelDatacenter* dc =
      CorvelInventoryCreateDCmapObject(this, datacenter, dc_uuid, RetrieveMorFromUuid(dc_uuid));
  if (dc == nullptr) {
    TRACE(Log(), TRACE_LEVEL_DEBUG) << " dc_map_obj == null";
    return;
  }
  // The entry is created as DC_DISC_DC and set straight to DC_DISC_HOST, so discovery of this
  // datacenter begins with its hosts.
  dc->discovery_state = DC_DISC_HOST;
  // `datacenter_uuid_` is updated only once an entry exists.
  datacenter_uuid_ = dc_uuid;
  TRACE(Log(), TRACE_LEVEL_DEBUG) << "Starting Discovery for Datacenter : " << dc_uuid;
}

void CorvelInventory::InsertNwMapNode(const std::string& nw_name, const std::string& uuid,
                                      bool dvs) {
  // Example: inserting ("web","a",false), ("web","b",true) and then ("web","a",true) leaves [a
  // standard, b distributed]; a repeated uuid keeps its first `dvs` flag.
  auto it = nw_map.find(nw_name);
  if (it == nw_map.end()) {
    nw_map[nw_name] = new NwNodeSet{new NetworkNode{uuid, dvs}};
    return;
  }
  NwNodeSet* nodes = it->second;
  for (const NetworkNode* node : *nodes) {
    if (node->uuid == uuid) return;
  }
  nodes->push_back(new NetworkNode{uuid, dvs});
}

void CorvelInventory::RemoveNwMapNode(const std::string& nw_name, const std::string& uuid,
                                      bool dvs) {
  std::string key = nw_name;
  // Example: "vSwitch:web" with dvs false is looked up as "web"; a distributed name is used whole.
  if (!dvs) {
    // A standard port group renamed for a clash is stored as "vSwitch:<name>".
    size_t colon = nw_name.find(':');
    if (colon != std::string::npos) key = nw_name.substr(colon + 1);
  }
  TRACE(Log(), TRACE_LEVEL_DEBUG) << "vCenter Name : " << key;
  auto it = nw_map.find(key);
  if (it == nw_map.end()) return;
  NwNodeSet* nodes = it->second;
  // Only the first node with this uuid is removed, and the vector stays in the map even when it
  // becomes empty.
  for (size_t i = 0; i < nodes->size(); ++i) {
    if ((*nodes)[i]->uuid == uuid) {
      delete (*nodes)[i];
      nodes->erase(nodes->begin() + static_cast<long>(i));
      TRACE(Log(), TRACE_LEVEL_DEBUG) << "Removing : " << uuid << " from idx : " << i;
      return;
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Datacenter map

CorvelDatacenter* CorvelInventoryCreateDCmapObject(CorvelInventory* inventory,
                                                   const std::string& dc_name,
                                                   const std::string& dc_uuid,
                                                   const std::string& managed_obj_id) {
  // The existing entry is returned unchanged, whatever name, uuid or reference is passed.
  if (inventory->_p_inventory_dc_ != nullptr) return inventory->_p_inventory_dc_;
  auto* dc = new CorvelDatacenter();
  dc->dc_name = dc_name;
  dc->dc_uuid = dc_uuid;
  dc->dc_managed_obj_id = managed_obj_id;
  dc->discovery_state = DC_DISC_DC;
  inventory->_p_inventory_dc_ = dc;
  TRACE(Log(), TRACE_LEVEL_DEBUG) << " Created a new entry for Datacenter " << dc_name
                                  << " in _p_inventory_dc_";
  return dc;
}

void CorvelInventoryUpdateDCmapObject(CorvelInventory* inventory, const std::string& dc_uuid) {
  CorvelDatacenter* dc = inventory->_p_inventory_dc_;
  // Without an entry there is nothing to update and the call does nothing.
  if (dc == nullptr) return;
  dc->dc_uuid = dc_uuid;
  dc->dc_managed_obj_id = RetrieveMorFromUuid(dc_uuid);
}

CorvelDatacenter* CorvelInventoryRetrieveDCmapObjectUuid(CorvelInventory* inventory,
                                                         const std::string&) {
  return inventory->_p_inventory_dc_;
}

CorvelDatacenter* CorvelInventoryRetrieveDCmapObjectMor(CorvelInventory* inventory,
                                                        const std::string&) {
  return inventory->_p_inventory_dc_;
}

void CorvelInventoryRemoveDCmapObject(CorvelInventory* inventory, const std::string&) {
  // The open discovery transaction is aborted before its owning entry is deleted; clearing the
  // pointer afterwards lets `CorvelCreateDCMap` create a fresh entry.
  if (inventory->_p_inventory_dc_ != nullptr && inventory->_p_inventory_dc_->txn != nullptr) {
    inventory->_p_inventory_dc_->txn->Abort(false);
  }
  delete inventory->_p_inventory_dc_;
  inventory->_p_inventory_dc_ = nullptr;
}

CorvelInventory* CorvelInventoryOfCall(CorvelInventoryCallback_* ctx) {
  CorvelInventory* inv = nullptr;
  CorvelServiceImpl* svc = CorvelGlobals::corvel_service();
  // When this returns null the context has already been freed, so the caller must not touch it
  // again.
  if (svc == nullptr || svc->VICheckVcenter(ctx->cloud_uuid, &inv) != 0) {
    TRACE(Log(), TRACE_LEVEL_DEBUG) << " Could not retrieve Inventory for : " << ctx->vcenter_url;
    CorvelFreeInventoryCall(ctx);
    return nullptr;
  }
  return inv;
}

CorvelInventory* CorvelInventoryOfPhaseCall(CorvelInventoryCallback_* ctx) {
  CorvelInventory* inv = CorvelInventoryOfCall(ctx);
  if (inv == nullptr) return nullptr;
  // A pass is replaced by a newer one at `CorvelRetrieveDCDetails`, so a mismatched tag marks an
  // answer whose pass is over.
  if (ctx->disc_pass != inv->disc_pass_) {
    TRACE(Log(), TRACE_LEVEL_DEBUG) << " Dropping an answer of an earlier discovery pass for : "
                                    << ctx->cloud_uuid;
    CorvelFreeInventoryCall(ctx);
    return nullptr;
  }
  // The guard keeps the count from going below zero.
  if (inv->phase_requests_outstanding_ > 0) --inv->phase_requests_outstanding_;
  return inv;
}

std::string CorvelInventoryGetVcenterUsername(const std::string& cloud_uuid) {
  CorvelInventory* inv = nullptr;
  CorvelServiceImpl* svc = CorvelGlobals::corvel_service();
  // An empty string stands for "no such cloud", and callers cannot tell it apart from an empty
  // user name.
  if (svc == nullptr || svc->VICheckVcenter(cloud_uuid, &inv) != 0) return "";
  return inv->vCenter_username_;
}

std::string CorvelInventoryGetVcenterUrl(const std::string& cloud_uuid) {
  CorvelInventory* inv = nullptr;
  CorvelServiceImpl* svc = CorvelGlobals::corvel_service();
  if (svc == nullptr || svc->VICheckVcenter(cloud_uuid, &inv) != 0) return "";
  return inv->vCenter_url_;
}
