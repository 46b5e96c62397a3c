// Reload of every stored cloud each time the link to the vCenter manager comes up.
#include <glog/logging.h>

#include "controller/vinfra/corvel/corvel_service_impl.h"
#include "platform/common/logger.h"

void CorvelServiceImpl::HandleTcpUp() {
  ++tcp_up_count_;
  TRACE(p_logger_, TRACE_LEVEL_DEBUG) << "TCP UP count : " << tcp_up_count_;
  RetrieveControllerUUIDOrExit();
}
