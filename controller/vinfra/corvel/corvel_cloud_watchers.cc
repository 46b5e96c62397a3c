// Discovery progress queries and the reactions to the controller's configuration: system
// configuration, controller cluster and SE images.
#include <glog/logging.h>

#include "controller/vinfra/corvel/corvel_service_impl.h"
#include "platform/common/logger.h"

namespace {
void Complete(google::protobuf::Closure* done) {
  if (done != nullptr) done->Run();
}
}  // namespace

// Until this area is built a change is only traced.
void CorvelServiceImpl::UpdateVcenterRuntimeStatus(SysConfObject*) {
  TRACE(p_logger_, TRACE_LEVEL_DEBUG) << ":";
}

void CorvelServiceImpl::SysconfChangeCheckHostConnectivity() {
  TRACE(p_logger_, TRACE_LEVEL_DEBUG) << ":";
}

void CorvelServiceImpl::UpdateClusterIpAddr(ClusterObject*) {
  TRACE(p_logger_, TRACE_LEVEL_DEBUG) << ":";
}

void CorvelServiceImpl::HandleImageTableChanges(ImageObject*) {
  TRACE(p_logger_, TRACE_LEVEL_DEBUG) << ":";
}

void CorvelServiceImpl::VIQueryVcenterInventoryProgress(google::protobuf::RpcController*,
                                                        const VIVcenterInventoryProgressReq*,
                                                        VIVcenterInventoryProgressRsp*,
                                                        google::protobuf::Closure* done) {
  Complete(done);
}
