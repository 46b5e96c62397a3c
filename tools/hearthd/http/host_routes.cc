/*
 * Serves the host's own routes: a liveness answer that asks nothing, a readiness report built from
 * the configuration service's host status and two optional probes, that host status as JSON, and
 * the Prometheus text of the metrics registry. Status and readiness go through CallConfig, whose
 * callback receives the HostStatus and answers the exchange, while health and metrics answer at
 * once. Every answer made here carries Cache-Control no-store.
 */
#include "tools/hearthd/http/host_routes.h"

#include <google/protobuf/util/json_util.h>

#include <utility>

#include "proto/admin.pb.h"
#include "tools/hearthd/http/config_calls.h"
#include "tools/hearthd/http/json.h"
#include "tools/hearthd/http/problem.h"

namespace kyv::http {

namespace bhttp = boost::beast::http;

namespace {

// Builds an HTTP/1.1 answer (the 11) with JSON as the default type, marked no-store so that a
// probe or scrape never gets a stored state.
Response Answer(bhttp::status status, const std::string& body,
                    const char* type = "application/json") {
  Response rsp(status, 11);
  rsp.set(bhttp::field::content_type, type);
  rsp.set(bhttp::field::cache_control, "no-store");
  rsp.body() = body;
  return rsp;
}

// Only an exact "corvel" among the service names counts; an empty list gives false.
bool HasConnector(const HostStatus& status) {
  for (const auto& s : status.services()) {
    if (s == "corvel") return true;
  }
  return false;
}

}  // namespace

void HostRoutes::Register(Router* router) {
  // Liveness needs no call to the configuration service, so it holds whenever the process serves
  // HTTP at all.
  router->Add(bhttp::verb::get, "/healthz", [](const ExchangePtr& ex) {
    ex->Respond(Answer(bhttp::status::ok, "{\"status\":\"ok\"}"));
  });
  router->Add(bhttp::verb::get, "/readyz", [this](const ExchangePtr& ex) { Ready(ex); });
  router->Add(bhttp::verb::get, "/api/v1/status", [this](const ExchangePtr& ex) {
    CallConfig<NullObj, HostStatus>(
        config_, &ConfigService::GetStatus, NullObj(), [ex](const HostStatus& status) {
          std::string json;
          google::protobuf::util::JsonPrintOptions opts;
          // Proto field names as declared, and primitive fields printed even at their default, so
          // a zero, false or empty field shows rather than vanishing from the JSON.
          opts.preserve_proto_field_names = true;
          opts.always_print_primitive_fields = true;
          (void)google::protobuf::util::MessageToJsonString(status, &json, opts);
          ex->Respond(Answer(bhttp::status::ok, json));
        });
  });
  router->Add(bhttp::verb::get, "/metrics", [this](const ExchangePtr& ex) {
    // version=0.0.4 names the Prometheus text exposition format.
    ex->Respond(Answer(bhttp::status::ok, metrics_->Render(),
                           "text/plain; version=0.0.4; charset=utf-8"));
  });
}

void HostRoutes::Ready(const ExchangePtr& ex) {
  CallConfig<NullObj, HostStatus>(
      config_, &ConfigService::GetStatus, NullObj(), [this, ex](const HostStatus& status) {
        Json::Value doc(Json::objectValue);
        Json::Value reasons(Json::arrayValue);
        // A probe left empty counts as passing: only a set probe that returns false adds a reason.
        if (probes_.datastore_ok && !probes_.datastore_ok()) {
          reasons.append("the datastore does not answer");
        }
        if (probes_.started && !probes_.started()) reasons.append("the services are starting");
        // An empty role is reported as "leader".
        doc["role"] = status.role().empty() ? "leader" : status.role();
        doc["connector"] = HasConnector(status);
        doc["vcmgr_connected"] = status.vcmgr_connected();
        if (status.role() == "follower") {
          // A follower serves reads and writes of records; the leader runs the connector.
          doc["note"] = "this host follows the controller cluster; the leader runs the connector";
          if (!status.cluster_leader().empty()) doc["cluster_leader"] = status.cluster_leader();
        }
        // Any reason makes the answer 503, with role, connector and vcmgr fields still filled;
        // e.g. datastore probe false, started true gives reasons ["the datastore does not answer"]
        // and status "not ready".
        if (!reasons.empty()) {
          doc["status"] = "not ready";
          doc["reasons"] = reasons;
          return ex->Respond(Answer(bhttp::status::service_unavailable, JsonText(doc)));
        }
        doc["status"] = "ready";
        ex->Respond(Answer(bhttp::status::ok, JsonText(doc)));
      });
}

}  // namespace kyv::http
