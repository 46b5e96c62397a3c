/*
 * Checks WorkReport's line format and WorkScope's exclusive timing. Both tests share the
 * process-wide tallies, which are never reset, so each test records only kinds the other does not
 * touch and matches substrings rather than whole lines.
 */
#include "platform/common/work_meter.h"

#include <gtest/gtest.h>

#include <regex>

namespace {

// The benchmarks parse this line: "name=calls/ms/bytes" for each kind with a call.
TEST(WorkMeterTest, ReportsEachKindWithCallsMillisecondsAndBytes) {
  using std::chrono::milliseconds;
  kyv::AddWork(kyv::WorkKind::kStoreApply, milliseconds(3), 10);
  kyv::AddWork(kyv::WorkKind::kStoreApply, milliseconds(4), 5);
  { kyv::WorkScope scope(kyv::WorkKind::kSimNotifyBuild, 7); }
  const std::string report = kyv::WorkReport();
  // The two calls add up to 3 + 4 = 7 ms and 10 + 5 = 15 bytes.
  EXPECT_NE(report.find("store_apply=2/7/15"), std::string::npos) << report;
  // A scope's time is whatever elapsed, so only its call count and bytes are matched exactly.
  EXPECT_TRUE(std::regex_search(report, std::regex(R"(sim_notify_build=1/\d+/7)"))) << report;
  EXPECT_EQ(report.find("rpc_answer_wait"), std::string::npos) << "kinds without calls are left out";
  EXPECT_TRUE(std::regex_match(report, std::regex(R"([a-z_]+=\d+/\d+/\d+( [a-z_]+=\d+/\d+/\d+)*)")))
      << report;
}

TEST(WorkMeterTest, ANestedScopesTimeIsNotCountedInItsParent) {
  const auto spin = [](std::chrono::milliseconds d) {
    const auto until = std::chrono::steady_clock::now() + d;
    while (std::chrono::steady_clock::now() < until) {
    }
  };
  {
    kyv::WorkScope outer(kyv::WorkKind::kRpcAnswerHandle);
    // Declared after outer, so it is destroyed first and adds its whole span to outer's nested
    // time before outer's destructor subtracts it.
    kyv::WorkScope inner(kyv::WorkKind::kTimestampWait);
    spin(std::chrono::milliseconds(40));
  }
  const std::string report = kyv::WorkReport();
  std::smatch outer, inner;
  ASSERT_TRUE(std::regex_search(report, outer, std::regex(R"(rpc_answer_handle=1/(\d+)/)"))) << report;
  ASSERT_TRUE(std::regex_search(report, inner, std::regex(R"(timestamp_wait=1/(\d+)/)"))) << report;
  // The inner scope spans the whole 40 ms spin.
  EXPECT_GE(std::stoi(inner[1]), 40);
  // What is left to the outer scope is only the time between the two destructors, which is well
  // under the spin.
  EXPECT_LT(std::stoi(outer[1]), std::stoi(inner[1])) << "the parent counted its child's time";
}

}  // namespace
