// The reload of stored clouds when the link to the vCenter manager comes up: validation again,
// the discovery throttle across complete and incomplete clouds, retries of failed validations,
// and a second link-up over existing inventories.
#include <gtest/gtest.h>

#include "controller/vinfra/corvel/corvel_multi_cloud_fixture.h"

namespace {

using corvel_test::DcUuid;
using corvel_test::Drain;
using corvel_test::ScriptedManager;

class ReloadTest : public corvel_test::MultiCloudFixture {
 protected:
  // Stores each cloud with its state, as an earlier process left it, and brings the link up.
  void Restart(const std::vector<std::pair<std::string, VCENTER_DISCOVERY_STATE>>& clouds) {
    for (const auto& [cloud, state] : clouds) StoreCloud(cloud, state);
    service_->HandleTcpUp();
    Drain(io_);
  }
  // Drives a started discovery of `cloud` to completion.
  void FinishDiscovery(const std::string& cloud) {
    AnswerPhases(cloud);
    CompleteDiscovery(cloud);
  }
  bool Waiting(const std::string& cloud) { return Inventory(cloud)->waiting_in_cloud_throttle; }
};

TEST_F(ReloadTest, FourCompleteCloudsResynchroniseThreeAtATime) {
  const std::vector<std::string> clouds = {"cloud-a", "cloud-b", "cloud-c", "cloud-d"};
  Restart({{"cloud-a", VCENTER_DISCOVERY_COMPLETE},
           {"cloud-b", VCENTER_DISCOVERY_COMPLETE_NO_MGMT_NW},
           {"cloud-c", VCENTER_DISCOVERY_COMPLETE},
           {"cloud-d", VCENTER_DISCOVERY_COMPLETE}});
  ASSERT_EQ(service_->vcenter_map().size(), 4u);
  EXPECT_EQ(service_->num_outstanding_resync_req(), 4);
  for (const std::string& cloud : clouds) {
    SCOPED_TRACE(cloud);
    auto vc = Vcenter(cloud);
    EXPECT_EQ(vc->inventory_state(), VCENTER_DISCOVERY_RESYNCING);
    EXPECT_EQ(vc->num_hosts(), 0);
    EXPECT_EQ(vc->inventory_progress(), "Initializing");
    ASSERT_NE(PendingFor("ValidateVcenter", cloud), nullptr);
    const auto& req = mgr_.RequestOf<VIValidateVcenterReq>(PendingFor("ValidateVcenter", cloud));
    EXPECT_EQ(req.datacenter(), corvel_test::kDc);
    EXPECT_EQ(req.admin().password(), corvel_test::kPassword);
    EXPECT_EQ(Inventory(cloud)->datacenter_uuid_, DcUuid(cloud));
  }
  for (const std::string& cloud : clouds) AnswerValidation(cloud);
  for (const char* cloud : {"cloud-a", "cloud-b", "cloud-c"}) {
    EXPECT_EQ(CountFor("GetDCDetails", cloud), 1u) << cloud;
  }
  EXPECT_EQ(CountFor("GetDCDetails", "cloud-d"), 0u);
  EXPECT_TRUE(Waiting("cloud-d"));
  EXPECT_EQ(service_->num_outstanding_cloud_req(), 3);
  EXPECT_EQ(service_->num_outstanding_resync_req(), 1);

  // The first completion hands its slot to the waiting cloud.
  FinishDiscovery("cloud-a");
  EXPECT_EQ(StateOf("cloud-a"), VCENTER_DISCOVERY_COMPLETE);
  EXPECT_EQ(CountFor("GetDCDetails", "cloud-d"), 1u);
  EXPECT_FALSE(Waiting("cloud-d"));
  EXPECT_EQ(service_->num_outstanding_cloud_req(), 3);
  EXPECT_EQ(service_->num_outstanding_resync_req(), 0);
  for (const char* cloud : {"cloud-b", "cloud-c", "cloud-d"}) FinishDiscovery(cloud);
  EXPECT_EQ(service_->num_outstanding_cloud_req(), 0);
  EXPECT_EQ(service_->vcenter_map().size(), 4u);
}

// Clouds that were not complete are validated again; the first starts at once and the next
// one too, since a slot is free: no cloud waits while a slot is free.
TEST_F(ReloadTest, CloudsNeverCompletedStartWhileSlotsAreFree) {
  Restart({{"cloud-a", VCENTER_DISCOVERY_FAILURE}, {"cloud-b", VCENTER_DISCOVERY_RETRIEVING_DC}});
  EXPECT_EQ(service_->num_outstanding_resync_req(), 0);
  AnswerValidation("cloud-a");
  EXPECT_EQ(CountFor("GetDCDetails", "cloud-a"), 1u);
  EXPECT_EQ(StateOf("cloud-a"), VCENTER_DISCOVERY_RESYNCING);
  AnswerValidation("cloud-b");
  EXPECT_EQ(CountFor("GetDCDetails", "cloud-b"), 1u);
  EXPECT_FALSE(Waiting("cloud-b"));
  EXPECT_EQ(service_->num_outstanding_cloud_req(), 2);
  FinishDiscovery("cloud-a");
  FinishDiscovery("cloud-b");
  EXPECT_EQ(service_->num_outstanding_cloud_req(), 0);
}

TEST_F(ReloadTest, ACloudAtTheObjectLimitIsNeverStartedFromTheWaitingList) {
  Restart({{"cloud-a", VCENTER_DISCOVERY_OBJECT_LIMIT_REACHED},
           {"cloud-b", VCENTER_DISCOVERY_FAILURE}});
  AnswerValidation("cloud-a");  // nothing runs, yet it is not started
  AnswerValidation("cloud-b");
  EXPECT_TRUE(Waiting("cloud-a"));
  EXPECT_EQ(CountFor("GetDCDetails", "cloud-b"), 1u);
  FinishDiscovery("cloud-b");
  EXPECT_EQ(CountFor("GetDCDetails", "cloud-a"), 0u);
  EXPECT_EQ(StateOf("cloud-a"), VCENTER_DISCOVERY_OBJECT_LIMIT_REACHED);
  EXPECT_EQ(service_->num_outstanding_cloud_req(), 0);
}

// Resynchronisations of clouds that were complete go first, but an incomplete cloud does not
// wait for them while a slot is free: not even while a complete cloud's validation keeps
// failing, which leaves its resynchronisation pending for good.
TEST_F(ReloadTest, AnIncompleteCloudStartsWhileResyncsArePendingIfASlotIsFree) {
  Restart({{"cloud-a", VCENTER_DISCOVERY_COMPLETE},
           {"cloud-b", VCENTER_DISCOVERY_COMPLETE},
           {"cloud-c", VCENTER_DISCOVERY_FAILURE}});
  AnswerValidation("cloud-a", CORVEL_CONN_FAILURE);  // retried every 20 s
  AnswerValidation("cloud-c");  // cloud-b's resync is still pending too
  EXPECT_EQ(CountFor("GetDCDetails", "cloud-c"), 1u);
  EXPECT_FALSE(Waiting("cloud-c"));
  AnswerValidation("cloud-b");
  EXPECT_EQ(CountFor("GetDCDetails", "cloud-b"), 1u);
  EXPECT_EQ(service_->num_outstanding_cloud_req(), 2);
  EXPECT_EQ(service_->num_outstanding_resync_req(), 1);  // cloud-a's
  AdvanceSeconds(20);
  AnswerValidation("cloud-a");
  EXPECT_EQ(CountFor("GetDCDetails", "cloud-a"), 1u);
  EXPECT_EQ(service_->num_outstanding_resync_req(), 0);
  EXPECT_EQ(service_->num_outstanding_cloud_req(), 3);
}

// The cloud's datacenter is changed while its failed reload validation waits for its retry:
// the retry (for the old datacenter) never runs, and the cloud is what its new validation says.
TEST_F(ReloadTest, AReloadRetryOfAReplacedCloudNeverRuns) {
  Restart({{"cloud-a", VCENTER_DISCOVERY_COMPLETE}});
  AnswerValidation("cloud-a", CORVEL_CONN_FAILURE);
  ASSERT_TRUE(service_->ReloadRetryPending("cloud-a"));
  Served* s = Validate(Request("cloud-a", corvel_test::kUrl, corvel_test::kPassword, "DC2"));
  AnswerValidation("cloud-a");
  ASSERT_TRUE(s->answered);
  EXPECT_FALSE(service_->ReloadRetryPending("cloud-a"));
  AnswerPhases("cloud-a");
  CompleteDiscovery("cloud-a");
  ASSERT_EQ(StateOf("cloud-a"), VCENTER_DISCOVERY_COMPLETE);
  AdvanceSeconds(60);
  EXPECT_EQ(CountFor("ValidateVcenter", "cloud-a"), 2u);  // the reload's and the update's
  EXPECT_EQ(StateOf("cloud-a"), VCENTER_DISCOVERY_COMPLETE);
  EXPECT_EQ(Vcenter("cloud-a")->discovered_datacenter(), "DC2");
}

// The same with the reload's validation still out: its failure, answered after the cloud was
// created again for another datacenter, neither marks the new cloud nor arms a retry.
TEST_F(ReloadTest, ALateReloadAnswerForAReplacedCloudChangesNothing) {
  Restart({{"cloud-a", VCENTER_DISCOVERY_COMPLETE}});
  ScriptedManager::Call* reload = PendingFor("ValidateVcenter", "cloud-a");
  ASSERT_NE(reload, nullptr);
  Validate(Request("cloud-a", corvel_test::kUrl, corvel_test::kPassword, "DC2"));
  ScriptedManager::Call* update = mgr_.CallsOf("ValidateVcenter").back();
  ASSERT_NE(update, reload);
  for (ScriptedManager::Call* call : {update, reload}) {
    auto* r = static_cast<VIValidateVcenterRsp*>(call->response);
    r->set_status(call == update ? CORVEL_SUCCESS : CORVEL_CONN_FAILURE);
    r->set_discovery_dc_uuid(DcUuid("cloud-a"));
    google::protobuf::Closure* done = call->done;
    call->done = nullptr;
    done->Run();
    Drain(io_);
  }
  EXPECT_EQ(StateOf("cloud-a"), VCENTER_DISCOVERY_RETRIEVING_DC);
  EXPECT_FALSE(service_->ReloadRetryPending("cloud-a"));
  AdvanceSeconds(60);
  EXPECT_EQ(CountFor("ValidateVcenter", "cloud-a"), 2u);
  EXPECT_EQ(CountFor("GetDCDetails", "cloud-a"), 1u);
}

// A reload answer for a cloud whose stored record cannot be read: the cloud gives up the slot
// it held and is validated again later.
TEST_F(ReloadTest, AReloadAnswerWithoutItsRecordFreesTheSlotAndRetries) {
  Validate(Request("cloud-a"));
  AnswerValidation("cloud-a");
  ASSERT_TRUE(Inventory("cloud-a")->holds_discovery_slot_);
  service_->HandleTcpUp();
  Drain(io_);
  corvel_test::RemoveRecord(CorvelTable<CorvelVcenterRuntime>(), "cloud-a");
  AnswerValidation("cloud-a");
  EXPECT_FALSE(Inventory("cloud-a")->holds_discovery_slot_);
  EXPECT_EQ(service_->num_outstanding_cloud_req(), 0);
  EXPECT_TRUE(service_->ReloadRetryPending("cloud-a"));
  AdvanceSeconds(20);
  EXPECT_EQ(CountFor("ValidateVcenter", "cloud-a"), 3u);
}

TEST_F(ReloadTest, EveryFailedValidationIsRetriedTwentySecondsLater) {
  Restart({{"cloud-a", VCENTER_DISCOVERY_COMPLETE}, {"cloud-b", VCENTER_DISCOVERY_COMPLETE}});
  AnswerValidation("cloud-a", CORVEL_CONN_FAILURE);
  FailFor("ValidateVcenter", "cloud-b");  // timed out: handled the same way
  for (const char* cloud : {"cloud-a", "cloud-b"}) {
    EXPECT_EQ(StateOf(cloud), VCENTER_DISCOVERY_RESYNC_FAILED) << cloud;
  }
  AdvanceSeconds(19);
  EXPECT_EQ(mgr_.Count("ValidateVcenter"), 2u);
  AdvanceSeconds(1);
  for (const char* cloud : {"cloud-a", "cloud-b"}) {
    EXPECT_EQ(CountFor("ValidateVcenter", cloud), 2u) << cloud;
  }
  AnswerValidation("cloud-a");
  AnswerValidation("cloud-b");
  for (const char* cloud : {"cloud-a", "cloud-b"}) {
    EXPECT_EQ(CountFor("GetDCDetails", cloud), 1u) << cloud;
  }
  AdvanceSeconds(60);
  EXPECT_EQ(mgr_.Count("ValidateVcenter"), 4u);  // nothing left to retry
}

TEST_F(ReloadTest, AValidationAnswerOverTheBoundsOfVcenterDataCountsAsFailed) {
  Restart({{"cloud-a", VCENTER_DISCOVERY_COMPLETE}});
  AnswerFor<VIValidateVcenterRsp>("ValidateVcenter", "cloud-a", [&](VIValidateVcenterRsp* r) {
    r->set_status(CORVEL_SUCCESS);
    r->set_discovery_dc_uuid(std::string(300, 'd'));
  });
  EXPECT_EQ(StateOf("cloud-a"), VCENTER_DISCOVERY_RESYNC_FAILED);
  EXPECT_EQ(Inventory("cloud-a")->datacenter_uuid_, DcUuid("cloud-a"));
  EXPECT_EQ(CountFor("GetDCDetails", "cloud-a"), 0u);
  AdvanceSeconds(20);
  EXPECT_EQ(CountFor("ValidateVcenter", "cloud-a"), 2u);  // asked again, like after a failure
}

TEST_F(ReloadTest, CloudsRemovedDuringTheReloadAreForgottenSafely) {
  Restart({{"cloud-a", VCENTER_DISCOVERY_COMPLETE}, {"cloud-b", VCENTER_DISCOVERY_COMPLETE}});
  AnswerValidation("cloud-a", CORVEL_CONN_FAILURE);
  // cloud-a is deleted while its retry is armed, cloud-b while its validation is out.
  for (const char* cloud : {"cloud-a", "cloud-b"}) {
    CorvelInventory* inv = Inventory(cloud);
    inv->CorvelInventoryFlush();
    service_->RemoveInventory(inv);
  }
  AnswerValidation("cloud-b");
  AdvanceSeconds(40);
  EXPECT_EQ(mgr_.Count("ValidateVcenter"), 2u);
  EXPECT_EQ(mgr_.Count("GetDCDetails"), 0u);
  EXPECT_EQ(service_->num_outstanding_cloud_req(), 0);
}

TEST_F(ReloadTest, ASecondLinkUpUpdatesTheInventoriesAndRecountsTheSlots) {
  Restart({{"cloud-a", VCENTER_DISCOVERY_COMPLETE}});
  AnswerValidation("cloud-a");
  FinishDiscovery("cloud-a");
  // cloud-b is configured and discovering when the link drops.
  Validate(Request("cloud-b"));
  AnswerValidation("cloud-b");
  ASSERT_TRUE(Inventory("cloud-b")->holds_discovery_slot_);
  FailFor("GetDCDetails", "cloud-b");  // its retry is armed
  CorvelInventory* const a = Inventory("cloud-a");
  auto vc = Vcenter("cloud-a");
  vc->set_password("rotated-pw");
  Put(*vc);

  service_->HandleTcpUp();
  Drain(io_);
  ASSERT_EQ(service_->vcenter_map().size(), 2u);
  EXPECT_EQ(Inventory("cloud-a"), a);
  EXPECT_EQ(a->vCenter_password_, "rotated-pw");
  EXPECT_EQ(a->_p_inventory_dc_->discovery_state, DC_DISC_HOST);
  EXPECT_EQ(service_->num_outstanding_cloud_req(), 1);  // cloud-b's slot
  EXPECT_EQ(mgr_.RequestOf<VIValidateVcenterReq>(PendingFor("ValidateVcenter", "cloud-a"))
                .admin()
                .password(),
            "rotated-pw");
  AnswerValidation("cloud-a");
  AnswerValidation("cloud-b");
  // cloud-b restarts in the slot it holds; the retry from before the link-up never runs.
  EXPECT_EQ(service_->num_outstanding_cloud_req(), 2);
  const size_t b_passes = CountFor("GetDCDetails", "cloud-b");
  EXPECT_EQ(b_passes, 2u);
  AdvanceSeconds(20);
  EXPECT_EQ(CountFor("GetDCDetails", "cloud-b"), b_passes);
  FinishDiscovery("cloud-a");
  FinishDiscovery("cloud-b");
  EXPECT_EQ(service_->num_outstanding_cloud_req(), 0);
}

// A rediscovery of a cloud that never logged in, or whose validation fails, starts nothing.
TEST_F(ReloadTest, ARediscoveryOfACloudNotValidatedStartsNothing) {
  Cloud config;
  config.set_uuid("cloud-a");
  config.set_name("lab");
  corvel_test::PutConfig(config, "cloud-a");
  Drain(io_);
  Served* s = Validate(Request("cloud-a", corvel_test::kUrl, "wrong-pw"));
  AnswerValidation("cloud-a", CORVEL_BAD_CREDENTIALS);
  ASSERT_TRUE(s->answered);
  ASSERT_EQ(StateOf("cloud-a"), VCENTER_DISCOVERY_BAD_CREDENTIALS);
  VIVcenterRediscoverReq req;
  req.set_cloud("lab");
  VoidResponse rsp;
  service_->VIRediscoverVcenter(nullptr, &req, &rsp, nullptr);
  Drain(io_);
  EXPECT_EQ(mgr_.Count("GetDCDetails"), 0u);
  EXPECT_EQ(StateOf("cloud-a"), VCENTER_DISCOVERY_BAD_CREDENTIALS);
  EXPECT_EQ(service_->num_outstanding_cloud_req(), 0);
  s = Validate(Request("cloud-a"));
  AnswerValidation("cloud-a");
  ASSERT_TRUE(s->answered);
  EXPECT_EQ(s->response.status(), CORVEL_SUCCESS);
  EXPECT_EQ(CountFor("GetDCDetails", "cloud-a"), 1u);

  // The same for a cloud whose validation fails after a restart: its retry starts it.
  AnswerPhases("cloud-a");
  CompleteDiscovery("cloud-a");
  service_->HandleTcpUp();
  Drain(io_);
  AnswerValidation("cloud-a", CORVEL_BAD_CREDENTIALS);
  service_->VIRediscoverVcenter(nullptr, &req, &rsp, nullptr);
  Drain(io_);
  EXPECT_EQ(CountFor("GetDCDetails", "cloud-a"), 1u);
  EXPECT_EQ(service_->num_outstanding_cloud_req(), 0);
  AdvanceSeconds(20);
  AnswerValidation("cloud-a");
  EXPECT_EQ(CountFor("GetDCDetails", "cloud-a"), 2u);
}

TEST_F(ReloadTest, ACloudWithBadCredentialsCanStillBeFixedAfterARestart) {
  Restart({{"cloud-a", VCENTER_DISCOVERY_BAD_CREDENTIALS}});
  AnswerValidation("cloud-a", CORVEL_BAD_CREDENTIALS);
  EXPECT_EQ(StateOf("cloud-a"), VCENTER_DISCOVERY_BAD_CREDENTIALS);
  // An update of its credentials goes to the vCenter manager and discovers the cloud.
  Served* s = Validate(Request("cloud-a", corvel_test::kUrl, "fixed-pw"));
  EXPECT_FALSE(s->answered);
  AnswerValidation("cloud-a");
  ASSERT_TRUE(s->answered);
  EXPECT_EQ(s->response.status(), CORVEL_SUCCESS);
  EXPECT_EQ(CountFor("GetDCDetails", "cloud-a"), 1u);
}

}  // namespace
