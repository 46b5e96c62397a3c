// The vCenter manager's connection reports: the record's connection state, the connectivity
// events, discovery marked failed and completed again.
#include <gtest/gtest.h>

#include "controller/vinfra/corvel/corvel_multi_cloud_fixture.h"

namespace {

using corvel_test::DcUuid;
using corvel_test::Drain;

class ConnectionStatusTest : public corvel_test::MultiCloudFixture {
 protected:
  // Sends one connection report for the cloud's datacenter and drains, so the record's state and
  // the raised events can be checked right after; bad credentials is the default status, which the
  // down report passes on.
  void Report(const std::string& cloud, bool connected,
              CORVEL_STATUS status = CORVEL_BAD_CREDENTIALS,
              const std::string& url = corvel_test::kUrl) {
    VIVcenterStatus msg;
    msg.set_vcenter_url(url);
    msg.set_dc_uuid(DcUuid(cloud));
    msg.set_connect_status(connected);
    msg.set_status(status);
    msg.set_status_string("Cannot complete login");
    VoidResponse rsp;
    service_->VIVcenterConnectStatus(nullptr, &msg, &rsp, nullptr);
    Drain(io_);
  }
};

TEST_F(ConnectionStatusTest, DownThenUpRaisesBothEventsMarksTheCloudFailedThenCompletesIt) {
  DiscoverCloud("cloud-a");
  ASSERT_TRUE(Vcenter("cloud-a")->vcenter_connected());
  // Counted from here, since the discovery above already raised completion events.
  const size_t completions = Events(VINFRA_DISC_COMPLETE).size();

  Report("cloud-a", false);
  EXPECT_EQ(Events(VCENTER_CONNECTIVITY_FAIL).size(), 1u);
  EXPECT_EQ(Events(AUDIT_COMPLIANCE_EVENT).size(), 1u);  // the status given is passed on
  EXPECT_FALSE(Vcenter("cloud-a")->vcenter_connected());
  EXPECT_EQ(StateOf("cloud-a"), VCENTER_DISCOVERY_FAILURE);

  Report("cloud-a", true);
  EXPECT_EQ(Events(VCENTER_CONNECTIVITY_SUCCESS).size(), 1u);
  EXPECT_TRUE(Vcenter("cloud-a")->vcenter_connected());
  EXPECT_EQ(StateOf("cloud-a"), VCENTER_DISCOVERY_COMPLETE);
  EXPECT_EQ(Events(VINFRA_DISC_COMPLETE).size(), completions + 1);

  // Connected again: no event, completion runs again.
  Report("cloud-a", true);
  EXPECT_EQ(Events(VCENTER_CONNECTIVITY_SUCCESS).size(), 1u);
  EXPECT_EQ(Events(VINFRA_DISC_COMPLETE).size(), completions + 2);
  EXPECT_EQ(service_->num_outstanding_cloud_req(), 0);
}

TEST_F(ConnectionStatusTest, ReportsBeforeCompletionOrForUnknownCloudsChangeOnlyWhatTheyMay) {
  Validate(Request("cloud-a"));
  AnswerValidation("cloud-a");
  // The validation is answered but discovery has not finished, so the connected report marks the
  // record connected without completing the cloud.
  Report("cloud-a", true);
  EXPECT_TRUE(Vcenter("cloud-a")->vcenter_connected());
  EXPECT_EQ(StateOf("cloud-a"), VCENTER_DISCOVERY_RETRIEVING_DC);  // not complete yet
  EXPECT_EQ(service_->num_outstanding_cloud_req(), 1);

  Report("cloud-a", false, CORVEL_SUCCESS, "vc-other.example");  // no such cloud
  // Neither this report nor the one above names cloud-a, whose record stays connected.
  Report("cloud-z", false);
  EXPECT_TRUE(Vcenter("cloud-a")->vcenter_connected());
  // The record is gone: nothing is written back.
  auto* txn = new Transaction();
  CorvelVcenterRuntime* rec = nullptr;
  ASSERT_EQ(CorvelInventoryRetrieveVcenterinDbview(txn, "cloud-a", &rec), SYSERR_SUCCESS);
  // Deletes cloud-a's vCenter runtime record, so the next report finds nothing, returns before
  // comparing states and raises no connectivity event.
  txn->db_view()->DbUpdate(DbIndex(CorvelTable<CorvelVcenterRuntime>(), "cloud-a"), nullptr, rec,
                           true);
  ASSERT_EQ(txn->Commit(false), SYSERR_SUCCESS);
  Report("cloud-a", false);
  EXPECT_EQ(Vcenter("cloud-a"), nullptr);
  EXPECT_EQ(Events(VCENTER_CONNECTIVITY_FAIL).size(), 0u);
}

}  // namespace
