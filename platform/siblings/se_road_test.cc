#include "platform/siblings/se_road.h"

#include <gtest/gtest.h>

#include <google/protobuf/stubs/callback.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "controller/vinfra/corvel/corvel_vcmgr_call.h"
#include "platform/common/clock.h"
#include "platform/common/common_utils.h"
#include "platform/datastore/datastore.h"
#include "platform/datastore/db_index.h"
#include "platform/datastore/transaction.h"
#include "platform/siblings/recording_service.h"
#include "platform/svc/svc_request_processor.h"
#include "platform/svc/task_queue.h"
#include "proto/corvel_service.pb.h"
#include "proto/options.pb.h"
#include "proto/rpc.pb.h"
#include "proto/sibling_services.pb.h"

namespace {

constexpr char kCloud[] = "cloud-t";
constexpr char kGroup[] = "segroup-t";
constexpr char kHost[] = "host-10-cloud-t";
constexpr char kNetwork[] = "dvportgroup-20-cloud-t";
constexpr char kSe[] = "se-42-cloud-t";
constexpr char kDataMac[] = "00:50:56:00:00:02";
constexpr int kStepSec = 5;

// The connector as the road reaches it over the task queue: every call is held until the test
// answers it.
class FakeConnector : public CorvelService {
 public:
  void CallMethod(const google::protobuf::MethodDescriptor* method,
                  google::protobuf::RpcController*, const google::protobuf::Message* request,
                  google::protobuf::Message* response, google::protobuf::Closure* done) override {
    held_.push_back({method->name(), request, response, done});
  }

  bool holds(const std::string& method) const {
    return std::any_of(held_.begin(), held_.end(),
                       [&](const Held& h) { return h.method == method; });
  }

  // Answers the held call of `method` with what `fill(request, response)` sets; false when no
  // such call is held.
  template <typename Req, typename Rsp, typename Fill>
  bool Answer(const std::string& method, Fill fill) {
    for (auto it = held_.begin(); it != held_.end(); ++it) {
      if (it->method != method) continue;
      const Held call = *it;
      held_.erase(it);
      fill(static_cast<const Req&>(*call.request), static_cast<Rsp*>(call.response));
      call.done->Run();
      return true;
    }
    return false;
  }

  // Completes every call still held, unanswered.
  void Release() {
    std::vector<Held> calls;
    calls.swap(held_);
    for (const Held& call : calls) call.done->Run();
  }

 private:
  struct Held {
    std::string method;
    const google::protobuf::Message* request;
    google::protobuf::Message* response;
    google::protobuf::Closure* done;
  };
  std::vector<Held> held_;
};

// Where a deployment is left waiting: every step before it ends well; this one gets everything
// but what would end it.
enum class Stall {
  kCapacityCall,  // the capacity call is not answered
  kCreation,      // the creation is accepted, never announced
  kRecord,        // announced, but the SE VM record never appears
  kMgmtIp,        // the management address call is accepted, never reported
  kVnics,         // the data vNIC call is accepted, never reported
  kPowerCall,     // the power-on call is not answered
  kPoweredOn,     // powered on, but the record never says so
  kNone,          // the whole road
};

// A road on a fake clock and a manually run I/O context, the connector faked on its task queue,
// and the reports delivered as the connector would send them.
class RoadBench {
 public:
  RoadBench() : queue_(io_), db_(Datastore::InMemory()) {
    queue_name_ = CorvelService::descriptor()->options().GetExtension(service_q_name);
    EXPECT_EQ(TaskQueue::SubscribeToTaskQueuePattern(queue_name_, &processor_, nullptr, nullptr),
              SYSERR_SUCCESS);
    CorvelHostRuntime host;
    host.set_uuid(kHost);
    host.set_name("esx-10");
    host.set_cloud_uuid(kCloud);
    Put(host, kHost);
    CorvelNWRuntime network;
    network.set_uuid(kNetwork);
    network.set_name("dvpg-web");
    network.set_managed_object_id("dvportgroup-20");
    network.set_cloud_uuid(kCloud);
    Put(network, kNetwork);
    road_ = std::make_unique<SeRoad>(io_, db_.get());
  }

  ~RoadBench() {
    road_.reset();
    connector_.Release();
    Run();
    TaskQueue::UnsubscribeFromTaskQueuePattern(queue_name_);
  }

  // Runs what is ready on the I/O context.
  void Run() {
    io_.restart();
    io_.poll();
  }

  // Moves the clock by `ms`, a poll period at most at a time, running what falls due.
  void Pass(int64_t ms) {
    while (ms > 0) {
      const int64_t slice = std::min<int64_t>(ms, 100);
      clock_->Advance(std::chrono::milliseconds(slice));
      Run();
      ms -= slice;
    }
  }

  void Deploy() {
    SeDeployReq req;
    req.set_cloud_uuid(kCloud);
    req.set_se_grp_uuid(kGroup);
    req.set_name("se-bench");
    req.set_mgmt_ip("10.0.0.5/24");
    req.add_data_networks("dvpg-web");
    req.set_step_timeout(kStepSec);
    road_->Deploy(nullptr, &req, &rsp_,
                  google::protobuf::NewCallback(this, &RoadBench::Answered));
    Run();
  }

  void DriveDeploy(Stall stall) {
    Deploy();
    if (stall == Stall::kCapacityCall) return;
    AnswerCapacity();
    Expect(connector_.Answer<VICreateSEReq, VICreateSERsp>(
               "VICreateSE",
               [this](const VICreateSEReq& req, VICreateSERsp* rsp) {
                 cookie_ = req.cookie();
                 rsp->set_status(SEVM_SUCCESS);
               }),
           "creation");
    if (stall == Stall::kCreation) return;
    if (stall != Stall::kRecord) PutSeVm("poweredOff");
    Announce();
    if (stall == Stall::kRecord) return;
    Expect(connector_.Answer<VISetMgmtIpSEReq, VISetMgmtIpSERsp>(
               "VISetMgmtIpSE",
               [](const VISetMgmtIpSEReq&, VISetMgmtIpSERsp* rsp) {
                 rsp->set_status(SEVM_SUCCESS);
               }),
           "management address");
    if (stall == Stall::kMgmtIp) return;
    SeVmCreateStatus ip_set;
    ip_set.set_cookie(cookie_);
    ip_set.set_status(SEVM_SUCCESS);
    Report("ReportSeVmCreateStatus", ip_set);
    Expect(connector_.Answer<VISetvNicNwReq, VISetvNicNwRsp>(
               "VISetvNicNw",
               [this](const VISetvNicNwReq& req, VISetvNicNwRsp* rsp) {
                 vnics_asked_ = req;
                 rsp->set_status(SEVM_SUCCESS);
               }),
           "data vNICs");
    if (stall == Stall::kVnics) return;
    SeVmVnicOpStatus vnics_set;
    vnics_set.set_cookie(cookie_);
    vnics_set.set_uuid(kSe);
    vnics_set.set_status(SEVM_SUCCESS);
    Report("ReportSeVmVnicOpStatus", vnics_set);
    if (stall == Stall::kPowerCall) return;
    AnswerPower(stall != Stall::kPoweredOn);
  }

  void AnswerCapacity() {
    Expect(connector_.Answer<QueryHostsCapabilityReq, QueryHostsCapabilityRsp>(
               "VIQueryHostsCapability",
               [](const QueryHostsCapabilityReq&, QueryHostsCapabilityRsp* rsp) {
                 HostInfo* h = rsp->add_host_list();
                 h->set_name("esx-10");
                 h->set_uuid(kHost);
                 h->set_resource_ok(true);
                 h->set_num_se_possible(3);
                 h->set_host_resource_scale(40);
                 rsp->set_status(0);
               }),
           "capacity");
  }

  // Answers the power-on call; the record says poweredOn first when `record_follows`.
  void AnswerPower(bool record_follows) {
    if (record_follows) PutSeVm("poweredOn");
    Expect(connector_.Answer<VIVMPowerStateChangeReq, VIVMPowerStateChangeRsp>(
               "VIVmPowerStateChange",
               [this](const VIVMPowerStateChangeReq& req, VIVMPowerStateChangeRsp* rsp) {
                 power_asked_ = req;
                 rsp->set_status(0);
               }),
           "power on");
  }

  bool finished() const { return finished_; }
  const SeRoadRsp& rsp() const { return rsp_; }
  const FakeConnector& connector() const { return connector_; }
  const VISetvNicNwReq& vnics_asked() const { return vnics_asked_; }
  const VIVMPowerStateChangeReq& power_asked() const { return power_asked_; }

 private:
  void Answered() { finished_ = true; }

  void Expect(bool answered, const std::string& what) {
    Run();
    EXPECT_TRUE(answered) << "the road never made its " << what << " call";
  }

  void Put(const google::protobuf::Message& runtime, const std::string& key) {
    auto* txn = new Transaction(db_.get());
    EXPECT_EQ(txn->db_view()->DbUpdate(
                  DbIndex(db_table_name_from_pb(runtime.GetDescriptor()->name()), key), nullptr,
                  &runtime),
              SYSERR_SUCCESS);
    EXPECT_EQ(txn->Commit(), SYSERR_SUCCESS);
  }

  // The SE VM record as vCenter's notifications leave it: a management vNIC and one data vNIC.
  void PutSeVm(const std::string& powerstate) {
    CorvelSEVMRuntime se;
    se.set_uuid(convertuuid("sevm", kSe));
    se.set_name("se-bench");
    se.set_managed_object_id("vm-42");
    se.set_cloud_uuid(kCloud);
    se.set_host_uuid(kHost);
    se.set_powerstate(powerstate);
    se.add_guest_nic()->set_mac_addr("00:50:56:00:00:01");
    se.add_guest_nic()->set_mac_addr(kDataMac);
    Put(se, convertuuid("sevm", kSe));
  }

  void Announce() {
    RPCRequest created;
    created.set_uuid(kSe);
    auto* group = created.mutable_resource()->mutable_service_engine_group();
    group->set_uuid(kGroup);
    group->set_cloud_uuid(kCloud);
    se_mgr_.CallMethod(SeMgrService::descriptor()->FindMethodByName("SeVmCreated"), nullptr,
                       &created, nullptr, nullptr);
    Run();
  }

  void Report(const std::string& method, const google::protobuf::Message& report) {
    se_res_mgr_.CallMethod(SeResMgrService::descriptor()->FindMethodByName(method), nullptr,
                           &report, nullptr, nullptr);
    Run();
  }

  kyv::ScopedFakeClock clock_;
  boost::asio::io_context io_;
  TaskQueue queue_;
  std::unique_ptr<Datastore> db_;
  std::string queue_name_;
  FakeConnector connector_;
  SvcRequestProcessor processor_{&connector_};
  RecordingService se_mgr_{SeMgrService::descriptor()};
  RecordingService se_res_mgr_{SeResMgrService::descriptor()};
  std::unique_ptr<SeRoad> road_;
  SeRoadRsp rsp_;
  bool finished_ = false;
  std::string cookie_;
  VISetvNicNwReq vnics_asked_;
  VIVMPowerStateChangeReq power_asked_;
};

// The last report of step `step`, or null.
const SeRoadStep* LastStep(const SeRoadRsp& rsp, const std::string& step) {
  const SeRoadStep* found = nullptr;
  for (const auto& s : rsp.steps()) {
    if (s.step() == step) found = &s;
  }
  return found;
}

TEST(SeRoadTest, ADeploymentReportsEveryStepAndEndsPoweredOn) {
  RoadBench bench;
  bench.DriveDeploy(Stall::kNone);

  ASSERT_TRUE(bench.finished());
  EXPECT_TRUE(bench.rsp().success()) << bench.rsp().DebugString();
  EXPECT_EQ(bench.rsp().outcome(), std::string("SE ") + kSe + " (se-bench) deployed on " + kHost);
  std::vector<std::string> steps;
  for (const auto& s : bench.rsp().steps()) {
    EXPECT_TRUE(s.ok()) << s.step() << ": " << s.detail();
    steps.push_back(s.step());
  }
  EXPECT_EQ(steps, (std::vector<std::string>{"capacity", "placement", "creation request",
                                             "creation", "SE VM record", "management address",
                                             "data vNICs", "power on", "record poweredOn"}));
  ASSERT_EQ(bench.vnics_asked().vcenter_vnic_info_size(), 1);
  EXPECT_EQ(bench.vnics_asked().vcenter_vnic_info(0).mac_addr(), kDataMac);
  EXPECT_EQ(bench.vnics_asked().vcenter_vnic_info(0).network_uuid(), kNetwork);
  EXPECT_EQ(bench.power_asked().vm_uuid(), kSe);
  EXPECT_EQ(bench.power_asked().power_state_action(), "powerOn");
}

// Once its report has come, the vNIC step is over: its window passing while vCenter powers the
// SE VM on must not end the road.
TEST(SeRoadTest, APowerAnswerAfterTheVnicWindowStillEndsPoweredOn) {
  RoadBench bench;
  bench.DriveDeploy(Stall::kPowerCall);
  ASSERT_TRUE(bench.connector().holds("VIVmPowerStateChange"));

  bench.Pass(2 * kStepSec * 1000);
  EXPECT_FALSE(bench.finished()) << bench.rsp().outcome();
  bench.AnswerPower(true);

  ASSERT_TRUE(bench.finished());
  EXPECT_TRUE(bench.rsp().success()) << bench.rsp().DebugString();
  const SeRoadStep* record = LastStep(bench.rsp(), "record poweredOn");
  ASSERT_NE(record, nullptr);
  EXPECT_TRUE(record->ok());
}

// A step that gets nothing within the step time-out, counted from its own start, ends the road
// with its own report.
TEST(SeRoadTest, AStepThatTimesOutEndsTheRoadWithItsMessage) {
  struct Case {
    Stall stall;
    std::string step;
    std::string detail;
    std::string outcome;
  };
  const std::string within = " within " + std::to_string(kStepSec) + " s";
  const std::vector<Case> cases = {
      {Stall::kCreation, "creation", "no answer" + within, "creation timed out"},
      {Stall::kRecord, "SE VM record", "not seen" + within, "the SE VM record never appeared"},
      {Stall::kMgmtIp, "management address", "no answer" + within,
       "management address timed out"},
      {Stall::kVnics, "data vNICs", "no answer" + within, "data vNICs timed out"},
      {Stall::kPoweredOn, "record poweredOn", "not seen" + within,
       "power on: record never said poweredOn"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.step);
    RoadBench bench;
    bench.DriveDeploy(c.stall);

    bench.Pass(kStepSec * 1000 - 1);
    EXPECT_FALSE(bench.finished()) << bench.rsp().outcome();
    bench.Pass(1);

    ASSERT_TRUE(bench.finished());
    EXPECT_FALSE(bench.rsp().success());
    EXPECT_EQ(bench.rsp().outcome(), c.outcome);
    ASSERT_GT(bench.rsp().steps_size(), 0);
    const SeRoadStep& last = bench.rsp().steps(bench.rsp().steps_size() - 1);
    EXPECT_EQ(last.step(), c.step);
    EXPECT_FALSE(last.ok());
    EXPECT_EQ(last.detail(), c.detail);
  }
}

// The connector holds capacity and power calls open until vCenter answers: the road waits for
// them exactly as long as the connector waits for the vCenter manager.
TEST(SeRoadTest, CapacityAndPowerCallsLastTheConnectorsBound) {
  struct Case {
    Stall stall;
    std::string method;
    std::string step;
    std::string outcome;
  };
  const std::vector<Case> cases = {
      {Stall::kCapacityCall, "VIQueryHostsCapability", "capacity", "capacity query failed"},
      {Stall::kPowerCall, "VIVmPowerStateChange", "power on", "power on failed"},
  };
  const int64_t bound_ms = int64_t{kVcMgrCallTimeoutSec} * 1000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.step);
    RoadBench bench;
    bench.DriveDeploy(c.stall);
    ASSERT_TRUE(bench.connector().holds(c.method));

    bench.Pass(bound_ms - 1);
    EXPECT_FALSE(bench.finished()) << bench.rsp().outcome();
    bench.Pass(1);

    ASSERT_TRUE(bench.finished());
    EXPECT_FALSE(bench.rsp().success());
    EXPECT_EQ(bench.rsp().outcome(), c.outcome);
    const SeRoadStep* step = LastStep(bench.rsp(), c.step);
    ASSERT_NE(step, nullptr);
    EXPECT_FALSE(step->ok());
    EXPECT_EQ(step->detail(), "timed out");
  }
}

}  // namespace
