// Host capacity answers: the forwarded query, per-host verdicts and figures, both modes, and
// failures of the vCenter manager.
#include "controller/vinfra/corvel/corvel_se_test_fixture.h"

namespace {

using corvel_test::SeId;
using Call = corvel_test::ServedCall<QueryHostsCapabilityReq, QueryHostsCapabilityRsp>;

// Fixture for capacity queries on one cloud. Each test stores host and VM runtimes with Put,
// serves a query, then plays the vCenter manager's side through mgr_ before reading the call's
// completion count and response.
class CapacityTest : public corvel_test::SeRoadFixture {
 protected:
  void SetUp() override {
    SeRoadFixture::SetUp();
    // Registers kSeCloud after the base setup so the request's cloud_uuid resolves; a cloud that
    // is not registered is answered with SYSERR_FAILURE without asking the manager, as the last
    // failure case shows.
    AddCloud();
  }

  // The default 2 vCPUs and 4096 MB give the first test's figures: 2 x 2100 MHz = 4200 MHz per SE
  // and 64000 / 4096 = 15. The cookie and obj_uuid are fixed so asynchronous reports can be
  // matched against them.
  Call* Query(bool async, int num_cpu = 2, int64_t memory = 4096) {
    Call* call = NewCall<QueryHostsCapabilityReq, QueryHostsCapabilityRsp>();
    call->request.set_cloud_uuid(corvel_test::kSeCloud);
    call->request.set_se_grp_uuid("seg-1");
    call->request.set_num_cpu(num_cpu);
    call->request.set_memory(memory);
    call->request.set_async(async);
    call->request.set_cookie("ck-1");
    call->request.set_obj_uuid("obj-1");
    // The served call's completion is only observed through call->completed, which lets tests show
    // whether the answer waited for the manager.
    service_->VIQueryHostsCapability(nullptr, &call->request, &call->response, Done(call));
    return call;
  }

  // Answers the pending capacity query with `hosts` (mor, cpu_used) on the management network.
  void Answer(const std::vector<std::pair<std::string, int>>& hosts, int num_se_disk = 8) {
    // The assertion fails the test when no QueryHostsCapability call is pending. Every listed host
    // is marked disk-ok and management-ok with the same disk figure, so each verdict depends only
    // on the stored runtimes and the request.
    ASSERT_TRUE(mgr_.Answer<VcenterHostsCapabilityRsp>(
        "QueryHostsCapability", [&](VcenterHostsCapabilityRsp* r) {
          r->set_status(0);
          r->set_se_mgmt_nw(SeId("network-11"));
          for (const auto& [mor, cpu_used] : hosts) {
            auto* e = r->add_host_list();
            e->set_uuid(SeId(mor));
            e->set_name("esx-" + mor);
            e->set_cpu_used(cpu_used);
            e->set_num_se_disk(num_se_disk);
            e->set_disk_ok(true);
            e->set_se_mgmt_ok(true);
          }
        }));
    // Lets the service process the manager's answer, so the served call is completed or the report
    // is sent before the test reads it.
    corvel_test::Drain(io_);
  }

  // Returns nullptr when the id is absent, which lets a test assert that a host was left out of
  // the answer.
  static const HostInfo* Find(const QueryHostsCapabilityRsp& rsp, const std::string& mor) {
    for (const auto& h : rsp.host_list()) {
      if (h.uuid() == SeId(mor)) return &h;
    }
    return nullptr;
  }
};

TEST_F(CapacityTest, SynchronousAnswerWaitsForTheManagerAndSizesEachHost) {
  // 16 x 2100 MHz is 33600 MHz; reserving two cores (4200 MHz) leaves the 29400 MHz used below.
  CorvelHostRuntime usable = Host("host-1");  // 16 x 2100 MHz, 64 GB
  CorvelVMRuntime se_off;  // a powered-off SE VM still counts
  se_off.set_uuid(SeId("vm-5"));
  se_off.set_vcenter_vm_type(VMTYPE_SE_VM);
  se_off.set_powerstate("poweredOff");
  se_off.set_num_cpu(4);
  se_off.set_memory(8192);
  se_off.set_cpu_reservation(1000);
  CorvelVMRuntime plain_off;  // a powered-off ordinary VM does not
  plain_off.set_uuid(SeId("vm-6"));
  plain_off.set_powerstate("poweredOff");
  plain_off.set_num_cpu(32);
  plain_off.set_memory(60000);
  // Only host-1 lists the two VMs, so only its figures can be affected by them.
  usable.add_vm_uuids(se_off.uuid());
  usable.add_vm_uuids(plain_off.uuid());
  CorvelHostRuntime banned = Host("host-2");
  banned.set_maintenance_mode(true);
  banned.set_quarantined(true);
  CorvelHostRuntime no_clock = Host("host-3");
  // With a zero clock there is no CPU to divide, so the host is refused on CPU and offers zero
  // SEs.
  no_clock.set_cpu_hz(0);
  CorvelHostRuntime no_mgmt = Host("host-4");
  // Without network uuids, host-4 no longer carries network-11, the management network the manager
  // names.
  no_mgmt.clear_network_uuids();
  Put({&usable, &banned, &no_clock, &no_mgmt, &se_off, &plain_off});

  Call* call = Query(false);
  // Drained first, so a completion count of zero shows the synchronous mode does not answer from
  // the stored runtimes alone.
  corvel_test::Drain(io_);
  EXPECT_EQ(call->completed, 0);  // open until the manager answers
  auto* sent = mgr_.Pending("QueryHostsCapability");
  ASSERT_NE(sent, nullptr);
  const auto& fwd = mgr_.RequestOf<QueryHostsCapabilityReq>(sent);
  EXPECT_EQ(fwd.se_mgmt_nw(), SeId("network-11"));
  EXPECT_EQ(fwd.admin().name(), corvel_test::kSeUser);
  EXPECT_EQ(fwd.datacenter(), corvel_test::kSeDc);
  EXPECT_EQ(fwd.ovf_path().substr(fwd.ovf_path().size() - 3), "ova");

  // host-unknown has no stored runtime, unlike the four hosts put above.
  Answer({{"host-1", 0}, {"host-2", 0}, {"host-3", 0}, {"host-4", 0}, {"host-unknown", 0}});
  ASSERT_EQ(call->completed, 1);
  const QueryHostsCapabilityRsp& rsp = call->response;
  EXPECT_EQ(rsp.status(), 0);
  EXPECT_EQ(rsp.host_list_size(), 4);  // the unknown host is left out
  EXPECT_EQ(Find(rsp, "host-unknown"), nullptr);

  const HostInfo* h1 = Find(rsp, "host-1");
  ASSERT_NE(h1, nullptr);
  EXPECT_TRUE(h1->resource_ok());
  EXPECT_EQ(h1->reason_str(), "SUCCESS");
  // 29400 MHz usable after two reserved cores; 2 vCPUs asked plus 1000 MHz reserved by the SE.
  // CPU: (29400 - 1000) / 4200 = 6; memory: (64000 - 0) / 4096 = 15; disk 8.
  EXPECT_EQ(h1->num_se_possible(), 6);
  // vCPUs 4 / 16 threads = 25 % (x3) + memory 8192 / 61035 MiB = 13 %.
  EXPECT_EQ(h1->host_resource_scale(), 88);
  EXPECT_EQ(h1->mgmt_nw_uuid(), SeId("network-11"));

  const HostInfo* h2 = Find(rsp, "host-2");
  ASSERT_NE(h2, nullptr);
  EXPECT_FALSE(h2->resource_ok());
  // Both reasons follow one "Host : <name>" prefix, joined with " , ", with maintenance mode
  // before Quarantined.
  EXPECT_EQ(h2->reason_str(), "Host : esx-host-2 , in maintenance mode , Quarantined");

  const HostInfo* h3 = Find(rsp, "host-3");
  ASSERT_NE(h3, nullptr);
  EXPECT_FALSE(h3->resource_ok());
  EXPECT_FALSE(h3->cpu_ok());
  EXPECT_EQ(h3->num_se_possible(), 0);

  const HostInfo* h4 = Find(rsp, "host-4");
  ASSERT_NE(h4, nullptr);
  EXPECT_EQ(h4->reason_str(),
            "Host : esx-host-4 Management Network for Service Engine not present");
}

TEST_F(CapacityTest, ReservationRoundsUpToWholeCoresAndNumbersFollowTheRequest) {
  CorvelHostRuntime h = Host("host-1");
  h.set_num_cpu_threads(10);
  // 25000 MHz over 10 threads is 2500 MHz each. The 3125 MHz reservation rounds up to two whole
  // threads (5000 MHz), leaving 20000 MHz, and 2 vCPUs cost 2 x 2500 = 5000 MHz.
  h.set_cpu_hz(2500000000);  // 25000 MHz, 3125 reserved -> 5000 -> 20000 usable
  Put(h);
  struct Case {
    int cpu;
    int64_t mem;
    int disk;
    int expected;
  } cases[] = {
      {2, 0, 64, 4},        // 20000 / 5000
      {0, 16000, 64, 4},    // 64000 / 16000
      {0, 0, 3, 3},         // neither asked: the disk's figure
      {2, 4096, 0, 0},      // no disk room, though resources are fine
      {1, 1000, 5, 5},      // the smallest of 8, 64 and 5
  };
  // Each case serves a fresh query answered with its own disk figure. The expected count is the
  // smallest of the CPU, memory and disk figures, and a resource that is not asked for does not
  // limit it.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.cpu) + " vCPU " + std::to_string(c.mem) + " MB");
    Call* call = Query(false, c.cpu, c.mem);
    Answer({{"host-1", 0}}, c.disk);
    ASSERT_EQ(call->completed, 1);
    ASSERT_EQ(call->response.host_list_size(), 1);
    EXPECT_TRUE(call->response.host_list(0).resource_ok());
    EXPECT_EQ(call->response.host_list(0).num_se_possible(), c.expected);
  }
  // Asking for more CPU than is left names both figures.
  Call* big = Query(false, 9, 0);
  Answer({{"host-1", 0}});
  // 9 vCPUs x 2500 MHz = 22500 MHz, which is more than the 20000 MHz usable.
  EXPECT_EQ(big->response.host_list(0).reason_str(),
            "Host : esx-host-1 Current Host CPU 22500 MHz Total Host CPU : 20000 MHz");
}

TEST_F(CapacityTest, CreationsInProgressRejectAHostOnlyAmongMoreThanFour) {
  for (const char* mor : {"host-1", "host-2", "host-3", "host-4", "host-5"}) Put(Host(mor));
  Call* five = Query(false);
  // cpu_used 2 on host-1 stands for creations in progress; with five hosts in the answer, that
  // alone refuses host-1.
  Answer({{"host-1", 2}, {"host-2", 0}, {"host-3", 0}, {"host-4", 0}, {"host-5", 0}});
  EXPECT_EQ(Find(five->response, "host-1")->reason_str(),
            "Host : esx-host-1 Maximum number of parallel SE Creation limit reached ");
  Call* four = Query(false);
  Answer({{"host-1", 2}, {"host-2", 0}, {"host-3", 0}, {"host-4", 0}});
  const HostInfo* h1 = Find(four->response, "host-1");
  EXPECT_TRUE(h1->resource_ok());
  // The two vCPUs in progress count against it: 6 SEs of 2 vCPUs fit where an idle host takes 7.
  EXPECT_EQ(h1->num_se_possible(), 6);
  // An idle host gets 29400 / 4200 = 7, while host-1 loses 2 x 2100 MHz: 25200 / 4200 = 6.
  EXPECT_EQ(Find(four->response, "host-2")->num_se_possible(), 7);
}

TEST_F(CapacityTest, AsynchronousModeAnswersAtOnceAndReportsTheList) {
  Put(Host("host-1"));
  Call* call = Query(true);
  // In asynchronous mode the served call completes with status 0 before the manager has answered.
  EXPECT_EQ(call->completed, 1);
  EXPECT_EQ(call->response.status(), 0);
  Answer({{"host-1", 0}});
  auto reports = Reports<QueryHostsCapabilityRsp>("ReportHostsCapability");
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].status(), 0);
  EXPECT_EQ(reports[0].cookie(), "ck-1");
  EXPECT_EQ(reports[0].obj_uuid(), "obj-1");
  ASSERT_EQ(reports[0].host_list_size(), 1);
  EXPECT_TRUE(reports[0].host_list(0).resource_ok());
  // The later report does not complete the served call a second time.
  EXPECT_EQ(call->completed, 1);
}

TEST_F(CapacityTest, IgnoringTheManagerEvaluatesTheRequestHostsAsIdle) {
  Put(Host("host-1"));
  Call* call = NewCall<QueryHostsCapabilityReq, QueryHostsCapabilityRsp>();
  call->request.set_cloud_uuid(corvel_test::kSeCloud);
  // With the manager skipped, the hosts come from the request itself rather than from the
  // manager's list.
  call->request.set_ignore_vcenter_query(true);
  call->request.add_host_list()->set_uuid(SeId("host-1"));
  service_->VIQueryHostsCapability(nullptr, &call->request, &call->response, Done(call));
  EXPECT_EQ(mgr_.Count("QueryHostsCapability"), 0u);
  ASSERT_EQ(call->completed, 1);
  ASSERT_EQ(call->response.host_list_size(), 1);
  EXPECT_EQ(call->response.host_list(0).num_se_possible(), 2);
}

TEST_F(CapacityTest, FailuresAnswerWithoutAHostList) {
  Put(Host("host-1"));
  // Synchronous: a lost link and a manager error both answer 1.
  Call* lost = Query(false);
  // Simulates a lost link: the pending manager call fails instead of being answered.
  ASSERT_TRUE(mgr_.FailPending("QueryHostsCapability"));
  corvel_test::Drain(io_);
  ASSERT_EQ(lost->completed, 1);
  EXPECT_EQ(lost->response.status(), SYSERR_FAILURE);
  EXPECT_EQ(lost->response.host_list_size(), 0);
  Call* refused = Query(false);
  ASSERT_TRUE(mgr_.Answer<VcenterHostsCapabilityRsp>("QueryHostsCapability",
                                                      [](VcenterHostsCapabilityRsp* r) {
                                                        r->set_status(7);
                                                        r->set_status_string("no vCenter");
                                                      }));
  EXPECT_EQ(refused->response.status(), SYSERR_FAILURE);
  // In synchronous mode the manager's status string is passed through, while the status becomes
  // SYSERR_FAILURE.
  EXPECT_EQ(refused->response.status_string(), "no vCenter");

  // Asynchronous: 7 becomes the connection failure, a lost link a plain failure.
  Query(true);
  ASSERT_TRUE(mgr_.Answer<VcenterHostsCapabilityRsp>(
      "QueryHostsCapability", [](VcenterHostsCapabilityRsp* r) { r->set_status(7); }));
  Query(true);
  ASSERT_TRUE(mgr_.FailPending("QueryHostsCapability"));
  auto reports = Reports<QueryHostsCapabilityRsp>("ReportHostsCapability");
  ASSERT_EQ(reports.size(), 2u);
  // Reports come in query order: manager status 7 maps to the connection failure, and the lost
  // link maps to a plain failure.
  EXPECT_EQ(reports[0].status(), SYSERR_CORVEL_SEVM_VCENTER_CONN_FAIL);
  EXPECT_EQ(reports[1].status(), SYSERR_FAILURE);
  EXPECT_EQ(reports[1].cookie(), "ck-1");

  // An unknown cloud answers 1 without asking the manager.
  Call* unknown = NewCall<QueryHostsCapabilityReq, QueryHostsCapabilityRsp>();
  unknown->request.set_cloud_uuid("cloud-nowhere");
  // Counted before the call so the check below shows that no new manager call was made.
  const size_t asked = mgr_.Count("QueryHostsCapability");
  service_->VIQueryHostsCapability(nullptr, &unknown->request, &unknown->response, Done(unknown));
  EXPECT_EQ(unknown->completed, 1);
  EXPECT_EQ(unknown->response.status(), SYSERR_FAILURE);
  EXPECT_EQ(mgr_.Count("QueryHostsCapability"), asked);
}

TEST_F(CapacityTest, FaultsRejectHostsInTheirFixedOrder) {
  Put(Host("host-1"));
  // Faults are inserted with access before power, yet the reason below lists Powered Down first,
  // so the reasons follow a fixed order rather than insertion order.
  for (FAULT_API_TYPE api : {HOST_CTLR_ACCESS_ERR, HOST_PWR_STATE_ERR}) {
    VIFaultInjection f;
    f.set_api(api);
    f.set_count(1);
    service_->InsertFault(f);
  }
  Call* call = Query(false);
  Answer({{"host-1", 0}});
  EXPECT_EQ(call->response.host_list(0).reason_str(),
            "Host : esx-host-1 , Powered Down , not accessible from Kyv Controller");
  Call* again = Query(false);  // each fault fired once
  Answer({{"host-1", 0}});
  EXPECT_TRUE(again->response.host_list(0).resource_ok());
}

}  // namespace
