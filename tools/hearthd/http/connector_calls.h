// Calls of the vCenter connector's services (CorvelService, and its diagnostic service
// CorvelCliService) from the HTTP API, over the process's task queue: the services and code paths
// corvel-cli reaches through the admin port.
#pragma once

#include <google/protobuf/stubs/callback.h>

#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "platform/svc/svc_api.h"
#include "proto/syserr.pb.h"

namespace kyv::http {

template <typename Stub, typename Req, typename Rsp>
using StubMethod = void (Stub::*)(google::protobuf::RpcController*, const Req*, Rsp*,
                                  google::protobuf::Closure*);

// Calls `method` of the service `Stub` stands for; `then` runs once with the controller's failure
// (SYSERR_SUCCESS when answered), its text and the response. The call waits at most
// `timeout_sec`.
template <typename Stub, typename Req, typename Rsp>
void CallService(StubMethod<Stub, Req, Rsp> method, const Req& request, int timeout_sec,
                 std::function<void(Syserr, const std::string&, const Rsp&)> then) {
  using Api = SvcApi<Req, Rsp, Stub>;
  struct Call {
    explicit Call(int timeout) : api(timeout) {}
    Api api;
    std::function<void(Syserr, const std::string&, const Rsp&)> then;
  };
  auto* call = new Call(timeout_sec);  // freed when the channel completes the call
  call->then = std::move(then);
  *call->api.request = request;
  (call->api.rpc_stub()->*method)(
      call->api.rpc_controller(), call->api.request, call->api.response,
      google::protobuf::NewCallback(+[](Call* c) {
        std::unique_ptr<Call> owned(c);
        const SvcRpcController& ctl = *c->api.rpc_controller();
        c->then(ctl.Failed() ? ctl.error_code() : SYSERR_SUCCESS,
                ctl.Failed() ? ctl.ErrorText() : "", *c->api.response);
      }, call));
}

}  // namespace kyv::http
