/*
 * Serves the clouds collection over HTTP by turning each request into calls of the configuration
 * service. Bodies are parsed and checked before any call. A write that would reach vCenter first
 * asks the host's status whether the manager link is up. Every create or patch goes through Write,
 * which calls PutObject, maps a refusal to a problem, then reads the record back to answer with it
 * and its entity tag. Entity tags are an HMAC of the stored record, serialized deterministically,
 * under a key drawn on first use. Patch and Delete compare that tag with If-Match before they
 * change anything.
 */
#include "tools/hearthd/http/cloud_routes.h"

#include <glog/logging.h>
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <google/protobuf/util/json_util.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <array>
#include <memory>
#include <utility>
#include <vector>

#include "platform/datastore/datastore.h"
#include "platform/datastore/db_index.h"
#include "platform/svc/tcp/peer_text.h"
#include "proto/admin.pb.h"
#include "proto/config.pb.h"
#include "tools/hearthd/config_json.h"
#include "tools/hearthd/http/cloud_lookup.h"
#include "tools/hearthd/http/config_calls.h"
#include "tools/hearthd/http/json.h"
#include "tools/hearthd/http/problem.h"

namespace kyv::http {

namespace bhttp = boost::beast::http;
using google::protobuf::util::JsonStringToMessage;

namespace {

// The base path of every route, and the prefix of the Location header of a created cloud.
constexpr char kCollection[] = "/api/v1/clouds";
// The vCenter address that is stored but never contacted.
constexpr char kNoAddress[] = "0.0.0.0";

// Prints with the schema's field names rather than the lowerCamel JSON names. The result is what
// Create and Patch hand to the service as the object's JSON.
std::string CloudJson(const Cloud& cloud) {
  std::string out;
  google::protobuf::util::JsonPrintOptions opts;
  opts.preserve_proto_field_names = true;
  (void)google::protobuf::util::MessageToJsonString(cloud, &out, opts);
  return out;
}

// Answers with `p`, taking the problem's instance from the request path.
void Fail(const ExchangePtr& ex, const Problem& p) { ex->Respond(ProblemResponse(p, ex->path())); }

// Parses the body of `ex` as a Cloud (partial for a PATCH) with the configuration service's own
// checks. Answers 415 or 400 and returns false when it cannot.
bool ParseCloudBody(const ExchangePtr& ex, bool patch, Cloud* out) {
  // The merge-patch media type is accepted only for a PATCH; anything else, a missing type
  // included, gets 415.
  const std::string type = RequestMediaType(ex->request());
  if (type != "application/json" && !(patch && type == "application/merge-patch+json")) {
    RespondProblem(ex, 415,
                   std::string("the body must be application/json") +
                       (patch ? " or application/merge-patch+json" : ""));
    return false;
  }
  const std::string& body = ex->request().body();
  // Three checks run in order: the raw JSON text, then a strict parse that rejects unknown fields,
  // then the record checks. Each runs only while `error` is still empty, so only the first failure
  // is reported.
  std::string error = CheckConfigJson(body, Cloud::descriptor());
  google::protobuf::util::JsonParseOptions opts;
  opts.ignore_unknown_fields = false;
  if (error.empty()) {
    const auto st = JsonStringToMessage(body, out, opts);
    if (!st.ok()) error = std::string(st.message());
  }
  if (error.empty()) error = CheckConfigRecord(*out);
  if (!error.empty()) {
    RespondProblem(ex, 400, "bad Cloud JSON: " + error);
    return false;
  }
  return true;
}

// The problem of a failed write or deletion, or none (status 0) when it succeeded.
Problem WriteProblem(const ConfigObjectRsp& rsp) {
  Problem p;
  p.status = 0;
  // The connector can refuse even when the system status is success; that case counts as a failure
  // too.
  const bool refused = rsp.has_corvel_status() && rsp.corvel_status() != CORVEL_SUCCESS;
  if (rsp.status() == SYSERR_SUCCESS && !refused) return p;
  // Example: SYSERR_SUCCESS with a CORVEL refusal becomes 502. A system error maps through
  // StatusForSyserr; when that gives 500 and the connector also refused, it becomes 502.
  // CORVEL_BAD_CREDENTIALS always ends as 422.
  p.status = rsp.status() == SYSERR_SUCCESS ? 502 : StatusForSyserr(rsp.status());
  p.detail = rsp.error().empty() ? "the vCenter connector refused the cloud" : rsp.error();
  if (rsp.status() != SYSERR_SUCCESS) p.syserr = Syserr_Name(rsp.status());
  if (rsp.has_corvel_status()) {
    p.corvel_status = CORVEL_STATUS_Name(rsp.corvel_status());
    p.connector_text = rsp.response_string();
    // Bad credentials are the client's to fix; other refusals come from vCenter's side.
    if (rsp.corvel_status() == CORVEL_BAD_CREDENTIALS) {
      p.status = 422;
    } else if (refused && p.status == 500) {
      p.status = 502;
    }
  }
  return p;
}

// Whether a write of `cloud` (with vCenter address `url`) must wait for the vCenter manager
// link, and it is down: then answers 503 and returns true; `then` runs otherwise.
void CheckManager(ConfigService* config, const ExchangePtr& ex, bool contacts,
                  std::function<void()> then) {
  // A write that contacts no vCenter runs `then` at once, without asking for the host status.
  if (!contacts) return then();
  CallConfig<NullObj, HostStatus>(config, &ConfigService::GetStatus, NullObj(),
                                  [ex, then](const HostStatus& status) {
                                    // The link is required only when "corvel" is among the host's
                                    // services; on a host without it, `then` runs even when
                                    // vcmgr_connected is false.
                                    bool connector = false;
                                    for (const auto& s : status.services()) {
                                      connector = connector || s == "corvel";
                                    }
                                    if (connector && !status.vcmgr_connected()) {
                                      return RespondProblem(
                                          ex, 503,
                                          "the vCenter manager is not connected to this host; "
                                          "nothing was changed");
                                    }
                                    then();
                                  });
}

}  // namespace

// Splits the field on commas, trims spaces and tabs, and compares each piece exactly. An empty
// `etag` matches nothing, not even "*". A weak tag such as W/"x" never equals the quoted strong
// tag. Example: `"a", "b"` against `"b"` holds.
bool IfMatchHolds(const std::string& if_match, const std::string& etag) {
  size_t i = 0;
  while (i < if_match.size()) {
    size_t comma = if_match.find(',', i);
    if (comma == std::string::npos) comma = if_match.size();
    std::string tag = if_match.substr(i, comma - i);
    while (!tag.empty() && (tag.front() == ' ' || tag.front() == '\t')) tag.erase(0, 1);
    while (!tag.empty() && (tag.back() == ' ' || tag.back() == '\t')) tag.pop_back();
    if (!etag.empty() && (tag == "*" || tag == etag)) return true;
    // Past the last comma this steps beyond the end and ends the loop. Empty pieces trim to "" and
    // never match.
    i = comma + 1;
  }
  return false;
}

std::string CloudRoutes::EntityTag(const std::string& uuid) const {
  // A function-local static, so the key is drawn once, on the first call, and kept for the life of
  // the process. Tags handed out before a restart therefore fail If-Match afterwards. Without
  // random bytes the process stops.
  static const std::array<unsigned char, 32> key = [] {
    std::array<unsigned char, 32> k{};
    if (RAND_bytes(k.data(), static_cast<int>(k.size())) != 1) {
      LOG(FATAL) << "http: no random bytes for the entity-tag key";
    }
    return k;
  }();
  std::unique_ptr<google::protobuf::Message> cfg;
  std::unique_ptr<google::protobuf::Message> rt;
  // A failed read or a missing record gives "": callers then send no ETag header, and any If-Match
  // fails.
  if (db_->Read(DbIndex(db_table_name_from_pb(Cloud::descriptor()->name()), uuid), &cfg, &rt) !=
          SYSERR_SUCCESS ||
      cfg == nullptr) {
    return "";
  }
  std::string bytes;
  {
    // The streams are scoped so the coded stream is destroyed, and flushes into `bytes`, before
    // the HMAC reads them. Deterministic output gives the same record the same bytes and so the
    // same tag.
    google::protobuf::io::StringOutputStream raw(&bytes);
    google::protobuf::io::CodedOutputStream out(&raw);
    out.SetSerializationDeterministic(true);
    cfg->SerializeToCodedStream(&out);
  }
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), mac, &len);
  static const char kHex[] = "0123456789abcdef";
  std::string tag = "\"";
  // Keeps the first 16 bytes of the SHA-256 MAC, as 32 hex digits between double quotes: a strong
  // tag.
  for (unsigned int i = 0; i < 16 && i < len; ++i) {
    tag += kHex[mac[i] >> 4];
    tag += kHex[mac[i] & 15];
  }
  return tag + "\"";
}

void CloudRoutes::Register(Router* router) {
  router->Add(bhttp::verb::get, kCollection, [this](const ExchangePtr& ex) { List(ex); });
  router->Add(bhttp::verb::post, kCollection, [this](const ExchangePtr& ex) { Create(ex); });
  // {cloud} is resolved by CloudList::Find against the current list.
  const std::string one = std::string(kCollection) + "/{cloud}";
  router->Add(bhttp::verb::get, one, [this](const ExchangePtr& ex) { Get(ex); });
  router->Add(bhttp::verb::patch, one, [this](const ExchangePtr& ex) { Patch(ex); });
  router->Add(bhttp::verb::delete_, one, [this](const ExchangePtr& ex) { Delete(ex); });
}

void CloudRoutes::List(const ExchangePtr& ex) {
  ListClouds(config_, [ex](CloudList list) {
    if (!list.ok) return Fail(ex, list.problem);
    ex->Respond(JsonResponse(bhttp::status::ok, ItemsJson(list.json)));
  });
}

void CloudRoutes::Get(const ExchangePtr& ex) {
  // Get lists every cloud and picks one. The body is its listed JSON; the tag comes from a
  // separate read of the stored record.
  ListClouds(config_, [this, ex](CloudList list) {
    if (!list.ok) return Fail(ex, list.problem);
    const int i = list.Find(ex->param("cloud"));
    if (Missing(ex, i, ex->param("cloud"))) return;
    Response rsp = JsonResponse(bhttp::status::ok, list.json[i]);
    const std::string tag = EntityTag(list.clouds[i].uuid());
    if (!tag.empty()) rsp.set(bhttp::field::etag, tag);
    ex->Respond(std::move(rsp));
  });
}

void CloudRoutes::Create(const ExchangePtr& ex) {
  auto cloud = std::make_shared<Cloud>();
  if (!ParseCloudBody(ex, false, cloud.get())) return;
  if (cloud->name().empty()) return RespondProblem(ex, 400, "a cloud needs a name");
  // Example: a cloud named "lab" with no uuid is stored as "cloud-lab".
  if (cloud->uuid().empty()) cloud->set_uuid("cloud-" + cloud->name());
  if (cloud->has_vcenter_configuration() && !cloud->has_vtype()) cloud->set_vtype(CLOUD_VCENTER);
  // Only a vCenter configuration whose address is not kNoAddress makes the write contact vCenter.
  const bool contacts = cloud->has_vcenter_configuration() &&
                        cloud->vcenter_configuration().vcenter_url() != kNoAddress;
  CheckManager(config_, ex, contacts, [this, ex, cloud] {
    ListClouds(config_, [this, ex, cloud](CloudList list) {
      if (!list.ok) return Fail(ex, list.problem);
      // The clash check runs after the manager check, on a fresh list. A matching uuid or name
      // gives 409, and the message says which one matched.
      for (const Cloud& c : list.clouds) {
        if (c.uuid() == cloud->uuid() || c.name() == cloud->name()) {
          return RespondProblem(ex, 409,
                                "cloud '" + PeerText(c.name(), 128) + "' (uuid " +
                                    PeerText(c.uuid(), 128) + ") has that " +
                                    (c.uuid() == cloud->uuid() ? "uuid" : "name"));
        }
      }
      ConfigObject obj;
      obj.set_type("Cloud");
      obj.set_uuid(cloud->uuid());
      obj.set_json(CloudJson(*cloud));
      // A create replaces whatever the service holds under that uuid.
      obj.set_mode(CONFIG_WRITE_REPLACE);
      Write(ex, obj, bhttp::status::created);
    });
  });
}

void CloudRoutes::Patch(const ExchangePtr& ex) {
  auto change = std::make_shared<Cloud>();
  if (!ParseCloudBody(ex, true, change.get())) return;
  ListClouds(config_, [this, ex, change](CloudList list) {
    if (!list.ok) return Fail(ex, list.problem);
    const int i = list.Find(ex->param("cloud"));
    if (Missing(ex, i, ex->param("cloud"))) return;
    const Cloud& found = list.clouds[i];
    // If-Match is checked against the stored record's tag before the body's rules, so a stale tag
    // answers 412 even for an invalid change.
    const auto if_match = ex->request().find(bhttp::field::if_match);
    if (if_match != ex->request().end() &&
        !IfMatchHolds(std::string(if_match->value()), EntityTag(found.uuid()))) {
      return RespondProblem(ex, 412, "the cloud changed since the tag given in If-Match");
    }
    if (change->has_uuid() && change->uuid() != found.uuid()) {
      return RespondProblem(ex, 400, "the uuid of a cloud cannot change");
    }
    if (change->has_name()) {
      if (change->name().empty()) return RespondProblem(ex, 400, "a cloud needs a name");
      for (const Cloud& c : list.clouds) {
        if (c.uuid() != found.uuid() && c.name() == change->name()) {
          return RespondProblem(ex, 409, "cloud uuid " + PeerText(c.uuid(), 128) +
                                             " has the name '" + PeerText(c.name(), 128) + "'");
        }
      }
    }
    // A patch addressed by name still writes under the stored uuid.
    change->set_uuid(found.uuid());
    const std::string url = change->vcenter_configuration().has_vcenter_url()
                                ? change->vcenter_configuration().vcenter_url()
                                : found.vcenter_configuration().vcenter_url();
    const bool contacts = (found.has_vcenter_configuration() ||
                           change->has_vcenter_configuration()) && url != kNoAddress;
    CheckManager(config_, ex, contacts, [this, ex, change] {
      ConfigObject obj;
      obj.set_type("Cloud");
      obj.set_uuid(change->uuid());
      obj.set_json(CloudJson(*change));
      // Merge mode writes only the fields the partial Cloud carries over the stored record.
      obj.set_mode(CONFIG_WRITE_MERGE);
      Write(ex, obj, bhttp::status::ok);
    });
  });
}

void CloudRoutes::Write(const ExchangePtr& ex, const ConfigObject& obj, bhttp::status success) {
  // The uuid is copied by value into the callbacks, which run after this call may have returned.
  const std::string uuid = obj.uuid();
  CallConfig<ConfigObject, ConfigObjectRsp>(
      config_, &ConfigService::PutObject, obj,
      [this, ex, uuid, success](const ConfigObjectRsp& rsp) {
        const Problem p = WriteProblem(rsp);
        if (p.status != 0) {
          LOG(INFO) << "http: write of Cloud " << PeerText(uuid) << " answered " << p.status;
          return Fail(ex, p);
        }
        // Reading back lets the answer show the record as stored, through StoredCloudJson, rather
        // than as sent.
        ConfigObject get;
        get.set_type("Cloud");
        get.set_uuid(uuid);
        CallConfig<ConfigObject, ConfigObjectRsp>(
            config_, &ConfigService::GetObject, get,
            [this, ex, uuid, success](const ConfigObjectRsp& stored) {
              // Deleted again meanwhile: the write happened, the record is gone.
              Response rsp = JsonResponse(success, stored.status() == SYSERR_SUCCESS
                                                       ? StoredCloudJson(stored.object().json())
                                                       : std::string("{}"));
              const std::string tag = EntityTag(uuid);
              if (!tag.empty()) rsp.set(bhttp::field::etag, tag);
              // Only a create, answered 201, points to the new record's path.
              if (success == bhttp::status::created) {
                rsp.set(bhttp::field::location, std::string(kCollection) + "/" + uuid);
              }
              ex->Respond(std::move(rsp));
            });
      });
}

void CloudRoutes::Delete(const ExchangePtr& ex) {
  ListClouds(config_, [this, ex](CloudList list) {
    if (!list.ok) return Fail(ex, list.problem);
    const int i = list.Find(ex->param("cloud"));
    const auto if_match = ex->request().find(bhttp::field::if_match);
    const bool conditional = if_match != ex->request().end();
    // An index of -2 is answered by Missing before If-Match is looked at; any other negative index
    // counts as absent.
    if (i == -2) return (void)Missing(ex, i, ex->param("cloud"));
    if (conditional && !IfMatchHolds(std::string(if_match->value()),
                                     i < 0 ? "" : EntityTag(list.clouds[i].uuid()))) {
      return RespondProblem(ex, 412, "the cloud changed since the tag given in If-Match");
    }
    // Deleting what is not there succeeds: the cloud is gone either way.
    if (i < 0) return ex->Respond(Response(bhttp::status::no_content, 11));
    ConfigObject obj;
    obj.set_type("Cloud");
    obj.set_uuid(list.clouds[i].uuid());
    CallConfig<ConfigObject, ConfigObjectRsp>(
        config_, &ConfigService::DeleteObject, obj, [ex](const ConfigObjectRsp& rsp) {
          Problem p = WriteProblem(rsp);
          // A 404 from the service means the record is already gone, so it counts as a success.
          if (p.status == 404) p.status = 0;  // deleted by someone else meanwhile
          if (p.status != 0) return Fail(ex, p);
          ex->Respond(Response(bhttp::status::no_content, 11));
        });
  });
}

}  // namespace kyv::http
