// Discovery timings as the stored vCenter records show them: each time a cloud's inventory state
// changes, the time it spent in the state it left (kyv_discovery_phase_duration_seconds{phase};
// not for a complete or failed state, where a cloud rests between discoveries)
// and, when a discovery ends (a complete or failed state reached from another), the whole
// discovery's duration (kyv_discovery_duration_seconds{outcome}) and the time of its last
// completion (kyv_discovery_last_complete_timestamp_seconds{cloud}). Counted from commits, so a
// follower of a controller cluster counts what its leader commits, as the feed brings it.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "platform/datastore/datastore.h"

namespace kyv::http {

class DiscoveryMetrics : public DbCommitListener {
 public:
  // Listens to `db` (not owned; it must outlive this) until destroyed.
  explicit DiscoveryMetrics(Datastore* db);
  ~DiscoveryMetrics() override;

  void OnCommit(const std::vector<DbChange>& changes) override;
  bool Watches(const std::string& table) const override { return table == table_; }

 private:
  struct Cloud {
    int state = -1;           // the inventory state last seen
    int64_t since_ns = 0;     // when it was entered
    int64_t started_ns = 0;   // when the discovery under way started (0: none)
  };
  Datastore* db_;
  std::string table_;
  std::map<std::string, Cloud> clouds_;
};

}  // namespace kyv::http
