// Management address and vNIC networks of an SE VM: what is sent, how each outcome is reported,
// and which failures quarantine the host.
#include "controller/vinfra/corvel/corvel_se_test_fixture.h"

namespace {

using corvel_test::SeId;
using IpCall = corvel_test::ServedCall<VISetMgmtIpSEReq, VISetMgmtIpSERsp>;
using NicCall = corvel_test::ServedCall<VISetvNicNwReq, VISetvNicNwRsp>;

class MgmtIpTest : public corvel_test::SeRoadFixture {
 protected:
  // The SE VM has init_vnics 2, so a plain set sends 3 MACs, while all_vnic_connected sends all 5
  // of its vNICs.
  void SetUp() override {
    SeRoadFixture::SetUp();
    AddCloud();
    CorvelSEVMRuntime se = SeVm("1", "host-1", 5);
    se.set_init_vnics(2);
    CorvelHostRuntime host = Host("host-1");
    Put({&se, &host});
  }

  // A null controller is passed. `modify` chooses VIModifyMgmtIpSE over VISetMgmtIpSE.
  IpCall* SetIp(bool modify, bool all = false, const std::string& sevm = "se-1",
                const std::string& cloud = corvel_test::kSeCloud) {
    IpCall* call = NewCall<VISetMgmtIpSEReq, VISetMgmtIpSERsp>();
    call->request.set_cloud_uuid(cloud);
    call->request.set_sevm_uuid(sevm);
    call->request.set_rm_cookie("ck-1");
    call->request.set_all_vnic_connected(all);
    call->request.mutable_ip_params()->set_dhcp_enabled(true);
    if (modify) {
      service_->VIModifyMgmtIpSE(nullptr, &call->request, &call->response, Done(call));
    } else {
      service_->VISetMgmtIpSE(nullptr, &call->request, &call->response, Done(call));
    }
    return call;
  }

  // Sends one vNIC info with cookie "ck-2", so vNIC reports can be told apart from
  // management-address ones.
  NicCall* SetNics(const std::string& sevm = "se-1",
                   const std::string& cloud = corvel_test::kSeCloud) {
    NicCall* call = NewCall<VISetvNicNwReq, VISetvNicNwRsp>();
    call->request.set_cloud_uuid(cloud);
    call->request.set_sevm_uuid(sevm);
    call->request.set_rm_cookie("ck-2");
    auto* nic = call->request.add_vcenter_vnic_info();
    nic->set_mac_addr("00:50:56:00:00:01");
    nic->set_network_uuid(SeId("dvportgroup-21"));
    service_->VISetvNicNw(nullptr, &call->request, &call->response, Done(call));
    return call;
  }

  // Answers the pending manager call of `method` with sevm_uuid "se-1". Only the
  // management-address response gets host-1. Draining io_ runs the callback before the test checks
  // results.
  template <typename Rsp>
  void AnswerStatus(const std::string& method, int status, const std::string& text = "") {
    ASSERT_TRUE(mgr_.Answer<Rsp>(method, [&](Rsp* r) {
      r->set_status(static_cast<VCENTER_MGR_STATUS>(status));
      r->set_status_string(text);
      r->set_sevm_uuid("se-1");
      if constexpr (std::is_same_v<Rsp, VISetMgmtIpSEVMRsp>) r->set_host_uuid(SeId("host-1"));
    }));
    corvel_test::Drain(io_);
  }
};

TEST_F(MgmtIpTest, SetSendsTheMacsOfTheInitialVnicsAndReportsSuccess) {
  struct Case {
    bool all;
    int macs;
  } cases[] = {{false, 3}, {true, 5}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.all);
    IpCall* call = SetIp(false, c.all);
    // Set answers before the manager does, so the served call is already complete here.
    ASSERT_EQ(call->completed, 1);  // answered at once
    EXPECT_EQ(call->response.status(), SEVM_SUCCESS);
    EXPECT_EQ(call->response.sevm_uuid(), "se-1");
    auto* sent = mgr_.Pending("SetMgmtIpSEVM");
    ASSERT_NE(sent, nullptr);
    const auto& vreq = mgr_.RequestOf<VISetMgmtIpSEVMReq>(sent);
    EXPECT_EQ(vreq.vnic_macs_size(), c.macs);
    // Index 0, the management vNIC, comes first in either case.
    EXPECT_EQ(vreq.vnic_macs(0), "00:50:56:00:00:00");
    EXPECT_EQ(vreq.sevm_mor(), "vm-1");
    EXPECT_EQ(vreq.host_uuid(), SeId("host-1"));
    EXPECT_TRUE(vreq.ip_params().dhcp_enabled());
    AnswerStatus<VISetMgmtIpSEVMRsp>("SetMgmtIpSEVM", SEVM_SUCCESS, "ok");
  }
  // One success report per case, so two in all.
  auto reports = Reports<SeVmCreateStatus>("ReportSeVmCreateStatus");
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[0].status(), SEVM_SUCCESS);
  EXPECT_EQ(reports[0].cookie(), "ck-1");
  EXPECT_EQ(reports[0].uuid(), "se-1");
}

TEST_F(MgmtIpTest, SetFailuresAreReportedAsTwentyAndRestartTheHostsQuarantine) {
  // An unknown cloud or SE VM is answered 20 at once, without a report.
  EXPECT_EQ(SetIp(false, false, "se-1", "cloud-nowhere")->response.status(),
            SEVM_SET_MGMT_IP_FAILED);
  // The missing SE VM is answered with the converted uuid, while a missing cloud would keep the
  // raw one.
  IpCall* missing = SetIp(false, false, "se-404");
  EXPECT_EQ(missing->response.status(), SEVM_SET_MGMT_IP_FAILED);
  EXPECT_EQ(missing->response.sevm_uuid(), "sevm-404");
  EXPECT_TRUE(Reports<SeVmCreateStatus>("ReportSeVmCreateStatus").empty());
  EXPECT_EQ(mgr_.Count("SetMgmtIpSEVM"), 0u);

  // The first call fails in transport, which gives a report without quarantine. The second fails
  // with a credential status, which gives a report, an event and a quarantine.
  SetIp(false);
  ASSERT_TRUE(mgr_.FailPending("SetMgmtIpSEVM"));
  SetIp(false);
  AnswerStatus<VISetMgmtIpSEVMRsp>("SetMgmtIpSEVM", AUTHENTICATION_FAILURE, "who are you");
  auto reports = Reports<SeVmCreateStatus>("ReportSeVmCreateStatus");
  ASSERT_EQ(reports.size(), 2u);
  for (const auto& r : reports) {
    EXPECT_EQ(r.status(), SEVM_SET_MGMT_IP_FAILED);
    EXPECT_EQ(r.syserr(), SYSERR_CORVEL_SEVM_SET_MGMT_IP_FAILED);
  }
  // The transport failure report uses the request's raw uuid.
  EXPECT_EQ(reports[0].uuid(), "se-1");
  // Only the credential failure raises the event.
  EXPECT_EQ(Events(AUDIT_COMPLIANCE_EVENT).size(), 1u);
  auto host = Get<CorvelHostRuntime>(SeId("host-1"));
  EXPECT_TRUE(host->quarantined());
  // The set path restarts the start time only. Compare with AVnicQuestionQuarantinesTheHost, where
  // VIQuarantineHost makes quarantined_periods 1.
  EXPECT_EQ(host->quarantined_periods(), 0);  // the start time only
  EXPECT_FALSE(host->quarantine_start_ts().empty());
}

TEST_F(MgmtIpTest, ModifyAnswersWhenTheManagerHas) {
  IpCall* call = SetIp(true);
  // Modify stays open until the manager answers.
  EXPECT_EQ(call->completed, 0);
  auto* sent = mgr_.Pending("ModifyMgmtIpSEVM");
  ASSERT_NE(sent, nullptr);
  EXPECT_EQ(mgr_.RequestOf<VISetMgmtIpSEVMReq>(sent).vnic_macs_size(), 0);
  AnswerStatus<VISetMgmtIpSEVMRsp>("ModifyMgmtIpSEVM", SEVM_NO_MGMT_IP_AVAILABLE, "no ip");
  ASSERT_EQ(call->completed, 1);
  EXPECT_EQ(call->response.status(), SEVM_NO_MGMT_IP_AVAILABLE);
  EXPECT_EQ(call->response.status_string(), "no ip");

  IpCall* lost = SetIp(true);
  ASSERT_TRUE(mgr_.FailPending("ModifyMgmtIpSEVM"));
  corvel_test::Drain(io_);
  ASSERT_EQ(lost->completed, 1);
  // A lost manager call becomes SEVM_TIMED_OUT with empty text and no quarantine.
  EXPECT_EQ(lost->response.status(), SEVM_TIMED_OUT);
  EXPECT_EQ(lost->response.status_string(), "");
  EXPECT_EQ(lost->response.sevm_uuid(), "se-1");
  EXPECT_FALSE(Get<CorvelHostRuntime>(SeId("host-1"))->quarantined());
  EXPECT_EQ(SetIp(true, false, "se-404")->response.status(), SEVM_SET_MGMT_IP_FAILED);
}

// Reports arrive in call order: success, a manager failure, a transport failure, then the
// immediate refusal of an unknown SE VM.
TEST_F(MgmtIpTest, VnicOutcomesAreReportedWithTheirSyserr) {
  NicCall* call = SetNics();
  ASSERT_EQ(call->completed, 1);
  EXPECT_EQ(call->response.status(), SEVM_SUCCESS);
  // An accepted call is answered with the converted "sevm" uuid.
  EXPECT_EQ(call->response.sevm_uuid(), "sevm-1");
  auto* sent = mgr_.Pending("SetvNicNw");
  ASSERT_NE(sent, nullptr);
  const auto& vreq = mgr_.RequestOf<VISetvNicNwReq>(sent);
  EXPECT_EQ(vreq.vcenter_sevm_mor(), "vm-1");
  EXPECT_EQ(vreq.dc_uuid(), corvel_test::kSeDc);
  EXPECT_EQ(vreq.vcenter_admin().name(), corvel_test::kSeUser);
  AnswerStatus<VISetvNicNwRsp>("SetvNicNw", SEVM_SUCCESS);
  SetNics();
  AnswerStatus<VISetvNicNwRsp>("SetvNicNw", SEVM_VNIC_NO_IPS_AVAILABLE, "no ips");
  SetNics();
  ASSERT_TRUE(mgr_.FailPending("SetvNicNw"));
  SetNics("se-404");  // refused at once, reported too

  auto reports = Reports<SeVmVnicOpStatus>("ReportSeVmVnicOpStatus");
  ASSERT_EQ(reports.size(), 4u);
  EXPECT_EQ(reports[0].status(), SEVM_SUCCESS);
  EXPECT_FALSE(reports[0].has_syserr());
  EXPECT_EQ(reports[0].cookie(), "ck-2");
  EXPECT_EQ(reports[1].status(), SEVM_VNIC_NO_IPS_AVAILABLE);
  EXPECT_EQ(reports[1].syserr(), SYSERR_CORVEL_SEVM_VNIC_FAILURE);
  EXPECT_EQ(reports[1].status_string(), "no ips");
  EXPECT_EQ(reports[2].status(), SEVM_VINFRA_FAILURE);
  // Only a non-success syserr is checked for the transport failure.
  EXPECT_NE(reports[2].syserr(), SYSERR_SUCCESS);
  EXPECT_EQ(reports[3].status(), SEVM_VNIC_FAILURE);
  EXPECT_EQ(reports[3].syserr(), SYSERR_CORVEL_SEVM_VNIC_FAILURE);
  // The refusal's status text is the format string of SYSERR_CORVEL_SEVM_VNIC_FAILURE.
  EXPECT_EQ(reports[3].status_string(), "SE VM vNIC network change failed");
  EXPECT_FALSE(Get<CorvelHostRuntime>(SeId("host-1"))->quarantined());
}

// The question status is the only vNIC failure that quarantines. It goes through VIQuarantineHost,
// which also raises quarantined_periods to 1.
TEST_F(MgmtIpTest, AVnicQuestionQuarantinesTheHost) {
  SetNics();
  AnswerStatus<VISetvNicNwRsp>("SetvNicNw", SEVM_VNIC_FAILURE_QUESTION, "question pending");
  auto host = Get<CorvelHostRuntime>(SeId("host-1"));
  EXPECT_TRUE(host->quarantined());
  EXPECT_EQ(host->quarantined_periods(), 1);
  auto reports = Reports<SeVmVnicOpStatus>("ReportSeVmVnicOpStatus");
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].syserr(), SYSERR_CORVEL_SEVM_VNIC_FAILURE_QUESTION);
}

}  // namespace
