// A cloud's discovery over HTTP: POST /api/v1/clouds/{cloud}/rediscover asks the vCenter
// connector to discover the cloud again (corvel-cli cloud rediscover); GET
// /api/v1/clouds/{cloud}/progress tells how far discovery has come, once (corvel-cli cloud
// progress without --wait), or, with ?watch=1, as server-sent events ("progress") each time the
// figure changes. The watchers of one cloud share one poll of the connector a second.
#pragma once

#include <json/value.h>

#include <boost/asio/io_context.hpp>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "platform/common/clock.h"
#include "proto/admin.pb.h"
#include "proto/config.pb.h"
#include "tools/hearthd/http/router.h"

class ConfigService;

namespace kyv::http {

class DiscoveryRoutes {
 public:
  // `config` is not owned and must outlive the routes and their calls. The connector is reached
  // through the process task queue; calls to it wait at most `timeout_sec`.
  // Watches poll on `io`'s clock.
  DiscoveryRoutes(ConfigService* config, boost::asio::io_context* io, int timeout_sec = 30)
      : config_(config), io_(io), timeout_sec_(timeout_sec) {}

  void Register(Router* router);
  // Clouds watched now.
  size_t watched() const { return watched_.size(); }

  // How often a watched cloud's progress is read.
  static constexpr std::chrono::milliseconds kWatchPeriod{1000};

 private:
  struct Watched {
    Cloud cloud;
    std::map<int, EventStreamPtr> streams;
    std::string last;  // the last figure sent, as JSON text
    std::unique_ptr<TimerHandle> timer;
    bool polling = false;
  };

  void Rediscover(const ExchangePtr& ex);
  void Progress(const ExchangePtr& ex);
  void Watch(const ExchangePtr& ex, const Cloud& cloud);
  void Poll(const std::string& uuid);
  // The progress document of `cloud` (the connector's live figure when it runs here).
  void ReadProgress(const Cloud& cloud, const HostStatus& status,
                    std::function<void(const Json::Value&)> then);

  ConfigService* config_;
  boost::asio::io_context* io_;
  int timeout_sec_;
  int next_watcher_ = 0;
  std::map<std::string, Watched> watched_;
};

}  // namespace kyv::http
