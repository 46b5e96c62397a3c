/*
 * Unit tests of the common helpers, the process clock and the module logger. They cover identifier
 * conversion, string splitting, timestamp differences, protobuf message comparison, fake and
 * warped clocks, and the trace gate. The clock tests install a ScopedFakeClock for their scope, so
 * time moves only when a test advances or sleeps it, and firing order and elapsed seconds are
 * exact. The logger test writes the shared logger's fields and the verbose flag directly, and the
 * values it sets stay on that logger afterwards.
 */
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "platform/common/clock.h"
#include "platform/common/common_utils.h"
#include "platform/common/logger.h"
#include "proto/common.pb.h"

namespace {

// Each case expects the text before the first dash to be replaced by `kind` and the rest kept:
// "vm-12-cloud-1" with "sevm" gives "sevm-12-cloud-1". Input with no dash, or empty input, is
// expected to give "".
TEST(CommonUtils, Convertuuid) {
  struct Case {
    const char* kind;
    const char* in;
    const char* out;
  } cases[] = {
      {"sevm", "vm-12-cloud-1", "sevm-12-cloud-1"},
      {"se", "sevm-005056ab-cloud-x", "se-005056ab-cloud-x"},
      {"sevm", "nodash", ""},
      {"sevm", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(convertuuid(c.kind, c.in), c.out);
  }
}

// Empty fields are kept: "a--b" gives three parts, and an empty input gives one empty part rather
// than none.
TEST(CommonUtils, StrSplitKeepsEmptyParts) {
  EXPECT_EQ(str_split("host-12-cloud-abc", "-"),
            (std::vector<std::string>{"host", "12", "cloud", "abc"}));
  EXPECT_EQ(str_split("a--b", "-"), (std::vector<std::string>{"a", "", "b"}));
  EXPECT_EQ(str_split("", "-"), (std::vector<std::string>{""}));
}

TEST(CommonUtils, TimestampsFollowTheProcessClock) {
  kyv::ScopedFakeClock clock;
  uint64_t t0 = get_curr_timestamp();
  // 10500 ms have passed, and the difference is expected in whole seconds, 10. The reversed order
  // is expected to give 0, not a negative or wrapped value.
  clock->Advance(std::chrono::milliseconds(10500));
  EXPECT_EQ(diff_timestamp_in_secs(t0, get_curr_timestamp()), 10);
  EXPECT_EQ(diff_timestamp_in_secs(get_curr_timestamp(), t0), 0);
}

// Two default messages of the same type show no difference, while messages of different types
// count as different.
TEST(CommonUtils, PbDiffMessages) {
  NullObj a, b;
  VoidResponse v;
  EXPECT_FALSE(PbDiffMessages(a, b));
  EXPECT_TRUE(PbDiffMessages(a, v));
}

TEST(Clock, FakeTimersFireInDeadlineOrderAndObeyCancel) {
  kyv::ScopedFakeClock clock;
  boost::asio::io_context io;
  std::vector<int> fired;
  auto t2 = clock->Schedule(io, std::chrono::milliseconds(2000), [&] { fired.push_back(2); });
  auto t1 = clock->Schedule(io, std::chrono::milliseconds(1000), [&] { fired.push_back(1); });
  auto t3 = clock->Schedule(io, std::chrono::milliseconds(3000), [&] { fired.push_back(3); });
  // At 999 ms no deadline has passed, so polling runs nothing.
  clock->Advance(std::chrono::milliseconds(999));
  io.poll();
  EXPECT_TRUE(fired.empty());
  // The clock is now at 2000 ms, so the 1000 and 2000 ms timers are both due.
  clock->Advance(std::chrono::milliseconds(1001));
  t2->Cancel();  // due and posted, but cancelled before the I/O context ran it
  // restart is needed because poll leaves the io_context stopped once it runs out of work.
  io.restart();
  io.poll();
  EXPECT_EQ(fired, std::vector<int>{1});
  t3.reset();  // destroying the handle cancels
  // At 7000 ms the 3000 ms deadline has passed, but its handle is gone, so nothing fires and no
  // timer stays registered.
  clock->Advance(std::chrono::milliseconds(5000));
  io.restart();
  io.poll();
  EXPECT_EQ(fired, std::vector<int>{1});
  EXPECT_EQ(clock->pending_timers(), 0u);
}

TEST(Clock, AWarpClockSleepsByMovingForwardWithoutBlocking) {
  kyv::WarpClock clock;
  const int64_t before = clock.NowNanos();
  clock.Sleep(std::chrono::hours(1));  // a blocking sleep would hold the suite for an hour
  // An hour in nanoseconds is 3600 * 10^9, which needs the int64 arithmetic.
  EXPECT_GE(clock.NowNanos() - before, int64_t{3600} * 1000000000);

  // With a state file, the next clock on it starts where this one got to.
  const std::string state = ::testing::TempDir() + "/warp_clock_state";
  // Removes state left by an earlier run, so `first` starts afresh.
  std::remove(state.c_str());
  kyv::WarpClock first(state);
  first.Sleep(std::chrono::hours(2));
  const int64_t reached = first.NowNanos();
  kyv::WarpClock second(state);
  EXPECT_GE(second.NowNanos(), reached);
  std::remove(state.c_str());
}

TEST(Clock, SleepAdvancesFakeTime) {
  kyv::ScopedFakeClock clock;
  int64_t before = kyv::GetClock().NowSeconds();
  // Under the fake clock, Sleep moves time by exactly the amount asked, so the whole seconds
  // match.
  kyv::GetClock().Sleep(std::chrono::seconds(2));
  EXPECT_EQ(kyv::GetClock().NowSeconds(), before + 2);
  std::string t = kyv::GetClock().LocalAsctime();
  ASSERT_FALSE(t.empty());
  // The expected trailing newline matches asctime's format.
  EXPECT_EQ(t.back(), '\n');
}

TEST(Logger, TraceGate) {
  Logger* l = Logger::GetLogger(CORVEL_DEBUG);
  EXPECT_EQ(l, Logger::GetLogger(CORVEL_DEBUG));
  l->flags_ = Logger::kTraceFlag;
  l->trace_level_ = TRACE_LEVEL_DEBUG_DETAIL;
  FLAGS_v = 2;
  // Passes: the trace bit is set, trace level 3 reaches max(3, DEBUG) = 3, and verbose level 2 is
  // on.
  EXPECT_TRUE(l->TraceOn(TRACE_LEVEL_DEBUG_DETAIL));
  FLAGS_v = 1;
  // Fails only because verbose 1 does not turn on VLOG_IS_ON(2).
  EXPECT_FALSE(l->TraceOn(TRACE_LEVEL_DEBUG));
  FLAGS_v = 2;
  l->flags_ = Logger::kLogFlag;
  // kLogFlag alone lacks the trace bit.
  EXPECT_FALSE(l->TraceOn(TRACE_LEVEL_DEBUG));
  l->flags_ = Logger::kTraceFlag;
  l->trace_level_ = TRACE_LEVEL_INFO;
  // The level INFO is raised to DEBUG (2), which a trace level of INFO (1) does not reach.
  EXPECT_FALSE(l->TraceOn(TRACE_LEVEL_INFO));
}

}  // namespace
