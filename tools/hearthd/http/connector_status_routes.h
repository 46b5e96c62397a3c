// GET /api/v1/clouds/{cloud}/connector-status: the vCenter connector's status record of a cloud
// (CloudConnectorStatus): the connector's state, the cloud's state and the state of the SE image
// of each SE version, read through the configuration service as `corvel-cli cloud progress`
// reads it. A cloud the connector has not reported on yet answers `"reported": false`.
#pragma once

#include "tools/hearthd/http/router.h"

class ConfigService;

namespace kyv::http {

class ConnectorStatusRoutes {
 public:
  // `config` is not owned and must outlive the routes and their calls.
  explicit ConnectorStatusRoutes(ConfigService* config) : config_(config) {}

  void Register(Router* router);

 private:
  void Status(const ExchangePtr& ex);

  ConfigService* config_;
};

}  // namespace kyv::http
