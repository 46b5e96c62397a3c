// Tests of the diagnostic service: a connector service on a scripted vCenter manager and the fake
// clock, the diagnostic service beside it, and served calls that count their completions.
#pragma once

#include <gtest/gtest.h>

#include <google/protobuf/stubs/callback.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "controller/vinfra/corvel/corvel_cli_service_impl.h"
#include "controller/vinfra/corvel/corvel_discovery_fixture.h"

namespace corvel_test {

constexpr char kCliCloud[] = "cloud-cli";
constexpr char kCliDcUuid[] = "datacenter-2-cloud-cli";

// A served call: its request, its response and how many times it completed.
template <typename Req>
struct CliCall {
  Req request;
  RPCResponse response;
  int completed = 0;
};

template <typename Req>
using CliMethod = void (CorvelCliServiceImpl::*)(google::protobuf::RpcController*, const Req*,
                                                 RPCResponse*, google::protobuf::Closure*);

class CliFixture : public DiscoveryFixture {
 protected:
  void SetUp() override {
    DiscoveryFixture::SetUp();
    cli_ = std::make_unique<CorvelCliServiceImpl>(service_.get());
    ASSERT_EQ(cli_->Initialize(&io_, nullptr, taskq_.get(), db_.get()), SYSERR_SUCCESS);
  }
  void TearDown() override {
    mgr_.FailAll();  // queries still waiting complete and free their contexts
    Drain(io_);
    cli_.reset();
    DiscoveryFixture::TearDown();
  }

  // A configured cloud: its inventory (vCenter record key = cloud uuid) in the service.
  CorvelInventory* AddCloud(const std::string& cloud = kCliCloud, const std::string& url = kUrl) {
    auto* inv = new CorvelInventory(url, kUser, kPassword, "pg-mgmt-" + cloud, kDc, "", "vrf",
                                    "datacenter-2-" + cloud, 0, mgr_.stub(), service_.get(), &io_);
    inv->cloud_uuid_ = inv->vcentercloud_uuid_ = cloud;
    service_->vcenter_map().push_back(inv);
    return inv;
  }

  // Calls `method` of the diagnostic service with a copy of `req`.
  template <typename Req>
  CliCall<Req>* Serve(CliMethod<Req> method, const Req& req) {
    auto call = std::make_shared<CliCall<Req>>();
    keep_.push_back(call);
    call->request = req;
    (cli_.get()->*method)(nullptr, &call->request, &call->response,
                          google::protobuf::NewCallback(&Bump, &call->completed));
    return call.get();
  }
  // Read of `type`; `fill` completes the request.
  CliCall<RPCRequest>* Read(KyvObjectType type,
                            const std::function<void(RPCRequest*)>& fill = nullptr) {
    RPCRequest req;
    req.set_obj_type(type);
    if (fill) fill(&req);
    return Serve(&CorvelCliServiceImpl::Read, req);
  }
  static void Bump(int* n) { ++*n; }

  // Answers the oldest pending call of `method` with status CORVEL_SUCCESS (when the answer has a
  // status) after `fill`.
  bool AnswerOk(const std::string& method,
                const std::function<void(google::protobuf::Message*)>& fill = nullptr) {
    return mgr_.Answer<google::protobuf::Message>(method, [&](google::protobuf::Message* m) {
      const auto* status = m->GetDescriptor()->FindFieldByName("status");
      if (status != nullptr && status->type() == google::protobuf::FieldDescriptor::TYPE_ENUM) {
        m->GetReflection()->SetEnumValue(m, status, CORVEL_SUCCESS);
      }
      if (fill) fill(m);
    });
  }

  // Fails the oldest pending call of `method` with `code` (a time-out, a lost link).
  bool FailWith(const std::string& method, Syserr code) {
    ScriptedManager::Call* call = mgr_.Pending(method);
    if (call == nullptr) return false;
    static_cast<kyv::RpcStatusController*>(call->controller)->SetFailed(code, "failed");
    google::protobuf::Closure* done = call->done;
    call->done = nullptr;
    done->Run();
    return true;
  }

  std::unique_ptr<CorvelCliServiceImpl> cli_;
  std::vector<std::shared_ptr<void>> keep_;
};

}  // namespace corvel_test
