/*
 * Drives SE VM roads against the vCenter connector: capacity questions, deployments, power changes
 * and deletions. Each request becomes a Run kept in runs_ until Finish fills the caller's
 * SeRoadRsp and runs its closure. A road is a chain of steps, and each step does one of three
 * things: it calls the connector through CallCorvel, waits through AwaitReport for a report that
 * reaches a RecordingService, or polls the SE VM record in the datastore through PollRecord. Every
 * step takes a fresh step_id from StartStep, and timers, call answers and reports check it through
 * Current, so anything left over from an ended step is ignored. Callbacks also hold a weak copy of
 * alive_ and do nothing once it has expired.
 */
#include "platform/siblings/se_road.h"

#include <glog/logging.h>

#include <boost/asio/post.hpp>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <functional>
#include <set>
#include <vector>

#include "controller/vinfra/corvel/corvel_vcmgr_call.h"
#include "platform/common/common_utils.h"
#include "platform/common/telemetry.h"
#include "platform/datastore/datastore.h"
#include "platform/datastore/db_index.h"
#include "platform/svc/svc_api.h"
#include "platform/svc/svc_timer.h"
#include "proto/config.pb.h"
#include "proto/corvel_service.pb.h"
#include "proto/sibling_services.pb.h"

namespace {

// Telemetry names: a counter of ended roads, labelled by road and outcome, and a gauge that tracks
// the size of runs_.
constexpr char kRoads[] = "kyv_se_roads_total";
constexpr char kRunning[] = "kyv_se_roads_running";

// Calls the connector answers at once (creation, management address, vNICs, deletion): what
// vCenter made of them comes later, as a report.
constexpr int kPromptCallTimeoutSec = 30;
// Capacity and power calls stay open at the connector until vCenter answers, that is for as long
// as the connector's own call to the vCenter manager may take.
constexpr int kHeldCallTimeoutSec = kVcMgrCallTimeoutSec;
// Interval between looks at the SE VM record while polling.
constexpr int kPollMs = 100;
// Upper bound, in seconds, on a request's step time-out; Deploy and StartOnSe both check it.
constexpr int kMaxStepTimeoutSec = 600;

// A protobuf closure around a function; deletes itself after running.
class FunctionClosure : public google::protobuf::Closure {
 public:
  explicit FunctionClosure(std::function<void()> fn) : fn_(std::move(fn)) {}
  // fn is moved out before the object deletes itself, so the function still runs, and may free
  // what it captured, after the closure is gone.
  void Run() override {
    std::function<void()> fn = std::move(fn_);
    delete this;
    fn();
  }

 private:
  std::function<void()> fn_;
};

template <typename Req, typename Rsp>
using CorvelMethod = void (CorvelService_Stub::*)(google::protobuf::RpcController*, const Req*,
                                                  Rsp*, google::protobuf::Closure*);

// Calls the connector over the task queue with a deadline of `timeout_sec`; `cb` gets the answer,
// or null and the error text.
template <typename Req, typename Rsp>
void CallCorvel(CorvelMethod<Req, Rsp> method, const Req& request, int timeout_sec,
                std::function<void(const Rsp*, const std::string&)> cb) {
  // api stays on the heap until its closure has called cb; the response pointer handed to cb is
  // valid only during that call.
  auto* api = new SvcApi<Req, Rsp, CorvelService_Stub>(timeout_sec);
  api->request->CopyFrom(request);
  (api->rpc_stub()->*method)(api->rpc_controller(), api->request, api->response,
                             new FunctionClosure([api, cb] {
                               if (api->rpc_controller()->Failed()) {
                                 cb(nullptr, api->rpc_controller()->ErrorText());
                               } else {
                                 cb(api->response, "");
                               }
                               delete api;
                             }));
}

// Every committed runtime record of type T for which `keep` holds.
template <typename T>
std::vector<T> Records(Datastore* db, const std::function<bool(const T&)>& keep) {
  std::vector<T> out;
  if (db == nullptr) return out;
  std::vector<std::pair<std::string, std::string>> keys;
  // Reads every key of T's table. Rows that fail to read, or whose runtime part is not a T, are
  // skipped; with no datastore the result is empty.
  db->GetAll(db_table_name_from_pb(T::descriptor()->name()), &keys, 0);
  for (const auto& key : keys) {
    std::unique_ptr<google::protobuf::Message> cfg;
    std::unique_ptr<google::protobuf::Message> rt;
    if (db->Read(DbIndex(key.first, key.second), &cfg, &rt) != SYSERR_SUCCESS) continue;
    if (const auto* rec = dynamic_cast<const T*>(rt.get())) {
      if (keep(*rec)) out.push_back(*rec);
    }
  }
  return out;
}

// The SE VM record of the SE `se_uuid`, or null.
std::unique_ptr<CorvelSEVMRuntime> SeVmRecord(Datastore* db, const std::string& se_uuid) {
  // The record key is the SE uuid converted for the sevm table; an empty conversion means there is
  // no record.
  const std::string key = convertuuid("sevm", se_uuid);
  if (db == nullptr || key.empty()) return nullptr;
  std::unique_ptr<google::protobuf::Message> cfg;
  std::unique_ptr<google::protobuf::Message> rt;
  if (db->Read(DbIndex(db_table_name_from_pb(CorvelSEVMRuntime::descriptor()->name()), key), &cfg,
               &rt) != SYSERR_SUCCESS) {
    return nullptr;
  }
  auto* rec = dynamic_cast<CorvelSEVMRuntime*>(rt.get());
  if (rec == nullptr) return nullptr;
  // Ownership moves from rt to the returned pointer only once the cast has succeeded.
  rt.release();
  return std::unique_ptr<CorvelSEVMRuntime>(rec);
}

std::string StatusName(int64_t status) {
  // A status with no enum name is printed as its number.
  return VCENTER_MGR_STATUS_IsValid(static_cast<int>(status))
             ? VCENTER_MGR_STATUS_Name(static_cast<VCENTER_MGR_STATUS>(status))
             : std::to_string(status);
}

// "STATUS (syserr N): text".
std::string Failure(int64_t status, int syserr, const std::string& text) {
  std::string out = StatusName(status);
  // A syserr of 0 and an empty text are both left out, so a bare status prints as its name alone.
  if (syserr != 0) out += " (syserr " + std::to_string(syserr) + ")";
  if (!text.empty()) out += ": " + text;
  return out;
}

// The first address of the first vNIC, or "".
std::string MgmtIp(const CorvelSEVMRuntime& se) {
  // The first address of the first vNIC is taken as the management address.
  if (se.guest_nic_size() == 0 || se.guest_nic(0).guest_ip_size() == 0) return "";
  const auto& prefix = se.guest_nic(0).guest_ip(0).prefix();
  return prefix.ip_addr().addr() + "/" + std::to_string(prefix.mask());
}

// Parses "a.b.c.d/len" into `out`.
bool ParsePrefix(const std::string& text, IpAddrPrefix* out) {
  const size_t slash = text.find('/');
  if (slash == std::string::npos) return false;
  const std::string addr = text.substr(0, slash);
  const std::string len = text.substr(slash + 1);
  unsigned a, b, c, d;
  char extra;
  if (std::sscanf(addr.c_str(), "%u.%u.%u.%u%c", &a, &b, &c, &d, &extra) != 4 || a > 255 ||
      b > 255 || c > 255 || d > 255) {
    return false;
  }
  if (len.empty() || len.size() > 2 || !std::all_of(len.begin(), len.end(), ::isdigit)) return false;
  const int mask = std::stoi(len);
  if (mask > 32) return false;
  out->mutable_ip_addr()->set_type(V4);
  out->mutable_ip_addr()->set_addr(addr);
  out->set_mask(mask);
  return true;
}

}  // namespace

// One road in progress.
struct SeRoad::Run {
  // Set by NewRun: 1 for the first run of this SeRoad, and never reused.
  uint64_t id = 0;
  const char* road = "";
  google::protobuf::RpcController* controller = nullptr;
  SeRoadRsp* rsp = nullptr;
  google::protobuf::Closure* done = nullptr;
  std::string cloud;
  int step_timeout = 60;
  SeDeployReq deploy;
  std::vector<CorvelNWRuntime> data_networks;
  // Used by Deploy only: the rm cookie that ties the connector's status reports to this run.
  std::string cookie;
  // The placed host's uuid, cut after its second hyphen as PlaceAndCreate derives it.
  std::string host_mor;
  // The current step's time limit (the wait for its report, the next look at a record).
  std::unique_ptr<SvcTimer> timer;
  // Number of the current step. Whatever an ended step left behind (a timer already due, a call
  // answered after its report) carries an older number and is ignored.
  uint64_t step_id = 0;
  // The report the current step waits for.
  ReportMatcher on_report;
};

SeRoad::SeRoad(boost::asio::io_context& io, Datastore* db) : io_(io), db_(db) {
  kyv::Telemetry& t = kyv::Telemetry::Get();
  t.Declare(kRoads, kyv::Telemetry::Kind::kCounter,
            "SE roads ended, by road (capacity, deploy, delete, power) and outcome (succeeded, "
            "failed)");
  t.Declare(kRunning, kyv::Telemetry::Kind::kGauge,
            "SE roads under way (deployments, deletions, power changes, capacity questions)");
  // The gauge starts at zero; NewRun and Finish then set it to the size of runs_.
  t.Set(kRunning, {}, 0);
  std::weak_ptr<char> alive = alive_;
  listener_id_ = RecordingService::AddListener(
      [this, alive](const std::string& service, const RecordingService::Call& call) {
        // Reports that arrive after this SeRoad's alive_ has expired are dropped.
        if (alive.expired()) return;
        OnReport(service, call);
      });
}

SeRoad::~SeRoad() {
  RecordingService::RemoveListener(listener_id_);
  // Stops each run's timer and moves its step on, so pending timers, answers and reports find no
  // current step.
  for (auto& entry : runs_) EndStep(entry.second.get());
}

SeRoad::Run* SeRoad::NewRun(const char* road, google::protobuf::RpcController* controller,
                            SeRoadRsp* response, google::protobuf::Closure* done,
                            const std::string& cloud, int step_timeout) {
  auto run = std::make_unique<Run>();
  // Ids start at 1 and only grow, so a finished run's id never matches a newer run.
  run->id = ++next_id_;
  run->road = road;
  run->controller = controller;
  run->rsp = response;
  run->done = done;
  run->cloud = cloud;
  run->step_timeout = step_timeout;
  Run* out = run.get();
  runs_[out->id] = std::move(run);
  kyv::Telemetry::Get().Set(kRunning, {}, static_cast<double>(runs_.size()));
  return out;
}

SeRoad::Run* SeRoad::Find(uint64_t id) {
  auto it = runs_.find(id);
  return it == runs_.end() ? nullptr : it->second.get();
}

SeRoad::Run* SeRoad::Current(uint64_t id, uint64_t step_id) {
  Run* run = Find(id);
  // Returns null both for a finished run and for a run that has moved past step_id.
  return run != nullptr && run->step_id == step_id ? run : nullptr;
}

void SeRoad::EndStep(Run* run) {
  // Clearing the matcher stops OnReport from handing this run any further reports.
  run->on_report = nullptr;
  if (run->timer) run->timer->Stop();
  // Bumping the number turns every callback captured with the old number into a no-op.
  ++run->step_id;
}

uint64_t SeRoad::StartStep(Run* run) {
  EndStep(run);
  return run->step_id;
}

void SeRoad::Step(Run* run, const std::string& step, bool ok, const std::string& detail) {
  // Steps accumulate in the caller's response in the order they happen.
  SeRoadStep* s = run->rsp->add_steps();
  s->set_step(step);
  s->set_ok(ok);
  s->set_detail(detail);
  LOG(INFO) << "SE road " << run->id << ": " << step << (ok ? " ok" : " FAILED") << " " << detail;
}

void SeRoad::Finish(Run* run, bool success, const std::string& outcome) {
  run->rsp->set_success(success);
  run->rsp->set_outcome(outcome);
  EndStep(run);
  auto it = runs_.find(run->id);
  // The run leaves runs_ before done runs, so OnReport and Current no longer find it.
  // Precondition: the run is still in runs_, that is, each run is finished once.
  std::shared_ptr<Run> owned(it->second.release());
  runs_.erase(it);
  kyv::Telemetry& t = kyv::Telemetry::Get();
  t.Set(kRunning, {}, static_cast<double>(runs_.size()));
  t.Add(kRoads, {{"road", owned->road}, {"outcome", success ? "succeeded" : "failed"}});
  google::protobuf::Closure* done = owned->done;
  // The run may be inside its own timer's callback: it is released once that has returned.
  boost::asio::post(io_, [owned] {});
  // done runs last, once the response is fully filled.
  if (done != nullptr) done->Run();
}

void SeRoad::OnReport(const std::string& service, const RecordingService::Call& call) {
  // Only reports to these two services can end a step.
  if (service != "SeResMgrService" && service != "SeMgrService") return;
  std::vector<uint64_t> ids;
  // Ids are copied because a handler may finish a run and erase it from runs_.
  for (const auto& entry : runs_) ids.push_back(entry.first);
  for (uint64_t id : ids) {
    Run* run = Find(id);
    if (run == nullptr || !run->on_report) continue;
    ReportHandler then = run->on_report(call.method, *call.request);
    // A matcher returns no handler when the report is not for its run.
    if (!then) continue;
    // The step ends with its report, before the road goes on.
    EndStep(run);
    then(run);
    // Each report goes to at most one run: the first by id whose matcher claims it.
    return;
  }
}

uint64_t SeRoad::AwaitReport(Run* run, const std::string& what, ReportMatcher matcher) {
  const uint64_t step_id = StartStep(run);
  run->on_report = std::move(matcher);
  const uint64_t id = run->id;
  std::weak_ptr<char> alive = alive_;
  // The wait is bounded by the run's step_timeout, converted to milliseconds. A report that comes
  // first ends the step and leaves this timer's step_id stale.
  run->timer = std::make_unique<SvcTimer>(run->step_timeout * 1000);
  run->timer->Start(io_, [this, alive, id, step_id, what] {
    if (alive.expired()) return;
    if (Run* r = Current(id, step_id)) {
      Step(r, what, false, "no answer within " + std::to_string(r->step_timeout) + " s");
      Finish(r, false, what + " timed out");
    }
  });
  // Callers keep this number so that, when the connector answers, they can tell whether a report
  // has already ended the step.
  return step_id;
}

// A poll of the SE VM record in progress.
struct SeRoad::Poll {
  uint64_t id = 0;
  uint64_t step_id = 0;
  std::string step;
  std::function<bool(const CorvelSEVMRuntime*)> want;
  std::function<void(Run*, bool)> then;
  // Looks left, counted down by PollOnce.
  int left = 0;
};

void SeRoad::PollRecord(Run* run, const std::string& step,
                        std::function<bool(const CorvelSEVMRuntime*)> want,
                        std::function<void(Run*, bool)> then) {
  auto poll = std::make_shared<Poll>();
  poll->id = run->id;
  poll->step_id = StartStep(run);
  poll->step = step;
  poll->want = std::move(want);
  poll->then = std::move(then);
  // One look now and one every kPollMs up to the end of the window, that one included.
  poll->left = run->step_timeout * 1000 / kPollMs + 1;
  PollOnce(poll);
}

void SeRoad::PollOnce(const std::shared_ptr<Poll>& poll) {
  Run* r = Current(poll->id, poll->step_id);
  if (r == nullptr) return;
  auto rec = SeVmRecord(db_, r->rsp->se_uuid());
  if (poll->want(rec.get())) {
    // The step ends before then runs, because then may start the next step.
    EndStep(r);
    return poll->then(r, true);
  }
  if (--poll->left <= 0) {
    EndStep(r);
    // A failed poll is recorded here; then decides how the road ends.
    Step(r, poll->step, false, "not seen within " + std::to_string(r->step_timeout) + " s");
    return poll->then(r, false);
  }
  // Each look gets its own timer; on the next look, Current drops the poll if the run has moved
  // on.
  r->timer = std::make_unique<SvcTimer>(kPollMs);
  std::weak_ptr<char> alive = alive_;
  r->timer->Start(io_, [this, alive, poll] {
    if (!alive.expired()) PollOnce(poll);
  });
}

// ---------------------------------------------------------------------------------------------
// Capacity and placement

void SeRoad::QueryCapacity(Run* run, const std::string& se_grp, int num_cpu, int64_t memory,
                           void (SeRoad::*next)(Run*)) {
  const std::string cloud = run->cloud;
  std::vector<CorvelHostRuntime> hosts = Records<CorvelHostRuntime>(
      db_, [&](const CorvelHostRuntime& h) { return h.cloud_uuid() == cloud; });
  // Capacity is asked only about hosts of the run's cloud that are found in the store; with none,
  // the road fails without calling the connector.
  if (hosts.empty()) {
    Step(run, "capacity", false, "cloud " + cloud + " has no discovered host");
    return Finish(run, false, "no host to ask about");
  }
  QueryHostsCapabilityReq req;
  req.set_cloud_uuid(cloud);
  req.set_se_grp_uuid(se_grp);
  req.set_num_cpu(num_cpu);
  req.set_memory(memory);
  for (const auto& h : hosts) {
    HostInfo* info = req.add_host_list();
    info->set_name(h.name());
    info->set_uuid(h.uuid());
  }
  const uint64_t id = run->id;
  // No timer is set: the call's own deadline, kHeldCallTimeoutSec, bounds this step.
  const uint64_t step_id = StartStep(run);
  std::weak_ptr<char> alive = alive_;
  CallCorvel<QueryHostsCapabilityReq, QueryHostsCapabilityRsp>(
      &CorvelService_Stub::VIQueryHostsCapability, req, kHeldCallTimeoutSec,
      [this, alive, id, step_id, next](const QueryHostsCapabilityRsp* rsp,
                                       const std::string& err) {
        if (alive.expired()) return;
        Run* r = Current(id, step_id);
        if (r == nullptr) return;
        if (rsp == nullptr || rsp->status() != 0) {
          // The reason is the call's error text, or else the connector's status with its text.
          const std::string why = rsp == nullptr ? err
                                                 : "status " + std::to_string(rsp->status()) +
                                                       (rsp->status_string().empty()
                                                            ? ""
                                                            : ": " + rsp->status_string());
          Step(r, "capacity", false, why);
          return Finish(r, false, "capacity query failed");
        }
        int usable = 0;
        for (const auto& h : rsp->host_list()) {
          *r->rsp->add_capacity() = h;
          if (h.resource_ok() && h.num_se_possible() > 0) ++usable;
        }
        Step(r, "capacity", true,
             std::to_string(usable) + " of " + std::to_string(rsp->host_list_size()) +
                 " hosts can take the SE VM");
        (this->*next)(r);
      });
}

void SeRoad::Capacity(google::protobuf::RpcController* controller, const SeCapacityReq* request,
                      SeRoadRsp* response, google::protobuf::Closure* done) {
  // The step time-out is fixed at 60 seconds. The road ends in Deployed, which finishes with no SE
  // uuid set.
  Run* run = NewRun("capacity", controller, response, done, request->cloud_uuid(), 60);
  QueryCapacity(run, request->se_grp_uuid(), request->num_cpu(), request->memory(),
                &SeRoad::Deployed);
}

void SeRoad::Deployed(Run* run) {
  // An empty se_uuid means the road only asked about capacity.
  if (run->rsp->se_uuid().empty()) return Finish(run, true, "capacity answered");
  Finish(run, true,
         "SE " + run->rsp->se_uuid() + " (" + run->rsp->sevm_name() + ") deployed on " +
             run->rsp->host_uuid());
}

// ---------------------------------------------------------------------------------------------
// Deployment

void SeRoad::Deploy(google::protobuf::RpcController* controller, const SeDeployReq* request,
                    SeRoadRsp* response, google::protobuf::Closure* done) {
  // The run exists before validation, so a refusal still fills the response and runs done through
  // Finish.
  Run* run = NewRun("deploy", controller, response, done, request->cloud_uuid(),
                    request->step_timeout());
  run->deploy = *request;
  auto refuse = [&](const std::string& why) {
    Step(run, "request", false, why);
    Finish(run, false, "refused: " + why);
  };
  if (request->cloud_uuid().empty()) return refuse("no cloud given");
  if (request->step_timeout() < 1 || request->step_timeout() > kMaxStepTimeoutSec) {
    return refuse("the step time-out must be 1 to 600 seconds");
  }
  if (request->num_cpu() < 0 || request->memory() < 0) return refuse("negative size");
  IpAddrPrefix prefix;
  if (!request->mgmt_ip().empty() && !ParsePrefix(request->mgmt_ip(), &prefix)) {
    return refuse("management address '" + request->mgmt_ip() + "' is not a.b.c.d/len");
  }
  const std::string cloud = request->cloud_uuid();
  // Each named network must match exactly one port group of the cloud, by uuid or by name; zero or
  // several matches refuse the request.
  for (const auto& net : request->data_networks()) {
    auto found = Records<CorvelNWRuntime>(db_, [&](const CorvelNWRuntime& nw) {
      return nw.cloud_uuid() == cloud && (nw.uuid() == net || nw.name() == net);
    });
    if (found.size() != 1) {
      return refuse(found.empty() ? "no port group '" + net + "' in cloud " + cloud
                                  : "several port groups are named '" + net + "'; give its uuid");
    }
    run->data_networks.push_back(found[0]);
  }
  // A name no SE VM of the store has.
  std::string name = request->name();
  // Names come from next_name_, skipping any name an SE VM already has: with Kyv-se-1 taken and
  // next_name_ at 0, the SE is named Kyv-se-2.
  if (name.empty()) {
    std::set<std::string> taken;
    for (const auto& se : Records<CorvelSEVMRuntime>(db_, [](const CorvelSEVMRuntime&) {
           return true;
         })) {
      taken.insert(se.name());
    }
    do {
      name = "Kyv-se-" + std::to_string(++next_name_);
    } while (taken.count(name) != 0);
  }
  run->rsp->set_sevm_name(name);
  QueryCapacity(run, request->se_grp_uuid(), request->num_cpu(), request->memory(),
                &SeRoad::PlaceAndCreate);
}

void SeRoad::PlaceAndCreate(Run* run) {
  const HostInfo* best = nullptr;
  for (const auto& h : run->rsp->capacity()) {
    // Usable means resource_ok with room for at least one SE VM.
    if (!h.resource_ok() || h.num_se_possible() <= 0) continue;
    // The lowest host_resource_scale wins; on a tie, the first host listed is kept.
    if (best == nullptr || h.host_resource_scale() < best->host_resource_scale()) best = &h;
  }
  if (best == nullptr) {
    Step(run, "placement", false, "no host can take the SE VM");
    return Finish(run, false, "no usable host");
  }
  run->rsp->set_host_uuid(best->uuid());
  // Keeps the uuid up to its second hyphen, so "host-12-abc" gives "host-12"; with fewer than two
  // hyphens the whole uuid is kept.
  run->host_mor = best->uuid().substr(0, best->uuid().find('-', best->uuid().find('-') + 1));
  Step(run, "placement", true,
       best->name() + " (" + best->uuid() + "), resource scale " +
           std::to_string(best->host_resource_scale()) + ", room for " +
           std::to_string(best->num_se_possible()));

  const SeDeployReq& d = run->deploy;
  // Run 3 named Kyv-se-2 gets the cookie rm-3-Kyv-se-2, so reports for other runs do not match.
  run->cookie = "rm-" + std::to_string(run->id) + "-" + run->rsp->sevm_name();
  VICreateSEReq req;
  req.set_cloud_uuid(run->cloud);
  req.set_cookie(run->cookie);
  req.set_se_grp_uuid(d.se_grp_uuid());
  req.set_tenant_uuid("admin");
  VISeVmOvaParams* p = req.mutable_se_params();
  p->set_sevm_name(run->rsp->sevm_name());
  p->set_vcenter_host(run->host_mor);
  p->set_vcenter_num_se_cores(d.num_cpu());
  p->set_vcenter_num_mem(static_cast<uint64_t>(d.memory()));
  for (const auto& nw : run->data_networks) req.add_vcenter_vnic_portgroups(nw.uuid());

  // The outcome is either the SE manager's announcement or a failure report with the cookie.
  const std::string cookie = run->cookie;
  const std::string cloud = run->cloud;
  const std::string group = d.se_grp_uuid();
  const uint64_t id = run->id;
  // The report wait starts before the call, so a report that arrives before the connector's answer
  // is still matched.
  const uint64_t step_id = AwaitReport(
      run, "creation",
      [this, cookie, cloud, group](const std::string& method,
                                   const google::protobuf::Message& msg) -> ReportHandler {
        // A create status carrying this run's cookie ends the step as a failure, whatever its
        // status.
        if (method == "ReportSeVmCreateStatus") {
          const auto& st = static_cast<const SeVmCreateStatus&>(msg);
          if (st.cookie() != cookie) return nullptr;
          const std::string why = Failure(st.status(), st.syserr(), st.status_string());
          return [this, why](Run* r) {
            Step(r, "creation", false, why);
            Finish(r, false, "SE VM creation failed");
          };
        }
        if (method == "SeVmCreated") {
          const auto& an = static_cast<const RPCRequest&>(msg);
          const auto& g = an.resource().service_engine_group();
          // The announcement carries no cookie, so it is matched by the cloud and SE group of the
          // request.
          if (g.cloud_uuid() != cloud || g.uuid() != group) return nullptr;
          const std::string se_uuid = an.uuid();
          return [this, se_uuid](Run* r) {
            r->rsp->set_se_uuid(se_uuid);
            Step(r, "creation", true, "SE VM created; the SE manager knows it as " + se_uuid);
            AwaitRecord(r);
          };
        }
        return nullptr;
      });
  std::weak_ptr<char> alive = alive_;
  CallCorvel<VICreateSEReq, VICreateSERsp>(
      &CorvelService_Stub::VICreateSE, req, kPromptCallTimeoutSec,
      [this, alive, id, step_id](const VICreateSERsp* rsp, const std::string& err) {
        if (alive.expired()) return;
        Run* r = Current(id, step_id);
        if (r == nullptr) return;  // the outcome came first
        if (rsp == nullptr || rsp->status() != SEVM_SUCCESS) {
          Step(r, "creation", false,
               rsp == nullptr ? err : "refused: " + Failure(rsp->status(), 0, ""));
          return Finish(r, false, "SE VM creation refused");
        }
        // The step stays open with its step_id unchanged, so the report or the timer still ends
        // it.
        Step(r, "creation request", true, "accepted by the connector; waiting for vCenter");
      });
}

// Waits until the SE VM record for the announced uuid is in the store, then sets the management
// address.
void SeRoad::AwaitRecord(Run* run) {
  PollRecord(run, "SE VM record", [](const CorvelSEVMRuntime* rec) { return rec != nullptr; },
             [this](Run* r, bool seen) {
               if (!seen) return Finish(r, false, "the SE VM record never appeared");
               // The record is read again to build the step's detail.
               auto rec = SeVmRecord(db_, r->rsp->se_uuid());
               Step(r, "SE VM record", true,
                    rec->uuid() + " (" + rec->managed_object_id() + ") on " + rec->host_uuid() +
                        ", " + std::to_string(rec->guest_nic_size()) + " vNICs");
               SetMgmtIp(r);
             });
}

template <typename Req, typename Rsp, typename Report>
void SeRoad::Configure(Run* run, CorvelMethod<Req, Rsp> method, const Req& req,
                       const std::string& report_method, const std::string& step,
                       const std::string& ok_detail, void (SeRoad::*next)(Run*)) {
  const std::string cookie = run->cookie;
  const uint64_t id = run->id;
  // Follows the same shape as creation: wait for report_method carrying this run's cookie, then
  // make the call. A success report runs next.
  const uint64_t step_id = AwaitReport(
      run, step,
      [this, cookie, report_method, step, ok_detail, next](
          const std::string& m, const google::protobuf::Message& msg) -> ReportHandler {
        if (m != report_method) return nullptr;
        const auto& st = static_cast<const Report&>(msg);
        if (st.cookie() != cookie) return nullptr;
        if (st.status() != SEVM_SUCCESS) {
          const std::string why = Failure(st.status(), st.syserr(), st.status_string());
          return [this, step, why](Run* r) {
            Step(r, step, false, why);
            Finish(r, false, step + " not set");
          };
        }
        return [this, step, ok_detail, next](Run* r) {
          Step(r, step, true, ok_detail);
          (this->*next)(r);
        };
      });
  std::weak_ptr<char> alive = alive_;
  CallCorvel<Req, Rsp>(method, req, kPromptCallTimeoutSec,
                       [this, alive, id, step_id, step](const Rsp* rsp, const std::string& err) {
    if (alive.expired()) return;
    Run* r = Current(id, step_id);
    if (r == nullptr) return;  // the report came first
    // An accepted call adds no step; the report or the step's timer ends it.
    if (rsp == nullptr || rsp->status() != SEVM_SUCCESS) {
      Step(r, step, false, rsp == nullptr ? err : "refused: " + Failure(rsp->status(), 0, ""));
      Finish(r, false, step + " not set");
    }
  });
}

void SeRoad::SetMgmtIp(Run* run) {
  const SeDeployReq& d = run->deploy;
  VISetMgmtIpSEReq req;
  req.set_cloud_uuid(run->cloud);
  req.set_sevm_uuid(run->rsp->se_uuid());
  req.set_rm_cookie(run->cookie);
  VISeVmIpConfParams* ip = req.mutable_ip_params();
  // A request with no management address gets DHCP.
  if (d.mgmt_ip().empty()) {
    ip->set_dhcp_enabled(true);
  } else {
    ip->set_dhcp_enabled(false);
    // Deploy has already refused an address that does not parse, so this parse succeeds.
    ParsePrefix(d.mgmt_ip(), ip->mutable_mgmt_ip());
    if (!d.gateway().empty()) {
      ip->mutable_default_gateway()->set_type(V4);
      ip->mutable_default_gateway()->set_addr(d.gateway());
    }
  }
  const std::string what = d.mgmt_ip().empty() ? "DHCP" : d.mgmt_ip();
  Configure<VISetMgmtIpSEReq, VISetMgmtIpSERsp, SeVmCreateStatus>(
      run, &CorvelService_Stub::VISetMgmtIpSE, req, "ReportSeVmCreateStatus", "management address",
      what + " (SeVmCreateStatus SEVM_SUCCESS)", &SeRoad::SetVnics);
}

void SeRoad::SetVnics(Run* run) {
  // Without data networks the road ends here, and this road does not power the SE VM on.
  if (run->data_networks.empty()) return Deployed(run);
  auto rec = SeVmRecord(db_, run->rsp->se_uuid());
  // Data network i is put on vNIC i + 1, leaving vNIC 0 alone, so two networks need at least three
  // vNICs in the record.
  if (rec == nullptr || rec->guest_nic_size() <= static_cast<int>(run->data_networks.size())) {
    Step(run, "data vNICs", false, "the SE VM record has too few vNICs");
    return Finish(run, false, "data vNICs not set");
  }
  VISetvNicNwReq req;
  req.set_cloud_uuid(run->cloud);
  req.set_sevm_uuid(run->rsp->se_uuid());
  req.set_rm_cookie(run->cookie);
  std::string names;
  for (size_t i = 0; i < run->data_networks.size(); ++i) {
    const CorvelNWRuntime& nw = run->data_networks[i];
    VIvNicNetworkInfo* nic = req.add_vcenter_vnic_info();
    nic->set_mac_addr(rec->guest_nic(static_cast<int>(i) + 1).mac_addr());
    nic->set_network_uuid(nw.uuid());
    nic->set_network_name(nw.name());
    nic->set_network_mor(nw.managed_object_id());
    nic->set_connected(true);
    names += (names.empty() ? "" : ", ") + nic->mac_addr() + " -> " + nw.name();
  }
  Configure<VISetvNicNwReq, VISetvNicNwRsp, SeVmVnicOpStatus>(
      run, &CorvelService_Stub::VISetvNicNw, req, "ReportSeVmVnicOpStatus", "data vNICs", names,
      &SeRoad::PowerOn);
}

// An SE VM with data vNICs is created powered off; it is powered on once they are set.
void SeRoad::PowerOn(Run* run) { ChangePower(run, "on", false); }

// ---------------------------------------------------------------------------------------------
// Power and deletion

void SeRoad::ChangePower(Run* run, const std::string& action, bool last) {
  VIVMPowerStateChangeReq req;
  req.set_vm_uuid(run->rsp->se_uuid());
  // Only "on" maps to powerOn; any other action powers off.
  req.set_power_state_action(action == "on" ? "powerOn" : "powerOff");
  req.set_cloud_uuid(run->cloud);
  const std::string want = action == "on" ? "poweredOn" : "poweredOff";
  const std::string step = "power " + action;
  const uint64_t id = run->id;
  // No timer is set: the held call's deadline bounds this step.
  const uint64_t step_id = StartStep(run);
  std::weak_ptr<char> alive = alive_;
  CallCorvel<VIVMPowerStateChangeReq, VIVMPowerStateChangeRsp>(
      &CorvelService_Stub::VIVmPowerStateChange, req, kHeldCallTimeoutSec,
      [this, alive, id, step_id, want, step, last](const VIVMPowerStateChangeRsp* rsp,
                                                   const std::string& err) {
        if (alive.expired()) return;
        Run* r = Current(id, step_id);
        if (r == nullptr) return;
        // A status of 0 means success here.
        if (rsp == nullptr || rsp->status() != 0) {
          Step(r, step, false, rsp == nullptr ? err : "the connector answered CORVEL_FAILURE");
          return Finish(r, false, step + " failed");
        }
        Step(r, step, true, "vCenter changed the power state");
        // The record is polled until it shows the new power state.
        PollRecord(r, "record " + want,
                   [want](const CorvelSEVMRuntime* rec) {
                     return rec != nullptr && rec->powerstate() == want;
                   },
                   [this, want, step, last](Run* r2, bool seen) {
                     if (!seen) return Finish(r2, false, step + ": record never said " + want);
                     Step(r2, "record " + want, true, "the SE VM record says " + want);
                     // A power road ends here, while a deploy road goes on to Deployed.
                     if (last) return Finish(r2, true, "SE " + r2->rsp->se_uuid() + " is " + want);
                     Deployed(r2);
                   });
      });
}

bool SeRoad::StartOnSe(Run* run, const std::string& se_uuid) {
  run->rsp->set_se_uuid(se_uuid);
  // Power and delete check their time-out here, as Deploy checks its own.
  if (run->step_timeout < 1 || run->step_timeout > kMaxStepTimeoutSec) {
    Step(run, "request", false, "the step time-out must be 1 to 600 seconds");
    Finish(run, false, "refused: bad step time-out");
    // false means the run is already finished and the caller must stop.
    return false;
  }
  auto rec = SeVmRecord(db_, se_uuid);
  if (rec == nullptr) {
    Step(run, "request", false, "no SE VM record for " + se_uuid);
    Finish(run, false, "unknown SE");
    return false;
  }
  // A request without a cloud takes the cloud from the record.
  if (run->cloud.empty()) run->cloud = rec->cloud_uuid();
  run->rsp->set_sevm_name(rec->name());
  run->rsp->set_host_uuid(rec->host_uuid());
  return true;
}

void SeRoad::Power(google::protobuf::RpcController* controller, const SePowerReq* request,
                   SeRoadRsp* response, google::protobuf::Closure* done) {
  Run* run = NewRun("power", controller, response, done, request->cloud_uuid(),
                    request->step_timeout());
  // The action is checked before the SE is looked up.
  if (request->action() != "on" && request->action() != "off") {
    Step(run, "request", false, "the action must be on or off");
    return Finish(run, false, "refused: unknown action");
  }
  if (StartOnSe(run, request->se_uuid())) ChangePower(run, request->action(), true);
}

void SeRoad::Delete(google::protobuf::RpcController* controller, const SeDeleteReq* request,
                    SeRoadRsp* response, google::protobuf::Closure* done) {
  Run* run = NewRun("delete", controller, response, done, request->cloud_uuid(),
                    request->step_timeout());
  if (!StartOnSe(run, request->se_uuid())) return;
  VIDeleteSEReq req;
  req.set_sevm_uuid(request->se_uuid());
  req.set_segroup_uuid(request->se_grp_uuid());
  req.set_cloud_uuid(run->cloud);
  const std::string se_uuid = request->se_uuid();
  const uint64_t id = run->id;
  const uint64_t step_id = AwaitReport(
      run, "deletion",
      [this, se_uuid](const std::string& method,
                      const google::protobuf::Message& msg) -> ReportHandler {
        if (method != "ReportSeVmDeleteStatus") return nullptr;
        const auto& st = static_cast<const SeVmDeleteStatus&>(msg);
        // The delete status is matched by SE uuid rather than by a cookie.
        if (st.uuid() != se_uuid) return nullptr;
        if (st.status() != SEVM_SUCCESS) {
          const std::string why = Failure(st.status(), 0, st.status_string());
          return [this, why](Run* r) {
            Step(r, "deletion", false, why);
            Finish(r, false, "SE VM not deleted");
          };
        }
        return [this](Run* r) {
          Step(r, "deletion", true, "SeVmDeleteStatus SEVM_SUCCESS");
          // Success comes only once the record has left the store.
          PollRecord(r, "SE VM record removed",
                     [](const CorvelSEVMRuntime* rec) { return rec == nullptr; },
                     [this](Run* r2, bool gone) {
                       if (!gone) return Finish(r2, false, "the SE VM record stayed");
                       Step(r2, "SE VM record removed", true, "");
                       Finish(r2, true, "SE " + r2->rsp->se_uuid() + " deleted");
                     });
        };
      });
  std::weak_ptr<char> alive = alive_;
  CallCorvel<VIDeleteSEReq, VIDeleteSERsp>(
      &CorvelService_Stub::VIDeleteSE, req, kPromptCallTimeoutSec,
      [this, alive, id, step_id](const VIDeleteSERsp* rsp, const std::string& err) {
        if (alive.expired()) return;
        // Only a failed call ends the step here; an answered call is left to the report or the
        // timer.
        Run* r = rsp == nullptr ? Current(id, step_id) : nullptr;
        if (r == nullptr) return;
        Step(r, "deletion", false, err);
        Finish(r, false, "SE VM not deleted");
      });
}

void SeRoad::List(google::protobuf::RpcController*, const SeListReq* request,
                  SeListRsp* response, google::protobuf::Closure* done) {
  const std::string cloud = request->cloud_uuid();
  for (const auto& se : Records<CorvelSEVMRuntime>(db_, [&](const CorvelSEVMRuntime& s) {
         // An empty cloud lists every SE VM in the store.
         return cloud.empty() || s.cloud_uuid() == cloud;
       })) {
    SeListEntry* e = response->add_ses();
    // Entries carry the SE uuid converted with "se", unlike the sevm key used for record lookups.
    e->set_se_uuid(convertuuid("se", se.uuid()));
    e->set_name(se.name());
    e->set_cloud_uuid(se.cloud_uuid());
    e->set_host_uuid(se.host_uuid());
    e->set_powerstate(se.powerstate());
    e->set_mgmt_ip(MgmtIp(se));
    int connected = 0;
    for (const auto& nic : se.guest_nic()) {
      // Only vNICs with a network uuid count as connected.
      if (!nic.network_uuid().empty()) ++connected;
    }
    e->set_vnics(connected);
  }
  if (done != nullptr) done->Run();
}
