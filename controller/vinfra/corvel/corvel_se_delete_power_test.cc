// Deletion and power changes of SE VMs.
#include "controller/vinfra/corvel/corvel_se_test_fixture.h"

namespace {

using corvel_test::SeId;
using DeleteCall = corvel_test::ServedCall<VIDeleteSEReq, VIDeleteSERsp>;
using PowerCall = corvel_test::ServedCall<VIVMPowerStateChangeReq, VIVMPowerStateChangeRsp>;

// Stores SE VM "1" on healthy host-1 and SE VM "2" on host-2, which is disconnected, so deletes of
// se-2 stop at the host check.
class DeletePowerTest : public corvel_test::SeRoadFixture {
 protected:
  void SetUp() override {
    SeRoadFixture::SetUp();
    AddCloud();
    CorvelSEVMRuntime se = SeVm("1", "host-1", 1);
    CorvelHostRuntime host = Host("host-1");
    CorvelSEVMRuntime on_bad_host = SeVm("2", "host-2", 1);
    CorvelHostRuntime bad = Host("host-2");
    bad.set_connection_state("disconnected");
    Put({&se, &host, &on_bad_host, &bad});
  }

  // Serves VIDeleteSE for one SE VM of group seg-1. The answer is always immediate, so the call is
  // complete on return.
  DeleteCall* Delete(const std::string& sevm, const std::string& cloud = corvel_test::kSeCloud) {
    DeleteCall* call = NewCall<VIDeleteSEReq, VIDeleteSERsp>();
    call->request.set_sevm_uuid(sevm);
    call->request.set_segroup_uuid("seg-1");
    call->request.set_cloud_uuid(cloud);
    service_->VIDeleteSE(nullptr, &call->request, &call->response, Done(call));
    return call;
  }

  // Serves a power change. The returned call stays incomplete until the manager answers or the
  // call times out.
  PowerCall* Power(const std::string& vm, const std::string& action) {
    PowerCall* call = NewCall<VIVMPowerStateChangeReq, VIVMPowerStateChangeRsp>();
    call->request.set_vm_uuid(vm);
    call->request.set_power_state_action(action);
    call->request.set_cloud_uuid(corvel_test::kSeCloud);
    service_->VIVmPowerStateChange(nullptr, &call->request, &call->response, Done(call));
    return call;
  }
};

// Each case fails a different check in VIDeleteSE. All of them still answer status 1 with the
// caller's id, and none sends DeleteSEVM or a report.
TEST_F(DeletePowerTest, DeletesThatCannotBeSentAreDroppedWithoutAReport) {
  VIFaultInjection fault;
  fault.set_api(DELETE_SE_CORVEL);
  fault.set_count(1);
  struct Case {
    const char* what;
    std::string sevm;
    std::string cloud;
    bool arm_fault;
  } cases[] = {
      {"unknown cloud", "se-1", "cloud-nowhere", false},
      {"unknown SE VM", "se-404", corvel_test::kSeCloud, false},
      {"host disconnected", "se-2", corvel_test::kSeCloud, false},
      {"injected fault", "se-1", corvel_test::kSeCloud, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The fault is armed only for the last case, whose SE VM and host pass every other check, so
    // the fault alone stops it.
    if (c.arm_fault) service_->InsertFault(fault);
    DeleteCall* call = Delete(c.sevm, c.cloud);
    ASSERT_EQ(call->completed, 1);
    EXPECT_EQ(call->response.status(), 1);
    EXPECT_EQ(call->response.sevm_uuid(), c.sevm);
  }
  EXPECT_EQ(mgr_.Count("DeleteSEVM"), 0u);
  EXPECT_TRUE(Reports<SeVmDeleteStatus>("ReportSeVmDeleteStatus").empty());
}

// Three deletes of se-1 get a success answer, a time-out and an authentication failure. Each
// yields one report in that order, and only the last raises an audit event.
TEST_F(DeletePowerTest, DeleteOutcomesAreReported) {
  DeleteCall* call = Delete("se-1");
  ASSERT_EQ(call->completed, 1);
  auto* sent = mgr_.Pending("DeleteSEVM");
  ASSERT_NE(sent, nullptr);
  // The sent request carries the stored SE VM's managed object id and name, not the caller's uuid.
  EXPECT_EQ(mgr_.RequestOf<VIDeleteSEVMReq>(sent).sevm_mor(), "vm-1");
  EXPECT_EQ(mgr_.RequestOf<VIDeleteSEVMReq>(sent).sevm_name(), "se-vm-1");
  ASSERT_TRUE(mgr_.Answer<VIDeleteSEVMRsp>("DeleteSEVM", [](VIDeleteSEVMRsp* r) {
    r->set_status(SEVM_SUCCESS);
    r->set_status_string("deleted");
    r->set_sevm_name("se-vm-1");
  }));
  Delete("se-1");
  ASSERT_TRUE(mgr_.FailPending("DeleteSEVM"));
  Delete("se-1");
  ASSERT_TRUE(mgr_.Answer<VIDeleteSEVMRsp>("DeleteSEVM", [](VIDeleteSEVMRsp* r) {
    r->set_status(AUTHENTICATION_FAILURE);
    r->set_status_string("bad login");
  }));
  auto reports = Reports<SeVmDeleteStatus>("ReportSeVmDeleteStatus");
  ASSERT_EQ(reports.size(), 3u);
  EXPECT_EQ(reports[0].status(), SEVM_SUCCESS);
  EXPECT_EQ(reports[0].uuid(), "se-1");
  EXPECT_EQ(reports[0].name(), "se-vm-1");
  EXPECT_EQ(reports[0].se_grp_uuid(), "seg-1");
  EXPECT_EQ(reports[1].status(), SEVM_TIMED_OUT);
  EXPECT_EQ(reports[1].status_string(), "vCenter Delete Request timed out");
  EXPECT_EQ(reports[2].status(), AUTHENTICATION_FAILURE);
  EXPECT_EQ(Events(AUDIT_COMPLIANCE_EVENT).size(), 1u);
}

// A power change completes only once the manager answers. These tests read CORVEL_SUCCESS as
// status 0 and CORVEL_FAILURE as 1.
TEST_F(DeletePowerTest, PowerChangesAnswerWhenTheManagerHas) {
  PowerCall* on = Power("se-1", "powerOn");
  EXPECT_EQ(on->completed, 0);
  auto* sent = mgr_.Pending("ChangeVMPowerState");
  ASSERT_NE(sent, nullptr);
  EXPECT_EQ(mgr_.RequestOf<VIVMPowerChangeReq>(sent).vm_mor(), "vm-1");
  EXPECT_EQ(mgr_.RequestOf<VIVMPowerChangeReq>(sent).power_change_action(), "powerOn");
  ASSERT_TRUE(mgr_.Answer<VIVMPowerChangeRsp>(
      "ChangeVMPowerState", [](VIVMPowerChangeRsp* r) { r->set_status(CORVEL_SUCCESS); }));
  ASSERT_EQ(on->completed, 1);
  EXPECT_EQ(on->response.status(), 0);
  EXPECT_EQ(on->response.power_state_action(), "powerOn");

  PowerCall* refused = Power("se-1", "powerOff");
  ASSERT_TRUE(mgr_.Answer<VIVMPowerChangeRsp>(
      "ChangeVMPowerState", [](VIVMPowerChangeRsp* r) { r->set_status(CORVEL_FAILURE); }));
  EXPECT_EQ(refused->response.status(), 1);
  // A lost answer is treated like a refusal: the call completes with failure.
  PowerCall* lost = Power("se-1", "powerOff");
  ASSERT_TRUE(mgr_.FailPending("ChangeVMPowerState"));
  corvel_test::Drain(io_);
  ASSERT_EQ(lost->completed, 1);
  EXPECT_EQ(lost->response.status(), 1);

  // An unknown SE VM is answered at once, with its id converted by the same rule
  // CorvelReadSeVmRecord uses.
  PowerCall* unknown = Power("se-404", "powerOff");
  ASSERT_EQ(unknown->completed, 1);
  EXPECT_EQ(unknown->response.status(), 1);
  EXPECT_EQ(unknown->response.vm_uuid(), "sevm-404");
}

}  // namespace
