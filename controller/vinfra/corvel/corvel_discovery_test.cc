// A cloud's road from validation through the discovery phases to completion, against a
// scripted vCenter manager and the fake clock.
#include <gtest/gtest.h>

#include "controller/vinfra/corvel/corvel_discovery_fixture.h"
#include "platform/svc/svc_timer.h"

namespace {

using corvel_test::Contains;
using corvel_test::DcUuid;
using corvel_test::Drain;
using corvel_test::kDc;
using corvel_test::kPassword;
using corvel_test::kUrl;

using DiscoveryTest = corvel_test::DiscoveryFixture;

TEST_F(DiscoveryTest, ANewCloudIsValidatedCreatedAndDiscoveredPhaseByPhase) {
  // The happy path. Each phase's answer sends the next phase's request, from validation through
  // the datacenter, hosts, clusters and port groups to the monitors.
  Served* s = Validate(Request("cloud-a"));
  EXPECT_FALSE(s->answered);  // only once the vCenter manager has answered
  ASSERT_EQ(mgr_.Count("ValidateVcenter"), 1u);
  AnswerValidate(CORVEL_SUCCESS, DcUuid("cloud-a"));
  ASSERT_TRUE(s->answered);
  EXPECT_EQ(s->response.status(), CORVEL_SUCCESS);

  auto vc = Vcenter("cloud-a");
  ASSERT_NE(vc, nullptr);
  EXPECT_EQ(vc->name(), std::string(kUrl) + "-" + kDc);
  EXPECT_EQ(vc->inventory_state(), VCENTER_DISCOVERY_RETRIEVING_DC);
  EXPECT_EQ(vc->api_version(), "7.0");
  std::unique_ptr<google::protobuf::Message> cfg, rt;
  EXPECT_EQ(db_->Read(DbIndex(CorvelTable<CloudConnectorStatus>(), "cloud-a"), &cfg, &rt),
            SYSERR_SUCCESS);
  // The cloud takes one of the discovery slots as soon as validation succeeds.
  EXPECT_EQ(service_->num_outstanding_cloud_req(), 1);

  auto* dcreq = mgr_.Pending("GetDCDetails");
  ASSERT_NE(dcreq, nullptr);
  // The datacenter details are asked for by the uuid that validation reported, not by the
  // datacenter's name.
  EXPECT_EQ(mgr_.RequestOf<VIGetDCDetailsReq>(dcreq).datacenter(), DcUuid("cloud-a"));
  AnswerDcDetails("cloud-a", {"dvportgroup-20-cloud-a"});
  auto dc = Get<CorvelDCRuntime>(DcUuid("cloud-a"));
  ASSERT_NE(dc, nullptr);
  EXPECT_EQ(dc->vcenter_uuid(), "cloud-a");
  EXPECT_TRUE(Contains(Vcenter("cloud-a")->datacenter_uuids(), DcUuid("cloud-a")));
  auto* hostreq = mgr_.Pending("GetHosts");
  ASSERT_NE(hostreq, nullptr);
  // The hosts request carries the management network from the validation request.
  EXPECT_EQ(mgr_.RequestOf<VIGetHostReq>(hostreq).management_network(), "pg-mgmt-cloud-a");

  AnswerHosts("cloud-a", 2);
  EXPECT_EQ(Get<CorvelHostRuntime>("host-10-cloud-a")->cloud_uuid(), "cloud-a");
  EXPECT_EQ(Get<CorvelDCRuntime>(DcUuid("cloud-a"))->host_uuids_size(), 2);
  // Once hosts are stored, the datacenter's discovery state moves on to the cluster phase.
  EXPECT_EQ(Inventory("cloud-a")->_p_inventory_dc_->discovery_state, DC_DISC_CLUSTER);
  EXPECT_EQ(Events(VINFRA_DISC_HOST).size(), 1u);
  AnswerClusters("cloud-a");
  EXPECT_TRUE(Contains(Get<CorvelDCRuntime>(DcUuid("cloud-a"))->cluster_uuids(), "domain-c7-cloud-a"));
  AnswerPGs("cloud-a");

  EXPECT_EQ(Inventory("cloud-a")->_p_inventory_dc_->discovery_state, DC_DISC_VM);
  // A null txn means the port group phase has finished with its transaction.
  EXPECT_EQ(Inventory("cloud-a")->_p_inventory_dc_->txn, nullptr);
  // The standard port group sharing a distributed one's name is renamed.
  EXPECT_EQ(Get<CorvelNWRuntime>("network-21-cloud-a")->name(), "vSwitch:VM Network");
  EXPECT_EQ(Get<CorvelNWRuntime>("dvportgroup-20-cloud-a")->name(), "VM Network");
  // The monitors start once the port groups are stored.
  for (const auto* name : {"StartPerfMonitor", "StartGlobalVMNotif", "StartGlobalResourceNotif"}) {
    // Each monitor starts exactly once for the cloud.
    ASSERT_EQ(mgr_.Count(name), 1u) << name;
  }
  EXPECT_EQ(mgr_.RequestOf<VIVcenterMonitorReq>(mgr_.CallsOf("StartGlobalVMNotif")[0]).dc_uuid(),
            DcUuid("cloud-a"));
  EXPECT_EQ(service_->num_outstanding_cloud_req(), 1);  // held until completion
}

TEST_F(DiscoveryTest, AFailedListingPhaseMarksTheCloudFailedAndRetriesThatPhaseAlone) {
  // A listing phase that fails puts the whole cloud in the failure state. It is retried 20 s after
  // the failure: 19 s is too soon, and 20 s in all is enough.
  Validate(Request("cloud-a"));
  AnswerValidate(CORVEL_SUCCESS, DcUuid("cloud-a"));
  AnswerDcDetails("cloud-a", {});
  ASSERT_TRUE(mgr_.FailPending("GetHosts"));  // the link dropped
  EXPECT_EQ(Vcenter("cloud-a")->inventory_state(), VCENTER_DISCOVERY_FAILURE);
  ASSERT_EQ(Events(VINFRA_DISC_FAILURE).size(), 1u);

  AdvanceSeconds(19);
  EXPECT_EQ(mgr_.Count("GetHosts"), 1u);
  AdvanceSeconds(1);
  ASSERT_EQ(mgr_.Count("GetHosts"), 2u);
  // A failure status counts the same, as often as it comes.
  ASSERT_TRUE(mgr_.Answer<VIGetHostRsp>("GetHosts", [](VIGetHostRsp* r) {
    r->set_status(CORVEL_FAILURE);
  }));
  // A failure status raises a second failure event, just like the dropped link did.
  EXPECT_EQ(Events(VINFRA_DISC_FAILURE).size(), 2u);
  // The second retry also waits the full 20 s, this time counted from the failure status.
  AdvanceSeconds(20);
  ASSERT_EQ(mgr_.Count("GetHosts"), 3u);
  EXPECT_EQ(mgr_.Count("GetDCDetails"), 1u);  // only the failed phase is repeated
  AnswerHosts("cloud-a", 1);
  EXPECT_NE(mgr_.Pending("GetClusters"), nullptr);
}

TEST_F(DiscoveryTest, AFailedDatacenterDetailsPhaseIsRetriedWithoutMarkingTheCloudFailed) {
  // A failure in the datacenter phase leaves the cloud in RETRIEVING_DC rather than FAILURE, but
  // still raises an event and holds back the hosts phase.
  Validate(Request("cloud-a"));
  AnswerValidate(CORVEL_SUCCESS, DcUuid("cloud-a"));
  VIFaultInjection fault;
  fault.set_api(DISC_DCDETAILS_ERR);
  // count 1 arms the fault for one answer only, so the retried answer further down goes through.
  fault.set_count(1);
  service_->InsertFault(fault);
  AnswerDcDetails("cloud-a", {});  // succeeds, but the armed fault fails it
  EXPECT_EQ(Vcenter("cloud-a")->inventory_state(), VCENTER_DISCOVERY_RETRIEVING_DC);
  EXPECT_EQ(Events(VINFRA_DISC_FAILURE).size(), 1u);
  EXPECT_EQ(mgr_.Count("GetHosts"), 0u);
  AdvanceSeconds(20);
  ASSERT_EQ(mgr_.Count("GetDCDetails"), 2u);
  AnswerDcDetails("cloud-a", {});
  EXPECT_EQ(mgr_.Count("GetHosts"), 1u);
}

TEST_F(DiscoveryTest, ZeroHostsRefreshTheStoredHostsAndDiscoveryMovesOn) {
  // A host record stored before the clock moves 30 s, so its timestamp is older than `before`
  // unless discovery writes it again.
  CorvelHostRuntime old;
  old.set_uuid("host-9-cloud-a");
  old.set_name("esx-old");
  old.set_cloud_uuid("cloud-a");
  Put(old);
  Tick(30);
  Validate(Request("cloud-a"));
  AnswerValidate(CORVEL_SUCCESS, DcUuid("cloud-a"));
  AnswerDcDetails("cloud-a", {});
  const time_t before = kyv::GetClock().NowSeconds();
  AnswerHosts("cloud-a", 0);
  std::vector<std::pair<std::string, std::string>> stale;
  // GetAll with `before` lists records last written before that moment. An empty list shows that
  // the zero-host answer rewrote the old host instead of leaving it stale.
  ASSERT_EQ(db_->GetAll(CorvelTable<CorvelHostRuntime>(), &stale, before), SYSERR_SUCCESS);
  EXPECT_TRUE(stale.empty());  // rewritten now, so not taken for stale
  ASSERT_NE(Get<CorvelHostRuntime>("host-9-cloud-a"), nullptr);
  EXPECT_EQ(Events(VINFRA_DISC_HOST).size(), 1u);
  EXPECT_EQ(Inventory("cloud-a")->_p_inventory_dc_->discovery_state, DC_DISC_CLUSTER);
  EXPECT_NE(mgr_.Pending("GetClusters"), nullptr);
}

TEST_F(DiscoveryTest, TheNetworkLimitStopsDiscoveryUnlessResyncing) {
  std::vector<std::string> nws;
  // 5377 networks is enough to trip the limit on a first discovery. cloud-a is discovered first
  // and cloud-b resyncs, so the two passes don't share state.
  for (int i = 0; i < 5377; ++i) nws.push_back("dvportgroup-" + std::to_string(i) + "-cloud-a");
  for (bool resyncing : {false, true}) {
    SCOPED_TRACE(resyncing ? "resyncing" : "first discovery");
    const std::string cloud = resyncing ? "cloud-b" : "cloud-a";
    const size_t hosts_before = mgr_.Count("GetHosts");
    Validate(Request(cloud));
    AnswerValidate(CORVEL_SUCCESS, DcUuid(cloud));
    if (resyncing) {
      auto vc = Vcenter(cloud);
      // The state is set after validation and before the datacenter answer, so the datacenter
      // phase sees a resync.
      vc->set_inventory_state(VCENTER_DISCOVERY_RESYNCING);
      Put(*vc);
    }
    AnswerDcDetails(cloud, nws);
    if (resyncing) {
      EXPECT_EQ(Vcenter(cloud)->inventory_state(), VCENTER_DISCOVERY_RESYNCING);
      EXPECT_EQ(mgr_.Count("GetHosts"), hosts_before + 1);
    } else {
      EXPECT_EQ(Vcenter(cloud)->inventory_state(), VCENTER_DISCOVERY_OBJECT_LIMIT_REACHED);
      EXPECT_EQ(mgr_.Count("GetHosts"), hosts_before);
      // Stopping at the limit also releases the cloud's discovery slot.
      EXPECT_EQ(service_->num_outstanding_cloud_req(), 0);
    }
  }
}

TEST_F(DiscoveryTest, RediscoveryKeepsInterestListsInOrderAndExistingNetworksWithoutDuplicates) {
  // A datacenter record already stored before the cloud is discovered again: the name is out of
  // date, there are interest lists, and three listed networks of which only network-1 has a
  // record.
  CorvelDCRuntime stored;
  stored.set_uuid(DcUuid("cloud-a"));
  stored.set_name("old-name");
  for (const char* vm : {"vm-5-cloud-a", "vm-3-cloud-a"}) {
    stored.add_interested_vms()->set_interested_uuid(vm);
  }
  stored.add_interested_hosts()->set_interested_uuid("host-10-cloud-a");
  stored.add_interested_nws()->set_interested_uuid("network-4-cloud-a");
  // network-9 was deleted while still listed (APIC mode removes port groups, not the list
  // entries): the merge drops it instead of keeping it for good.
  for (const char* nw : {"network-1-cloud-a", "network-9-cloud-a", "network-2-cloud-a"}) {
    stored.add_nw_uuids(nw);
  }
  CorvelNWRuntime kept;
  kept.set_uuid("network-1-cloud-a");
  Put(stored);
  Put(kept);
  Validate(Request("cloud-a"));
  AnswerValidate(CORVEL_SUCCESS, DcUuid("cloud-a"));
  AnswerDcDetails("cloud-a", {"network-2-cloud-a", "network-3-cloud-a"});

  auto dc = Get<CorvelDCRuntime>(DcUuid("cloud-a"));
  ASSERT_NE(dc, nullptr);
  EXPECT_EQ(dc->name(), kDc);
  ASSERT_EQ(dc->interested_vms_size(), 2);
  EXPECT_EQ(dc->interested_vms(0).interested_uuid(), "vm-5-cloud-a");
  EXPECT_EQ(dc->interested_vms(1).interested_uuid(), "vm-3-cloud-a");
  EXPECT_EQ(dc->interested_hosts_size(), 1);
  EXPECT_EQ(dc->interested_nws_size(), 1);
  const std::vector<std::string> nws(dc->nw_uuids().begin(), dc->nw_uuids().end());
  // Traced: the answer [2, 3] comes first. Then stored entries not already in the list are added
  // if a record exists, so network-1 stays, network-9 is dropped and network-2 is not added twice.
  EXPECT_EQ(nws, (std::vector<std::string>{"network-2-cloud-a", "network-3-cloud-a",
                                           "network-1-cloud-a"}));
}

TEST_F(DiscoveryTest, ThreeCloudsDiscoverAtATimeAndACloudNeverHoldsTwoSlots) {
  // Four clouds are validated. Only three get a slot and a datacenter request, and cloud-d waits
  // in the throttle.
  for (const char* cloud : {"cloud-a", "cloud-b", "cloud-c", "cloud-d"}) {
    Validate(Request(cloud));
    AnswerValidate(CORVEL_SUCCESS, DcUuid(cloud));
  }
  EXPECT_EQ(mgr_.Count("GetDCDetails"), 3u);
  EXPECT_EQ(service_->num_outstanding_cloud_req(), 3);
  EXPECT_TRUE(Inventory("cloud-d")->waiting_in_cloud_throttle);
  AnswerDcDetails("cloud-a", {});

  // Validated again (new address) while discovering: still one slot.
  Validate(Request("cloud-a", "vc2.example"));
  AnswerValidate(CORVEL_SUCCESS, DcUuid("cloud-a"));
  EXPECT_EQ(service_->num_outstanding_cloud_req(), 3);
  EXPECT_TRUE(Inventory("cloud-d")->waiting_in_cloud_throttle);

  // A completion that is not one changes nothing.
  CorvelInventory* a = Inventory("cloud-a");
  auto* txn = new Transaction();
  // The discovery state isn't DC_DISC_COMPLETE yet, so this call neither frees a slot nor wakes
  // cloud-d.
  a->CorvelInventoryComplete(txn);
  txn->Commit(false);
  EXPECT_EQ(service_->num_outstanding_cloud_req(), 3);

  // Completion frees the slot and the waiting cloud takes it.
  a->_p_inventory_dc_->discovery_state = DC_DISC_COMPLETE;
  txn = new Transaction();
  a->CorvelInventoryComplete(txn);
  txn->Commit(false);
  EXPECT_FALSE(Inventory("cloud-d")->waiting_in_cloud_throttle);
  EXPECT_EQ(service_->num_outstanding_cloud_req(), 3);
  // 3 initial requests plus cloud-a's second pass and cloud-d's first make 5, while the slot count
  // stays at 3.
  EXPECT_EQ(mgr_.Count("GetDCDetails"), 5u);  // cloud-a's second pass and cloud-d
  // Completing again, flushing and removing release nothing twice.
  txn = new Transaction();
  a->CorvelInventoryComplete(txn);
  txn->Commit(false);
  EXPECT_EQ(service_->num_outstanding_cloud_req(), 3);
  // cloud-b is listed twice: by the second pass its inventory is gone and the lookup returns null.
  // The count must never go below zero along the way.
  for (const char* cloud : {"cloud-b", "cloud-b", "cloud-c", "cloud-d", "cloud-a"}) {
    if (CorvelInventory* inv = Inventory(cloud)) {
      inv->CorvelInventoryFlush();
      service_->RemoveInventory(inv);
    }
    EXPECT_GE(service_->num_outstanding_cloud_req(), 0);
  }
  EXPECT_EQ(service_->num_outstanding_cloud_req(), 0);
}

TEST_F(DiscoveryTest, CompletionSetsTheFinalStateStatusInterestListAndRemovesStaleRecords) {
  // The record host-99 is written 5 s before discovery and never reported again, so completion
  // removes it as stale.
  CorvelHostRuntime stale;
  stale.set_uuid("host-99-cloud-a");
  stale.set_cloud_uuid("cloud-a");
  Put(stale);
  Tick(5);
  DiscoverToVmPhase("cloud-a");
  // Interested VMs: one of this cloud, and another cloud's datacenter listing its own.
  CorvelVMRuntime vm;
  vm.set_uuid("vm-5-cloud-a");
  vm.set_name("web-1");
  vm.set_managed_object_id("vm-5");
  vm.set_host("host-10-cloud-a");
  vm.set_cloud_uuid("cloud-a");
  CorvelVMRuntime foreign_vm;
  foreign_vm.set_uuid("vm-8-cloud-z");
  foreign_vm.set_managed_object_id("vm-8");
  foreign_vm.set_cloud_uuid("cloud-z");
  CorvelDCRuntime other;
  other.set_uuid(DcUuid("cloud-z"));
  other.set_cloud_uuid("cloud-z");
  other.add_interested_vms()->set_interested_uuid("vm-8-cloud-z");
  auto dc = Get<CorvelDCRuntime>(DcUuid("cloud-a"));
  dc->add_interested_vms()->set_interested_uuid("vm-5-cloud-a");
  // vm-6 has no VM record, and vm-8 is listed by another cloud's datacenter. Neither may reach the
  // performance monitor.
  dc->add_interested_vms()->set_interested_uuid("vm-6-cloud-a");  // no record: skipped
  Put({&vm, &foreign_vm, &other, dc.get()});

  Inventory("cloud-a")->_p_inventory_dc_->discovery_state = DC_DISC_COMPLETE;
  auto* txn = new Transaction();
  Inventory("cloud-a")->CorvelInventoryComplete(txn);
  txn->Commit(false);

  auto vc = Vcenter("cloud-a");
  EXPECT_EQ(vc->inventory_state(), VCENTER_DISCOVERY_COMPLETE);
  EXPECT_EQ(vc->progress(), 100);
  EXPECT_TRUE(vc->vcenter_connected());
  std::unique_ptr<google::protobuf::Message> cfg, rt;
  ASSERT_EQ(db_->Read(DbIndex(CorvelTable<CloudConnectorStatus>(), "cloud-a"), &cfg, &rt),
            SYSERR_SUCCESS);
  // The vCenter state COMPLETE goes with the connector status PLACEMENT_READY.
  EXPECT_EQ(static_cast<CloudConnectorStatus&>(*cfg).state(), CC_STATE_PLACEMENT_READY);
  EXPECT_EQ(Events(VINFRA_DISC_COMPLETE).size(), 1u);
  EXPECT_EQ(Get<CorvelHostRuntime>("host-99-cloud-a"), nullptr);
  EXPECT_NE(Get<CorvelHostRuntime>("host-10-cloud-a"), nullptr);
  EXPECT_EQ(service_->num_outstanding_cloud_req(), 0);

  auto adds = mgr_.CallsOf("AddPerfMonitorVMs");
  ASSERT_EQ(adds.size(), 1u);
  const auto& perf = mgr_.RequestOf<VIPerformanceMonitorVM>(adds[0]);
  ASSERT_EQ(perf.interested_vms_size(), 1);
  // The monitor request names the VM by both managed object id and uuid. The host is given by its
  // managed object id, taken from the VM's host.
  EXPECT_EQ(perf.interested_vms(0).vm_mor(), "vm-5");
  EXPECT_EQ(perf.interested_vms(0).vm_uuid(), "vm-5-cloud-a");
  ASSERT_EQ(perf.interested_hosts_size(), 1);
  EXPECT_EQ(perf.interested_hosts(0), "host-10");
}

TEST_F(DiscoveryTest, CompletionStateFollowsTheManagementNetworkAndTenantRule) {
  struct Case {
    const char* name;
    bool mgmt_present;
    bool tenant_vrf;
    VCENTER_DISCOVERY_STATE state;
    CloudConnectorState cc;
  };
  // Each case ends in a different vCenter state, but both put the connector status in
  // CONFIG_FAILED.
  const Case cases[] = {
      {"no management network", false, false, VCENTER_DISCOVERY_COMPLETE_NO_MGMT_NW,
       CC_STATE_CONFIG_FAILED},
      {"tenant VRF", true, true, VCENTER_DISCOVERY_COMPLETE_PER_TENANT_IP_ROUTE,
       CC_STATE_CONFIG_FAILED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A separate cloud per case keeps the first case's inventory and status out of the second.
    const std::string cloud = c.tenant_vrf ? "cloud-t" : "cloud-n";
    SystemConfiguration sysconf;
    sysconf.set_uuid("sys");
    sysconf.mutable_global_tenant_config()->set_tenant_vrf(c.tenant_vrf);
    corvel_test::PutConfig(sysconf, "sys");
    // The stored system configuration has to be drained in before validation, so discovery reads
    // this case's tenant_vrf.
    Drain(io_);
    VIValidateVcenterReq req = Request(cloud);
    // "pg-missing" is none of the port groups that AnswerPGs reports.
    if (!c.mgmt_present) req.set_management_network("pg-missing");
    Validate(req);
    AnswerValidate(CORVEL_SUCCESS, DcUuid(cloud));
    AnswerDcDetails(cloud, {});
    AnswerHosts(cloud, 1);
    AnswerClusters(cloud);
    AnswerPGs(cloud);
    CorvelInventory* inv = Inventory(cloud);
    inv->_p_inventory_dc_->discovery_state = DC_DISC_COMPLETE;
    auto* txn = new Transaction();
    inv->CorvelInventoryComplete(txn);
    txn->Commit(false);
    EXPECT_EQ(Vcenter(cloud)->inventory_state(), c.state);
    std::unique_ptr<google::protobuf::Message> cfg, rt;
    ASSERT_EQ(db_->Read(DbIndex(CorvelTable<CloudConnectorStatus>(), cloud), &cfg, &rt),
              SYSERR_SUCCESS);
    EXPECT_EQ(static_cast<CloudConnectorStatus&>(*cfg).state(), c.cc);
  }
}

// ---------------------------------------------------------------------------------------------
// Validation answers

TEST_F(DiscoveryTest, BadInputIsAnsweredAtOnceAndCreatesNothing) {
  struct Case {
    const char* name;
    VIValidateVcenterReq req;
    CORVEL_STATUS status;
  };
  VIValidateVcenterReq no_url = Request("cloud-a", "");
  VIValidateVcenterReq no_dc = Request("cloud-a");
  no_dc.clear_datacenter();
  const Case cases[] = {{"empty URL", no_url, CORVEL_FAILURE},
                        {"no datacenter", no_dc, CORVEL_FAILURE},
                        {"address 0.0.0.0", Request("cloud-a", "0.0.0.0"), CORVEL_SUCCESS}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Served* s = Validate(c.req);
    ASSERT_TRUE(s->answered);
    EXPECT_EQ(s->response.status(), c.status);
  }
  EXPECT_EQ(mgr_.Count("ValidateVcenter"), 0u);
  EXPECT_TRUE(service_->vcenter_map().empty());
  EXPECT_EQ(Vcenter("cloud-a"), nullptr);
}

TEST_F(DiscoveryTest, BadCredentialsAreReportedAndALaterValidationWithTheRightPasswordDiscovers) {
  // A wrong password ends with a BAD_CREDENTIALS state, one event plus an audit event, and no
  // datacenter request.
  Served* s = Validate(Request("cloud-a", kUrl, "wrong-pw"));
  AnswerValidate(CORVEL_BAD_CREDENTIALS, "", "Cannot complete login");
  ASSERT_TRUE(s->answered);
  EXPECT_EQ(s->response.status(), CORVEL_BAD_CREDENTIALS);
  EXPECT_EQ(s->response.response_string(), "Cannot complete login");
  EXPECT_EQ(Vcenter("cloud-a")->inventory_state(), VCENTER_DISCOVERY_BAD_CREDENTIALS);
  EXPECT_EQ(Events(VCENTER_BAD_CREDENTIALS).size(), 1u);
  EXPECT_EQ(Events(AUDIT_COMPLIANCE_EVENT).size(), 1u);
  EXPECT_EQ(mgr_.Count("GetDCDetails"), 0u);
  // No logged event may carry the password in any field.
  for (const EventLog& e : EventSink::Get().tail()) {
    EXPECT_EQ(e.DebugString().find("wrong-pw"), std::string::npos);
  }

  s = Validate(Request("cloud-a"));
  ASSERT_EQ(mgr_.Count("ValidateVcenter"), 2u);
  // The new password replaces the rejected one in the second validation request, and it is carried
  // on into the datacenter request.
  EXPECT_EQ(mgr_.RequestOf<VIValidateVcenterReq>(mgr_.CallsOf("ValidateVcenter")[1])
                .admin().password(),
            kPassword);
  AnswerValidate(CORVEL_SUCCESS, DcUuid("cloud-a"));
  EXPECT_EQ(s->response.status(), CORVEL_SUCCESS);
  auto* dcreq = mgr_.Pending("GetDCDetails");
  ASSERT_NE(dcreq, nullptr);
  EXPECT_EQ(mgr_.RequestOf<VIGetDCDetailsReq>(dcreq).datacenter(), DcUuid("cloud-a"));
  EXPECT_EQ(mgr_.RequestOf<VIGetDCDetailsReq>(dcreq).admin().password(), kPassword);
  EXPECT_EQ(service_->vcenter_map().size(), 1u);
}

TEST_F(DiscoveryTest, ASilentManagerOrALostLinkAnswersFailure) {
  Served* s = Validate(Request("cloud-a"));
  // A dropped call is answered with failure once drained, and no vCenter entry is kept.
  ASSERT_TRUE(mgr_.FailPending("ValidateVcenter"));
  Drain(io_);
  ASSERT_TRUE(s->answered);
  EXPECT_EQ(s->response.status(), CORVEL_FAILURE);
  EXPECT_TRUE(service_->vcenter_map().empty());
}

TEST_F(DiscoveryTest, AKnownCloudIsAnsweredFromTheStoredRecords) {
  Validate(Request("cloud-a"));
  AnswerValidate(CORVEL_SUCCESS, DcUuid("cloud-a"));
  // Sent again before the datacenter is stored.
  Served* early = Validate(Request("cloud-a"));
  ASSERT_TRUE(early->answered);
  EXPECT_EQ(early->response.status(), CORVEL_FAILURE);
  AnswerDcDetails("cloud-a", {});
  // Sent again once it is: answered without the vCenter manager.
  Served* again = Validate(Request("cloud-a"));
  ASSERT_TRUE(again->answered);
  EXPECT_EQ(again->response.status(), CORVEL_SUCCESS);
  EXPECT_EQ(mgr_.Count("ValidateVcenter"), 1u);
}

TEST_F(DiscoveryTest, AChangedDatacenterFlushesTheCloudAndValidatesAgain) {
  DiscoverToVmPhase("cloud-a");
  ASSERT_NE(Get<CorvelHostRuntime>("host-10-cloud-a"), nullptr);
  // A new datacenter for a known cloud flushes the cloud first: monitors stopped, records removed,
  // slot released. The request is answered only when the new validation returns.
  Served* s = Validate(Request("cloud-a", kUrl, kPassword, "DC2"));
  // The old inventory is gone with its records and monitors; a new validation is out.
  EXPECT_EQ(mgr_.Count("StopGlobalVMNotif"), 1u);
  EXPECT_EQ(mgr_.Count("StopPerfMonitor"), 1u);
  EXPECT_EQ(Get<CorvelHostRuntime>("host-10-cloud-a"), nullptr);
  EXPECT_EQ(Get<CorvelDCRuntime>(DcUuid("cloud-a")), nullptr);
  EXPECT_TRUE(service_->vcenter_map().empty());
  EXPECT_EQ(service_->num_outstanding_cloud_req(), 0);
  EXPECT_FALSE(s->answered);
  ASSERT_EQ(mgr_.Count("ValidateVcenter"), 2u);
  AnswerValidate(CORVEL_SUCCESS, "datacenter-3-cloud-a");
  EXPECT_EQ(s->response.status(), CORVEL_SUCCESS);
  EXPECT_EQ(Vcenter("cloud-a")->discovered_datacenter(), "DC2");
  EXPECT_EQ(mgr_.RequestOf<VIGetDCDetailsReq>(mgr_.Pending("GetDCDetails")).datacenter(),
            "datacenter-3-cloud-a");
}

TEST_F(DiscoveryTest, ADeletedCloudIsFlushedAndItsLateAnswersFindNothing) {
  Validate(Request("cloud-a"));
  AnswerValidate(CORVEL_SUCCESS, DcUuid("cloud-a"));
  AnswerDcDetails("cloud-a", {});
  ASSERT_NE(mgr_.Pending("GetHosts"), nullptr);
  Served* s = Validate(Request("cloud-a", "0.0.0.0", "", "DELETE"));
  ASSERT_TRUE(s->answered);
  EXPECT_EQ(s->response.status(), CORVEL_SUCCESS);
  EXPECT_TRUE(service_->vcenter_map().empty());
  EXPECT_EQ(Vcenter("cloud-a"), nullptr);
  std::unique_ptr<google::protobuf::Message> cfg, rt;
  EXPECT_NE(db_->Read(DbIndex(CorvelTable<CloudConnectorStatus>(), "cloud-a"), &cfg, &rt),
            SYSERR_SUCCESS);  // no status of a deleted cloud
  // The hosts answer arrives for a cloud that is gone: nothing is written, nothing retried.
  AnswerHosts("cloud-a", 2);
  EXPECT_EQ(Get<CorvelHostRuntime>("host-10-cloud-a"), nullptr);
  AdvanceSeconds(60);
  EXPECT_EQ(mgr_.Count("GetHosts"), 1u);
  EXPECT_EQ(mgr_.Count("ValidateVcenter"), 1u);
}

TEST_F(DiscoveryTest, ARetryArmedBeforeAFlushNeverFires) {
  // The failed datacenter request and the failed CreateSeOva each arm a retry. The flush must
  // disarm both, so neither call is repeated after 60 s.
  Validate(Request("cloud-a"));
  AnswerValidate(CORVEL_SUCCESS, DcUuid("cloud-a"));
  ASSERT_TRUE(mgr_.FailPending("GetDCDetails"));
  Inventory("cloud-a")->CorvelCreateSeOvaCloud("30.1.1", "/tmp/se.pkg");
  ASSERT_TRUE(mgr_.FailPending("CreateSeOva"));
  Drain(io_);
  ASSERT_TRUE(Inventory("cloud-a")->se_image_retry_timer_->armed());
  Inventory("cloud-a")->CorvelInventoryFlush();
  AdvanceSeconds(60);
  EXPECT_EQ(mgr_.Count("GetDCDetails"), 1u);
  EXPECT_EQ(mgr_.Count("CreateSeOva"), 1u);
}

// A request that changes the datacenter of a cloud stored without a management network and
// adds one is a change of datacenter: flushed and validated again, not answered at once.
TEST_F(DiscoveryTest, AChangedDatacenterIsNotTakenForAManagementNetworkBeingAdded) {
  // The stored record loses its management network while the request both changes the datacenter
  // and brings one. The change of datacenter wins, and the new network is stored after validation.
  DiscoverToVmPhase("cloud-a");
  auto vc = Vcenter("cloud-a");
  vc->set_management_network("");
  Put(*vc);
  Served* s = Validate(Request("cloud-a", kUrl, kPassword, "DC2"));
  EXPECT_FALSE(s->answered);
  EXPECT_EQ(mgr_.Count("ValidateVcenter"), 2u);
  EXPECT_EQ(Get<CorvelHostRuntime>("host-10-cloud-a"), nullptr);
  AnswerValidate(CORVEL_SUCCESS, "datacenter-3-cloud-a");
  ASSERT_TRUE(s->answered);
  EXPECT_EQ(Vcenter("cloud-a")->discovered_datacenter(), "DC2");
  EXPECT_EQ(Vcenter("cloud-a")->management_network(), "pg-mgmt-cloud-a");
}

// Two clouds on one vCenter each have their hosts checked: one request at a time per cloud.
TEST_F(DiscoveryTest, HostConnectivityOfTwoCloudsOnOneVcenterIsCheckedForEach) {
  DiscoverToVmPhase("cloud-a");
  DiscoverToVmPhase("cloud-b");
  // cloud-a is checked twice. Its second check is refused because its first is still outstanding,
  // which leaves one call per cloud.
  for (const char* cloud : {"cloud-a", "cloud-b", "cloud-a"}) {
    auto* txn = new Transaction();
    Inventory(cloud)->CorvelCheckHostConnectivity(txn, kUrl);
    txn->Commit(false);
  }
  auto calls = mgr_.CallsOf("CheckHostReachability");
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(mgr_.RequestOf<HostReachabilityReq>(calls[0]).hosts(0).host_uuid(), "host-10-cloud-a");
  EXPECT_EQ(mgr_.RequestOf<HostReachabilityReq>(calls[1]).hosts(0).host_uuid(), "host-10-cloud-b");
}

TEST_F(DiscoveryTest, PortGroupsTakeTheCloudsGlobalVrfAndLookupsFindTheCloud) {
  // Each cloud's VRF named "global" is its global one. cloud-a's management VRF and cloud-b's
  // global VRF must not match cloud-a.
  for (const auto& [uuid, name, cloud] :
       std::vector<std::tuple<std::string, std::string, std::string>>{
           {"vrf-b-global", "global", "cloud-b"},
           {"vrf-a-mgmt", "management", "cloud-a"},
           {"vrf-a-global", "global", "cloud-a"}}) {
    VrfContext vrf;
    vrf.set_uuid(uuid);
    vrf.set_name(name);
    vrf.set_cloud_uuid(cloud);
    corvel_test::PutConfig(vrf, uuid);
  }
  EXPECT_EQ(service_->RetrieveGlobalVrfContextUUID("cloud-a"), "vrf-a-global");
  EXPECT_EQ(service_->RetrieveGlobalVrfContextUUID("cloud-x"), "");
  DiscoverToVmPhase("cloud-a");
  EXPECT_EQ(Get<CorvelNWRuntime>("pg-mgmt-cloud-a")->vrf_context_uuid(), "vrf-a-global");

  // A lookup with an unknown datacenter or cloud returns null or an empty string instead of
  // failing.
  EXPECT_EQ(service_->RetrieveVcenterCloud(kUrl, kDc), Inventory("cloud-a"));
  EXPECT_EQ(service_->RetrieveVcenterCloud(kUrl, "DC9"), nullptr);
  EXPECT_EQ(service_->RetrieveSeMgmtNw("cloud-a"), "pg-mgmt-cloud-a");
  EXPECT_EQ(service_->RetrieveSeMgmtNw("cloud-x"), "");
  EXPECT_EQ(service_->RetrieveCloneSevm("cloud-x"), "");
  EXPECT_EQ(CorvelInventoryGetVcenterUrl("cloud-a"), kUrl);
  EXPECT_EQ(CorvelInventoryGetVcenterUsername("cloud-x"), "");
}

// ---------------------------------------------------------------------------------------------
// Checks against the configuration

TEST_F(DiscoveryTest, HostConnectivityAsksAboutTheCloudsOwnHostsOnceAtATime) {
  // A host record of cloud-z must stay out of cloud-a's check, which names only its own two hosts.
  DiscoverToVmPhase("cloud-a");
  CorvelHostRuntime foreign;
  foreign.set_uuid("host-50-cloud-z");
  foreign.set_cloud_uuid("cloud-z");
  Put(foreign);
  CorvelInventory* inv = Inventory("cloud-a");
  auto check = [&] {
    auto* txn = new Transaction();
    inv->CorvelCheckHostConnectivity(txn, kUrl);
    txn->Commit(false);
  };
  check();
  check();  // refused while the first is outstanding
  auto calls = mgr_.CallsOf("CheckHostReachability");
  ASSERT_EQ(calls.size(), 1u);
  const auto& req = mgr_.RequestOf<HostReachabilityReq>(calls[0]);
  ASSERT_EQ(req.hosts_size(), 2);
  for (const auto& h : req.hosts()) EXPECT_NE(h.host_uuid(), "host-50-cloud-z");

  auto answer = [&](bool reachable) {
    ASSERT_TRUE(mgr_.Answer<HostReachabilityRsp>("CheckHostReachability",
                                                 [&](HostReachabilityRsp* r) {
      r->set_status(CORVEL_SUCCESS);
      r->set_vcenter_access_ok(true);
      auto* h = r->add_hosts();
      h->set_host_uuid("host-10-cloud-a");
      h->set_reachable(reachable);
    }));
  };
  // An unreachable host clears cntlr_accessible and raises one event. A second answer of
  // unreachable raises none, because the host is already marked.
  answer(false);
  EXPECT_FALSE(Get<CorvelHostRuntime>("host-10-cloud-a")->cntlr_accessible());
  ASSERT_EQ(Events(ESX_HOST_UNREACHABLE).size(), 1u);
  check();  // free again; an already unreachable host is not named twice
  answer(false);
  EXPECT_EQ(Events(ESX_HOST_UNREACHABLE).size(), 1u);
}

TEST_F(DiscoveryTest, SeGroupScansRaiseOneEventPerGroupNamingTheRemovedObject) {
  // seg-1 and seg-2 list host-10 and seg-3 doesn't, which gives 2 host events. No group names a
  // cluster, so there are 0 cluster events. All three groups use the management network, so there
  // are 3 network events.
  DiscoverToVmPhase("cloud-a");
  for (const char* g : {"seg-1", "seg-2", "seg-3"}) {
    ServiceEngineGroup group;
    group.set_uuid(g);
    group.set_name(g);
    if (std::string(g) != "seg-3") group.mutable_vcenter_hosts()->add_host_uuids("host-10-cloud-a");
    group.set_mgmt_network_uuid("pg-mgmt-cloud-a");
    corvel_test::PutConfig(group, g);
  }
  auto* txn = new Transaction();
  Inventory("cloud-a")->CorvelScanSeGroupForHostConfig(txn, "host-10-cloud-a");
  Inventory("cloud-a")->CorvelScanSeGroupForClusterConfig(txn, "domain-c7-cloud-a");
  Inventory("cloud-a")->CorvelScanSeGroupForMgmtNwConfig(txn, "pg-mgmt-cloud-a");
  txn->Commit(false);
  EXPECT_EQ(Events(SE_GROUP_HOST_DEL).size(), 2u);
  EXPECT_EQ(Events(SE_GROUP_CLUSTER_DEL).size(), 0u);
  EXPECT_EQ(Events(SE_GROUP_MGMT_NW_DEL).size(), 3u);
}

TEST_F(DiscoveryTest, ReadAccessAlwaysPassesTheManagementNetworkCheck) {
  DiscoverToVmPhase("cloud-a");
  CorvelVcenterRuntime vc;
  vc.set_management_network("pg-missing");
  auto* txn = new Transaction();
  // With write access, a management network that isn't discovered fails the check. Read access
  // passes whatever the network is.
  EXPECT_FALSE(Inventory("cloud-a")->CorvelCheckforValidManagementNetwork(txn, &vc));
  vc.set_privilege(READ_ACCESS);
  EXPECT_TRUE(Inventory("cloud-a")->CorvelCheckforValidManagementNetwork(txn, &vc));
  vc.set_privilege(WRITE_ACCESS);
  vc.set_management_network("pg-mgmt-cloud-a");
  EXPECT_TRUE(Inventory("cloud-a")->CorvelCheckforValidManagementNetwork(txn, &vc));
  txn->Abort(false);
}

}  // namespace
