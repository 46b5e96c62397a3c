#include "controller/vinfra/corvel/corvel_controller_intf.h"

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <google/protobuf/stubs/callback.h>

#include "controller/vinfra/corvel/corvel_globals.h"
#include "controller/vinfra/corvel/corvel_service_impl.h"
#include "controller/vinfra/corvel/corvel_test_util.h"
#include "platform/svc/tcp/tcp_server.h"
#include "proto/corvel_service.pb.h"

namespace {

using boost::asio::ip::tcp;
using corvel_test::RunUntil;

class WorkerTest : public corvel_test::ConnectorFixture {
 protected:
  void SetUp() override {
    ConnectorFixture::SetUp();
    corvel_test::PutConfig(corvel_test::MakeCluster("cluster-1", "", {{"10.0.0.1", "vm-7"}}),
                           "cluster-1");
    // A socket bound to a free port but not listening: connections are refused until the test
    // calls listen(), as when the vCenter manager starts after the connector.
    vcmgr_ = std::make_unique<tcp::acceptor>(io_);
    vcmgr_->open(tcp::v4());
    vcmgr_->set_option(tcp::acceptor::reuse_address(true));
    vcmgr_->bind(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
    FLAGS_vcmgr_port = std::to_string(vcmgr_->local_endpoint().port());
    FLAGS_vcmgr_notif_port = 0;
  }
  void TearDown() override {
    worker_.reset();
    CorvelWorker::ResetGlobalsForTest();
    FLAGS_enable_vcmgr_notif = false;
    ConnectorFixture::TearDown();
  }
  void MakeWorker() {
    worker_ = std::make_unique<CorvelWorker>(ControllerServiceInterface::kCONTROLLER_SVC_CORVEL,
                                             io_, taskq_.get(), db_.get(), true);
    ASSERT_EQ(worker_->Initialize(), SYSERR_SUCCESS);
  }
  // Waits for the current connection attempt to fail and re-arm the reconnect timer.
  bool WaitForRetryArmed() {
    return RunUntil(io_, [&] { return clock_->pending_timers() == kOtherTimers + 1; });
  }

  // The quarantine timer is always armed on the fake clock besides the reconnect timer.
  static constexpr size_t kOtherTimers = 1;
  std::unique_ptr<tcp::acceptor> vcmgr_;
  std::unique_ptr<CorvelWorker> worker_;
};

TEST_F(WorkerTest, NotificationServerOnlyWhenEnabled) {
  MakeWorker();
  EXPECT_EQ(worker_->notification_server(), nullptr);
  EXPECT_EQ(worker_->notification_processor(), nullptr);
  EXPECT_EQ(CorvelGlobals::corvel_worker(), worker_.get());
  EXPECT_EQ(CorvelGlobals::corvel_service(), worker_->service());
  EXPECT_EQ(worker_->service()->controller_uuid(), "cluster-1");
  for (auto op : {&CorvelWorker::Restart, &CorvelWorker::Upgrade, &CorvelWorker::OutOfService}) {
    EXPECT_EQ(((*worker_).*op)(), SYSERR_SUCCESS);
  }
  worker_.reset();
  CorvelWorker::ResetGlobalsForTest();

  FLAGS_enable_vcmgr_notif = true;
  MakeWorker();
  ASSERT_NE(worker_->notification_server(), nullptr);
  EXPECT_NE(worker_->notification_processor(), nullptr);
  const uint16_t port = worker_->notification_server()->port();
  ASSERT_NE(port, 0);
  // Notifications change the inventory unauthenticated: the server listens on 127.0.0.1 only.
  // Another loopback address of the machine is refused; a wildcard bind would accept it.
  EXPECT_EQ(worker_->notification_server()->bound_address(), "127.0.0.1");
  auto connect = [&](const char* address) {
    tcp::socket peer(io_);
    boost::system::error_code ec;
    peer.connect(tcp::endpoint(boost::asio::ip::make_address(address), port), ec);
    return ec;
  };
  EXPECT_FALSE(connect("127.0.0.1"));
  EXPECT_EQ(connect("127.0.0.2"), boost::asio::error::connection_refused);
}

TEST_F(WorkerTest, RetriesEverySecondUntilTheManagerListensThenOneTcpUp) {
  MakeWorker();
  int attempts = 1;
  for (; attempts <= 10; ++attempts) {
    ASSERT_TRUE(WaitForRetryArmed()) << "attempt " << attempts;
    EXPECT_EQ(worker_->service()->tcp_up_count(), 0);
    // Nothing happens before the second is over.
    clock_->Advance(std::chrono::milliseconds(999));
    corvel_test::Drain(io_);
    ASSERT_EQ(clock_->pending_timers(), kOtherTimers + 1);
    clock_->Advance(std::chrono::milliseconds(1));
  }
  vcmgr_->listen();
  tcp::socket peer(io_);
  vcmgr_->async_accept(peer, [](const boost::system::error_code&) {});
  ASSERT_TRUE(RunUntil(io_, [&] { return worker_->service()->tcp_up_count() == 1; }));
  EXPECT_TRUE(worker_->link_up());
  EXPECT_EQ(clock_->pending_timers(), kOtherTimers);  // reconnect timer stopped
  // No further attempts or link-ups while the link holds.
  clock_->Advance(std::chrono::seconds(5));
  corvel_test::Drain(io_);
  EXPECT_EQ(worker_->service()->tcp_up_count(), 1);
}

TEST_F(WorkerTest, LostLinkReconnectsAndRunsTcpUpAgain) {
  vcmgr_->listen();
  tcp::socket peer(io_);
  bool accepted = false;
  vcmgr_->async_accept(peer, [&](const boost::system::error_code& ec) { accepted = !ec; });
  MakeWorker();
  ASSERT_TRUE(RunUntil(io_, [&] { return accepted && worker_->service()->tcp_up_count() == 1; }));

  peer.close();  // the manager drops the link
  ASSERT_TRUE(WaitForRetryArmed());
  tcp::socket peer2(io_);
  vcmgr_->async_accept(peer2, [](const boost::system::error_code&) {});
  clock_->Advance(std::chrono::seconds(1));
  ASSERT_TRUE(RunUntil(io_, [&] { return worker_->service()->tcp_up_count() == 2; }));
}

TEST_F(WorkerTest, UnresolvableManagerAddressIsRetriedLikeARefusedConnection) {
  // A service name that /etc/services does not know fails to resolve without any network.
  FLAGS_vcmgr_port = "no-such-service-name";
  MakeWorker();
  EXPECT_EQ(clock_->pending_timers(), kOtherTimers + 1);
  EXPECT_EQ(worker_->service()->tcp_up_count(), 0);
}

TEST_F(WorkerTest, UnreadableIdentityEndsTheProcessWithStatusZeroAndAnErrorLine) {
  FLAGS_logtostderr = true;
  EXPECT_EXIT(
      {
        Datastore::g_db_ = nullptr;  // the identity cannot be read
        MakeWorker();
      },
      ::testing::ExitedWithCode(0), "E.*Not able to retrieve Controller UUID. Exiting");
}

TEST_F(WorkerTest, TerminateStopsTheSubscriptionButKeepsTheLink) {
  vcmgr_->listen();
  tcp::socket peer(io_);
  vcmgr_->async_accept(peer, [](const boost::system::error_code&) {});
  MakeWorker();
  ASSERT_TRUE(RunUntil(io_, [&] { return worker_->link_up(); }));
  EXPECT_EQ(worker_->Terminate(), SYSERR_SUCCESS);
  EXPECT_EQ(worker_->Shutdown(), SYSERR_SUCCESS);
  EXPECT_EQ(clock_->pending_timers(), 0u);  // quarantine timer stopped
  EXPECT_TRUE(worker_->link_up());
}

// The state of the link when a worker is destroyed with calls pending at the vCenter manager.
enum class LinkAtDestruction {
  kUp,           // the calls wait for their answers
  kJustLost,     // the link dropped and its failures are posted, not yet run
  kNeverUp,      // the call failed at once and its failure is posted, not yet run
};

class WorkerDestructionTest : public WorkerTest,
                              public ::testing::WithParamInterface<LinkAtDestruction> {
 protected:
  // A cloud left by an earlier process: the link-up reloads it and sends its validation.
  static void StoreCloud(const std::string& cloud) {
    CorvelVcenterRuntime vc;
    vc.set_uuid(cloud);
    vc.set_cloud_uuid(cloud);
    vc.set_vcenter_url("vc.example");
    vc.set_username("admin@vc");
    vc.set_password("pw");
    vc.set_discovered_datacenter("DC1");
    vc.set_inventory_state(VCENTER_DISCOVERY_COMPLETE);
    vc.add_datacenter_uuids("datacenter-2-" + cloud);
    corvel_test::PutRuntime(vc);
  }
  static void CountAnswer(int* answers) { ++*answers; }
};

// Whatever the link's state, every call pending at the vCenter manager completes once, as
// failed, while the service and the inventory its handler uses still exist; the tasks the link
// posted before run later without reaching the connector. Under ASan a use after free or a leak
// of a call's context fails this test.
TEST_P(WorkerDestructionTest, CompletesPendingCallsBeforeTheServiceGoes) {
  const LinkAtDestruction link = GetParam();
  StoreCloud("cloud-stored");
  tcp::socket peer(io_);
  if (link != LinkAtDestruction::kNeverUp) {
    vcmgr_->listen();
    vcmgr_->async_accept(peer, [](const boost::system::error_code&) {});
  }
  MakeWorker();
  size_t pending = 0;
  if (link != LinkAtDestruction::kNeverUp) {
    // The reload of the stored cloud sends its validation, which is never answered.
    ASSERT_TRUE(RunUntil(io_, [&] { return worker_->service()->tcp_up_count() == 1; }));
    pending = 1;
    ASSERT_EQ(worker_->pending_vcmgr_calls(), pending);
  }

  VIValidateVcenterReq request;
  request.mutable_admin()->set_vcenter_url("vc.example");
  request.mutable_admin()->set_name("admin@vc");
  request.mutable_admin()->set_password("pw");
  request.set_cloud_uuid("cloud-new");
  request.set_datacenter("DC1");
  VIValidateVcenterRsp response;
  int answers = 0;
  worker_->service()->VIValidateVcenter(nullptr, &request, &response,
                                        google::protobuf::NewCallback(&CountAnswer, &answers));
  EXPECT_EQ(worker_->pending_vcmgr_calls(), pending + 1);
  if (link == LinkAtDestruction::kJustLost) {
    ASSERT_TRUE(RunUntil(io_, [&] { return peer.is_open(); }));
    peer.close();
    // Stops right after the loss is seen: the failures it posted have not run.
    ASSERT_TRUE(RunUntil(io_, [&] { return !worker_->link_up(); }));
  }
  EXPECT_EQ(answers, 0);

  worker_.reset();
  EXPECT_EQ(answers, 1);
  EXPECT_EQ(response.status(), CORVEL_FAILURE);
  EXPECT_EQ(CorvelGlobals::corvel_worker(), nullptr);
  EXPECT_EQ(CorvelGlobals::corvel_service(), nullptr);

  corvel_test::Drain(io_);
  clock_->Advance(std::chrono::minutes(30));  // past every deadline and retry
  corvel_test::Drain(io_);
  EXPECT_EQ(answers, 1);
}

INSTANTIATE_TEST_SUITE_P(
    Links, WorkerDestructionTest,
    ::testing::Values(LinkAtDestruction::kUp, LinkAtDestruction::kJustLost,
                      LinkAtDestruction::kNeverUp),
    [](const ::testing::TestParamInfo<LinkAtDestruction>& info) {
      switch (info.param) {
        case LinkAtDestruction::kUp: return "LinkUp";
        case LinkAtDestruction::kJustLost: return "LinkJustLost";
        case LinkAtDestruction::kNeverUp: return "LinkNeverUp";
      }
      return "Unknown";
    });

}  // namespace
