// The road of an SE VM: host capacity, creation, management address, vNIC networks, power,
// deletion, and the VMs other services follow closely.
#include <glog/logging.h>

#include "controller/vinfra/corvel/corvel_service_impl.h"
#include "platform/common/logger.h"

namespace {
void Complete(google::protobuf::Closure* done) {
  if (done != nullptr) done->Run();
}
}  // namespace

// Until this area is built each served call completes at once.
void CorvelServiceImpl::VICreateSE(google::protobuf::RpcController*, const VICreateSEReq*,
                                   VICreateSERsp*, google::protobuf::Closure* done) {
  Complete(done);
}

void CorvelServiceImpl::VIDeleteSE(google::protobuf::RpcController*, const VIDeleteSEReq*,
                                   VIDeleteSERsp*, google::protobuf::Closure* done) {
  Complete(done);
}

void CorvelServiceImpl::VISetMgmtIpSE(google::protobuf::RpcController*, const VISetMgmtIpSEReq*,
                                      VISetMgmtIpSERsp*, google::protobuf::Closure* done) {
  Complete(done);
}

void CorvelServiceImpl::VIModifyMgmtIpSE(google::protobuf::RpcController*,
                                         const VISetMgmtIpSEReq*, VISetMgmtIpSERsp*,
                                         google::protobuf::Closure* done) {
  Complete(done);
}

void CorvelServiceImpl::VISetvNicNw(google::protobuf::RpcController*, const VISetvNicNwReq*,
                                    VISetvNicNwRsp*, google::protobuf::Closure* done) {
  Complete(done);
}

void CorvelServiceImpl::VIQueryHostsCapability(google::protobuf::RpcController*,
                                               const QueryHostsCapabilityReq*,
                                               QueryHostsCapabilityRsp*,
                                               google::protobuf::Closure* done) {
  Complete(done);
}

void CorvelServiceImpl::VIVmPowerStateChange(google::protobuf::RpcController*,
                                             const VIVMPowerStateChangeReq*,
                                             VIVMPowerStateChangeRsp*,
                                             google::protobuf::Closure* done) {
  Complete(done);
}

void CorvelServiceImpl::VIAddInterestedVMs(google::protobuf::RpcController*,
                                           const VIInterestedVMs*, VoidResponse*,
                                           google::protobuf::Closure* done) {
  Complete(done);
}

void CorvelServiceImpl::VIDelInterestedVMs(google::protobuf::RpcController*,
                                           const VIInterestedVMs*, VoidResponse*,
                                           google::protobuf::Closure* done) {
  Complete(done);
}
