// The indexing loop end to end against a loopback bulk endpoint, so that reading, rendering,
// posting and the undo paths run under the sanitizers too (the Python suite covers the details).
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include "infrastructure/common/log_renderer/bulk_test_server.h"
#include "infrastructure/common/log_renderer/trailsift.h"
#include "proto/events.pb.h"

namespace kyv::infra::log {
namespace {

std::string Record(const std::string& bytes) {
  const uint32_t n = static_cast<uint32_t>(bytes.size());
  return std::string{static_cast<char>(n >> 24), static_cast<char>(n >> 16),
                     static_cast<char>(n >> 8), static_cast<char>(n)} + bytes;
}

std::string AppRecord(uint32_t log_id) {
  LogMessage msg;
  ApplicationLog* log = msg.add_applogs();
  log->set_report_timestamp(uint64_t{100 + log_id} << 32);
  log->set_log_id(log_id);
  log->set_service_engine("se-1");
  return Record(msg.SerializeAsString());
}

class IndexWorkerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = new BulkTestServer();
    setenv("KYV_TRAILSIFT_BULK_PORT", std::to_string(server_->port()).c_str(), 1);
    WriteSideFiles();
    IndexWorker::LoadModule();
  }
  static void TearDownTestSuite() {
    // The next suite (or repetition) loads the module again, with its own endpoint and files.
    IndexWorker::UnloadModuleForTests();
    delete server_;
    server_ = nullptr;
    std::system(("rm -rf '" + side_dir_ + "'").c_str());
  }

  // The side files of the derived fields: one IP address group of tenant "t1", whose virtual
  // service is "vs-1", one cipher, the real user agent patterns; no country database.
  static void WriteSideFiles() {
    std::string tmpl = ::testing::TempDir() + "index_worker_side_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    side_dir_ = tmpl;
    IpAddrGroup group;
    group.set_uuid("g-1");
    group.set_name("branch-office");
    group.set_tenant_uuid("t1");
    IpAddrRange* range = group.add_ranges();
    range->mutable_begin()->set_addr("10.8.0.0");
    range->mutable_end()->set_addr("10.8.0.255");
    std::ofstream(side_dir_ + "/groups", std::ios::binary) << Record(group.SerializeAsString());
    std::ofstream(side_dir_ + "/tenants") << "vs-1,t1\n";
    std::ofstream(side_dir_ + "/ciphers")
        << "AES128-SHA SSLv3 Kx=RSA Au=RSA Enc=AES(128) Mac=SHA1\n";
    setenv("KYV_TRAILSIFT_IP_GROUPS", (side_dir_ + "/groups").c_str(), 1);
    setenv("KYV_TRAILSIFT_TENANT_MAP", (side_dir_ + "/tenants").c_str(), 1);
    setenv("KYV_TRAILSIFT_CIPHERS", (side_dir_ + "/ciphers").c_str(), 1);
    setenv("KYV_TRAILSIFT_GEOIP_DB", (side_dir_ + "/GeoIP.dat").c_str(), 1);
    setenv("KYV_TRAILSIFT_REGEXES", KYV_UAP_REGEXES, 1);
  }

  std::string WriteFile(const std::string& data) {
    // Test cases may run side by side in separate processes: one file per case and process.
    const std::string path = ::testing::TempDir() + "index_worker_" +
                             ::testing::UnitTest::GetInstance()->current_test_info()->name() +
                             "_" + std::to_string(getpid()) + "_" +
                             std::to_string(paths_.size()) + ".log";
    paths_.push_back(path);
    std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
    return path;
  }

  void TearDown() override {
    for (const std::string& path : paths_) std::remove(path.c_str());
  }

  static BulkTestServer* server_;
  static std::string side_dir_;
  std::vector<std::string> paths_;
};

BulkTestServer* IndexWorkerTest::server_ = nullptr;
std::string IndexWorkerTest::side_dir_;

TEST_F(IndexWorkerTest, BadRecordsEndBatchesAndACutRecordEndsTheRun) {
  std::string data = AppRecord(1) + AppRecord(2) + Record("") + AppRecord(3) +
                     Record("\xff\xff\xff") + AppRecord(4);
  const uint32_t cut_at = static_cast<uint32_t>(data.size());
  data += AppRecord(5).substr(0, 9);
  const std::string path = WriteFile(data);

  ::testing::internal::CaptureStderr();
  ::testing::internal::CaptureStdout();
  IndexWorker worker(path, 0, "idx", "app_log", 100);
  const IndexRet ret = worker.run();
  ::testing::internal::GetCapturedStdout();
  ::testing::internal::GetCapturedStderr();

  EXPECT_EQ(ret.total, 4u);
  EXPECT_EQ(ret.read_pos, cut_at);
  EXPECT_EQ(ret.min_ts, uint64_t{101} << 32);
  EXPECT_EQ(ret.max_ts, uint64_t{104} << 32);
  EXPECT_EQ(server_->TakeBodies().size(), 3u);
}

// A batch's answer is read while the next batch renders. When the answer says the batch must be
// sent again, the run ends as if the next batch had never been read: its records are left for
// the next run, and what rendering them wrote (a bad record here) is not written.
TEST_F(IndexWorkerTest, ABatchSentAgainUndoesTheBatchRenderedMeanwhile) {
  std::string data;
  uint32_t second_batch = 0;
  for (uint32_t i = 0; i < 2500; ++i) {
    if (i == 1000) second_batch = static_cast<uint32_t>(data.size());
    data += AppRecord(i);
  }
  LogMessage event;
  event.add_eventlogs()->set_event_id(SE_GROUP_HOST_DEL);
  data += Record(event.SerializeAsString());  // in the third batch: not an application log
  const std::string path = WriteFile(data);

  for (const bool second_fails : {true, false}) {
    SCOPED_TRACE(second_fails);
    int requests = 0;
    server_->SetAnswerer([&](const std::string& body) {
      ++requests;
      if (second_fails && requests == 2) return BulkTestServer::Answer{500, "{}"};
      return BulkTestServer::ItemsAnswer(body);
    });
    ::testing::internal::CaptureStderr();
    IndexWorker worker(path, 0, "idx", "app_log", 10000);
    const IndexRet ret = worker.run();
    const std::string err = ::testing::internal::GetCapturedStderr();
    server_->SetAnswerer({});

    EXPECT_EQ(server_->TakeBodies().size(), second_fails ? 2u : 3u);
    EXPECT_EQ(err.find("Bad log message") != std::string::npos, !second_fails) << err;
    if (second_fails) {
      EXPECT_NE(err.find("answered HTTP 500"), std::string::npos) << err;
      EXPECT_EQ(ret.total, 1000u);
      EXPECT_EQ(ret.read_pos, second_batch);
      EXPECT_EQ(ret.min_ts, uint64_t{100} << 32);
      EXPECT_EQ(ret.max_ts, uint64_t{100 + 999} << 32);
    } else {
      EXPECT_EQ(ret.total, 2500u);
      EXPECT_EQ(ret.read_pos, data.size());
      EXPECT_EQ(ret.max_ts, uint64_t{100 + 2499} << 32);
    }
  }
}

TEST_F(IndexWorkerTest, EventsAreEnrichedAndARaisingRecordIsUndone) {
  LogMessage msg;
  msg.set_tenant("t1");
  EventLog* event = msg.add_eventlogs();
  event->set_event_id(SE_GROUP_HOST_DEL);
  event->set_report_timestamp(uint64_t{1000} << 32);
  event->mutable_event_details()->mutable_se_discontinuous_time_change_event_details()
      ->set_drift_time(2500000);
  const std::string first = Record(msg.SerializeAsString());
  const std::string path = WriteFile(first + first);

  IndexWorker::shared().render_fault = {true, static_cast<uint32_t>(first.size()), false};
  ::testing::internal::CaptureStderr();
  ::testing::internal::CaptureStdout();
  IndexWorker worker(path, 0, "idx", "event_log", 100);
  const IndexRet ret = worker.run();
  ::testing::internal::GetCapturedStdout();
  ::testing::internal::GetCapturedStderr();
  IndexWorker::shared().render_fault = {};

  EXPECT_EQ(ret.total, 1u);
  EXPECT_EQ(ret.read_pos, first.size());
  EXPECT_EQ(ret.max_ts, uint64_t{998} << 32);
  const std::vector<std::string> bodies = server_->TakeBodies();
  ASSERT_EQ(bodies.size(), 1u);
  for (const char* text : {"\"tenant\":\"t1\"", "\"internal\":\"EVENT_EXTERNAL\"",
                           "\"event_pages\":[\"EVENT_PAGE_SE\",\"EVENT_PAGE_CNTLR\",\"EVENT_PAGE_ALL\"]",
                           "\"stime\":"}) {
    EXPECT_NE(bodies[0].find(text), std::string::npos) << text;
  }
}

TEST_F(IndexWorkerTest, DerivedFieldsReachTheDocuments) {
  LogMessage app_msg;
  ApplicationLog* app = app_msg.add_applogs();
  app->set_virtualservice("vs-1");
  app->set_client_ip(0x0A080005);  // 10.8.0.5
  app->set_user_agent("Mozilla/5.0 (X11; Linux x86_64; rv:121.0) Gecko/20100101 Firefox/121.0");
  app->set_server_response_time_first_byte(100);
  app->set_response_time_last_byte(250);
  app->mutable_waf_log()->set_latency_request_body_phase(1501);
  app->add_significant_log(FILTER_WAF_MATCH);
  app->add_significant_log(FILTER_HTTP2_PROTOCOL_ERROR);
  app->set_ssl_cipher("AES128-SHA");
  app->set_cipher_bytes(std::string("\x00\x2f\xab\xcd\x01", 5));
  app->set_grpc_status(5);
  LogMessage other = app_msg;
  other.mutable_applogs(0)->set_client_ip(0x0A090005);  // in no group, no country database
  const std::string app_path = WriteFile(Record(app_msg.SerializeAsString()) +
                                         Record(other.SerializeAsString()));

  LogMessage event_msg;
  EventLog* event = event_msg.add_eventlogs();
  event->set_event_id(POOL_DOWN);
  event->set_obj_uuid("pool-42");
  event->mutable_event_details()->mutable_pool_state_details()->set_pool("p1");
  const std::string event_path = WriteFile(Record(event_msg.SerializeAsString()));

  ::testing::internal::CaptureStderr();
  EXPECT_EQ(IndexWorker(app_path, 0, "idx", "app_log", 100).run().total, 2u);
  EXPECT_EQ(IndexWorker(event_path, 0, "idx", "event_log", 100).run().total, 1u);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("Error opening GeoIP DB" + side_dir_ + "/GeoIP.dat\n"), std::string::npos)
      << err;

  const std::vector<std::string> bodies = server_->TakeBodies();
  ASSERT_EQ(bodies.size(), 2u);
  for (const char* text :
       {"\"client_location\":\"branch-office\"", "\"client_location\":\"Unknown\"",
        "\"client_device\":\"Other\",\"client_browser\":\"Firefox\",\"client_os\":\"Linux\"",
        "\"app_response_time\":100,\"response_time_last_byte\":250,\"data_transfer_time\":148,"
        "\"total_time\":250",
        "\"significance\":\"Firewall rule match, 114\"",
        "\"ssl_cipher\":\"AES128-SHA kx:RSA auth:RSA enc:AES128 mac:SHA1 PFS:False\"",
        "\"client_cipher_list\":{\"identified_ciphers\":[\"TLS_RSA_WITH_AES_128_CBC_SHA\"],"
        "\"unidentified_ciphers\":[\"abcd\"]}",
        "\"grpc_status_reason_phrase\":\"GRPC_STATUS_CODE_NOT_FOUND\""}) {
    EXPECT_NE(bodies[0].find(text), std::string::npos) << text;
  }
  EXPECT_EQ(bodies[0].find("cipher_bytes"), std::string::npos);
  for (const char* text : {"\"event_description\":\"Pool p1 is down\"",
                           "\"context\":\"EVENT_CONTEXT_APP\""}) {
    EXPECT_NE(bodies[1].find(text), std::string::npos) << text;
  }
}

// Client locations are kept between records, but follow the tenant map and the group table when
// they change: the map is read again for a virtual service it lacks, the table by create_ipg.
TEST_F(IndexWorkerTest, ClientLocationsFollowTheTenantMapAndTheGroupTable) {
  IndexWorker worker(side_dir_ + "/no-log", 0, "idx", "app_log", 1);
  const auto location = [&worker](const char* vs) {
    ApplicationLog log;
    log.set_virtualservice(vs);
    log.set_client_ip(0x0A080005);  // 10.8.0.5, in the group of tenant t1
    worker.fill_special_fields_log(&log);
    return log.client_location();
  };
  const auto write = [](const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  };
  const std::string tenants = side_dir_ + "/tenants";
  const std::string groups = side_dir_ + "/groups";
  std::ifstream group_in(groups, std::ios::binary);
  const std::string group_file{std::istreambuf_iterator<char>(group_in), {}};

  ::testing::internal::CaptureStderr();  // no country database
  EXPECT_EQ(location("vs-1"), "branch-office");
  write(tenants, "vs-1,t2\nvs-2,t1\n");
  EXPECT_EQ(location("vs-1"), "branch-office");  // known: the map is not read again
  EXPECT_EQ(location("vs-2"), "branch-office");  // unknown: the map is read again
  EXPECT_EQ(location("vs-1"), "Unknown");        // now of tenant t2
  IpAddrGroup renamed;
  ASSERT_TRUE(renamed.ParseFromString(group_file.substr(4)));
  renamed.set_name("head-office");
  write(groups, Record(renamed.SerializeAsString()));
  EXPECT_EQ(location("vs-2"), "branch-office");  // the table is read by create_ipg only
  IndexWorker::create_ipg();
  EXPECT_EQ(location("vs-2"), "head-office");

  // As the other cases expect them.
  write(groups, group_file);
  IndexWorker::create_ipg();
  write(tenants, "vs-1,t1\n");
  EXPECT_EQ(location("vs-none"), "Unknown");  // reads the map again
  EXPECT_EQ(location("vs-1"), "branch-office");
  ::testing::internal::GetCapturedStderr();
}

}  // namespace
}  // namespace kyv::infra::log
