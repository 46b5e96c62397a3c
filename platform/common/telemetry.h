// Process-wide metrics that code updates as things happen (counters, gauges, histograms, each
// with a few labels) and the host exports (hearthd's /metrics renders them). This layer knows no
// exposition format, so libraries below the host (the connector, the datastore) can record
// without depending on it.
//
// Contract: updates and reads happen on the process's I/O thread only (no locks). Label values
// must come from bounded sets (method names, statuses, cloud uuids), never from unbounded data
// such as VM names. A family is declared once, with its kind, help text and (for histograms)
// bucket bounds, before or at its first update; updating an undeclared name does nothing.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace kyv {

class Telemetry {
 public:
  enum class Kind { kCounter, kGauge, kHistogram };
  using Labels = std::vector<std::pair<std::string, std::string>>;

  struct Series {
    double value = 0;                  // counters and gauges
    std::vector<uint64_t> buckets;     // histograms: observations <= each bound (cumulative)
    double sum = 0;
    uint64_t count = 0;
  };
  struct Family {
    Kind kind = Kind::kCounter;
    std::string help;
    std::vector<double> bounds;  // histograms: upper bounds, ascending (+Inf is implied)
    std::map<Labels, Series> series;
  };

  static Telemetry& Get();

  // Declares `name` (again: keeps the first declaration).
  void Declare(const std::string& name, Kind kind, const std::string& help,
               std::vector<double> bounds = {});
  void Add(const std::string& name, const Labels& labels, double by = 1);
  void Set(const std::string& name, const Labels& labels, double value);
  void Observe(const std::string& name, const Labels& labels, double value);
  // Forgets one series (of a thing that is gone, such as a deleted cloud).
  void Remove(const std::string& name, const Labels& labels);

  const std::map<std::string, Family>& families() const { return families_; }
  // Forgets every value (declarations stay); for tests.
  void ResetValues();

  // Bucket bounds for latencies of calls (5 ms to 20 min) and for long work (0.5 s to 1 h).
  static std::vector<double> CallSeconds();
  static std::vector<double> WorkSeconds();

 private:
  Series* Find(const std::string& name, Kind kind, const Labels& labels);
  std::map<std::string, Family> families_;
};

}  // namespace kyv
