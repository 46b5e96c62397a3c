// The discovery throttle: at most three clouds discover at a time. Each cloud holds at most one
// slot, taken when its discovery starts and freed when it completes or stops for good, so the
// count of running discoveries stays within 0..3 whatever order things happen in. Every release
// starts the clouds that wait, so no cloud waits while a slot is free.
#include <glog/logging.h>

#include <boost/asio/post.hpp>

#include <algorithm>
#include <memory>
#include <vector>

#include "platform/common/logger.h"
#include "controller/vinfra/corvel/corvel_common.h"
#include "controller/vinfra/corvel/corvel_inventory.h"
#include "controller/vinfra/corvel/corvel_service_impl.h"
#include "platform/common/work_meter.h"

bool CorvelServiceImpl::TakeDiscoverySlot(CorvelInventory* inv) {
  if (inv->holds_discovery_slot_) return true;
  if (num_outstanding_cloud_req_ >= kMaxDiscoveringClouds) return false;
  ++num_outstanding_cloud_req_;
  discovery_slots_peak_ = std::max(discovery_slots_peak_, num_outstanding_cloud_req_);
  inv->holds_discovery_slot_ = true;
  inv->waiting_in_cloud_throttle = false;
  // A cloud that was complete before the link came up starts its resynchronisation now.
  if (inv->awaiting_resync_) {
    inv->awaiting_resync_ = false;
    if (num_outstanding_resync_req_ > 0) --num_outstanding_resync_req_;
  }
  // With the work tallies at the start, which benchmarks subtract from those at completion.
  LOG(INFO) << "discovery slot taken by cloud " << inv->cloud_uuid_ << " ("
            << num_outstanding_cloud_req_ << " of " << kMaxDiscoveringClouds
            << " in use); work " << kyv::WorkReport();
  return true;
}

void CorvelServiceImpl::ReleaseDiscoverySlot(CorvelInventory* inv) {
  if (!inv->holds_discovery_slot_) return;
  inv->holds_discovery_slot_ = false;
  if (num_outstanding_cloud_req_ > 0) --num_outstanding_cloud_req_;
  LOG(INFO) << "discovery slot released by cloud " << inv->cloud_uuid_ << " ("
            << num_outstanding_cloud_req_ << " of " << kMaxDiscoveringClouds << " in use)";
  ScheduleThrottlePump();
}

void CorvelServiceImpl::ScheduleThrottlePump() {
  if (throttle_pump_scheduled_ || ios_ == nullptr) return;
  throttle_pump_scheduled_ = true;
  // Posted rather than run here: a slot is often freed deep inside a handler that still holds
  // a transaction on the records the pump reads.
  std::weak_ptr<bool> alive = alive_;
  boost::asio::post(*ios_, [this, alive] {
    if (alive.expired()) return;
    throttle_pump_scheduled_ = false;
    PumpThrottle();
  });
}

void CorvelServiceImpl::PumpThrottle() {
  if (num_outstanding_cloud_req_ >= kMaxDiscoveringClouds) return;
  const bool any_waiting =
      std::any_of(vcenter_map_.begin(), vcenter_map_.end(),
                  [](const CorvelInventory* inv) { return inv->waiting_in_cloud_throttle; });
  if (!any_waiting) return;
  auto* txn = new Transaction();
  CheckforOutstandingCloudDiscovery(txn);
  txn->Commit(false);
}

void CorvelServiceImpl::RecountDiscoverySlots() {
  int held = 0;
  for (const CorvelInventory* inv : vcenter_map_) {
    if (inv->holds_discovery_slot_) ++held;
  }
  num_outstanding_cloud_req_ = held;
}

void CorvelServiceImpl::RemoveInventory(CorvelInventory* inv) {
  ReleaseDiscoverySlot(inv);
  if (inv->awaiting_resync_ && num_outstanding_resync_req_ > 0) --num_outstanding_resync_req_;
  DropReloadRetry(inv->vcentercloud_uuid_);
  vcenter_map_.erase(std::remove(vcenter_map_.begin(), vcenter_map_.end(), inv),
                     vcenter_map_.end());
  delete inv;
}

void CorvelServiceImpl::CheckforOutstandingCloudDiscovery(Transaction* txn,
                                                          CorvelInventory* finished) {
  if (finished != nullptr) ReleaseDiscoverySlot(finished);
  if (num_outstanding_cloud_req_ >= kMaxDiscoveringClouds) {
    TRACE(p_logger_, TRACE_LEVEL_DEBUG) << "num_outstanding_cloud_req_ "
                                        << num_outstanding_cloud_req_;
    return;
  }
  // Starts `inv`'s discovery in a slot of its own; false when every slot is taken.
  auto start = [this](CorvelInventory* inv) {
    if (!TakeDiscoverySlot(inv)) return false;
    inv->CorvelRetrieveDCDetails(inv->disc_start_timestamp);
    return true;
  };
  // Clouds that were complete before resynchronise first; the others are set aside.
  std::vector<CorvelInventory*> set_aside;
  for (CorvelInventory* inv : std::vector<CorvelInventory*>(vcenter_map_)) {
    if (!inv->waiting_in_cloud_throttle) continue;
    CorvelVcenterRuntime* vcenter = nullptr;
    if (CorvelInventoryRetrieveVcenterinDbview(txn, inv->vcentercloud_uuid_, &vcenter) != SYSERR_SUCCESS) {
      TRACE(p_logger_, TRACE_LEVEL_DEBUG) << " Could not retrieve vcenter obj for : "
                                          << inv->vcentercloud_uuid_;
      continue;
    }
    if (vcenter->inventory_state() != VCENTER_DISCOVERY_RESYNCING) {
      set_aside.push_back(inv);
      continue;
    }
    TRACE(p_logger_, TRACE_LEVEL_DEBUG) << "Starting Discovery for cloud : " << inv->cloud_uuid_;
    if (!start(inv)) break;
    if (num_outstanding_cloud_req_ >= kMaxDiscoveringClouds) {
      TRACE(p_logger_, TRACE_LEVEL_DEBUG) << "num_outstanding_cloud_req_ "
                                          << num_outstanding_cloud_req_;
      return;
    }
  }
  for (CorvelInventory* inv : set_aside) {
    if (num_outstanding_cloud_req_ >= kMaxDiscoveringClouds) break;
    CorvelVcenterRuntime* vcenter = nullptr;
    if (CorvelInventoryRetrieveVcenterinDbview(txn, inv->vcentercloud_uuid_, &vcenter) != SYSERR_SUCCESS) {
      TRACE(p_logger_, TRACE_LEVEL_DEBUG) << " Could not retrieve vcenter obj for : "
                                          << inv->vcentercloud_uuid_;
      continue;
    }
    if (vcenter->inventory_state() == VCENTER_DISCOVERY_OBJECT_LIMIT_REACHED) {
      TRACE(p_logger_, TRACE_LEVEL_DEBUG) << " Object Limit reached for " << inv->vCenter_url_
                                          << "Skipping.... ";
      // It is stopped, not waiting: no later release starts it either.
      inv->waiting_in_cloud_throttle = false;
      continue;
    }
    CorvelDbUpdateRuntime(txn, vcenter);
    start(inv);
    if (num_outstanding_cloud_req_ >= kMaxDiscoveringClouds) {
      TRACE(p_logger_, TRACE_LEVEL_DEBUG) << "num_outstanding_cloud_req_ "
                                          << num_outstanding_cloud_req_;
    }
  }
}
