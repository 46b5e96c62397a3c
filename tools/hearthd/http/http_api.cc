/*
 * Puts the HTTP API together: the constructor hands the configuration service and datastore to
 * each route group, registers every group on one router, and points the server at Serve. Serve
 * installs a respond hook that adds headers and records metrics, checks the bearer token on
 * protected paths, then dispatches. Start marks the host ready only once the I/O context runs a
 * posted task, which /readyz reads through the started probe.
 */
#include "tools/hearthd/http/http_api.h"

#include <boost/asio/post.hpp>
#include <glog/logging.h>

#include <chrono>
#include <utility>

#include "tools/hearthd/http/host_metrics.h"
#include "tools/hearthd/http/openapi_route.h"
#include "tools/hearthd/http/problem.h"

namespace kyv::http {

namespace bhttp = boost::beast::http;

namespace {

// "/api" and everything under "/api/" need a token, while "/apix" does not, since the compare
// includes the slash; /metrics needs one unless metrics_public.
bool Protected(const std::string& path, bool metrics_public) {
  if (path == "/api" || path.compare(0, 5, "/api/") == 0) return true;
  return path == "/metrics" && !metrics_public;
}

}  // namespace

// Members are built in their declaration order, and host_ is declared first, so host_.config and
// host_.db are set before any route group reads them.
HttpApi::HttpApi(boost::asio::io_context& io, HttpApiHost host, HttpApiOptions options)
    : host_(std::move(host)),
      metrics_public_(options.metrics_public),
      auth_(options.tokens),
      clouds_(host_.config, host_.db),
      discovery_(host_.config, &io),
      tables_(host_.config),
      events_(host_.config),
      se_(host_.config, host_.se_road, &operations_),
      host_resources_(host_.config),
      connector_status_(host_.config),
      host_routes_(host_.config, &metrics_,
                   HostProbes{host_.datastore_ok, [this] { return started_; }}),
      console_(options.console_dir),
      server_(io, std::move(options.server), [this](const ExchangePtr& ex) { Serve(ex); }),
      io_(io) {
  clouds_.Register(&router_);
  discovery_.Register(&router_);
  host_routes_.Register(&router_);
  tables_.Register(&router_);
  events_.Register(&router_);
  operations_.Register(&router_);
  se_.Register(&router_);
  host_resources_.Register(&router_);
  connector_status_.Register(&router_);
  RegisterOpenApiRoute(&router_);
  console_.Register(&router_);
  AddHostCollectors(&metrics_, &server_, host_.db, host_.config);
  // Discovery and quarantine metrics read the datastore, so without one they are not created.
  if (host_.db != nullptr) {
    discovery_metrics_ = std::make_unique<DiscoveryMetrics>(host_.db);
    quarantine_metrics_ = std::make_unique<QuarantineMetrics>(host_.db);
  }
}

HttpApi::~HttpApi() { Stop(); }

bool HttpApi::Start(std::string* error) {
  if (!server_.Start(error)) return false;
  // Ready once the I/O context runs, that is once the host has started everything before it.
  boost::asio::post(io_, [this] { started_ = true; });
  return true;
}

void HttpApi::Stop() { server_.Stop(); }

void HttpApi::Serve(const ExchangePtr& ex) {
  const auto start = std::chrono::steady_clock::now();
  const std::string method(ex->request().method_string());
  // The hook is stored on the exchange itself, so it captures a raw pointer to it rather than ex.
  ex->set_on_respond([this, ex_raw = ex.get(), start, method](Response& rsp) {
    rsp.set("X-Content-Type-Options", "nosniff");
    // A route that set its own Cache-Control keeps it; only answers without one get no-store.
    if (rsp.find(bhttp::field::cache_control) == rsp.end()) {
      rsp.set(bhttp::field::cache_control, "no-store");
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // route() is read when the answer goes out, after dispatch; requests refused with 401 or 403
    // below are timed and counted too, since the hook is set before the token check.
    metrics_.ObserveRequest(method, ex_raw->route(), static_cast<int>(rsp.result_int()), seconds);
  });
  const std::string path = ex->path();
  if (Protected(path, metrics_public_)) {
    // Refused before routing, so that nothing of the API shows without a valid token.
    switch (auth_.Check(ex->request())) {
      case TokenAuth::Verdict::kAllowed:
        break;
      case TokenAuth::Verdict::kMissing:
        // No Authorization header gives 401; a token that is present but not accepted gives 403.
        return RespondProblem(ex, 401, "this resource needs \"Authorization: Bearer TOKEN\"");
      case TokenAuth::Verdict::kWrong:
        return RespondProblem(ex, 403, "the token is not accepted");
    }
  }
  router_.Dispatch(ex);
}

}  // namespace kyv::http
