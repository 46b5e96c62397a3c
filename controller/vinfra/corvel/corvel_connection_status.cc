// The vCenter manager's reports of its connection to a cloud's vCenter.
#include <glog/logging.h>

#include "controller/vinfra/corvel/corvel_inventory.h"
#include "platform/common/logger.h"

namespace {
Logger* Log() { return Logger::GetLogger(CORVEL_DEBUG); }
}  // namespace

// Until this area is built a routed notification is only traced.
void CorvelInventory::VIVcenterConnectStatus(const VIVcenterStatus* request) {
  TRACE(Log(), TRACE_LEVEL_DEBUG) << "Connection status for " << request->dc_uuid() << " : "
                                  << request->connect_status();
}
