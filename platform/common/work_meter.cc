/*
 * Keeps one tally of calls, nanoseconds and bytes for each WorkKind in a fixed array indexed by
 * the enum's value. AddWork bumps a tally with relaxed atomic adds, and WorkReport reads the
 * tallies back into one line. kNames must list one name per kind in the enum's order, because the
 * same index picks a kind's tally and its name.
 */
#include "platform/common/work_meter.h"

#include <sstream>

namespace kyv {
namespace {

struct Tally {
  std::atomic<uint64_t> calls{0};
  std::atomic<uint64_t> nanos{0};
  std::atomic<uint64_t> bytes{0};
};

constexpr int kKinds = static_cast<int>(WorkKind::kCount);
Tally g_tallies[kKinds];

constexpr const char* kNames[kKinds] = {
    "rpc_answer_wait",    "rpc_answer_parse", "rpc_answer_handle",
    "rpc_request_parse",  "rpc_request_handle", "store_apply",
    "store_callbacks",    "rpc_request_encode", "sim_notify_build", "timestamp_wait",
};

}  // namespace

thread_local WorkScope* WorkScope::current_ = nullptr;

void AddWork(WorkKind kind, std::chrono::steady_clock::duration spent, uint64_t bytes) {
  Tally& t = g_tallies[static_cast<int>(kind)];
  t.calls.fetch_add(1, std::memory_order_relaxed);
  t.nanos.fetch_add(
      static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(spent).count()),
      std::memory_order_relaxed);
  // A zero byte count skips the third atomic add; the total is the same either way.
  if (bytes) t.bytes.fetch_add(bytes, std::memory_order_relaxed);
}

std::string WorkReport() {
  std::ostringstream out;
  for (int i = 0; i < kKinds; ++i) {
    const uint64_t calls = g_tallies[i].calls.load(std::memory_order_relaxed);
    if (calls == 0) continue;
    // tellp is zero only before the first entry is written, so entries are separated by single
    // spaces with none leading.
    if (out.tellp() > 0) out << ' ';
    // Nanoseconds are cut down to whole milliseconds, so 7,400,000 ns prints as 7.
    out << kNames[i] << '=' << calls << '/'
        << g_tallies[i].nanos.load(std::memory_order_relaxed) / 1000000 << '/'
        << g_tallies[i].bytes.load(std::memory_order_relaxed);
  }
  return out.str();
}

}  // namespace kyv
