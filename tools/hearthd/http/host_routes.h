// The host's own routes: /healthz (the process serves), /readyz (it can serve the API),
// /api/v1/status (the host status of the configuration service) and /metrics.
#pragma once

#include <functional>

#include "tools/hearthd/http/metrics_registry.h"
#include "tools/hearthd/http/router.h"

class ConfigService;

namespace kyv::http {

struct HostProbes {
  // Whether the datastore answers (a PostgreSQL link may be down); empty: it always does.
  std::function<bool()> datastore_ok;
  // Whether the host's services were started (the I/O context runs).
  std::function<bool()> started;
};

class HostRoutes {
 public:
  // Not owned; they must outlive the routes.
  HostRoutes(ConfigService* config, MetricsRegistry* metrics, HostProbes probes)
      : config_(config), metrics_(metrics), probes_(std::move(probes)) {}

  void Register(Router* router);

 private:
  void Ready(const ExchangePtr& ex);

  ConfigService* config_;
  MetricsRegistry* metrics_;
  HostProbes probes_;
};

}  // namespace kyv::http
