/*
 * Tests the two-way and one-way call convention against a real loopback TCP server whose manager
 * can hold answers back, with a fake clock moved by hand. SetUp resets the telemetry, registers
 * SilentManager, starts the server and builds the client, channel and stub; Connect must run
 * before a call for the link to be up. Validate builds a served-call context and sends it through
 * CorvelVcMgrApiCall to FakeHandler::Rsp, which completes and frees that context. Calls and
 * Latencies read the recorded metrics back, and TearDown runs the closures the manager parked.
 */
#include "controller/vinfra/corvel/corvel_vcmgr_call.h"

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>

#include "controller/vinfra/corvel/corvel_test_util.h"
#include "platform/common/telemetry.h"
#include "platform/svc/svc_rpc_controller.h"
#include "platform/svc/tcp/tcp_client.h"
#include "platform/svc/tcp/tcp_rpc_channel.h"
#include "platform/svc/tcp/tcp_rpc_req_processor.h"
#include "platform/svc/tcp/tcp_rpc_resp_processor.h"
#include "platform/svc/tcp/tcp_server.h"

namespace {

using corvel_test::RunUntil;

// Calls to the manager counted by method and outcome.
double Calls(const std::string& method, const std::string& outcome) {
  // Gives 0 when the family or the exact (method, outcome) series does not exist yet, so a test
  // can ask about an outcome that never happened.
  const auto& families = kyv::Telemetry::Get().families();
  auto f = families.find("kyv_vcmgr_calls_total");
  if (f == families.end()) return 0;
  auto s = f->second.series.find({{"method", method}, {"outcome", outcome}});
  return s == f->second.series.end() ? 0 : s->second.value;
}

// Latencies observed for `method`: (count, sum of seconds).
std::pair<uint64_t, double> Latencies(const std::string& method) {
  // Gives (0, 0) when no latency was recorded yet for the family or the method.
  const auto& families = kyv::Telemetry::Get().families();
  auto f = families.find("kyv_vcmgr_call_duration_seconds");
  if (f == families.end()) return {0, 0};
  auto s = f->second.series.find({{"method", method}});
  return s == f->second.series.end() ? std::make_pair(uint64_t{0}, 0.0)
                                     : std::make_pair(s->second.count, s->second.sum);
}

// A vCenter manager that records what reaches it and, unless told to, never answers.
class SilentManager : public vCenterMgrService {
 public:
  void ValidateVcenter(google::protobuf::RpcController*, const VIValidateVcenterReq* req,
                       VIValidateVcenterRsp* rsp, google::protobuf::Closure* done) override {
    // Counts each validation that reaches the server, so a test can wait for arrival before it
    // moves the clock.
    ++validations;
    last_cloud = req->cloud_uuid();
    if (answer) {
      rsp->set_status(CORVEL_SUCCESS);
      done->Run();
    } else {
      // Holding the closure leaves the client's call open, so only its deadline can end it; the
      // test or TearDown runs it later.
      parked.push_back(done);  // never answered
    }
  }
  void SetControllerIps(google::protobuf::RpcController*, const VIControllerIps* req,
                        VoidResponse*, google::protobuf::Closure* done) override {
    ++one_ways;
    last_ips = req->controller_ips_size();
    done->Run();
  }
  int validations = 0;
  int one_ways = 0;
  int last_ips = 0;
  bool answer = false;
  std::string last_cloud;
  std::vector<google::protobuf::Closure*> parked;
};

// Plays the part of a served method's handler: the validation reports CORVEL_FAILURE when the
// call to the manager failed.
class FakeHandler {
 public:
  // The order matters: the controller is read before anything is freed, and the served call is
  // completed before CorvelFreeApiCall deletes the context it needs.
  void Rsp(VIValidateVcenterRsp* rsp, CorvelApiCallback_* ctx) {
    ++runs;
    auto* served = static_cast<VIValidateVcenterRsp*>(ctx->response);
    // A failed controller means a deadline or a down link; `rsp` then holds no answer, so its
    // status is not copied.
    if (ctx->tcp_rpc_controller->Failed()) {
      served->set_status(CORVEL_FAILURE);
      failure_code = ctx->tcp_rpc_controller->error_code();
    } else {
      served->set_status(rsp->status());
    }
    CorvelCompleteApiCall(ctx);
    CorvelFreeApiCall(rsp, ctx);
  }
  int runs = 0;
  Syserr failure_code = SYSERR_SUCCESS;
};

class VcMgrCallTest : public corvel_test::ConnectorFixture {
 protected:
  void SetUp() override {
    ConnectorFixture::SetUp();
    kyv::Telemetry::Get().ResetValues();
    processor_.register_service(&manager_);
    // Port 0 lets the system choose a free port, which Connect reads back through server_->port().
    server_ = std::make_unique<TcpServer>(io_, 0, &processor_, "127.0.0.1");
    ASSERT_TRUE(server_->start_server(nullptr));
    client_ = std::make_shared<TcpClient>(io_, "127.0.0.1", "", &resp_, "");
    channel_ = std::make_unique<TcpRpcChannel>(client_.get());
    stub_ = std::make_unique<vCenterMgrService_Stub>(channel_.get());
  }
  void TearDown() override {
    for (auto* d : manager_.parked) d->Run();
    stub_.reset();
    channel_.reset();
    client_->stop();
    client_.reset();
    server_->stop();
    ConnectorFixture::TearDown();
  }
  void Connect() {
    boost::asio::ip::tcp::resolver resolver(io_);
    bool up = false;
    client_->start(resolver.resolve("127.0.0.1", std::to_string(server_->port())),
                   [&](TcpClient*) { up = true; }, [](TcpClient*) {});
    // Pumps io_ until the connected callback sets `up`; the test fails if the link never comes up.
    ASSERT_TRUE(RunUntil(io_, [&] { return up; }));
  }
  // Starts a served validation through the convention; returns its context's served response.
  void Validate(VIValidateVcenterRsp* served, int* served_done) {
    auto* ctx = new CorvelApiCallback_();
    ctx->rpc_controller = &served_ctrl_;
    ctx->response = served;
    // The unary plus turns the captureless lambda into a function pointer for NewCallback;
    // `served_done` counts completions of the served call.
    ctx->done = google::protobuf::NewCallback(+[](int* n) { ++*n; }, served_done);
    auto* req = new VIValidateVcenterReq();
    req->set_cloud_uuid("cloud-1");
    // The request passes to the convention, which deletes it after the stub call; the context is
    // freed by the handler.
    CorvelVcMgrApiCall(stub_.get(), &vCenterMgrService_Stub::ValidateVcenter, req, ctx,
                       &handler_, &FakeHandler::Rsp);
  }

  SilentManager manager_;
  TcpRpcReqProcessor processor_;
  std::unique_ptr<TcpServer> server_;
  TcpRpcRespProcessor resp_;
  std::shared_ptr<TcpClient> client_;
  std::unique_ptr<TcpRpcChannel> channel_;
  std::unique_ptr<vCenterMgrService_Stub> stub_;
  SvcRpcController served_ctrl_;
  FakeHandler handler_;
};

TEST_F(VcMgrCallTest, UnansweredValidationFailsAtTheDeadlineExactlyOnce) {
  Connect();
  VIValidateVcenterRsp served;
  int served_done = 0;
  Validate(&served, &served_done);
  // Waits until the request reaches the server, so the deadline is measured from a call already
  // sent.
  ASSERT_TRUE(RunUntil(io_, [&] { return manager_.validations == 1; }));
  EXPECT_EQ(manager_.last_cloud, "cloud-1");

  // 1199 s is one second short of the 1200 s deadline, so the handler must not have run yet.
  clock_->Advance(std::chrono::seconds(kVcMgrCallTimeoutSec - 1));
  corvel_test::Drain(io_);
  EXPECT_EQ(handler_.runs, 0);
  clock_->Advance(std::chrono::seconds(1));
  ASSERT_TRUE(RunUntil(io_, [&] { return handler_.runs == 1; }));
  EXPECT_EQ(served.status(), CORVEL_FAILURE);
  EXPECT_EQ(handler_.failure_code, SYSERR_RPC_TIMED_OUT);
  EXPECT_EQ(served_done, 1);
  // Counted once, as unanswered, after the whole deadline.
  EXPECT_EQ(Calls("ValidateVcenter", "no_answer"), 1);
  // The fake clock moved exactly 1199 + 1 s, so one latency of 1200 s is recorded.
  EXPECT_EQ(Latencies("ValidateVcenter"), std::make_pair(uint64_t{1}, double{kVcMgrCallTimeoutSec}));
  // A late answer is dropped: the handler never runs again.
  for (auto* d : manager_.parked) d->Run();
  manager_.parked.clear();
  // Another whole deadline passes to show that no second timeout fires either.
  clock_->Advance(std::chrono::seconds(kVcMgrCallTimeoutSec));
  corvel_test::Drain(io_);
  EXPECT_EQ(handler_.runs, 1);
}

TEST_F(VcMgrCallTest, AnsweredValidationAndLinkDown) {
  // The manager answers at once with CORVEL_SUCCESS.
  manager_.answer = true;
  Connect();
  VIValidateVcenterRsp served;
  int served_done = 0;
  Validate(&served, &served_done);
  ASSERT_TRUE(RunUntil(io_, [&] { return handler_.runs == 1; }));
  EXPECT_EQ(served.status(), CORVEL_SUCCESS);
  EXPECT_EQ(served_done, 1);

  // With the link down the call completes at once as a failure, never silently dropped.
  client_->stop();
  VIValidateVcenterRsp served2;
  Validate(&served2, &served_done);
  // The failure is not delivered inside CorvelVcMgrApiCall; it arrives later through io_.
  EXPECT_EQ(handler_.runs, 1);  // not inside the call
  ASSERT_TRUE(RunUntil(io_, [&] { return handler_.runs == 2; }));
  EXPECT_EQ(served2.status(), CORVEL_FAILURE);
  // The error code tells a down link apart from the SYSERR_RPC_TIMED_OUT of a deadline.
  EXPECT_EQ(handler_.failure_code, SYSERR_RPC_CONN_DOWN);
  EXPECT_EQ(served_done, 2);
  EXPECT_EQ(Calls("ValidateVcenter", "CORVEL_SUCCESS"), 1);
  EXPECT_EQ(Calls("ValidateVcenter", "no_answer"), 1);
  // The answered call and the failed call each record a latency, giving a count of 2.
  EXPECT_EQ(Latencies("ValidateVcenter").first, 2u);
}

TEST_F(VcMgrCallTest, OneWayCallsNeverCallBack) {
  Connect();
  auto* req = new VIControllerIps();
  // Two addresses, so that last_ips == 2 shows the request's contents arrived.
  req->add_controller_ips("10.0.0.1");
  req->add_controller_ips("10.0.0.2");
  CorvelVcMgrOneWay(stub_.get(), &vCenterMgrService_Stub::SetControllerIps, req);
  ASSERT_TRUE(RunUntil(io_, [&] { return manager_.one_ways == 1; }));
  EXPECT_EQ(manager_.last_ips, 2);

  client_->stop();
  CorvelVcMgrOneWay(stub_.get(), &vCenterMgrService_Stub::SetControllerIps, new VIControllerIps());
  // Twice the deadline passes: a one-way call has no callback, so neither the handler nor the
  // manager sees anything more.
  clock_->Advance(std::chrono::seconds(2 * kVcMgrCallTimeoutSec));
  corvel_test::Drain(io_);
  EXPECT_EQ(manager_.one_ways, 1);
  EXPECT_EQ(handler_.runs, 0);
  // One-way calls are counted as sent when made, so the one on the down link counts too: 2.
  EXPECT_EQ(Calls("SetControllerIps", "sent"), 2);
}

}  // namespace
