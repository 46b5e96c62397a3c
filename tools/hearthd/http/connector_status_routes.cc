/*
 * Serves one GET route that returns a cloud's CloudConnectorStatus record, read from the
 * configuration service, as JSON. Register binds the route to Status. Status first resolves the
 * cloud through WithCloud, then calls GetObject for the record keyed by the cloud's uuid. A
 * missing record is not an error: the reply carries a default record with reported false, while
 * any other failing status becomes a problem response mapped from the syserr.
 */
#include "tools/hearthd/http/connector_status_routes.h"

#include <google/protobuf/util/json_util.h>

#include <string>
#include <utility>

#include "proto/admin.pb.h"
#include "proto/corvel_runtime.pb.h"
#include "tools/hearthd/http/cloud_lookup.h"
#include "tools/hearthd/http/config_calls.h"
#include "tools/hearthd/http/json.h"
#include "tools/hearthd/http/problem.h"
#include "tools/hearthd/http/record_json.h"

namespace kyv::http {

namespace bhttp = boost::beast::http;

void ConnectorStatusRoutes::Register(Router* router) {
  router->Add(bhttp::verb::get, "/api/v1/clouds/{cloud}/connector-status",
              [this](const ExchangePtr& ex) { Status(ex); });
}

void ConnectorStatusRoutes::Status(const ExchangePtr& ex) {
  WithCloud(config_, ex, [this, ex](const Cloud& cloud) {
    // The uuid and name are copied out so that the inner callback, which runs after this lambda
    // has returned, holds its own values and not a reference to `cloud`.
    const std::string uuid = cloud.uuid();
    const std::string name = cloud.name();
    ConfigObject req;
    req.set_type("CloudConnectorStatus");
    req.set_uuid(uuid);
    CallConfig<ConfigObject, ConfigObjectRsp>(
        config_, &ConfigService::GetObject, req, [ex, uuid, name](const ConfigObjectRsp& rsp) {
          CloudConnectorStatus status;
          const bool reported = rsp.status() == SYSERR_SUCCESS;
          // Only success and SYSERR_DB_OBJ_NOT_FOUND get past this check. For example, a cloud the
          // connector never reported on gets 200 with reported false and default fields, while any
          // other status stops here with its mapped HTTP status.
          if (!reported && rsp.status() != SYSERR_DB_OBJ_NOT_FOUND) {
            Problem p;
            p.status = StatusForSyserr(rsp.status());
            p.detail = rsp.error();
            p.syserr = Syserr_Name(rsp.status());
            return ex->Respond(ProblemResponse(p, ex->path()));
          }
          if (reported) {
            google::protobuf::util::JsonParseOptions opts;
            // Unknown fields are skipped so that a stored record carrying fields this binary's
            // message lacks still parses.
            opts.ignore_unknown_fields = true;
            if (!google::protobuf::util::JsonStringToMessage(rsp.object().json(), &status, opts)
                     .ok()) {
              return RespondProblem(ex, 500, "the connector status of cloud " + uuid +
                                                 " could not be read");
            }
          }
          // When nothing was reported, `status` is still the default message, so the document
          // holds default fields beside reported false.
          Json::Value doc = RecordJson(status);
          // The record is keyed by the cloud's uuid; the name saves the client a lookup.
          doc["uuid"] = uuid;
          doc["name"] = name;
          doc["reported"] = reported;
          ex->Respond(JsonResponse(bhttp::status::ok, doc));
        });
  });
}

}  // namespace kyv::http
