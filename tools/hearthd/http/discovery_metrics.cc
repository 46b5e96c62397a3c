/*
 * Turns commits to the vCenter runtime table into discovery timing metrics. The constructor
 * declares three metrics and registers this object as a commit listener, and the destructor
 * unregisters it. OnCommit keeps, per cloud uuid, the last inventory state, when it was entered
 * and when the current discovery started. On each state change it observes the phase that was left
 * and, when an end state is reached, the whole discovery's duration. State lives only in clouds_,
 * so the figures start from the first change seen after construction.
 */
#include "tools/hearthd/http/discovery_metrics.h"

#include "controller/vinfra/corvel/corvel_common.h"
#include "platform/common/clock.h"
#include "platform/common/telemetry.h"
#include "proto/corvel_runtime.pb.h"

namespace kyv::http {

namespace {

constexpr char kPhase[] = "kyv_discovery_phase_duration_seconds";
constexpr char kWhole[] = "kyv_discovery_duration_seconds";
constexpr char kLast[] = "kyv_discovery_last_complete_timestamp_seconds";

bool Complete(int s) {
  return s == VCENTER_DISCOVERY_COMPLETE || s == VCENTER_DISCOVERY_COMPLETE_NO_MGMT_NW ||
         s == VCENTER_DISCOVERY_COMPLETE_PER_TENANT_IP_ROUTE;
}

bool Failed(int s) {
  return s == VCENTER_DISCOVERY_FAILURE || s == VCENTER_DISCOVERY_RESYNC_FAILED ||
         s == VCENTER_DISCOVERY_BAD_CREDENTIALS || s == VCENTER_DISCOVERY_OBJECT_LIMIT_REACHED;
}

}  // namespace

DiscoveryMetrics::DiscoveryMetrics(Datastore* db)
    : db_(db), table_(db_table_name_from_pb(CorvelVcenterRuntime::descriptor()->name())) {
  Telemetry& t = Telemetry::Get();
  t.Declare(kPhase, Telemetry::Kind::kHistogram,
            "Time a cloud's discovery spent in an inventory state, by the state it left",
            Telemetry::CallSeconds());
  t.Declare(kWhole, Telemetry::Kind::kHistogram,
            "Time from a discovery's start to its end, by outcome (complete, failed)",
            Telemetry::WorkSeconds());
  t.Declare(kLast, Telemetry::Kind::kGauge,
            "When each cloud's discovery last completed (seconds since the epoch)");
  db_->AddCommitListener(this);
}

DiscoveryMetrics::~DiscoveryMetrics() { db_->RemoveCommitListener(this); }

void DiscoveryMetrics::OnCommit(const std::vector<DbChange>& changes) {
  // One timestamp serves every change of the commit, so changes committed together are timed
  // alike.
  const int64_t now = GetClock().NowNanos();
  Telemetry& t = Telemetry::Get();
  for (const DbChange& c : changes) {
    if (c.index.table() != table_) continue;
    const std::string& uuid = c.index.key();
    const auto* vc = dynamic_cast<const CorvelVcenterRuntime*>(c.runtime);
    // A deleted record, or a runtime of another type, forgets the cloud and drops its
    // last-complete gauge series.
    if (c.deleted || vc == nullptr) {
      clouds_.erase(uuid);
      t.Remove(kLast, {{"cloud", uuid}});
      continue;
    }
    // A record without an inventory state leaves the cloud's tracking as it was.
    if (!vc->has_inventory_state()) continue;
    const int state = vc->inventory_state();
    Cloud& cloud = clouds_[uuid];
    // Repeated commits in the same state neither observe anything nor move since_ns.
    if (state == cloud.state) continue;
    // Time at rest (complete, failed) between discoveries is no phase of one.
    if (cloud.state >= 0 && !Complete(cloud.state) && !Failed(cloud.state)) {
      t.Observe(kPhase, {{"phase", VCENTER_DISCOVERY_STATE_Name(
                                       static_cast<VCENTER_DISCOVERY_STATE>(cloud.state))}},
                (now - cloud.since_ns) / 1e9);
    }
    const bool ends = Complete(state) || Failed(state);
    // For example, a cloud that enters a non-end state at 10 s sets started_ns to 10 s; reaching
    // complete at 70 s observes 60 s with outcome "complete" and clears started_ns. A cloud first
    // seen already complete has no start, so nothing is observed.
    if (ends && cloud.started_ns > 0) {
      t.Observe(kWhole, {{"outcome", Complete(state) ? "complete" : "failed"}},
                (now - cloud.started_ns) / 1e9);
      cloud.started_ns = 0;
    } else if (!ends && cloud.started_ns == 0) {
      cloud.started_ns = now;
    }
    // The gauge holds seconds since the epoch as a fraction, from nanoseconds divided by 1e9.
    if (Complete(state)) t.Set(kLast, {{"cloud", uuid}}, now / 1e9);
    cloud.state = state;
    cloud.since_ns = now;
  }
}

}  // namespace kyv::http
