// VM notifications applied to a discovered cloud, the resynchronisation that completes
// discovery, SE images, progress queries and the configuration watchers.
#include <gtest/gtest.h>

#include <glog/logging.h>

#include <mutex>

#include "controller/vinfra/corvel/corvel_discovery_fixture.h"
#include "controller/vinfra/corvel/corvel_config_watchers.h"
#include "controller/vinfra/corvel/corvel_globals.h"
#include "platform/common/common_utils.h"

namespace {

using corvel_test::Contains;
using corvel_test::DcUuid;
using corvel_test::Drain;

// Counts log lines holding a text.
class LineCounter : public google::LogSink {
 public:
  // Registers the sink with glog on construction and removes it on destruction, so a counter only
  // sees lines logged while it is in scope. Tests that count verbose lines raise FLAGS_v to 2
  // before creating one.
  explicit LineCounter(std::string text) : text_(std::move(text)) { google::AddLogSink(this); }
  ~LineCounter() override { google::RemoveLogSink(this); }
  void send(google::LogSeverity, const char*, const char*, int, const struct ::tm*,
            const char* message, size_t len) override {
    // The message is not null-terminated, so it is copied with its explicit length. The text may
    // appear anywhere in it, and each matching line adds one whatever its severity.
    if (std::string(message, len).find(text_) != std::string::npos) ++count;
  }
  // Read directly by the tests. It starts at zero for every counter.
  int count = 0;

 private:
  std::string text_;
};

// Every test of this fixture starts with cloud-a discovered up to the VM phase. The fixture also
// restores the verbosity flag that several tests change.
class VmNotificationTest : public corvel_test::DiscoveryFixture {
 protected:
  void SetUp() override {
    DiscoveryFixture::SetUp();
    // FLAGS_v is process-wide. Restoring it in TearDown keeps a test that sets it to 2 from
    // leaving later tests logging verbosely.
    saved_v_ = FLAGS_v;
    DiscoverToVmPhase("cloud-a");
  }
  void TearDown() override {
    FLAGS_v = saved_v_;
    DiscoveryFixture::TearDown();
  }

  // An SE VM of this controller's cloud-a.
  static VIVMNotif SeEntry(const std::string& mor) {
    // Starts from a plain VM entry of cloud-a and adds the SE VM type and an OVF field naming
    // cloud-a. ControllerSeVm below shows the OVF cloud is what IsControllerSEVM checks first.
    VIVMNotif e = VmEntry("cloud-a", mor);
    e.mutable_vm_info()->set_vcenter_vm_type(VMTYPE_SE_VM);
    e.mutable_vm_info()->set_ovf_kyvsetype_field("KYVSE_TYPE:1,KYVCLOUD_UUID:cloud-a");
    return e;
  }
  // Drops the first three characters of the MOR, so "vm-21" gives "sevm-21-cloud-a", the SE record
  // uuid the tests look up.
  static std::string SevmUuid(const std::string& mor) { return "sevm-" + mor.substr(3) + "-cloud-a"; }

  // Reads the connector status record of a cloud from the datastore.
  CloudConnectorStatus Status(const std::string& cloud) {
    std::unique_ptr<google::protobuf::Message> cfg, rt;
    CloudConnectorStatus out;
    // When the read fails, the default-constructed status is returned, so a missing record shows
    // as the default state instead of an error.
    if (db_->Read(DbIndex(CorvelTable<CloudConnectorStatus>(), cloud), &cfg, &rt) == SYSERR_SUCCESS) {
      out.CopyFrom(*cfg);
    }
    return out;
  }

  int saved_v_ = 0;
};

// One batch carries a plain VM and an SE VM. The test expects both stored and linked from their
// host and datacenter, cloud-a records absent from the batch removed, the cloud-z record kept, and
// discovery completed.
TEST_F(VmNotificationTest, AOneBatchResyncStoresVmsRemovesStaleOnesAndCompletesDiscovery) {
  // Stale records of this cloud, and of another cloud that must stay.
  CorvelVMRuntime stale_vm;
  stale_vm.set_uuid("vm-90-cloud-a");
  stale_vm.set_cloud_uuid("cloud-a");
  // The stale VM names cloud-a's datacenter, like the VMs the batch brings.
  stale_vm.set_vcenter_datacenter_uuid(DcUuid("cloud-a"));
  CorvelSEVMRuntime stale_sevm;
  stale_sevm.set_uuid("sevm-91-cloud-a");
  stale_sevm.set_cloud_uuid("cloud-a");
  CorvelVMRuntime foreign;
  foreign.set_uuid("vm-92-cloud-z");
  foreign.set_cloud_uuid("cloud-z");
  // The cloud-z VM is stored beside the stale cloud-a records. It must survive, which shows that
  // removal is limited to the cloud being resynchronised.
  Put({&stale_vm, &stale_sevm, &foreign});
  Tick(3);

  NotifyVms("cloud-a", {VmEntry("cloud-a", "vm-20"), SeEntry("vm-21")}, true, false);

  auto vm = Get<CorvelVMRuntime>("vm-20-cloud-a");
  ASSERT_NE(vm, nullptr);
  EXPECT_EQ(vm->cloud_uuid(), "cloud-a");
  EXPECT_EQ(vm->vcenter_datacenter_uuid(), DcUuid("cloud-a"));
  EXPECT_TRUE(Contains(Get<CorvelHostRuntime>("host-10-cloud-a")->vm_uuids(), "vm-20-cloud-a"));
  auto dc = Get<CorvelDCRuntime>(DcUuid("cloud-a"));
  EXPECT_TRUE(Contains(dc->vm_uuids(), "vm-20-cloud-a"));
  EXPECT_TRUE(Contains(dc->sevm_uuids(), SevmUuid("vm-21")));
  EXPECT_NE(Get<CorvelSEVMRuntime>(SevmUuid("vm-21")), nullptr);

  EXPECT_EQ(Get<CorvelVMRuntime>("vm-90-cloud-a"), nullptr);
  EXPECT_EQ(Get<CorvelSEVMRuntime>("sevm-91-cloud-a"), nullptr);
  EXPECT_NE(Get<CorvelVMRuntime>("vm-92-cloud-z"), nullptr);

  // Discovery is complete: final state, connector status, datacenter at 100 %.
  EXPECT_EQ(Inventory("cloud-a")->_p_inventory_dc_->discovery_state, DC_DISC_COMPLETE);
  EXPECT_EQ(Vcenter("cloud-a")->inventory_state(), VCENTER_DISCOVERY_COMPLETE);
  EXPECT_EQ(Status("cloud-a").state(), CC_STATE_PLACEMENT_READY);
  EXPECT_EQ(Get<CorvelDCRuntime>(DcUuid("cloud-a"))->inventory_state(), DC_DISC_COMPLETE);
  // Completion is announced exactly once, no cloud request is left outstanding, and the datacenter
  // no longer holds a transaction.
  EXPECT_EQ(Events(VINFRA_DISC_COMPLETE).size(), 1u);
  EXPECT_EQ(service_->num_outstanding_cloud_req(), 0);
  EXPECT_EQ(Inventory("cloud-a")->_p_inventory_dc_->txn, nullptr);
}

TEST_F(VmNotificationTest, AnErrorEntryKeepsEveryStaleRecord) {
  CorvelVMRuntime stale_vm;
  stale_vm.set_uuid("vm-90-cloud-a");
  stale_vm.set_cloud_uuid("cloud-a");
  Put(stale_vm);
  Tick(3);
  // Level 2 is needed for the verbose "Skip removing" line to be logged and counted.
  FLAGS_v = 2;
  LineCounter skip("Skip removing stale SEVM/VM entries. Inventory flush is false.");
  VIVMNotif error;
  error.set_operation("error");
  NotifyVms("cloud-a", {VmEntry("cloud-a", "vm-20")}, true, true);
  // The second batch starts with an entry whose operation is "error". The test expects stale vm-90
  // to survive, the skip line to be logged exactly once, and discovery still to reach the complete
  // state.
  NotifyVms("cloud-a", {error, VmEntry("cloud-a", "vm-22")}, false, false);
  EXPECT_NE(Get<CorvelVMRuntime>("vm-90-cloud-a"), nullptr);
  EXPECT_NE(Get<CorvelVMRuntime>("vm-22-cloud-a"), nullptr);  // entries after it still apply
  EXPECT_EQ(skip.count, 1);
  EXPECT_EQ(Vcenter("cloud-a")->inventory_state(), VCENTER_DISCOVERY_COMPLETE);
}

TEST_F(VmNotificationTest, DisabledVmDiscoveryKeepsOnlySeVms) {
  // Sets the inventory's flag directly. The batch is then delivered three times, so the test also
  // checks that repeated delivery never stores the plain VM.
  Inventory("cloud-a")->disable_vm_disc = true;
  for (int round = 0; round < 3; ++round) {
    NotifyVms("cloud-a", {VmEntry("cloud-a", "vm-20"), SeEntry("vm-21")}, false, false);
  }
  EXPECT_EQ(Get<CorvelVMRuntime>("vm-20-cloud-a"), nullptr);
  auto dc = Get<CorvelDCRuntime>(DcUuid("cloud-a"));
  EXPECT_FALSE(Contains(dc->vm_uuids(), "vm-20-cloud-a"));
  // The SE VM stays listed under its VM uuid on both the datacenter and the host, while the plain
  // VM appears in neither list.
  EXPECT_TRUE(Contains(dc->vm_uuids(), "vm-21-cloud-a"));
  auto host = Get<CorvelHostRuntime>("host-10-cloud-a");
  EXPECT_FALSE(Contains(host->vm_uuids(), "vm-20-cloud-a"));
  EXPECT_TRUE(Contains(host->vm_uuids(), "vm-21-cloud-a"));
  EXPECT_NE(Get<CorvelSEVMRuntime>(SevmUuid("vm-21")), nullptr);
}

TEST_F(VmNotificationTest, AnSeVmLeavingRemovesBothRecordsAndItsMonitoring) {
  NotifyVms("cloud-a", {SeEntry("vm-21"), VmEntry("cloud-a", "vm-20")}, false, false);
  ASSERT_NE(Get<CorvelSEVMRuntime>(SevmUuid("vm-21")), nullptr);
  // A "leave" entry whose datacenter field is "DELETE" removes the SE VM. It is expected to drop
  // both its VM and SE records and both datacenter references, while leaving vm-20 alone.
  NotifyVms("cloud-a", {VmEntry("cloud-a", "vm-21", "leave", "DELETE")}, false, false);
  EXPECT_EQ(Get<CorvelVMRuntime>("vm-21-cloud-a"), nullptr);
  EXPECT_EQ(Get<CorvelSEVMRuntime>(SevmUuid("vm-21")), nullptr);
  auto dc = Get<CorvelDCRuntime>(DcUuid("cloud-a"));
  EXPECT_FALSE(Contains(dc->sevm_uuids(), SevmUuid("vm-21")));
  EXPECT_FALSE(Contains(dc->vm_uuids(), "vm-21-cloud-a"));
  EXPECT_TRUE(Contains(dc->vm_uuids(), "vm-20-cloud-a"));
  // Exactly one RemovePerfMonitorVMs request is expected, carrying the MOR and the uuid that
  // convertuuid builds from "se" and the SE record uuid.
  auto removes = mgr_.CallsOf("RemovePerfMonitorVMs");
  ASSERT_EQ(removes.size(), 1u);
  const auto& req = mgr_.RequestOf<VIPerformanceMonitorVM>(removes[0]);
  ASSERT_EQ(req.interested_vms_size(), 1);
  EXPECT_EQ(req.interested_vms(0).vm_mor(), "vm-21");
  EXPECT_EQ(req.interested_vms(0).vm_uuid(), convertuuid("se", SevmUuid("vm-21")));
}

TEST_F(VmNotificationTest, ALeaveRemovesOnlyThisCloudsVmOfThatReference) {
  // Stored first, so a lookup by MOR alone would meet this cloud-0 VM before cloud-a's. The leave
  // must remove only cloud-a's record.
  CorvelVMRuntime other;  // another cloud's VM with the same reference, listed first
  other.set_uuid("vm-21-cloud-0");
  other.set_managed_object_id("vm-21");
  other.set_cloud_uuid("cloud-0");
  Put(other);
  NotifyVms("cloud-a", {VmEntry("cloud-a", "vm-21")}, false, false);
  NotifyVms("cloud-a", {VmEntry("cloud-a", "vm-21", "leave", "DELETE")}, false, false);
  EXPECT_EQ(Get<CorvelVMRuntime>("vm-21-cloud-a"), nullptr);
  EXPECT_NE(Get<CorvelVMRuntime>("vm-21-cloud-0"), nullptr);
}

TEST_F(VmNotificationTest, OddEntriesAreSkippedAndTheRestOfTheBatchApplied) {
  FLAGS_v = 2;
  LineCounter no_pk(" Could not retrive Primary Key for VM MOR : ");
  // MOR "vm" with uuid "vm-" is an entry for which no primary key can be built. It is logged once
  // and not stored.
  VIVMNotif bare = VmEntry("cloud-a", "vm");
  bare.mutable_vm_info()->set_uuid("vm-");
  // The batch starts with a leave for vm-77, which was never stored, then the keyless entry. vm-20
  // at the end must still be applied.
  NotifyVms("cloud-a",
            {VmEntry("cloud-a", "vm-77", "leave", "DELETE"), bare, VmEntry("cloud-a", "vm-20")},
            false, false);
  EXPECT_EQ(no_pk.count, 1);
  EXPECT_EQ(Get<CorvelVMRuntime>("vm-"), nullptr);
  EXPECT_NE(Get<CorvelVMRuntime>("vm-20-cloud-a"), nullptr);
  // A batch for a cloud that is gone changes nothing.
  Inventory("cloud-a")->CorvelInventoryFlush();
  // The inventory is flushed before it is removed. The later batch for cloud-a then finds no
  // inventory and stores nothing.
  service_->RemoveInventory(Inventory("cloud-a"));
  NotifyVms("cloud-a", {VmEntry("cloud-a", "vm-30")}, true, false);
  EXPECT_EQ(Get<CorvelVMRuntime>("vm-30-cloud-a"), nullptr);
}

TEST_F(VmNotificationTest, ConsecutiveEntriesOfOneDatacenterResolveItOnce) {
  // Stores vm-21 before counting starts, so the leave in the next batch has a record to remove.
  NotifyVms("cloud-a", {VmEntry("cloud-a", "vm-21")}, false, false);
  FLAGS_v = 2;
  // Counts the verbose line logged when a datacenter is resolved.
  LineCounter resolved(" Datacenter UUID : ");
  // vm-20 and vm-22 share the default datacenter, the leave names DELETE, and vm-23 names
  // datacenter-9. The expected count of 2 covers the first run and datacenter-9.
  NotifyVms("cloud-a",
            {VmEntry("cloud-a", "vm-20"), VmEntry("cloud-a", "vm-22"),
             VmEntry("cloud-a", "vm-21", "leave", "DELETE"),
             VmEntry("cloud-a", "vm-23", "enter", "datacenter-9")},
            false, false);
  EXPECT_EQ(resolved.count, 2);  // once for the first two entries, again for another datacenter
  EXPECT_EQ(Get<CorvelVMRuntime>("vm-21-cloud-a"), nullptr);
  EXPECT_NE(Get<CorvelVMRuntime>("vm-23-cloud-a"), nullptr);
}

TEST_F(VmNotificationTest, TheControllersOwnVmRewritesTheControllerRecord) {
  Cluster cluster = corvel_test::MakeCluster("cluster-1", "", {{"10.0.0.5", "vm-40"}});
  corvel_test::PutConfig(cluster, "cluster-1");
  service_->RetrieveControllerUUID();
  CorvelControllerRuntime ctrl;
  ctrl.set_uuid("vm-40-cloud-a");
  // The stale vNIC on old-pg must be replaced, not kept beside the new one: afterwards exactly one
  // vNIC on Mgmt is expected.
  ctrl.add_vnics()->set_portgroup("old-pg");
  Put(ctrl);
  VIVMNotif e = VmEntry("cloud-a", "vm-40");
  auto* nic = e.mutable_vm_info()->add_guest_nic();
  nic->set_network_name("Mgmt");
  auto* ip = nic->add_guest_ip()->mutable_prefix();
  ip->mutable_ip_addr()->set_addr("10.0.0.5");
  ip->set_mask(24);
  NotifyVms("cloud-a", {e}, false, false);
  auto stored = Get<CorvelControllerRuntime>("vm-40-cloud-a");
  ASSERT_NE(stored, nullptr);
  EXPECT_EQ(stored->name(), "vm-name-vm-40");
  ASSERT_EQ(stored->vnics_size(), 1);
  EXPECT_EQ(stored->vnics(0).portgroup(), "Mgmt");
  ASSERT_EQ(stored->vnics(0).vnic_ip_size(), 1);
  EXPECT_EQ(stored->vnics(0).vnic_ip(0).ip_addr(), "10.0.0.5");
  EXPECT_EQ(stored->vnics(0).vnic_ip(0).mask(), 24);
}

// Builds the service directly under a fake clock instead of using the fixture. The global reset at
// the end keeps its state from reaching later tests.
TEST(ControllerSeVm, TheOvfCloudThenTheClusterThenTheAddressDecide) {
  kyv::ScopedFakeClock clock;
  CorvelServiceImpl service(true);
  struct Case {
    const char* name;
    const char* ovf;
    const char* cluster;
    const char* ip;
    bool mine;
  };
  // The service knows no controller identity: cluster "" and no addresses.
  const Case cases[] = {
      {"own cloud in the OVF", "A:1,KYVCLOUD_UUID:cloud-a", "other", "", true},
      {"other cloud in the OVF", "KYVCLOUD_UUID:cloud-b", "", "", false},
      {"OVF piece without a value is passed over", "KYVCLOUD_UUID,KYVCLOUD_UUID:cloud-a", "", "",
       true},
      {"cluster decides without the OVF entry", "", "cluster-x", "", false},
      {"address decides last", "", "", "10.9.9.9", false},
  };
  // Each case varies only the OVF field, the controller cluster and the controller address of a
  // cloud-a VM.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CorvelVMRuntime vm;
    vm.set_cloud_uuid("cloud-a");
    vm.set_ovf_kyvsetype_field(c.ovf);
    vm.set_controller_cluster_uuid(c.cluster);
    vm.set_controller_ip_addr(c.ip);
    EXPECT_EQ(service.IsControllerSEVM(&vm), c.mine);
  }
  CorvelGlobals::ResetForTest();
}

// ---------------------------------------------------------------------------------------------
// SE images

TEST_F(VmNotificationTest, SeImagesAreRequestedPerActiveVersionAndRetriedOnTheirOwnTimer) {
  Image image;
  image.set_uuid("image-1");
  image.mutable_se_info()->mutable_build()->set_version("22.1.3");
  image.mutable_se_info()->mutable_build()->set_tag("22.1.3-9001");
  image.mutable_se_info()->set_path("/opt/kyv/images/22.1.3/se.pkg");
  // Drained after the config write so that its watcher has run before the baseline count is taken.
  corvel_test::PutConfig(image, "image-1");
  Drain(io_);
  // Taken as a baseline, so only the CreateSeOva call caused by the notification below is counted.
  const size_t before = mgr_.Count("CreateSeOva");
  NotifyVms("cloud-a", {VmEntry("cloud-a", "vm-20")}, true, false);
  ASSERT_EQ(mgr_.Count("CreateSeOva"), before + 1);
  const auto& req = mgr_.RequestOf<VIGetDCDetailsReq>(mgr_.Pending("CreateSeOva"));
  // The request carries the build tag, not the bare version, together with the package path. The
  // status shows one in-progress entry whose reason names the tag.
  EXPECT_EQ(req.se_version(), "22.1.3-9001");
  EXPECT_EQ(req.se_image_path(), "/opt/kyv/images/22.1.3/se.pkg");
  ASSERT_EQ(Status("cloud-a").se_image_state_size(), 1);
  EXPECT_EQ(Status("cloud-a").se_image_state(0).state(), IMG_GEN_IN_PROGRESS);
  EXPECT_EQ(Status("cloud-a").se_image_state(0).reason(),
            "Image generation in progress for Service Engine version 22.1.3-9001");

  // A failed image and a failed discovery phase each keep their retry.
  ASSERT_TRUE(mgr_.FailPending("CreateSeOva"));
  // Starts the host phase and fails its GetHosts. Together with the failed image, this leaves two
  // retries pending.
  Inventory("cloud-a")->CorvelInventoryHosts(DcUuid("cloud-a"));
  ASSERT_TRUE(mgr_.FailPending("GetHosts"));
  const size_t hosts = mgr_.Count("GetHosts");
  // After 20 s each failure is expected to be reissued once, the image and the host phase each on
  // its own timer.
  AdvanceSeconds(20);
  EXPECT_EQ(mgr_.Count("CreateSeOva"), before + 2);
  EXPECT_EQ(mgr_.Count("GetHosts"), hosts + 1);
  // A successful answer naming the same tag turns the single status entry to complete with reason
  // "Success".
  ASSERT_TRUE(mgr_.Answer<VIGetDCDetailsRsp>("CreateSeOva", [](VIGetDCDetailsRsp* r) {
    r->set_status(CORVEL_SUCCESS);
    r->set_se_version("22.1.3-9001");
  }));
  ASSERT_EQ(Status("cloud-a").se_image_state_size(), 1);
  EXPECT_EQ(Status("cloud-a").se_image_state(0).state(), IMG_GEN_COMPLETE);
  EXPECT_EQ(Status("cloud-a").se_image_state(0).reason(), "Success");
}

// Without a package path no image is prepared. The count is absolute, since this test sends no
// notification.
TEST_F(VmNotificationTest, AnImageWithoutAPackagePreparesNothing) {
  Image image;
  image.set_uuid("image-2");
  image.mutable_se_info()->mutable_build()->set_version("22.1.4");
  image.mutable_se_info()->mutable_build()->set_tag("22.1.4-1");
  corvel_test::PutConfig(image, "image-2");
  Drain(io_);
  EXPECT_EQ(mgr_.Count("CreateSeOva"), 0u);
}

// ---------------------------------------------------------------------------------------------
// Progress and watchers

TEST_F(VmNotificationTest, ProgressFollowsTheDatacenterPhase) {
  // Calls the query directly with no controller and no completion callback. The vcenter URL field
  // holds the cloud key.
  auto query = [&](const std::string& key) {
    VIVcenterInventoryProgressReq req;
    req.set_vcenter_url(key);
    VIVcenterInventoryProgressRsp rsp;
    service_->VIQueryVcenterInventoryProgress(nullptr, &req, &rsp, nullptr);
    return rsp;
  };
  // An unknown key returns progress 0.
  EXPECT_EQ(query("cloud-x").progress(), 0);  // no such cloud
  auto rsp = query("cloud-a");
  EXPECT_EQ(rsp.progress(), 60);  // DC_DISC_VM
  EXPECT_EQ(rsp.num_dcs(), 1);
  EXPECT_EQ(rsp.num_hosts(), 2);
  EXPECT_EQ(rsp.num_nws(), 3);
  NotifyVms("cloud-a", {VmEntry("cloud-a", "vm-20")}, true, false);
  rsp = query("cloud-a");
  EXPECT_EQ(rsp.progress(), 100);
  EXPECT_EQ(rsp.num_vms(), 1);

  struct Phase {
    DCDiscoveryState state;
    int progress;
  };
  // Per the stored datacenter state: host phase 10, port-group phase 60 (the same as the VM
  // phase), SE-image phase 0.
  for (const Phase& p : {Phase{DC_DISC_HOST, 10}, Phase{DC_DISC_PG, 60}, Phase{DC_DISC_SEOVA, 0}}) {
    SCOPED_TRACE(p.state);
    auto dc = Get<CorvelDCRuntime>(DcUuid("cloud-a"));
    dc->set_inventory_state(p.state);
    // The query is expected to follow the stored datacenter record, so the changed state is
    // written back with Put.
    Put(*dc);
    EXPECT_EQ(query("cloud-a").progress(), p.progress);
  }
}

// Turning tenant VRF on moves a completed cloud to the per-tenant IP route state, and turning it
// off moves it back.
TEST_F(VmNotificationTest, TheTenantVrfRuleMovesCompleteClouds) {
  NotifyVms("cloud-a", {VmEntry("cloud-a", "vm-20")}, true, false);
  ASSERT_EQ(Vcenter("cloud-a")->inventory_state(), VCENTER_DISCOVERY_COMPLETE);
  SystemConfiguration sysconf;
  sysconf.set_uuid("sys");
  sysconf.mutable_global_tenant_config()->set_tenant_vrf(true);
  corvel_test::PutConfig(sysconf, "sys");
  Drain(io_);
  EXPECT_EQ(Vcenter("cloud-a")->inventory_state(), VCENTER_DISCOVERY_COMPLETE_PER_TENANT_IP_ROUTE);
  EXPECT_EQ(mgr_.Count("CheckHostReachability"), 1u);  // every change checks the hosts too
  sysconf.mutable_global_tenant_config()->set_tenant_vrf(false);
  corvel_test::PutConfig(sysconf, "sys");
  Drain(io_);
  EXPECT_EQ(Vcenter("cloud-a")->inventory_state(), VCENTER_DISCOVERY_COMPLETE);
}

TEST_F(VmNotificationTest, EveryClusterChangeSendsTheControllerAddresses) {
  // Writes the same cluster twice. Each write is expected to send SetControllerIps, not only a
  // change of content.
  for (int i = 0; i < 2; ++i) {
    corvel_test::PutConfig(corvel_test::MakeCluster("cluster-1", "10.0.0.1", {{"10.0.0.5", "vm-4"}}),
                           "cluster-1");
    Drain(io_);
  }
  auto calls = mgr_.CallsOf("SetControllerIps");
  ASSERT_EQ(calls.size(), 2u);
  const auto& req = mgr_.RequestOf<VIControllerIps>(calls[1]);
  EXPECT_EQ(req.controller_cluster_uuid(), "cluster-1");
  // The address given to MakeCluster is expected first, then the node's address.
  EXPECT_EQ(std::vector<std::string>(req.controller_ips().begin(), req.controller_ips().end()),
            (std::vector<std::string>{"10.0.0.1", "10.0.0.5"}));
}

TEST_F(VmNotificationTest, TheFifteenthPeriodicCallChecksTheHosts) {
  // Each call gets a fresh transaction committed with false. Only the fifteenth call is expected
  // to request CheckHostReachability, and no earlier call may.
  for (int call = 1; call <= 15; ++call) {
    auto* txn = new Transaction();
    service_->CheckCntlrHostConnectivity(txn);
    txn->Commit(false);
    EXPECT_EQ(mgr_.Count("CheckHostReachability"), call == 15 ? 1u : 0u) << call;
  }
}

}  // namespace

namespace {

// Linear membership test over a repeated string field.
bool Lists(const google::protobuf::RepeatedPtrField<std::string>& list, const std::string& id) {
  return std::find(list.begin(), list.end(), id) != list.end();
}

}  // namespace

// References the connector keeps from VM data: a VM lists on its current host only, and a port
// group lists exactly the VMs with a vNIC on it, across refreshes of the port group from vCenter.
TEST_F(VmNotificationTest, HostAndPortGroupListsFollowTheVmsThroughMovesAndRefreshes) {
  // A VM entry of cloud-a on `host` with one vNIC on port group `pg_mor`.
  auto VmOn = [](const std::string& mor, const std::string& host, const std::string& pg_mor) {
    // The host uuid gets the cloud suffix. The MAC ends with the MOR's digits, so "vm-20" gives
    // "00:50:56:00:00:20", and the network uuid is the port-group MOR plus "-cloud-a".
    VIVMNotif e = VmEntry("cloud-a", mor);
    e.mutable_vm_info()->set_host(host + "-cloud-a");
    CorvelGuestNicRuntime* nic = e.mutable_vm_info()->add_guest_nic();
    nic->set_mac_addr("00:50:56:00:00:" + mor.substr(3));
    nic->set_network_name(pg_mor);
    nic->set_network_uuid(pg_mor + "-cloud-a");
    return e;
  };
  NotifyVms("cloud-a", {VmOn("vm-20", "host-10", "dvportgroup-20")}, true, false);
  ASSERT_EQ(Vcenter("cloud-a")->inventory_state(), VCENTER_DISCOVERY_COMPLETE);
  const std::string vm = "vm-20-cloud-a";
  EXPECT_TRUE(Lists(Get<CorvelHostRuntime>("host-10-cloud-a")->vm_uuids(), vm));
  EXPECT_TRUE(Lists(Get<CorvelNWRuntime>("dvportgroup-20-cloud-a")->vm_uuids(), vm));

  // The port groups are read again from vCenter, which reports no VM lists.
  CorvelInventory* inv = Inventory("cloud-a");
  // The phase is set directly so that CorvelInventoryPGs runs its refresh. The VM list of
  // dvportgroup-20 must survive answers that carry no VM lists.
  inv->_p_inventory_dc_->discovery_state = DC_DISC_PG;
  inv->CorvelInventoryPGs(DcUuid("cloud-a"));
  AnswerPGs("cloud-a");
  Drain(io_);
  EXPECT_TRUE(Lists(Get<CorvelNWRuntime>("dvportgroup-20-cloud-a")->vm_uuids(), vm));

  // The VM moved to host-11 and its vNIC to the standard port group.
  NotifyVms("cloud-a", {VmOn("vm-20", "host-11", "network-21")}, false, false);
  EXPECT_FALSE(Lists(Get<CorvelHostRuntime>("host-10-cloud-a")->vm_uuids(), vm));
  EXPECT_TRUE(Lists(Get<CorvelHostRuntime>("host-11-cloud-a")->vm_uuids(), vm));
  EXPECT_FALSE(Lists(Get<CorvelNWRuntime>("dvportgroup-20-cloud-a")->vm_uuids(), vm));
  EXPECT_TRUE(Lists(Get<CorvelNWRuntime>("network-21-cloud-a")->vm_uuids(), vm));
}

// A VM that a resynchronisation no longer reports gives back its subnet reference, as one that
// vCenter reports gone does: the count follows the VMs that remain.
TEST_F(VmNotificationTest, AStaleVmGivesBackItsSubnetReference) {
  auto vm_with_address = [](const std::string& mor, const std::string& ip) {
    VIVMNotif e = VmEntry("cloud-a", mor);
    CorvelGuestNicRuntime* nic = e.mutable_vm_info()->add_guest_nic();
    nic->set_mac_addr("00:50:56:00:00:" + mor.substr(3));
    nic->set_network_name("VM Network");
    nic->set_network_uuid("dvportgroup-20-cloud-a");
    CorvelIPSubnetRuntime* addr = nic->add_guest_ip();
    addr->mutable_prefix()->mutable_ip_addr()->set_type(V4);
    addr->mutable_prefix()->mutable_ip_addr()->set_addr(ip);
    addr->mutable_prefix()->set_mask(24);
    return e;
  };
  // Reads the reference count of the port group's first subnet, or 0 when it holds none.
  auto count = [&] {
    auto pg = Get<CorvelNWRuntime>("dvportgroup-20-cloud-a");
    return pg->ip_subnet_size() == 0 ? 0 : pg->ip_subnet(0).ref_count();
  };
  NotifyVms("cloud-a", {vm_with_address("vm-20", "10.1.1.20"), vm_with_address("vm-21", "10.1.1.21")},
            true, false);
  ASSERT_EQ(count(), 2);
  Tick(2);
  // A resync without vm-21 removes it, and its reference with it, leaving 1.
  NotifyVms("cloud-a", {vm_with_address("vm-20", "10.1.1.20")}, true, false);
  ASSERT_EQ(Get<CorvelVMRuntime>("vm-21-cloud-a"), nullptr);
  EXPECT_EQ(count(), 1);

  // Reporting vm-21 again restores the count to 2.
  NotifyVms("cloud-a", {vm_with_address("vm-21", "10.1.1.21")}, false, false);
  ASSERT_EQ(count(), 2);

  // The port group is removed and discovered again (APIC mode on, then off): it starts without
  // subnets, and the VMs reported again count once each.
  corvel_test::RemoveRecord(CorvelTable<CorvelNWRuntime>(), "dvportgroup-20-cloud-a");
  CorvelInventory* inv = Inventory("cloud-a");
  inv->_p_inventory_dc_->discovery_state = DC_DISC_PG;
  inv->CorvelInventoryPGs(DcUuid("cloud-a"));
  AnswerPGs("cloud-a");
  Drain(io_);
  ASSERT_EQ(count(), 0);
  NotifyVms("cloud-a", {vm_with_address("vm-20", "10.1.1.20"), vm_with_address("vm-21", "10.1.1.21")},
            true, false);
  EXPECT_EQ(count(), 2);
}

// A VM whose vNIC is on a port group not stored yet (VM and port-group changes travel apart) is
// taken up by that port group when it is created: listed, its subnet counted.
TEST_F(VmNotificationTest, APortGroupCreatedAfterItsVmsTakesThemUp) {
  NotifyVms("cloud-a", {VmEntry("cloud-a", "vm-20")}, true, false);
  ASSERT_EQ(Vcenter("cloud-a")->inventory_state(), VCENTER_DISCOVERY_COMPLETE);
  // Removes network-21 so that vm-22 is notified on a port group that is not stored.
  corvel_test::RemoveRecord(CorvelTable<CorvelNWRuntime>(), "network-21-cloud-a");
  VIVMNotif e = VmEntry("cloud-a", "vm-22");
  CorvelGuestNicRuntime* nic = e.mutable_vm_info()->add_guest_nic();
  nic->set_mac_addr("00:50:56:00:00:22");
  nic->set_network_name("VM Network");
  nic->set_network_uuid("network-21-cloud-a");
  CorvelIPSubnetRuntime* addr = nic->add_guest_ip();
  addr->mutable_prefix()->mutable_ip_addr()->set_type(V4);
  addr->mutable_prefix()->mutable_ip_addr()->set_addr("10.2.2.22");
  addr->mutable_prefix()->set_mask(24);
  // The notification comes before the port group exists. Rediscovery below must then list vm-22 as
  // its only VM and count its subnet once.
  NotifyVms("cloud-a", {e}, false, false);

  CorvelInventory* inv = Inventory("cloud-a");
  inv->_p_inventory_dc_->discovery_state = DC_DISC_PG;
  inv->CorvelInventoryPGs(DcUuid("cloud-a"));
  AnswerPGs("cloud-a");
  Drain(io_);
  auto pg = Get<CorvelNWRuntime>("network-21-cloud-a");
  ASSERT_NE(pg, nullptr);
  EXPECT_EQ(std::vector<std::string>(pg->vm_uuids().begin(), pg->vm_uuids().end()),
            std::vector<std::string>{"vm-22-cloud-a"});
  ASSERT_EQ(pg->ip_subnet_size(), 1);
  EXPECT_EQ(pg->ip_subnet(0).ref_count(), 1);
}
