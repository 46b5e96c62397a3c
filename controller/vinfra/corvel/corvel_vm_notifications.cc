// VM notifications of a cloud's datacenter: VMs and SE VMs created, updated and removed, and
// the VM resynchronisation that completes discovery.
#include <glog/logging.h>

#include "controller/vinfra/corvel/corvel_inventory.h"
#include "platform/common/logger.h"

namespace {
Logger* Log() { return Logger::GetLogger(CORVEL_DEBUG); }
}  // namespace

// Until this area is built a routed notification is only traced.
void CorvelInventory::VIVMNotification(const VIGlobalVMNotif* request) {
  TRACE(Log(), TRACE_LEVEL_DEBUG) << "VM notification for " << request->dc_uuid() << " : "
                                  << request->vm_notify_list_size() << " VMs";
}
