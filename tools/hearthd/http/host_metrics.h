// The host's metrics read at each scrape: the HTTP server's connection counters, each cloud's
// discovery state and inventory counts, the records per datastore table, and the link to the
// vCenter manager.
#pragma once

#include "tools/hearthd/http/metrics_registry.h"

class ConfigService;
class Datastore;

namespace kyv::http {

class HttpServer;

// Adds the collectors to `metrics`. The arguments are not owned and must outlive it; `server`
// may be null.
void AddHostCollectors(MetricsRegistry* metrics, const HttpServer* server, Datastore* db,
                       ConfigService* config);

}  // namespace kyv::http
