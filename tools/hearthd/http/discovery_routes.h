// A cloud's discovery over HTTP: POST /api/v1/clouds/{cloud}/rediscover asks the vCenter
// connector to discover the cloud again (corvel-cli cloud rediscover); GET
// /api/v1/clouds/{cloud}/progress tells how far discovery has come, once (corvel-cli cloud
// progress without --wait).
#pragma once

#include "tools/hearthd/http/router.h"

class ConfigService;

namespace kyv::http {

class DiscoveryRoutes {
 public:
  // `config` is not owned and must outlive the routes and their calls. The connector is reached
  // through the process task queue; calls to it wait at most `timeout_sec`.
  DiscoveryRoutes(ConfigService* config, int timeout_sec = 30)
      : config_(config), timeout_sec_(timeout_sec) {}

  void Register(Router* router);

 private:
  void Rediscover(const ExchangePtr& ex);
  void Progress(const ExchangePtr& ex);

  ConfigService* config_;
  int timeout_sec_;
};

}  // namespace kyv::http
