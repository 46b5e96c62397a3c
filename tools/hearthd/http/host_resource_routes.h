// GET /api/v1/clouds/{cloud}/host-resources: how the vCenter connector weighs each host of a
// cloud for SE VMs (scale, SEs placed, creations that worked and failed) beside the host's
// reachability and quarantine, as `corvel-cli hosts resources` shows them: the connector's
// diagnostic answer (CorvelCliService.Read of VIHOSTRESOURCES) joined to the host records.
#pragma once

#include "tools/hearthd/http/router.h"

class ConfigService;

namespace kyv::http {

class HostResourceRoutes {
 public:
  // `config` is not owned and must outlive the routes and their calls; calls to the connector
  // wait at most `timeout_sec`.
  explicit HostResourceRoutes(ConfigService* config, int timeout_sec = 30)
      : config_(config), timeout_sec_(timeout_sec) {}

  void Register(Router* router);

 private:
  void Resources(const ExchangePtr& ex);

  ConfigService* config_;
  int timeout_sec_;
};

}  // namespace kyv::http
