// Finding clouds for the HTTP routes: the Cloud records as the configuration service lists
// them, looked up by uuid or name as corvel-cli does.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "proto/config.pb.h"
#include "tools/hearthd/http/problem.h"

class ConfigService;

namespace kyv::http {

// The stored clouds: the records and their JSON (credentials removed), in the same order.
struct CloudList {
  bool ok = false;
  Problem problem;  // when !ok
  std::vector<Cloud> clouds;
  std::vector<std::string> json;  // each cloud as the API shows it (record_json.h)

  // The index of the cloud whose uuid, else whose only name, is `key`; -1 when none; -2 when
  // several clouds have that name.
  int Find(const std::string& key) const;
};

// Lists the clouds through ConfigService::ListObjects; `then` runs once with the list.
void ListClouds(ConfigService* config, std::function<void(CloudList)> then);

// A Cloud as the configuration service answers it (protobuf's JSON mapping) as the API shows it.
std::string StoredCloudJson(const std::string& stored);

// When `index` (of CloudList::Find for `key`) names no single cloud, answers 404 (none) or 409
// (several of that name) and returns true.
bool Missing(const ExchangePtr& ex, int index, const std::string& key);

// Finds the cloud the route's {cloud} names and runs `then` with it; answers the listing's
// failure, 404 or 409 itself.
void WithCloud(ConfigService* config, const ExchangePtr& ex,
               std::function<void(const Cloud&)> then);

}  // namespace kyv::http
