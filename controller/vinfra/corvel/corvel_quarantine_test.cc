// Host quarantine: start, lengthening, and release by the quarantine timer on the fake clock.
#include "controller/vinfra/corvel/corvel_quarantine.h"
#include "controller/vinfra/corvel/corvel_se_test_fixture.h"

namespace {

using corvel_test::SeId;

TEST(QuarantineTimestampTest, CompactIsoFormRoundTrips) {
  const int64_t second = 1700000000LL * 1000000;  // 2023-11-14 22:13:20 UTC
  EXPECT_EQ(CorvelQuarantineTimestamp(second), "20231114T221320");
  EXPECT_EQ(CorvelQuarantineTimestamp(second + 1500), "20231114T221320.001500");
  int64_t parsed = 0;
  ASSERT_TRUE(CorvelParseQuarantineTimestamp("20231114T221320.001500", &parsed));
  EXPECT_EQ(parsed, second + 1500);
  ASSERT_TRUE(CorvelParseQuarantineTimestamp("20231114T221320.5", &parsed));
  EXPECT_EQ(parsed, second + 500000);
  // Each rejected text must leave parsed at 42, which shows the parser writes nothing on failure.
  for (const char* bad : {"", "2023-11-14 22:13:20", "20231114X221320", "20231314T221320",
                          "20231114T221320.", "20231114T221320.1234567", "20231114T22132a"}) {
    SCOPED_TRACE(bad);
    parsed = 42;
    EXPECT_FALSE(CorvelParseQuarantineTimestamp(bad, &parsed));
    EXPECT_EQ(parsed, 42);
  }
}

class QuarantineTest : public corvel_test::SeRoadFixture {
 protected:
  // Quarantines the stored host `mor` once more through the service.
  void Fail(const std::string& mor) {
    auto* txn = new Transaction();
    CorvelHostRuntime* host = nullptr;
    // Host records are stored under SeId(mor), the key this lookup uses.
    ASSERT_EQ(CorvelInventoryRetrieveHostinDbview(txn, SeId(mor), &host), SYSERR_SUCCESS);
    service_->VIQuarantineHost(host, txn->db_view());
    ASSERT_EQ(txn->Commit(false), SYSERR_SUCCESS);
  }
  std::unique_ptr<CorvelHostRuntime> HostRecord(const std::string& mor) {
    return Get<CorvelHostRuntime>(SeId(mor));
  }
  // Moves the clock by whole quarantine periods, running each scan.
  void Scans(int n) {
    for (int i = 0; i < n; ++i) {
      // Each 120 s step fires the quarantine timer once; Drain runs the scan it queues.
      clock_->Advance(std::chrono::seconds(120));
      corvel_test::Drain(io_);
    }
  }
};

TEST_F(QuarantineTest, OneFailureLastsMoreThanOnePeriod) {
  Put(Host("host-1"));
  Fail("host-1");  // at the timer's start: scans follow every 120 s
  auto host = HostRecord("host-1");
  ASSERT_TRUE(host->quarantined());
  EXPECT_EQ(host->quarantined_periods(), 1);
  const std::string started = host->quarantine_start_ts();
  // 120 s elapsed is not more than 1 × 120 s, so the host stays.
  Scans(1);  // exactly 120 s: still quarantined
  EXPECT_TRUE(HostRecord("host-1")->quarantined());
  // 240 s is more than 120 s: released, periods reset to 1, start time untouched.
  Scans(1);
  host = HostRecord("host-1");
  EXPECT_FALSE(host->quarantined());
  EXPECT_EQ(host->quarantined_periods(), 1);
  EXPECT_EQ(host->quarantine_start_ts(), started);  // kept

  // A failure after release starts a new quarantine of one period with a new start.
  Fail("host-1");
  host = HostRecord("host-1");
  EXPECT_TRUE(host->quarantined());
  EXPECT_EQ(host->quarantined_periods(), 1);
  EXPECT_NE(host->quarantine_start_ts(), started);
  EXPECT_EQ(clock_->pending_timers(), 1u);  // the timer always re-arms
}

TEST_F(QuarantineTest, RepeatedFailuresLengthenTheQuarantine) {
  Put(Host("host-1"));
  Fail("host-1");
  Fail("host-1");
  // The second failure adds five periods to the first one: 1 + 5 = 6.
  EXPECT_EQ(HostRecord("host-1")->quarantined_periods(), 6);
  // 720 s is not more than 6 × 120 = 720 s.
  Scans(6);  // 720 s: at least 6 periods have not yet passed
  EXPECT_TRUE(HostRecord("host-1")->quarantined());
  // 840 s passes 720 s, so the host is released.
  Scans(1);
  EXPECT_FALSE(HostRecord("host-1")->quarantined());
}

// host-1's unreadable start time releases it at the first scan with periods reset to 1; host-2 has
// quarantined_periods unset, which reads as 0, so any elapsed time over 0 releases it; host-3 is
// not quarantined and is never written.
TEST_F(QuarantineTest, OddStartTimesAndPeriodsStillEnd) {
  CorvelHostRuntime unreadable = Host("host-1");
  unreadable.set_quarantined(true);
  unreadable.set_quarantine_start_ts("not a time");
  unreadable.set_quarantined_periods(3);
  CorvelHostRuntime no_periods = Host("host-2");  // as the management-address path leaves it
  no_periods.set_quarantined(true);
  no_periods.set_quarantine_start_ts(
      CorvelQuarantineTimestamp(kyv::GetClock().NowNanos() / 1000));
  CorvelHostRuntime free_host = Host("host-3");
  Put({&unreadable, &no_periods, &free_host});
  Scans(1);
  auto h1 = HostRecord("host-1");
  EXPECT_FALSE(h1->quarantined());
  EXPECT_EQ(h1->quarantined_periods(), 1);
  EXPECT_FALSE(HostRecord("host-2")->quarantined());
  // No update touched host-3, so the field is still unset rather than reset to 1.
  EXPECT_FALSE(HostRecord("host-3")->has_quarantined_periods());  // untouched
  EXPECT_EQ(clock_->pending_timers(), 1u);
}

TEST_F(QuarantineTest, AQuarantinedHostIsLeftOutOfPlacement) {
  AddCloud();
  Put(Host("host-1"));
  Fail("host-1");
  QueryHostsCapabilityReq req;
  req.set_cloud_uuid(corvel_test::kSeCloud);
  req.set_ignore_vcenter_query(true);
  req.add_host_list()->set_uuid(SeId("host-1"));
  QueryHostsCapabilityRsp rsp;
  service_->VIQueryHostsCapability(nullptr, &req, &rsp, nullptr);
  ASSERT_EQ(rsp.host_list_size(), 1);
  // While quarantined the host is reported with this reason instead of as usable.
  EXPECT_EQ(rsp.host_list(0).reason_str(), "Host : esx-host-1 , Quarantined");
  // After 240 s the quarantine of one period has ended, and the same query reports the host's
  // resources as usable.
  Scans(2);
  rsp.Clear();
  service_->VIQueryHostsCapability(nullptr, &req, &rsp, nullptr);
  EXPECT_TRUE(rsp.host_list(0).resource_ok());
}

}  // namespace
