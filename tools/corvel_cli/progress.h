// corvel-cli's view of a cloud's discovery: the cloud's vCenter record, its connector status and
// the connector's progress query, read together; shown once or polled until discovery ends.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "proto/config.pb.h"
#include "proto/corvel_runtime.pb.h"
#include "proto/corvel_service.pb.h"
#include "tools/corvel_cli/cli_util.h"

// The name of the record's inventory_state, or "-" when it has none.
std::string InventoryStateName(const CorvelVcenterRuntime& vcenter);

// One reading of a cloud's discovery.
struct DiscoveryView {
  Cloud cloud;
  bool has_vcenter = false;
  CorvelVcenterRuntime vcenter;  // password cleared
  bool has_status = false;
  CloudConnectorStatus status;
  // False when the host runs no vCenter connector or did not answer the query.
  bool has_query = false;
  VIVcenterInventoryProgressRsp query;
};

// Reads DiscoveryViews: the records over the invocation's connection, the progress query over
// a connection of its own to the connector's service on the same admin port (opened on the
// first read; a host without a connector only leaves has_query false).
class DiscoveryReader {
 public:
  explicit DiscoveryReader(const Invocation& inv) : inv_(inv) {}

  // Fills *out for `cloud`. False with *err set when the host could not be asked or answered
  // an unreadable record; a record that is not stored only leaves its has_ flag false.
  bool Read(const Cloud& cloud, DiscoveryView* out, CliError* err);

  // The connector's progress query for the cloud `cloud_uuid`; false when it did not answer.
  bool Query(const std::string& cloud_uuid, VIVcenterInventoryProgressRsp* out);

 private:
  const Invocation& inv_;
  enum class Link { kNone, kUp, kFailed } link_ = Link::kNone;
  std::unique_ptr<AdminClient> corvel_;
};

// How far discovery has come, in percent: the progress query's figure once it counts a
// datacenter (it answers 100 for a record that lists none), else the record's own figure.
int64_t DiscoveryPercent(const DiscoveryView& v);

// `cloud show` of `cloud`: an aligned table of its vCenter record, connector status, SE image
// states and counts, or with --json the vCenter record's fields with "cloud_name",
// "progress_shown", "connector_status" and "inventory_query" beside them. Returns the exit
// status (1 when it has no vCenter record).
int ShowDiscovery(const Invocation& inv, const Cloud& cloud);

// `cloud progress` of `cloud`, and `cloud add --wait` once the cloud is stored: prints the
// progress once, or with --wait polls until discovery completes, fails for good or
// --wait-timeout passes, drawing a bar on a terminal and one line per phase change otherwise,
// then the final state. Returns the exit status: 0 only when discovery completed (or, without
// --wait, when the cloud has a vCenter record), 5 when --wait-timeout passed.
int DiscoveryProgress(const Invocation& inv, const Cloud& cloud);
