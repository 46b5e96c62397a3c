// On the leader of a controller cluster: Cloud records written or deleted through another
// host's admin port (which runs no connector) are handed to this host's connector, as the
// leader's own admin port does for its writes and deletions.
#pragma once

#include <string>
#include <vector>

#include "platform/datastore/datastore.h"

class ClusterCloudForwarder : public DbCommitListener {
 public:
  // Listens to `db` (not owned; it must outlive this) until destroyed.
  ClusterCloudForwarder(Datastore* db, int validate_timeout_sec);
  ~ClusterCloudForwarder() override;
  ClusterCloudForwarder(const ClusterCloudForwarder&) = delete;
  ClusterCloudForwarder& operator=(const ClusterCloudForwarder&) = delete;

  // Local commits: this host's admin port already asked the connector.
  void OnCommit(const std::vector<DbChange>&) override {}
  // Another host's commit: every written Cloud with a vCenter configuration is validated, and
  // the inventory of every deleted Cloud dropped.
  void OnExternalCommit(const std::vector<DbChange>& changes) override;
  bool Watches(const std::string& table) const override { return table == table_; }

 private:
  void Forget(const std::string& key);

  Datastore* db_;
  int timeout_sec_;
  std::string table_;
};
