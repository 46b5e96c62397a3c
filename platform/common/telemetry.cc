/*
 * Keeps a process-wide registry of metric families; each family is a counter, gauge or histogram
 * with one series per label set. Declare registers a name once and ignores later declarations of
 * it. Add, Set and Observe create a series on first use, and do nothing for an undeclared name or
 * for a name of another kind. The buckets are cumulative: with bounds 1 and 5, observing 3 raises
 * only the second bucket, while 0.5 raises both.
 */
#include "platform/common/telemetry.h"

namespace kyv {

Telemetry& Telemetry::Get() {
  static Telemetry* telemetry = new Telemetry();  // never destroyed: used until the very end
  return *telemetry;
}

void Telemetry::Declare(const std::string& name, Kind kind, const std::string& help,
                        std::vector<double> bounds) {
  if (families_.count(name) != 0) return;
  Family& f = families_[name];
  f.kind = kind;
  f.help = help;
  f.bounds = std::move(bounds);
}

Telemetry::Series* Telemetry::Find(const std::string& name, Kind kind, const Labels& labels) {
  auto it = families_.find(name);
  if (it == families_.end() || it->second.kind != kind) return nullptr;
  Series& s = it->second.series[labels];
  if (kind == Kind::kHistogram && s.buckets.empty()) s.buckets.assign(it->second.bounds.size(), 0);
  return &s;
}

void Telemetry::Add(const std::string& name, const Labels& labels, double by) {
  if (Series* s = Find(name, Kind::kCounter, labels)) s->value += by;
}

void Telemetry::Set(const std::string& name, const Labels& labels, double value) {
  if (Series* s = Find(name, Kind::kGauge, labels)) s->value = value;
}

void Telemetry::Observe(const std::string& name, const Labels& labels, double value) {
  Series* s = Find(name, Kind::kHistogram, labels);
  if (s == nullptr) return;
  // Find returned non-null, so the name exists and families_[name] inserts nothing.
  const std::vector<double>& bounds = families_[name].bounds;
  for (size_t i = 0; i < bounds.size(); ++i) {
    if (value <= bounds[i]) ++s->buckets[i];
  }
  s->sum += value;
  ++s->count;
}

void Telemetry::Remove(const std::string& name, const Labels& labels) {
  auto it = families_.find(name);
  if (it != families_.end()) it->second.series.erase(labels);
}

// Clears the series but keeps the declared families, so later updates start fresh series.
void Telemetry::ResetValues() {
  for (auto& [name, f] : families_) f.series.clear();
}

std::vector<double> Telemetry::CallSeconds() {
  return {0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10, 30, 60, 300, 1200};
}

std::vector<double> Telemetry::WorkSeconds() {
  return {0.5, 1, 2, 5, 10, 20, 30, 60, 120, 300, 600, 1800, 3600};
}

}  // namespace kyv
