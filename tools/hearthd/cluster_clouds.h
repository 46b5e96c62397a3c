// On the leader of a controller cluster: Cloud records written or deleted through another
// host's admin port (which runs no connector) are handed to this host's connector, as the
// leader's own admin port does for its writes and deletions.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "platform/datastore/datastore.h"

class ClusterCloudForwarder : public DbCommitListener {
 public:
  // Listens to `db` (not owned; it must outlive this) until destroyed. Reads the stored Cloud
  // records now: the connector starting beside it loads the same ones.
  ClusterCloudForwarder(Datastore* db, int validate_timeout_sec);
  ~ClusterCloudForwarder() override;
  ClusterCloudForwarder(const ClusterCloudForwarder&) = delete;
  ClusterCloudForwarder& operator=(const ClusterCloudForwarder&) = delete;

  // Local commits: this host's admin port already asked the connector; only remembered.
  void OnCommit(const std::vector<DbChange>& changes) override;
  // Another host's commit: every written Cloud with a vCenter configuration is validated, and
  // the inventory of every deleted Cloud dropped.
  void OnExternalCommit(const std::vector<DbChange>& changes) override;
  bool Watches(const std::string& table) const override { return table == table_; }
  // Some commits of other hosts were missed: the stored Clouds are read again, and each one
  // that differs from what this host knew is handled as if written, each one gone as deleted.
  void OnChangesMissed() override;

 private:
  void Remember(const DbChange& c);
  void Forward(const DbChange& c);
  void Forget(const std::string& key);

  Datastore* db_;
  int timeout_sec_;
  std::string table_;
  std::map<std::string, std::string> known_;  // key -> the configuration's bytes
};
