#pragma once
// Process-wide tallies of where a process spends its time, for the benchmarks' breakdowns: for
// each kind of work, the calls, the nanoseconds and the bytes. Adding is three relaxed atomic
// operations (no lock), cheap enough for every record; the hosts log the report at the points
// a benchmark reads (a discovery's completion, the end of the process).
#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>

namespace kyv {

enum class WorkKind {
  kRpcAnswerWait,     // a call's request sent until its answer arrived (bytes: the answer's)
  kRpcAnswerParse,    // decoding answers
  kRpcAnswerHandle,   // the callers' completions of answered calls
  kRpcRequestParse,   // decoding requests and notifications (bytes: theirs)
  kRpcRequestHandle,  // the services' handlers of requests and notifications
  kStoreApply,        // writing commits to storage (bytes: records written)
  kStoreCallbacks,    // the caches' and watchers' callbacks of commits
  kRpcRequestEncode,  // encoding and queueing requests and notifications (bytes: theirs)
  kSimNotifyBuild,    // vcmgr-sim: building notifications from its inventory
  kTimestampWait,     // the connector's fixed waits before it reads a timestamp
  kCount,
};

// Adds one call that took `spent` and moved `bytes`.
void AddWork(WorkKind kind, std::chrono::steady_clock::duration spent, uint64_t bytes = 0);

// Adds the time from construction to destruction, less the time of the scopes nested in it on
// the same thread: tallies are exclusive, so the kinds of one thread add up to its busy time.
class WorkScope {
 public:
  explicit WorkScope(WorkKind kind, uint64_t bytes = 0)
      : kind_(kind), bytes_(bytes), start_(std::chrono::steady_clock::now()), parent_(current_) {
    current_ = this;
  }
  ~WorkScope() {
    const auto spent = std::chrono::steady_clock::now() - start_;
    AddWork(kind_, spent - nested_, bytes_);
    if (parent_) parent_->nested_ += spent;
    current_ = parent_;
  }
  WorkScope(const WorkScope&) = delete;
  WorkScope& operator=(const WorkScope&) = delete;

 private:
  static thread_local WorkScope* current_;
  WorkKind kind_;
  uint64_t bytes_;
  std::chrono::steady_clock::time_point start_;
  WorkScope* parent_;
  std::chrono::steady_clock::duration nested_{0};
};

// Every kind with a call, on one line: "name=calls/ms/bytes ...", names as in WorkKind without
// the k, in snake case ("rpc_answer_wait=12/340/5600000").
std::string WorkReport();

}  // namespace kyv
