// SE VM creation: refusals, the request sent to the vCenter manager, the limit of creations in
// flight, and what each answer leaves behind (host counters, reports, quarantine).
#include "controller/vinfra/corvel/corvel_se_lifecycle.h"
#include "controller/vinfra/corvel/corvel_se_test_fixture.h"

namespace {

using corvel_test::SeId;
using Call = corvel_test::ServedCall<VICreateSEReq, VICreateSERsp>;

// Pins the status-to-Syserr table: statuses 1 to 35 map by adding 8000 (24 becomes 8024). The
// three statuses after them have their own codes. Anything else, including 0 and negatives, gets
// SYSERR_CORVEL_SEVM_CREATE_FAILURE.
TEST(SeStatusTest, EveryFailureMapsToAFailingSyserr) {
  for (int status = 1; status <= 35; ++status) {
    SCOPED_TRACE(status);
    // 27 lies inside the offset range but is not checked. CorvelSeStatusSyserr sends any in-range
    // status whose sum is not a valid Syserr on to the switch, where it takes the default.
    if (status == 27) continue;  // no such status
    EXPECT_EQ(CorvelSeStatusSyserr(status), 8000 + status);
  }
  EXPECT_EQ(CorvelSeStatusSyserr(36), SYSERR_CORVEL_SEVM_VNIC_FAILURE);
  EXPECT_EQ(CorvelSeStatusSyserr(37), SYSERR_CORVEL_SEVM_SET_MGMT_IP_FAILED);
  EXPECT_EQ(CorvelSeStatusSyserr(38), SYSERR_CORVEL_LOGIN_FAIL_USER_CREDENTIALS);
  for (int64_t odd : {0, -1, 39, 1000}) {
    SCOPED_TRACE(odd);
    EXPECT_EQ(CorvelSeStatusSyserr(odd), SYSERR_CORVEL_SEVM_CREATE_FAILURE);
  }
  // CorvelSeFailureStatus keeps a real failure status. It swaps success, or a value outside
  // VCENTER_MGR_STATUS, for the fallback, so a failed creation is never reported as a success.
  EXPECT_EQ(CorvelSeFailureStatus(SEVM_SUCCESS, SEVM_CREATE_FAILURE), SEVM_CREATE_FAILURE);
  EXPECT_EQ(CorvelSeFailureStatus(0, SEVM_CREATE_FAILURE), SEVM_CREATE_FAILURE);
  EXPECT_EQ(CorvelSeFailureStatus(SEVM_CREATE_NO_HOST, SEVM_CREATE_FAILURE), SEVM_CREATE_NO_HOST);
}

// Every test here starts with the cloud added and one stored host, host-1, which Request names by
// default.
class CreateTest : public corvel_test::SeRoadFixture {
 protected:
  void SetUp() override {
    SeRoadFixture::SetUp();
    AddCloud();
    Put(Host("host-1"));
  }

  // Builds a creation request whose cookie is "ck-" plus the name, so "se-1" gives "ck-se-1".
  // TheRequestCarriesTheCompletedParameters shows this base vcenter_internal string after the
  // service has extended it for sending.
  static VICreateSEReq Request(const std::string& name, const std::string& host_mor = "host-1") {
    VICreateSEReq req;
    req.set_cloud_uuid(corvel_test::kSeCloud);
    req.set_cookie("ck-" + name);
    req.set_se_grp_uuid("seg-1");
    req.set_tenant_uuid("admin");
    req.mutable_se_params()->set_sevm_name(name);
    req.mutable_se_params()->set_vcenter_host(host_mor);
    req.mutable_se_params()->set_vcenter_internal("KYVSETYPE:NETWORK_ADMIN,KYVRMCOOKIE");
    return req;
  }

  // Serves VICreateSE with Done(call) as the closure. The returned call shows whether the answer
  // came (completed) and what it held; refusals are answered before this returns.
  Call* Create(const VICreateSEReq& req) {
    Call* call = NewCall<VICreateSEReq, VICreateSERsp>();
    call->request = req;
    service_->VICreateSE(nullptr, &call->request, &call->response, Done(call));
    return call;
  }

  void AnswerCreate(CORVEL_STATUS status, const std::string& sevm_uuid, int details = 0,
                    const std::string& text = "") {
    // Answers the pending CreateSEVM, then drains io_ before the caller checks counters, reports
    // or host state. details is set only when nonzero, so 0 leaves it unset.
    ASSERT_TRUE(mgr_.Answer<VICreateSEVMRsp>("CreateSEVM", [&](VICreateSEVMRsp* r) {
      r->set_status(status);
      if (details != 0) r->set_details(static_cast<VCENTER_MGR_STATUS>(details));
      r->set_status_string(text);
      r->set_sevm_uuid(sevm_uuid);
      r->set_cloud_uuid(corvel_test::kSeCloud);
      r->set_vcenter_url(corvel_test::kSeUrl);
    }));
    corvel_test::Drain(io_);
  }
};

TEST_F(CreateTest, RefusalsAreReportedWithTheirStatusAndSendNothing) {
  // A distributed port group with one port and one VM on it has no free port. The copy below
  // differs only in its id and in auto_expand.
  CorvelNWRuntime full;
  full.set_uuid(SeId("dvportgroup-9"));
  full.set_name("dv-full");
  full.set_dvs(true);
  full.set_num_ports(1);
  full.add_vm_uuids("vm-1");
  CorvelNWRuntime expanding = full;
  expanding.set_uuid(SeId("dvportgroup-10"));
  expanding.set_auto_expand(true);
  Put({&full, &expanding});

  struct Case {
    const char* what;
    VICreateSEReq req;
    int status;
    std::string text;
  };
  VICreateSEReq no_cloud = Request("a");
  no_cloud.set_cloud_uuid("cloud-nowhere");
  VICreateSEReq no_mgmt = Request("b");
  no_mgmt.mutable_se_params()->set_vcenter_se_mgmt_nw(SeId("network-99"));
  VICreateSEReq no_ports = Request("c");
  no_ports.mutable_se_params()->set_vcenter_se_mgmt_nw(SeId("dvportgroup-9"));
  // Each case must be refused before anything is sent: unknown cloud (12), management network not
  // stored (4), management port group full (25) and unknown host (24). The report's syserr is 8000
  // plus that status.
  std::vector<Case> cases = {
      {"unknown cloud", no_cloud, 12, "Could not retrieve vCenter Cloud"},
      {"missing management network", no_mgmt, 4, ""},
      {"full management network", no_ports, 25, "No Free Ports in Management Network : dv-full"},
      {"unknown host", Request("d", "host-77"), 24, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Clearing the recorded calls keeps each case's single create-status report apart from those
    // of earlier cases.
    res_mgr_->clear_calls();
    Call* call = Create(c.req);
    ASSERT_EQ(call->completed, 1);
    EXPECT_EQ(call->response.status(), c.status);
    EXPECT_EQ(call->response.sevm_name(), c.req.se_params().sevm_name());
    auto reports = Reports<SeVmCreateStatus>("ReportSeVmCreateStatus");
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].status(), c.status);
    EXPECT_EQ(reports[0].syserr(), 8000 + c.status);
    // A refused creation has no SE VM, so its report carries "Unknown" as the uuid and the
    // request's cookie to tie it back.
    EXPECT_EQ(reports[0].uuid(), "Unknown");
    EXPECT_EQ(reports[0].cookie(), c.req.cookie());
    // Only some refusals have a fixed text to compare, but every report must carry some text.
    if (!c.text.empty()) {
      EXPECT_EQ(reports[0].status_string(), c.text);
    }
    EXPECT_FALSE(reports[0].status_string().empty());
  }
  // Refusals send no CreateSEVM and take no in-flight slot.
  EXPECT_EQ(mgr_.Count("CreateSEVM"), 0u);
  EXPECT_EQ(service_->num_outstanding_se_req(), 0);

  // A full distributed port group that expands is not full.
  VICreateSEReq expands = Request("e");
  expands.mutable_se_params()->set_vcenter_se_mgmt_nw(SeId("dvportgroup-10"));
  EXPECT_EQ(Create(expands)->response.status(), SEVM_SUCCESS);
}

// An armed CREATE_SE_CORVEL fault refuses the next creation before anything is sent. An injected
// failure status is reported as is, while an injected SEVM_SUCCESS is reported as
// SEVM_CREATE_FAILURE, matching CorvelSeFailureStatus with that fallback.
TEST_F(CreateTest, InjectedFaultFailsTheCreationEvenWhenItSaysSuccess) {
  struct Case {
    VCENTER_MGR_STATUS injected;
    VCENTER_MGR_STATUS reported;
  } cases[] = {{SEVM_CREATE_NO_HOST, SEVM_CREATE_NO_HOST}, {SEVM_SUCCESS, SEVM_CREATE_FAILURE}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.injected);
    res_mgr_->clear_calls();
    VIFaultInjection f;
    f.set_api(CREATE_SE_CORVEL);
    f.set_count(1);
    f.set_status(c.injected);
    service_->InsertFault(f);
    Call* call = Create(Request("f"));
    EXPECT_EQ(call->response.status(), c.reported);
    auto reports = Reports<SeVmCreateStatus>("ReportSeVmCreateStatus");
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].status(), c.reported);
    EXPECT_EQ(reports[0].syserr(), 8000 + c.reported);
  }
  EXPECT_EQ(mgr_.Count("CreateSEVM"), 0u);
}

// Checks what the service adds to a creation request before sending it: the admin URL, the
// datacenter, the cookie and cloud appended to vcenter_internal, the management network, the mode,
// the power-on flag and the data port groups.
TEST_F(CreateTest, TheRequestCarriesTheCompletedParameters) {
  CorvelNWRuntime data;
  data.set_uuid(SeId("dvportgroup-21"));
  data.set_managed_object_id("dvportgroup-21");
  Put(data);
  VICreateSEReq req = Request("se-1");
  req.add_vcenter_vnic_portgroups(SeId("dvportgroup-21"));
  req.add_vcenter_vnic_portgroups(SeId("dvportgroup-404"));  // unknown: dropped
  Call* call = Create(req);
  ASSERT_EQ(call->completed, 1);
  EXPECT_EQ(call->response.status(), SEVM_SUCCESS);
  // The request was sent, so it holds one in-flight slot until it is answered.
  EXPECT_EQ(service_->num_outstanding_se_req(), 1);
  auto* sent = mgr_.Pending("CreateSEVM");
  ASSERT_NE(sent, nullptr);
  const auto& vreq = mgr_.RequestOf<VICreateSEVMReq>(sent);
  EXPECT_EQ(vreq.admin().vcenter_url(), corvel_test::kSeUrl);
  EXPECT_EQ(vreq.datacenter(), corvel_test::kSeDc);
  EXPECT_EQ(vreq.sevm_params().vcenter_internal(),
            "KYVSETYPE:NETWORK_ADMIN,KYVRMCOOKIE:ck-se-1,KYVCLOUD_UUID:cloud-se,"
            "KYVBACKWARDCOMP:True");
  EXPECT_EQ(vreq.sevm_params().vcenter_se_mgmt_nw(), "Management Network");
  EXPECT_EQ(vreq.sevm_params().mode(), NON_APIC_MODE);
  EXPECT_FALSE(vreq.poweron_sevm());  // data vNICs come first
  // Port groups go out by their stored managed object id. The stored "dvportgroup-21" is sent, and
  // the unknown one is left out.
  ASSERT_EQ(vreq.vnic_portgroups_size(), 1);
  EXPECT_EQ(vreq.vnic_portgroups(0), "dvportgroup-21");

  // Answering the first creation leaves the second as the only pending CreateSEVM for Pending to
  // return.
  AnswerCreate(CORVEL_SUCCESS, "00:50:56:00:00:01");
  Create(Request("se-2"));  // no data vNICs: powered on at once
  auto* plain = mgr_.Pending("CreateSEVM");
  ASSERT_NE(plain, nullptr);
  EXPECT_TRUE(mgr_.RequestOf<VICreateSEVMReq>(plain).poweron_sevm());
}

// Four sent creations fill every slot. The fifth is refused at once with
// SEVM_CREATE_LIMIT_REACHED, sent nowhere and reported once.
TEST_F(CreateTest, AtMostFourCreationsAreInFlight) {
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(Create(Request("se-" + std::to_string(i)))->response.status(), SEVM_SUCCESS);
  }
  EXPECT_EQ(service_->num_outstanding_se_req(), 4);
  Call* fifth = Create(Request("se-4"));
  EXPECT_EQ(fifth->response.status(), SEVM_CREATE_LIMIT_REACHED);
  EXPECT_EQ(mgr_.Count("CreateSEVM"), 4u);
  EXPECT_EQ(service_->num_outstanding_se_req(), 4);
  auto reports = Reports<SeVmCreateStatus>("ReportSeVmCreateStatus");
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].syserr(), SYSERR_CORVEL_SEVM_CREATE_LIMIT_REACHED);

  // The capacity query is refused too while the limit holds.
  QueryHostsCapabilityReq q;
  q.set_cloud_uuid(corvel_test::kSeCloud);
  QueryHostsCapabilityRsp qr;
  // No closure is passed; the status is read straight from qr after the call returns.
  service_->VIQueryHostsCapability(nullptr, &q, &qr, nullptr);
  EXPECT_EQ(qr.status(), SYSERR_CORVEL_SEVM_CREATE_LIMIT_REACHED);

  // A time-out frees its slot like an answer does.
  ASSERT_TRUE(mgr_.FailPending("CreateSEVM"));
  corvel_test::Drain(io_);
  EXPECT_EQ(service_->num_outstanding_se_req(), 3);
  reports = Reports<SeVmCreateStatus>("ReportSeVmCreateStatus");
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[1].status(), SEVM_CREATE_FAILURE);
  EXPECT_EQ(reports[1].uuid(), "Unknown");
  EXPECT_EQ(reports[1].status_string(), "vCenter Create Request timed out");
  EXPECT_NE(reports[1].syserr(), SYSERR_SUCCESS);
  // The freed slot can be taken again, which brings the count back to 4.
  EXPECT_EQ(Create(Request("se-5"))->response.status(), SEVM_SUCCESS);
  EXPECT_EQ(service_->num_outstanding_se_req(), 4);

  // Answering all four remaining calls returns the count to 0.
  for (int i = 0; i < 4; ++i) AnswerCreate(CORVEL_SUCCESS, "00:50:56:00:00:0" + std::to_string(i));
  EXPECT_EQ(service_->num_outstanding_se_req(), 0);
}

// A successful answer adds one to host-1's se_success_cnt and announces the SE VM to the SE
// manager with the request's group, tenant and cloud. It sends no create-status report.
TEST_F(CreateTest, SuccessCountsOnTheHostAndTellsTheSeManager) {
  Create(Request("se-1"));
  AnswerCreate(CORVEL_SUCCESS, "a:b:c");
  EXPECT_EQ(Get<CorvelHostRuntime>(SeId("host-1"))->se_success_cnt(), 1);
  auto told = Reports<RPCRequest>("SeVmCreated");
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told[0].uuid(), "se-abc");
  const auto& group = told[0].resource().service_engine_group();
  EXPECT_EQ(group.uuid(), "seg-1");
  EXPECT_EQ(group.tenant_uuid(), "admin");
  EXPECT_EQ(group.cloud_uuid(), corvel_test::kSeCloud);
  EXPECT_TRUE(Reports<SeVmCreateStatus>("ReportSeVmCreateStatus").empty());
  EXPECT_FALSE(Get<CorvelHostRuntime>(SeId("host-1"))->quarantined());
}

// A failed answer is reported with its details as status and syserr. It also puts host-1 in
// quarantine with one period and a start time.
TEST_F(CreateTest, FailuresAreReportedAndQuarantineTheHost) {
  Create(Request("se-1"));
  AnswerCreate(CORVEL_SE_CREATE_FAILURE, "", SEVM_CREATE_FAIL_NO_CPU, "no cpu");
  auto reports = Reports<SeVmCreateStatus>("ReportSeVmCreateStatus");
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].status(), SEVM_CREATE_FAIL_NO_CPU);
  EXPECT_EQ(reports[0].syserr(), SYSERR_CORVEL_SEVM_CREATE_FAIL_NO_CPU);
  EXPECT_EQ(reports[0].status_string(), "no cpu");
  auto host = Get<CorvelHostRuntime>(SeId("host-1"));
  EXPECT_TRUE(host->quarantined());
  EXPECT_EQ(host->quarantined_periods(), 1);
  const std::string started = host->quarantine_start_ts();
  EXPECT_FALSE(started.empty());

  // A second failure while quarantined lengthens the quarantine, keeping its start.
  Tick(30);
  Create(Request("se-2"));
  AnswerCreate(CORVEL_SE_CREATE_FAILURE, "");  // no details: a plain creation failure
  reports = Reports<SeVmCreateStatus>("ReportSeVmCreateStatus");
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[1].status(), SEVM_CREATE_FAILURE);
  EXPECT_EQ(reports[1].syserr(), SYSERR_CORVEL_SEVM_CREATE_FAILURE);
  host = Get<CorvelHostRuntime>(SeId("host-1"));
  EXPECT_EQ(host->quarantined_periods(), 6);
  EXPECT_EQ(host->quarantine_start_ts(), started);

  // Details that read as success with a failed status never report success; bad credentials
  // raise the audit event.
  Create(Request("se-3"));
  // The status is a failure while details say SEVM_SUCCESS, so the report falls back to
  // SEVM_CREATE_FAILURE.
  AnswerCreate(CORVEL_BAD_CREDENTIALS, "", SEVM_SUCCESS, "login refused");
  reports = Reports<SeVmCreateStatus>("ReportSeVmCreateStatus");
  ASSERT_EQ(reports.size(), 3u);
  EXPECT_EQ(reports[2].status(), SEVM_CREATE_FAILURE);
  // Only this bad-credentials answer raises an audit event. All three answered calls have freed
  // their slots, and none of them announced an SE VM.
  EXPECT_EQ(Events(AUDIT_COMPLIANCE_EVENT).size(), 1u);
  EXPECT_EQ(service_->num_outstanding_se_req(), 0);
  EXPECT_TRUE(Reports<RPCRequest>("SeVmCreated").empty());
}

}  // namespace
