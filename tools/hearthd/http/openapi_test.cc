// The API's OpenAPI document: served behind the token, and in step with the routes the API
// really has.
#include "tools/hearthd/http/openapi_route.h"

#include <google/protobuf/descriptor.h>
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "proto/admin.pb.h"
#include "proto/config.pb.h"
#include "proto/corvel_runtime.pb.h"
#include "proto/log.pb.h"
#include "proto/se_road.pb.h"
#include "proto/vcenter_mgr.pb.h"
#include "tools/hearthd/http/http_api.h"
#include "tools/hearthd/http/http_test_util.h"
#include "tools/hearthd/http/json.h"

namespace kyv::http {
namespace {

namespace bhttp = boost::beast::http;

// The only token the started API accepts. A request without it is expected to get 401.
constexpr char kToken[] = "tok-OpenApi-5521";

// Parses the embedded document. A parse failure is recorded as a test failure, but the value is
// still returned, possibly empty, so later lookups read null members.
Json::Value Document() {
  Json::Value doc;
  std::string error;
  EXPECT_TRUE(ParseJsonObject(std::string(OpenApiDocument()), &doc, &error)) << error;
  return doc;
}

// An API with nothing behind it: enough to route and to serve the document.
std::unique_ptr<HttpApi> StartApi(boost::asio::io_context& io) {
  // HttpApiHost{} puts nothing behind the routes. Only the token list is set, so the token check
  // is live.
  HttpApiOptions options;
  options.tokens = {kToken};
  auto api = std::make_unique<HttpApi>(io, HttpApiHost{}, std::move(options));
  std::string error;
  EXPECT_TRUE(api->Start(&error)) << error;
  return api;
}

TEST(OpenApiTest, ServedBehindTheToken) {
  boost::asio::io_context io;
  auto api = StartApi(io);
  testing::TestClient anonymous(io, api->port());
  // No Authorization header is sent, so the document must not be served: 401 is expected.
  auto rsp = anonymous.Call("GET", "/api/v1/openapi.json");
  ASSERT_TRUE(rsp.has_value());
  EXPECT_EQ(rsp->result_int(), 401);

  // A second client with the bearer token must get the embedded text back unchanged, byte for
  // byte.
  testing::TestClient client(io, api->port());
  rsp = client.Call("GET", "/api/v1/openapi.json", testing::Bearer(kToken));
  ASSERT_TRUE(rsp.has_value());
  EXPECT_EQ(rsp->result_int(), 200);
  EXPECT_EQ((*rsp)[bhttp::field::content_type], "application/json");
  EXPECT_EQ(rsp->body(), OpenApiDocument());
  // Only the major and minor version are checked, so any 3.1.x document passes.
  EXPECT_EQ(Document()["openapi"].asString().substr(0, 4), "3.1.");
}

TEST(OpenApiTest, DocumentsEveryRouteAndNoOther) {
  boost::asio::io_context io;
  // There is no Start call, because the test only reads the routes held by the constructed API's
  // router.
  HttpApi api(io, HttpApiHost{}, HttpApiOptions{});
  std::set<std::string> routed;
  // Each route becomes a key such as "get /api/v1/operations", with the verb lower-cased to match
  // how OpenAPI names operations under a path.
  for (const auto& [verb, pattern] : api.router().Routes()) {
    std::string method(bhttp::to_string(verb));
    // The cast to unsigned char keeps std::tolower defined for every byte value.
    for (char& c : method) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    routed.insert(method + " " + pattern);
  }
  // These are the operation keys OpenAPI allows under a path item. Other keys there, such as
  // shared parameters, are skipped.
  static const std::set<std::string> kMethods = {"get",     "put",  "post",  "delete",
                                                 "options", "head", "patch", "trace"};
  std::set<std::string> documented;
  const Json::Value paths = Document()["paths"];
  for (const std::string& path : paths.getMemberNames()) {
    for (const std::string& key : paths[path].getMemberNames()) {
      if (kMethods.count(key) != 0) documented.insert(key + " " + path);
    }
  }
  // The sets are compared in both directions: every routed pair must be documented and every
  // documented pair routed, which makes them equal.
  for (const std::string& r : routed) EXPECT_EQ(documented.count(r), 1u) << "undocumented: " << r;
  for (const std::string& d : documented) EXPECT_EQ(routed.count(d), 1u) << "not routed: " << d;
  // Guards against both sets being empty, which would let the two loops above pass without
  // checking anything.
  EXPECT_GE(routed.size(), 17u);  // the routes are really listed
}

// Every local "$ref" names something in the document.
void CheckRefs(const Json::Value& doc, const Json::Value& node, const std::string& where) {
  // Walks objects and arrays depth-first, building a slash-separated path for failure messages. A
  // string "$ref" is resolved rather than recursed into.
  if (node.isObject()) {
    for (const std::string& key : node.getMemberNames()) {
      if (key == "$ref" && node[key].isString()) {
        const std::string ref = node[key].asString();
        // Only local references are allowed: rfind at position 0 tests that the value starts with
        // "#/".
        ASSERT_EQ(ref.rfind("#/", 0), 0u) << where << ": " << ref;
        const Json::Value* at = &doc;
        // Walks the segments after "#/". For "#/components/schemas/Int64" it steps into
        // components, then schemas, then Int64, and each must be a member of the object reached so
        // far.
        size_t i = 2;
        while (i <= ref.size()) {
          size_t slash = ref.find('/', i);
          if (slash == std::string::npos) slash = ref.size();
          const std::string name = ref.substr(i, slash - i);
          // A fatal assertion in a void helper returns only from this call, not from the test.
          ASSERT_TRUE(at->isObject() && at->isMember(name)) << where << ": " << ref;
          at = &(*at)[name];
          i = slash + 1;
        }
      } else {
        CheckRefs(doc, node[key], where + "/" + key);
      }
    }
  } else if (node.isArray()) {
    for (Json::ArrayIndex i = 0; i < node.size(); ++i) {
      CheckRefs(doc, node[i], where + "/" + std::to_string(i));
    }
  }
}

// Starts at the root with an empty path, so failure messages read like "/paths/...".
TEST(OpenApiTest, EveryReferenceResolves) {
  const Json::Value doc = Document();
  CheckRefs(doc, doc, "");
}

// What a field of `f`'s kind looks like in the document, as record_json.h writes it: "string",
// "boolean", "integer", "#Int64", "#UInt64" (references), or "object" for a message.
std::string Expected(const google::protobuf::FieldDescriptor* f) {
  using FD = google::protobuf::FieldDescriptor;
  // Gives the same words Actual returns, so the two compare directly. 64-bit integers map to
  // references because record_json writes them either as a number or as a string.
  switch (f->cpp_type()) {
    case FD::CPPTYPE_STRING:
    case FD::CPPTYPE_ENUM:
      return "string";
    case FD::CPPTYPE_BOOL:
      return "boolean";
    case FD::CPPTYPE_INT32:
    case FD::CPPTYPE_UINT32:
      return "integer";
    case FD::CPPTYPE_INT64:
      return "#/components/schemas/Int64";
    case FD::CPPTYPE_UINT64:
      return "#/components/schemas/UInt64";
    case FD::CPPTYPE_DOUBLE:
    case FD::CPPTYPE_FLOAT:
      return "number";
    case FD::CPPTYPE_MESSAGE:
      return "object";
  }
  // Reached only for a cpp_type outside the switch. "?" matches no schema, so such a field fails
  // the test.
  return "?";
}

// What `schema` (a property's) is: its type, or the reference it makes; "object" for a
// reference to another record.
std::string Actual(const Json::Value& schema) {
  // Any reference containing "Int64", which includes UInt64, is returned whole so it compares with
  // Expected's path. Every other reference counts as "object".
  if (schema.isMember("$ref")) {
    const std::string ref = schema["$ref"].asString();
    return ref.find("Int64") != std::string::npos ? ref : "object";
  }
  // A schema without "type" yields an empty string, which matches no expected kind.
  return schema["type"].asString();
}

// Each record schema has exactly its message's fields (less those a request's path gives), each
// of the kind the API writes.
TEST(OpenApiTest, RecordSchemasFollowTheirMessages) {
  // from_path lists the fields that a request's URL carries; these must be absent from the schema.
  const Json::Value schemas = Document()["components"]["schemas"];
  struct Record {
    std::string schema;
    const google::protobuf::Descriptor* message;
    std::set<std::string> from_path = {};
  };
  const std::vector<Record> kRecords = {
      {"Cloud", Cloud::descriptor()},
      {"vCenterConfiguration", vCenterConfiguration::descriptor()},
      {"APICConfiguration", APICConfiguration::descriptor()},
      {"HostStatus", HostStatus::descriptor()},
      {"Event", EventLog::descriptor()},
      {"IpAddr", IpAddr::descriptor()},
      {"IpAddrPrefix", IpAddrPrefix::descriptor()},
      {"InterestedEntity", CorvelInterestedEntity::descriptor()},
      {"IpSubnet", CorvelIPSubnetRuntime::descriptor()},
      {"GuestNic", CorvelGuestNicRuntime::descriptor()},
      {"Datacenter", CorvelDCRuntime::descriptor()},
      {"Cluster", CorvelClusterRuntime::descriptor()},
      {"Host", CorvelHostRuntime::descriptor()},
      {"Network", CorvelNWRuntime::descriptor()},
      {"Vm", CorvelVMRuntime::descriptor()},
      {"SeVm", CorvelSEVMRuntime::descriptor()},
      {"RoadStep", SeRoadStep::descriptor()},
      {"HostCapacity", HostInfo::descriptor()},
      {"SeEntry", SeListEntry::descriptor()},
      {"ConnectorStatus", CloudConnectorStatus::descriptor()},
      {"CloudStatus", CloudStatus::descriptor()},
      {"SeImageStatus", SEImageStatus::descriptor()},
      {"SeDeployRequest", SeDeployReq::descriptor(), {"cloud_uuid"}},
      {"SePowerRequest", SePowerReq::descriptor(), {"cloud_uuid", "se_uuid"}},
  };
  // SCOPED_TRACE tags every failure below with the schema's name.
  for (const auto& [name, d, from_path] : kRecords) {
    SCOPED_TRACE(name);
    const Json::Value props = schemas[name]["properties"];
    ASSERT_TRUE(props.isObject());
    // The default of true makes a schema that omits additionalProperties fail: each schema must
    // set it to false itself.
    EXPECT_FALSE(schemas[name].get("additionalProperties", true).asBool());
    std::set<std::string> fields;
    for (int i = 0; i < d->field_count(); ++i) {
      const auto* f = d->field(i);
      if (from_path.count(f->name()) != 0) {
        EXPECT_FALSE(props.isMember(f->name())) << f->name() << " comes from the path";
        continue;
      }
      fields.insert(f->name());
      ASSERT_TRUE(props.isMember(f->name())) << "missing field " << f->name();
      Json::Value schema = props[f->name()];
      // A repeated field must be an array, and its items are then checked like a single field.
      if (f->is_repeated()) {
        EXPECT_EQ(schema["type"].asString(), "array") << f->name();
        schema = schema["items"];
      }
      // A closed set of words (an action) is a string too.
      const std::string actual = schema.isMember("enum") && !schema.isMember("type")
                                     ? std::string("string")
                                     : Actual(schema);
      EXPECT_EQ(actual, Expected(f)) << f->name();
    }
    // Reverse check: every property must be one of the message's fields, apart from the named
    // extras. Together with the loop above, this makes the two sets equal.
    for (const std::string& p : props.getMemberNames()) {
      // An event carries its id, description and cloud beside its fields.
      if (name == "Event" &&
          (p == "id" || p == "description" || p == "cloud_uuid" || p == "cloud_name")) {
        continue;
      }
      // A connector status carries its cloud's name and whether there is one.
      if (name == "ConnectorStatus" && (p == "name" || p == "reported")) continue;
      // fields leaves out from_path names, so a path field that appears in the schema also fails
      // here.
      EXPECT_EQ(fields.count(p), 1u) << "no such field: " << p;
    }
  }
}

}  // namespace
}  // namespace kyv::http
