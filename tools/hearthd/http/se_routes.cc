/*
 * Serves the SE routes by turning each HTTP request into a call on SeRoadService. Each handler
 * validates in turn its query or body, then whether a road exists. It then resolves the {cloud}
 * parameter through WithCloud, sets the cloud's uuid on the request, and calls the road through
 * CallRoad. Capacity and List answer when the road finishes. Deploy, Delete and Power instead
 * start an Operation, answer 202 at once, and let the road's completion finish that operation.
 */
#include "tools/hearthd/http/se_routes.h"

#include <google/protobuf/stubs/callback.h>
#include <google/protobuf/util/json_util.h>

#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/svc/svc_rpc_controller.h"
#include "proto/admin.pb.h"
#include "proto/se_road.pb.h"
#include "tools/hearthd/http/cloud_lookup.h"
#include "tools/hearthd/http/json.h"
#include "tools/hearthd/http/problem.h"
#include "tools/hearthd/http/record_json.h"

namespace kyv::http {

namespace bhttp = boost::beast::http;

namespace {

// Calls `method` of the road with `request`; `then` runs once with the answer, when the road
// ends. The call's objects live until then, whatever becomes of the API.
template <typename Req, typename Rsp>
void CallRoad(SeRoadService* road,
              void (SeRoadService::*method)(google::protobuf::RpcController*, const Req*, Rsp*,
                                            google::protobuf::Closure*),
              Req request, std::shared_ptr<Rsp> response, std::function<void()> then) {
  // Holds everything the road reads or writes until its closure runs, so the handler can return
  // before the road ends.
  struct Call {
    Req request;
    std::shared_ptr<Rsp> response;
    SvcRpcController controller;
    std::function<void()> then;
  };
  // The Call is freed only inside the callback, so it lives until the road runs the closure. The
  // '+' on the lambda below turns it into the plain function pointer NewCallback takes, and that
  // one-shot closure deletes itself after running.
  auto* call = new Call{std::move(request), std::move(response), SvcRpcController(), std::move(then)};
  (road->*method)(&call->controller, &call->request, call->response.get(),
                  google::protobuf::NewCallback(+[](Call* c) {
                    // The unique_ptr frees the Call even if then() throws.
                    std::unique_ptr<Call> owned(c);
                    c->then();
                  }, call));
}

// Parses the body of `ex` into `out` (protobuf's JSON mapping, unknown fields refused); `fixed`
// names fields the path gives, which the body may not. Answers 415/400 and returns false.
bool ParseBody(const ExchangePtr& ex, google::protobuf::Message* out,
               const std::vector<std::string>& fixed) {
  const std::string& body = ex->request().body();
  // A body that is absent needs no type: it asks for every default.
  if (!body.empty() && RequestMediaType(ex->request()) != "application/json") {
    RespondProblem(ex, 415, "the body must be application/json");
    return false;
  }
  Json::Value doc;
  std::string error;
  // The body is parsed as a plain JSON object first, so path-given fields can be refused by name
  // before the protobuf parse. An empty body becomes "{}" here and below.
  if (!ParseJsonObject(body.empty() ? "{}" : body, &doc, &error)) {
    RespondProblem(ex, 400, error);
    return false;
  }
  for (const std::string& f : fixed) {
    if (doc.isMember(f)) {
      RespondProblem(ex, 400, "'" + f + "' comes from the path, not the body");
      return false;
    }
  }
  google::protobuf::util::JsonParseOptions opts;
  // Unknown fields are errors, so a misspelled field answers 400 instead of being dropped.
  opts.ignore_unknown_fields = false;
  const auto st = google::protobuf::util::JsonStringToMessage(body.empty() ? "{}" : body, out, opts);
  if (!st.ok()) {
    // The message's type name prefixes the parser's own text, as in "bad SeDeployReq: ...".
    RespondProblem(ex, 400, "bad " + out->GetDescriptor()->name() + ": " + std::string(st.message()));
    return false;
  }
  return true;
}

// Reads a whole-number query parameter within [lo, hi] into *out (kept when absent).
template <typename T>
bool QueryNumber(const std::map<std::string, std::string>& query, const std::string& name,
                 int64_t lo, int64_t hi, T* out, const ExchangePtr& ex) {
  auto it = query.find(name);
  if (it == query.end()) return true;
  const std::string& v = it->second;
  // Only digits are allowed, so there is no sign, space or '+'. At most nine digits keeps atoll
  // far inside int64 before the range check. Leading zeros pass: "0128" reads as 128.
  if (v.empty() || v.size() > 9 || v.find_first_not_of("0123456789") != std::string::npos ||
      std::atoll(v.c_str()) < lo || std::atoll(v.c_str()) > hi) {
    RespondProblem(ex, 400, name + " must be a whole number from " + std::to_string(lo) + " to " +
                                std::to_string(hi));
    return false;
  }
  *out = static_cast<T>(std::atoll(v.c_str()));
  return true;
}

}  // namespace

void SeRoutes::Register(Router* router) {
  router->Add(bhttp::verb::get, "/api/v1/clouds/{cloud}/se-capacity",
              [this](const ExchangePtr& ex) { Capacity(ex); });
  // GET and POST on ".../ses" share one route, so another method there answers 405 with "GET,
  // HEAD, POST".
  router->Add(bhttp::verb::get, "/api/v1/clouds/{cloud}/ses",
              [this](const ExchangePtr& ex) { List(ex); });
  router->Add(bhttp::verb::post, "/api/v1/clouds/{cloud}/ses",
              [this](const ExchangePtr& ex) { Deploy(ex); });
  router->Add(bhttp::verb::delete_, "/api/v1/clouds/{cloud}/ses/{se}",
              [this](const ExchangePtr& ex) { Delete(ex); });
  router->Add(bhttp::verb::post, "/api/v1/clouds/{cloud}/ses/{se}/power",
              [this](const ExchangePtr& ex) { Power(ex); });
}

bool SeRoutes::HasRoad(const ExchangePtr& ex) const {
  if (road_ != nullptr) return true;
  RespondProblem(ex, 503, "this host runs no SE resource manager");
  return false;
}

void SeRoutes::Capacity(const ExchangePtr& ex) {
  std::map<std::string, std::string> query;
  std::string error;
  const auto target = ex->request().target();
  // Only cpu, memory_mb and se_group are accepted; any other parameter answers 400 before anything
  // else is checked.
  if (!ParseQuery(std::string_view(target.data(), target.size()), {"cpu", "memory_mb", "se_group"},
                  &query, &error)) {
    return RespondProblem(ex, 400, error);
  }
  SeCapacityReq req;
  // Start from the request's defaults, so a parameter that is absent keeps them.
  int32_t cpu = req.num_cpu();
  int64_t memory = req.memory();
  // The checks run in order and each failing one has already answered, so a bad query reports 400
  // even on a host without a road. memory_mb's upper bound, 4 << 20, is 4194304.
  if (!QueryNumber(query, "cpu", 1, 128, &cpu, ex) ||
      !QueryNumber(query, "memory_mb", 1, 4 << 20, &memory, ex) || !HasRoad(ex)) {
    return;
  }
  req.set_num_cpu(cpu);
  req.set_memory(memory);
  if (query.count("se_group") != 0) req.set_se_grp_uuid(query["se_group"]);
  // req is captured by copy and the lambda is mutable, so the cloud's uuid is set on that copy.
  WithCloud(config_, ex, [this, ex, req](const Cloud& cloud) mutable {
    req.set_cloud_uuid(cloud.uuid());
    auto rsp = std::make_shared<SeRoadRsp>();
    // CallRoad keeps rsp alive until the road ends, and the completion reads it through its own
    // copy.
    CallRoad<SeCapacityReq, SeRoadRsp>(road_, &SeRoadService::Capacity, req, rsp, [ex, rsp] {
      // A failed road answers 502 with the road's outcome text in the detail.
      if (!rsp->success()) {
        Problem p;
        p.status = 502;
        p.detail = "the connector could not tell the hosts' capacity: " + rsp->outcome();
        return ex->Respond(ProblemResponse(p, ex->path()));
      }
      Json::Value doc(Json::objectValue);
      doc["success"] = rsp->success();
      doc["outcome"] = rsp->outcome();
      Json::Value hosts(Json::arrayValue);
      for (const HostInfo& h : rsp->capacity()) hosts.append(RecordJson(h));
      doc["items"] = std::move(hosts);
      ex->Respond(JsonResponse(bhttp::status::ok, doc));
    });
  });
}

void SeRoutes::List(const ExchangePtr& ex) {
  // List reads no query or body; it only needs a road and a known cloud.
  if (!HasRoad(ex)) return;
  WithCloud(config_, ex, [this, ex](const Cloud& cloud) {
    SeListReq req;
    req.set_cloud_uuid(cloud.uuid());
    auto rsp = std::make_shared<SeListRsp>();
    CallRoad<SeListReq, SeListRsp>(road_, &SeRoadService::List, req, rsp, [ex, rsp] {
      std::vector<std::string> items;
      for (const SeListEntry& e : rsp->ses()) items.push_back(JsonText(RecordJson(e)));
      ex->Respond(JsonResponse(bhttp::status::ok, ItemsJson(items)));
    });
  });
}

namespace {

// Starts a road as an operation and answers 202 with its location and first state.
template <typename Req>
void StartOperation(Operations* operations, SeRoadService* road,
                    void (SeRoadService::*method)(google::protobuf::RpcController*, const Req*,
                                                  SeRoadRsp*, google::protobuf::Closure*),
                    const std::string& kind, Req req, const ExchangePtr& ex) {
  // The operation records the cloud's uuid from req, so the uuid must be set before this call.
  std::shared_ptr<Operation> op = operations->Start(kind, req.cloud_uuid());
  // The road fills the operation's own answer: its steps show while it runs.
  std::shared_ptr<SeRoadRsp> rsp(op, &op->road);
  // A road may end after the API is gone (the host stopping): the operation is then only its own.
  std::weak_ptr<char> alive = operations->alive();
  // The completion holds op, keeping the operation, and the op->road the road writes into, alive
  // until the road ends. Finish runs only if the Operations owner still exists.
  CallRoad<Req, SeRoadRsp>(road, method, std::move(req), rsp, [operations, op, alive] {
    if (alive.lock() != nullptr) operations->Finish(op);
  });
  // The 202 goes out without waiting for the road. Its body is the operation's state at this
  // moment, and Location names the operation by its id.
  Response answer = JsonResponse(bhttp::status::accepted, op->ToJson());
  answer.set(bhttp::field::location, "/api/v1/operations/" + op->id);
  ex->Respond(std::move(answer));
}

}  // namespace

void SeRoutes::Deploy(const ExchangePtr& ex) {
  SeDeployReq req;
  // cloud_uuid may come only from the path. The body is checked before the road, so a bad body
  // answers 400 even on a host without one.
  if (!ParseBody(ex, &req, {"cloud_uuid"}) || !HasRoad(ex)) return;
  WithCloud(config_, ex, [this, ex, req](const Cloud& cloud) mutable {
    req.set_cloud_uuid(cloud.uuid());
    StartOperation(operations_, road_, &SeRoadService::Deploy, "se_deploy", std::move(req), ex);
  });
}

void SeRoutes::Delete(const ExchangePtr& ex) {
  if (!HasRoad(ex)) return;
  WithCloud(config_, ex, [this, ex](const Cloud& cloud) {
    SeDeleteReq req;
    req.set_cloud_uuid(cloud.uuid());
    // The se parameter has already been percent-decoded by the router, which also refused a '/' or
    // NUL in it.
    req.set_se_uuid(ex->param("se"));
    StartOperation(operations_, road_, &SeRoadService::Delete, "se_delete", std::move(req), ex);
  });
}

void SeRoutes::Power(const ExchangePtr& ex) {
  SePowerReq req;
  if (!ParseBody(ex, &req, {"cloud_uuid", "se_uuid"})) return;
  // action is checked after parsing and before the road: anything but "on" or "off", including an
  // absent action, answers 400.
  if (req.action() != "on" && req.action() != "off") {
    return RespondProblem(ex, 400, "action must be \"on\" or \"off\"");
  }
  if (!HasRoad(ex)) return;
  WithCloud(config_, ex, [this, ex, req](const Cloud& cloud) mutable {
    req.set_cloud_uuid(cloud.uuid());
    req.set_se_uuid(ex->param("se"));
    StartOperation(operations_, road_, &SeRoadService::Power, "se_power", std::move(req), ex);
  });
}

}  // namespace kyv::http
