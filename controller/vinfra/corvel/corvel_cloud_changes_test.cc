// Changes to a discovered cloud: updates of its configuration, rediscovery, APIC mode and the
// tenant of a port group.
#include <gtest/gtest.h>

#include "controller/vinfra/corvel/corvel_discovery_fixture.h"

namespace {

using corvel_test::DcUuid;
using corvel_test::Drain;
using corvel_test::kPassword;
using corvel_test::kUrl;

// Each test starts from cloud "cloud-a", named "lab", brought to COMPLETE by running discovery up
// to the VM phase and reporting one VM. The helpers blank and read the cloud's connector status
// and write a stored discovery state. From there the tests update the configuration with and
// without new credentials, and cover the state table from the management network and tenant-VRF
// setting. They also rediscover by cloud name, set a port group's tenant, and switch APIC mode on
// and off.
class CloudChangesTest : public corvel_test::DiscoveryFixture {
 protected:
  void SetUp() override {
    DiscoveryFixture::SetUp();
    Cloud cloud;
    cloud.set_uuid("cloud-a");
    cloud.set_name("lab");
    corvel_test::PutConfig(cloud, "cloud-a");
    DiscoverToVmPhase("cloud-a");
    NotifyVms("cloud-a", {VmEntry("cloud-a", "vm-20")}, true, false);
    ASSERT_EQ(Vcenter("cloud-a")->inventory_state(), VCENTER_DISCOVERY_COMPLETE);
  }

  // The cloud's connector status, blank; and its state (CC_STATE_UNKNOWN when not set).
  void ResetStatus() {
    // The blank record has no state, so CC_STATE_UNKNOWN afterwards shows the update wrote no
    // status.
    CloudConnectorStatus blank;
    blank.set_uuid("cloud-a");
    auto* txn = new Transaction();
    txn->db_view()->DbUpdate(DbIndex(CorvelTable<CloudConnectorStatus>(), "cloud-a"), &blank,
                             nullptr, false, false, false);
    ASSERT_EQ(txn->Commit(false), SYSERR_SUCCESS);
  }
  // A failed read, a record of another type and a record without a state all give
  // CC_STATE_UNKNOWN.
  CloudConnectorState StatusState() {
    std::unique_ptr<google::protobuf::Message> cfg, rt;
    if (db_->Read(DbIndex(CorvelTable<CloudConnectorStatus>(), "cloud-a"), &cfg, &rt) !=
        SYSERR_SUCCESS) {
      return CC_STATE_UNKNOWN;
    }
    auto* status = dynamic_cast<CloudConnectorStatus*>(cfg.get());
    return status != nullptr && status->has_state() ? status->state() : CC_STATE_UNKNOWN;
  }

  void SetState(VCENTER_DISCOVERY_STATE state) {
    auto vc = Vcenter("cloud-a");
    vc->set_inventory_state(state);
    Put(*vc);
  }
};

TEST_F(CloudChangesTest, AnUpdateWithoutNewCredentialsRewritesTheRecordWithoutRestart) {
  // The default request repeats the stored account, so only the SE template changes and the update
  // is answered at once.
  VIValidateVcenterReq req = Request("cloud-a");
  req.set_vcenter_template_se_location("se-template-2");
  Served* s = Validate(req);
  ASSERT_TRUE(s->answered);
  EXPECT_EQ(s->response.status(), CORVEL_SUCCESS);
  EXPECT_EQ(Vcenter("cloud-a")->vcenter_template_se_location(), "se-template-2");
  EXPECT_EQ(Inventory("cloud-a")->vCenter_SEVM_name_, "se-template-2");

  // An empty password keeps the stored one and is no change either.
  req = Request("cloud-a", kUrl, "");
  req.clear_management_network();
  s = Validate(req);
  ASSERT_TRUE(s->answered);
  auto vc = Vcenter("cloud-a");
  EXPECT_EQ(vc->password(), kPassword);
  EXPECT_FALSE(vc->has_vcenter_template_se_location());
  EXPECT_TRUE(vc->has_management_network());  // present, empty
  EXPECT_EQ(vc->management_network(), "");
  EXPECT_EQ(Inventory("cloud-a")->vCenter_password_, kPassword);
  EXPECT_EQ(mgr_.Count("RestartManager"), 0u);
}

TEST_F(CloudChangesTest, NewCredentialsRestartTheManagerAndEndTheProcess) {
  // EXPECT_EXIT runs the block in a child process. The update ends it through std::exit(0), and
  // the _Exit(3) after it would fail the check if the update returned.
  EXPECT_EXIT(
      {
        Validate(Request("cloud-a", kUrl, "new-password"));
        std::_Exit(3);  // not reached
      },
      ::testing::ExitedWithCode(0), "");
  // The same change for a cloud that never logged in validates instead of restarting.
  SetState(VCENTER_DISCOVERY_BAD_CREDENTIALS);
  // With BAD_CREDENTIALS, the same change sends a ValidateVcenter call that stays pending, so
  // nothing is answered yet and no restart is asked.
  Served* s = Validate(Request("cloud-a", kUrl, "new-password"));
  EXPECT_FALSE(s->answered);
  EXPECT_EQ(mgr_.Count("ValidateVcenter"), 2u);
  EXPECT_EQ(mgr_.Count("RestartManager"), 0u);
  EXPECT_EQ(Vcenter("cloud-a")->password(), "new-password");
}

// The state an update settles, from the management network and the tenant-VRF setting. Both
// tenant-VRF branches act only on complete clouds (6, 9, 10): a cloud in discovery, failed or at
// the network limit keeps its state, and its own completion applies the same rule.
TEST_F(CloudChangesTest, TheManagementNetworkRuleSettlesOnlyCompleteClouds) {
  enum Vrf { kUnset, kTrue, kFalse };
  struct Case {
    VCENTER_DISCOVERY_STATE from;
    bool mgmt_usable;
    Vrf vrf;
    VCENTER_DISCOVERY_STATE to;
    CloudConnectorState cc;  // CC_STATE_UNKNOWN: the status is not written
  };
  const Case cases[] = {
      {VCENTER_DISCOVERY_COMPLETE, true, kUnset, VCENTER_DISCOVERY_COMPLETE,
       CC_STATE_PLACEMENT_READY},
      {VCENTER_DISCOVERY_COMPLETE_NO_MGMT_NW, true, kUnset, VCENTER_DISCOVERY_COMPLETE,
       CC_STATE_PLACEMENT_READY},
      {VCENTER_DISCOVERY_COMPLETE_PER_TENANT_IP_ROUTE, true, kUnset, VCENTER_DISCOVERY_COMPLETE,
       CC_STATE_PLACEMENT_READY},
      {VCENTER_DISCOVERY_COMPLETE, false, kUnset, VCENTER_DISCOVERY_COMPLETE_NO_MGMT_NW,
       CC_STATE_CONFIG_FAILED},
      {VCENTER_DISCOVERY_FAILURE, true, kUnset, VCENTER_DISCOVERY_FAILURE, CC_STATE_UNKNOWN},
      {VCENTER_DISCOVERY_OBJECT_LIMIT_REACHED, true, kUnset,
       VCENTER_DISCOVERY_OBJECT_LIMIT_REACHED, CC_STATE_UNKNOWN},
      {VCENTER_DISCOVERY_RESYNCING, false, kUnset, VCENTER_DISCOVERY_RESYNCING, CC_STATE_UNKNOWN},
      // tenant_vrf true
      {VCENTER_DISCOVERY_COMPLETE, true, kTrue, VCENTER_DISCOVERY_COMPLETE_PER_TENANT_IP_ROUTE,
       CC_STATE_CONFIG_FAILED},
      {VCENTER_DISCOVERY_COMPLETE_NO_MGMT_NW, true, kTrue,
       VCENTER_DISCOVERY_COMPLETE_PER_TENANT_IP_ROUTE, CC_STATE_CONFIG_FAILED},
      {VCENTER_DISCOVERY_RESYNCING, true, kTrue, VCENTER_DISCOVERY_RESYNCING, CC_STATE_UNKNOWN},
      {VCENTER_DISCOVERY_ONGOING, true, kTrue, VCENTER_DISCOVERY_ONGOING,
       CC_STATE_UNKNOWN},
      {VCENTER_DISCOVERY_FAILURE, true, kTrue, VCENTER_DISCOVERY_FAILURE, CC_STATE_UNKNOWN},
      // tenant_vrf false
      {VCENTER_DISCOVERY_COMPLETE, true, kFalse, VCENTER_DISCOVERY_COMPLETE,
       CC_STATE_PLACEMENT_READY},
      {VCENTER_DISCOVERY_COMPLETE_PER_TENANT_IP_ROUTE, true, kFalse, VCENTER_DISCOVERY_COMPLETE,
       CC_STATE_PLACEMENT_READY},
      {VCENTER_DISCOVERY_RESYNCING, true, kFalse, VCENTER_DISCOVERY_RESYNCING, CC_STATE_UNKNOWN},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.from << " usable " << c.mgmt_usable << " vrf "
                                      << c.vrf);
    SystemConfiguration sysconf;
    sysconf.set_uuid("sys");
    // The tenant-VRF field is left out for kUnset and set to true or false otherwise.
    if (c.vrf != kUnset) sysconf.mutable_global_tenant_config()->set_tenant_vrf(c.vrf == kTrue);
    corvel_test::PutConfig(sysconf, "sys");
    Drain(io_);
    SetState(c.from);
    // The status is blanked for each case so that an earlier case's status cannot be read back.
    ResetStatus();
    VIValidateVcenterReq req = Request("cloud-a");
    // "pg-gone" names a network that was never discovered, so the management network check fails.
    if (!c.mgmt_usable) req.set_management_network("pg-gone");
    ASSERT_TRUE(Validate(req)->answered);
    EXPECT_EQ(Vcenter("cloud-a")->inventory_state(), c.to);
    EXPECT_EQ(StatusState(), c.cc);
  }
}

TEST_F(CloudChangesTest, RediscoveryRunsThePhasesAgainAndKeepsAPortGroupsTenant) {
  VITenantNetworkMap tenant;
  tenant.set_network_uuid("dvportgroup-20-cloud-a");
  tenant.set_tenant_uuid("tenant-blue");
  tenant.set_vrf_context_uuid("vrf-blue");
  VoidResponse none;
  // The tenant and VRF are set on a discovered port group; the unknown network below changes
  // nothing.
  service_->VIModifyNetworkTenant(nullptr, &tenant, &none, nullptr);
  tenant.set_network_uuid("no-such-pg");
  service_->VIModifyNetworkTenant(nullptr, &tenant, &none, nullptr);  // only traced

  VIVcenterRediscoverReq unknown;
  unknown.set_cloud("no-such-cloud");
  // An unknown cloud name starts no discovery, so GetDCDetails stays at the one call made during
  // setup.
  service_->VIRediscoverVcenter(nullptr, &unknown, &none, nullptr);
  EXPECT_EQ(mgr_.Count("GetDCDetails"), 1u);

  VIVcenterRediscoverReq req;
  // The cloud is named by "lab", its name, not by its UUID.
  req.set_cloud("lab");
  service_->VIRediscoverVcenter(nullptr, &req, &none, nullptr);
  // Rediscovery sets RESYNCING, zeroes the counts and asks GetDCDetails again.
  EXPECT_EQ(Vcenter("cloud-a")->inventory_state(), VCENTER_DISCOVERY_RESYNCING);
  EXPECT_EQ(Vcenter("cloud-a")->num_hosts(), 0);
  ASSERT_EQ(mgr_.Count("GetDCDetails"), 2u);
  // Answering each phase in order brings the cloud back to COMPLETE.
  AnswerDcDetails("cloud-a", {});
  AnswerHosts("cloud-a", 2);
  AnswerClusters("cloud-a");
  AnswerPGs("cloud-a");
  NotifyVms("cloud-a", {VmEntry("cloud-a", "vm-20")}, true, false);
  EXPECT_EQ(Vcenter("cloud-a")->inventory_state(), VCENTER_DISCOVERY_COMPLETE);
  // The tenant and VRF set before the rediscovery are still on the port group afterwards.
  auto pg = Get<CorvelNWRuntime>("dvportgroup-20-cloud-a");
  EXPECT_EQ(pg->tenant_uuid(), "tenant-blue");
  EXPECT_EQ(pg->vrf_context_uuid(), "vrf-blue");
  EXPECT_NE(Get<CorvelVMRuntime>("vm-20-cloud-a"), nullptr);
}

TEST_F(CloudChangesTest, ApicModeOnKeepsOnlyTheManagementNetworkAndOffRediscovers) {
  APICMode mode;
  mode.set_cloud_uuid("cloud-a");
  mode.set_apic_enabled(true);
  VoidResponse none;
  // On a complete cloud, turning the mode on keeps only the management network's record.
  service_->VIConfigureAPICMode(nullptr, &mode, &none, nullptr);
  EXPECT_TRUE(Vcenter("cloud-a")->apic_mode());
  EXPECT_TRUE(Inventory("cloud-a")->apic_mode);
  EXPECT_NE(Get<CorvelNWRuntime>("pg-mgmt-cloud-a"), nullptr);
  EXPECT_EQ(Get<CorvelNWRuntime>("dvportgroup-20-cloud-a"), nullptr);
  EXPECT_EQ(Get<CorvelNWRuntime>("network-21-cloud-a"), nullptr);

  service_->VIConfigureAPICMode(nullptr, &mode, &none, nullptr);  // already on: nothing
  EXPECT_EQ(mgr_.Count("GetDCDetails"), 1u);

  mode.set_apic_enabled(false);
  // Turning it off resets the cloud to RESYNCING and starts a new discovery, which is the second
  // GetDCDetails.
  service_->VIConfigureAPICMode(nullptr, &mode, &none, nullptr);
  EXPECT_FALSE(Vcenter("cloud-a")->apic_mode());
  EXPECT_EQ(Vcenter("cloud-a")->inventory_state(), VCENTER_DISCOVERY_RESYNCING);
  EXPECT_EQ(mgr_.Count("GetDCDetails"), 2u);

  // Before the networks are discovered the mode is only recorded.
  SetState(VCENTER_DISCOVERY_RETRIEVING_DC);
  mode.set_apic_enabled(true);
  service_->VIConfigureAPICMode(nullptr, &mode, &none, nullptr);
  EXPECT_TRUE(Vcenter("cloud-a")->apic_mode());
  EXPECT_EQ(mgr_.Count("GetDCDetails"), 2u);
}

}  // namespace
