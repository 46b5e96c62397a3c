// /api/v1/clouds: vCenter clouds through the host's configuration service (ConfigService), the
// code paths of the admin port and corvel-cli: PutObject (replace on create, merge on update),
// GetObject/ListObjects, DeleteObject. Records are protobuf's JSON mapping of Cloud (field names
// as in the schema), without credentials. A cloud is named by its uuid or its name.
#pragma once

#include <string>

#include "tools/hearthd/http/router.h"

class ConfigObject;
class ConfigService;
class Datastore;

namespace kyv::http {

class CloudRoutes {
 public:
  // `config` and `db` are not owned and must outlive the routes and every call they started.
  // `db` is only read, for the records' entity tags.
  CloudRoutes(ConfigService* config, Datastore* db) : config_(config), db_(db) {}

  void Register(Router* router);

  // The entity tag of the stored Cloud `uuid` ("" when there is none): a keyed digest of the
  // whole record, credentials included, so that any change shows while the tag tells nothing of
  // the password. The key is drawn when the process starts.
  std::string EntityTag(const std::string& uuid) const;

 private:
  void List(const ExchangePtr& ex);
  void Get(const ExchangePtr& ex);
  void Create(const ExchangePtr& ex);
  void Patch(const ExchangePtr& ex);
  void Delete(const ExchangePtr& ex);
  // Stores `obj` through PutObject and answers with the stored record, `success` and its tag.
  void Write(const ExchangePtr& ex, const ConfigObject& obj, boost::beast::http::status success);

  ConfigService* config_;
  Datastore* db_;
};

// True when the If-Match field `if_match` is satisfied by the current tag `etag` ("" when the
// resource does not exist): "*" or a listed strong tag equal to it.
bool IfMatchHolds(const std::string& if_match, const std::string& etag);

}  // namespace kyv::http
