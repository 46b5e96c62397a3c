/*
 * Answers GET /api/v1/clouds/{cloud}/host-resources in three steps: it resolves the cloud, lists
 * every CorvelHostRuntime record from the configuration service, then asks the vCenter connector
 * (CLI service Read with VIHOSTRESOURCES) for the cloud's host resource rows. Answer joins the two
 * by host name and managed object id, returning only rows whose record belongs to the requested
 * cloud, each enriched with that record's uuid and its accessible and quarantined flags. A failure
 * at any step ends the exchange with a problem response.
 */
#include "tools/hearthd/http/host_resource_routes.h"

#include <google/protobuf/util/json_util.h>

#include <deque>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "proto/admin.pb.h"
#include "proto/corvel_cli.pb.h"
#include "proto/corvel_runtime.pb.h"
#include "proto/rpc.pb.h"
#include "tools/hearthd/http/cloud_lookup.h"
#include "tools/hearthd/http/config_calls.h"
#include "tools/hearthd/http/connector_calls.h"
#include "tools/hearthd/http/json.h"
#include "tools/hearthd/http/problem.h"
#include "tools/hearthd/http/record_json.h"

namespace kyv::http {

namespace bhttp = boost::beast::http;

namespace {

// The connector's rows name hosts by (name, managed object id); the host records of every cloud
// claim them in order, so that two clouds' hosts of the same name and id are told apart.
using Key = std::pair<std::string, std::string>;

// owners is taken by value and consumed, since each row pops the front record of its key. Example:
// records A-host then B-host both keyed ("esx1", "host-10"); the first such row goes to A, the
// second to B, and a request for cloud B skips the first row.
void Answer(const ExchangePtr& ex, const std::string& cloud_uuid,
            std::map<Key, std::deque<CorvelHostRuntime>> owners, const RPCResponse& rsp) {
  Json::Value items(Json::arrayValue);
  for (const auto& group : rsp.resource().vi_hostresources()) {
    for (const HostResourceInfo& r : group.hosts()) {
      auto it = owners.find({r.name(), r.managed_object_id()});
      // A row with no record left for its key is dropped.
      if (it == owners.end() || it->second.empty()) continue;
      const CorvelHostRuntime h = it->second.front();
      it->second.pop_front();
      if (h.cloud_uuid() != cloud_uuid) continue;
      Json::Value row = RecordJson(r);
      row["uuid"] = h.uuid();
      row["accessible"] = h.cntlr_accessible();
      row["quarantined"] = h.quarantined();
      items.append(std::move(row));
    }
  }
  Json::Value doc(Json::objectValue);
  doc["items"] = std::move(items);
  ex->Respond(JsonResponse(bhttp::status::ok, doc));
}

}  // namespace

void HostResourceRoutes::Register(Router* router) {
  router->Add(bhttp::verb::get, "/api/v1/clouds/{cloud}/host-resources",
              [this](const ExchangePtr& ex) { Resources(ex); });
}

void HostResourceRoutes::Resources(const ExchangePtr& ex) {
  WithCloud(config_, ex, [this, ex](const Cloud& cloud) {
    const std::string cloud_uuid = cloud.uuid();
    ConfigListReq hosts_req;
    hosts_req.set_type("CorvelHostRuntime");
    CallConfig<ConfigListReq, ConfigListRsp>(
        config_, &ConfigService::ListObjects, hosts_req,
        [this, ex, cloud_uuid](const ConfigListRsp& hosts) {
          if (hosts.status() != SYSERR_SUCCESS) {
            return RespondProblem(ex, StatusForSyserr(hosts.status()), hosts.error());
          }
          // Held in a shared_ptr so the map built here survives into the connector callback, which
          // moves it out.
          auto owners = std::make_shared<std::map<Key, std::deque<CorvelHostRuntime>>>();
          google::protobuf::util::JsonParseOptions opts;
          // Unknown JSON fields are ignored, and records that still fail to parse are skipped
          // without an error.
          opts.ignore_unknown_fields = true;
          for (const ConfigObject& obj : hosts.objects()) {
            CorvelHostRuntime h;
            if (!google::protobuf::util::JsonStringToMessage(obj.json(), &h, opts).ok()) continue;
            (*owners)[{h.name(), h.managed_object_id()}].push_back(std::move(h));
          }
          RPCRequest req;
          req.set_obj_type(VIHOSTRESOURCES);
          // The connector is asked about this cloud only, but owners holds every cloud's hosts so
          // that shared keys are claimed in order.
          req.set_uuid(cloud_uuid);
          CallService<CorvelCliService_Stub, RPCRequest, RPCResponse>(
              &CorvelCliService_Stub::Read, req, timeout_sec_,
              [ex, cloud_uuid, owners](Syserr err, const std::string& text, const RPCResponse& rsp) {
                // On a transport failure, the syserr sets the HTTP status and is named in the
                // problem alongside the call's text.
                if (err != SYSERR_SUCCESS) {
                  Problem p;
                  p.status = StatusForSyserr(err);
                  p.syserr = Syserr_Name(err);
                  p.detail = "the vCenter connector did not answer: " + text;
                  return ex->Respond(ProblemResponse(p, ex->path()));
                }
                // A nonzero rpc_status means the connector answered but did not give the rows; it
                // becomes 502, with the connector's message when there is one.
                if (rsp.rpc_status() != 0) {
                  return RespondProblem(
                      ex, 502,
                      "the vCenter connector does not weigh the hosts of cloud " + cloud_uuid +
                          (rsp.error_message().empty() ? "" : ": " + rsp.error_message()));
                }
                Answer(ex, cloud_uuid, std::move(*owners), rsp);
              });
        });
  });
}

}  // namespace kyv::http
