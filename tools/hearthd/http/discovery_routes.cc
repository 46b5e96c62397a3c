/*
 * Serves POST rediscover and GET progress for a cloud. Both first resolve the cloud and fetch the
 * host status. Rediscover calls the connector's VIRediscoverVcenter and answers 202 with a
 * Location pointing at progress. Progress merges the stored CorvelVcenterRuntime record with a
 * live query to the connector. With watch set, it opens an event stream instead: all watchers of
 * one cloud share a Watched entry keyed by uuid, a single chain of Poll calls refreshes it every
 * kWatchPeriod, and an event goes out only when the JSON text changes. The entry and its timer are
 * dropped when its last stream closes.
 */
#include "tools/hearthd/http/discovery_routes.h"

#include <google/protobuf/stubs/callback.h>
#include <google/protobuf/util/json_util.h>

#include <functional>
#include <map>
#include <vector>
#include <memory>
#include <string>
#include <utility>

#include "platform/common/clock.h"
#include "platform/svc/svc_api.h"
#include "proto/admin.pb.h"
#include "proto/corvel_runtime.pb.h"
#include "proto/corvel_service.pb.h"
#include "tools/hearthd/http/cloud_lookup.h"
#include "tools/hearthd/http/config_calls.h"
#include "tools/hearthd/http/connector_calls.h"
#include "tools/hearthd/http/json.h"
#include "tools/hearthd/http/problem.h"
#include "tools/hearthd/http/sse.h"

namespace kyv::http {

namespace bhttp = boost::beast::http;

namespace {

bool HasConnector(const HostStatus& status) {
  for (const auto& s : status.services()) {
    // The connector counts as present only when the host status lists "corvel" among its services.
    if (s == "corvel") return true;
  }
  return false;
}

// Finds the cloud of `ex` and the host status; answers 404/409 itself.
void WithCloudAndStatus(ConfigService* config, const ExchangePtr& ex,
                        std::function<void(const Cloud&, const HostStatus&)> then) {
  WithCloud(config, ex, [config, then](const Cloud& cloud) {
    // The cloud and `then` are captured by value, because this callback runs after GetStatus
    // answers, when WithCloud's lambda has returned.
    CallConfig<NullObj, HostStatus>(config, &ConfigService::GetStatus, NullObj(),
                                    [cloud, then](const HostStatus& s) { then(cloud, s); });
  });
}

void ConnectorFailed(const ExchangePtr& ex, Syserr err, const std::string& text) {
  Problem p;
  // The HTTP status follows the syserr, so different connector failures give different HTTP codes.
  p.status = StatusForSyserr(err);
  p.syserr = Syserr_Name(err);
  p.detail = "the vCenter connector did not answer: " + text;
  ex->Respond(ProblemResponse(p, ex->path()));
}

bool Complete(VCENTER_DISCOVERY_STATE s) {
  return s == VCENTER_DISCOVERY_COMPLETE || s == VCENTER_DISCOVERY_COMPLETE_NO_MGMT_NW ||
         s == VCENTER_DISCOVERY_COMPLETE_PER_TENANT_IP_ROUTE;
}

}  // namespace

void DiscoveryRoutes::Register(Router* router) {
  router->Add(bhttp::verb::post, "/api/v1/clouds/{cloud}/rediscover",
              [this](const ExchangePtr& ex) { Rediscover(ex); });
  router->Add(bhttp::verb::get, "/api/v1/clouds/{cloud}/progress",
              [this](const ExchangePtr& ex) { Progress(ex); });
}

void DiscoveryRoutes::Rediscover(const ExchangePtr& ex) {
  WithCloudAndStatus(config_, ex, [this, ex](const Cloud& cloud, const HostStatus& status) {
    // Both checks answer 503 before any call is made, so a host without a connected manager never
    // waits out timeout_sec_.
    if (!HasConnector(status)) {
      return RespondProblem(ex, 503, "this host runs no vCenter connector");
    }
    if (!status.vcmgr_connected()) {
      return RespondProblem(ex, 503, "the vCenter manager is not connected to this host");
    }
    VIVcenterRediscoverReq req;
    req.set_cloud(cloud.name());
    CallService<CorvelService_Stub, VIVcenterRediscoverReq, VoidResponse>(
        &CorvelService_Stub::VIRediscoverVcenter, req, timeout_sec_,
        [ex, cloud](Syserr err, const std::string& text, const VoidResponse&) {
          if (err != SYSERR_SUCCESS) return ConnectorFailed(ex, err, text);
          Json::Value doc(Json::objectValue);
          doc["uuid"] = cloud.uuid();
          doc["name"] = cloud.name();
          doc["status"] = "rediscovery started";
          Response rsp = JsonResponse(bhttp::status::accepted, doc);
          rsp.set(bhttp::field::location, "/api/v1/clouds/" + cloud.uuid() + "/progress");
          ex->Respond(std::move(rsp));
        });
  });
}

void DiscoveryRoutes::ReadProgress(const Cloud& cloud, const HostStatus& status,
                                   std::function<void(const Json::Value&)> then) {
  ConfigObject get;
  get.set_type("CorvelVcenterRuntime");
  get.set_uuid(cloud.uuid());
  CallConfig<ConfigObject, ConfigObjectRsp>(
      config_, &ConfigService::GetObject, get,
      [this, cloud, status, then](const ConfigObjectRsp& stored) {
        // The record is held by shared_ptr so that each copy of `answer`, kept by the asynchronous
        // query callback, shares one message.
        auto vc = std::make_shared<CorvelVcenterRuntime>();
        // has_vc is false when the record is missing or does not parse; `vc` then stays a default
        // message whose counts read 0.
        const bool has_vc =
            stored.status() == SYSERR_SUCCESS &&
            google::protobuf::util::JsonStringToMessage(stored.object().json(), vc.get()).ok();
        auto answer = [then, cloud, vc, has_vc](const VIVcenterInventoryProgressRsp* query) {
          Json::Value doc(Json::objectValue);
          doc["uuid"] = cloud.uuid();
          doc["name"] = cloud.name();
          doc["inventory_state"] =
              has_vc && vc->has_inventory_state()
                  ? VCENTER_DISCOVERY_STATE_Name(vc->inventory_state())
                  : "";
          const bool complete = has_vc && Complete(vc->inventory_state());
          // As corvel-cli tells it: the connector's figure while it counts, else the record's.
          int64_t progress = has_vc ? vc->progress() : 0;
          // For example, with record progress 40 and a query reporting 3 datacenters at 55, the
          // answer is 55. With no query or 0 datacenters it is 40, and in a complete state it is
          // always 100.
          if (complete) {
            progress = 100;
          } else if (query != nullptr && query->num_dcs() > 0) {
            progress = query->progress();
          }
          doc["progress"] = static_cast<Json::Int64>(progress);
          doc["complete"] = complete;
          // Counts come from the connector only when it reported datacenters; otherwise they come
          // from the stored record.
          const bool live = query != nullptr && query->num_dcs() > 0;
          doc["num_hosts"] = static_cast<Json::Int64>(live ? query->num_hosts() : vc->num_hosts());
          doc["num_vms"] = static_cast<Json::Int64>(live ? query->num_vms() : vc->num_vms());
          doc["num_networks"] = static_cast<Json::Int64>(live ? query->num_nws() : vc->num_nws());
          then(doc);
        };
        // Without a connector or a record, no query is made and the answer is built at once from
        // what was stored.
        if (!HasConnector(status) || !has_vc) return answer(nullptr);
        VIVcenterInventoryProgressReq req;
        req.set_vcenter_url(cloud.uuid());  // the key of the cloud's vCenter record
        CallService<CorvelService_Stub, VIVcenterInventoryProgressReq, VIVcenterInventoryProgressRsp>(
            &CorvelService_Stub::VIQueryVcenterInventoryProgress, req, timeout_sec_,
            [answer](Syserr err, const std::string&, const VIVcenterInventoryProgressRsp& rsp) {
              // A failed query is not an error: the answer falls back to the stored record.
              answer(err == SYSERR_SUCCESS ? &rsp : nullptr);
            });
      });
}

void DiscoveryRoutes::Progress(const ExchangePtr& ex) {
  std::map<std::string, std::string> query;
  std::string error;
  const auto target = ex->request().target();
  // Only the "watch" key is accepted; any other query key answers 400 with ParseQuery's message.
  if (!ParseQuery(std::string_view(target.data(), target.size()), {"watch"}, &query, &error)) {
    return RespondProblem(ex, 400, error);
  }
  bool watch = false;
  if (query.count("watch") != 0) {
    const std::string& v = query["watch"];
    // For example, "?watch" (empty) and "?watch=true" turn watching on, "?watch=0" turns it off,
    // and "?watch=yes" answers 400.
    watch = v.empty() || v == "1" || v == "true";
    if (!watch && v != "0" && v != "false") {
      return RespondProblem(ex, 400, "watch must be 1, true, 0 or false");
    }
  }
  WithCloudAndStatus(config_, ex, [this, ex, watch](const Cloud& cloud, const HostStatus& status) {
    if (watch) return Watch(ex, cloud);
    ReadProgress(cloud, status, [ex](const Json::Value& doc) {
      ex->Respond(JsonResponse(bhttp::status::ok, doc));
    });
  });
}

void DiscoveryRoutes::Watch(const ExchangePtr& ex, const Cloud& cloud) {
  EventStreamPtr stream = ex->OpenStream(Response(bhttp::status::ok, 11));
  // A null stream means this exchange cannot be streamed, and the client gets 400 instead.
  if (stream == nullptr) return RespondProblem(ex, 400, "progress cannot be watched here");
  // operator[] creates the entry for a cloud's first watcher.
  Watched& w = watched_[cloud.uuid()];
  w.cloud = cloud;
  // Each stream gets a distinct id, so on_close removes only its own stream.
  const int id = ++next_watcher_;
  w.streams[id] = stream;
  // A newcomer gets the last figure at once; the next poll brings any change to all.
  if (!w.last.empty()) stream->Send(SseEvent("", "progress", w.last));
  const std::string uuid = cloud.uuid();
  stream->set_on_close([this, uuid, id] {
    auto it = watched_.find(uuid);
    if (it == watched_.end()) return;
    it->second.streams.erase(id);
    if (it->second.streams.empty()) watched_.erase(it);  // its poll timer goes with it
  });
  // A poll starts only when none is scheduled and none is under way, so each cloud has at most one
  // polling chain.
  if (w.timer == nullptr && !w.polling) Poll(uuid);
}

void DiscoveryRoutes::Poll(const std::string& uuid) {
  auto it = watched_.find(uuid);
  if (it == watched_.end()) return;
  // The polling flag is raised and the timer dropped while the reads are in flight, so a Watch
  // arriving meanwhile starts no second chain.
  it->second.polling = true;
  it->second.timer.reset();
  // The cloud is copied because the entry may be erased before the status read answers.
  const Cloud cloud = it->second.cloud;
  CallConfig<NullObj, HostStatus>(
      config_, &ConfigService::GetStatus, NullObj(), [this, uuid, cloud](const HostStatus& s) {
        ReadProgress(cloud, s, [this, uuid](const Json::Value& doc) {
          auto it = watched_.find(uuid);
          if (it == watched_.end()) return;  // every watcher left meanwhile
          Watched& w = it->second;
          w.polling = false;
          const std::string text = JsonText(doc);
          // Identical figures send nothing; w.last is also what a new watcher gets at once.
          if (text != w.last) {
            w.last = text;
            const std::string event = SseEvent("", "progress", text);
            std::vector<EventStreamPtr> to;
            // The streams are copied out first because a Send can close a stream, whose on_close
            // erases from w.streams, and possibly watched_, during the loop.
            for (const auto& [id, stream] : w.streams) to.push_back(stream);
            for (const EventStreamPtr& stream : to) stream->Send(event);
            it = watched_.find(uuid);  // a stream that closed while sent to may end the watch
            if (it == watched_.end()) return;
          }
          // The next poll is scheduled only while watchers remain; erasing the entry drops this
          // timer with it.
          it->second.timer =
              GetClock().Schedule(*io_, kWatchPeriod, [this, uuid] { Poll(uuid); });
        });
      });
}

}  // namespace kyv::http
