// Long-running operations of the HTTP API (/api/v1/operations/{id}): an SE road started over
// HTTP answers 202 at once with the operation's location; the operation shows the road's steps
// as they happen and, once the road ends, its outcome.
//
// An operation is kept while it runs and, once done, among the last kKeptDone finished ones
// (older ones are forgotten: 404). Kept in memory only: a host that restarts knows none. Each
// operation is shared with the road that fills it, so a road that ends after the API is gone
// writes into an operation nobody reads, never into freed memory.
#pragma once

#include <json/value.h>

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>

#include "proto/se_road.pb.h"
#include "tools/hearthd/http/router.h"

namespace kyv::http {

struct Operation {
  std::string id;
  std::string kind;        // "se_deploy", "se_delete", "se_power"
  std::string cloud_uuid;
  int64_t created_ns = 0;
  int64_t finished_ns = 0;  // 0 while running
  SeRoadRsp road;           // the road's steps so far; its outcome once done

  bool done() const { return finished_ns != 0; }
  Json::Value ToJson() const;
};

class Operations {
 public:
  static constexpr size_t kKeptDone = 200;

  Operations();
  // A new running operation of `kind` for `cloud_uuid`.
  std::shared_ptr<Operation> Start(const std::string& kind, const std::string& cloud_uuid);
  // Marks `op` done (its road filled in) and forgets the oldest done ones past kKeptDone.
  void Finish(const std::shared_ptr<Operation>& op);

  // GET /api/v1/operations and /api/v1/operations/{id}.
  void Register(Router* router);
  // Expires with the store: what outlives it holds a weak pointer to this.
  const std::shared_ptr<char>& alive() const { return alive_; }

 private:
  std::shared_ptr<char> alive_ = std::make_shared<char>(0);
  std::string prefix_;  // "op-BOOT-": ids of this run of the process
  uint64_t next_ = 0;
  // By number, so that a listing is in the order the operations started.
  std::map<uint64_t, std::shared_ptr<Operation>> ops_;
  std::deque<uint64_t> done_order_;
  // The number of operation `id`, 0 when it is not one of this run.
  uint64_t NumberOf(const std::string& id) const;
};

}  // namespace kyv::http
