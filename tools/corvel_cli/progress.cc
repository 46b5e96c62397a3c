#include "tools/corvel_cli/progress.h"

#include <gflags/gflags.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <iostream>
#include <thread>
#include <vector>

#include "proto/admin.pb.h"
#include "tools/corvel_cli/cli_service.h"

DECLARE_bool(json);
DECLARE_int32(timeout);
DECLARE_bool(wait);
DECLARE_int32(wait_timeout);

namespace {

// How often --wait asks the host.
constexpr std::chrono::milliseconds kPollPeriod(200);
// Characters of the progress bar between its brackets.
constexpr int kBarWidth = 20;

// Reads the record of type `out` keyed `uuid`. *found is false when the host stores none.
bool GetRecord(AdminClient* admin, const std::string& uuid, google::protobuf::Message* out,
               bool* found, CliError* err) {
  ConfigObject req;
  req.set_type(out->GetDescriptor()->full_name());
  req.set_uuid(uuid);
  ConfigObjectRsp rsp;
  if (!admin->Call("GetObject", req, &rsp, FLAGS_timeout, err)) return false;
  *found = rsp.status() == SYSERR_SUCCESS;
  if (*found && !ParseRecordJson(rsp.object().json(), out)) {
    *err = CliError(kExitFailed, "the host answered an unreadable " + req.type() + " " + uuid);
    return false;
  }
  return true;
}

// Where a cloud's discovery stands, by its vCenter record's inventory_state.
enum class DiscoveryOutcome {
  kRunning,   // still discovering (or no state yet)
  kComplete,  // VCENTER_DISCOVERY_COMPLETE, _NO_MGMT_NW or _PER_TENANT_IP_ROUTE
  kRetrying,  // failed, and the connector retries it (FAILURE, RESYNC_FAILED)
  kFailed,    // failed for good until the cloud is changed (BAD_CREDENTIALS, OBJECT_LIMIT_REACHED)
};

DiscoveryOutcome OutcomeOf(const CorvelVcenterRuntime& vcenter) {
  if (!vcenter.has_inventory_state()) return DiscoveryOutcome::kRunning;
  switch (vcenter.inventory_state()) {
    case VCENTER_DISCOVERY_COMPLETE:
    case VCENTER_DISCOVERY_COMPLETE_NO_MGMT_NW:
    case VCENTER_DISCOVERY_COMPLETE_PER_TENANT_IP_ROUTE:
      return DiscoveryOutcome::kComplete;
    case VCENTER_DISCOVERY_FAILURE:
    case VCENTER_DISCOVERY_RESYNC_FAILED:
      return DiscoveryOutcome::kRetrying;
    case VCENTER_DISCOVERY_BAD_CREDENTIALS:
    case VCENTER_DISCOVERY_OBJECT_LIMIT_REACHED:
      return DiscoveryOutcome::kFailed;
    default:
      return DiscoveryOutcome::kRunning;
  }
}

// The figures the view shows: the query's live counts when there is one, else the record's.
struct Counts {
  int64_t dcs, hosts, clusters, vms, nws, pending;
};

Counts CountsOf(const DiscoveryView& v) {
  const CorvelVcenterRuntime& vc = v.vcenter;
  if (!v.has_query) {
    return {vc.num_dcs(),  vc.num_hosts(), vc.num_clusters(),
            vc.num_vms(),  vc.num_nws(),   vc.num_vcenter_req_pending()};
  }
  const VIVcenterInventoryProgressRsp& q = v.query;
  // The query has no cluster count; the record's is written at each phase.
  return {q.num_dcs(), q.num_hosts(), vc.num_clusters(), q.num_vms(), q.num_nws(),
          q.num_vcenter_req_pending()};
}

std::string Num(int64_t n) { return std::to_string(n); }

CliError NoRecord(const Cloud& cloud) {
  return CliError(kExitFailed, "cloud " + cloud.name() + " has no vCenter record yet");
}

// One line of progress: bar, percent, phase text (or the failure), counts, then the state, so
// that a narrow terminal cuts the least telling part.
std::string ProgressLine(const DiscoveryView& v) {
  const int64_t percent = std::clamp<int64_t>(DiscoveryPercent(v), 0, 100);
  const int filled = static_cast<int>(percent * kBarWidth / 100);
  std::string line = "[" + std::string(filled, '#') + std::string(kBarWidth - filled, '.') + "] ";
  const std::string pct = Num(percent) + "%";
  line += std::string(4 - std::min<size_t>(4, pct.size()), ' ') + pct + "  ";
  const std::string& phase = v.vcenter.inventory_progress();
  line += phase.empty() || phase == " " ? "-" : Printable(phase);
  switch (OutcomeOf(v.vcenter)) {
    case DiscoveryOutcome::kRetrying:
      line += " (failed; the connector retries)";
      break;
    case DiscoveryOutcome::kFailed:
      line += " (failed)";
      break;
    default:
      break;
  }
  const Counts c = CountsOf(v);
  line += "  hosts " + Num(c.hosts) + "  clusters " + Num(c.clusters) + "  VMs " + Num(c.vms) +
          "  networks " + Num(c.nws);
  if (c.pending > 0) line += "  pending requests " + Num(c.pending);
  return line + "  " + InventoryStateName(v.vcenter);
}

// What makes a new line without a terminal: the phase, not every count that moves within it.
std::string PhaseKey(const DiscoveryView& v) {
  return InventoryStateName(v.vcenter) + "\n" + v.vcenter.inventory_progress() + "\n" +
         Num(DiscoveryPercent(v));
}

// Columns of the terminal on standard output (80 when unknown).
size_t TerminalColumns() {
  winsize ws{};
  if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) return ws.ws_col;
  return 80;
}

// Draws progress lines: on a terminal one line redrawn in place (cut to the terminal's width,
// so that it never wraps), otherwise one line per phase change.
class ProgressDrawer {
 public:
  explicit ProgressDrawer(bool terminal) : terminal_(terminal) {}

  void Show(const DiscoveryView& v) {
    if (!terminal_) {
      const std::string key = PhaseKey(v);
      if (key == last_) return;
      last_ = key;
      std::cout << ProgressLine(v) << std::endl;
      return;
    }
    const std::string line = CutToWidth(ProgressLine(v), TerminalColumns() - 1);
    if (line == last_) return;
    last_ = line;
    WriteControl(std::cout, "\r");
    std::cout << line;
    WriteControl(std::cout, "\033[K");
    std::cout.flush();
    drawn_ = true;
  }

  // Ends the redrawn line, so that what follows starts on a line of its own.
  void Finish() {
    if (drawn_) std::cout << "\n" << std::flush;
    drawn_ = false;
  }

 private:
  bool terminal_;
  bool drawn_ = false;
  std::string last_;
};

// The verdict on a discovery that ended, or was given up on at --wait-timeout; the exit status.
// A success is told on standard output (not with --json, which keeps it for the JSON).
int Verdict(const DiscoveryView& v, bool timed_out) {
  const std::string cloud = "cloud " + v.cloud.name() + ": ";
  const std::string state = " (" + InventoryStateName(v.vcenter) + ")";
  if (timed_out) {
    return Fail(CliError(kExitTimedOut, cloud + "discovery did not end within " +
                                            Num(FLAGS_wait_timeout) + " s" + state));
  }
  std::string done;
  switch (v.vcenter.inventory_state()) {
    case VCENTER_DISCOVERY_COMPLETE:
      done = "discovery complete";
      break;
    case VCENTER_DISCOVERY_COMPLETE_NO_MGMT_NW:
      done = "discovery complete; the management network is not usable";
      break;
    case VCENTER_DISCOVERY_COMPLETE_PER_TENANT_IP_ROUTE:
      done = "discovery complete; IP routes per tenant";
      break;
    case VCENTER_DISCOVERY_BAD_CREDENTIALS:
      return Fail(cloud + "discovery failed: bad credentials" + state);
    case VCENTER_DISCOVERY_OBJECT_LIMIT_REACHED:
      return Fail(cloud + "discovery stopped: the network object limit is reached" + state);
    default:
      return Fail(cloud + "discovery did not complete" + state);
  }
  if (!FLAGS_json) std::cout << Printable(cloud + done + state) << "\n";
  return kExitOk;
}

// The view as JSON: the record's fields (those `cloud show` prints always there), the cloud's
// name, the progress shown, and the connector's status and answer.
JsonValue DiscoveryJson(const DiscoveryView& v) {
  JsonValue json = ProtoToJson(
      v.vcenter, {"uuid", "name", "vcenter_url", "discovered_datacenter", "inventory_state",
                  "inventory_progress", "progress", "num_dcs", "num_hosts", "num_clusters",
                  "num_vms", "num_nws", "num_vcenter_req_pending", "vcenter_connected"});
  json.Set("cloud_name", v.cloud.name());
  json.Set("progress_shown", DiscoveryPercent(v));
  if (v.has_status) json.Set("connector_status", ProtoToJson(v.status));
  if (v.has_query) json.Set("inventory_query", ProtoToJson(v.query));
  return json;
}

// Prints the view as `cloud show` does.
void PrintDiscovery(const DiscoveryView& v) {
  if (FLAGS_json) {
    PrintJson(DiscoveryJson(v));
    return;
  }
  const CorvelVcenterRuntime& vc = v.vcenter;
  const Counts c = CountsOf(v);
  std::vector<std::vector<std::string>> rows = {
      {"cloud", v.cloud.name() + " (" + v.cloud.uuid() + ")"},
      {"name", vc.name()},
      {"vCenter URL", vc.vcenter_url()},
      {"datacenter", vc.discovered_datacenter()},
      {"inventory state", InventoryStateName(vc)},
      {"inventory progress", vc.inventory_progress()},
      {"progress", Num(DiscoveryPercent(v)) + "%"},
      {"datacenters", Num(c.dcs)},
      {"hosts", Num(c.hosts)},
      {"clusters", Num(c.clusters)},
      {"VMs", Num(c.vms)},
      {"networks", Num(c.nws)},
      {"pending requests", Num(c.pending)},
      {"connected", vc.vcenter_connected() ? "yes" : "no"}};
  if (v.has_status) {
    const CloudConnectorStatus& s = v.status;
    rows.push_back({"connector state", s.has_state() ? CloudConnectorState_Name(s.state()) : "-"});
    rows.push_back({"cloud state", s.detail().has_state() ? CloudState_Name(s.detail().state())
                                                          : "-"});
    for (const SEImageStatus& img : s.se_image_state()) {
      std::string state = img.has_state() ? ImageState_Name(img.state()) : "-";
      if (!img.reason().empty()) state += " (" + img.reason() + ")";
      rows.push_back({"SE image " + img.version(), state});
    }
    if (s.se_image_state_size() == 0) rows.push_back({"SE images", "none"});
  } else {
    rows.push_back({"connector state", "-"});
  }
  PrintTable(std::move(rows), std::cout);
}

// Polls until discovery ends or --wait-timeout passes; returns the exit status.
int WaitForDiscovery(DiscoveryReader* reader, const Cloud& cloud) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::seconds(FLAGS_wait_timeout);
  ProgressDrawer drawer(isatty(STDOUT_FILENO) != 0);
  DiscoveryView v;
  CliError err;
  bool timed_out = false;
  for (bool first = true;; first = false) {
    if (!reader->Read(cloud, &v, &err)) {
      drawer.Finish();
      return Fail(err);
    }
    if (!v.has_vcenter) {
      drawer.Finish();
      return Fail(first ? NoRecord(cloud)
                        : CliError(kExitFailed, "cloud " + cloud.name() + ": its vCenter record is gone"));
    }
    if (!FLAGS_json) drawer.Show(v);
    const DiscoveryOutcome outcome = OutcomeOf(v.vcenter);
    if (outcome == DiscoveryOutcome::kComplete || outcome == DiscoveryOutcome::kFailed) break;
    const auto now = Clock::now();
    if (now >= deadline) {
      timed_out = true;
      break;
    }
    std::this_thread::sleep_for(std::min<Clock::duration>(kPollPeriod, deadline - now));
  }
  drawer.Finish();
  PrintDiscovery(v);
  return Verdict(v, timed_out);
}

// Reads the view of `cloud` once; false with the exit status in *status when that failed or
// the cloud has no vCenter record.
bool ReadOnce(const Invocation& inv, const Cloud& cloud, DiscoveryView* v, int* status) {
  DiscoveryReader reader(inv);
  CliError err;
  if (!reader.Read(cloud, v, &err)) {
    *status = Fail(err);
  } else if (!v->has_vcenter) {
    *status = Fail(NoRecord(cloud));
  } else {
    return true;
  }
  return false;
}

}  // namespace

bool DiscoveryReader::Read(const Cloud& cloud, DiscoveryView* out, CliError* err) {
  *out = DiscoveryView();
  out->cloud = cloud;
  if (!GetRecord(inv_.admin, cloud.uuid(), &out->vcenter, &out->has_vcenter, err) ||
      !GetRecord(inv_.admin, cloud.uuid(), &out->status, &out->has_status, err)) {
    return false;
  }
  out->vcenter.clear_password();
  out->has_query = out->has_vcenter && Query(cloud.uuid(), &out->query);
  return true;
}

bool DiscoveryReader::Query(const std::string& cloud_uuid, VIVcenterInventoryProgressRsp* out) {
  if (link_ == Link::kFailed) return false;
  if (link_ == Link::kNone) {
    corvel_ = inv_.Connect();
    link_ = Link::kUp;
  }
  VIVcenterInventoryProgressReq req;
  req.set_vcenter_url(cloud_uuid);  // the key of the cloud's vCenter record
  const auto* method =
      CorvelService::descriptor()->FindMethodByName("VIQueryVcenterInventoryProgress");
  CliError err;
  if (corvel_->CallMethod(method, req, out, FLAGS_timeout, &err)) return true;
  // A host that cannot be reached or runs no connector is not asked again.
  if (err.code == kExitUnreachable || err.code == kExitFailed) link_ = Link::kFailed;
  return false;
}

int64_t DiscoveryPercent(const DiscoveryView& v) {
  if (OutcomeOf(v.vcenter) == DiscoveryOutcome::kComplete) return 100;
  if (v.has_query && v.query.num_dcs() > 0) return v.query.progress();
  return v.vcenter.progress();
}

std::string InventoryStateName(const CorvelVcenterRuntime& vcenter) {
  return vcenter.has_inventory_state() ? VCENTER_DISCOVERY_STATE_Name(vcenter.inventory_state())
                                       : "-";
}

int ShowDiscovery(const Invocation& inv, const Cloud& cloud) {
  DiscoveryView v;
  int status = 0;
  if (ReadOnce(inv, cloud, &v, &status)) PrintDiscovery(v);
  return status;
}

int DiscoveryProgress(const Invocation& inv, const Cloud& cloud) {
  if (FLAGS_wait) {
    DiscoveryReader reader(inv);
    return WaitForDiscovery(&reader, cloud);
  }
  DiscoveryView v;
  int status = 0;
  if (!ReadOnce(inv, cloud, &v, &status)) return status;
  if (FLAGS_json) {
    PrintDiscovery(v);
  } else {
    std::cout << ProgressLine(v) << "\n";
  }
  return kExitOk;
}
