/*
 * Keeps the HTTP API's long-running operations in a map keyed by a per-run sequence number and
 * serves them as JSON. Start assigns a number and an id made of the run's random prefix plus that
 * number. The road fills in the shared Operation, and Finish stamps its end and queues it for
 * expiry. The GET handlers turn ids back into numbers to look operations up.
 */
#include "tools/hearthd/http/operations.h"

#include <openssl/rand.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "platform/common/clock.h"
#include "tools/hearthd/http/json.h"
#include "tools/hearthd/http/problem.h"
#include "tools/hearthd/http/record_json.h"

namespace kyv::http {

namespace bhttp = boost::beast::http;

Json::Value Operation::ToJson() const {
  Json::Value doc(Json::objectValue);
  doc["id"] = id;
  doc["kind"] = kind;
  doc["cloud_uuid"] = cloud_uuid;
  // An operation is running until finished_ns is set. After that, the road's success flag picks
  // "succeeded" or "failed".
  doc["status"] = !done() ? "running" : road.success() ? "succeeded" : "failed";
  // Times are written in milliseconds: 5,250,000,000 ns becomes 5250.
  doc["created"] = static_cast<Json::Int64>(created_ns / 1000000);
  if (done()) {
    doc["finished"] = static_cast<Json::Int64>(finished_ns / 1000000);
    doc["outcome"] = road.outcome();
  }
  Json::Value steps(Json::arrayValue);
  for (const SeRoadStep& s : road.steps()) steps.append(RecordJson(s));
  doc["steps"] = std::move(steps);
  // These three road fields are read by name through reflection and are written only when
  // non-empty.
  for (const char* f : {"se_uuid", "sevm_name", "host_uuid"}) {
    const auto* field = road.GetDescriptor()->FindFieldByName(f);
    const std::string v = road.GetReflection()->GetString(road, field);
    if (!v.empty()) doc[f] = v;
  }
  if (road.capacity_size() > 0) {
    Json::Value hosts(Json::arrayValue);
    for (const HostInfo& h : road.capacity()) hosts.append(RecordJson(h));
    doc["capacity"] = std::move(hosts);
  }
  return doc;
}

Operations::Operations() {
  unsigned char raw[3];
  // Three random bytes mark this run of the process. If OpenSSL fails, std::rand fills them
  // instead.
  if (RAND_bytes(raw, sizeof(raw)) != 1) {
    for (unsigned char& c : raw) c = static_cast<unsigned char>(std::rand());
  }
  char text[16];
  // "op-", six hex digits and "-" take 10 characters, which with the null fits in 16.
  std::snprintf(text, sizeof(text), "op-%02x%02x%02x-", raw[0], raw[1], raw[2]);
  prefix_ = text;
}

std::shared_ptr<Operation> Operations::Start(const std::string& kind,
                                             const std::string& cloud_uuid) {
  auto op = std::make_shared<Operation>();
  // Pre-increment makes the first number 1, so 0 is never a key and NumberOf can use 0 for "no
  // match".
  op->id = prefix_ + std::to_string(++next_);
  op->kind = kind;
  op->cloud_uuid = cloud_uuid;
  op->created_ns = GetClock().NowNanos();
  ops_[next_] = op;
  return op;
}

uint64_t Operations::NumberOf(const std::string& id) const {
  // An id must be the prefix followed by at least one character. With prefix "op-0a1b2c-", the id
  // "op-0a1b2c-7" gives 7, while an id with any other prefix gives 0.
  if (id.size() <= prefix_.size() || id.compare(0, prefix_.size(), prefix_) != 0) return 0;
  const std::string digits = id.substr(prefix_.size());
  // Allowing at most 19 digits keeps strtoull within uint64_t, whose maximum has 20 digits.
  if (digits.size() > 19 || digits.find_first_not_of("0123456789") != std::string::npos) return 0;
  return std::strtoull(digits.c_str(), nullptr, 10);
}

void Operations::Finish(const std::shared_ptr<Operation>& op) {
  op->finished_ns = GetClock().NowNanos();
  const uint64_t n = NumberOf(op->id);
  // An operation no longer in the map is not queued, so done_order_ only holds numbers that are
  // still kept.
  if (ops_.count(n) == 0) return;
  done_order_.push_back(n);
  // Only done operations are ever erased here, oldest finished first. Running ones stay however
  // many there are.
  while (done_order_.size() > kKeptDone) {
    ops_.erase(done_order_.front());
    done_order_.pop_front();
  }
}

void Operations::Register(Router* router) {
  // The handlers capture this, so this Operations must outlive the router's use of them. The map's
  // ordering by number lists operations in the order they started.
  router->Add(bhttp::verb::get, "/api/v1/operations", [this](const ExchangePtr& ex) {
    std::vector<std::string> items;
    for (const auto& [id, op] : ops_) items.push_back(JsonText(op->ToJson()));
    ex->Respond(JsonResponse(bhttp::status::ok, ItemsJson(items)));
  });
  router->Add(bhttp::verb::get, "/api/v1/operations/{id}", [this](const ExchangePtr& ex) {
    auto it = ops_.find(NumberOf(ex->param("id")));
    if (it == ops_.end()) {
      // The echoed id is cut to 64 characters to bound the size of the detail text.
      return RespondProblem(ex, 404, "no operation '" + ex->param("id").substr(0, 64) +
                                         "' (operations are kept in memory while the host runs)");
    }
    ex->Respond(JsonResponse(bhttp::status::ok, it->second->ToJson()));
  });
}

}  // namespace kyv::http
