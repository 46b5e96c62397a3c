// Tests: a vCenter manager stand-in behind a stub. Every call is recorded; two-way calls stay
// pending until the test answers or fails them, so a test decides what the connector hears and
// when. One-way calls are only recorded.
#pragma once

#include <google/protobuf/descriptor.h>
#include <google/protobuf/service.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/svc/rpc_status_controller.h"
#include "proto/vcenter_mgr.pb.h"

namespace corvel_test {

class ScriptedManager : public google::protobuf::RpcChannel {
 public:
  struct Call {
    std::string method;
    std::unique_ptr<google::protobuf::Message> request;  // a copy
    google::protobuf::RpcController* controller = nullptr;
    google::protobuf::Message* response = nullptr;
    google::protobuf::Closure* done = nullptr;  // null for one-way calls and once completed
  };

  ScriptedManager() : stub_(this) {}
  ~ScriptedManager() override { FailAll(); }

  // Completes every pending call as failed, so that the contexts behind them are freed.
  void FailAll() {
    for (size_t i = 0; i < calls_.size(); ++i) Fail(calls_[i].get());
  }

  vCenterMgrService_Stub* stub() { return &stub_; }

  void CallMethod(const google::protobuf::MethodDescriptor* method,
                  google::protobuf::RpcController* controller,
                  const google::protobuf::Message* request, google::protobuf::Message* response,
                  google::protobuf::Closure* done) override {
    auto call = std::make_unique<Call>();
    call->method = method->name();
    call->request.reset(request->New());
    call->request->CopyFrom(*request);
    call->controller = controller;
    call->response = response;
    call->done = done;
    calls_.push_back(std::move(call));
  }

  // Calls of `method`, in order (answered ones included).
  std::vector<Call*> CallsOf(const std::string& method) const {
    std::vector<Call*> out;
    for (const auto& c : calls_) {
      if (c->method == method) out.push_back(c.get());
    }
    return out;
  }
  size_t Count(const std::string& method) const { return CallsOf(method).size(); }

  // The oldest pending two-way call of `method`, or null.
  Call* Pending(const std::string& method) const {
    for (const auto& c : calls_) {
      if (c->method == method && c->done != nullptr) return c.get();
    }
    return nullptr;
  }
  template <typename Req>
  const Req& RequestOf(const Call* call) const {
    return static_cast<const Req&>(*call->request);
  }

  // Answers the oldest pending call of `method`: `fill` writes the response. False when none.
  template <typename Rsp>
  bool Answer(const std::string& method, const std::function<void(Rsp*)>& fill) {
    Call* call = Pending(method);
    if (call == nullptr) return false;
    fill(static_cast<Rsp*>(call->response));
    Complete(call);
    return true;
  }
  // Fails the oldest pending call of `method` as a lost link would. False when none.
  bool FailPending(const std::string& method) {
    Call* call = Pending(method);
    if (call == nullptr) return false;
    Fail(call);
    return true;
  }

 private:
  static void Complete(Call* call) {
    google::protobuf::Closure* done = call->done;
    call->done = nullptr;
    done->Run();
  }
  static void Fail(Call* call) {
    if (call->done == nullptr) return;
    static_cast<kyv::RpcStatusController*>(call->controller)
        ->SetFailed(SYSERR_RPC_CONN_DOWN, "link down");
    Complete(call);
  }

  vCenterMgrService_Stub stub_;
  std::vector<std::unique_ptr<Call>> calls_;
};

}  // namespace corvel_test
