// The simulator's answers, asked over a real loopback connection.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "tools/vcmgr_sim/sim_test_fixture.h"

namespace vcmgr_sim {
namespace {

using testing::kCloud;
using testing::kPassword;
using testing::kUrl;
using testing::kUser;

// Each test boots a simulator serving one generated inventory at kUrl, with 3 hosts, 2 clusters,
// 10 VMs and 4 port groups as SimFixture sets them, plus a recording receiver for notifications.
class SimServiceTest : public testing::SimFixture {
 protected:
  // Boot() reports failures through ASSERT, so a simulator that cannot load or start stops the
  // test here before any call is made.
  void SetUp() override { Boot(); }

  // A validation that passes every check. Only the password can be overridden, so a case can swap
  // in a wrong one without rebuilding the rest.
  VIValidateVcenterReq ValidateRequest(const std::string& password = kPassword) const {
    VIValidateVcenterReq req;
    FillAdmin(req.mutable_admin(), password);
    req.set_cloud_uuid(kCloud);
    req.set_datacenter("dc-sim");
    req.set_controller_vm_mor("vm-1");
    return req;
  }

  // The datacenter is named by its uuid: the MOR "datacenter-2" joined to the cloud by a hyphen.
  // The KYVRMCOOKIE:c1 pair in the internal string is what later shows up as the VM's
  // vcenter_rm_cookie.
  VICreateSEVMReq CreateRequest(const std::string& name) const {
    VICreateSEVMReq req;
    FillAdmin(req.mutable_admin());
    req.set_cloud_uuid(kCloud);
    req.set_datacenter(std::string("datacenter-2-") + kCloud);
    req.set_poweron_sevm(true);
    VISeVmOvaParams* p = req.mutable_sevm_params();
    p->set_sevm_name(name);
    p->set_vcenter_host("host-1");
    p->set_vcenter_se_mgmt_nw("Management Network");
    p->set_vcenter_ovf_path("/opt/kyv/se.ova");
    p->set_vcenter_num_se_cores(2);
    p->set_vcenter_num_mem(2048);
    p->set_vcenter_internal("KYVSETYPE:NETWORK_ADMIN,KYVRMCOOKIE:c1,KYVCLOUD_UUID:cloud-7f3a,KYVBACKWARDCOMP:True");
    return req;
  }

  // Send does not wait for an answer. The tests rely on the fault being armed by the time the next
  // Call on the same link is handled.
  void InjectFault(FAULT_API_TYPE api, int count, VCENTER_MGR_STATUS status = SEVM_CREATE_FAILURE) {
    VIFaultInjection fault;
    fault.set_api(api);
    fault.set_count(count);
    fault.set_status(status);
    Send(&vCenterMgrService_Stub::InjectFault, fault);
  }
};

TEST_F(SimServiceTest, LoginChecksTheAccount) {
  struct Case {
    const char* name;
    std::string url;
    std::string password;
    std::string datacenter;
    std::string cloud;
    CORVEL_STATUS want;
  };
  // Each case changes one field of the valid request. A scheme, path or upper case in the URL
  // still finds the vCenter. An unknown address answers CONN_FAILURE, a datacenter the vCenter
  // lacks DC_REQUIRED, and an empty cloud uuid plain FAILURE.
  const Case cases[] = {
      {"right", kUrl, kPassword, "dc-sim", kCloud, CORVEL_SUCCESS},
      {"scheme and case do not matter", "https://VCENTER.sim.local/sdk", kPassword, "dc-sim", kCloud, CORVEL_SUCCESS},
      {"wrong password", kUrl, "guess", "dc-sim", kCloud, CORVEL_BAD_CREDENTIALS},
      {"other vCenter", "vc2.sim.local", kPassword, "dc-sim", kCloud, CORVEL_CONN_FAILURE},
      {"other datacenter", kUrl, kPassword, "dc-other", kCloud, CORVEL_DC_REQUIRED},
      {"no cloud", kUrl, kPassword, "dc-sim", "", CORVEL_FAILURE},
  };
  for (const Case& c : cases) {
    // Labels any failing expectation with the case name, since every case runs in the same test.
    SCOPED_TRACE(c.name);
    VIValidateVcenterReq req = ValidateRequest(c.password);
    req.mutable_admin()->set_vcenter_url(c.url);
    req.set_datacenter(c.datacenter);
    req.set_cloud_uuid(c.cloud);
    VIValidateVcenterRsp rsp;
    ASSERT_TRUE(Call(&vCenterMgrService_Stub::ValidateVcenter, req, &rsp));
    EXPECT_EQ(rsp.status(), c.want) << rsp.response_string();
    // The discovery datacenter uuid is filled in only on success, so its presence must follow the
    // expected status exactly.
    EXPECT_EQ(rsp.has_discovery_dc_uuid(), c.want == CORVEL_SUCCESS);
  }

  VIValidateVcenterRsp ok;
  ASSERT_TRUE(Call(&vCenterMgrService_Stub::ValidateVcenter, ValidateRequest(), &ok));
  // Worked value: "datacenter-2" + "-" + "cloud-7f3a" gives "datacenter-2-cloud-7f3a", the same
  // uuid CreateRequest uses.
  EXPECT_EQ(ok.discovery_dc_uuid(), "datacenter-2-cloud-7f3a");
  EXPECT_EQ(ok.vcenter_name(), "vcmgr-sim");
  EXPECT_FALSE(ok.api_version().empty());
  EXPECT_EQ(ok.ctrl_name(), "app-1");  // the VM whose MOR is the controller's
  ASSERT_EQ(ok.ctrl_vnics_size(), 1);
  EXPECT_EQ(ok.ctrl_vnics(0).vnic_ip_size(), 1);

  VcenterLogin login;
  login.set_vcenter_url(kUrl);
  login.set_username(kUser);
  login.set_password("guess");
  // An arbitrary timestamp, checked below to come back unchanged in the granted answer.
  login.set_start_ts(42);
  VcenterLoginRsp denied;
  ASSERT_TRUE(Call(&vCenterMgrService_Stub::VerifyLogin, login, &denied));
  // A refused login lists no datacenters, but the login is still echoed.
  EXPECT_EQ(denied.status(), CORVEL_BAD_CREDENTIALS);
  EXPECT_EQ(denied.datacenters_size(), 0);
  EXPECT_EQ(denied.login().username(), kUser);  // echoed for the caller's events
  login.set_password(kPassword);
  // The cloud uuid is set only for the granted login, so the datacenter uuid below carries the
  // cloud suffix.
  login.set_cloud_uuid(kCloud);
  VcenterLoginRsp granted;
  ASSERT_TRUE(Call(&vCenterMgrService_Stub::VerifyLogin, login, &granted));
  EXPECT_EQ(granted.status(), CORVEL_SUCCESS);
  EXPECT_EQ(granted.start_ts(), 42u);
  ASSERT_EQ(granted.datacenters_size(), 1);
  EXPECT_EQ(granted.datacenters(0).uuid(), "datacenter-2-cloud-7f3a");
}

// Armed faults fire in the order the login checks run: INVALID_LOGIN before VERSION_NULL_ERR. Each
// has a count of 1, so three validations give bad credentials, then a version error, then success.
TEST_F(SimServiceTest, LoginFaultsFireTheirCount) {
  InjectFault(INVALID_LOGIN, 1);
  InjectFault(VERSION_NULL_ERR, 1);
  const CORVEL_STATUS want[] = {CORVEL_BAD_CREDENTIALS, CORVEL_VCENTER_VERSION, CORVEL_SUCCESS};
  for (CORVEL_STATUS w : want) {
    VIValidateVcenterRsp rsp;
    ASSERT_TRUE(Call(&vCenterMgrService_Stub::ValidateVcenter, ValidateRequest(), &rsp));
    EXPECT_EQ(rsp.status(), w) << rsp.response_string();
  }
}

TEST_F(SimServiceTest, DiscoveryAnswersAreOneConsistentDatacenter) {
  const std::string dc_uuid = std::string("datacenter-2-") + kCloud;
  VIGetDCDetailsReq dreq;
  FillAdmin(dreq.mutable_admin());
  dreq.set_cloud_uuid(kCloud);
  dreq.set_datacenter(dc_uuid);
  VIGetDCDetailsRsp dc;
  ASSERT_TRUE(Call(&vCenterMgrService_Stub::GetDCDetails, dreq, &dc));
  ASSERT_EQ(dc.status(), CORVEL_SUCCESS);
  EXPECT_EQ(dc.dc_info().uuid(), dc_uuid);
  // Four networks, matching the fixture's sizes_.pgs.
  EXPECT_EQ(dc.dc_info().nw_uuids_size(), 4);

  VIGetHostReq hreq;
  FillAdmin(hreq.mutable_admin());
  hreq.set_cloud_uuid(kCloud);
  hreq.set_datacenter(dc_uuid);
  VIGetHostRsp hosts;
  ASSERT_TRUE(Call(&vCenterMgrService_Stub::GetHosts, hreq, &hosts));
  VIGetClusterReq creq;
  *creq.mutable_admin() = hreq.admin();
  creq.set_cloud_uuid(kCloud);
  creq.set_datacenter(dc_uuid);
  VIGetClusterRsp clusters;
  ASSERT_TRUE(Call(&vCenterMgrService_Stub::GetClusters, creq, &clusters));
  VIGetPGReq preq;
  *preq.mutable_admin() = hreq.admin();
  preq.set_cloud_uuid(kCloud);
  preq.set_datacenter(dc_uuid);
  VIGetPGRsp pgs;
  ASSERT_TRUE(Call(&vCenterMgrService_Stub::GetPortGroups, preq, &pgs));
  // Statuses are checked only after all three calls, so one refusal does not hide the others from
  // the run.
  ASSERT_EQ(hosts.status(), CORVEL_SUCCESS);
  ASSERT_EQ(clusters.status(), CORVEL_SUCCESS);
  ASSERT_EQ(pgs.status(), CORVEL_SUCCESS);

  // Every reference names an object of the same answers, in the request's cloud.
  std::set<std::string> cluster_ids, pg_ids, host_ids;
  for (const auto& c : clusters.cluster_list()) cluster_ids.insert(c.uuid());
  for (const auto& p : pgs.pg_list()) pg_ids.insert(p.uuid());
  for (const auto& h : hosts.host_list()) {
    host_ids.insert(h.uuid());
    // Host uuids follow the same rule as the datacenter: for example "host-1" becomes
    // "host-1-cloud-7f3a".
    EXPECT_EQ(h.uuid(), h.managed_object_id() + "-" + kCloud);
    EXPECT_TRUE(cluster_ids.count(h.cluster_uuid())) << h.cluster_uuid();
    for (const auto& n : h.network_uuids()) EXPECT_TRUE(pg_ids.count(n)) << n;
  }
  for (const auto& c : clusters.cluster_list()) {
    EXPECT_EQ(c.datacenter_uuid(), dc_uuid);
    for (const auto& h : c.host_uuids()) EXPECT_TRUE(host_ids.count(h)) << h;
  }
  // Three hosts, matching sizes_.hosts.
  EXPECT_EQ(host_ids.size(), 3u);
  // The datacenter's network list and the port group listing must name exactly the same set.
  EXPECT_EQ(std::set<std::string>(dc.dc_info().nw_uuids().begin(), dc.dc_info().nw_uuids().end()), pg_ids);

  // Only the password changes. The refusal must carry no hosts at all, not a partial list.
  hreq.mutable_admin()->set_password("guess");
  VIGetHostRsp refused;
  ASSERT_TRUE(Call(&vCenterMgrService_Stub::GetHosts, hreq, &refused));
  EXPECT_EQ(refused.status(), CORVEL_BAD_CREDENTIALS);
  EXPECT_EQ(refused.host_list_size(), 0);
}

TEST_F(SimServiceTest, DiscoveryFaults) {
  const std::string dc_uuid = std::string("datacenter-2-") + kCloud;
  VIGetPGReq preq;
  FillAdmin(preq.mutable_admin());
  preq.set_cloud_uuid(kCloud);
  preq.set_datacenter(dc_uuid);

  // VCENTER_NO_OBJECTS still answers success, just with nothing listed.
  InjectFault(VCENTER_NO_OBJECTS, 1);
  VIGetPGRsp none;
  ASSERT_TRUE(Call(&vCenterMgrService_Stub::GetPortGroups, preq, &none));
  EXPECT_EQ(none.status(), CORVEL_SUCCESS);
  EXPECT_EQ(none.pg_list_size(), 0);

  InjectFault(DISC_PGNAME_ERR, 1);
  VIGetPGRsp clash;
  ASSERT_TRUE(Call(&vCenterMgrService_Stub::GetPortGroups, preq, &clash));
  // Five entries: the four generated port groups plus the clashing one appended last.
  ASSERT_EQ(clash.pg_list_size(), 5);
  const auto& extra = clash.pg_list(4);
  EXPECT_FALSE(extra.dvs());
  EXPECT_EQ(extra.name(), clash.pg_list(1).name());  // the first distributed port group's name
  EXPECT_TRUE(clash.pg_list(1).dvs());

  // With a count of 1, only the first of two identical requests fails. This shows that firing uses
  // up the count.
  InjectFault(DISC_DC_ERR, 1);
  VIGetDCDetailsReq dreq;
  *dreq.mutable_admin() = preq.admin();
  dreq.set_cloud_uuid(kCloud);
  dreq.set_datacenter(dc_uuid);
  VIGetDCDetailsRsp failed, ok;
  ASSERT_TRUE(Call(&vCenterMgrService_Stub::GetDCDetails, dreq, &failed));
  ASSERT_TRUE(Call(&vCenterMgrService_Stub::GetDCDetails, dreq, &ok));
  EXPECT_EQ(failed.status(), CORVEL_FAILURE);
  EXPECT_EQ(ok.status(), CORVEL_SUCCESS);
}

TEST_F(SimServiceTest, CreateSeFaultFailsCountCreationsThenNot) {
  // A count of 2 means creations 0 and 1 fail and creation 2 succeeds. The armed status comes back
  // as details, while the top-level status is the generic SE create failure.
  InjectFault(CREATE_SE, 2, SEVM_CREATE_FAIL_NO_LEASE);
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    VICreateSEVMRsp rsp;
    ASSERT_TRUE(Call(&vCenterMgrService_Stub::CreateSEVM, CreateRequest("se-" + std::to_string(i)), &rsp));
    if (i < 2) {
      EXPECT_EQ(rsp.status(), CORVEL_SE_CREATE_FAILURE);
      EXPECT_EQ(rsp.details(), SEVM_CREATE_FAIL_NO_LEASE);
      // A failed creation must not leave a VM behind, or the later duplicate-name check would
      // trip.
      EXPECT_EQ(sim_->inventory().FindVmByName("se-" + std::to_string(i)), nullptr);
    } else {
      EXPECT_EQ(rsp.status(), CORVEL_SUCCESS) << rsp.status_string();
      EXPECT_EQ(rsp.details(), SEVM_SUCCESS);
      EXPECT_NE(sim_->inventory().FindVmByName("se-2"), nullptr);
    }
  }
  SEVMCreateProgress progress;
  // Default credentials are enough because progress queries are not checked against the account.
  ASSERT_TRUE(Call(&vCenterMgrService_Stub::GetSEVMCreateProgress, VIAdminCredentials(), &progress));
  ASSERT_EQ(progress.sevms_size(), 3);
  // All three attempts are recorded in order. The failed first one reads 0 and the successful
  // third reads 100.
  EXPECT_EQ(progress.sevms(0).progress(), 0);
  EXPECT_EQ(progress.sevms(2).progress(), 100);

  // Clearing disarms everything.
  InjectFault(CREATE_SE, 5);
  // A count of 0 with CLEAR_ALL_FAULTS disarms the CREATE_SE fault armed for 5 uses, so the very
  // next creation succeeds.
  InjectFault(CLEAR_ALL_FAULTS, 0);
  VICreateSEVMRsp after_clear;
  ASSERT_TRUE(Call(&vCenterMgrService_Stub::CreateSEVM, CreateRequest("se-9"), &after_clear));
  EXPECT_EQ(after_clear.status(), CORVEL_SUCCESS);
}

TEST_F(SimServiceTest, SeVmLifecycleAnswers) {
  VICreateSEVMRsp created;
  ASSERT_TRUE(Call(&vCenterMgrService_Stub::CreateSEVM, CreateRequest("se-a"), &created));
  ASSERT_EQ(created.status(), CORVEL_SUCCESS) << created.status_string();
  EXPECT_EQ(created.cloud_uuid(), kCloud);
  EXPECT_EQ(created.vcenter_url(), kUrl);
  const CorvelVMRuntime* vm = sim_->inventory().FindVmByName("se-a");
  ASSERT_NE(vm, nullptr);
  // The SE VM's uuid reported to the caller is the MAC of its first guest NIC.
  EXPECT_EQ(created.sevm_uuid(), vm->guest_nic(0).mac_addr());
  EXPECT_EQ(vm->vcenter_vm_type(), VMTYPE_SE_VM);
  EXPECT_EQ(vm->vcenter_rm_cookie(), "c1");
  const std::string mor = vm->managed_object_id();

  VICreateSEVMRsp duplicate;
  ASSERT_TRUE(Call(&vCenterMgrService_Stub::CreateSEVM, CreateRequest("se-a"), &duplicate));
  // The failure is reported in details for a second VM with the same name.
  EXPECT_EQ(duplicate.details(), SEVM_CREATE_FAIL_DUPLICATE_NAME);

  VISetMgmtIpSEVMReq ip;
  FillAdmin(ip.mutable_admin());
  // An arbitrary uuid. The answer echoes it back even though the VM's real uuid is a MAC, so the
  // VM is found by sevm_mor.
  ip.set_sevm_uuid("se-x");
  ip.set_sevm_mor(mor);
  ip.set_host_uuid(std::string("host-1-") + kCloud);
  ip.mutable_ip_params()->mutable_mgmt_ip()->mutable_ip_addr()->set_addr("10.0.0.77");
  ip.mutable_ip_params()->mutable_mgmt_ip()->set_mask(24);
  // The NIC to configure is named by its MAC.
  ip.add_vnic_macs(vm->guest_nic(0).mac_addr());
  VISetMgmtIpSEVMRsp ip_rsp;
  ASSERT_TRUE(Call(&vCenterMgrService_Stub::SetMgmtIpSEVM, ip, &ip_rsp));
  EXPECT_EQ(ip_rsp.status(), SEVM_SUCCESS) << ip_rsp.status_string();
  EXPECT_EQ(ip_rsp.sevm_uuid(), "se-x");
  EXPECT_EQ(ip_rsp.host_uuid(), std::string("host-1-") + kCloud);
  EXPECT_EQ(sim_->inventory().FindVm(mor)->guest_nic(0).guest_ip(0).ip_subnet(), "10.0.0.0");

  VIVMPowerChangeReq power;
  FillAdmin(power.mutable_admin());
  power.set_vm_mor(mor);
  // The action "powerOff" leaves the VM in "poweredOff". An unknown action such as "explode"
  // answers FAILURE.
  power.set_power_change_action("powerOff");
  VIVMPowerChangeRsp power_rsp;
  ASSERT_TRUE(Call(&vCenterMgrService_Stub::ChangeVMPowerState, power, &power_rsp));
  EXPECT_EQ(power_rsp.status(), CORVEL_SUCCESS);
  EXPECT_EQ(sim_->inventory().FindVm(mor)->powerstate(), "poweredOff");
  power.set_power_change_action("explode");
  ASSERT_TRUE(Call(&vCenterMgrService_Stub::ChangeVMPowerState, power, &power_rsp));
  EXPECT_EQ(power_rsp.status(), CORVEL_FAILURE);

  VIDeleteSEVMReq del;
  FillAdmin(del.mutable_admin());
  del.set_sevm_mor("vm-1");  // an ordinary VM is never deleted
  del.set_sevm_name("app-1");
  VIDeleteSEVMRsp refused;
  ASSERT_TRUE(Call(&vCenterMgrService_Stub::DeleteSEVM, del, &refused));
  // The refusal uses the SE VM status enum, not the CORVEL one.
  EXPECT_EQ(refused.status(), SEVM_DELETE_FAILURE);
  del.set_sevm_mor(mor);
  del.set_sevm_name("se-a");
  VIDeleteSEVMRsp deleted;
  ASSERT_TRUE(Call(&vCenterMgrService_Stub::DeleteSEVM, del, &deleted));
  EXPECT_EQ(deleted.status(), SEVM_SUCCESS);
  EXPECT_EQ(sim_->inventory().FindVm(mor), nullptr);
}

// The capacity figures the README states: one SE disk per 20 GiB of free datastore space in
// all, at most 64, and 8 when the inventory has no datastore.
TEST_F(SimServiceTest, SeDisksPerHostFollowTheFreeDatastoreSpace) {
  // Worked cases at 20 GiB per disk: 20 GiB − 1 byte gives 0 disks, 10 + 50 GiB gives 3, and 65 ×
  // 20 GiB is capped to 64.
  constexpr int64_t kGiB = int64_t{1} << 30;
  const struct {
    const char* name;
    std::vector<int64_t> free_space;
    int want_disks;
  } cases[] = {
      {"no datastore", {}, 8},
      {"just under one disk", {20 * kGiB - 1}, 0},
      {"exactly one disk", {20 * kGiB}, 1},
      {"space summed over datastores", {10 * kGiB, 50 * kGiB}, 3},
      {"capped", {64 * 20 * kGiB + 20 * kGiB}, 64},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Copies the served inventory and replaces only its datastores. Capacity equals free space, so
    // only the free space drives the disk count.
    SimInventory next = sim_->inventory().data();
    next.clear_datastores();
    for (size_t i = 0; i < c.free_space.size(); ++i) {
      VcenterDatastore* ds = next.add_datastores();
      ds->set_managed_object_id("datastore-" + std::to_string(i + 1));
      ds->set_datastore_name("ds-" + std::to_string(i + 1));
      ds->set_capacity(c.free_space[i]);
      ds->set_free_space(c.free_space[i]);
    }
    std::string error;
    ASSERT_TRUE(sim_->Reload(next, &error)) << error;
    QueryHostsCapabilityReq q;
    // The capacity query carries only a name and password, with no vCenter URL.
    q.mutable_admin()->set_name(kUser);
    q.mutable_admin()->set_password(kPassword);
    q.add_host_list()->set_uuid(std::string("host-1-") + kCloud);
    VcenterHostsCapabilityRsp cap;
    ASSERT_TRUE(Call(&vCenterMgrService_Stub::QueryHostsCapability, q, &cap));
    ASSERT_EQ(cap.host_list_size(), 1);
    EXPECT_EQ(cap.host_list(0).num_se_disk(), c.want_disks);
    // disk_ok is true exactly when at least one disk fits, so the "just under one disk" case also
    // checks that it turns false.
    EXPECT_EQ(cap.host_list(0).disk_ok(), c.want_disks > 0);
  }
}

TEST_F(SimServiceTest, CapacityAndDiagnostics) {
  QueryHostsCapabilityReq q;
  q.mutable_admin()->set_name(kUser);
  q.mutable_admin()->set_password(kPassword);
  // The management network is named by its cloud-suffixed uuid, like the hosts.
  q.set_se_mgmt_nw(std::string("network-1-") + kCloud);
  q.add_host_list()->set_uuid(std::string("host-2-") + kCloud);
  q.add_host_list()->set_uuid(std::string("host-99-") + kCloud);  // unknown: left out
  VcenterHostsCapabilityRsp cap;
  ASSERT_TRUE(Call(&vCenterMgrService_Stub::QueryHostsCapability, q, &cap));
  // A status of 0 is expected even though one requested host is unknown.
  ASSERT_EQ(cap.status(), 0);
  ASSERT_EQ(cap.host_list_size(), 1);
  EXPECT_EQ(cap.host_list(0).uuid(), std::string("host-2-") + kCloud);
  EXPECT_TRUE(cap.host_list(0).se_mgmt_ok());
  EXPECT_TRUE(cap.host_list(0).disk_ok());
  EXPECT_GT(cap.host_list(0).num_se_disk(), 0);

  VIPerformanceMonitorVM add;
  add.set_cloud_uuid(kCloud);
  auto* ivm = add.add_interested_vms();
  ivm->set_vm_mor("vm-3");
  ivm->set_vm_uuid(std::string("vm-3-") + kCloud);
  // Additions name hosts by MOR, yet GetInterestedHosts reports them by cloud-suffixed uuid.
  add.add_interested_hosts("host-2");
  Send(&vCenterMgrService_Stub::AddPerfMonitorVMs, add);
  InterestedHosts hosts;
  ASSERT_TRUE(Call(&vCenterMgrService_Stub::GetInterestedHosts, VIAdminCredentials(), &hosts));
  ASSERT_EQ(hosts.hosts_size(), 1);
  EXPECT_EQ(hosts.hosts(0).host_uuid(), std::string("host-2-") + kCloud);
  VIPerformanceMonitorVM remove = add;
  remove.set_interested_hosts(0, std::string("host-2-") + kCloud);  // removals name hosts by uuid
  // The removal also drops vm-3, so both the VM list and the cloud's host set end up empty.
  Send(&vCenterMgrService_Stub::RemovePerfMonitorVMs, remove);
  InterestedVMs vms;
  ASSERT_TRUE(Call(&vCenterMgrService_Stub::GetInterestedVMs, VIAdminCredentials(), &vms));
  EXPECT_EQ(vms.vms_size(), 0);
  // at() shows the cloud's monitor entry is kept after its hosts are removed; a missing entry
  // would throw.
  EXPECT_TRUE(sim_->service().perf_monitors().at(kCloud).hosts.empty());

  VIRetrieveEntityCounterReq counters_req;
  counters_req.set_mor("vm-3");
  EntityCounters counters, again;
  ASSERT_TRUE(Call(&vCenterMgrService_Stub::GetEntityCounters, counters_req, &counters));
  ASSERT_TRUE(Call(&vCenterMgrService_Stub::GetEntityCounters, counters_req, &again));
  EXPECT_GT(counters.counters_size(), 0);
  // Two queries for the same entity must produce byte-identical counters.
  EXPECT_EQ(counters.SerializeAsString(), again.SerializeAsString());
}

}  // namespace
}  // namespace vcmgr_sim
