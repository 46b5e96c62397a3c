// Resource notifications of a cloud's datacenter: hosts, clusters, port groups and the
// datacenter itself, with the resource resynchronisation.
#include <glog/logging.h>

#include "controller/vinfra/corvel/corvel_inventory.h"
#include "platform/common/logger.h"

namespace {
Logger* Log() { return Logger::GetLogger(CORVEL_DEBUG); }
}  // namespace

// Until this area is built a routed notification is only traced.
void CorvelInventory::VIResourceNotification(const VIGlobalResourceNotif* request) {
  TRACE(Log(), TRACE_LEVEL_DEBUG) << "Resource notification for " << request->dc_uuid();
}
