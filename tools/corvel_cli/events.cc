/*
 * Lists the host's events for the events command, and with --follow keeps printing new ones.
 * RunEvents turns --type and --since into a Filter, fetches the cloud records and the host's event
 * tail, ties each event to a cloud through EventCloud, keeps what the filter passes and trims the
 * result to the newest --max. Without --follow it prints one table or one JSON array. With
 * --follow it prints the kept events through EventLines, or one JSON object per line, then polls
 * the tail every kFollowPeriod. Newer compares each poll with the last event seen so that only
 * what arrived since is printed, and the cloud list is refreshed before each new batch is tied to
 * clouds.
 */
#include "tools/corvel_cli/events.h"

#include <gflags/gflags.h>
#include <google/protobuf/descriptor.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <ctime>
#include <iostream>
#include <set>
#include <thread>

#include "infrastructure/common/log_renderer/event_view.h"
#include "proto/admin.pb.h"

DECLARE_bool(json);
DECLARE_int32(timeout);
DECLARE_int32(max);
DECLARE_string(type);
DECLARE_string(since);
DECLARE_bool(follow);

namespace {

using google::protobuf::FieldDescriptor;
using google::protobuf::Message;

// How often --follow asks the host for new events.
constexpr std::chrono::milliseconds kFollowPeriod(500);

// Casts through unsigned char because std::toupper on a negative char is undefined; names are
// upper-cased because the enum lookup in ParseTypes matches names exactly.
std::string Upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// The kinds --type names; false with *err set for a name that is no event kind.
bool ParseTypes(const std::string& text, std::set<int>* out, CliError* err) {
  size_t start = 0;
  // Runs while start <= size so the piece after the last comma is read too: "a,b" gives "A" (start
  // 0, end 1), then "B" (start 2, end 3), and stops at start 4. Empty pieces, as in an empty flag
  // or "a,,b", are skipped, so an empty --type leaves the set empty and every kind is kept.
  while (start <= text.size()) {
    size_t end = text.find(',', start);
    if (end == std::string::npos) end = text.size();
    const std::string name = Upper(text.substr(start, end - start));
    if (!name.empty()) {
      const auto* v = EventId_descriptor()->FindValueByName(name);
      if (v == nullptr) {
        *err = CliError(kExitUsage, "--type: no event kind is named '" + name +
                                        "' (kinds are EventId names, e.g. VINFRA_DISC_COMPLETE)");
        return false;
      }
      out->insert(v->number());
    }
    start = end + 1;
  }
  return true;
}

// The event as the --json output shows it: the whole record, its time, cloud and description.
JsonValue EventJson(const EventLog& e, const CloudRef* cloud) {
  // A copy, so the description can be filled in for output without changing the event the caller
  // holds.
  EventLog shown = e;
  shown.set_event_description(EventDescription(e));
  JsonValue json = ProtoToJson(shown);
  json.Set("time", UtcTime(EventSeconds(e)));
  // An event tied to no cloud gets empty strings here, whereas the table row shows "-".
  json.Set("cloud_uuid", cloud != nullptr ? cloud->uuid : "");
  json.Set("cloud_name", cloud != nullptr ? cloud->name : "");
  return json;
}

std::vector<std::string> EventRow(const EventLog& e, const CloudRef* cloud) {
  // The column order must match the header rows that RunEvents and EventLines::Header print.
  return {UtcTime(EventSeconds(e)), EventId_Name(e.event_id()),
          cloud != nullptr ? cloud->name : "-", EventDescription(e)};
}

// What the command keeps of the events.
struct Filter {
  std::set<int> types;
  const CloudRef* cloud = nullptr;
  bool has_since = false;
  int64_t since = 0;

  bool Keeps(const EventLog& e, const CloudRef* of) const {
    // An empty set or a null cloud puts no limit on that part. Clouds match by uuid only, so an
    // event tied to no cloud fails any cloud filter; since is compared in whole seconds from
    // EventSeconds.
    if (!types.empty() && types.count(e.event_id()) == 0) return false;
    if (cloud != nullptr && (of == nullptr || of->uuid != cloud->uuid)) return false;
    return !has_since || EventSeconds(e) >= since;
  }
};

// Lines of followed events: each column as wide as its widest value so far.
class EventLines {
 public:
  // The cloud column starts as wide as the longest name among the clouds known now, so followed
  // lines line up even before an event names a cloud.
  explicit EventLines(const std::vector<CloudRef>& clouds) {
    for (const CloudRef& c : clouds) widths_[2] = std::max(widths_[2], DisplayWidth(Printable(c.name)));
  }
  void Header() { Print({"TIME", "KIND", "CLOUD", "DESCRIPTION"}); }
  // The loop breaks before the last cell, so only three columns are padded and widths_ needs three
  // entries. Widths only grow: a wider cell widens its column for this line and every later one,
  // while earlier lines stay as they were printed. Each padded cell gets its column width plus two
  // spaces, so "abc" in a 5-wide column is followed by 4 spaces.
  void Print(const std::vector<std::string>& row) {
    std::string line;
    for (size_t i = 0; i < row.size(); ++i) {
      const std::string cell = Printable(row[i]);
      line += cell;
      if (i + 1 == row.size()) break;
      widths_[i] = std::max(widths_[i], DisplayWidth(cell));
      line += std::string(widths_[i] - DisplayWidth(cell) + 2, ' ');
    }
    std::cout << line << "\n";
  }

 private:
  size_t widths_[3] = {20, 24, 5};
};

bool Tail(AdminClient* admin, EventTailRsp* out, CliError* err) {
  EventTailReq req;
  // The host is asked with max 0; --max is applied later in RunEvents, after filtering.
  req.set_max(0);
  return admin->Call("GetEvents", req, out, FLAGS_timeout, err);
}

// The events of `now` that came after `last` (the last event seen before): those after its
// newest copy, or when the host's tail no longer holds it, those reported later than it.
std::vector<const EventLog*> Newer(const EventTailRsp& now, const std::string& last,
                                   int64_t last_ts) {
  std::vector<const EventLog*> out;
  int from = -1;
  // Searches from the newest end, so when identical events repeat, the position after the newest
  // copy is taken; events are compared by their serialized bytes.
  for (int i = now.events_size() - 1; i >= 0; --i) {
    if (now.events(i).SerializeAsString() == last) {
      from = i + 1;
      break;
    }
  }
  // When last was found (from >= 0), everything after it is new. Otherwise the loop starts at 0
  // and keeps only events whose raw report_timestamp is later than last_ts. Example: last at index
  // 3 of 5 gives just index 4.
  for (int i = std::max(from, 0); i < now.events_size(); ++i) {
    if (from < 0 && static_cast<int64_t>(now.events(i).report_timestamp()) <= last_ts) continue;
    out.push_back(&now.events(i));
  }
  return out;
}

}  // namespace

int64_t EventSeconds(const EventLog& event) {
  // The high 32 bits of report_timestamp hold the seconds and the low bits are dropped, so (100 <<
  // 32) | 5 gives 100.
  return static_cast<int64_t>(event.report_timestamp() >> 32);
}

std::string UtcTime(int64_t seconds) {
  const std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof(buf), "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

bool ParseSince(const std::string& text, int64_t now_sec, int64_t* since_sec, std::string* err) {
  *err = "--since takes a duration (90s, 10m, 2h, 1d) or a UTC time (2026-01-31T12:00:00Z), "
         "not '" + text + "'";
  // *err is filled before any check, so every false return carries it; it also stays set on
  // success.
  if (text.empty()) return false;
  // A digit as the last character selects the time form, which is why "10" fails as a date instead
  // of being read as a duration.
  if (std::isdigit(static_cast<unsigned char>(text.back()))) {
    // A time: the date, and maybe the time of day.
    std::tm tm{};
    const char* end = strptime(text.c_str(), "%Y-%m-%d", &tm);
    if (end == nullptr) return false;
    // After the date, only 'T' or a space may start a time of day, and any text left after that
    // fails. A date alone means midnight because tm was zeroed, and timegm reads the fields as
    // UTC.
    if (*end == 'T' || *end == ' ') end = strptime(end + 1, "%H:%M:%S", &tm);
    if (end == nullptr || *end != '\0') return false;
    *since_sec = static_cast<int64_t>(timegm(&tm));
    return true;
  }
  // A trailing 'Z' is stripped and the rest parsed again, so the forms with and without it give
  // the same seconds.
  if (text.back() == 'Z') return ParseSince(text.substr(0, text.size() - 1), now_sec, since_sec, err);
  int64_t back = 0;
  size_t i = 0;
  while (i < text.size()) {
    size_t j = i;
    while (j < text.size() && std::isdigit(static_cast<unsigned char>(text[j]))) ++j;
    // Each piece needs digits followed by a unit letter; digits at the very end have no unit. At
    // most nine digits keep stoll and the multiplications within int64_t. Example: "1h30m" adds
    // 3600 and 1800, so since is now_sec - 5400.
    if (j == i || j == text.size() || j - i > 9) return false;
    const int64_t n = std::stoll(text.substr(i, j - i));
    switch (text[j]) {
      case 's': back += n; break;
      case 'm': back += n * 60; break;
      case 'h': back += n * 3600; break;
      case 'd': back += n * 86400; break;
      default: return false;
    }
    i = j + 1;
  }
  *since_sec = now_sec - back;
  return true;
}

const CloudRef* EventCloud(const EventLog& event, const std::vector<CloudRef>& clouds) {
  std::vector<std::pair<std::string, std::string>> pairs;
  for (const CloudRef& c : clouds) pairs.emplace_back(c.uuid, c.name);
  // pairs follows the order of clouds, so the index returned maps straight back into it; the
  // pointer is valid only while clouds is unchanged.
  const int i = kyv::infra::log::EventCloud(event, pairs);
  return i < 0 ? nullptr : &clouds[i];
}

std::string EventDescription(const EventLog& event) {
  return kyv::infra::log::EventDescription(event);
}

int RunEvents(Invocation& inv) {
  Filter filter;
  CliError err;
  if (!ParseTypes(FLAGS_type, &filter.types, &err)) return Fail(err);
  // --since is applied only when given, so an explicit empty value fails in ParseSince instead of
  // meaning no limit.
  if (FlagGiven("since")) {
    const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                            std::chrono::system_clock::now().time_since_epoch()).count();
    std::string why;
    if (!ParseSince(FLAGS_since, now, &filter.since, &why)) return Fail(CliError(kExitUsage, why));
    filter.has_since = true;
  }
  std::vector<Cloud> records;
  if (!ListRecords(inv.admin, &records, &err)) return Fail(err);
  std::vector<CloudRef> clouds;
  for (const Cloud& c : records) clouds.push_back({c.uuid(), c.name()});
  const CloudRef wanted = inv.cloud;
  // filter.cloud points at this local copy, not into clouds, so rebuilding clouds while following
  // leaves it valid.
  if (!wanted.uuid.empty()) filter.cloud = &wanted;
  EventTailRsp tail;
  if (!Tail(inv.admin, &tail, &err)) return Fail(err);
  std::vector<std::pair<const EventLog*, const CloudRef*>> shown;
  for (const EventLog& e : tail.events()) {
    const CloudRef* of = EventCloud(e, clouds);
    if (filter.Keeps(e, of)) shown.emplace_back(&e, of);
  }
  // Erases from the front so the last FLAGS_max kept events, in the tail's order, remain: 10 kept
  // with --max 3 drops the first 7.
  if (FLAGS_max > 0 && shown.size() > static_cast<size_t>(FLAGS_max)) {
    shown.erase(shown.begin(), shown.end() - FLAGS_max);
  }
  if (!FLAGS_follow) {
    if (FLAGS_json) {
      JsonValue list = JsonValue::Array();
      for (const auto& [e, of] : shown) list.Add(EventJson(*e, of));
      PrintJson(list);
    } else {
      std::vector<std::vector<std::string>> rows = {{"TIME", "KIND", "CLOUD", "DESCRIPTION"}};
      for (const auto& [e, of] : shown) rows.push_back(EventRow(*e, of));
      PrintTable(std::move(rows), std::cout);
    }
    return kExitOk;
  }
  // Followed: a line per event as it comes (columns as wide as the kinds and clouds so far), or
  // with --json one record per line.
  EventLines lines(clouds);
  if (!FLAGS_json) lines.Header();
  auto print = [&](const EventLog& e, const CloudRef* of) {
    if (FLAGS_json) {
      std::cout << EventJson(e, of).Dump(false) << "\n";
    } else {
      lines.Print(EventRow(e, of));
    }
  };
  for (const auto& [e, of] : shown) print(*e, of);
  std::cout.flush();
  std::string last;
  int64_t last_ts = 0;
  // last and last_ts come from the tail's last event whether or not the filter kept it, so each
  // poll is measured against everything the host sent.
  if (tail.events_size() > 0) {
    last = tail.events(tail.events_size() - 1).SerializeAsString();
    last_ts = static_cast<int64_t>(tail.events(tail.events_size() - 1).report_timestamp());
  }
  // Until interrupted, or the host goes away.
  for (;;) {
    std::this_thread::sleep_for(kFollowPeriod);
    EventTailRsp now;
    // A failed fetch ends following with its error; this is the loop's only exit.
    if (!Tail(inv.admin, &now, &err)) return Fail(err);
    // An empty answer leaves last and last_ts unchanged, so the next non-empty tail is still
    // compared with the last event seen.
    if (now.events_size() == 0) continue;
    const std::vector<const EventLog*> fresh = Newer(now, last, last_ts);
    last = now.events(now.events_size() - 1).SerializeAsString();
    last_ts = static_cast<int64_t>(now.events(now.events_size() - 1).report_timestamp());
    if (fresh.empty()) continue;
    // Clouds added since are known by name too.
    std::vector<Cloud> current;
    // If listing fails, the previous clouds are kept and the error is dropped. The earlier shown
    // pointers into clouds are no longer used at this point, so rebuilding clouds here is allowed.
    if (ListRecords(inv.admin, &current, &err)) {
      clouds.clear();
      for (const Cloud& c : current) clouds.push_back({c.uuid(), c.name()});
    }
    for (const EventLog* e : fresh) {
      const CloudRef* of = EventCloud(*e, clouds);
      if (filter.Keeps(*e, of)) print(*e, of);
    }
    std::cout.flush();
  }
}
