// Removal of a cloud's discovered inventory: the whole of it when the cloud's vCenter
// configuration goes away or is replaced, or its datacenter's part when vCenter reports that
// datacenter deleted. Both take the current time as the cut-off of the stale-record removal, so
// every record of the cloud in the listed tables counts as stale.
#include <glog/logging.h>

#include "platform/common/logger.h"
#include "controller/vinfra/corvel/corvel_common.h"
#include "controller/vinfra/corvel/corvel_inventory.h"
#include "controller/vinfra/corvel/corvel_service_impl.h"
#include "platform/svc/svc_timer.h"

namespace {
Logger* Log() { return Logger::GetLogger(CORVEL_DEBUG); }
}  // namespace

void CorvelInventory::CorvelInventoryFlush() {
  CorvelStopGlobalVMNotif();
  CorvelStopGlobalResourceNotif();
  CorvelStopPerfMonitor();
  // A flushed cloud discovers nothing more: no retry of a phase, of an SE image or of a reload
  // validation runs for it, and its slot goes to the next cloud.
  vcenter_disc_retry_timer_->Stop();
  se_image_retry_timer_->Stop();
  waiting_in_cloud_throttle = false;
  if (p_corvel_service_ != nullptr) {
    p_corvel_service_->ReleaseDiscoverySlot(this);
    p_corvel_service_->DropReloadRetry(vcentercloud_uuid_);
  }
  disc_start_timestamp = GET_LATEST_TIME();
  TRACE(Log(), TRACE_LEVEL_DEBUG) << "Timestamp for vCenter Remove : " << disc_start_timestamp;
  auto* txn = new Transaction();
  const std::map<std::string, bool> none;
  for (const std::string& table :
       {CorvelTable<CorvelVcenterRuntime>(), CorvelTable<CorvelDCRuntime>(),
        CorvelTable<CorvelClusterRuntime>(), CorvelTable<CorvelNWRuntime>(),
        CorvelTable<CorvelHostRuntime>(), CorvelTable<CorvelSEVMRuntime>(),
        CorvelTable<CorvelVMRuntime>()}) {
    CorvelInventoryCheckforDelete(table, txn, disc_start_timestamp, cloud_uuid_, true, false, none);
  }
  txn->Commit(false);
}

void CorvelInventory::CorvelInventoryFlushDC(std::string dc_uuid) {
  const time_t flush_dc_ts = GET_LATEST_TIME();
  TRACE(Log(), TRACE_LEVEL_DEBUG) << "Timestamp for DC Remove : " << flush_dc_ts;
  auto* txn = new Transaction();
  const std::map<std::string, bool> none;
  const std::pair<const char*, std::string> tables[] = {
      {"Removing CLUSTER_TABLE ", CorvelTable<CorvelClusterRuntime>()},
      {"Removing NW_TABLE ", CorvelTable<CorvelNWRuntime>()},
      {"Removing HOST_TABLE ", CorvelTable<CorvelHostRuntime>()},
      {"Removing SEVM_TABLE ", CorvelTable<CorvelSEVMRuntime>()},
      {"Removing VM_TABLE ", CorvelTable<CorvelVMRuntime>()},
  };
  for (const auto& [line, table] : tables) {
    TRACE(Log(), TRACE_LEVEL_DEBUG) << line;
    CorvelInventoryCheckforDelete(table, txn, flush_dc_ts, cloud_uuid_, true, false, none);
  }
  TRACE(Log(), TRACE_LEVEL_DEBUG) << "Removing DC Links";
  CorvelClearDCObjRef(txn, dc_uuid);
  TRACE(Log(), TRACE_LEVEL_DEBUG) << "Done DC Links";
  txn->Commit(false);
  TRACE(Log(), TRACE_LEVEL_DEBUG) << "Removing all the Datacenters for vCenter ";
  CorvelInventoryRemoveDCmapObject(this, dc_uuid);
  // Without its datacenter the cloud discovers nothing more.
  if (p_corvel_service_ != nullptr) p_corvel_service_->ReleaseDiscoverySlot(this);
}
