/*
 * Registers one GET route per runtime table and answers each with a page of records read from the
 * configuration service. A request goes through List, which checks the query keys and the limit,
 * may turn the `cloud` key into a uuid through ListClouds, and then hands off to AnswerPage.
 * AnswerPage sends a ConfigListReq asking for binary records. Its callback decodes each record
 * with the generated message type named by the table, turns it into JSON and responds. Bad queries
 * and failed service calls end the exchange with a problem response instead of a page.
 */
#include "tools/hearthd/http/table_routes.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <utility>

#include "platform/common/page_cursor.h"
#include "proto/admin.pb.h"
#include "tools/hearthd/http/cloud_lookup.h"
#include "tools/hearthd/http/config_calls.h"
#include "tools/hearthd/http/json.h"
#include "tools/hearthd/http/problem.h"
#include "tools/hearthd/http/record_json.h"

namespace kyv::http {

namespace bhttp = boost::beast::http;

namespace {

// Pairs a route suffix under /api/v1/ with the full protobuf message name of that table's records.
// The name is sent as the list type and also looked up in the generated descriptor pool.
struct Table {
  const char* path;
  const char* type;
};

constexpr Table kTables[] = {
    {"datacenters", "CorvelDCRuntime"}, {"clusters", "CorvelClusterRuntime"},
    {"hosts", "CorvelHostRuntime"},     {"networks", "CorvelNWRuntime"},
    {"vms", "CorvelVMRuntime"},         {"sevms", "CorvelSEVMRuntime"}};

// Reads `limit` (1 to kMaxPageRecords; absent: the default). False when it is not such a number.
bool ParseLimit(const std::map<std::string, std::string>& query, int* out) {
  auto it = query.find("limit");
  if (it == query.end()) {
    *out = static_cast<int>(kDefaultPageRecords);
    return true;
  }
  const std::string& text = it->second;
  // At most four digits, so the atoi below cannot overflow. A sign, a space or any other character
  // fails here instead of being partly read.
  if (text.empty() || text.size() > 4 || text.find_first_not_of("0123456789") != std::string::npos) {
    return false;
  }
  *out = std::atoi(text.c_str());
  // Example: limit=0 passes the digit check but fails here, while limit=25 sets 25 and returns
  // true. *out is written even when false is returned.
  return *out >= 1 && *out <= static_cast<int>(kMaxPageRecords);
}

// Answers one page of `type` for the cloud `cloud_uuid` ("" for every cloud).
void AnswerPage(ConfigService* config, const ExchangePtr& ex, const std::string& type,
                const std::map<std::string, std::string>& query, int limit,
                const std::string& cloud_uuid) {
  ConfigListReq req;
  req.set_type(type);
  req.set_page_size(limit);
  // Only keys that ParseQuery accepted can be present. When page_token and filter are absent they
  // stay unset, so the listing starts at its first page with no filter.
  if (query.count("page_token") != 0) req.set_page_token(query.at("page_token"));
  if (query.count("filter") != 0) req.set_filter(query.at("filter"));
  if (!cloud_uuid.empty()) req.set_cloud_uuid(cloud_uuid);
  req.set_binary(true);  // decoded here, with no JSON text between
  CallConfig<ConfigListReq, ConfigListRsp>(
      config, &ConfigService::ListObjects, req, [ex, type](const ConfigListRsp& rsp) {
        if (rsp.status() != SYSERR_SUCCESS) {
          Problem p;
          p.status = StatusForSyserr(rsp.status());
          p.detail = rsp.error();
          p.syserr = Syserr_Name(rsp.status());
          return ex->Respond(ProblemResponse(p, ex->path()));
        }
        const auto* d =
            google::protobuf::DescriptorPool::generated_pool()->FindMessageTypeByName(type);
        std::unique_ptr<google::protobuf::Message> record(
            google::protobuf::MessageFactory::generated_factory()->GetPrototype(d)->New());
        Json::Value items(Json::arrayValue);
        for (const ConfigObject& obj : rsp.objects()) {
          // One message object is reused for every record, and Clear keeps fields of the previous
          // record out of the next one.
          record->Clear();
          // A record that fails to parse is dropped without a trace, so a page may hold fewer
          // items than the service returned.
          if (!record->ParseFromString(obj.binary())) continue;
          items.append(RecordJson(*record));
        }
        Json::Value doc(Json::objectValue);
        doc["items"] = std::move(items);
        // An empty token is omitted, and a missing next_page_token is what ends a listing.
        if (!rsp.next_page_token().empty()) doc["next_page_token"] = rsp.next_page_token();
        if (rsp.skipped_uuids_size() > 0) {
          Json::Value skipped(Json::arrayValue);
          for (const std::string& k : rsp.skipped_uuids()) skipped.append(k);
          doc["skipped"] = std::move(skipped);
        }
        ex->Respond(JsonResponse(bhttp::status::ok, doc));
      });
}

}  // namespace

// Each route's lambda owns its own copy of the table name but captures this, so the routes must
// not outlive the TableRoutes object.
void TableRoutes::Register(Router* router) {
  for (const Table& t : kTables) {
    const std::string type = t.type;
    router->Add(bhttp::verb::get, std::string("/api/v1/") + t.path,
                [this, type](const ExchangePtr& ex) { List(ex, type); });
  }
}

void TableRoutes::List(const ExchangePtr& ex, const std::string& type) {
  std::map<std::string, std::string> query;
  std::string error;
  const auto target = ex->request().target();
  if (!ParseQuery(std::string_view(target.data(), target.size()), {"cloud", "filter", "limit", "page_token"}, &query,
                  &error)) {
    return RespondProblem(ex, 400, error);
  }
  int limit = 0;
  if (!ParseLimit(query, &limit)) {
    return RespondProblem(ex, 400,
                          "limit must be a whole number from 1 to " +
                              std::to_string(kMaxPageRecords));
  }
  auto it = query.find("cloud");
  if (it == query.end()) return AnswerPage(config_, ex, type, query, limit, "");
  const std::string key = it->second;
  // query, limit and key are captured by value because this runs after List has returned and its
  // locals are gone.
  ListClouds(config_, [this, ex, type, query, limit, key](CloudList list) {
    if (!list.ok) return ex->Respond(ProblemResponse(list.problem, ex->path()));
    const int i = list.Find(key);
    if (Missing(ex, i, key)) return;
    AnswerPage(config_, ex, type, query, limit, list.clouds[i].uuid());
  });
}

}  // namespace kyv::http
