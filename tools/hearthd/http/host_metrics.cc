/*
 * Registers scrape-time collectors that build Prometheus metric families from live sources: the
 * process telemetry registry, the HTTP server's stats, the datastore's vCenter runtime records and
 * table sizes, and the host status from the configuration service. Each collector appends whole
 * families to the list it is handed, and nothing is cached, so every value is read anew at each
 * scrape. Collectors whose source is null are not added, and their families are then absent.
 */
#include "tools/hearthd/http/host_metrics.h"

#include <limits>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "platform/common/telemetry.h"
#include "platform/datastore/datastore.h"
#include "platform/datastore/db_index.h"
#include "proto/admin.pb.h"
#include "proto/corvel_runtime.pb.h"
#include "tools/hearthd/http/config_calls.h"
#include "tools/hearthd/http/server.h"

namespace kyv::http {

namespace {

using Families = std::vector<prometheus::MetricFamily>;

// The tables counted: the configuration records and the connector's inventory (a fixed set, so
// the label stays bounded).
const char* const kCountedTypes[] = {
    "Cloud",           "ServiceEngineGroup",   "ServiceEngine",        "Image",
    "CorvelVcenterRuntime", "CorvelDCRuntime", "CorvelClusterRuntime", "CorvelHostRuntime",
    "CorvelVMRuntime", "CorvelSEVMRuntime",    "CorvelNWRuntime"};

void ServerFamilies(const HttpServer& server, Families* out) {
  const ServerStats& s = server.stats();
  auto open = GaugeFamily("kyv_http_connections_open", "HTTP connections open now");
  // Every series here is written at each scrape, even at zero, so all of them exist from the first
  // scrape on.
  AddSample(&open, {}, static_cast<double>(server.open_connections()));
  auto accepted = CounterFamily("kyv_http_connections_accepted_total", "HTTP connections accepted");
  AddSample(&accepted, {}, static_cast<double>(s.accepted));
  auto closed = CounterFamily("kyv_http_connections_closed_total",
                              "HTTP connections the server closed to keep its limits, by reason");
  // Each reason maps onto its own ServerStats field; a connection refused at the limit is counted
  // as closed.
  AddSample(&closed, {{"reason", "connection_limit"}}, static_cast<double>(s.refused_at_limit));
  AddSample(&closed, {{"reason", "idle"}}, static_cast<double>(s.idle_closed));
  AddSample(&closed, {{"reason", "timeout"}}, static_cast<double>(s.timed_out));
  AddSample(&closed, {{"reason", "tls_handshake"}}, static_cast<double>(s.tls_failed));
  auto rejected = CounterFamily("kyv_http_requests_rejected_total",
                                "HTTP requests refused before routing, by reason");
  AddSample(&rejected, {{"reason", "header_too_large"}}, static_cast<double>(s.header_too_large));
  AddSample(&rejected, {{"reason", "body_too_large"}}, static_cast<double>(s.body_too_large));
  AddSample(&rejected, {{"reason", "malformed"}}, static_cast<double>(s.malformed));
  // Families are built as locals and moved into `out` in this fixed order.
  for (auto* f : {&open, &accepted, &closed, &rejected}) out->push_back(std::move(*f));
}

void CloudFamilies(Datastore* db, Families* out) {
  const std::string table = db_table_name_from_pb(CorvelVcenterRuntime::descriptor()->name());
  std::set<std::string> keys;
  auto state = GaugeFamily("kyv_cloud_discovery_state",
                           "1 for each cloud's current discovery state (the connector's "
                           "inventory state)");
  auto objects = GaugeFamily("kyv_cloud_inventory_objects",
                             "Objects of each cloud's discovered inventory, by kind");
  // If the key list cannot be read, both families are still pushed, empty, so the metric names
  // stay declared.
  if (db->GetKeys(table, &keys) == SYSERR_SUCCESS) {
    for (const std::string& key : keys) {
      std::unique_ptr<google::protobuf::Message> cfg;
      std::unique_ptr<google::protobuf::Message> rt;
      // An unreadable record is skipped on its own instead of failing the whole scrape.
      if (db->Read(DbIndex(table, key), &cfg, &rt) != SYSERR_SUCCESS) continue;
      // The runtime half is used when present and the config half otherwise; a message of any
      // other type is skipped.
      const auto* vc = dynamic_cast<const CorvelVcenterRuntime*>(rt ? rt.get() : cfg.get());
      if (vc == nullptr) continue;
      // A record without a cloud uuid is labelled with its table key instead.
      const std::string cloud = vc->cloud_uuid().empty() ? key : vc->cloud_uuid();
      // One series per cloud with value 1, whose state label holds the enum value's name, so
      // summing by state counts clouds in each state.
      AddSample(&state,
                {{"cloud", cloud}, {"state", VCENTER_DISCOVERY_STATE_Name(vc->inventory_state())}},
                1);
      // Five kinds per cloud, each a gauge of a count the runtime record carries.
      const std::pair<const char*, int64_t> kinds[] = {
          {"datacenters", vc->num_dcs()}, {"clusters", vc->num_clusters()},
          {"hosts", vc->num_hosts()},     {"vms", vc->num_vms()},
          {"networks", vc->num_nws()}};
      for (const auto& [kind, n] : kinds) {
        AddSample(&objects, {{"cloud", cloud}, {"kind", kind}}, static_cast<double>(n));
      }
    }
  }
  out->push_back(std::move(state));
  out->push_back(std::move(objects));
}

void TableFamilies(Datastore* db, Families* out) {
  auto records = GaugeFamily("kyv_datastore_records", "Records stored, by table");
  for (const char* type : kCountedTypes) {
    const std::string table = db_table_name_from_pb(type);
    std::set<std::string> keys;
    // A table whose keys cannot be read is left out rather than reported as 0.
    if (db->GetKeys(table, &keys) != SYSERR_SUCCESS) continue;
    AddSample(&records, {{"table", table}}, static_cast<double>(keys.size()));
  }
  out->push_back(std::move(records));
}

void ManagerFamilies(ConfigService* config, Families* out) {
  // The host status is answered at once; a status that is not is left out of this scrape.
  auto answer = std::make_shared<std::optional<HostStatus>>();
  CallConfig<NullObj, HostStatus>(config, &ConfigService::GetStatus, NullObj(),
                                  [answer](const HostStatus& s) { *answer = s; });
  if (!answer->has_value()) return;
  const HostStatus& status = **answer;
  auto connected = GaugeFamily("kyv_vcmgr_connected",
                               "1 while the connector's link to the vCenter manager is up");
  AddSample(&connected, {}, status.vcmgr_connected() ? 1 : 0);
  auto ups = CounterFamily("kyv_vcmgr_link_ups_total",
                           "Times the link to the vCenter manager came up");
  AddSample(&ups, {}, status.vcmgr_link_ups());
  auto slots = GaugeFamily("kyv_discovery_slots_in_use",
                           "Discovery slots the connector's clouds hold (at most 3)");
  AddSample(&slots, {}, status.discovery_slots_in_use());
  auto waiting = GaugeFamily("kyv_discovery_clouds_waiting", "Clouds waiting for a discovery slot");
  // The gauge is the number of entries in clouds_waiting_for_slot.
  AddSample(&waiting, {}, status.clouds_waiting_for_slot_size());
  for (auto* f : {&connected, &ups, &slots, &waiting}) out->push_back(std::move(*f));
}

// What the process's libraries recorded as it happened (platform/common/telemetry.h).
void TelemetryFamilies(Families* out) {
  for (const auto& [name, family] : kyv::Telemetry::Get().families()) {
    // Each family starts as a gauge, and its type is switched for counters and histograms.
    prometheus::MetricFamily f = GaugeFamily(name, family.help);
    if (family.kind == kyv::Telemetry::Kind::kCounter) f.type = prometheus::MetricType::Counter;
    if (family.kind == kyv::Telemetry::Kind::kHistogram) {
      f.type = prometheus::MetricType::Histogram;
    }
    for (const auto& [labels, series] : family.series) {
      std::vector<prometheus::ClientMetric::Label> l;
      for (const auto& [k, v] : labels) l.push_back({k, v});
      if (family.kind != kyv::Telemetry::Kind::kHistogram) {
        // A counter or gauge series carries one value; histogram series are expanded below.
        AddSample(&f, std::move(l), series.value);
        continue;
      }
      prometheus::ClientMetric m;
      m.label = std::move(l);
      m.histogram.sample_count = series.count;
      m.histogram.sample_sum = series.sum;
      for (size_t i = 0; i < family.bounds.size(); ++i) {
        // Bucket i pairs series.buckets[i] with the upper bound family.bounds[i], so buckets needs
        // at least as many entries as bounds.
        m.histogram.bucket.push_back({series.buckets[i], family.bounds[i]});
      }
      // The closing +Inf bucket holds the whole sample count, as the last bucket of a Prometheus
      // histogram must.
      m.histogram.bucket.push_back({series.count, std::numeric_limits<double>::infinity()});
      f.metric.push_back(std::move(m));
    }
    out->push_back(std::move(f));
  }
}

}  // namespace

void AddHostCollectors(MetricsRegistry* metrics, const HttpServer* server, Datastore* db,
                       ConfigService* config) {
  // Telemetry is registered unconditionally because it needs no argument.
  metrics->AddCollector([](Families* out) { TelemetryFamilies(out); });
  if (server != nullptr) {
    metrics->AddCollector([server](Families* out) { ServerFamilies(*server, out); });
  }
  if (db != nullptr) {
    // Both datastore readers share one collector, so the cloud and table families come from the
    // same scrape call.
    metrics->AddCollector([db](Families* out) {
      CloudFamilies(db, out);
      TableFamilies(db, out);
    });
  }
  if (config != nullptr) {
    metrics->AddCollector([config](Families* out) { ManagerFamilies(config, out); });
  }
}

}  // namespace kyv::http
