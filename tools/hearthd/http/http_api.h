// The host's HTTP API: the server, authentication, routes and metrics put together. The one
// entry point of tools/hearthd/http for the host process.
#pragma once

#include <boost/asio/io_context.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tools/hearthd/http/auth.h"
#include "tools/hearthd/http/cloud_routes.h"
#include "tools/hearthd/http/connector_status_routes.h"
#include "tools/hearthd/http/console_routes.h"
#include "tools/hearthd/http/discovery_metrics.h"
#include "tools/hearthd/http/discovery_routes.h"
#include "tools/hearthd/http/event_routes.h"
#include "tools/hearthd/http/host_resource_routes.h"
#include "tools/hearthd/http/host_routes.h"
#include "tools/hearthd/http/metrics_registry.h"
#include "tools/hearthd/http/operations.h"
#include "tools/hearthd/http/quarantine_metrics.h"
#include "tools/hearthd/http/router.h"
#include "tools/hearthd/http/se_routes.h"
#include "tools/hearthd/http/server.h"
#include "tools/hearthd/http/table_routes.h"

class ConfigService;
class Datastore;

namespace kyv::http {

struct HttpApiOptions {
  ServerOptions server;
  // Bearer tokens accepted on /api/ (and /metrics unless metrics_public). None: every such
  // request is refused.
  std::vector<std::string> tokens;
  bool metrics_public = false;
  // The web console's files; empty: the host serves no console.
  std::string console_dir;
};

// What the API serves. Not owned; everything must outlive the API.
struct HttpApiHost {
  ConfigService* config = nullptr;
  Datastore* db = nullptr;
  // Whether the datastore answers now; empty: it always does.
  std::function<bool()> datastore_ok;
  // The SE resource manager's stand-in that drives SE roads; null when the host runs none.
  SeRoadService* se_road = nullptr;
};

class HttpApi {
 public:
  HttpApi(boost::asio::io_context& io, HttpApiHost host, HttpApiOptions options);
  ~HttpApi();

  // Starts the server. False, with *error set, when it cannot.
  bool Start(std::string* error);
  void Stop();
  uint16_t port() const { return server_.port(); }
  MetricsRegistry& metrics() { return metrics_; }
  const HttpServer& server() const { return server_; }
  const Router& router() const { return router_; }

 private:
  // Authenticates, routes and times one request.
  void Serve(const ExchangePtr& ex);

  HttpApiHost host_;
  bool metrics_public_;
  bool started_ = false;
  TokenAuth auth_;
  MetricsRegistry metrics_;
  std::unique_ptr<DiscoveryMetrics> discovery_metrics_;  // when there is a datastore
  std::unique_ptr<QuarantineMetrics> quarantine_metrics_;  // likewise
  Router router_;
  CloudRoutes clouds_;
  DiscoveryRoutes discovery_;
  TableRoutes tables_;
  EventRoutes events_;
  Operations operations_;
  SeRoutes se_;
  HostResourceRoutes host_resources_;
  ConnectorStatusRoutes connector_status_;
  HostRoutes host_routes_;
  ConsoleRoutes console_;
  HttpServer server_;
  boost::asio::io_context& io_;
};

// The API as hearthd's flags (--http_port, --http_bind, --tls_cert, --tls_key, --api_token_file,
// --metrics_public and the limits) describe it, started on `io`. An HTTP port left at its
// default is picked (as with 0) when --admin_port is given: hosts started side by side, each
// with its own admin port, then never clash on the HTTP one. Null, with *error set, when the
// flags are wrong (a bind beyond loopback without TLS, a token file that cannot be read, ...)
// or the server cannot start.
std::unique_ptr<HttpApi> StartHttpApiFromFlags(boost::asio::io_context& io, HttpApiHost host,
                                               std::string* error);

}  // namespace kyv::http
