// The configuration layer's road of a vCenter cloud through the connector, with a fake
// connector subscribed to its task queue and simulated time.
#include "tools/hearthd/config_service.h"

#include <gtest/gtest.h>
#include <glog/logging.h>
#include <google/protobuf/stubs/callback.h>
#include <google/protobuf/util/json_util.h>

#include <boost/asio/io_context.hpp>

#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/common/clock.h"
#include "platform/common/page_cursor.h"
#include "platform/datastore/datastore.h"
#include "platform/datastore/db_index.h"
#include "platform/datastore/transaction.h"
#include "platform/svc/svc_request_processor.h"
#include "platform/svc/task_queue.h"
#include "proto/config.pb.h"
#include "proto/corvel_service.pb.h"
#include "proto/options.pb.h"
#include "tools/hearthd/config_json.h"

namespace {

// A marker that appears nowhere else, so TearDown can search every captured log line for it.
constexpr char kPassword[] = "pw-Secr3t-marker";

// Stands in for the connector: records each VIValidateVcenter with whether the Cloud was
// stored when it arrived, and answers as told (or holds the call).
class FakeConnector : public CorvelService {
 public:
  void VIValidateVcenter(google::protobuf::RpcController*, const VIValidateVcenterReq* req,
                         VIValidateVcenterRsp* rsp, google::protobuf::Closure* done) override {
    // Every request is kept for the tests to inspect, including the flush request of a deletion.
    requests.push_back(*req);
    google::protobuf::Message* cfg = nullptr;
    google::protobuf::Message* rt = nullptr;
    // Looks in the "cloud" table through the global datastore, which SetUp points at the test's
    // in-memory one, to show whether the write came before the call.
    stored_at_call.push_back(Datastore::g_db_->GetInternal("cloud", req->cloud_uuid(), &cfg, &rt) ==
                             SYSERR_SUCCESS);
    // GetInternal hands out both halves; only its status matters here.
    delete cfg;
    delete rt;
    // A held call never fills rsp; its closure runs later from CompleteHeld, modelling a connector
    // that answers late or never.
    if (hold) {
      held.push_back(done);
      return;
    }
    rsp->set_status(status);
    if (!response_string.empty()) rsp->set_response_string(response_string);
    done->Run();
  }

  void CompleteHeld() {
    // Each held closure runs once and is forgotten, so a second CompleteHeld runs nothing.
    for (auto* done : held) done->Run();
    held.clear();
  }

  std::vector<VIValidateVcenterReq> requests;
  std::vector<bool> stored_at_call;
  // The status every answered call carries; tests set it before a write.
  CORVEL_STATUS status = CORVEL_SUCCESS;
  std::string response_string;
  bool hold = false;
  std::vector<google::protobuf::Closure*> held;
};

// Collects every log line, to show that no credential is ever logged.
class LogCapture : public google::LogSink {
 public:
  using google::LogSink::send;
  void send(google::LogSeverity, const char*, const char*, int, const google::LogMessageTime&,
            const char* message, size_t len) override {
    // Log sinks can be called from any logging thread, so the text is guarded.
    std::lock_guard<std::mutex> lock(mu_);
    text_.append(message, len).append("\n");
  }
  std::string text() {
    std::lock_guard<std::mutex> lock(mu_);
    return text_;
  }

 private:
  std::mutex mu_;
  std::string text_;
};

// An admin call: its answer and how many times it completed.
struct AdminCall {
  ConfigObjectRsp rsp;
  // Counts completions, to show that an admin call completes exactly once, also after a timeout
  // and a late answer.
  int done_runs = 0;
};

std::string Json(const google::protobuf::Message& m) {
  std::string out;
  // Default printer options write lowerCamel JSON names, the form a client would send; the
  // printer's status is ignored.
  google::protobuf::util::MessageToJsonString(m, &out);
  return out;
}

Cloud VcenterCloud(const std::string& uuid) {
  // Passes every check of a write: uuid, name, vCenter type, URL and datacenter. The password is
  // the marker, which must reach the connector but never the log.
  Cloud c;
  c.set_uuid(uuid);
  c.set_name("lab");
  c.set_vtype(CLOUD_VCENTER);
  vCenterConfiguration* vc = c.mutable_vcenter_configuration();
  vc->set_vcenter_url("vc.example.test");
  vc->set_username("admin@vsphere");
  vc->set_password(kPassword);
  vc->set_privilege(READ_ACCESS);
  vc->set_datacenter("dc-1");
  return c;
}

class ConfigServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Order: the in-memory datastore and its global pointer first (FakeConnector reads through
    // it), then the object client on io_, then the fake connector subscribed to CorvelService's
    // queue, named by the service's descriptor option, so validation calls reach it through the
    // task queue when io_ is drained.
    db_ = Datastore::InMemory();
    Datastore::g_db_ = db_.get();
    db_->AttachObjectClient(&io_);
    queue_ = CorvelService::descriptor()->options().GetExtension(service_q_name);
    ASSERT_EQ(TaskQueue::SubscribeToTaskQueuePattern(queue_, &processor_, nullptr, nullptr),
              SYSERR_SUCCESS);
    // The sink is in place before the service exists, so every line the service logs is captured.
    google::AddLogSink(&log_);
    config_ = MakeService(true);
  }

  void TearDown() override {
    // Held calls are completed and drained first, so no closure runs after the calls it counts are
    // gone.
    connector_.CompleteHeld();
    Drain();
    google::RemoveLogSink(&log_);
    // Each test ends by checking that the marker password was never logged.
    const std::string logged = log_.text();
    EXPECT_EQ(logged.find(kPassword), std::string::npos) << logged;
    // Unsubscribed before the service and datastore are destroyed.
    TaskQueue::UnsubscribeFromTaskQueuePattern(queue_);
    config_.reset();
    db_.reset();
  }

  std::unique_ptr<ConfigServiceImpl> MakeService(bool connector) {
    ConfigServiceImpl::Options options;
    // Fixed when the service is made: MakeService(false) models a host without connector.
    options.connector = [connector] { return connector; };
    options.validate_timeout_sec = 60;
    return std::make_unique<ConfigServiceImpl>(db_.get(), options);
  }

  void Drain() {
    // restart is needed because a polled io_context that ran out of work stays stopped; poll runs
    // only handlers that are ready, so a deadline fires only once clock_ has been advanced.
    io_.restart();
    io_.poll();
  }

  static google::protobuf::Closure* Counter(AdminCall* call) {
    // NewCallback makes a one-shot closure that deletes itself when run, like the RPC layer's
    // done.
    return google::protobuf::NewCallback(+[](AdminCall* c) { ++c->done_runs; }, call);
  }

  AdminCall* Put(const std::string& type, const std::string& json,
                 ConfigWriteMode mode = CONFIG_WRITE_REPLACE, const std::string& uuid = "",
                 ConfigServiceImpl* service = nullptr) {
    // `req` dies when Put returns while a vCenter write may still be pending; this works because
    // PutObject's callback keeps only the key, rsp and done.
    ConfigObject req;
    req.set_type(type);
    req.set_json(json);
    req.set_mode(mode);
    req.set_uuid(uuid);
    // calls_ is a deque, so the returned pointer stays valid while later calls are added.
    AdminCall* call = &calls_.emplace_back();
    (service ? service : config_.get())->PutObject(nullptr, &req, &call->rsp, Counter(call));
    return call;
  }

  AdminCall* PutCloud(const Cloud& cloud, ConfigServiceImpl* service = nullptr) {
    // Always a replacing write keyed by the cloud's own uuid.
    return Put("Cloud", Json(cloud), CONFIG_WRITE_REPLACE, "", service);
  }

  AdminCall* Delete(const std::string& type, const std::string& uuid) {
    ConfigObject req;
    req.set_type(type);
    req.set_uuid(uuid);
    AdminCall* call = &calls_.emplace_back();
    // As in Put, the request is a local and the answer may come only after Drain.
    config_->DeleteObject(nullptr, &req, &call->rsp, Counter(call));
    return call;
  }

  bool StoredCloud(const std::string& uuid, Cloud* out = nullptr) {
    google::protobuf::Message* cfg = nullptr;
    google::protobuf::Message* rt = nullptr;
    // True when the key is stored at all, even without a configuration half; both halves are freed
    // before returning.
    if (db_->GetInternal("cloud", uuid, &cfg, &rt) != SYSERR_SUCCESS) return false;
    std::unique_ptr<google::protobuf::Message> owned_cfg(cfg), owned_rt(rt);
    if (out != nullptr && cfg != nullptr) out->CopyFrom(*cfg);
    return true;
  }

  // clock_ is the first member, so the fake clock exists before the io_context and the task queue,
  // and deadlines in these tests follow Advance rather than wall time.
  kyv::ScopedFakeClock clock_;
  boost::asio::io_context io_;
  TaskQueue taskq_{io_};
  std::unique_ptr<Datastore> db_;
  std::string queue_;
  FakeConnector connector_;
  // Routes CorvelService calls from the task queue to the fake connector.
  SvcRequestProcessor processor_{&connector_};
  LogCapture log_;
  std::unique_ptr<ConfigServiceImpl> config_;
  // A deque, so AdminCall pointers handed out by Put and Delete stay valid.
  std::deque<AdminCall> calls_;
};

TEST_F(ConfigServiceTest, BadInputIsRefusedBeforeAnythingIsStoredOrSent) {
  // Each case must be refused with SYSERR_INVALID_ARG and an error naming the problem, leaving
  // neither c1 nor c2 stored and the connector unasked.
  Cloud no_uuid = VcenterCloud("c1");
  no_uuid.clear_uuid();
  Cloud no_url = VcenterCloud("c1");
  no_url.mutable_vcenter_configuration()->clear_vcenter_url();
  Cloud no_dc = VcenterCloud("c1");
  no_dc.mutable_vcenter_configuration()->clear_datacenter();
  Cloud empty_dc = VcenterCloud("c1");
  empty_dc.mutable_vcenter_configuration()->set_datacenter("");
  const struct {
    const char* name;
    std::string json;
    std::string key;
    const char* error;
  } cases[] = {
      {"no uuid", Json(no_uuid), "", "has no uuid"},
      {"no vCenter URL", Json(no_url), "", "no vcenter_url"},
      {"no datacenter", Json(no_dc), "", "no datacenter"},
      {"empty datacenter", Json(empty_dc), "", "no datacenter"},
      {"uuid other than the key", Json(VcenterCloud("c1")), "c2", "is not its key"},
      {"not JSON", "{\"uuid\": ", "", "bad Cloud JSON"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AdminCall* call = Put("Cloud", c.json, CONFIG_WRITE_REPLACE, c.key);
    Drain();
    EXPECT_EQ(call->done_runs, 1);
    EXPECT_EQ(call->rsp.status(), SYSERR_INVALID_ARG);
    EXPECT_NE(call->rsp.error().find(c.error), std::string::npos) << call->rsp.error();
    EXPECT_FALSE(call->rsp.has_corvel_status());
    EXPECT_FALSE(StoredCloud("c1"));
    EXPECT_FALSE(StoredCloud("c2"));
  }
  EXPECT_TRUE(connector_.requests.empty());
}

// What a hostile client sent to the admin port: a type the host does not serve, and JSON
// nested so deep that parsing it took time quadratic in the depth.
TEST_F(ConfigServiceTest, OnlyServedRecordTypesAndBoundedJsonReachTheParser) {
  // 32000 nested lists with nothing inside; each type in the cases below that gets it is refused
  // by name before any parsing.
  const std::string nested_32000 = std::string(32000, '[') + std::string(32000, ']');
  const std::string deep_cloud = R"({"uuid":"c1","name":)" + nested_32000 + "}";
  // A Cloud whose vcenter_configuration nests lists and objects in turn around a number:
  // `depth` levels in all.
  auto nested_at = [](int depth) {
    // Example: depth 3 adds "[" then "{\"a\":", giving
    // {"uuid":"c1","vcenter_configuration":[{"a":1}]}, three levels counting the record's own
    // object.
    std::string opens;
    std::string closes;
    for (int i = 1; i < depth; ++i) {
      opens += i % 2 ? "[" : "{\"a\":";
      closes.insert(0, i % 2 ? "]" : "}");
    }
    return R"({"uuid":"c1","vcenter_configuration":)" + opens + "1" + closes + "}";
  };
  // The brackets and the escaped quote lie inside a string, which the pre-scan skips; the record
  // is stored with a name of 40 '[' followed by "{{.
  const std::string brackets_in_text =
      R"({"uuid":"c1","name":")" + std::string(40, '[') + R"(\"{{"})";
  // The text alone is kMaxConfigJsonBytes, so with the rest of the record the whole is over the
  // limit.
  const std::string oversized =
      R"({"uuid":"c1","name":")" + std::string(kMaxConfigJsonBytes, 'x') + R"("})";
  // Closers before the record must not buy depth for what follows them.
  const std::string closers_first = std::string(100, '}') + nested_at(33);
  const struct {
    const char* name;
    std::string type;
    std::string json;
    const char* error;  // empty: stored
  } cases[] = {
      {"nested value", "google.protobuf.Value", nested_32000, "unknown record type"},
      {"nested list", "google.protobuf.ListValue", nested_32000, "unknown record type"},
      {"an RPC message", "VIValidateVcenterReq", R"({"cloud_uuid":"c1"})", "unknown record type"},
      {"no such type", "NoSuchRecord", "{}", "unknown record type 'NoSuchRecord'"},
      {"huge type name", std::string(1 << 20, 'T'), "{}", "unknown record type 'TTTT"},
      {"runtime record", "CorvelVMRuntime", R"({"uuid":"c1"})", "is read-only"},
      {"deep nesting in a record", "Cloud", deep_cloud, "nested deeper than 32 levels"},
      // 32 levels reach the parser, which refuses a list in place of a message; 33 do not.
      {"nesting at the limit goes to the parser", "Cloud", nested_at(32),
       "bad Cloud JSON: vcenter_configuration"},
      {"one level over the limit", "Cloud", nested_at(33),
       "bad Cloud JSON: JSON nested deeper than 32 levels"},
      {"closers first", "Cloud", closers_first, "JSON nested deeper than 32 levels"},
      {"over 4 MiB", "Cloud", oversized, "over the limit of 4194304"},
      {"brackets in a string", "Cloud", brackets_in_text, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AdminCall* call = Put(c.type, c.json);
    ASSERT_EQ(call->done_runs, 1);
    // An empty error marks the one case expected to be stored.
    if (*c.error == '\0') {
      EXPECT_EQ(call->rsp.status(), SYSERR_SUCCESS) << call->rsp.error();
      Cloud stored;
      ASSERT_TRUE(StoredCloud("c1", &stored));
      EXPECT_EQ(stored.name(), std::string(40, '[') + "\"{{");
      continue;
    }
    EXPECT_EQ(call->rsp.status(), SYSERR_INVALID_ARG);
    EXPECT_NE(call->rsp.error().find(c.error), std::string::npos) << call->rsp.error();
    // Even for the 1 MiB type name, the error text stays under 400 bytes.
    EXPECT_LT(call->rsp.error().size(), 400u);
    EXPECT_FALSE(StoredCloud("c1"));
  }
  // None of these cases reaches the connector.
  EXPECT_TRUE(connector_.requests.empty());
}

TEST_F(ConfigServiceTest, ReadsServeRuntimeRecordsButNoOtherTypes) {
  struct Read {
    ConfigObjectRsp get;
    ConfigListRsp list;
    ConfigObjectRsp del;
  };
  // Per type, the expected status of a read, a listing and a deletion of the absent uuid x1: a
  // runtime type reads (not found, empty list) but cannot be deleted; Cloud is not found for read
  // and deletion alike; a type outside both tables is refused everywhere.
  const struct {
    const char* type;
    Syserr get, list, del;
  } cases[] = {
      {"CorvelHostRuntime", SYSERR_DB_OBJ_NOT_FOUND, SYSERR_SUCCESS, SYSERR_INVALID_ARG},
      {"Cloud", SYSERR_DB_OBJ_NOT_FOUND, SYSERR_SUCCESS, SYSERR_DB_OBJ_NOT_FOUND},
      {"google.protobuf.Value", SYSERR_INVALID_ARG, SYSERR_INVALID_ARG, SYSERR_INVALID_ARG},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    Read r;
    ConfigObject obj;
    obj.set_type(c.type);
    obj.set_uuid("x1");
    ConfigListReq list;
    list.set_type(c.type);
    // One counter for all three calls; each completes synchronously, so it reaches 3.
    AdminCall counter;
    config_->GetObject(nullptr, &obj, &r.get, Counter(&counter));
    config_->ListObjects(nullptr, &list, &r.list, Counter(&counter));
    config_->DeleteObject(nullptr, &obj, &r.del, Counter(&counter));
    EXPECT_EQ(counter.done_runs, 3);
    EXPECT_EQ(r.get.status(), c.get) << r.get.error();
    EXPECT_EQ(r.list.status(), c.list) << r.list.error();
    EXPECT_EQ(r.del.status(), c.del) << r.del.error();
  }
}

TEST_F(ConfigServiceTest, ListsArePagedByCursorAndBoundedInBytes) {
  // Stored as an older host may have stored them: no input limit on the way in.
  auto store = [&](const std::string& uuid, size_t name_bytes) {
    // Written straight into the datastore, past PutObject, so a name far over the input limits can
    // be stored.
    Tenant t;
    t.set_uuid(uuid);
    t.set_name(std::string(name_bytes, 'n'));
    auto* txn = new Transaction(db_.get());
    txn->db_view()->DbUpdate(DbIndex(db_table_name_from_pb("Tenant"), uuid), &t, nullptr, false,
                             false, false);
    ASSERT_EQ(txn->Commit(false), SYSERR_SUCCESS);
  };
  auto list = [&](const std::string& token, bool paged) {
    ConfigListReq req;
    req.set_type("Tenant");
    // Two records a page.
    if (paged) req.set_page_size(2);
    if (!token.empty()) req.set_page_token(token);
    ConfigListRsp rsp;
    AdminCall counter;
    config_->ListObjects(nullptr, &req, &rsp, Counter(&counter));
    EXPECT_EQ(counter.done_runs, 1);
    return rsp;
  };
  for (const char* uuid : {"t-1", "t-2", "t-3", "t-5"}) store(uuid, 4);
  // t-4 alone is larger than one answer: it must appear in skipped_uuids and never be sent.
  store("t-4", kyv::kMaxRecordBytes + 1);  // no answer can carry it

  std::vector<std::string> got, skipped;
  std::string token;
  int pages = 0;
  // Follows next_page_token until it is empty; the 10-page cap ends the loop if tokens never run
  // out.
  do {
    ConfigListRsp rsp = list(token, true);
    ASSERT_EQ(rsp.status(), SYSERR_SUCCESS) << rsp.error();
    EXPECT_LE(rsp.objects_size(), 2);
    for (const auto& o : rsp.objects()) got.push_back(o.uuid());
    skipped.insert(skipped.end(), rsp.skipped_uuids().begin(), rsp.skipped_uuids().end());
    token = rsp.next_page_token();
    // t-6 is stored after the first page, beyond the cursor, and must still be listed.
    if (++pages == 1) store("t-6", 4);  // added ahead of the cursor
  } while (!token.empty() && pages < 10);
  // Expected in key order, with t-4 missing and t-6 present.
  EXPECT_EQ(got, (std::vector<std::string>{"t-1", "t-2", "t-3", "t-5", "t-6"}));
  EXPECT_EQ(skipped, std::vector<std::string>{"t-4"});

  // A token made for the Cloud listing is refused for Tenant.
  EXPECT_EQ(list(kyv::EncodePageToken("Cloud", "t-1"), true).status(), SYSERR_INVALID_ARG);
  // Without a page size: one answer while it fits (no token), a refusal when it cannot.
  ConfigListRsp all = list("", false);
  // Unpaged: the five small tenants fit in one answer, t-4 being skipped, and no token is set.
  EXPECT_EQ(all.status(), SYSERR_SUCCESS);
  EXPECT_EQ(all.objects_size(), 5);
  EXPECT_FALSE(all.has_next_page_token());
  // Two records of half an answer each, with the rest, no longer fit: the unpaged listing is
  // refused with a pointer to paging and carries no objects.
  store("t-7", kyv::kMaxRecordBytes / 2);
  store("t-8", kyv::kMaxRecordBytes / 2);
  ConfigListRsp too_big = list("", false);
  EXPECT_EQ(too_big.status(), SYSERR_FAILURE);
  EXPECT_NE(too_big.error().find("pages"), std::string::npos) << too_big.error();
  EXPECT_EQ(too_big.objects_size(), 0);
}

TEST_F(ConfigServiceTest, StoredCloudIsValidatedAndTheAnswerWaitsForTheConnector) {
  Cloud full = VcenterCloud("c1");
  full.mutable_vcenter_configuration()->set_management_network("mgmt-pg");
  full.mutable_vcenter_configuration()->set_vcenter_template_se_location("se-template");
  AdminCall* call = PutCloud(full);
  // Nothing completes before the task queue runs: the admin call waits for the connector.
  EXPECT_EQ(call->done_runs, 0) << "answered before the connector";
  Drain();
  ASSERT_EQ(call->done_runs, 1);
  EXPECT_EQ(call->rsp.status(), SYSERR_SUCCESS) << call->rsp.error();
  EXPECT_EQ(call->rsp.corvel_status(), CORVEL_SUCCESS);
  EXPECT_EQ(call->rsp.object().uuid(), "c1");

  ASSERT_EQ(connector_.requests.size(), 1u);
  // The connector reads the stored cloud while validating, so the record must already be committed
  // when it is asked.
  EXPECT_TRUE(connector_.stored_at_call[0]) << "the cloud must be stored before validation";
  const VIValidateVcenterReq& req = connector_.requests[0];
  // The request carries every vCenter setting, the password included, which must reach the
  // connector though it is never logged.
  EXPECT_EQ(req.admin().vcenter_url(), "vc.example.test");
  EXPECT_EQ(req.admin().name(), "admin@vsphere");
  EXPECT_EQ(req.admin().password(), kPassword);
  EXPECT_EQ(req.admin().privilege(), READ_ACCESS);
  EXPECT_EQ(req.cloud_uuid(), "c1");
  EXPECT_EQ(req.datacenter(), "dc-1");
  EXPECT_EQ(req.management_network(), "mgmt-pg");
  EXPECT_EQ(req.vcenter_template_se_location(), "se-template");

  // Optional settings that are not configured are not sent.
  PutCloud(VcenterCloud("c2"));
  Drain();
  ASSERT_EQ(connector_.requests.size(), 2u);
  // Unset optional settings stay unset in the request rather than being sent as empty strings.
  EXPECT_FALSE(connector_.requests[1].has_management_network());
  EXPECT_FALSE(connector_.requests[1].has_vcenter_template_se_location());
  // The validation log line names the vCenter URL.
  EXPECT_NE(log_.text().find("validates vc.example.test"), std::string::npos);
}

TEST_F(ConfigServiceTest, TheConnectorsAnswerIsTheAdminAnswer) {
  // Each connector status with the admin status and text it must produce; the record stays stored
  // whatever the connector answers.
  const struct {
    CORVEL_STATUS status;
    const char* text;
    Syserr admin_status;
    const char* error;
  } cases[] = {
      {CORVEL_SUCCESS, "", SYSERR_SUCCESS, ""},
      {CORVEL_BAD_CREDENTIALS, "login refused", SYSERR_CORVEL_LOGIN_FAIL_USER_CREDENTIALS,
       "the vCenter login failed: login refused"},
      {CORVEL_FAILURE, "", SYSERR_FAILURE, "answered CORVEL_FAILURE"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(CORVEL_STATUS_Name(c.status));
    // The fake answers every later call with these values.
    connector_.status = c.status;
    connector_.response_string = c.text;
    AdminCall* call = PutCloud(VcenterCloud("c1"));
    Drain();
    ASSERT_EQ(call->done_runs, 1);
    EXPECT_EQ(call->rsp.status(), c.admin_status);
    EXPECT_NE(call->rsp.error().find(c.error), std::string::npos) << call->rsp.error();
    EXPECT_EQ(call->rsp.corvel_status(), c.status);
    EXPECT_EQ(call->rsp.response_string(), c.text);
    EXPECT_TRUE(StoredCloud("c1"));
  }
}

TEST_F(ConfigServiceTest, ASilentConnectorEndsTheAdminCallOnceAtTheDeadline) {
  PutCloud(VcenterCloud("c1"));
  Drain();
  // Set after the first write is drained, so c1 is stored normally before the connector goes
  // silent.
  connector_.hold = true;
  const struct {
    const char* name;
    bool remove;
    const char* error;
  } cases[] = {
      {"write", false, "Cloud c1 is stored, but the vCenter connector did not answer within 60 s"},
      {"deletion", true,
       "Cloud c1 is deleted, but the vCenter connector did not answer within 60 s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AdminCall* call = c.remove ? Delete("Cloud", "c1") : PutCloud(VcenterCloud("c1"));
    Drain();
    // One second short of validate_timeout_sec (60): the call must still be open.
    clock_->Advance(std::chrono::seconds(59));
    Drain();
    EXPECT_EQ(call->done_runs, 0);
    // The 60th second ends the call with SYSERR_RPC_TIMED_OUT and no corvel_status.
    clock_->Advance(std::chrono::seconds(1));
    Drain();
    ASSERT_EQ(call->done_runs, 1);
    EXPECT_EQ(call->rsp.status(), SYSERR_RPC_TIMED_OUT);
    EXPECT_EQ(call->rsp.error(), c.error);
    EXPECT_FALSE(call->rsp.has_corvel_status());
    // A write leaves c1 stored; a deletion removes it though the connector never answered.
    EXPECT_EQ(StoredCloud("c1"), !c.remove);
    // The late answer changes nothing.
    connector_.CompleteHeld();
    Drain();
    // The late answer ran the held closure; done_runs staying at 1 shows the admin call did not
    // complete a second time.
    EXPECT_EQ(call->done_runs, 1);
  }
}

TEST_F(ConfigServiceTest, RecordsTheConnectorHasNoSayInAreJustStored) {
  Cloud plain;
  plain.set_uuid("c1");
  // An apic password is a credential too; TearDown checks it was never logged.
  plain.mutable_apic_configuration()->set_apic_password(kPassword);
  SystemConfiguration sys;
  sys.set_uuid("sys-1");
  // A host whose connector flag is false, so even a vCenter cloud is only stored.
  auto no_connector = MakeService(false);
  const struct {
    const char* name;
    const char* type;
    std::string json;
    ConfigServiceImpl* service;
  } cases[] = {
      {"Cloud without vCenter", "Cloud", Json(plain), config_.get()},
      {"another record type", "SystemConfiguration", Json(sys), config_.get()},
      {"host without connector", "Cloud", Json(VcenterCloud("c2")), no_connector.get()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AdminCall* call = Put(c.type, c.json, CONFIG_WRITE_REPLACE, "", c.service);
    // Checked before any Drain: a write the connector is not asked about completes synchronously.
    EXPECT_EQ(call->done_runs, 1) << "a plain write answers at once";
    EXPECT_EQ(call->rsp.status(), SYSERR_SUCCESS) << call->rsp.error();
    EXPECT_FALSE(call->rsp.has_corvel_status());
  }
  EXPECT_TRUE(StoredCloud("c1"));
  EXPECT_TRUE(StoredCloud("c2"));
  // Deleting them involves no connector either.
  AdminCall* call = Delete("Cloud", "c1");
  // Deleting a cloud without vCenter configuration completes synchronously as well.
  EXPECT_EQ(call->done_runs, 1);
  EXPECT_EQ(call->rsp.status(), SYSERR_SUCCESS);
  EXPECT_FALSE(StoredCloud("c1"));
  Drain();
  // Draining afterwards shows that no connector call was left queued.
  EXPECT_TRUE(connector_.requests.empty());
}

TEST_F(ConfigServiceTest, AMergedWriteKeepsWhatItDoesNotSet) {
  Cloud original = VcenterCloud("c1");
  original.mutable_vcenter_configuration()->set_management_network("mgmt-pg");
  // The stored cloud holds the name "lab", the password and the management network, which the
  // merge must keep.
  PutCloud(original);
  Drain();

  // Only the datacenter changes; the password and everything else keep their stored values.
  AdminCall* merged = Put("Cloud", R"({"uuid":"c1","vcenter_configuration":{"datacenter":"dc-2"}})",
                          CONFIG_WRITE_MERGE);
  // Only the datacenter is set, yet the connector is asked with the stored password, user and
  // network.
  Drain();
  ASSERT_EQ(merged->done_runs, 1);
  EXPECT_EQ(merged->rsp.status(), SYSERR_SUCCESS) << merged->rsp.error();
  ASSERT_EQ(connector_.requests.size(), 2u);
  const VIValidateVcenterReq& req = connector_.requests[1];
  EXPECT_EQ(req.datacenter(), "dc-2");
  EXPECT_EQ(req.admin().password(), kPassword);
  EXPECT_EQ(req.admin().name(), "admin@vsphere");
  EXPECT_EQ(req.management_network(), "mgmt-pg");
  Cloud stored;
  ASSERT_TRUE(StoredCloud("c1", &stored));
  // Fields outside vcenter_configuration keep their stored values too.
  EXPECT_EQ(stored.name(), "lab");

  // Nothing to merge into.
  AdminCall* call = Put("Cloud", Json(VcenterCloud("c9")), CONFIG_WRITE_MERGE);
  // c9 was never stored: the merge is refused, nothing is stored and the connector is not asked.
  Drain();
  EXPECT_EQ(call->done_runs, 1);
  EXPECT_EQ(call->rsp.status(), SYSERR_DB_OBJ_NOT_FOUND);
  EXPECT_FALSE(StoredCloud("c9"));
  EXPECT_EQ(connector_.requests.size(), 2u);
}

TEST_F(ConfigServiceTest, DeletingAVcenterCloudFlushesItsInventoryFirst) {
  PutCloud(VcenterCloud("c1"));
  Drain();
  AdminCall* call = Delete("Cloud", "c1");
  // The deletion waits for the connector's answer to the flush.
  EXPECT_EQ(call->done_runs, 0);
  Drain();
  ASSERT_EQ(call->done_runs, 1);
  EXPECT_EQ(call->rsp.status(), SYSERR_SUCCESS) << call->rsp.error();
  EXPECT_EQ(call->rsp.corvel_status(), CORVEL_SUCCESS);
  EXPECT_FALSE(StoredCloud("c1"));

  ASSERT_EQ(connector_.requests.size(), 2u);
  // The flush reaches the connector while the record is still stored; it goes only in the
  // callback.
  EXPECT_TRUE(connector_.stored_at_call[1]) << "the record goes only after the flush";
  const VIValidateVcenterReq& req = connector_.requests[1];
  EXPECT_EQ(req.cloud_uuid(), "c1");
  // The flush request carries fixed url and datacenter values and the user, but no password.
  EXPECT_EQ(req.admin().vcenter_url(), "0.0.0.0");
  EXPECT_EQ(req.admin().name(), "admin@vsphere");
  EXPECT_FALSE(req.admin().has_password());
  EXPECT_EQ(req.datacenter(), "DELETE");
}

// What the parser alone would have taken, each refused with the field it is about.
TEST_F(ConfigServiceTest, TheJsonOfAWriteIsCheckedNotGuessed) {
  // 70001 strings in the array, plus the keys and the enclosing objects, exceed
  // kMaxConfigJsonValues (65536).
  std::string many_values = R"({"uuid":"c1","apic_configuration":{"apic_name":[)";
  for (int i = 0; i < 70000; ++i) many_values += "\"\",";
  many_values += R"(""]}})";
  const struct {
    const char* name;
    std::string type;
    std::string json;
    const char* error;
  } cases[] = {
      {"an enum number below its values", "Cloud", R"({"uuid":"c1","vtype":-1})",
       "bad Cloud JSON: vtype: -1 is not a CloudType value"},
      {"an enum number above its values", "Cloud", R"({"uuid":"c1","vtype":99999})",
       "vtype: 99999 is not a CloudType value"},
      {"an enum number in a string", "Cloud", R"({"uuid":"c1","vtype":"1"})",
       "vtype: '1' is not a CloudType value"},
      {"an enum as a boolean", "Cloud", R"({"uuid":"c1","vtype":true})",
       "vtype: a CloudType value is expected"},
      {"yes for a boolean", "Cloud", R"({"uuid":"c1","apic_mode":"yes"})",
       "apic_mode: true or false is expected"},
      {"no for a boolean", "Cloud", R"({"uuid":"c1","apic_mode":"no"})",
       "apic_mode: true or false is expected"},
      {"1 for a boolean", "Cloud", R"({"uuid":"c1","apic_mode":"1"})",
       "apic_mode: true or false is expected"},
      {"a trailing comma", "Cloud", R"({"uuid":"c1",})", "uuid: a comma after the last field"},
      {"a trailing comma in a list", "ServiceEngineGroup",
       R"({"uuid":"g1","vcenter_hosts":{"host_uuids":["h1",]}})",
       "vcenter_hosts.host_uuids[0]: a comma after the last element"},
      {"a duplicate key", "Cloud", R"({"uuid":"c1","name":"a","name":"b"})",
       "name: given more than once"},
      {"a field under both its names", "Cloud",
       R"({"uuid":"c1","apicMode":true,"apic_mode":false})",
       "apic_mode: given more than once"},
      {"lists of lists", "Cloud",
       R"({"uuid":"c1","apic_configuration":{"apic_name":[["x"],[["y"]]]}})",
       "apic_configuration.apic_name[0]: a list inside a list"},
      {"an unknown field", "Cloud", R"({"uuid":"c1","nmae":"x"})", "unknown field 'nmae' of Cloud"},
      {"a comment", "Cloud", R"({"uuid":"c1" /* x */})", "',' or '}' is expected"},
      {"single quotes", "Cloud", R"({'uuid':'c1'})", "a key is expected"},
      {"text after the record", "Cloud", R"({"uuid":"c1"} {})", "text after the record"},
      {"a fraction for an integer", "ServiceEngineGroup", R"({"uuid":"g1","vcpus_per_se":1.5})",
       "vcpus_per_se: '1.5' is not a whole number"},
      {"an integer out of its type", "ServiceEngineGroup",
       R"({"uuid":"g1","vcpus_per_se":4294967296})",
       "vcpus_per_se: '4294967296' is out of range for int32"},
      {"a negative count of vCPUs", "ServiceEngineGroup", R"({"uuid":"g1","vcpus_per_se":-1})",
       "bad ServiceEngineGroup record: vcpus_per_se: -1 is out of range (1 to 768)"},
      {"no memory", "ServiceEngineGroup", R"({"uuid":"g1","memory_per_se":0})",
       "memory_per_se: 0 is out of range"},
      {"a NUL in a uuid", "Cloud", R"({"uuid":"\u0000"})",
       "bad Cloud record: uuid: not UTF-8 text, or holds a control character"},
      {"a newline in a URL", "Cloud",
       R"({"uuid":"c1","vcenter_configuration":)"
       R"({"vcenter_url":"vc\n2024 forged","datacenter":"d"}})",
       "vcenter_configuration.vcenter_url: not UTF-8 text, or holds a control character"},
      {"a raw control character", "Cloud", "{\"uuid\":\"c\x01\"}", "a control character inside"},
      {"bytes that are not UTF-8", "Cloud", "{\"uuid\":\"c\xff\"}", "text that is not UTF-8"},
      {"a lone surrogate", "Cloud", R"({"uuid":"\ud800x"})", "a lone surrogate escape"},
      {"a cloud name of 10,000 characters", "Cloud",
       R"({"uuid":"c1","name":")" + std::string(10000, 'n') + R"("})",
       "bad Cloud record: name: 10000 characters, over the limit of 80"},
      {"an identifier of 300 bytes", "Cloud", R"({"uuid":")" + std::string(300, 'u') + R"("})",
       "uuid: 300 bytes, over the limit of 256"},
      {"an address that is not one", "SystemConfiguration",
       R"({"uuid":"s1","dns_servers":[{"type":"V4","addr":"8.8.8.8"},{"type":"V4","addr":"dns"}]})",
       "dns_servers[1].addr: 'dns' is not an IPv4 address"},
      {"a prefix longer than its family", "IpAddrGroup",
       R"({"uuid":"g1","prefixes":[{"ip_addr":{"type":"V4","addr":"10.0.0.0"},"mask":33}]})",
       "prefixes[0].mask: 33 is out of range (0 to 32)"},
      {"too many values", "Cloud", many_values, "JSON of more than 65536 values"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AdminCall* call = Put(c.type, c.json);
    // Every case completes synchronously, refused before the store and the connector.
    EXPECT_EQ(call->done_runs, 1);  // refused at once, never sent to the connector
    EXPECT_EQ(call->rsp.status(), SYSERR_INVALID_ARG);
    EXPECT_NE(call->rsp.error().find(c.error), std::string::npos) << call->rsp.error();
    // No error text reaches 400 bytes, even for the 10,000-character name or the oversized value
    // list.
    EXPECT_LT(call->rsp.error().size(), 400u);
    EXPECT_FALSE(StoredCloud("c1"));
  }
  EXPECT_TRUE(connector_.requests.empty());
}

TEST_F(ConfigServiceTest, StrictJsonStillTakesEveryFormThePrinterWrites) {
  // Forms a client may send or the printer writes (JSON names, enum numbers, integers in strings,
  // null, escapes and UTF-8, a name of exactly 80 characters, IPv6 addresses and prefixes): strict
  // checking must take every one.
  const struct {
    const char* name;
    std::string type;
    std::string json;
  } cases[] = {
      {"the printer's own output", "Cloud", Json(VcenterCloud("c1"))},
      {"JSON names and enum numbers", "Cloud",
       R"({"uuid":"c1","vtype":1,"apicMode":true,"vcenterConfiguration":{"vcenterUrl":"vc",)"
       R"("datacenter":"d","privilege":"READ_ACCESS"}})"},
      {"integers as strings, null for unset", "ServiceEngineGroup",
       R"({"uuid":"g1","vcpus_per_se":"2","memory_per_se":4096,"se_version":null})"},
      {"escapes and UTF-8", "Cloud", R"({"uuid":"c1","name":"caf\u00e9 \ud83d\ude00 \/ é"})"},
      {"a name of 80 characters", "Cloud",
       R"({"uuid":"c1","name":")" + std::string(80, 'n') + R"("})"},
      {"addresses and prefixes", "IpAddrGroup",
       R"({"uuid":"g1","addrs":[{"type":"V6","addr":"fd00::1"}],)"
       R"("prefixes":[{"ip_addr":{"type":"V6","addr":"fd00::"},"mask":64}]})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AdminCall* call = Put(c.type, c.json);
    Drain();
    ASSERT_EQ(call->done_runs, 1);
    EXPECT_EQ(call->rsp.status(), SYSERR_SUCCESS) << call->rsp.error();
  }
}

// A record stored before its text was bounded still reaches the log on its own line.
TEST_F(ConfigServiceTest, TextFromTheClientIsEscapedInTheLog) {
  Cloud legacy = VcenterCloud("c1");
  // Stored directly, past the input checks that would refuse a newline in a URL.
  legacy.mutable_vcenter_configuration()->set_vcenter_url("vc\nE2024 hearthd: forged");
  auto* txn = new Transaction(db_.get());
  ASSERT_EQ(txn->db_view()->DbUpdate(DbIndex("cloud", "c1"), &legacy, nullptr, false, false, false),
            SYSERR_SUCCESS);
  ASSERT_EQ(txn->Commit(false), SYSERR_SUCCESS);
  // A merge that changes only the name keeps the stored URL, so the validation log line carries
  // the newline.
  AdminCall* call = Put("Cloud", R"({"uuid":"c1","name":"lab2"})", CONFIG_WRITE_MERGE);
  Drain();
  ASSERT_EQ(call->done_runs, 1);
  const std::string logged = log_.text();
  // The newline is logged as a backslash and an n, on the validation line itself.
  EXPECT_NE(logged.find("validates vc\\nE2024 hearthd: forged datacenter dc-1"), std::string::npos)
      << logged;
  // No raw newline precedes the forged text, so it cannot pass for a log line of its own.
  EXPECT_EQ(logged.find("\nE2024 hearthd: forged"), std::string::npos) << logged;
}

}  // namespace
