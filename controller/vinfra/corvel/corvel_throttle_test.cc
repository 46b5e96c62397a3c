// The discovery throttle across several clouds: every release of a slot starts a waiting cloud,
// one discovery pass per cloud at a time, and answers or batches of an earlier pass that arrive
// late change nothing.
#include <gtest/gtest.h>

#include <functional>

#include "controller/vinfra/corvel/corvel_multi_cloud_fixture.h"
#include "platform/svc/svc_timer.h"

namespace {

using corvel_test::DcUuid;
using corvel_test::Drain;

class ThrottleTest : public corvel_test::MultiCloudFixture {
 protected:
  void SetUp() override {
    MultiCloudFixture::SetUp();
    for (const char* cloud : {"cloud-a", "cloud-b", "cloud-c", "cloud-d"}) {
      Cloud config;
      config.set_uuid(cloud);
      config.set_name(std::string("name-") + cloud);
      corvel_test::PutConfig(config, cloud);
    }
    Drain(io_);
  }

  // Configures `cloud` and answers its validation: it discovers or waits for a slot.
  void Configure(const std::string& cloud) {
    Validate(Request(cloud));
    AnswerValidation(cloud);
  }
  bool Waiting(const std::string& cloud) { return Inventory(cloud)->waiting_in_cloud_throttle; }

  void Rediscover(const std::string& cloud) {
    VIVcenterRediscoverReq req;
    req.set_cloud("name-" + cloud);
    VoidResponse rsp;
    service_->VIRediscoverVcenter(nullptr, &req, &rsp, nullptr);
    Drain(io_);
  }

  void AnswerDc(const std::string& cloud, int networks = 2) {
    AnswerFor<VIGetDCDetailsRsp>("GetDCDetails", cloud, [&](VIGetDCDetailsRsp* r) {
      r->set_status(CORVEL_SUCCESS);
      CorvelDCRuntime* dc = r->mutable_dc_info();
      dc->set_uuid(DcUuid(cloud));
      dc->set_name(corvel_test::kDc);
      dc->set_managed_object_id(kDcMor);
      for (int i = 0; i < networks; ++i) dc->add_nw_uuids("network-" + std::to_string(i));
    });
  }
  void AnswerHostsOf(const std::string& cloud) {
    AnswerFor<VIGetHostRsp>("GetHosts", cloud, [&](VIGetHostRsp* r) {
      r->set_status(CORVEL_SUCCESS);
      for (const char* mor : {"host-10", "host-11"}) *r->add_host_list() = Host(cloud, mor);
    });
  }
  void AnswerClustersOf(const std::string& cloud) {
    AnswerFor<VIGetClusterRsp>("GetClusters", cloud, [&](VIGetClusterRsp* r) {
      r->set_status(CORVEL_SUCCESS);
      *r->add_cluster_list() = Cluster(cloud);
    });
  }
  void AnswerPGsOf(const std::string& cloud) {
    AnswerFor<VIGetPGRsp>("GetPortGroups", cloud, [&](VIGetPGRsp* r) {
      r->set_status(CORVEL_SUCCESS);
      for (const auto& pg : PGs(cloud)) *r->add_pg_list() = pg;
    });
  }
  void NotifyResync(const std::string& cloud, const std::string& vm_mor, bool more) {
    NotifyVms(cloud, {VmEntry(cloud, vm_mor)}, true, more);
    Drain(io_);
  }
};

// However a discovering cloud gives up its slot, the cloud that waits for one starts.
TEST_F(ThrottleTest, EveryReleaseOfASlotStartsTheWaitingCloud) {
  struct Case {
    const char* name;
    std::function<void()> release_a;
  };
  const Case cases[] = {
      {"deleted",
       [this] {
         CorvelInventory* inv = Inventory("cloud-a");
         inv->CorvelInventoryFlush();
         service_->RemoveInventory(inv);
       }},
      {"network limit", [this] { AnswerDc("cloud-a", 5377); }},
      {"vCenter record gone",
       [this] {
         corvel_test::RemoveRecord(CorvelTable<CorvelVcenterRuntime>(), "cloud-a");
         AnswerDc("cloud-a");
       }},
      {"datacenter flushed",
       [this] {
         AnswerDc("cloud-a");
         Inventory("cloud-a")->CorvelInventoryFlushDC(DcUuid("cloud-a"));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* cloud : {"cloud-a", "cloud-b", "cloud-c", "cloud-d"}) Configure(cloud);
    ASSERT_EQ(service_->num_outstanding_cloud_req(), 3);
    ASSERT_TRUE(Waiting("cloud-d"));
    const size_t d_passes = CountFor("GetDCDetails", "cloud-d");

    c.release_a();
    Drain(io_);
    EXPECT_EQ(CountFor("GetDCDetails", "cloud-d"), d_passes + 1);
    EXPECT_FALSE(Waiting("cloud-d"));
    EXPECT_EQ(service_->num_outstanding_cloud_req(), 3);
    EXPECT_EQ(service_->discovery_slots_peak(), 3);

    // Clean slate for the next case.
    mgr_.FailAll();
    Drain(io_);
    for (CorvelInventory* inv : std::vector<CorvelInventory*>(service_->vcenter_map())) {
      inv->CorvelInventoryFlush();
      service_->RemoveInventory(inv);
    }
    Drain(io_);
    ASSERT_EQ(service_->num_outstanding_cloud_req(), 0);
  }
}

// A rediscovery while the previous pass still has a request out: that request's late answer
// neither writes records, nor drives a second chain of phases, nor frees the slot.
TEST_F(ThrottleTest, AnswersOfAnEarlierPassChangeNothing) {
  Configure("cloud-a");
  AnswerDc("cloud-a");
  AnswerHostsOf("cloud-a");  // the first pass waits for its clusters now
  ASSERT_NE(PendingFor("GetClusters", "cloud-a"), nullptr);
  Tick(5);
  Rediscover("cloud-a");
  ASSERT_EQ(CountFor("GetDCDetails", "cloud-a"), 2u);

  AnswerClustersOf("cloud-a");  // the first pass's late answer
  EXPECT_EQ(Get<CorvelClusterRuntime>(Id(kClusterMor, "cloud-a")), nullptr);
  EXPECT_EQ(CountFor("GetPortGroups", "cloud-a"), 0u);
  EXPECT_TRUE(Inventory("cloud-a")->holds_discovery_slot_);
  EXPECT_EQ(service_->num_outstanding_cloud_req(), 1);
  EXPECT_EQ(Inventory("cloud-a")->_p_inventory_dc_->discovery_state, DC_DISC_HOST);

  // The second pass runs to its end as usual.
  AnswerDc("cloud-a");
  AnswerHostsOf("cloud-a");
  AnswerClustersOf("cloud-a");
  AnswerPGsOf("cloud-a");
  NotifyResync("cloud-a", "vm-30", false);
  EXPECT_EQ(StateOf("cloud-a"), VCENTER_DISCOVERY_COMPLETE);
  EXPECT_NE(Get<CorvelClusterRuntime>(Id(kClusterMor, "cloud-a")), nullptr);
  EXPECT_EQ(service_->num_outstanding_cloud_req(), 0);
}

// The late answer of an earlier pass that arrives after the pass was restarted by hand in the
// same phase (a stray request of the running pass) is the pass's own: it is dropped, but the
// slot stays while the pass still has a request out.
TEST_F(ThrottleTest, AnAnswerInTheWrongPhaseFreesNothingWhileThePassHasARequestOut) {
  Configure("cloud-a");
  AnswerDc("cloud-a");  // hosts are awaited
  Inventory("cloud-a")->CorvelInventoryClusters(DcUuid("cloud-a"));
  AnswerClustersOf("cloud-a");
  EXPECT_EQ(Get<CorvelClusterRuntime>(Id(kClusterMor, "cloud-a")), nullptr);
  EXPECT_TRUE(Inventory("cloud-a")->holds_discovery_slot_);
  AnswerHostsOf("cloud-a");
  EXPECT_EQ(CountFor("GetClusters", "cloud-a"), 2u);
  AnswerClustersOf("cloud-a");
  EXPECT_NE(Get<CorvelClusterRuntime>(Id(kClusterMor, "cloud-a")), nullptr);
}

// A restart of a cloud whose phase failed stops that phase's retry: one chain runs.
TEST_F(ThrottleTest, RestartingAPassStopsThePreviousPassesRetry) {
  Configure("cloud-a");
  AnswerDc("cloud-a");
  FailFor("GetHosts", "cloud-a");  // retried in 20 s
  ASSERT_TRUE(Inventory("cloud-a")->vcenter_disc_retry_timer_->armed());
  Rediscover("cloud-a");
  EXPECT_FALSE(Inventory("cloud-a")->vcenter_disc_retry_timer_->armed());
  AdvanceSeconds(30);
  EXPECT_EQ(CountFor("GetHosts", "cloud-a"), 1u);  // the failed one only
  AnswerDc("cloud-a");
  EXPECT_EQ(CountFor("GetHosts", "cloud-a"), 2u);
  EXPECT_EQ(service_->num_outstanding_cloud_req(), 1);
}

// The last batch of the previous monitor's resynchronisation arrives while a restarted pass is
// still in its host phase: its VMs are kept, but it neither completes the pass nor removes the
// clusters, hosts and port groups that the pass has not reread yet.
TEST_F(ThrottleTest, AnEarlierMonitorsResyncEndDoesNotCompleteARestartedPass) {
  DiscoverCloud("cloud-a");
  ASSERT_EQ(StateOf("cloud-a"), VCENTER_DISCOVERY_COMPLETE);
  NotifyResync("cloud-a", "vm-30", true);  // a resync under way
  AdvanceSeconds(5);
  Rediscover("cloud-a");
  NotifyResync("cloud-a", "vm-31", false);  // its end, from the old monitor

  EXPECT_NE(StateOf("cloud-a"), VCENTER_DISCOVERY_COMPLETE);
  EXPECT_NE(Get<CorvelVMRuntime>(Id("vm-31", "cloud-a")), nullptr);
  EXPECT_NE(Get<CorvelClusterRuntime>(Id(kClusterMor, "cloud-a")), nullptr);
  EXPECT_NE(Get<CorvelHostRuntime>(Id("host-10", "cloud-a")), nullptr);
  EXPECT_NE(Get<CorvelNWRuntime>(Id("dvportgroup-20", "cloud-a")), nullptr);
  EXPECT_TRUE(Inventory("cloud-a")->holds_discovery_slot_);

  AnswerDc("cloud-a");
  AnswerHostsOf("cloud-a");
  AnswerClustersOf("cloud-a");
  AnswerPGsOf("cloud-a");
  NotifyResync("cloud-a", "vm-31", false);
  EXPECT_EQ(StateOf("cloud-a"), VCENTER_DISCOVERY_COMPLETE);
  EXPECT_EQ(Get<CorvelVMRuntime>(Id("vm-30", "cloud-a")), nullptr);  // stale now
  EXPECT_NE(Get<CorvelVMRuntime>(Id("vm-31", "cloud-a")), nullptr);
  EXPECT_EQ(service_->num_outstanding_cloud_req(), 0);
}

}  // namespace
