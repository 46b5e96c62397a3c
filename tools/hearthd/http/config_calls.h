// Calls of the host's configuration service (ConfigService) from the HTTP API: the same methods,
// and so the same checks and side effects, as the admin port's.
#pragma once

#include <google/protobuf/stubs/callback.h>

#include <functional>
#include <memory>
#include <utility>

#include "proto/admin.pb.h"

namespace kyv::http {

template <typename Req, typename Rsp>
using ConfigMethod = void (ConfigService::*)(google::protobuf::RpcController*, const Req*, Rsp*,
                                             google::protobuf::Closure*);

// Calls `method` of `service` with `request`; `then` runs once with the response, when the
// service completes the call (inside this call or later on the I/O context).
template <typename Req, typename Rsp>
void CallConfig(ConfigService* service, ConfigMethod<Req, Rsp> method, Req request,
                std::function<void(const Rsp&)> then) {
  struct Call {
    Req request;
    Rsp response;
    std::function<void(const Rsp&)> then;
  };
  auto call = std::make_shared<Call>();
  call->request = std::move(request);
  call->then = std::move(then);
  // Self-deleting: the closure keeps the call alive until the service runs it.
  auto* done = google::protobuf::NewCallback(+[](std::shared_ptr<Call>* c) {
    std::unique_ptr<std::shared_ptr<Call>> owned(c);
    (*c)->then((*c)->response);
  }, new std::shared_ptr<Call>(call));
  (service->*method)(nullptr, &call->request, &call->response, done);
}

}  // namespace kyv::http
