// kyv_cloud_hosts_quarantined{cloud}: how many of each cloud's ESX hosts the connector holds in
// quarantine (after failed SE creations), kept from the host records' commits (read whole once
// at start and after missed changes) rather than counted at each scrape.
#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "platform/datastore/datastore.h"

namespace kyv::http {

class QuarantineMetrics : public DbCommitListener {
 public:
  // Listens to `db` (not owned; it must outlive this) until destroyed.
  explicit QuarantineMetrics(Datastore* db);
  ~QuarantineMetrics() override;

  void OnCommit(const std::vector<DbChange>& changes) override;
  bool Watches(const std::string& table) const override { return table == table_; }
  void OnChangesMissed() override { Reread(); }

 private:
  void Reread();
  // Notes host `key` as of cloud `cloud`, quarantined or not ("" cloud: gone).
  void Note(const std::string& key, const std::string& cloud, bool quarantined);
  void Publish(const std::string& cloud);

  Datastore* db_;
  std::string table_;
  std::map<std::string, std::pair<std::string, bool>> hosts_;  // key -> (cloud, quarantined)
  std::map<std::string, int> quarantined_;                     // by cloud
};

}  // namespace kyv::http
