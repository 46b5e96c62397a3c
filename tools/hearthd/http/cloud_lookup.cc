/*
 * Fetches the stored Cloud records from the configuration service and resolves a route's cloud key
 * against them. ListClouds asks for every object of type "Cloud" and parses each one's protobuf
 * JSON into a Cloud, taking the uuid from the listed object. It keeps each record and its API JSON
 * in parallel vectors. WithCloud chains that listing, CloudList::Find and Missing, so a route
 * handler runs only with one resolved cloud.
 */
#include "tools/hearthd/http/cloud_lookup.h"

#include <google/protobuf/util/json_util.h>

#include <utility>

#include "platform/svc/tcp/peer_text.h"
#include "proto/admin.pb.h"
#include "tools/hearthd/http/config_calls.h"
#include "tools/hearthd/http/json.h"
#include "tools/hearthd/http/record_json.h"

namespace kyv::http {

// A uuid match wins in a first pass, and names are searched only when no uuid equals the key; two
// clouds named "lab" give -2 for "lab" but still index 0 or 1 for either uuid.
int CloudList::Find(const std::string& key) const {
  for (size_t i = 0; i < clouds.size(); ++i) {
    if (clouds[i].uuid() == key) return static_cast<int>(i);
  }
  int found = -1;
  for (size_t i = 0; i < clouds.size(); ++i) {
    if (clouds[i].name() != key) continue;
    // A second name match makes the key ambiguous, so -2 is returned without scanning the rest.
    if (found >= 0) return -2;
    found = static_cast<int>(i);
  }
  return found;
}

void ListClouds(ConfigService* config, std::function<void(CloudList)> then) {
  ConfigListReq req;
  req.set_type("Cloud");
  CallConfig<ConfigListReq, ConfigListRsp>(
      config, &ConfigService::ListObjects, req, [then](const ConfigListRsp& rsp) {
        CloudList list;
        // On failure ok stays false, and the problem carries the HTTP status mapped from the
        // syserr, the service's message and the syserr's name.
        if (rsp.status() != SYSERR_SUCCESS) {
          list.problem.status = StatusForSyserr(rsp.status());
          list.problem.detail = rsp.error();
          list.problem.syserr = Syserr_Name(rsp.status());
          return then(std::move(list));
        }
        google::protobuf::util::JsonParseOptions opts;
        opts.ignore_unknown_fields = true;
        for (const auto& obj : rsp.objects()) {
          Cloud c;
          // Records that fail to parse are dropped from both vectors together, which keeps clouds
          // and json aligned index by index.
          if (!google::protobuf::util::JsonStringToMessage(obj.json(), &c, opts).ok()) continue;
          // Set after parsing, so the listed object's uuid overrides any uuid inside the stored
          // JSON.
          c.set_uuid(obj.uuid());
          list.json.push_back(JsonText(RecordJson(c)));
          list.clouds.push_back(std::move(c));
        }
        list.ok = true;
        then(std::move(list));
      });
}

std::string StoredCloudJson(const std::string& stored) {
  Cloud c;
  google::protobuf::util::JsonParseOptions opts;
  opts.ignore_unknown_fields = true;
  // Unparseable input gives "{}", so callers always receive a JSON object.
  if (!google::protobuf::util::JsonStringToMessage(stored, &c, opts).ok()) return "{}";
  return JsonText(RecordJson(c));
}

bool Missing(const ExchangePtr& ex, int index, const std::string& key) {
  if (index >= 0) return false;
  if (index == -2) {
    RespondProblem(ex, 409, "several clouds are named '" + PeerText(key, 128) + "'; give the uuid");
  } else {
    RespondProblem(ex, 404, "no cloud named or with uuid '" + PeerText(key, 128) + "'");
  }
  return true;
}

void WithCloud(ConfigService* config, const ExchangePtr& ex,
               std::function<void(const Cloud&)> then) {
  ListClouds(config, [ex, then](CloudList list) {
    if (!list.ok) return ex->Respond(ProblemResponse(list.problem, ex->path()));
    const int i = list.Find(ex->param("cloud"));
    if (Missing(ex, i, ex->param("cloud"))) return;
    // Reached only with i >= 0, since Missing has already answered and returned true for -1 and
    // -2.
    then(list.clouds[i]);
  });
}

}  // namespace kyv::http
