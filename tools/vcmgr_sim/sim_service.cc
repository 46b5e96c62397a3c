/*
 * Serves the RPCs of a simulated vCenter manager over a set of inventories, one per datacenter.
 * Each handler wraps its closure in Completion, then admits the caller by matching the vCenter
 * account against `inventories_`. It may trip an armed fault from `faults_`, then reads or changes
 * an Inventory and reports changes through `feed_`. A successful admission with a cloud uuid binds
 * that cloud to the chosen inventory, so later calls for the cloud are routed there. Per-cloud
 * performance interest (`perf_`), a bounded history of SE VM creations (`progress_`), the
 * controller addresses and a restart counter persist across calls.
 */
#include "tools/vcmgr_sim/sim_service.h"

#include <glog/logging.h>

#include <algorithm>
#include <utility>

#include "tools/vcmgr_sim/cloud_view.h"
#include "tools/vcmgr_sim/sevm_actions.h"

namespace vcmgr_sim {

namespace {

// Reply text for wrong credentials; injected INVALID_LOGIN faults and the capacity query reuse it.
const char kBadLogin[] = "Cannot complete login due to an incorrect user name or password.";
const char kSuccess[] = "SUCCESS";
// Disk an SE VM takes on a datastore, for the capacity answer.
constexpr int64_t kSeDiskBytes = 20LL << 30;
// Upper bound on the disk count reported per host, however much space is free.
constexpr int kMaxSeDisk = 64;
// SE VM creations remembered for GetSEVMCreateProgress.
constexpr size_t kProgressEntries = 64;
// Rounds of SIM_VM_BULK_NOTIF one injection may ask for.
constexpr int kMaxBulkRounds = 100;

// Runs a call's completion closure when the handler leaves, whatever the path.
class Completion {
 public:
  // The destructor runs `done` once when the handler's scope ends, so every early return still
  // completes the call; a null closure is skipped. Copying is deleted so no second object can run
  // the same closure.
  explicit Completion(google::protobuf::Closure* done) : done_(done) {}
  ~Completion() {
    if (done_) done_->Run();
  }
  Completion(const Completion&) = delete;
  Completion& operator=(const Completion&) = delete;

 private:
  google::protobuf::Closure* done_;
};

// The cloud of an object uuid (MOR + "-" + cloud uuid); empty for a bare MOR or other text.
std::string CloudOf(const std::string& uuid) {
  // If MorOf yields the leading MOR, e.g. "host-12" of "host-12-c1", the cloud is "c1". A bare
  // MOR, a MOR followed only by "-", or text with no MOR gives an empty string.
  const std::string mor = MorOf(uuid);
  return mor.empty() || uuid.size() <= mor.size() + 1 ? std::string() : uuid.substr(mor.size() + 1);
}

// Fills the common status pair; any response type with set_status and set_status_string fits.
template <typename Rsp>
void SetStatus(Rsp* rsp, CORVEL_STATUS status, const std::string& text) {
  rsp->set_status(status);
  rsp->set_status_string(text);
}

// A stable hash, so that counter values do not change between runs.
uint64_t Fnv(const std::string& s) {
  // FNV-1a over the bytes: XOR each byte in, then multiply, so the result depends only on the
  // string's contents.
  uint64_t h = 1469598103934665603ULL;
  for (unsigned char c : s) h = (h ^ c) * 1099511628211ULL;
  return h;
}

// One performance counter; `for_vm` and `for_host` decide which kind of entity reports it.
struct CounterDef {
  int id;
  const char* group;
  const char* name;
  const char* unit;
  int64_t range;  // values are drawn below this
  bool for_vm;
  bool for_host;
};

// The counter catalogue: GetSupportedCounters lists every row, GetEntityCounters keeps only the
// rows that apply to the entity's kind.
const CounterDef kCounters[] = {
    {2, "cpu", "usage", "percent", 10000, true, true},
    {6, "cpu", "usagemhz", "megaHertz", 50000, false, true},
    {24, "mem", "usage", "percent", 10000, true, true},
    {98, "mem", "consumed", "kiloBytes", 16 << 20, true, false},
    {125, "disk", "usage", "kiloBytesPerSecond", 200000, true, true},
    {143, "net", "usage", "kiloBytesPerSecond", 100000, false, true},
    {146, "net", "received", "kiloBytesPerSecond", 100000, true, false},
    {147, "net", "transmitted", "kiloBytesPerSecond", 100000, true, false},
};

}  // namespace

// The datacenters serving a URL are collected first; none means the vCenter is unknown and gives
// CORVEL_CONN_FAILURE before any credential check. `text` is set on every path, "SUCCESS"
// included.
CORVEL_STATUS SimService::CheckAccount(const std::string& url, const std::string& user,
                                       const std::string& password, std::vector<Inventory*>* serving,
                                       std::string* text) const {
  *serving = inventories_.Serving(url);
  if (serving->empty()) {
    *text = "Cannot connect to vCenter '" + url + "'";
    return CORVEL_CONN_FAILURE;
  }
  // The datacenters of one vCenter share its account.
  const SimVcenter& vc = serving->front()->vcenter();
  if (user != vc.username() || password != vc.password()) {
    *text = kBadLogin;
    return CORVEL_BAD_CREDENTIALS;
  }
  *text = kSuccess;
  return CORVEL_SUCCESS;
}

// Checks the account, then picks the inventory. With no datacenter named, Choose picks one from
// the hints. With a datacenter named, it must exist among those serving the URL, otherwise
// CORVEL_DC_REQUIRED. Credential failures come back unchanged from CheckAccount.
CORVEL_STATUS SimService::Admit(const VIAdminCredentials& admin, const std::string& datacenter,
                                const RouteHints& hints, Inventory** inv, std::string* text) {
  std::vector<Inventory*> serving;
  const CORVEL_STATUS status = CheckAccount(admin.vcenter_url(), admin.name(), admin.password(), &serving, text);
  if (status != CORVEL_SUCCESS) return status;
  if (datacenter.empty()) {
    *inv = inventories_.Choose(serving, hints);
    // The chosen inventory is bound to the cloud only when it holds the hinted datacenter, so a
    // pick made from other hints does not pin the cloud.
    if (InventorySet::WithDatacenter({*inv}, hints.datacenter, false)) inventories_.Bind(hints.cloud_uuid, *inv);
    return CORVEL_SUCCESS;
  }
  *inv = InventorySet::WithDatacenter(serving, datacenter, false);
  if (!*inv) {
    *text = "Datacenter '" + datacenter + "' not found";
    return CORVEL_DC_REQUIRED;
  }
  inventories_.Bind(hints.cloud_uuid, *inv);
  return CORVEL_SUCCESS;
}

// The cloud uuid is checked before the account, so a request without one fails with CORVEL_FAILURE
// and `inv` stays untouched.
CORVEL_STATUS SimService::AdmitCloud(const VIAdminCredentials& admin, const std::string& datacenter,
                                     const RouteHints& hints, Inventory** inv, std::string* text) {
  if (hints.cloud_uuid.empty()) {
    *text = "cloud_uuid is required";
    return CORVEL_FAILURE;
  }
  return Admit(admin, datacenter, hints, inv, text);
}

// Routes without checking credentials; an unknown URL widens the search to every inventory, and
// the hints then choose.
Inventory* SimService::Unchecked(const std::string& url, const RouteHints& hints) const {
  std::vector<Inventory*> candidates = inventories_.Serving(url);
  if (candidates.empty()) candidates = inventories_.All();
  return inventories_.Choose(candidates, hints);
}

// Login check used by ValidateVcenter and VerifyLogin. INVALID_LOGIN is tried before the account
// check, so it fails even correct credentials. VERSION_NULL_ERR is tried only once the credentials
// pass.
CORVEL_STATUS SimService::CheckLogin(const std::string& url, const std::string& user,
                                     const std::string& password, std::vector<Inventory*>* serving,
                                     std::string* text) {
  if (faults_.Fire(INVALID_LOGIN)) {
    *text = std::string(kBadLogin) + " (injected fault)";
    return CORVEL_BAD_CREDENTIALS;
  }
  const CORVEL_STATUS status = CheckAccount(url, user, password, serving, text);
  if (status != CORVEL_SUCCESS) return status;
  if (faults_.Fire(VERSION_NULL_ERR)) {
    *text = "vCenter reported no API version (injected fault)";
    return CORVEL_VCENTER_VERSION;
  }
  return CORVEL_SUCCESS;
}

// An armed fault may carry SEVM_SUCCESS; this turns it into the fallback, so a fault that fires
// always fails. Example: SEVM_SUCCESS with fallback SEVM_CREATE_FAILURE gives SEVM_CREATE_FAILURE.
VCENTER_MGR_STATUS SimService::FaultStatus(VCENTER_MGR_STATUS status, VCENTER_MGR_STATUS fallback) {
  return status == SEVM_SUCCESS ? fallback : status;
}

// --- Discovery --------------------------------------------------------------------------------

void SimService::GetDCDetails(RpcController*, const VIGetDCDetailsReq* req, VIGetDCDetailsRsp* rsp,
                              Closure* done) {
  // Declared first so the closure runs only after the response below is complete.
  Completion completion(done);
  std::string text;
  Inventory* inv = nullptr;
  // Hints carry no datacenter or object here, only the cloud; the datacenter in the request does
  // the routing.
  CORVEL_STATUS status = AdmitCloud(req->admin(), req->datacenter(), {"", req->cloud_uuid(), ""}, &inv, &text);
  // DISC_DC_ERR is consulted only after admission succeeds, so a refused login never trips it.
  if (status == CORVEL_SUCCESS && faults_.Fire(DISC_DC_ERR)) {
    status = CORVEL_FAILURE;
    text = "Datacenter '" + req->datacenter() + "' could not be read (injected fault)";
  }
  SetStatus(rsp, status, text);
  // The SE version is echoed even when the call fails.
  if (req->has_se_version()) rsp->set_se_version(req->se_version());
  // On success `inv` is non-null, as Admit sets it on every successful path.
  if (status == CORVEL_SUCCESS) CloudView(*inv, req->cloud_uuid()).Datacenter(rsp->mutable_dc_info());
}

template <typename Req, typename Rsp>
Inventory* SimService::AdmitListing(const Req& req, Rsp* rsp) {
  std::string text;
  Inventory* inv = nullptr;
  const CORVEL_STATUS status = AdmitCloud(req.admin(), req.datacenter(), {"", req.cloud_uuid(), ""}, &inv, &text);
  SetStatus(rsp, status, text);
  return status == CORVEL_SUCCESS ? inv : nullptr;
}

void SimService::GetHosts(RpcController*, const VIGetHostReq* req, VIGetHostRsp* rsp, Closure* done) {
  Completion completion(done);
  const Inventory* inv = AdmitListing(*req, rsp);
  // VCENTER_NO_OBJECTS leaves the list empty while the status stays SUCCESS.
  if (!inv || faults_.Fire(VCENTER_NO_OBJECTS)) return;
  CloudView view(*inv, req->cloud_uuid());
  for (const auto& h : inv->data().hosts()) view.Host(h, rsp->add_host_list());
}

void SimService::GetClusters(RpcController*, const VIGetClusterReq* req, VIGetClusterRsp* rsp, Closure* done) {
  Completion completion(done);
  const Inventory* inv = AdmitListing(*req, rsp);
  if (!inv || faults_.Fire(VCENTER_NO_OBJECTS)) return;
  CloudView view(*inv, req->cloud_uuid());
  for (const auto& c : inv->data().clusters()) view.Cluster(c, rsp->add_cluster_list());
}

void SimService::GetVMs(RpcController*, const VIGetVMReq* req, VIGetVMRsp* rsp, Closure* done) {
  Completion completion(done);
  // Set before admission so a refused reply still names the datacenter.
  rsp->set_datacenter(req->datacenter());
  const Inventory* inv = AdmitListing(*req, rsp);
  if (!inv || faults_.Fire(VCENTER_NO_OBJECTS)) return;
  CloudView view(*inv, req->cloud_uuid());
  for (const auto& vm : inv->data().vms()) view.Vm(vm, rsp->add_vm_list());
}

// Fills `out` with the inventory's port groups through the cloud's view. When DISC_PGNAME_ERR
// fires afterwards, one extra standard port group is added with the name of the first distributed
// one. Nothing is added if no group is distributed.
void SimService::ListPortGroups(const Inventory& inv, const std::string& cloud,
                                google::protobuf::RepeatedPtrField<CorvelNWRuntime>* out) {
  // Checked before listing, so an empty reply never consults DISC_PGNAME_ERR.
  if (faults_.Fire(VCENTER_NO_OBJECTS)) return;
  CloudView view(inv, cloud);
  for (const auto& pg : inv.data().port_groups()) view.PortGroup(pg, out->Add());
  if (!faults_.Fire(DISC_PGNAME_ERR)) return;
  // A standard port group that takes the name of the first distributed one.
  for (const auto& pg : inv.data().port_groups()) {
    if (!pg.dvs()) continue;
    CorvelNWRuntime clash;
    // Uses network-999999 unless the inventory already has it, then network-999998.
    clash.set_managed_object_id(inv.FindPortGroup("network-999999") ? "network-999998" : "network-999999");
    clash.set_name(pg.name());
    clash.set_dvs(false);
    view.PortGroup(clash, out->Add());
    LOG(INFO) << "port group name clash reported on '" << pg.name() << "'";
    // Only one clash is added, for the first distributed group.
    return;
  }
}

void SimService::GetDCNetworks(RpcController*, const VIGetPGReq* req, VIGetPGRsp* rsp, Closure* done) {
  Completion completion(done);
  // Same body as GetPortGroups: both RPCs list every port group of the admitted inventory.
  if (const Inventory* inv = AdmitListing(*req, rsp)) ListPortGroups(*inv, req->cloud_uuid(), rsp->mutable_pg_list());
}

void SimService::GetPortGroups(RpcController*, const VIGetPGReq* req, VIGetPGRsp* rsp, Closure* done) {
  Completion completion(done);
  if (const Inventory* inv = AdmitListing(*req, rsp)) ListPortGroups(*inv, req->cloud_uuid(), rsp->mutable_pg_list());
}

void SimService::CreateSeOva(RpcController*, const VIGetDCDetailsReq* req, VIGetDCDetailsRsp* rsp,
                             Closure* done) {
  Completion completion(done);
  std::string text;
  Inventory* inv = nullptr;
  CORVEL_STATUS status = AdmitCloud(req->admin(), req->datacenter(), {"", req->cloud_uuid(), ""}, &inv, &text);
  // A missing image path is refused before SIMULATE_OVA_ERR is consulted, so that fault is not
  // tried for such a request.
  if (status == CORVEL_SUCCESS && req->se_image_path().empty()) {
    status = CORVEL_FAILURE;
    text = "No SE image path given";
  } else if (status == CORVEL_SUCCESS && faults_.Fire(SIMULATE_OVA_ERR)) {
    status = CORVEL_FAILURE;
    text = "SE OVA import of " + req->se_image_path() + " failed (injected fault)";
  }
  SetStatus(rsp, status, text);
  // Echoed on every path, failure included.
  rsp->set_se_version(req->se_version());
  if (status != CORVEL_SUCCESS) return;
  // No image is imported; success only logs and returns the datacenter details.
  LOG(INFO) << "SE OVA for version " << req->se_version() << " made from " << req->se_image_path();
  CloudView(*inv, req->cloud_uuid()).Datacenter(rsp->mutable_dc_info());
}

void SimService::GetSubfolders(RpcController*, const RetrieveVcenterSubfoldersReq* req,
                               RetrieveVcenterSubfoldersRsp* rsp, Closure* done) {
  Completion completion(done);
  std::string text;
  Inventory* inv = nullptr;
  const CORVEL_STATUS status = Admit(req->admin(), req->datacenter(), {"", req->cloud_uuid(), ""}, &inv, &text);
  SetStatus(rsp, status, text);
  if (status != CORVEL_SUCCESS) return;
  // The folder is named by path or by name; an empty one is the datacenter's VM root.
  std::string parent = req->folder();
  for (const auto& f : inv->data().folders()) {
    if (!parent.empty() && f.path() != parent && f.name() == parent) {
      parent = f.path();
      break;
    }
  }
  VISubfolders* info = rsp->mutable_folder_info();
  // The reply names the folder as requested, not the resolved path.
  info->set_folder(req->folder());
  for (const auto& f : inv->data().folders()) {
    // A folder's parent is its path up to the last '/'. Example: "vm/se/g1" has parent "vm/se"; a
    // path with no '/' has parent "", so an empty request lists the top-level folders.
    const size_t slash = f.path().rfind('/');
    const std::string up = slash == std::string::npos ? "" : f.path().substr(0, slash);
    if (up == parent) *info->add_subfolders() = f;
  }
}

void SimService::GetDatastores(RpcController*, const RetrieveVcenterDatastoreReq* req,
                               RetrieveVcenterDatastoreRsp* rsp, Closure* done) {
  Completion completion(done);
  std::string text;
  Inventory* inv = nullptr;
  const CORVEL_STATUS status = Admit(req->admin(), req->datacenter(), {"", req->cloud_uuid(), ""}, &inv, &text);
  SetStatus(rsp, status, text);
  if (status != CORVEL_SUCCESS) return;
  // Every datastore of the inventory is copied; none is filtered.
  for (const auto& ds : inv->data().datastores()) *rsp->mutable_ds_info()->add_datastores() = ds;
}

void SimService::CheckHostReachability(RpcController*, const HostReachabilityReq* req, HostReachabilityRsp* rsp,
                                       Closure* done) {
  Completion completion(done);
  std::string text;
  // Host uuids tell the cloud, and so the datacenter, that the request is about.
  RouteHints hints;
  // Only the first host routes the call; every listed host is then looked up in that one
  // inventory. With no hosts the hints stay empty.
  if (req->hosts_size() > 0) hints = {"", CloudOf(req->hosts(0).host_uuid()), req->hosts(0).host_uuid()};
  Inventory* inv = nullptr;
  const CORVEL_STATUS status = Admit(req->admin(), "", hints, &inv, &text);
  SetStatus(rsp, status, text);
  // False whenever admission fails, whatever the reason, with no host entries added.
  rsp->set_vcenter_access_ok(status == CORVEL_SUCCESS);
  if (status != CORVEL_SUCCESS) return;
  for (const HostAccess& in : req->hosts()) {
    HostAccess* out = rsp->add_hosts();
    *out = in;
    const CorvelHostRuntime* host = inv->FindHost(in.host_uuid());
    // Falls back to the first host of the same name when the uuid is not found and a hostname was
    // given.
    for (int i = 0; !host && !in.hostname().empty() && i < inv->data().hosts_size(); ++i) {
      if (inv->data().hosts(i).name() == in.hostname()) host = &inv->data().hosts(i);
    }
    // A hostname the caller sent is kept as is.
    if (host && out->hostname().empty()) out->set_hostname(host->name());
    // An unknown host is unreachable; a known one must be both connected and powered on.
    out->set_reachable(host && host->connection_state() == "connected" && host->powerstate() == "poweredOn");
  }
}

// --- Monitors ---------------------------------------------------------------------------------

void SimService::StartGlobalVMNotif(RpcController*, const VIVcenterMonitorReq* req, VoidResponse*, Closure* done) {
  Completion completion(done);
  std::string text;
  Inventory* inv = nullptr;
  // The monitor's dc_uuid chooses among the datacenters of the vCenter; it is not checked.
  const CORVEL_STATUS status = AdmitCloud(req->admin(), "", {req->dc_uuid(), req->cloud_uuid(), ""}, &inv, &text);
  if (status != CORVEL_SUCCESS) {
    LOG(WARNING) << "VM monitor of cloud " << req->cloud_uuid() << " refused: " << text;
    // The refusal goes to the feed as well as the log; the resource monitor below only logs its
    // refusals.
    feed_.ReportStatus(*req, false, status, text);
    return;
  }
  if (faults_.Fire(VM_MONITOR)) {
    LOG(WARNING) << "VM monitor of cloud " << req->cloud_uuid() << " not started (injected fault)";
    // Returns without any report, so the caller sees the call complete but gets no monitor.
    return;
  }
  MonitorFeed::ResyncOptions options;
  // Each option consults its own fault, so both may fire for one start.
  options.empty = faults_.Fire(VCENTER_NO_OBJECTS);
  options.error_entry = faults_.Fire(RESYNC_ERROR);
  feed_.StartVm(*req, *inv, options);
}

void SimService::StopGlobalVMNotif(RpcController*, const VIVcenterMonitorReq* req, VoidResponse*, Closure* done) {
  Completion completion(done);
  // A stop for a cloud with no VM monitor is only logged.
  if (!feed_.StopVm(req->cloud_uuid())) LOG(INFO) << "no VM monitor to stop for cloud " << req->cloud_uuid();
}

void SimService::StartGlobalResourceNotif(RpcController*, const VIVcenterMonitorReq* req, VoidResponse*,
                                          Closure* done) {
  Completion completion(done);
  std::string text;
  Inventory* inv = nullptr;
  // Same routing as the VM monitor, but the refusal is only logged and nothing is sent to the
  // feed.
  const CORVEL_STATUS status = AdmitCloud(req->admin(), "", {req->dc_uuid(), req->cloud_uuid(), ""}, &inv, &text);
  if (status != CORVEL_SUCCESS) {
    LOG(WARNING) << "resource monitor of cloud " << req->cloud_uuid() << " refused: " << text;
    return;
  }
  if (faults_.Fire(RESOURCE_MONITOR)) {
    LOG(WARNING) << "resource monitor of cloud " << req->cloud_uuid() << " not started (injected fault)";
    return;
  }
  MonitorFeed::ResyncOptions options;
  options.empty = faults_.Fire(VCENTER_NO_OBJECTS);
  // Unlike the VM monitor, the resource monitor never consults RESYNC_ERROR.
  feed_.StartResource(*req, *inv, options);
}

void SimService::StopGlobalResourceNotif(RpcController*, const VIVcenterMonitorReq* req, VoidResponse*,
                                         Closure* done) {
  Completion completion(done);
  if (!feed_.StopResource(req->cloud_uuid())) {
    LOG(INFO) << "no resource monitor to stop for cloud " << req->cloud_uuid();
  }
}

void SimService::StartPerfMonitor(RpcController*, const VIPerformanceMonitorInfo* req, VoidResponse*,
                                  Closure* done) {
  Completion completion(done);
  if (faults_.Fire(PERF_MONITOR)) {
    LOG(WARNING) << "performance monitor of cloud " << req->cloud_uuid() << " not started (injected fault)";
    return;
  }
  // No credential check; indexing creates the cloud's entry if it is missing.
  perf_[req->cloud_uuid()].started = true;
  LOG(INFO) << "performance monitor started for cloud " << req->cloud_uuid();
}

void SimService::StopPerfMonitor(RpcController*, const VIPerformanceMonitorInfo* req, VoidResponse*,
                                 Closure* done) {
  Completion completion(done);
  // Stopping an unknown cloud creates its entry with started false.
  perf_[req->cloud_uuid()].started = false;
  LOG(INFO) << "performance monitor stopped for cloud " << req->cloud_uuid();
}

void SimService::AddPerfMonitorVMs(RpcController*, const VIPerformanceMonitorVM* req, VoidResponse*,
                                   Closure* done) {
  Completion completion(done);
  PerfMonitor& perf = perf_[req->cloud_uuid()];
  // Keyed by MOR, so a repeated MOR replaces the uuid stored before.
  for (const auto& vm : req->interested_vms()) perf.vms[vm.vm_mor()] = vm.vm_uuid();
  // Hosts are stored as their MOR when MorOf finds one and as the raw text otherwise;
  // RemovePerfMonitorVMs normalises the same way, so either form removes the entry.
  for (const auto& host : req->interested_hosts()) perf.hosts.insert(MorOf(host).empty() ? host : MorOf(host));
  VLOG(1) << "performance monitor of cloud " << req->cloud_uuid() << ": " << perf.vms.size() << " VMs, "
          << perf.hosts.size() << " hosts";
}

void SimService::RemovePerfMonitorVMs(RpcController*, const VIPerformanceMonitorVM* req, VoidResponse*,
                                      Closure* done) {
  Completion completion(done);
  PerfMonitor& perf = perf_[req->cloud_uuid()];
  for (const auto& vm : req->interested_vms()) perf.vms.erase(vm.vm_mor());
  // Hosts arrive as MORs or as uuids.
  for (const auto& host : req->interested_hosts()) perf.hosts.erase(MorOf(host).empty() ? host : MorOf(host));
}

// --- Login ------------------------------------------------------------------------------------

void SimService::ValidateVcenter(RpcController*, const VIValidateVcenterReq* req, VIValidateVcenterRsp* rsp,
                                 Closure* done) {
  Completion completion(done);
  const VIAdminCredentials& admin = req->admin();
  std::string text;
  std::vector<Inventory*> serving;
  const Inventory* inv = nullptr;
  // Goes through CheckLogin, so the login faults apply here but not in Admit.
  CORVEL_STATUS status = CheckLogin(admin.vcenter_url(), admin.name(), admin.password(), &serving, &text);
  if (status == CORVEL_SUCCESS && req->cloud_uuid().empty()) {
    status = CORVEL_FAILURE;
    text = "cloud_uuid is required";
  } else if (status == CORVEL_SUCCESS &&
             !(inv = InventorySet::WithDatacenter(serving, req->datacenter(), /*name_only=*/true))) {
    status = CORVEL_DC_REQUIRED;
    text = "Datacenter '" + req->datacenter() + "' not found";
  }
  rsp->set_status(status);
  rsp->set_response_string(text);
  if (status != CORVEL_SUCCESS) {
    LOG(INFO) << "validation of cloud " << req->cloud_uuid() << " refused: " << text;
    return;
  }
  // Binding happens only after every check passed, so a refused validation never moves the cloud's
  // routing.
  inventories_.Bind(req->cloud_uuid(), inv);
  const SimVcenter& vc = inv->vcenter();
  rsp->set_vcenter_name(vc.name());
  rsp->set_api_version(vc.api_version());
  rsp->set_discovery_dc_uuid(CloudView(*inv, req->cloud_uuid()).DatacenterUuid());
  // The stored controller addresses are replaced only when the request carries a cluster uuid or
  // addresses; otherwise the previous ones stay.
  if (!req->controller_cluster_uuid().empty() || req->controller_ips_size() > 0) {
    controller_ips_.set_controller_cluster_uuid(req->controller_cluster_uuid());
    *controller_ips_.mutable_controller_ips() = req->controller_ips();
  }
  // The controller's VM may run in any datacenter of the vCenter; the validated one first.
  const CorvelVMRuntime* ctrl = nullptr;
  if (!req->controller_vm_mor().empty()) {
    ctrl = inv->FindVm(req->controller_vm_mor());
    // Searches the validated datacenter first, then every datacenter of the vCenter; the first
    // match wins.
    for (size_t i = 0; !ctrl && i < serving.size(); ++i) ctrl = serving[i]->FindVm(req->controller_vm_mor());
  }
  if (ctrl) {
    rsp->set_ctrl_name(ctrl->name());
    for (const auto& nic : ctrl->guest_nic()) {
      VIControllerVnicInfo* vnic = rsp->add_ctrl_vnics();
      vnic->set_portgroup(nic.network_name());
      for (const auto& ip : nic.guest_ip()) {
        VIGuestvNicIPAddr* addr = vnic->add_vnic_ip();
        // Each guest address becomes one entry with its address and mask.
        addr->set_ip_addr(ip.prefix().ip_addr().addr());
        addr->set_mask(ip.prefix().mask());
      }
    }
  }
  LOG(INFO) << "cloud " << req->cloud_uuid() << " validated for datacenter " << req->datacenter();
}

void SimService::VerifyLogin(RpcController*, const VcenterLogin* req, VcenterLoginRsp* rsp, Closure* done) {
  Completion completion(done);
  std::string text;
  std::vector<Inventory*> serving;
  const CORVEL_STATUS status = CheckLogin(req->vcenter_url(), req->username(), req->password(), &serving, &text);
  SetStatus(rsp, status, text);
  *rsp->mutable_login() = *req;
  // The login and start time are echoed before the status is checked, so a failed reply carries
  // them too.
  rsp->set_start_ts(req->start_ts());
  if (status != CORVEL_SUCCESS) return;
  // `serving` is non-empty here, since CheckAccount fails when no datacenter serves the URL.
  rsp->set_vcenter_name(serving.front()->vcenter().name());
  // Every datacenter of the vCenter.
  for (const Inventory* inv : serving) {
    VIDCInfo* dc = rsp->add_datacenters();
    *dc = inv->datacenter();
    // With a cloud given, each datacenter's uuid is the cloud-specific one; without it the
    // inventory's own uuid is kept.
    if (!req->cloud_uuid().empty()) dc->set_uuid(CloudView(*inv, req->cloud_uuid()).DatacenterUuid());
  }
}

// --- SE VMs -----------------------------------------------------------------------------------

void SimService::RecordProgress(const std::string& name, const std::string& cloud, const std::string& host,
                                bool ok, const std::string& text) {
  // Progress is 100 for success and 0 for failure, with the failure text folded into the state.
  // The deque keeps only the newest 64 entries; the oldest is dropped first.
  SEVMCreateProgressInfo info;
  info.set_sevm_name(name);
  info.set_cloud_uuid(cloud);
  info.set_host(host);
  info.set_progress(ok ? 100 : 0);
  info.set_state(ok ? "completed" : "failed: " + text);
  progress_.push_back(std::move(info));
  if (progress_.size() > kProgressEntries) progress_.pop_front();
}

void SimService::CreateSEVM(RpcController*, const VICreateSEVMReq* req, VICreateSEVMRsp* rsp, Closure* done) {
  Completion completion(done);
  const std::string& name = req->sevm_params().sevm_name();
  rsp->set_sevm_name(name);
  rsp->set_cloud_uuid(req->cloud_uuid());
  rsp->set_vcenter_url(req->admin().vcenter_url());
  ActionResult result;
  std::string text;
  // Starts as SEVM_CREATE_FAILURE so FaultStatus has a failure to fall back on.
  VCENTER_MGR_STATUS fault = SEVM_CREATE_FAILURE;
  CorvelVMRuntime vm;
  Inventory* inv = nullptr;
  // Order: cloud uuid, then account and datacenter, then the CREATE_SE fault, then the action. Any
  // admission failure, connection failure or missing datacenter alike, is reported as
  // AUTHENTICATION_FAILURE.
  if (req->cloud_uuid().empty()) {
    result.status = SEVM_INVALID_DATA;
    result.text = "cloud_uuid is required";
  } else if (Admit(req->admin(), req->datacenter(), {"", req->cloud_uuid(), req->sevm_params().vcenter_host()}, &inv,
                   &text) != CORVEL_SUCCESS) {
    result.status = AUTHENTICATION_FAILURE;
    result.text = text;
  } else if (faults_.Fire(CREATE_SE, &fault)) {
    result.status = FaultStatus(fault, SEVM_CREATE_FAILURE);
    result.text = "SE VM " + name + " creation failed (injected fault " + VCENTER_MGR_STATUS_Name(result.status) + ")";
  } else {
    result = CreateSeVm(*inv, *req, &vm);
  }
  // The coarse CORVEL status says only success or failure; `details` carries the specific
  // VCENTER_MGR_STATUS.
  rsp->set_status(result.ok() ? CORVEL_SUCCESS : CORVEL_SE_CREATE_FAILURE);
  rsp->set_details(result.status);
  rsp->set_status_string(result.text);
  // Recorded for every outcome, refusals before the action included.
  RecordProgress(name, req->cloud_uuid(), req->sevm_params().vcenter_host(), result.ok(), result.text);
  if (!result.ok()) {
    LOG(INFO) << "SE VM " << name << " not created: " << result.text;
    return;
  }
  // The SE identifies itself by the MAC address of its first vNIC.
  rsp->set_sevm_uuid(vm.guest_nic(0).mac_addr());
  LOG(INFO) << "SE VM " << name << " created as " << vm.managed_object_id() << " on " << vm.host();
  // With CREATE_VM_RUNTIME_ERR the creation still succeeds, but the feed is told to send the entry
  // blank.
  const bool blank = faults_.Fire(CREATE_VM_RUNTIME_ERR);
  if (blank) LOG(INFO) << "SE VM " << name << " reported without identity (injected fault)";
  feed_.VmChanged(*inv, Change::kEnter, vm, blank);
}

void SimService::DeleteSEVM(RpcController*, const VIDeleteSEVMReq* req, VIDeleteSEVMRsp* rsp, Closure* done) {
  Completion completion(done);
  rsp->set_sevm_name(req->sevm_name());
  std::string text;
  CorvelVMRuntime removed;
  ActionResult result;
  Inventory* inv = nullptr;
  // The SE VM's MOR routes the call when given, otherwise its name.
  const std::string& object = req->sevm_mor().empty() ? req->sevm_name() : req->sevm_mor();
  if (Admit(req->admin(), req->datacenter(), {"", req->cloud_uuid(), object}, &inv, &text) != CORVEL_SUCCESS) {
    result.status = AUTHENTICATION_FAILURE;
    result.text = text;
  } else {
    result = DeleteSeVm(*inv, *req, &removed);
  }
  // The action's status is passed through as is, unlike creation, which maps it to a CORVEL code.
  rsp->set_status(result.status);
  rsp->set_status_string(result.text);
  if (!result.ok()) {
    LOG(INFO) << "SE VM " << req->sevm_name() << " not deleted: " << result.text;
    return;
  }
  // Replaced with the removed VM's own name, which differs from the request when it named only the
  // MOR.
  rsp->set_sevm_name(removed.name());
  LOG(INFO) << "SE VM " << removed.name() << " (" << removed.managed_object_id() << ") deleted";
  feed_.VmChanged(*inv, Change::kLeave, removed);
}

// Shared sequence for in-place SE VM changes: admit, try `api`'s fault, then run `action`, which
// fills `vm`. The feed gets a kModify update only when the result is ok, so refused or faulted
// calls send nothing.
template <typename Action>
ActionResult SimService::GuardedVmChange(const VIAdminCredentials& admin, const std::string& datacenter,
                                         const RouteHints& hints, FAULT_API_TYPE api, VCENTER_MGR_STATUS failure,
                                         const std::string& fault_text, Action action) {
  std::string text;
  VCENTER_MGR_STATUS fault = failure;
  CorvelVMRuntime vm;
  ActionResult result;
  Inventory* inv = nullptr;
  if (Admit(admin, datacenter, hints, &inv, &text) != CORVEL_SUCCESS) {
    result.status = AUTHENTICATION_FAILURE;
    result.text = text;
  } else if (faults_.Fire(api, &fault)) {
    result.status = FaultStatus(fault, failure);
    result.text = fault_text + " (injected fault)";
  } else {
    result = action(*inv, &vm);
  }
  if (result.ok()) feed_.VmChanged(*inv, Change::kModify, vm);
  return result;
}

void SimService::SetMgmtIpSEVM(RpcController*, const VISetMgmtIpSEVMReq* req, VISetMgmtIpSEVMRsp* rsp,
                               Closure* done) {
  Completion completion(done);
  rsp->set_sevm_uuid(req->sevm_uuid());
  rsp->set_host_uuid(req->host_uuid());
  ActionResult result = GuardedVmChange(
      req->admin(), "", {"", CloudOf(req->host_uuid()), req->sevm_mor()}, SET_MGMT_IP, SEVM_SET_MGMT_IP_FAILED,
      "Management IP of " + req->sevm_mor() + " not set",
      [&](Inventory& inv, CorvelVMRuntime* vm) { return SetMgmtIp(inv, *req, true, vm); });
  rsp->set_status(result.status);
  rsp->set_status_string(result.text);
}

void SimService::ModifyMgmtIpSEVM(RpcController*, const VISetMgmtIpSEVMReq* req, VISetMgmtIpSEVMRsp* rsp,
                                  Closure* done) {
  Completion completion(done);
  rsp->set_sevm_uuid(req->sevm_uuid());
  rsp->set_host_uuid(req->host_uuid());
  ActionResult result = GuardedVmChange(
      req->admin(), "", {"", CloudOf(req->host_uuid()), req->sevm_mor()}, MODIFY_MGMT_IP,
      SEVM_SET_MGMT_IP_FAILED, "Management IP of " + req->sevm_mor() + " not changed",
      [&](Inventory& inv, CorvelVMRuntime* vm) { return SetMgmtIp(inv, *req, false, vm); });
  rsp->set_status(result.status);
  rsp->set_status_string(result.text);
}

void SimService::SetvNicNw(RpcController*, const VISetvNicNwReq* req, VISetvNicNwRsp* rsp, Closure* done) {
  Completion completion(done);
  rsp->set_sevm_uuid(req->sevm_uuid());
  ActionResult result = GuardedVmChange(
      req->vcenter_admin(), req->dc_uuid(), {"", req->cloud_uuid(), req->vcenter_sevm_mor()}, MODIFY_VNIC,
      SEVM_VNIC_FAILURE, "vNICs of " + req->vcenter_sevm_mor() + " not changed",
      [&](Inventory& inv, CorvelVMRuntime* vm) { return SetVnicNetworks(inv, *req, vm); });
  rsp->set_status(result.status);
  rsp->set_status_string(result.text);
}

void SimService::ChangeVMPowerState(RpcController*, const VIVMPowerChangeReq* req, VIVMPowerChangeRsp* rsp,
                                    Closure* done) {
  Completion completion(done);
  rsp->set_vm_mor(req->vm_mor());
  std::string text;
  CorvelVMRuntime vm;
  ActionResult result;
  Inventory* inv = nullptr;
  if (Admit(req->admin(), "", {"", req->cloud_uuid(), req->vm_mor()}, &inv, &text) != CORVEL_SUCCESS) {
    result.status = AUTHENTICATION_FAILURE;
    result.text = text;
  } else {
    // No fault is consulted for power changes.
    result = ChangePower(*inv, req->vm_mor(), req->power_change_action(), &vm);
  }
  // Only success or failure is returned; the failure text goes to the log alone.
  rsp->set_status(result.ok() ? CORVEL_SUCCESS : CORVEL_FAILURE);
  if (!result.ok()) {
    LOG(INFO) << "power change of " << req->vm_mor() << " refused: " << result.text;
    return;
  }
  feed_.VmChanged(*inv, Change::kModify, vm);
}

// --- Capacity and diagnostics -----------------------------------------------------------------

void SimService::QueryHostsCapability(RpcController*, const QueryHostsCapabilityReq* req,
                                      VcenterHostsCapabilityRsp* rsp, Closure* done) {
  Completion completion(done);
  // The connector fills the account but not always the address: the datacenter and cloud
  // tell which inventory is meant.
  const std::string first_host = req->host_list_size() > 0 ? req->host_list(0).uuid() : "";
  const Inventory* found = Unchecked(req->admin().vcenter_url(), {req->datacenter(), req->cloud_uuid(), first_host});
  // The account is checked by hand against the inventory that Unchecked found. The status is an
  // integer, 1 for refusal and 0 for success, not a CORVEL code.
  if (!found || req->admin().name() != found->vcenter().username() ||
      req->admin().password() != found->vcenter().password()) {
    rsp->set_status(1);
    rsp->set_status_string(kBadLogin);
    return;
  }
  const Inventory& inv = *found;
  rsp->set_status(0);
  rsp->set_status_string(kSuccess);
  rsp->set_se_mgmt_nw(req->se_mgmt_nw());
  int64_t free_bytes = 0;
  for (const auto& ds : inv.data().datastores()) free_bytes += ds.free_space();
  // With no datastores the count is 8; otherwise min(64, free / 20 GiB). Example: 130 GiB free
  // gives 6; 2048 GiB gives 102, capped at 64; under 20 GiB gives 0 and disk_ok false.
  const int num_se_disk = inv.data().datastores_size() == 0
                              ? 8
                              : static_cast<int>(std::min<int64_t>(kMaxSeDisk, free_bytes / kSeDiskBytes));
  // The management network is matched by MOR against each host's networks; an empty MOR makes
  // se_mgmt_ok false.
  const std::string mgmt_mor = MorOf(req->se_mgmt_nw());
  for (const HostInfo& want : req->host_list()) {
    const CorvelHostRuntime* host = inv.FindHost(want.uuid());
    // Hosts this inventory does not know are left out of the reply.
    if (!host) continue;
    VcenterHostCapabilityInfo* info = rsp->add_host_list();
    info->set_name(host->name());
    info->set_uuid(want.uuid());
    info->set_mgmt_nw_uuid(req->se_mgmt_nw());
    info->set_cpu_used(0);
    info->set_mem_used(0);
    info->set_num_se_disk(num_se_disk);
    info->set_disk_ok(num_se_disk > 0);
    const auto& nets = host->network_uuids();
    info->set_se_mgmt_ok(!mgmt_mor.empty() && std::find(nets.begin(), nets.end(), mgmt_mor) != nets.end());
  }
}

void SimService::RestartManager(RpcController*, const NullObj*, VoidResponse*, Closure* done) {
  Completion completion(done);
  // Only counts and logs; no state is reset.
  ++restarts_;
  LOG(INFO) << "restart requested (" << restarts_ << "); the simulator keeps running";
}

void SimService::SetControllerIps(RpcController*, const VIControllerIps* req, VoidResponse*, Closure* done) {
  Completion completion(done);
  // Replaces the whole message, unlike ValidateVcenter's conditional update.
  controller_ips_ = *req;
  LOG(INFO) << "controller cluster " << req->controller_cluster_uuid() << " has " << req->controller_ips_size()
            << " addresses";
}

void SimService::GetInterestedVMs(RpcController*, const VIAdminCredentials*, InterestedVMs* rsp, Closure* done) {
  Completion completion(done);
  // Lists every cloud's VMs whether or not its monitor is started; a MOR registered under two
  // clouds appears twice.
  for (const auto& [cloud, perf] : perf_) {
    for (const auto& [mor, uuid] : perf.vms) {
      InterestedVM* vm = rsp->add_vms();
      vm->set_vm_mor(mor);
      vm->set_vm_uuid(uuid);
    }
  }
}

void SimService::GetInterestedHosts(RpcController*, const VIAdminCredentials*, InterestedHosts* rsp,
                                    Closure* done) {
  Completion completion(done);
  for (const auto& [cloud, perf] : perf_) {
    for (const auto& mor : perf.hosts) {
      InterestedHost* host = rsp->add_hosts();
      host->set_host_mor(mor);
      // The uuid is rebuilt from the stored MOR and the cloud; entries stored as raw text are
      // passed through the same way.
      host->set_host_uuid(ObjectUuid(mor, cloud));
    }
  }
}

void SimService::GetSupportedCounters(RpcController*, const VIAdminCredentials*, VcenterSupportedCounters* rsp,
                                      Closure* done) {
  Completion completion(done);
  for (const CounterDef& def : kCounters) {
    VcenterCounter* c = rsp->add_counters();
    c->set_counter_id(def.id);
    c->set_name(def.name);
    c->set_group(def.group);
    c->set_unit(def.unit);
    c->set_rollup("average");
    c->set_level(1);
  }
}

void SimService::GetEntityCounters(RpcController*, const VIRetrieveEntityCounterReq* req, EntityCounters* rsp,
                                   Closure* done) {
  Completion completion(done);
  rsp->set_mor(req->mor());
  // Counters depend on the MOR only; whichever inventory holds it says what it is.
  bool vm = false, host = false;
  // The first inventory holding the MOR decides, and a VM match is preferred over a host match.
  for (const Inventory* inv : inventories_.All()) {
    vm = inv->FindVm(req->mor()) != nullptr;
    host = !vm && inv->FindHost(req->mor()) != nullptr;
    if (vm || host) break;
  }
  // An unknown MOR gives an empty counter list.
  if (!vm && !host) return;
  for (const CounterDef& def : kCounters) {
    if (vm ? !def.for_vm : !def.for_host) continue;
    EntityCounter* c = rsp->add_counters();
    c->set_counter_id(def.id);
    c->set_name(std::string(def.group) + "." + def.name + ".average");
    c->set_instance("");
    // Hashing the MOR with the counter name gives each entity and counter a fixed value below its
    // range, e.g. 0 to 9999 for cpu.usage. Repeated calls return the same values.
    c->set_value(static_cast<int64_t>(Fnv(MorOf(req->mor()) + "/" + c->name()) % static_cast<uint64_t>(def.range)));
  }
}

void SimService::GetSEVMCreateProgress(RpcController*, const VIAdminCredentials*, SEVMCreateProgress* rsp,
                                       Closure* done) {
  Completion completion(done);
  // Oldest first, as RecordProgress appends at the back.
  for (const auto& info : progress_) *rsp->add_sevms() = info;
}

void SimService::InjectFault(RpcController*, const VIFaultInjection* req, VoidResponse*, Closure* done) {
  Completion completion(done);
  // Every other fault is stored to fire later; the bulk notification is carried out at once.
  if (req->api() != SIM_VM_BULK_NOTIF) {
    faults_.Insert(*req);
    return;
  }
  // A burst of VM updates, sent at once rather than armed.
  const int rounds = std::clamp(req->count(), 0, kMaxBulkRounds);
  LOG(INFO) << "bulk VM notification: " << rounds << " rounds";
  for (int i = 0; i < rounds; ++i) feed_.BulkVmUpdate();
}

void SimService::DeleteNetwork(RpcController*, const VIDeleteNetworkFilter* req, VoidResponse*, Closure* done) {
  Completion completion(done);
  // No credentials are checked; the network uuid doubles as the routing hint.
  Inventory* found = Unchecked(req->vcenter_url(), {req->datacenter(), req->cloud_uuid(), req->network_uuid()});
  const CorvelNWRuntime* pg = found ? found->FindPortGroup(req->network_uuid()) : nullptr;
  if (!pg) {
    LOG(INFO) << "DeleteNetwork: no port group '" << req->network_uuid() << "'";
    return;
  }
  Inventory& inv = *found;
  CorvelNWRuntime removed;
  // A false return is logged as the group still having vNICs, and the feed gets nothing.
  if (!inv.RemovePortGroup(pg->managed_object_id(), &removed)) {
    LOG(INFO) << "DeleteNetwork: port group " << pg->name() << " still has vNICs; not deleted";
    return;
  }
  LOG(INFO) << "port group " << removed.name() << " (" << removed.managed_object_id() << ") deleted";
  // The feed is told only after the group is gone, with the removed copy.
  feed_.PortGroupChanged(inv, Change::kLeave, removed);
}

}  // namespace vcmgr_sim
