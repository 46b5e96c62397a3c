// Several vCenters and datacenters served at once, over a real loopback connection: vc1 with
// datacenters dc-sim (3 hosts, 10 VMs) and dc-east (2 hosts, 5 VMs), and vc2 with dc-west
// (1 host, 3 VMs) and an account of its own. The generated datacenters reuse MORs (vm-1 is in
// each), as datacenters of different vCenters may.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "tools/vcmgr_sim/sim_test_fixture.h"

namespace vcmgr_sim {
namespace {

using testing::kCloud;
using testing::kPassword;
using testing::kUrl;
using testing::kUser;

// The second vCenter and its own password; kUrl2 serves only dc-west, while dc-sim and dc-east
// share kUrl and kPassword.
const char kUrl2[] = "vc2.sim.local";
const char kPassword2[] = "vc2-password";
// Cloud uuids for the monitors of dc-east and dc-west; dc-sim is watched under kCloud.
const char kEastCloud[] = "cloud-east";
const char kWestCloud[] = "cloud-west";

// Generates an inventory with the given host and VM counts, one cluster and two port groups, then
// points it at a vCenter address and account and renames its datacenter and MOR.
SimInventory Datacenter(const std::string& url, const std::string& password, const std::string& name,
                        const std::string& mor, int hosts, int vms) {
  GenerateSizes sizes;
  sizes.hosts = hosts;
  sizes.clusters = 1;
  sizes.vms = vms;
  sizes.pgs = 2;
  SimInventory inv;
  std::string error;
  // EXPECT rather than ASSERT, since gtest's ASSERT macros cannot be used in a function that
  // returns a value.
  EXPECT_TRUE(GenerateInventory(sizes, &inv, &error)) << error;
  inv.mutable_vcenter()->set_url(url);
  inv.mutable_vcenter()->set_password(password);
  inv.mutable_datacenter()->set_name(name);
  inv.mutable_datacenter()->set_managed_object_id(mor);
  // Each cluster's datacenter MOR is cleared, so no cluster names a datacenter other than the one
  // set above.
  for (auto& c : *inv.mutable_clusters()) c.clear_datacenter_managed_object_id();
  return inv;
}

class MultiVcenterTest : public testing::SimFixture {
 protected:
  void SetUp() override {
    // Filled before Boot() so the simulator serves them from the start. Their order fixes the
    // indices used below: inventory 1 is dc-east and 2 is dc-west, with 0 the fixture's dc-sim.
    // dc-west reuses datacenter-2, the MOR of dc-sim, under the other vCenter.
    more_inventories_.push_back(Datacenter(kUrl, kPassword, "dc-east", "datacenter-3", 2, 5));
    more_inventories_.push_back(Datacenter(kUrl2, kPassword2, "dc-west", "datacenter-2", 1, 3));
    Boot();
  }

  // A cloud: its vCenter, account and datacenter uuid.
  struct Cloud {
    std::string uuid;
    std::string url;
    std::string password;
    std::string dc_uuid;
  };
  // A dc_uuid is the datacenter MOR, a dash and the cloud uuid, the form validation returns (cloud
  // "c" on dc-east gives "datacenter-3-c"). main_ and west_ share the MOR datacenter-2 and differ
  // only by cloud.
  const Cloud main_{kCloud, kUrl, kPassword, std::string("datacenter-2-") + kCloud};
  const Cloud east_{kEastCloud, kUrl, kPassword, std::string("datacenter-3-") + kEastCloud};
  const Cloud west_{kWestCloud, kUrl2, kPassword2, std::string("datacenter-2-") + kWestCloud};

  // Every cloud logs in as kUser; only the address and the password differ.
  static void Fill(const Cloud& c, VIAdminCredentials* admin) {
    admin->set_vcenter_url(c.url);
    admin->set_name(kUser);
    admin->set_password(c.password);
  }

  // The start request for a VM or resource monitor of cloud `c`.
  VIVcenterMonitorReq Monitor(const Cloud& c) const {
    VIVcenterMonitorReq req;
    Fill(c, req.mutable_admin());
    req.set_cloud_uuid(c.uuid);
    req.set_dc_uuid(c.dc_uuid);
    return req;
  }

  // VM entries and hosts received so far, by the dc_uuid of their message.
  std::map<std::string, int> VmsByDatacenter(size_t from = 0) const {
    std::map<std::string, int> out;
    for (size_t i = from; i < receiver_.vm.size(); ++i) {
      out[receiver_.vm[i].dc_uuid()] += receiver_.vm[i].vm_notify_list_size();
    }
    return out;
  }
  std::map<std::string, int> HostsByDatacenter(size_t from = 0) const {
    std::map<std::string, int> out;
    for (size_t i = from; i < receiver_.resource.size(); ++i) {
      out[receiver_.resource[i].dc_uuid()] += receiver_.resource[i].host_notify_list_size();
    }
    return out;
  }
};

TEST_F(MultiVcenterTest, RequestsReachTheirVcenterAndDatacenter) {
  struct Case {
    const char* name;
    std::string url;
    std::string password;
    std::string datacenter;
    CORVEL_STATUS want;
    std::string want_dc_uuid;
  };
  // All cases use cloud "c". A wrong password, a datacenter of the other vCenter and an unserved
  // address each fail with their own status and return no dc uuid; vc2 is still found when its
  // address has a scheme, capitals and a path.
  const Case validations[] = {
      {"vc1, first datacenter", kUrl, kPassword, "dc-sim", CORVEL_SUCCESS, "datacenter-2-c"},
      {"vc1, second datacenter", kUrl, kPassword, "dc-east", CORVEL_SUCCESS, "datacenter-3-c"},
      {"vc2, address spelt otherwise", "https://VC2.sim.local/sdk", kPassword2, "dc-west", CORVEL_SUCCESS,
       "datacenter-2-c"},
      {"vc2 with the account of vc1", kUrl2, kPassword, "dc-west", CORVEL_BAD_CREDENTIALS, ""},
      {"vc1 asked for the datacenter of vc2", kUrl, kPassword, "dc-west", CORVEL_DC_REQUIRED, ""},
      {"a vCenter nobody serves", "vc3.sim.local", kPassword, "dc-sim", CORVEL_CONN_FAILURE, ""},
  };
  for (const Case& c : validations) {
    SCOPED_TRACE(std::string("validation: ") + c.name);
    VIValidateVcenterReq req;
    req.mutable_admin()->set_vcenter_url(c.url);
    req.mutable_admin()->set_name(kUser);
    req.mutable_admin()->set_password(c.password);
    req.set_cloud_uuid("c");
    req.set_datacenter(c.datacenter);
    VIValidateVcenterRsp rsp;
    // The ASSERT only checks that the RPC went through; the status inside the answer is checked
    // next.
    ASSERT_TRUE(Call(&vCenterMgrService_Stub::ValidateVcenter, req, &rsp));
    EXPECT_EQ(rsp.status(), c.want) << rsp.response_string();
    EXPECT_EQ(rsp.discovery_dc_uuid(), c.want_dc_uuid);
  }

  // Discovery names the datacenter by the uuid validation gave; the host count tells which
  // datacenter answered.
  const struct {
    const char* name;
    std::string url;
    std::string password;
    std::string datacenter;
    CORVEL_STATUS want;
    int hosts;
  } listings[] = {
      {"vc1, first datacenter", kUrl, kPassword, "datacenter-2-c", CORVEL_SUCCESS, 3},
      {"vc1, second datacenter", kUrl, kPassword, "datacenter-3-c", CORVEL_SUCCESS, 2},
      {"vc2", kUrl2, kPassword2, "datacenter-2-c", CORVEL_SUCCESS, 1},
      {"vc2 has no datacenter-3", kUrl2, kPassword2, "datacenter-3-c", CORVEL_DC_REQUIRED, 0},
      {"a vCenter nobody serves", "vc3.sim.local", kPassword, "datacenter-2-c", CORVEL_CONN_FAILURE, 0},
  };
  // vc2 serves only datacenter-2 (dc-west), so datacenter-3-c, which vc1 has, is refused there
  // with no hosts.
  for (const auto& c : listings) {
    SCOPED_TRACE(std::string("hosts: ") + c.name);
    VIGetHostReq req;
    req.mutable_admin()->set_vcenter_url(c.url);
    req.mutable_admin()->set_name(kUser);
    req.mutable_admin()->set_password(c.password);
    req.set_cloud_uuid("c");
    req.set_datacenter(c.datacenter);
    VIGetHostRsp rsp;
    ASSERT_TRUE(Call(&vCenterMgrService_Stub::GetHosts, req, &rsp));
    EXPECT_EQ(rsp.status(), c.want) << rsp.status_string();
    EXPECT_EQ(rsp.host_list_size(), c.hosts);
  }

  // A login lists every datacenter of its vCenter.
  VcenterLogin login;
  // vc1 lists dc-sim and then dc-east; dc-west belongs to vc2 and must not appear.
  login.set_vcenter_url(kUrl);
  login.set_username(kUser);
  login.set_password(kPassword);
  VcenterLoginRsp rsp;
  ASSERT_TRUE(Call(&vCenterMgrService_Stub::VerifyLogin, login, &rsp));
  ASSERT_EQ(rsp.status(), CORVEL_SUCCESS) << rsp.status_string();
  ASSERT_EQ(rsp.datacenters_size(), 2);
  EXPECT_EQ(rsp.datacenters(0).name(), "dc-sim");
  EXPECT_EQ(rsp.datacenters(1).name(), "dc-east");
}

TEST_F(MultiVcenterTest, MonitorsAndChangesStayWithTheirDatacenter) {
  // Six monitors: one VM and one resource monitor for each of the three clouds.
  for (const Cloud* c : {&main_, &east_, &west_}) {
    Send(&vCenterMgrService_Stub::StartGlobalVMNotif, Monitor(*c));
    Send(&vCenterMgrService_Stub::StartGlobalResourceNotif, Monitor(*c));
  }
  // The resynchronisations together must give 10, 5 and 3 VMs and 3, 2 and 1 hosts. Counts are
  // summed over batches, so RunUntil waits until every batch has arrived and nothing is attributed
  // to the wrong datacenter.
  const std::map<std::string, int> want_vms{{main_.dc_uuid, 10}, {east_.dc_uuid, 5}, {west_.dc_uuid, 3}};
  const std::map<std::string, int> want_hosts{{main_.dc_uuid, 3}, {east_.dc_uuid, 2}, {west_.dc_uuid, 1}};
  ASSERT_TRUE(RunUntil([&] { return VmsByDatacenter() == want_vms && HostsByDatacenter() == want_hosts; }))
      << VmsByDatacenter().size() << " datacenters";
  for (const auto& m : receiver_.vm) {
    // Messages for dc-west carry vc2's address; all others carry vc1's.
    EXPECT_EQ(m.vcenter_url(), m.dc_uuid() == west_.dc_uuid ? kUrl2 : kUrl);
    // Each VM entry names the same datacenter as the message that carries it.
    for (const auto& e : m.vm_notify_list()) EXPECT_EQ(e.vm_info().vcenter_datacenter_uuid(), m.dc_uuid());
  }
  ASSERT_TRUE(Flush());

  // A request that names no datacenter goes to the one its cloud was served from: vm-1 of
  // dc-east, not the vm-1 of dc-sim.
  ASSERT_EQ(sim_->inventories().at(0).FindVm("vm-1")->powerstate(), "poweredOn");
  ASSERT_EQ(sim_->inventories().at(1).FindVm("vm-1")->powerstate(), "poweredOn");
  VIVMPowerChangeReq power;
  Fill(east_, power.mutable_admin());
  power.set_cloud_uuid(east_.uuid);
  power.set_vm_mor("vm-1");
  power.set_power_change_action("powerOff");
  VIVMPowerChangeRsp powered;
  // Counting from vm_before, the power change must yield exactly one VM entry, for dc-east.
  size_t vm_before = receiver_.vm.size();
  ASSERT_TRUE(Call(&vCenterMgrService_Stub::ChangeVMPowerState, power, &powered));
  ASSERT_EQ(powered.status(), CORVEL_SUCCESS);
  EXPECT_EQ(sim_->inventories().at(1).FindVm("vm-1")->powerstate(), "poweredOff");
  EXPECT_EQ(sim_->inventories().at(0).FindVm("vm-1")->powerstate(), "poweredOn");
  ASSERT_TRUE(Flush());
  EXPECT_EQ(VmsByDatacenter(vm_before), (std::map<std::string, int>{{east_.dc_uuid, 1}}));

  // The file of dc-east changes (SIGUSR1): a VM leaves and a host is renamed. Only the monitors
  // of dc-east hear of it.
  SimInventory next = sim_->inventories().at(1).data();
  // Dropping the last VM should give one "leave" entry, and renaming the first host one host
  // entry.
  next.mutable_vms()->RemoveLast();
  next.mutable_hosts(0)->set_name("esx-renamed");
  vm_before = receiver_.vm.size();
  const size_t res_before = receiver_.resource.size();
  std::string error;
  // Reloads inventory 1 (dc-east) with the edited copy.
  ASSERT_TRUE(sim_->Reload(1, std::move(next), &error)) << error;
  ASSERT_TRUE(Flush());
  EXPECT_EQ(VmsByDatacenter(vm_before), (std::map<std::string, int>{{east_.dc_uuid, 1}}));
  EXPECT_EQ(HostsByDatacenter(res_before), (std::map<std::string, int>{{east_.dc_uuid, 1}}));
  EXPECT_EQ(receiver_.vm.back().vm_notify_list(0).operation(), "leave");
  // dc-sim still has its 10 VMs and dc-west its 3: the reload touched no other datacenter.
  EXPECT_EQ(sim_->inventories().at(0).data().vms_size(), 10);
  EXPECT_EQ(sim_->inventories().at(2).data().vms_size(), 3);

  // A reload that would make dc-east a second dc-sim is refused and changes nothing.
  SimInventory clash = sim_->inventories().at(1).data();
  clash.mutable_datacenter()->set_name("dc-sim");
  EXPECT_FALSE(sim_->Reload(1, std::move(clash), &error));
  // Only the first 40 characters of the error are compared, a fixed prefix naming the field and
  // the clashing name.
  EXPECT_EQ(error.compare(0, 40, "datacenter.name: 'dc-sim' is served alre"), 0) << error;
  // The refused reload leaves inventory 1 with its old name.
  EXPECT_EQ(sim_->inventories().at(1).datacenter().name(), "dc-east");
}

}  // namespace
}  // namespace vcmgr_sim
