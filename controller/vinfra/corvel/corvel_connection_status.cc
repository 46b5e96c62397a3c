// The vCenter manager's reports of its connection to a cloud's vCenter: the state is kept in the
// vCenter record, every change raises a connectivity event, a connection that comes up
// completes discovery again and one that goes down marks the discovery failed.
#include <glog/logging.h>

#include "controller/vinfra/corvel/corvel_common.h"
#include "controller/vinfra/corvel/corvel_events.h"
#include "controller/vinfra/corvel/corvel_inventory.h"
#include "platform/common/logger.h"
#include "platform/naming/naming.h"

namespace {
Logger* Log() { return Logger::GetLogger(CORVEL_DEBUG); }
}  // namespace

void CorvelInventory::VIVcenterConnectStatus(const VIVcenterStatus* request) {
  auto* txn = new Transaction();
  const std::string dc_name = uuid_to_name(datacenter_uuid_);
  const std::string cloud_name = uuid_to_name(cloud_uuid_);
  CorvelVcenterRuntime* vcenter = nullptr;
  if (CorvelInventoryRetrieveVcenterinDbview(txn, vcentercloud_uuid_, &vcenter) != SYSERR_SUCCESS) {
    TRACE(Log(), TRACE_LEVEL_DEBUG) << " Could not retrieve vCenter " << request->vcenter_url();
    txn->Commit(false);
    return;
  }
  const bool connected = request->connect_status();
  if (vcenter->vcenter_connected() != connected) {
    CorvelGenVcenterConnectivity(vcenter->name(), dc_name, cloud_name, connected);
  }
  vcenter->set_vcenter_connected(connected);
  if (connected) {
    // Completes discovery again when its datacenter had completed.
    CorvelInventoryComplete(txn);
  } else {
    vcenter->set_inventory_state(VCENTER_DISCOVERY_FAILURE);
    CORVELGenAuthFailure(request->status(), request->status_string(), vCenter_username_,
                         vCenter_url_);
  }
  CorvelDbUpdateRuntime(txn, vcenter);
  txn->Commit(false);
}
