// The SE road over HTTP, through the host's SE resource manager stand-in (SeRoadService, the
// service `corvel-cli se` calls on the admin port):
//   GET    /api/v1/clouds/{cloud}/se-capacity        host by host, usable or not and why
//   GET    /api/v1/clouds/{cloud}/ses                the cloud's SE VMs
//   POST   /api/v1/clouds/{cloud}/ses                deploy: 202 and an operation
//   DELETE /api/v1/clouds/{cloud}/ses/{se}           delete: 202 and an operation
//   POST   /api/v1/clouds/{cloud}/ses/{se}/power     {"action": "on"|"off"}: 202 and an operation
// An operation (operations.h) shows the road's steps as they happen and its outcome at the end.
#pragma once

#include "tools/hearthd/http/operations.h"
#include "tools/hearthd/http/router.h"

class ConfigService;
class SeRoadService;

namespace kyv::http {

class SeRoutes {
 public:
  // Not owned; `road` may be null (the host runs no SE resource manager: 503).
  SeRoutes(ConfigService* config, SeRoadService* road, Operations* operations)
      : config_(config), road_(road), operations_(operations) {}

  void Register(Router* router);

 private:
  void Capacity(const ExchangePtr& ex);
  void List(const ExchangePtr& ex);
  void Deploy(const ExchangePtr& ex);
  void Delete(const ExchangePtr& ex);
  void Power(const ExchangePtr& ex);
  // Answers 503 and returns false when there is no road to drive.
  bool HasRoad(const ExchangePtr& ex) const;

  ConfigService* config_;
  SeRoadService* road_;
  Operations* operations_;
};

}  // namespace kyv::http
