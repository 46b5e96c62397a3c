// VMs followed by other services: sent to the performance monitor with their hosts and kept
// per datacenter.
#include "controller/vinfra/corvel/corvel_se_test_fixture.h"

namespace {

using corvel_test::SeId;

// One vCenter and datacenter with two hosts. vm-1 and vm-2 run on host-1 and vm-3 on host-2; each
// VM's host field holds the host's uuid.
class InterestedVMsTest : public corvel_test::SeRoadFixture {
 protected:
  void SetUp() override {
    SeRoadFixture::SetUp();
    CorvelVcenterRuntime vc;
    vc.set_uuid(corvel_test::kSeCloud);
    vc.set_vcenter_url(corvel_test::kSeUrl);
    CorvelDCRuntime dc;
    dc.set_uuid(corvel_test::kSeDc);
    dc.set_vcenter_uuid(corvel_test::kSeCloud);
    CorvelHostRuntime h1 = Host("host-1");
    CorvelHostRuntime h2 = Host("host-2");
    Put({&vc, &dc, &h1, &h2});
    for (const auto& [vm, host] : std::vector<std::pair<std::string, std::string>>{
             {"vm-1", "host-1"}, {"vm-2", "host-1"}, {"vm-3", "host-2"}}) {
      CorvelVMRuntime rec;
      rec.set_uuid(SeId(vm));
      rec.set_name(vm);
      rec.set_managed_object_id(vm);
      rec.set_host(SeId(host));
      rec.set_cloud_uuid(corvel_test::kSeCloud);
      rec.set_vcenter_datacenter_uuid(corvel_test::kSeDc);
      Put(rec);
    }
  }

  // Returns how many times the completion closure ran before the call returned; the tests expect 1
  // on every path, including those that send nothing.
  int Send(bool add, const std::vector<std::string>& mors) {
    VIInterestedVMs req;
    for (const auto& m : mors) req.add_vm_uuids(SeId(m));
    VoidResponse rsp;
    int completed = 0;
    auto* done = Done(&completed);
    if (add) {
      service_->VIAddInterestedVMs(nullptr, &req, &rsp, done);
    } else {
      service_->VIDelInterestedVMs(nullptr, &req, &rsp, done);
    }
    return completed;
  }
  // NewCallback yields a one-shot closure over `n`.
  static google::protobuf::Closure* Done(int* n) { return google::protobuf::NewCallback(&Bump, n); }

  std::vector<std::string> InterestedHosts() {
    std::vector<std::string> out;
    auto dc = Get<CorvelDCRuntime>(corvel_test::kSeDc);
    for (const auto& e : dc->interested_hosts()) {
      out.push_back(e.interested_uuid());
    }
    return out;
  }
};

TEST_F(InterestedVMsTest, AddedVMsAreSentWithTheirHostsAndRecorded) {
  // vm-404 is unknown and is passed over. The call goes on because the first VM, vm-1, is found.
  EXPECT_EQ(Send(true, {"vm-1", "vm-404", "vm-2"}), 1);
  auto calls = mgr_.CallsOf("AddPerfMonitorVMs");
  ASSERT_EQ(calls.size(), 1u);
  const auto& req = mgr_.RequestOf<VIPerformanceMonitorVM>(calls[0]);
  EXPECT_EQ(req.admin().vcenter_url(), corvel_test::kSeUrl);
  EXPECT_EQ(req.datacenter(), corvel_test::kSeDc);
  EXPECT_EQ(req.cloud_uuid(), corvel_test::kSeCloud);
  ASSERT_EQ(req.interested_vms_size(), 2);
  EXPECT_EQ(req.interested_vms(1).vm_mor(), "vm-2");
  // One host entry per VM, duplicates kept.
  ASSERT_EQ(req.interested_hosts_size(), 2);
  EXPECT_EQ(req.interested_hosts(0), "host-1");
  EXPECT_EQ(req.interested_hosts(1), "host-1");
  auto dc = Get<CorvelDCRuntime>(corvel_test::kSeDc);
  ASSERT_EQ(dc->interested_vms_size(), 2);
  EXPECT_EQ(InterestedHosts(), std::vector<std::string>{SeId("host-1")});

  // A request whose first VM is unknown, or that names none, changes and sends nothing.
  EXPECT_EQ(Send(true, {"vm-404", "vm-3"}), 1);
  EXPECT_EQ(Send(true, {}), 1);
  EXPECT_EQ(mgr_.Count("AddPerfMonitorVMs"), 1u);
  EXPECT_EQ(Get<CorvelDCRuntime>(corvel_test::kSeDc)->interested_vms_size(), 2);
}

TEST_F(InterestedVMsTest, AHostLeavesWithItsLastInterestedVM) {
  Send(true, {"vm-1", "vm-2", "vm-3"});
  // The host is kept because vm-2, not in this request, still runs on host-1. The remove call is
  // still sent, with no hosts.
  Send(false, {"vm-1"});  // vm-2 still runs on host-1
  auto calls = mgr_.CallsOf("RemovePerfMonitorVMs");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(mgr_.RequestOf<VIPerformanceMonitorVM>(calls[0]).interested_hosts_size(), 0);
  EXPECT_EQ(Get<CorvelDCRuntime>(corvel_test::kSeDc)->interested_vms_size(), 2);
  EXPECT_EQ(InterestedHosts().size(), 2u);

  // Both VMs are being removed, so neither counts as keeping its host; both hosts leave in one
  // call.
  Send(false, {"vm-2", "vm-3"});  // the last VMs of both hosts, in one request
  calls = mgr_.CallsOf("RemovePerfMonitorVMs");
  ASSERT_EQ(calls.size(), 2u);
  const auto& req = mgr_.RequestOf<VIPerformanceMonitorVM>(calls[1]);
  ASSERT_EQ(req.interested_hosts_size(), 2);
  EXPECT_EQ(req.interested_hosts(0), SeId("host-1"));  // the host uuid, not its reference
  EXPECT_EQ(req.interested_hosts(1), SeId("host-2"));
  EXPECT_TRUE(InterestedHosts().empty());
  EXPECT_EQ(Get<CorvelDCRuntime>(corvel_test::kSeDc)->interested_vms_size(), 0);
}

}  // namespace
