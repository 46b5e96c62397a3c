/*
 * Keeps a prometheus-cpp registry with one request counter and one duration histogram, which
 * ObserveRequest feeds for each answered request. Render serialises the registry's families
 * together with those that added collector callbacks append at render time. GaugeFamily,
 * CounterFamily and AddSample let such collectors build families and samples by hand.
 */
#include "tools/hearthd/http/metrics_registry.h"

#include <prometheus/text_serializer.h>

#include <sstream>

namespace kyv::http {

namespace {

// The methods the API serves; any other is counted as "other" so the label stays bounded.
std::string MethodLabel(const std::string& method) {
  // The match is case-sensitive: "get" or "PROPFIND" both count as "other".
  for (const char* m : {"GET", "HEAD", "POST", "PUT", "PATCH", "DELETE", "OPTIONS"}) {
    if (method == m) return method;
  }
  return "other";
}

}  // namespace

MetricsRegistry::MetricsRegistry() : registry_(std::make_shared<prometheus::Registry>()) {
  requests_ = &prometheus::BuildCounter()
                   .Name("kyv_http_requests_total")
                   .Help("HTTP requests answered, by method, route template and status code")
                   .Register(*registry_);
  durations_ = &prometheus::BuildHistogram()
                    .Name("kyv_http_request_duration_seconds")
                    .Help("Time from a request's arrival to its answer, by method and route")
                    .Register(*registry_);
}

void MetricsRegistry::ObserveRequest(const std::string& method, const std::string& route,
                                     int status, double seconds) {
  // Fixed bounds from 1 ms to 60 s; slower answers fall only in the +Inf bucket.
  static const prometheus::Histogram::BucketBoundaries kBuckets = {
      0.001, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10, 30, 60};
  const std::string m = MethodLabel(method);
  // The counter adds the status code as a label, while the histogram has series only per method
  // and route.
  const std::string r = route.empty() ? "unmatched" : route;
  requests_->Add({{"method", m}, {"route", r}, {"code", std::to_string(status)}}).Increment();
  durations_->Add({{"method", m}, {"route", r}}, kBuckets).Observe(seconds);
}

std::string MetricsRegistry::Render() const {
  std::vector<prometheus::MetricFamily> families = registry_->Collect();
  // Each collector appends its own families after the registry's, in the order they were added.
  for (const auto& c : collectors_) c(&families);
  std::ostringstream out;
  prometheus::TextSerializer().Serialize(out, families);
  return out.str();
}

prometheus::MetricFamily GaugeFamily(const std::string& name, const std::string& help) {
  prometheus::MetricFamily f;
  f.name = name;
  f.help = help;
  f.type = prometheus::MetricType::Gauge;
  return f;
}

prometheus::MetricFamily CounterFamily(const std::string& name, const std::string& help) {
  // Copies name and help and changes only the type.
  prometheus::MetricFamily f = GaugeFamily(name, help);
  f.type = prometheus::MetricType::Counter;
  return f;
}

void AddSample(prometheus::MetricFamily* family,
               std::vector<prometheus::ClientMetric::Label> labels, double value) {
  prometheus::ClientMetric m;
  m.label = std::move(labels);
  // Any family that is not a counter gets the value as a gauge value.
  if (family->type == prometheus::MetricType::Counter) {
    m.counter.value = value;
  } else {
    m.gauge.value = value;
  }
  family->metric.push_back(std::move(m));
}

}  // namespace kyv::http
