// /api/v1/{datacenters,clusters,hosts,networks,vms,sevms}: the vCenter connector's runtime
// tables, read through the host's configuration service (ConfigService::ListObjects), a page at
// a time. Query: `cloud` (a cloud's name or uuid), `filter` (FIELD=VALUE and FIELD~TEXT terms,
// comma-separated, as corvel-cli's --filter), `limit` (records per page, 1 to 5000, 1000 by
// default) and `page_token` (the `next_page_token` of the page before). A filtered page may hold
// fewer records than asked while more follow: only a missing next_page_token ends a listing.
#pragma once

#include "tools/hearthd/http/router.h"

class ConfigService;

namespace kyv::http {

class TableRoutes {
 public:
  // `config` is not owned and must outlive the routes and every call they started.
  explicit TableRoutes(ConfigService* config) : config_(config) {}

  void Register(Router* router);

 private:
  void List(const ExchangePtr& ex, const std::string& type);

  ConfigService* config_;
};

}  // namespace kyv::http
