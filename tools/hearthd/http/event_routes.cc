/*
 * Serves GET /api/v1/events in three steps: it parses the query and filter, lists the clouds so a
 * `cloud` key can be resolved and each event tagged with its cloud, then reads the tail through
 * GetEvents. A one-shot request gets the matching tail as a JSON items list. A followed request
 * gets the matching backlog as server-sent events and is kept in watchers_, which OnEvent feeds
 * from the EventSink listener the constructor registers. Ids join the per-process boot_ text to
 * the sink's event number, and that number is what places a resumed stream.
 */
#include "tools/hearthd/http/event_routes.h"

#include <openssl/rand.h>

#include <cstdio>
#include <cstdlib>
#include <utility>

#include "infrastructure/common/log_renderer/event_view.h"
#include "platform/events/event_api.h"
#include "proto/admin.pb.h"
#include "tools/hearthd/http/cloud_lookup.h"
#include "tools/hearthd/http/config_calls.h"
#include "tools/hearthd/http/json.h"
#include "tools/hearthd/http/problem.h"
#include "tools/hearthd/http/record_json.h"
#include "tools/hearthd/http/sse.h"

namespace kyv::http {

namespace bhttp = boost::beast::http;
using Clouds = std::vector<std::pair<std::string, std::string>>;

namespace {

// Reads a whole number of at most `digits` digits; false otherwise.
bool ParseCount(const std::string& text, size_t digits, uint64_t* out) {
  // Length is checked before strtoull, so at 19 digits the largest accepted value,
  // 9999999999999999999, still fits in uint64_t; a sign, a space or empty text is refused.
  if (text.empty() || text.size() > digits ||
      text.find_first_not_of("0123456789") != std::string::npos) {
    return false;
  }
  *out = std::strtoull(text.c_str(), nullptr, 10);
  return true;
}

// A switch left out of the query leaves *out as it was and succeeds; a bare "?follow" arrives with
// an empty value and counts as on.
bool ParseSwitch(const std::map<std::string, std::string>& query, const std::string& name,
                 bool* out, std::string* error) {
  auto it = query.find(name);
  if (it == query.end()) return true;
  const std::string& v = it->second;
  if (v == "1" || v == "true" || v.empty()) {
    *out = true;
  } else if (v == "0" || v == "false") {
    *out = false;
  } else {
    *error = name + " must be 1, true, 0 or false";
    return false;
  }
  return true;
}

// The clouds as EventCloud takes them.
Clouds CloudPairs(const CloudList& list) {
  Clouds out;
  for (const Cloud& c : list.clouds) out.emplace_back(c.uuid(), c.name());
  return out;
}

// An event as the API shows it: the record, its id, description and cloud (when known).
std::string EventJson(const EventLog& event, const std::string& id, const Clouds& clouds) {
  Json::Value doc = RecordJson(event);
  doc["id"] = id;
  doc["description"] = kyv::infra::log::EventDescription(event);
  // EventCloud gives the index of the event's cloud in `clouds`, or a negative value when none is
  // known, and the cloud fields are then left out.
  const int c = kyv::infra::log::EventCloud(event, clouds);
  if (c >= 0) {
    doc["cloud_uuid"] = clouds[c].first;
    doc["cloud_name"] = clouds[c].second;
  }
  return JsonText(doc);
}

}  // namespace

bool EventRoutes::Selection::Matches(const EventLog& e, const Clouds& clouds) const {
  // With a cloud selected, an event whose cloud cannot be told is excluded rather than passed
  // through.
  if (!cloud_uuid.empty()) {
    const int c = kyv::infra::log::EventCloud(e, clouds);
    if (c < 0 || clouds[c].first != cloud_uuid) return false;
  }
  return RecordMatches(e, terms);
}

EventRoutes::EventRoutes(ConfigService* config) : config_(config) {
  // Four random bytes become eight hex digits (text holds them plus the terminator), so ids look
  // like "0a1b2c3d.42"; if RAND_bytes fails, the bytes come from std::rand.
  unsigned char raw[4];
  if (RAND_bytes(raw, sizeof(raw)) != 1) {
    for (unsigned char& c : raw) c = static_cast<unsigned char>(std::rand());
  }
  char text[9];
  std::snprintf(text, sizeof(text), "%02x%02x%02x%02x", raw[0], raw[1], raw[2], raw[3]);
  boot_ = text;
  listener_ = EventSink::Get().AddListener(
      [this](const EventLog& event, uint64_t number) { OnEvent(event, number); });
}

EventRoutes::~EventRoutes() {
  // The listener is removed first, so OnEvent cannot run while the watchers are torn down.
  EventSink::Get().RemoveListener(listener_);
  // Streams still open outlive the routes only on a server that was not stopped: end them.
  std::map<int, Watcher> watchers;
  // The map is swapped out and each on_close is replaced by a no-op, so End does not erase from a
  // map that is being walked.
  watchers.swap(watchers_);
  for (auto& [id, w] : watchers) {
    w.stream->set_on_close([] {});
    w.stream->End();
  }
}

void EventRoutes::Register(Router* router) {
  router->Add(bhttp::verb::get, "/api/v1/events", [this](const ExchangePtr& ex) { List(ex); });
}

std::string EventRoutes::Id(uint64_t number) const { return boot_ + "." + std::to_string(number); }

void EventRoutes::List(const ExchangePtr& ex) {
  std::map<std::string, std::string> query;
  std::string error;
  const auto target = ex->request().target();
  if (!ParseQuery(std::string_view(target.data(), target.size()),
                  {"cloud", "filter", "follow", "max"}, &query, &error)) {
    return RespondProblem(ex, 400, error);
  }
  Selection selection;
  auto filter = query.find("filter");
  if (filter != query.end() &&
      !ParseRecordFilter(filter->second, EventLog::descriptor(), "events", &selection.terms,
                         &error)) {
    return RespondProblem(ex, 400, "filter: " + error);
  }
  // The clouds, to tell which cloud each event is about.
  const auto cloud = query.find("cloud");
  // An empty key also stands for no cloud given, so the callback checks count too: `?cloud=` with
  // an empty value still goes through Find and Missing.
  const std::string key = cloud == query.end() ? "" : cloud->second;
  // query and selection are captured by value because the callback may run after List has
  // returned.
  ListClouds(config_, [this, ex, query, selection, key](CloudList list) mutable {
    if (!list.ok) return ex->Respond(ProblemResponse(list.problem, ex->path()));
    if (!key.empty() || query.count("cloud") != 0) {
      const int i = list.Find(key);
      if (Missing(ex, i, key)) return;
      selection.cloud_uuid = list.clouds[i].uuid();
    }
    Answer(ex, query, std::move(selection), CloudPairs(list));
  });
}

void EventRoutes::Answer(const ExchangePtr& ex, const std::map<std::string, std::string>& query,
                         Selection selection, const Clouds& clouds) {
  std::string error;
  bool follow = false;
  if (!ParseSwitch(query, "follow", &follow, &error)) return RespondProblem(ex, 400, error);
  uint64_t max = 0;
  auto m = query.find("max");
  // Zero is refused, so max stays 0 only when the parameter is absent, which the later `max > 0`
  // test relies on.
  if (m != query.end() && (!ParseCount(m->second, 6, &max) || max == 0)) {
    return RespondProblem(ex, 400, "max must be a whole number from 1 to 999999");
  }
  // A client that resumes after an event this run still keeps gets the events after it.
  uint64_t after = 0;
  const std::string last_id(ex->request()["Last-Event-ID"]);
  const bool resuming = follow && !last_id.empty();
  // An id from another run (different boot_ prefix) or with an unparsable number leaves after at
  // 0, which falls back to the whole tail.
  if (resuming && last_id.rfind(boot_ + ".", 0) == 0) {
    ParseCount(last_id.substr(boot_.size() + 1), 19, &after);
  }
  EventTailReq req;
  // A resumed stream asks for the whole tail and ignores max, so the event it resumes after can
  // still be found in it.
  if (max > 0 && !resuming) req.set_max(static_cast<int32_t>(max));
  CallConfig<EventTailReq, EventTailRsp>(
      config_, &ConfigService::GetEvents, req,
      [this, ex, follow, after, clouds, selection = std::move(selection)](const EventTailRsp& rsp) {
        // The tail's newest event is number appended(); GetEvents keeps the newest.
        const uint64_t newest = EventSink::Get().appended();
        // Example: with newest 100 and 50 events returned, first is 51, so event i of the response
        // is number 51 + i.
        const uint64_t first = newest + 1 - static_cast<uint64_t>(rsp.events_size());
        // Resuming from an event older than those kept: everything kept is sent again.
        const uint64_t from = after >= first - 1 && after <= newest ? after + 1 : first;
        if (!follow) {
          std::vector<std::string> items;
          for (int i = 0; i < rsp.events_size(); ++i) {
            if (selection.Matches(rsp.events(i), clouds)) {
              items.push_back(EventJson(rsp.events(i), Id(first + i), clouds));
            }
          }
          return ex->Respond(JsonResponse(bhttp::status::ok, ItemsJson(items)));
        }
        // 11 is the HTTP/1.1 version argument of Beast's response; OpenStream overwrites it with
        // the request's version.
        EventStreamPtr stream = ex->OpenStream(Response(bhttp::status::ok, 11));
        if (stream == nullptr) return RespondProblem(ex, 400, "events cannot be followed here");
        std::string backlog;
        for (uint64_t n = from; n <= newest; ++n) {
          // from is never below first, so n - first stays within the response's events.
          const EventLog& e = rsp.events(static_cast<int>(n - first));
          if (selection.Matches(e, clouds)) {
            backlog += SseEvent(Id(n), "event", EventJson(e, Id(n), clouds));
          }
        }
        // The backlog goes out in one Send; if that fails, the stream is already closed and no
        // watcher is kept.
        if (!backlog.empty() && !stream->Send(backlog)) return;
        const int id = ++next_watcher_;
        watchers_[id] = Watcher{stream, selection};
        // The watcher erases itself when its stream closes, so watchers_ holds only open streams.
        stream->set_on_close([this, id] { watchers_.erase(id); });
      });
}

void EventRoutes::OnEvent(const EventLog& event, uint64_t number) {
  // With nobody watching, the ListClouds call that each event would otherwise cost is skipped.
  if (watchers_.empty()) return;
  // The clouds now (the configuration service answers at once), read once for every watcher.
  Clouds clouds;
  ListClouds(config_, [&clouds](CloudList list) {
    // If the listing fails, clouds stays empty: no event is tagged with a cloud, and watchers with
    // a cloud selected get nothing.
    if (list.ok) clouds = CloudPairs(list);
  });
  std::vector<EventStreamPtr> to;
  for (const auto& [key, w] : watchers_) {
    if (w.selection.Matches(event, clouds)) to.push_back(w.stream);
  }
  if (to.empty()) return;
  const std::string id = Id(number);
  // The id and text are built once and shared by every matching watcher.
  const std::string text = SseEvent(id, "event", EventJson(event, id, clouds));
  // A stream that closes while sent to removes its watcher: send over a copy.
  for (const EventStreamPtr& s : to) s->Send(text);
}

}  // namespace kyv::http
