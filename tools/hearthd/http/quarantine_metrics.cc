/*
 * Keeps a per-cloud count of quarantined ESX hosts in telemetry by listening to datastore commits
 * on the host runtime table. Reread rebuilds the state from a full read of the table. OnCommit
 * passes each change to Note, which updates hosts_ and quarantined_ and republishes the clouds it
 * touched.
 */
#include "tools/hearthd/http/quarantine_metrics.h"

#include <memory>

#include "controller/vinfra/corvel/corvel_common.h"
#include "platform/common/telemetry.h"
#include "proto/corvel_runtime.pb.h"

namespace kyv::http {

namespace {
constexpr char kQuarantined[] = "kyv_cloud_hosts_quarantined";
}  // namespace

QuarantineMetrics::QuarantineMetrics(Datastore* db)
    : db_(db), table_(db_table_name_from_pb(CorvelHostRuntime::descriptor()->name())) {
  // The gauge is declared before Reread runs, since Reread's Publish calls set it.
  Telemetry::Get().Declare(kQuarantined, Telemetry::Kind::kGauge,
                           "ESX hosts of each cloud held in quarantine after failed SE creations");
  db_->AddCommitListener(this);
  Reread();
}

QuarantineMetrics::~QuarantineMetrics() { db_->RemoveCommitListener(this); }

void QuarantineMetrics::Note(const std::string& key, const std::string& cloud, bool quarantined) {
  auto it = hosts_.find(key);
  if (it != hosts_.end()) {
    const auto [was_cloud, was_quarantined] = it->second;
    // A host whose cloud and flag are unchanged needs nothing published.
    if (was_cloud == cloud && was_quarantined == quarantined) return;
    // A changed host is first taken out of its old cloud. For example, a quarantined host leaving
    // cloud A drops A's count from 2 to 1 and republishes A.
    if (was_quarantined) --quarantined_[was_cloud];
    hosts_.erase(it);
    Publish(was_cloud);
  }
  // An empty cloud means the host is gone, so after removal it is not added back.
  if (cloud.empty()) return;
  hosts_[key] = {cloud, quarantined};
  if (quarantined) ++quarantined_[cloud];
  Publish(cloud);
}

void QuarantineMetrics::Publish(const std::string& cloud) {
  if (cloud.empty()) return;
  // operator[] keeps a 0 entry for clouds with no quarantined hosts, so Reread later removes their
  // series too.
  Telemetry::Get().Set(kQuarantined, {{"cloud", cloud}}, quarantined_[cloud]);
}

void QuarantineMetrics::OnCommit(const std::vector<DbChange>& changes) {
  for (const DbChange& c : changes) {
    if (c.index.table() != table_) continue;
    const auto* h = dynamic_cast<const CorvelHostRuntime*>(c.runtime);
    // A deleted record, or a runtime of another type, counts as the host being gone.
    if (c.deleted || h == nullptr) {
      Note(c.index.key(), "", false);
    } else {
      Note(c.index.key(), h->cloud_uuid(), h->quarantined());
    }
  }
}

void QuarantineMetrics::Reread() {
  // Every published series is removed before the maps are cleared, so clouds that no longer exist
  // do not keep a stale value.
  for (const auto& [cloud, n] : quarantined_) {
    Telemetry::Get().Remove(kQuarantined, {{"cloud", cloud}});
  }
  hosts_.clear();
  quarantined_.clear();
  std::vector<std::pair<std::string, std::string>> keys;
  // If the listing fails, the counts stay empty and nothing is republished.
  if (db_->GetAll(table_, &keys, 0) != SYSERR_SUCCESS) return;
  for (const auto& [table, key] : keys) {
    std::unique_ptr<google::protobuf::Message> cfg, rt;
    if (db_->Read(DbIndex(table, key), &cfg, &rt) != SYSERR_SUCCESS) continue;
    const auto* h = dynamic_cast<const CorvelHostRuntime*>(rt.get());
    if (h != nullptr) Note(key, h->cloud_uuid(), h->quarantined());
  }
}

}  // namespace kyv::http
