#include "tools/hearthd/cluster_clouds.h"

#include <glog/logging.h>

#include "controller/vinfra/corvel/corvel_common.h"
#include "tools/hearthd/cloud_validation.h"

ClusterCloudForwarder::ClusterCloudForwarder(Datastore* db, int validate_timeout_sec)
    : db_(db),
      timeout_sec_(validate_timeout_sec),
      table_(db_table_name_from_pb(Cloud::descriptor()->name())) {
  db_->AddCommitListener(this);
}

ClusterCloudForwarder::~ClusterCloudForwarder() { db_->RemoveCommitListener(this); }

void ClusterCloudForwarder::OnExternalCommit(const std::vector<DbChange>& changes) {
  for (const DbChange& c : changes) {
    if (c.index.table() != table_) continue;
    if (c.deleted) {
      Forget(c.index.key());
      continue;
    }
    const auto* cloud = dynamic_cast<const Cloud*>(c.cfg);
    if (cloud == nullptr || !cloud->has_vcenter_configuration() || !CheckCloud(*cloud).empty()) {
      continue;
    }
    const std::string key = c.index.key();
    LOG(INFO) << "cluster: Cloud " << key
              << " written through another host; the vCenter connector validates it";
    CallValidateVcenter(ValidationRequest(*cloud), timeout_sec_, [key](const ConnectorAnswer& a) {
      if (!a.answered) {
        LOG(WARNING) << "cluster: Cloud " << key << ": no answer from the vCenter connector: "
                     << a.call_error_text;
      } else {
        LOG(INFO) << "cluster: Cloud " << key << ": the vCenter connector answered "
                  << CORVEL_STATUS_Name(a.response.status());
      }
    });
  }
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
