// Host quarantine: a host on which an SE VM could not be created or configured is left out of
// placement for a number of 120-second periods, which grows while it keeps failing; the
// quarantine timer releases hosts whose time has run out.
#include "controller/vinfra/corvel/corvel_quarantine.h"

#include <glog/logging.h>

#include <cstdio>
#include <ctime>

#include "controller/vinfra/corvel/corvel_common.h"
#include "controller/vinfra/corvel/corvel_service_impl.h"
#include "platform/common/clock.h"
#include "platform/svc/svc_timer.h"

namespace {

// A quarantine of n periods lasts more than n × 120 s from its start time.
constexpr int kQuarantinePeriodSec = 120;
// Each failure while already quarantined adds five periods: 1, then 6, then 11.
constexpr int kRepeatFailurePeriods = 5;
constexpr int64_t kMicrosPerSec = 1000000;

}  // namespace

// Seconds are UTC; the fraction is appended only when non-zero, e.g. 1700000000000000 gives
// "20231114T221320" and 1700000000001500 gives "20231114T221320.001500".
std::string CorvelQuarantineTimestamp(int64_t micros) {
  const time_t secs = static_cast<time_t>(micros / kMicrosPerSec);
  const int64_t frac = micros % kMicrosPerSec;
  struct tm tm {};
  gmtime_r(&secs, &tm);
  char buf[64];
  std::snprintf(buf, sizeof(buf), "%04d%02d%02dT%02d%02d%02d", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::string out = buf;
  if (frac != 0) {
    std::snprintf(buf, sizeof(buf), ".%06lld", static_cast<long long>(frac));
    out += buf;
  }
  return out;
}

// *micros is written only at the end, once every check has passed, so a rejected text leaves it as
// it was.
bool CorvelParseQuarantineTimestamp(const std::string& text, int64_t* micros) {
  // YYYYMMDDTHHMMSS, then optionally "." and 1 to 6 digits of fraction.
  if (text.size() < 15 || text[8] != 'T') return false;
  for (size_t i = 0; i < 15; ++i) {
    if (i != 8 && (text[i] < '0' || text[i] > '9')) return false;
  }
  // std::stoi cannot throw here, since every position read was checked to be a digit.
  auto num = [&](size_t pos, size_t len) { return std::stoi(text.substr(pos, len)); };
  struct tm tm {};
  tm.tm_year = num(0, 4) - 1900;
  tm.tm_mon = num(4, 2) - 1;
  tm.tm_mday = num(6, 2);
  tm.tm_hour = num(9, 2);
  tm.tm_min = num(11, 2);
  tm.tm_sec = num(13, 2);
  // The day is checked only against 1..31 and a second of 60 is let through; timegm then
  // normalises such values into the following day or minute.
  if (tm.tm_mon < 0 || tm.tm_mon > 11 || tm.tm_mday < 1 || tm.tm_mday > 31 || tm.tm_hour > 23 ||
      tm.tm_min > 59 || tm.tm_sec > 60) {
    return false;
  }
  int64_t frac = 0;
  if (text.size() > 15) {
    const std::string digits = text.substr(16);
    if (text[15] != '.' || digits.empty() || digits.size() > 6) return false;
    for (char c : digits) {
      if (c < '0' || c > '9') return false;
    }
    frac = std::stoll(digits);
    // A short fraction is scaled to microseconds: ".5" reads as 5, then 500000.
    for (size_t i = digits.size(); i < 6; ++i) frac *= 10;
  }
  *micros = static_cast<int64_t>(timegm(&tm)) * kMicrosPerSec + frac;
  return true;
}

// A null host is ignored. A host already quarantined keeps its start time and gains five periods;
// otherwise the quarantine starts now with one period. The record is written through `view`, so
// the caller's commit makes it stick.
void CorvelServiceImpl::VIQuarantineHost(CorvelHostRuntime* host, DbView* view) {
  if (host == nullptr) return;
  if (host->quarantined()) {
    host->set_quarantined_periods(host->quarantined_periods() + kRepeatFailurePeriods);
    TRACE(p_logger_, TRACE_LEVEL_DEBUG) << "Host : " << host->uuid() << " quarantined_periods : "
                                        << host->quarantined_periods();
  } else {
    host->set_quarantined(true);
    // NowNanos / 1000 gives microseconds, the unit CorvelQuarantineTimestamp expects.
    host->set_quarantine_start_ts(CorvelQuarantineTimestamp(kyv::GetClock().NowNanos() / 1000));
    host->set_quarantined_periods(1);
  }
  view->DbUpdate(DbIndex(CorvelTable<CorvelHostRuntime>(), host->uuid()), nullptr, host);
}

void CorvelServiceImpl::StartQuarantineTimer() {
  host_quarantine_timer_->Start(*ios_, [this] { QuarantineTimerExpiry(); });
}

void CorvelServiceImpl::QuarantineTimerExpiry() {
  TRACE(p_logger_, TRACE_LEVEL_DEBUG) << " : ";
  auto* txn = new Transaction();
  const int64_t now = kyv::GetClock().NowNanos() / 1000;
  std::vector<DbIndex> indexes;
  txn->db_view()->GetAllObjects(CorvelTable<CorvelHostRuntime>(), &indexes);
  for (const DbIndex& index : indexes) {
    google::protobuf::Message* cfg = nullptr;
    google::protobuf::Message* runtime = nullptr;
    if (txn->db_view()->GetObjectFromDb(index, &cfg, &runtime, false) != SYSERR_SUCCESS) continue;
    auto* host = dynamic_cast<CorvelHostRuntime*>(runtime);
    if (host != nullptr && host->quarantined()) {
      int64_t start = 0;
      bool release = false;
      if (!CorvelParseQuarantineTimestamp(host->quarantine_start_ts(), &start)) {
        // A start time that cannot be read would keep the host out of placement for good.
        LOG(INFO) << "Host : " << host->uuid() << " has an unreadable quarantine start time '"
                  << host->quarantine_start_ts() << "'; moving it out of Quarantine";
        release = true;
      } else {
        // Elapsed time is whole seconds; a clock behind the start counts as 0, which never
        // releases a host with periods of 1 or more.
        const int64_t elapsed = now > start ? (now - start) / kMicrosPerSec : 0;
        TRACE(p_logger_, TRACE_LEVEL_DEBUG) << "Time Delta : " << elapsed;
        TRACE(p_logger_, TRACE_LEVEL_DEBUG) << "Quarantine Periods : "
                                            << host->quarantined_periods();
        // Strictly greater: with one period, 120 s elapsed keeps the host, 240 s releases it.
        release = static_cast<int64_t>(host->quarantined_periods()) * kQuarantinePeriodSec < elapsed;
      }
      if (release) {
        TRACE(p_logger_, TRACE_LEVEL_DEBUG) << "Moving Host : " << host->uuid()
                                            << " out of Quarantine ";
        host->set_quarantined(false);
        // The period count goes back to 1 and the start time is left as it was; the next failure
        // gives a fresh start because quarantined is false.
        host->set_quarantined_periods(1);
        txn->db_view()->DbUpdate(DbIndex(CorvelTable<CorvelHostRuntime>(), host->uuid()), nullptr,
                                 host);
      }
    }
    // Freed for every record read, quarantined or not.
    CorvelFreeObjObjRuntime(cfg, runtime);
  }
  // The connectivity check works inside the same transaction, so its changes commit together with
  // the releases.
  CheckCntlrHostConnectivity(txn);
  txn->Commit(false);
  // The timer is re-armed after each scan, so scans follow every 120 s.
  StartQuarantineTimer();
}
