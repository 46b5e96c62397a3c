// The host's Prometheus metrics: a registry of counters, gauges and histograms that code updates
// as things happen, plus collectors that read a state when scraped (clouds, tables, the server's
// own counters). Rendered in the text exposition format for /metrics.
#pragma once

#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/histogram.h>
#include <prometheus/metric_family.h>
#include <prometheus/registry.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace kyv::http {

class MetricsRegistry {
 public:
  // Appends the families it reads now to its argument. Runs on the I/O thread at each scrape.
  using Collector = std::function<void(std::vector<prometheus::MetricFamily>*)>;

  MetricsRegistry();

  // For code that keeps metrics of its own: register families here.
  prometheus::Registry& registry() { return *registry_; }
  void AddCollector(Collector collector) { collectors_.push_back(std::move(collector)); }

  // One finished HTTP request: `route` is the template that matched ("" when none did).
  void ObserveRequest(const std::string& method, const std::string& route, int status,
                      double seconds);

  // Every metric in the text exposition format (version 0.0.4).
  std::string Render() const;

 private:
  std::shared_ptr<prometheus::Registry> registry_;
  prometheus::Family<prometheus::Counter>* requests_;
  prometheus::Family<prometheus::Histogram>* durations_;
  std::vector<Collector> collectors_;
};

// A family for a collector to fill.
prometheus::MetricFamily GaugeFamily(const std::string& name, const std::string& help);
prometheus::MetricFamily CounterFamily(const std::string& name, const std::string& help);
// Adds one sample of `value` with `labels` ({name, value} pairs) to `family`.
void AddSample(prometheus::MetricFamily* family,
               std::vector<prometheus::ClientMetric::Label> labels, double value);

}  // namespace kyv::http
