/*
 * Implements the process clocks. RealClock reads the system clock and arms asio steady timers;
 * WarpClock adds an offset that each sleep grows and that a state file carries to the next
 * process. FakeClock keeps armed timers ordered by (deadline, id) and, when advanced, posts each
 * due callback to its I/O context. Handles and posted callbacks share a cancelled flag, so
 * cancelling between posting and running still stops the callback.
 */
#include "platform/common/clock.h"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <cstdio>
#include <ctime>
#include <fstream>
#include <thread>

namespace kyv {

std::string Clock::LocalAsctime() const {
  // Goes through the virtual NowNanos, so a fake or warp clock gives its own time here.
  time_t secs = static_cast<time_t>(NowSeconds());
  struct tm tm_buf;
  localtime_r(&secs, &tm_buf);
  char buf[64];
  // asctime's layout, written with strftime to stay within the buffer.
  strftime(buf, sizeof(buf), "%a %b %e %H:%M:%S %Y\n", &tm_buf);
  return buf;
}

// ---------------------------------------------------------------------------------------------
// RealClock

namespace {

class SteadyTimerHandle : public TimerHandle {
 public:
  SteadyTimerHandle(boost::asio::io_context& io, std::chrono::milliseconds delay,
                    std::function<void()> cb)
      : state_(std::make_shared<State>(io)) {
    state_->timer.expires_after(delay);
    std::weak_ptr<State> weak = state_;
    // The wait holds only a weak pointer, so it does not keep the timer state alive once the
    // handle is gone. Cancelling ends the wait with an error code.
    state_->timer.async_wait([weak, cb = std::move(cb)](const boost::system::error_code& ec) {
      auto st = weak.lock();
      if (ec || !st || st->cancelled) return;
      st->cancelled = true;  // fires once
      cb();
    });
  }
  ~SteadyTimerHandle() override { Cancel(); }
  void Cancel() override {
    state_->cancelled = true;
    state_->timer.cancel();
  }

 private:
  struct State {
    explicit State(boost::asio::io_context& io) : timer(io) {}
    boost::asio::steady_timer timer;
    bool cancelled = false;
  };
  std::shared_ptr<State> state_;
};

}  // namespace

int64_t RealClock::NowNanos() const {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

void RealClock::Sleep(std::chrono::milliseconds d) { std::this_thread::sleep_for(d); }

WarpClock::WarpClock(std::string state_file) : state_file_(std::move(state_file)) {
  if (state_file_.empty()) return;
  std::ifstream in(state_file_);
  int64_t saved = 0;
  // Only a positive saved offset is taken; a missing, unreadable or non-positive file leaves the
  // offset at zero.
  if (in >> saved && saved > 0) offset_ = saved;
}

void WarpClock::Sleep(std::chrono::milliseconds d) {
  // The clock moves forward even when the state file cannot be written.
  offset_ += std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
  if (state_file_.empty()) return;
  // Written whole and renamed into place, so a process killed meanwhile leaves the old value.
  const std::string tmp = state_file_ + ".tmp";
  {
    std::ofstream out(tmp, std::ios::trunc);
    out << offset_.load() << "\n";
    // A failed write skips the rename, so the old state file stays.
    if (!out) return;
  }
  std::rename(tmp.c_str(), state_file_.c_str());
}

std::unique_ptr<TimerHandle> RealClock::Schedule(boost::asio::io_context& io,
                                                 std::chrono::milliseconds delay,
                                                 std::function<void()> cb) {
  return std::make_unique<SteadyTimerHandle>(io, delay, std::move(cb));
}

// ---------------------------------------------------------------------------------------------
// FakeClock

class FakeClock::Handle : public TimerHandle {
 public:
  Handle(FakeClock* clock, uint64_t id)
      : clock_(clock), id_(id), cancelled_(std::make_shared<bool>(false)) {}
  ~Handle() override { Cancel(); }
  void Cancel() override {
    *cancelled_ = true;
    // While the timer is armed, cancelling removes its entry from the clock. After it fires or the
    // clock is destroyed, clock_ is null and only the flag is set.
    if (clock_) clock_->Remove(id_);
    clock_ = nullptr;
  }
  void Detach() { clock_ = nullptr; }
  const std::shared_ptr<bool>& cancelled() const { return cancelled_; }

 private:
  FakeClock* clock_;
  uint64_t id_;
  std::shared_ptr<bool> cancelled_;
};

FakeClock::FakeClock(int64_t start_nanos) : now_(start_nanos) {}

FakeClock::~FakeClock() {
  // Detached so that handles outliving the clock never call Remove on it.
  for (auto& [key, entry] : timers_) entry.handle->Detach();
}

std::unique_ptr<TimerHandle> FakeClock::Schedule(boost::asio::io_context& io,
                                                 std::chrono::milliseconds delay,
                                                 std::function<void()> cb) {
  uint64_t id = next_id_++;
  // With now at 10 s and a 250 ms delay, the deadline is 10.25e9 ns.
  int64_t deadline = now_ + std::chrono::duration_cast<std::chrono::nanoseconds>(delay).count();
  auto handle = std::make_unique<Handle>(this, id);
  timers_.emplace(std::make_pair(deadline, id),
                  Entry{&io, std::move(cb), handle.get(), handle->cancelled()});
  deadline_of_[id] = deadline;
  return handle;
}

void FakeClock::Remove(uint64_t id) {
  auto it = deadline_of_.find(id);
  if (it == deadline_of_.end()) return;
  timers_.erase(std::make_pair(it->second, id));
  deadline_of_.erase(it);
}

void FakeClock::Advance(std::chrono::milliseconds d) {
  now_ += std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
  // The earliest (deadline, id) is always first, and a deadline equal to the new time counts as
  // due.
  while (!timers_.empty() && timers_.begin()->first.first <= now_) {
    auto node = timers_.extract(timers_.begin());
    uint64_t id = node.key().second;
    deadline_of_.erase(id);
    Entry& e = node.mapped();
    // The entry has left timers_, so a later Cancel must not call Remove. It only sets the flag
    // the posted lambda checks.
    e.handle->Detach();
    boost::asio::post(*e.io, [cancelled = e.cancelled, cb = std::move(e.cb)] {
      if (!*cancelled) cb();
    });
  }
}

// ---------------------------------------------------------------------------------------------

namespace {
// Not owned: whoever sets it must reset it before that clock is destroyed.
Clock* g_clock_override = nullptr;
}

Clock& GetClock() {
  static RealClock real;
  return g_clock_override ? *g_clock_override : real;
}

void SetClock(Clock* clock) { g_clock_override = clock; }

}  // namespace kyv
