/*
 * Keeps the serialized configuration bytes of each stored Cloud key, so that changes made by other
 * hosts can be recognised and passed to the vCenter connector. The constructor fills this map from
 * the datastore before it registers as a commit listener. Local commits only update the map, while
 * external commits update it and are forwarded. After missed changes, the stored records are
 * compared with the map to find deletions and changed writes. Forwarding turns a write into a
 * validation call and a deletion into a flush call, and the connector's answers are only logged.
 */
#include "tools/hearthd/cluster_clouds.h"

#include <glog/logging.h>

#include <memory>
#include <set>

#include "controller/vinfra/corvel/corvel_common.h"
#include "tools/hearthd/cloud_validation.h"

namespace {

// A null message gives empty bytes. Partial serialization also accepts messages that lack required
// fields.
std::string BytesOf(const google::protobuf::Message* m) {
  std::string out;
  if (m != nullptr) m->SerializePartialToString(&out);
  return out;
}

}  // namespace

ClusterCloudForwarder::ClusterCloudForwarder(Datastore* db, int validate_timeout_sec)
    : db_(db),
      timeout_sec_(validate_timeout_sec),
      table_(db_table_name_from_pb(Cloud::descriptor()->name())) {
  std::set<std::string> keys;
  if (db_->GetKeys(table_, &keys) == SYSERR_SUCCESS) {
    for (const std::string& key : keys) {
      std::unique_ptr<google::protobuf::Message> cfg, rt;
      // A key that cannot be read stays out of the map, so the next missed-changes pass finds it
      // unknown and forwards it.
      if (db_->Read(DbIndex(table_, key), &cfg, &rt) == SYSERR_SUCCESS)
        known_[key] = BytesOf(cfg.get());
    }
  }
  db_->AddCommitListener(this);
}

ClusterCloudForwarder::~ClusterCloudForwarder() { db_->RemoveCommitListener(this); }

void ClusterCloudForwarder::Remember(const DbChange& c) {
  if (c.deleted) {
    known_.erase(c.index.key());
  } else {
    known_[c.index.key()] = BytesOf(c.cfg);
  }
}

void ClusterCloudForwarder::OnCommit(const std::vector<DbChange>& changes) {
  for (const DbChange& c : changes) {
    if (c.index.table() == table_) Remember(c);
  }
}

void ClusterCloudForwarder::OnExternalCommit(const std::vector<DbChange>& changes) {
  for (const DbChange& c : changes) {
    if (c.index.table() != table_) continue;
    Remember(c);
    Forward(c);
  }
}

void ClusterCloudForwarder::OnChangesMissed() {
  std::set<std::string> keys;
  if (db_->GetKeys(table_, &keys) != SYSERR_SUCCESS) {
    LOG(ERROR) << "cluster: cannot list the stored Clouds after missed changes";
    return;
  }
  LOG(WARNING) << "cluster: changes of other hosts were missed; comparing the " << keys.size()
               << " stored Clouds with those this host knew";
  // Deleted keys are collected first because Remember erases entries from known_, which would
  // invalidate the loop's iterator.
  std::vector<std::string> gone;
  for (const auto& [key, bytes] : known_) {
    if (keys.count(key) == 0) gone.push_back(key);
  }
  for (const std::string& key : gone) {
    DbChange c;
    c.index = DbIndex(table_, key);
    c.deleted = true;
    Remember(c);
    Forward(c);
  }
  for (const std::string& key : keys) {
    std::unique_ptr<google::protobuf::Message> cfg, rt;
    if (db_->Read(DbIndex(table_, key), &cfg, &rt) != SYSERR_SUCCESS) continue;
    auto it = known_.find(key);
    // Identical bytes mean the record has not changed since this host last saw it. A key that
    // failed to read above is left for the next pass.
    if (it != known_.end() && it->second == BytesOf(cfg.get())) continue;
    DbChange c;
    c.index = DbIndex(table_, key);
    // These pointers stay valid until this iteration ends. That is long enough for Forward, which
    // copies what it needs into the request before it returns.
    c.cfg = cfg.get();
    c.runtime = rt.get();
    Remember(c);
    Forward(c);
  }
}

void ClusterCloudForwarder::Forward(const DbChange& c) {
  if (c.deleted) return Forget(c.index.key());
  const auto* cloud = dynamic_cast<const Cloud*>(c.cfg);
  // CheckCloud returns "" for a Cloud without a vCenter configuration, so the explicit check is
  // what skips those. A null or non-Cloud configuration fails the cast. Invalid configurations are
  // skipped without any log line.
  if (cloud == nullptr || !cloud->has_vcenter_configuration() || !CheckCloud(*cloud).empty()) {
    return;
  }
  const std::string key = c.index.key();
  LOG(INFO) << "cluster: Cloud " << key
            << " written through another host; the vCenter connector validates it";
  // The callback captures the key by value because it runs later on the queue's I/O context, after
  // `c` is gone.
  CallValidateVcenter(ValidationRequest(*cloud), timeout_sec_, [key](const ConnectorAnswer& a) {
    if (!a.answered) {
      LOG(WARNING) << "cluster: Cloud " << key
                   << ": no answer from the vCenter connector: " << a.call_error_text;
    } else {
      LOG(INFO) << "cluster: Cloud " << key << ": the vCenter connector answered "
                << CORVEL_STATUS_Name(a.response.status());
    }
  });
}

void ClusterCloudForwarder::Forget(const std::string& key) {
  // The record is gone already; the connector drops the cloud's inventory, as it does before a
  // deletion through this host's own admin port (a cloud it never had changes nothing).
  Cloud gone;
  gone.set_uuid(key);
  LOG(INFO) << "cluster: Cloud " << key
            << " deleted through another host; the vCenter connector drops its inventory";
  CallValidateVcenter(FlushRequest(gone), timeout_sec_, [key](const ConnectorAnswer& a) {
    LOG(INFO) << "cluster: Cloud " << key << ": the vCenter connector answered "
              << (a.answered ? CORVEL_STATUS_Name(a.response.status()) : a.call_error_text);
  });
}
