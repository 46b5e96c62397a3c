// /api/v1/events: the host's recent events (the tail the admin port's GetEvents reads), once or
// followed as server-sent events (?follow=1) that a client resumes with Last-Event-ID.
//
// Every event has an id "BOOT.N": N counts the host process's events from 1 and BOOT is drawn
// when the process starts, so an id of an earlier run is never taken for one of this run. A
// client that resumes after an id this run still keeps gets exactly the events after it; after
// an unknown id (another run, or events the tail no longer holds) it gets the whole tail again.
// Query: `max` (the newest N of the tail), `cloud` (events about that cloud, as corvel-cli events
// tells it: infrastructure/common/log_renderer/event_view.h), `filter` (field terms, as the
// tables take them). Each event comes with its description and, when known, its cloud.
#pragma once

#include <boost/asio/io_context.hpp>

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "platform/common/record_filter.h"
#include "tools/hearthd/http/router.h"

class ConfigService;
class EventLog;

namespace kyv::http {

class EventRoutes {
 public:
  // `config` is not owned and must outlive the routes and every call they started.
  explicit EventRoutes(ConfigService* config);
  ~EventRoutes();
  EventRoutes(const EventRoutes&) = delete;
  EventRoutes& operator=(const EventRoutes&) = delete;

  void Register(Router* router);
  // Streams open now.
  size_t watchers() const { return watchers_.size(); }

 private:
  struct Selection {
    std::vector<FilterTerm> terms;
    std::string cloud_uuid;  // "" for every cloud
    // `clouds`: (uuid, name) of every cloud, to tell which one an event is about.
    bool Matches(const EventLog& e, const std::vector<std::pair<std::string, std::string>>& clouds) const;
  };
  struct Watcher {
    EventStreamPtr stream;
    Selection selection;
  };

  void List(const ExchangePtr& ex);
  // Answers (or opens the stream of) `ex` once the query is read and the cloud found.
  void Answer(const ExchangePtr& ex, const std::map<std::string, std::string>& query,
              Selection selection,
              const std::vector<std::pair<std::string, std::string>>& clouds);
  void OnEvent(const EventLog& event, uint64_t number);
  std::string Id(uint64_t number) const;

  ConfigService* config_;
  std::string boot_;
  int listener_ = 0;
  int next_watcher_ = 0;
  std::map<int, Watcher> watchers_;
};

}  // namespace kyv::http
