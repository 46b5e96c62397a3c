// The API end to end within one process: authentication, clouds through the configuration
// service (with a stand-in connector on its task queue), problem answers and metrics.
#include "tools/hearthd/http/http_api.h"

#include <gtest/gtest.h>
#include <google/protobuf/util/json_util.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/common/clock.h"
#include "platform/datastore/datastore.h"
#include "platform/datastore/transaction.h"
#include "platform/svc/svc_request_processor.h"
#include "platform/svc/task_queue.h"
#include "proto/config.pb.h"
#include "proto/corvel_runtime.pb.h"
#include "proto/corvel_service.pb.h"
#include "proto/options.pb.h"
#include "tools/hearthd/config_service.h"
#include "tools/hearthd/http/http_test_util.h"
#include "tools/hearthd/http/json.h"
#include "platform/common/telemetry.h"
#include "platform/events/event_api.h"

namespace kyv::http {
namespace {

namespace bhttp = boost::beast::http;
using testing::Bearer;
using testing::TestClient;

// One of the two accepted tokens; the token cases check that a character more or less is refused.
constexpr char kToken[] = "tok-Api-7781";
// A distinctive value, so TearDown can search every recorded body and header for it.
constexpr char kPassword[] = "Pw-Http-Marker-4410";

// Answers VIValidateVcenter as told, or holds it.
class FakeConnector : public CorvelService {
 public:
  // Counts every call. With `hold` set, it keeps `done` unrun, so the RPC stays pending until a
  // clock timeout or TearDown. Otherwise it answers at once with `status` and `response`.
  void VIValidateVcenter(google::protobuf::RpcController*, const VIValidateVcenterReq* req,
                         VIValidateVcenterRsp* rsp, google::protobuf::Closure* done) override {
    ++calls;
    if (hold) {
      held.push_back(done);
      return;
    }
    rsp->set_status(status);
    rsp->set_response_string(response);
    done->Run();
  }
  int calls = 0;
  CORVEL_STATUS status = CORVEL_SUCCESS;
  std::string response;
  bool hold = false;
  // These closures are run in TearDown, so no pending RPC outlives the fixture.
  std::vector<google::protobuf::Closure*> held;
};

// `extra` is spliced in before the closing brace, so it must start with a comma. For example,
// ",\"uuid\":\"u-2\"" adds a top-level uuid after vcenter_configuration.
std::string CloudBody(const std::string& name, const std::string& extra = "") {
  return std::string("{\"name\":\"") + name +
         "\",\"vcenter_configuration\":{\"vcenter_url\":\"vc.lab.test\",\"username\":\"admin\","
         "\"password\":\"" + kPassword + "\",\"datacenter\":\"dc-1\"}" + extra + "}";
}

class ApiTest : public ::testing::Test {
 protected:
  // The in-memory datastore is made global before anything reads it. The processor that wraps
  // connector_ is subscribed to the queue named by the service's own option, so CorvelService RPCs
  // reach FakeConnector.
  void SetUp() override {
    db_ = Datastore::InMemory();
    Datastore::g_db_ = db_.get();
    db_->AttachObjectClient(&io_);
    queue_ = CorvelService::descriptor()->options().GetExtension(service_q_name);
    ASSERT_EQ(TaskQueue::SubscribeToTaskQueuePattern(queue_, &processor_, nullptr, nullptr),
              SYSERR_SUCCESS);
    ConfigServiceImpl::Options options;
    // The lambda reads connector_on_ at each call, so a test can switch the connector on after
    // SetUp.
    options.connector = [this] { return connector_on_; };
    // The slow-connector case advances the clock 61 s to pass this 60 s limit.
    options.validate_timeout_sec = 60;
    config_ = std::make_unique<ConfigServiceImpl>(db_.get(), options);
    api_ = StartApi(false);
  }
  // Held closures run first and io_ is drained, so their answers are flushed before the password
  // check. Teardown then goes in reverse order of SetUp, and g_db_ is cleared before the datastore
  // it points to is destroyed.
  void TearDown() override {
    for (auto* done : connector_.held) done->Run();
    io_.restart();
    io_.poll();
    // No answer of any kind carried the password.
    for (const std::string& body : bodies_) EXPECT_EQ(body.find(kPassword), std::string::npos) << body;
    api_.reset();
    TaskQueue::UnsubscribeFromTaskQueuePattern(queue_);
    config_.reset();
    Datastore::g_db_ = nullptr;
    db_.reset();
  }
  // Two tokens are accepted. With metrics_public, /metrics needs no token, while /api routes still
  // do.
  std::unique_ptr<HttpApi> StartApi(bool metrics_public) {
    HttpApiOptions options;
    options.tokens = {"tok-other", kToken};
    options.metrics_public = metrics_public;
    auto api = std::make_unique<HttpApi>(io_, HttpApiHost{config_.get(), db_.get(), nullptr},
                                         std::move(options));
    std::string error;
    EXPECT_TRUE(api->Start(&error)) << error;
    return api;
  }
  // One request on a new connection, with the right token unless `headers` says otherwise.
  Response Call(const std::string& method, const std::string& target,
                const std::string& body = "", std::string headers = "",
                HttpApi* api = nullptr) {
    // "-" means send no Authorization at all. Any other header set that lacks one gets the right
    // token.
    if (headers.find("Authorization") == std::string::npos && headers != "-") {
      headers += Bearer(kToken);
    }
    // Cleared only after the check above, so "-" never receives a token.
    if (headers == "-") headers.clear();
    // A non-empty body without a Content-Type is sent as JSON.
    if (!body.empty() && headers.find("Content-Type") == std::string::npos) {
      headers += "Content-Type: application/json\r\n";
    }
    TestClient client(io_, (api ? api : api_.get())->port());
    auto rsp = client.Call(method, target, headers, body);
    EXPECT_TRUE(rsp.has_value()) << method << " " << target;
    // A failed exchange becomes a made-up HTTP/1.1 500, so the caller's checks still run and fail
    // visibly.
    if (!rsp) return Response(bhttp::status::internal_server_error, 11);
    // The body and every header value are kept for TearDown's password search.
    bodies_.push_back(rsp->body());
    for (const auto& field : *rsp) bodies_.push_back(std::string(field.value()));
    return *rsp;
  }
  // A body that is not a JSON object fails the test but still returns an empty value, so chained
  // lookups yield defaults.
  static Json::Value Doc(const Response& rsp) {
    Json::Value doc;
    std::string error;
    EXPECT_TRUE(ParseJsonObject(rsp.body(), &doc, &error)) << error << ": " << rsp.body();
    return doc;
  }
  // Reads the configuration record straight from the datastore, because the API never shows the
  // password. It returns "" when the record is missing.
  std::string StoredPassword(const std::string& uuid) {
    std::unique_ptr<google::protobuf::Message> cfg, rt;
    if (db_->Read(DbIndex("cloud", uuid), &cfg, &rt) != SYSERR_SUCCESS || !cfg) return "";
    return static_cast<const Cloud&>(*cfg).vcenter_configuration().password();
  }

  // Commits `rt` as the runtime record `key` of its type's table (deleted: removes it).
  void StoreRuntime(const std::string& key, const google::protobuf::Message& rt,
                    bool deleted = false) {
    // The table comes from the message's type name. The record goes in the runtime slot, with no
    // configuration.
    auto* txn = new Transaction(db_.get());
    txn->db_view()->DbUpdate(DbIndex(db_table_name_from_pb(rt.GetDescriptor()->name()), key),
                             nullptr, &rt, deleted, false, false);
    ASSERT_EQ(txn->Commit(false), SYSERR_SUCCESS);
  }

  // Time moves only through Advance, so timeouts and once-a-second reads happen only when a test
  // says so.
  ScopedFakeClock clock_;
  // One io_context carries the server, the clients and the task queue; tests poll it.
  boost::asio::io_context io_;
  TaskQueue taskq_{io_};
  std::unique_ptr<Datastore> db_;
  std::string queue_;
  FakeConnector connector_;
  SvcRequestProcessor processor_{&connector_};
  bool connector_on_ = false;
  std::unique_ptr<ConfigServiceImpl> config_;
  std::unique_ptr<HttpApi> api_;
  std::vector<std::string> bodies_;
};

// Auth cases: a non-Bearer scheme is 401 like no header. A near-miss token is 403, so the match is
// exact. Under /api/, an unknown route reveals itself as 404 only with a good token. The health
// routes need none.
TEST_F(ApiTest, TokensGuardTheApiAndMetrics) {
  struct Case {
    std::string target;
    std::string headers;  // "-": none
    unsigned status;
  };
  const Case cases[] = {
      {"/api/v1/clouds", "-", 401},
      {"/api/v1/clouds", "Authorization: Basic dG9rLUFwaS03Nzgx\r\n", 401},
      {"/api/v1/clouds", "Authorization: Bearer tok-Api-778\r\n", 403},
      {"/api/v1/clouds", "Authorization: Bearer tok-Api-77811\r\n", 403},
      {"/api/v1/clouds", "", 200},
      {"/api/v1/clouds", Bearer("tok-other"), 200},
      // Nothing of the API shows without a token, not even which routes exist.
      {"/api/v1/no-such-thing", "-", 401},
      {"/api/v1/no-such-thing", "Authorization: Bearer x\r\n", 403},
      {"/api/v1/no-such-thing", "", 404},
      {"/api/v1/status", "-", 401},
      {"/api/v1/status", "", 200},
      {"/metrics", "-", 401},
      {"/metrics", "", 200},
      {"/healthz", "-", 200},
      {"/readyz", "-", 200},
      {"/nothing", "-", 404},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target + " " + c.headers);
    const Response rsp = Call("GET", c.target, "", c.headers);
    EXPECT_EQ(rsp.result_int(), c.status);
    // WWW-Authenticate appears on exactly the 401s and on nothing else.
    EXPECT_EQ(rsp.find(bhttp::field::www_authenticate) != rsp.end(), c.status == 401);
    if (c.status >= 400) {
      EXPECT_EQ(std::string(rsp[bhttp::field::content_type]), "application/problem+json");
      // 401 and 403 say the same whatever was wrong with the token.
      if (c.status == 403) {
        EXPECT_EQ(Doc(rsp)["detail"].asString(), "the token is not accepted");
      }
    }
  }
  // A second instance on its own port with public metrics: /metrics opens, /api stays closed.
  auto open_metrics = StartApi(true);
  EXPECT_EQ(Call("GET", "/metrics", "", "-", open_metrics.get()).result_int(), 200u);
  EXPECT_EQ(Call("GET", "/api/v1/clouds", "", "-", open_metrics.get()).result_int(), 401u);
}

TEST_F(ApiTest, CloudsCrudWithEntityTags) {
  // With no uuid in the body, the uuid is "cloud-" plus the name, as Location shows.
  Response created = Call("POST", "/api/v1/clouds", CloudBody("lab"));
  ASSERT_EQ(created.result_int(), 201u) << created.body();
  EXPECT_EQ(std::string(created[bhttp::field::location]), "/api/v1/clouds/cloud-lab");
  const std::string tag1(created[bhttp::field::etag]);
  ASSERT_FALSE(tag1.empty());
  EXPECT_EQ(Doc(created)["vcenter_configuration"]["datacenter"].asString(), "dc-1");
  // The password is stored, though no answer carries it (see TearDown).
  EXPECT_EQ(StoredPassword("cloud-lab"), kPassword);

  // Fetched by name or by uuid, it is the same record with the same tag.
  for (const char* key : {"lab", "cloud-lab"}) {
    SCOPED_TRACE(key);
    const Response got = Call("GET", std::string("/api/v1/clouds/") + key);
    ASSERT_EQ(got.result_int(), 200u);
    EXPECT_EQ(std::string(got[bhttp::field::etag]), tag1);
    EXPECT_EQ(Doc(got)["uuid"].asString(), "cloud-lab");
    EXPECT_EQ(Doc(got)["vtype"].asString(), "CLOUD_VCENTER");
  }
  const Json::Value list = Doc(Call("GET", "/api/v1/clouds"));
  ASSERT_EQ(list["items"].size(), 1u);
  EXPECT_EQ(list["items"][0]["name"].asString(), "lab");

  // A stale tag changes nothing.
  const std::string stale = "If-Match: \"0123\"\r\n";
  // A mismatched If-Match gives 412 for both PATCH and DELETE, and the datacenter stays "dc-1".
  EXPECT_EQ(Call("PATCH", "/api/v1/clouds/lab", "{\"vcenter_configuration\":{\"datacenter\":"
                 "\"dc-9\"}}", stale).result_int(), 412u);
  EXPECT_EQ(Call("DELETE", "/api/v1/clouds/lab", "", stale).result_int(), 412u);
  EXPECT_EQ(Doc(Call("GET", "/api/v1/clouds/lab"))["vcenter_configuration"]["datacenter"]
                .asString(), "dc-1");

  // A change of the password alone changes the tag; the rest of the record is kept.
  Response patched = Call("PATCH", "/api/v1/clouds/lab",
                          "{\"vcenter_configuration\":{\"password\":\"new-secret\"}}",
                          "If-Match: " + tag1 + "\r\n");
  ASSERT_EQ(patched.result_int(), 200u) << patched.body();
  const std::string tag2(patched[bhttp::field::etag]);
  EXPECT_NE(tag2, tag1);
  EXPECT_EQ(StoredPassword("cloud-lab"), "new-secret");
  EXPECT_EQ(Doc(patched)["vcenter_configuration"]["datacenter"].asString(), "dc-1");
  // The password is accepted on input but left out of the output.
  EXPECT_FALSE(Doc(patched)["vcenter_configuration"].isMember("password"));
  // tag1 went stale with the password change, so this is refused even when addressed by uuid.
  EXPECT_EQ(Call("PATCH", "/api/v1/clouds/cloud-lab",
                 "{\"name\":\"lab2\"}", "If-Match: " + tag1 + "\r\n").result_int(), 412u);
  // "*" matches any current tag, and merge-patch JSON is accepted. Authorization is given
  // explicitly because Call adds a token only when none is present.
  EXPECT_EQ(Call("PATCH", "/api/v1/clouds/cloud-lab", "{\"name\":\"lab2\"}",
                 "Content-Type: application/merge-patch+json\r\nIf-Match: *\r\n" + Bearer(kToken))
                .result_int(), 200u);

  // Deletion is idempotent.
  EXPECT_EQ(Call("DELETE", "/api/v1/clouds/lab2").result_int(), 204u);
  // A second delete of the same cloud is also 204.
  EXPECT_EQ(Call("DELETE", "/api/v1/clouds/lab2").result_int(), 204u);
  // The cloud was renamed to lab2, so it is addressed by its new name.
  const Response gone = Call("GET", "/api/v1/clouds/lab2");
  EXPECT_EQ(gone.result_int(), 404u);
  EXPECT_EQ(Doc(gone)["status"].asInt(), 404);
  EXPECT_EQ(Doc(Call("GET", "/api/v1/clouds"))["items"].size(), 0u);
}

TEST_F(ApiTest, BadInputIsRefusedWithProblems) {
  // "lab" gets a derived uuid and "other" gets u-2. Together they set up the name and uuid
  // conflicts below.
  ASSERT_EQ(Call("POST", "/api/v1/clouds", CloudBody("lab")).result_int(), 201u);
  ASSERT_EQ(Call("POST", "/api/v1/clouds", CloudBody("other", ",\"uuid\":\"u-2\"")).result_int(),
            201u);
  struct Case {
    std::string method;
    std::string target;
    std::string body;
    std::string headers;
    unsigned status;
    std::string detail;  // a part of the problem's detail
  };
  // Each case matches only a part of the detail. Malformed or non-object JSON, an unknown field
  // (which is named), a missing name and a wrong Content-Type are refused. So are a taken name or
  // uuid, a uuid change, a rename onto a taken name, an unknown cloud, and a method the route
  // lacks; the last lists the allowed methods.
  const Case cases[] = {
      {"POST", "/api/v1/clouds", "{\"name\":", "", 400, "bad Cloud JSON"},
      {"POST", "/api/v1/clouds", "[1]", "", 400, "bad Cloud JSON"},
      {"POST", "/api/v1/clouds", CloudBody("x", ",\"colour\":\"red\""), "", 400, "colour"},
      {"POST", "/api/v1/clouds", "{\"vtype\":\"CLOUD_VCENTER\"}", "", 400, "needs a name"},
      {"POST", "/api/v1/clouds", CloudBody("x"), "Content-Type: text/plain\r\n", 415,
       "application/json"},
      {"POST", "/api/v1/clouds", CloudBody("lab", ",\"uuid\":\"u-9\""), "", 409, "has that name"},
      {"POST", "/api/v1/clouds", CloudBody("new", ",\"uuid\":\"u-2\""), "", 409, "has that uuid"},
      {"PATCH", "/api/v1/clouds/lab", "{\"uuid\":\"u-3\"}", "", 400, "cannot change"},
      {"PATCH", "/api/v1/clouds/lab", "{\"name\":\"other\"}", "", 409, "has the name"},
      {"PATCH", "/api/v1/clouds/nope", "{\"name\":\"x\"}", "", 404, "no cloud named"},
      {"PUT", "/api/v1/clouds/lab", CloudBody("lab"), "", 405, "allowed: DELETE, GET, HEAD, PATCH"},
      // The password of a refused body is not quoted back.
      {"POST", "/api/v1/clouds",
       std::string("{\"name\":\"p\",\"vcenter_configuration\":{\"password\":\"") + kPassword +
           "\",\"bogus\":1}}",
       "", 400, "bogus"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target + " " + c.body);
    const Response rsp = Call(c.method, c.target, c.body, c.headers);
    EXPECT_EQ(rsp.result_int(), c.status);
    EXPECT_EQ(std::string(rsp[bhttp::field::content_type]), "application/problem+json");
    EXPECT_NE(Doc(rsp)["detail"].asString().find(c.detail), std::string::npos)
        << Doc(rsp)["detail"].asString();
  }
  // None of the refused requests added a cloud.
  EXPECT_EQ(Doc(Call("GET", "/api/v1/clouds"))["items"].size(), 2u);
}

TEST_F(ApiTest, ConnectorAnswersBecomeStatuses) {
  // From here on, creation asks the connector to validate the vCenter.
  connector_on_ = true;
  struct Case {
    CORVEL_STATUS status;
    unsigned http;
  };
  // Connector outcomes map to HTTP: success 201, bad credentials 422, connection failure 502.
  // Failures carry the status name and the connector's own text.
  const Case cases[] = {{CORVEL_SUCCESS, 201}, {CORVEL_BAD_CREDENTIALS, 422},
                        {CORVEL_CONN_FAILURE, 502}};
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(CORVEL_STATUS_Name(c.status));
    connector_.status = c.status;
    connector_.response = "vCenter says: " + CORVEL_STATUS_Name(c.status);
    // The names c1, c2 and c3 keep each POST a new cloud.
    const Response rsp = Call("POST", "/api/v1/clouds", CloudBody("c" + std::to_string(++n)));
    EXPECT_EQ(rsp.result_int(), c.http) << rsp.body();
    if (c.http != 201) {
      const Json::Value doc = Doc(rsp);
      EXPECT_EQ(doc["corvel_status"].asString(), CORVEL_STATUS_Name(c.status));
      EXPECT_EQ(doc["connector_text"].asString(), connector_.response);
    }
  }
  EXPECT_EQ(connector_.calls, 3);

  // A connector that does not answer in time: 504 (the record is stored, as the admin port's).
  connector_.hold = true;
  // Sent raw because no answer comes until the clock passes the 60 s validate timeout. The loop
  // first runs until the connector holds the request, then advances 61 s.
  TestClient client(io_, api_->port());
  ASSERT_TRUE(client.Connect());
  const std::string body = CloudBody("slow");
  ASSERT_TRUE(client.SendRaw("POST /api/v1/clouds HTTP/1.1\r\nHost: t\r\n" + Bearer(kToken) +
                             "Content-Type: application/json\r\nContent-Length: " +
                             std::to_string(body.size()) + "\r\n\r\n" + body));
  testing::RunUntil(io_, [this] { return connector_.held.size() == 1; });
  clock_->Advance(std::chrono::seconds(61));
  auto rsp = client.Read();
  ASSERT_TRUE(rsp);
  EXPECT_EQ(rsp->result_int(), 504u);
  EXPECT_EQ(Doc(*rsp)["syserr"].asString(), "SYSERR_RPC_TIMED_OUT");

  // Deletion goes through the connector too; what it answers, the record goes.
  connector_.hold = false;
  connector_.status = CORVEL_SUCCESS;
  // c1 came from the first loop. Calls are 3 + 1 (slow) + 1 (delete) = 5.
  EXPECT_EQ(Call("DELETE", "/api/v1/clouds/c1").result_int(), 204u);
  EXPECT_EQ(connector_.calls, 5);
}

TEST_F(ApiTest, MetricsCountRequestsAndReadTheInventory) {
  // One request of each kind, each counted once. The unauthenticated one falls under route
  // "unmatched", since auth fails before routing, and routes are labelled by pattern, not by name.
  ASSERT_EQ(Call("POST", "/api/v1/clouds", CloudBody("lab")).result_int(), 201u);
  Call("GET", "/api/v1/clouds/lab");
  Call("GET", "/api/v1/clouds/nope");
  Call("GET", "/api/v1/clouds", "", "-");
  // This runtime record feeds the discovery-state and inventory-count series.
  CorvelVcenterRuntime rt;
  rt.set_uuid("cloud-lab");
  rt.set_cloud_uuid("cloud-lab");
  rt.set_inventory_state(VCENTER_DISCOVERY_COMPLETE);
  rt.set_num_hosts(4);
  StoreRuntime("cloud-lab", rt);

  const std::string text = Call("GET", "/metrics").body();
  for (const char* line : {
           "kyv_http_requests_total{code=\"201\",method=\"POST\",route=\"/api/v1/clouds\"} 1",
           "kyv_http_requests_total{code=\"200\",method=\"GET\",route=\"/api/v1/clouds/{cloud}\"} 1",
           "kyv_http_requests_total{code=\"404\",method=\"GET\",route=\"/api/v1/clouds/{cloud}\"} 1",
           "kyv_http_requests_total{code=\"401\",method=\"GET\",route=\"unmatched\"} 1",
           "kyv_http_request_duration_seconds_count{method=\"POST\",route=\"/api/v1/clouds\"} 1",
           "kyv_cloud_discovery_state{cloud=\"cloud-lab\",state=\"VCENTER_DISCOVERY_COMPLETE\"} 1",
           "kyv_cloud_inventory_objects{cloud=\"cloud-lab\",kind=\"hosts\"} 4",
           "kyv_datastore_records{table=\"cloud\"} 1",
           "kyv_http_connections_open 1",
           "kyv_vcmgr_connected 0",
           "# TYPE kyv_http_request_duration_seconds histogram",
       }) {
    EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
  }
}

TEST_F(ApiTest, ProgressReadsTheRecordAndRediscoveryNeedsAConnector) {
  ASSERT_EQ(Call("POST", "/api/v1/clouds", CloudBody("lab")).result_int(), 201u);
  // A cloud with no runtime record yet reports progress 0 and not complete.
  Json::Value doc = Doc(Call("GET", "/api/v1/clouds/lab/progress"));
  EXPECT_EQ(doc["progress"].asInt(), 0);
  EXPECT_FALSE(doc["complete"].asBool());
  CorvelVcenterRuntime rt;
  rt.set_uuid("cloud-lab");
  // COMPLETE_NO_MGMT_NW counts as complete, though the stored progress is 60.
  rt.set_inventory_state(VCENTER_DISCOVERY_COMPLETE_NO_MGMT_NW);
  rt.set_progress(60);
  rt.set_num_vms(12);
  StoreRuntime("cloud-lab", rt);
  const Response rsp = Call("GET", "/api/v1/clouds/cloud-lab/progress");
  ASSERT_EQ(rsp.result_int(), 200u);
  doc = Doc(rsp);
  EXPECT_EQ(doc["inventory_state"].asString(), "VCENTER_DISCOVERY_COMPLETE_NO_MGMT_NW");
  EXPECT_EQ(doc["progress"].asInt(), 100);  // complete, whatever the stored figure says
  EXPECT_TRUE(doc["complete"].asBool());
  EXPECT_EQ(doc["num_vms"].asInt(), 12);

  // An unknown cloud is 404 before the connector matters. A known one is 503 because connector_on_
  // is false.
  EXPECT_EQ(Call("GET", "/api/v1/clouds/nope/progress").result_int(), 404u);
  EXPECT_EQ(Call("POST", "/api/v1/clouds/nope/rediscover").result_int(), 404u);
  const Response refused = Call("POST", "/api/v1/clouds/lab/rediscover");
  EXPECT_EQ(refused.result_int(), 503u);
  EXPECT_NE(Doc(refused)["detail"].asString().find("no vCenter connector"), std::string::npos);
}

}  // namespace
}  // namespace kyv::http

namespace kyv::http {
namespace {

// The runtime tables page through the configuration service: every record once across pages,
// scoped to a cloud by name, filtered by fields, 64-bit numbers as numbers while exact; bad
// queries are 400s and an unknown cloud a 404.
TEST_F(ApiTest, RuntimeTablesPageFilterAndKeepToOneCloud) {
  // Two clouds are written as configuration records, so names resolve. There are 30 VM runtime
  // records: vm-00..vm-24 in lab and vm-25..vm-29 in prod, with every third one named "Web-".
  auto* txn = new Transaction(db_.get());
  for (const char* name : {"lab", "prod"}) {
    Cloud c;
    c.set_uuid(std::string("cloud-") + name);
    c.set_name(name);
    txn->db_view()->DbUpdate(DbIndex("cloud", c.uuid()), &c, nullptr, false, false, false);
  }
  const std::string vm_table = db_table_name_from_pb("CorvelVMRuntime");
  for (int i = 0; i < 30; ++i) {
    CorvelVMRuntime vm;
    char key[16];
    // Zero-padded keys make key order match numeric order, which is why lab.front() is Web-vm-00.
    std::snprintf(key, sizeof(key), "vm-%02d", i);
    vm.set_uuid(key);
    vm.set_name(std::string(i % 3 == 0 ? "Web-" : "db-") + key);
    vm.set_cloud_uuid(i < 25 ? "cloud-lab" : "cloud-prod");
    txn->db_view()->DbUpdate(DbIndex(vm_table, key), nullptr, &vm, false, false, false);
  }
  CorvelHostRuntime host;
  host.set_uuid("host-1");
  host.set_cloud_uuid("cloud-lab");
  // 2^40 is exact in a double and comes back as an integer. 2^53+1 is not exact, so it is served
  // as the string 9007199254740993.
  host.set_mem(int64_t{1} << 40);
  host.set_cpu_hz((int64_t{1} << 53) + 1);
  txn->db_view()->DbUpdate(DbIndex(db_table_name_from_pb("CorvelHostRuntime"), "host-1"), nullptr,
                           &host, false, false, false);
  ASSERT_EQ(txn->Commit(false), SYSERR_SUCCESS);

  // Walks a listing; returns the names in order and the number of pages.
  auto walk = [&](const std::string& query, int* pages) {
    std::vector<std::string> names;
    std::string token;
    *pages = 0;
    do {
      const std::string sep = query.empty() ? "?" : "&";
      const Response rsp = Call("GET", "/api/v1/vms" + query +
                                           (token.empty() ? "" : sep + "page_token=" + token));
      EXPECT_EQ(rsp.result_int(), 200u) << rsp.body();
      const Json::Value doc = Doc(rsp);
      for (const auto& item : doc["items"]) names.push_back(item["name"].asString());
      token = doc.get("next_page_token", "").asString();
      if (++*pages > 40) break;
    } while (!token.empty());
    return names;
  };
  int pages = 0;
  // 30 records at limit 10 make 3 pages, and the last page gives no token.
  EXPECT_EQ(walk("?limit=10", &pages).size(), 30u);
  EXPECT_EQ(pages, 3);
  std::vector<std::string> lab = walk("?cloud=lab&limit=10", &pages);
  EXPECT_EQ(lab.size(), 25u);
  EXPECT_EQ(lab.front(), "Web-vm-00");
  EXPECT_EQ(walk("?cloud=cloud-prod", &pages).size(), 5u);
  // "~" matches without regard to case ("web" finds "Web-"). Within lab (i < 25), the matches are
  // i = 0, 3, …, 24: nine names.
  EXPECT_EQ(walk("?cloud=lab&filter=name~web", &pages),
            (std::vector<std::string>{"Web-vm-00", "Web-vm-03", "Web-vm-06", "Web-vm-09",
                                      "Web-vm-12", "Web-vm-15", "Web-vm-18", "Web-vm-21",
                                      "Web-vm-24"}));
  // %3D is "=", so this is an exact-match filter.
  EXPECT_EQ(walk("?filter=name%3Ddb-vm-29", &pages), (std::vector<std::string>{"db-vm-29"}));

  const Json::Value hosts = Doc(Call("GET", "/api/v1/hosts?cloud=lab"));
  ASSERT_EQ(hosts["items"].size(), 1u);
  EXPECT_TRUE(hosts["items"][0]["mem"].isIntegral());
  EXPECT_EQ(hosts["items"][0]["mem"].asInt64(), int64_t{1} << 40);
  EXPECT_EQ(hosts["items"][0]["cpu_hz"].asString(), "9007199254740993");
  // No cluster records were written, so the list is empty rather than an error.
  EXPECT_EQ(Doc(Call("GET", "/api/v1/clusters"))["items"].size(), 0u);

  // Both 0 and 5001 are out of range for limit. A parameter given twice, an unknown parameter and
  // a bad percent escape are each refused.
  struct Bad {
    const char* query;
    unsigned status;
    const char* says;
  } bad[] = {
      {"?limit=0", 400, "limit must be"},
      {"?limit=5001", 400, "limit must be"},
      {"?limit=ten", 400, "limit must be"},
      {"?page_token=bogus", 400, "page token"},
      {"?filter=bogus%3D1", 400, "cannot be filtered on 'bogus'"},
      {"?filter=name", 400, "is not FIELD=VALUE"},
      {"?cloud=nope", 404, "no cloud named"},
      {"?limit=5&limit=6", 400, "given twice"},
      {"?sort=name", 400, "unknown query parameter 'sort'"},
      {"?filter=%zz", 400, "malformed"},
  };
  for (const Bad& b : bad) {
    SCOPED_TRACE(b.query);
    const Response rsp = Call("GET", std::string("/api/v1/vms") + b.query);
    EXPECT_EQ(rsp.result_int(), b.status);
    EXPECT_NE(Doc(rsp)["detail"].asString().find(b.says), std::string::npos) << rsp.body();
  }
}

}  // namespace
}  // namespace kyv::http

namespace kyv::http {
namespace {

// Opens a stream with `target` on `client`; returns its head.
std::string OpenStream(TestClient* client, const std::string& target,
                       const std::string& headers = "") {
  // Reads only through the blank line that ends the head. The event stream stays unread for later
  // ReadUntil calls.
  EXPECT_TRUE(client->SendRaw("GET " + target + " HTTP/1.1\r\nHost: t\r\n" + Bearer(kToken) +
                              headers + "\r\n"));
  return client->ReadUntil("\r\n\r\n");
}

// The values of `field` ("id", "data") of each event in `text`, in order.
std::vector<std::string> EventFields(const std::string& text, const std::string& field) {
  std::vector<std::string> out;
  size_t at = 0;
  const std::string prefix = field + ": ";
  while ((at = text.find(prefix, at)) != std::string::npos) {
    if (at == 0 || text[at - 1] == '\n') {
      const size_t end = text.find('\n', at);
      out.push_back(text.substr(at + prefix.size(), end - at - prefix.size()));
    }
    // Moving past the prefix keeps find from returning the same match again.
    at += prefix.size();
  }
  return out;
}

// Events are listed once or followed; a follower resumes after the last id it saw, and an id
// of another run brings the whole tail again. `cloud` keeps the events about that cloud.
TEST_F(ApiTest, EventsAreListedFollowedAndResumedAfterTheLastId) {
  ASSERT_EQ(Call("POST", "/api/v1/clouds", CloudBody("lab")).result_int(), 201u);
  // Clears the tail, so only the three events below are counted; cloud creation may have logged
  // others.
  EventSink::Get().ClearTail();
  auto raise = [](const std::string& obj, const std::string& name) {
    EventLog e;
    e.set_event_id(CONFIG_UPDATE);
    e.set_obj_uuid(obj);
    e.set_obj_name(name);
    EventSink::Get().Append(e);
  };
  raise("cloud-lab", "one");
  raise("cloud-other", "two");
  raise("cloud-lab", "three");

  const Json::Value all = Doc(Call("GET", "/api/v1/events"));
  ASSERT_EQ(all["items"].size(), 3u);
  const std::string first_id = all["items"][0]["id"].asString();
  // Ids are "<run>.<n>", with n rising by one per event.
  const std::string boot = first_id.substr(0, first_id.find('.'));
  const uint64_t n0 = std::stoull(first_id.substr(boot.size() + 1));
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(all["items"][i]["id"].asString(), boot + "." + std::to_string(n0 + i));
  }
  EXPECT_EQ(all["items"][1]["event_id"].asString(), "CONFIG_UPDATE");
  // Keeps events whose object is cloud-lab: "one" and "three", with the cloud's name added.
  const Json::Value lab = Doc(Call("GET", "/api/v1/events?cloud=lab"));
  ASSERT_EQ(lab["items"].size(), 2u);
  EXPECT_EQ(lab["items"][1]["obj_name"].asString(), "three");
  EXPECT_EQ(lab["items"][1]["cloud_name"].asString(), "lab");
  EXPECT_EQ(lab["items"][1]["description"].asString(), "OBJECT_TYPE_NONE cloud-lab");
  // max is applied before the filter. Only "three" is taken, it does not contain "tw", so nothing
  // is left. Without max, "two" matches.
  const Json::Value newest = Doc(Call("GET", "/api/v1/events?max=1&filter=obj_name~TW"));
  EXPECT_EQ(newest["items"].size(), 0u);  // the newest one is "three"
  EXPECT_EQ(Doc(Call("GET", "/api/v1/events?filter=obj_name~TW"))["items"].size(), 1u);
  // max=0 is out of range, follow must be a boolean, and an unknown cloud is 404.
  EXPECT_EQ(Call("GET", "/api/v1/events?max=0").result_int(), 400u);
  EXPECT_EQ(Call("GET", "/api/v1/events?follow=maybe").result_int(), 400u);
  EXPECT_EQ(Call("GET", "/api/v1/events?cloud=nope").result_int(), 404u);

  TestClient follower(io_, api_->port());
  ASSERT_TRUE(follower.Connect());
  EXPECT_NE(OpenStream(&follower, "/api/v1/events?follow=1&cloud=lab").find("text/event-stream"),
            std::string::npos);
  // The stream first replays the lab backlog: n0 ("one") and n0+2 ("three").
  std::string text = follower.ReadUntil("\"three\"");
  EXPECT_EQ(EventFields(text, "id"),
            (std::vector<std::string>{boot + "." + std::to_string(n0),
                                      boot + "." + std::to_string(n0 + 2)}));
  raise("cloud-other", "four");
  raise("cloud-lab", "five");
  text = follower.ReadUntil("\"five\"");
  // "four" concerns another cloud and is never sent; "five" arrives live as a single event.
  EXPECT_EQ(text.find("four"), std::string::npos) << text;
  EXPECT_EQ(EventFields(text, "event"), (std::vector<std::string>{"event"}));

  // Resumed after "three": only what came later, live events included.
  TestClient resumed(io_, api_->port());
  ASSERT_TRUE(resumed.Connect());
  // The id of "three" with no cloud filter: four, five and six follow as n0+3..n0+5.
  OpenStream(&resumed, "/api/v1/events?follow=1",
             "Last-Event-ID: " + boot + "." + std::to_string(n0 + 2) + "\r\n");
  raise("cloud-lab", "six");
  text = resumed.ReadUntil("\"six\"");
  EXPECT_EQ(EventFields(text, "id"),
            (std::vector<std::string>{boot + "." + std::to_string(n0 + 3),
                                      boot + "." + std::to_string(n0 + 4),
                                      boot + "." + std::to_string(n0 + 5)}));
  // An id of another run: the whole tail again.
  TestClient stranger(io_, api_->port());
  ASSERT_TRUE(stranger.Connect());
  // An id from an unknown run replays all six events in the tail.
  OpenStream(&stranger, "/api/v1/events?follow=1", "Last-Event-ID: 0000beef.2\r\n");
  EXPECT_EQ(EventFields(stranger.ReadUntil("\"six\""), "id").size(), 6u);
}

// A watcher gets the progress at once and again each time it changes, read once a second.
TEST_F(ApiTest, ProgressIsWatchedAsServerSentEvents) {
  ASSERT_EQ(Call("POST", "/api/v1/clouds", CloudBody("lab")).result_int(), 201u);
  auto store = [&](VCENTER_DISCOVERY_STATE state, int progress) {
    CorvelVcenterRuntime rt;
    rt.set_uuid("cloud-lab");
    rt.set_inventory_state(state);
    rt.set_progress(progress);
    StoreRuntime("cloud-lab", rt);
  };
  store(VCENTER_DISCOVERY_ONGOING, 10);
  TestClient watcher(io_, api_->port());
  ASSERT_TRUE(watcher.Connect());
  // watch=1 sends the current progress, 10, at once.
  OpenStream(&watcher, "/api/v1/clouds/lab/progress?watch=1");
  std::string text = watcher.ReadUntil("\n\n");
  EXPECT_EQ(EventFields(text, "event"), (std::vector<std::string>{"progress"}));
  EXPECT_NE(text.find("\"progress\":10"), std::string::npos) << text;

  store(VCENTER_DISCOVERY_ONGOING, 40);
  // The one-second tick re-reads the record, sees 40, and sends it.
  clock_->Advance(std::chrono::seconds(1));
  EXPECT_NE(watcher.ReadUntil("\n\n").find("\"progress\":40"), std::string::npos);
  // Nothing changed in this second: no event; the next one is the completion.
  clock_->Advance(std::chrono::seconds(1));
  // The loop lets any stray event arrive. If one did, the next ReadUntil would return it and the
  // completion check would fail.
  for (int i = 0; i < 20; ++i) {
    io_.restart();
    io_.poll();
  }
  // The state changes while progress stays 40, and that alone produces an event.
  store(VCENTER_DISCOVERY_COMPLETE, 40);
  clock_->Advance(std::chrono::seconds(1));
  text = watcher.ReadUntil("\n\n");
  EXPECT_NE(text.find("\"complete\":true"), std::string::npos) << text;
  // watch takes a boolean; "yes" is refused.
  EXPECT_EQ(Call("GET", "/api/v1/clouds/lab/progress?watch=yes").result_int(), 400u);
}

}  // namespace
}  // namespace kyv::http

namespace kyv::http {
namespace {

// Discovery timings come from the stored states' changes on the clock; what libraries record
// (commits here) is rendered with the rest, histograms included.
TEST_F(ApiTest, MetricsTimeDiscoveryPhasesFromTheStoredStates) {
  // Resets telemetry so the counts below come only from this test.
  Telemetry::Get().ResetValues();
  auto store = [&](VCENTER_DISCOVERY_STATE state) {
    CorvelVcenterRuntime rt;
    rt.set_uuid("cloud-lab");
    rt.set_inventory_state(state);
    StoreRuntime("cloud-lab", rt);
  };
  // Trace: RETRIEVING_DC lasts 2 s and ONGOING 3 s, so the first discovery takes 5 s. The second
  // is ONGOING for 1 s. ONGOING gives 3 and 1, both ≤ 5 and only 1 ≤ 2.5. Discovery sums to 5 + 1
  // = 6 over 2. Six stores make six commits. COMPLETE ends a phase rather than being one.
  store(VCENTER_DISCOVERY_RETRIEVING_DC);
  clock_->Advance(std::chrono::seconds(2));
  store(VCENTER_DISCOVERY_ONGOING);
  clock_->Advance(std::chrono::seconds(3));
  store(VCENTER_DISCOVERY_COMPLETE);
  store(VCENTER_DISCOVERY_COMPLETE);  // no change of state: nothing counted
  // A rediscovery later is timed from its own start.
  clock_->Advance(std::chrono::seconds(60));
  store(VCENTER_DISCOVERY_ONGOING);
  clock_->Advance(std::chrono::seconds(1));
  store(VCENTER_DISCOVERY_COMPLETE);
  const std::string text = Call("GET", "/metrics").body();
  for (const char* line : {
           "# TYPE kyv_discovery_phase_duration_seconds histogram",
           "kyv_discovery_phase_duration_seconds_count{phase=\"VCENTER_DISCOVERY_RETRIEVING_DC\"} 1",
           "kyv_discovery_phase_duration_seconds_sum{phase=\"VCENTER_DISCOVERY_RETRIEVING_DC\"} 2",
           "kyv_discovery_phase_duration_seconds_bucket{phase=\"VCENTER_DISCOVERY_ONGOING\",le=\"5\"} 2",
           "kyv_discovery_phase_duration_seconds_bucket{phase=\"VCENTER_DISCOVERY_ONGOING\",le=\"2.5\"} 1",
           "kyv_discovery_duration_seconds_sum{outcome=\"complete\"} 6",
           "kyv_discovery_duration_seconds_count{outcome=\"complete\"} 2",
           "kyv_discovery_duration_seconds_bucket{outcome=\"complete\",le=\"+Inf\"} 2",
           "kyv_datastore_commits_total{outcome=\"ok\"} 6",
           "kyv_datastore_commit_records_count 6",
       }) {
    EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
  }
  EXPECT_NE(text.find("kyv_discovery_last_complete_timestamp_seconds{cloud=\"cloud-lab\"} "),
            std::string::npos);
  EXPECT_EQ(text.find("phase=\"VCENTER_DISCOVERY_COMPLETE\""), std::string::npos);
}

}  // namespace
}  // namespace kyv::http

namespace kyv::http {
namespace {

// Without an SE resource manager every SE road route says so; bad bodies and unknown clouds
// or operations are refused first.
TEST_F(ApiTest, SeRoadRoutesRefuseWhatTheyCannotDo) {
  // Bad input is refused first: cpu=0, a misspelt field, a cloud_uuid in the body (the path
  // supplies it) and a power action other than on or off. Only well-formed requests reach the 503.
  // An unknown operation is 404.
  ASSERT_EQ(Call("POST", "/api/v1/clouds", CloudBody("lab")).result_int(), 201u);
  struct Case {
    const char* method;
    const char* target;
    const char* body;
    unsigned status;
    const char* says;
  } cases[] = {
      {"GET", "/api/v1/clouds/lab/se-capacity", "", 503, "no SE resource manager"},
      {"GET", "/api/v1/clouds/lab/se-capacity?cpu=0", "", 400, "cpu must be"},
      {"GET", "/api/v1/clouds/lab/ses", "", 503, "no SE resource manager"},
      {"POST", "/api/v1/clouds/lab/ses", "{\"name\":\"se-1\"}", 503, "no SE resource manager"},
      {"POST", "/api/v1/clouds/lab/ses", "{\"nme\":\"se-1\"}", 400, "bad SeDeployReq"},
      {"POST", "/api/v1/clouds/lab/ses", "{\"cloud_uuid\":\"x\"}", 400, "comes from the path"},
      {"POST", "/api/v1/clouds/lab/ses/se-1/power", "{\"action\":\"up\"}", 400, "on\" or \"off"},
      {"DELETE", "/api/v1/clouds/lab/ses/se-1", "", 503, "no SE resource manager"},
      {"GET", "/api/v1/operations/op-000000-1", "", 404, "no operation"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    const Response rsp = Call(c.method, c.target, c.body);
    EXPECT_EQ(rsp.result_int(), c.status) << rsp.body();
    EXPECT_NE(Doc(rsp)["detail"].asString().find(c.says), std::string::npos) << rsp.body();
  }
  EXPECT_EQ(Doc(Call("GET", "/api/v1/operations"))["items"].size(), 0u);
}

}  // namespace
}  // namespace kyv::http

namespace kyv::http {
namespace {

// Quarantined hosts per cloud follow the host records' commits: in, out and gone.
TEST_F(ApiTest, QuarantinedHostsAreCountedPerCloudFromTheRecords) {
  auto put = [&](const std::string& uuid, const std::string& cloud, bool quarantined) {
    CorvelHostRuntime h;
    h.set_uuid(uuid);
    h.set_cloud_uuid(cloud);
    h.set_quarantined(quarantined);
    StoreRuntime(uuid, h);
  };
  // Returns the number after the series name up to the end of its line, or "absent" when the
  // series is missing.
  auto count = [&](const std::string& cloud) {
    const std::string text = Call("GET", "/metrics").body();
    const std::string key = "kyv_cloud_hosts_quarantined{cloud=\"" + cloud + "\"} ";
    const size_t at = text.find(key);
    return at == std::string::npos ? std::string("absent")
                                   : text.substr(at + key.size(), text.find('\n', at) - at - key.size());
  };
  // cloud-a has h1 and h2 quarantined (2); cloud-b has h4 (1).
  put("h1", "cloud-a", true);
  put("h2", "cloud-a", true);
  put("h3", "cloud-a", false);
  put("h4", "cloud-b", true);
  EXPECT_EQ(count("cloud-a"), "2");
  EXPECT_EQ(count("cloud-b"), "1");
  // Releasing h1 drops cloud-a to 1. Rewriting h3 unchanged has no effect. Deleting h4 leaves
  // cloud-b at "0", not absent.
  put("h1", "cloud-a", false);  // released
  put("h3", "cloud-a", false);  // unchanged
  StoreRuntime("h4", CorvelHostRuntime(), true);
  EXPECT_EQ(count("cloud-a"), "1");
  EXPECT_EQ(count("cloud-b"), "0");
}

}  // namespace
}  // namespace kyv::http

namespace kyv::http {
namespace {

// Bodies nested past the parser's limit are refused, not a crash; text a client sent that is
// not UTF-8 comes back in a message as JSON still (escaped), never as raw bytes.
TEST_F(ApiTest, HostileBodiesAndBytesGetProblemsThatAreJson) {
  ASSERT_EQ(Call("POST", "/api/v1/clouds", CloudBody("lab")).result_int(), 201u);
  // 100 nested arrays, past the parser's nesting limit; each route must answer 400.
  const std::string deep = std::string(100, '[') + std::string(100, ']');
  for (const char* target : {"/api/v1/clouds/lab/ses", "/api/v1/clouds/lab/ses/se-1/power"}) {
    SCOPED_TRACE(target);
    const Response rsp = Call("POST", target, "{\"name\":" + deep + "}");
    EXPECT_EQ(rsp.result_int(), 400u) << rsp.body();
  }
  const Response rsp = Call("GET", "/api/v1/operations/op-%ff%fe-1");
  EXPECT_EQ(rsp.result_int(), 404u);
  for (unsigned char c : rsp.body()) EXPECT_LT(c, 0x80) << rsp.body();
  EXPECT_NE(rsp.body().find("\\ufffd"), std::string::npos) << rsp.body();
}

}  // namespace
}  // namespace kyv::http

namespace kyv::http {
namespace {

// Every route under /api/ the router knows, with every method it takes: no token is 401, a
// wrong one 403, before the route runs (nothing is created or deleted).
TEST_F(ApiTest, EveryApiRouteRefusesAMissingOrWrongToken) {
  ASSERT_EQ(Call("POST", "/api/v1/clouds", CloudBody("lab")).result_int(), 201u);
  int checked = 0;
  // Takes the router's own table, so every route under /api/ is covered. Each placeholder's first
  // occurrence is filled with an existing cloud, SE or operation id.
  for (const auto& [verb, pattern] : api_->router().Routes()) {
    if (pattern.rfind("/api/", 0) != 0) continue;
    std::string path = pattern;
    for (const auto& [param, value] : {std::pair<std::string, std::string>{"{cloud}", "lab"},
                                       {"{se}", "se-1"}, {"{id}", "op-1"}}) {
      const size_t at = path.find(param);
      if (at != std::string::npos) path.replace(at, param.size(), value);
    }
    const std::string method(bhttp::to_string(verb));
    SCOPED_TRACE(method + " " + path);
    // "-" sends no token. The "{}" body still gets a JSON Content-Type, so the request fails on
    // auth and not on format.
    EXPECT_EQ(Call(method, path, "{}", "-").result_int(), 401u);
    EXPECT_EQ(Call(method, path, "{}", "Authorization: Bearer not-it\r\n").result_int(), 403u);
    ++checked;
  }
  // The lower bound keeps an empty or shrunken route table from passing unnoticed.
  EXPECT_GE(checked, 20);
  EXPECT_EQ(Doc(Call("GET", "/api/v1/clouds"))["items"].size(), 1u);  // nothing was done
}

}  // namespace
}  // namespace kyv::http

namespace kyv::http {
namespace {

// The connector's status of a cloud is its stored record, looked up by name or uuid; a cloud
// without one says so, and a status left behind by a cloud that is gone is not served.
TEST_F(ApiTest, ConnectorStatusShowsTheCloudAndItsSeImages) {
  ASSERT_EQ(Call("POST", "/api/v1/clouds", CloudBody("lab")).result_int(), 201u);
  // A cloud with no status record reports false, shows uuid and name, and has no state fields.
  Response rsp = Call("GET", "/api/v1/clouds/lab/connector-status");
  ASSERT_EQ(rsp.result_int(), 200u);
  Json::Value doc = Doc(rsp);
  EXPECT_FALSE(doc["reported"].asBool());
  EXPECT_EQ(doc["uuid"].asString(), "cloud-lab");
  EXPECT_EQ(doc["name"].asString(), "lab");
  EXPECT_FALSE(doc.isMember("state"));
  EXPECT_FALSE(doc.isMember("se_image_state"));

  // Status records are written in the configuration slot of the cloudconnectorstatus table.
  auto store = [this](const std::string& key, const CloudConnectorStatus& status) {
    auto* txn = new Transaction(db_.get());
    txn->db_view()->DbUpdate(DbIndex("cloudconnectorstatus", key), &status, nullptr, false,
                             false, false);
    ASSERT_EQ(txn->Commit(false), SYSERR_SUCCESS);
  };
  CloudConnectorStatus status;
  status.set_uuid("cloud-lab");
  status.set_state(CC_STATE_IMAGE_FAILED);
  status.mutable_detail()->set_state(CLOUD_STATE_IN_PROGRESS);
  auto* done = status.add_se_image_state();
  done->set_version("22.1.3");
  done->set_state(IMG_GEN_COMPLETE);
  auto* failed = status.add_se_image_state();
  failed->set_version("22.1.4");
  failed->set_state(IMG_GEN_FAILED);
  failed->set_reason("datastore full");
  store("cloud-lab", status);
  // A status whose cloud does not exist; the lookup below must give 404 for it.
  store("cloud-gone", status);

  // By name or by uuid, the answer carries the stored states by name, including each SE image
  // entry in order.
  for (const char* key : {"lab", "cloud-lab"}) {
    SCOPED_TRACE(key);
    rsp = Call("GET", std::string("/api/v1/clouds/") + key + "/connector-status");
    ASSERT_EQ(rsp.result_int(), 200u);
    doc = Doc(rsp);
    EXPECT_TRUE(doc["reported"].asBool());
    EXPECT_EQ(doc["name"].asString(), "lab");
    EXPECT_EQ(doc["state"].asString(), "CC_STATE_IMAGE_FAILED");
    EXPECT_EQ(doc["detail"]["state"].asString(), "CLOUD_STATE_IN_PROGRESS");
    ASSERT_EQ(doc["se_image_state"].size(), 2u);
    EXPECT_EQ(doc["se_image_state"][0]["version"].asString(), "22.1.3");
    EXPECT_EQ(doc["se_image_state"][0]["state"].asString(), "IMG_GEN_COMPLETE");
    EXPECT_EQ(doc["se_image_state"][1]["state"].asString(), "IMG_GEN_FAILED");
    EXPECT_EQ(doc["se_image_state"][1]["reason"].asString(), "datastore full");
  }

  for (const char* key : {"nope", "cloud-gone"}) {
    SCOPED_TRACE(key);
    rsp = Call("GET", std::string("/api/v1/clouds/") + key + "/connector-status");
    EXPECT_EQ(rsp.result_int(), 404u);
    EXPECT_EQ(std::string(rsp[bhttp::field::content_type]), "application/problem+json");
    EXPECT_EQ(Doc(rsp)["status"].asInt(), 404);
  }
}

}  // namespace
}  // namespace kyv::http
