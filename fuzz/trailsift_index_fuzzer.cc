// The log indexer fed an arbitrary log file: the record reader and the indexing loop (parse,
// derived fields, rendering, batches) post their bulk bodies to a loopback endpoint that
// stands in for the search index. The first bytes choose the log kind, the record limit and
// how the endpoint answers; the rest is the file.
#include <fuzzer/FuzzedDataProvider.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>

#include "infrastructure/common/log_renderer/bulk_test_server.h"
#include "infrastructure/common/log_renderer/trailsift.h"
#include "proto/config.pb.h"

namespace {

using kyv::infra::log::BulkTestServer;
using kyv::infra::log::IndexWorker;

// How the endpoint answers a batch.
enum class Answer { kCreated, kNotFound, kConflict, kErrors, kNotJson, kServerError, kCount };

// A file in memory, rewritten for each input; readers open it by its /proc path.
class MemFile {
 public:
  explicit MemFile(const char* name) : fd_(memfd_create(name, 0)) {
    if (fd_ < 0) std::abort();
    path_ = "/proc/self/fd/" + std::to_string(fd_);
  }
  void Write(const std::string& bytes) {
    if (ftruncate(fd_, 0) != 0 ||
        pwrite(fd_, bytes.data(), bytes.size(), 0) != static_cast<ssize_t>(bytes.size())) {
      std::abort();
    }
  }
  const std::string& path() const { return path_; }

 private:
  int fd_;
  std::string path_;
};

std::string Record(const std::string& bytes) {
  const uint32_t n = static_cast<uint32_t>(bytes.size());
  return std::string{static_cast<char>(n >> 24), static_cast<char>(n >> 16),
                     static_cast<char>(n >> 8), static_cast<char>(n)} + bytes;
}

struct Module {
  Module() {
    // Side files: IP address groups of tenant "t1", whose virtual service is "vs-1", and of
    // "admin"; one cipher; the user agent patterns; no country database.
    std::string records;
    for (const char* tenant : {"t1", "admin"}) {
      IpAddrGroup group;
      group.set_uuid(std::string("group-of-") + tenant);
      group.set_name(std::string("site of ") + tenant);
      group.set_tenant_uuid(tenant);
      group.add_addrs()->set_addr("10.8.0.5");
      IpAddrPrefix* prefix = group.add_prefixes();
      prefix->mutable_ip_addr()->set_addr(tenant[0] == 't' ? "10.8.0.0" : "192.168.0.0");
      prefix->set_mask(16);
      records += Record(group.SerializeAsString());
    }
    groups.Write(records);
    tenants.Write("vs-1,t1\n");
    ciphers.Write("AES128-SHA SSLv3 Kx=RSA Au=RSA Enc=AES(128) Mac=SHA1\n");
    setenv("KYV_TRAILSIFT_BULK_PORT", std::to_string(server.port()).c_str(), 1);
    setenv("KYV_TRAILSIFT_IP_GROUPS", groups.path().c_str(), 1);
    setenv("KYV_TRAILSIFT_TENANT_MAP", tenants.path().c_str(), 1);
    setenv("KYV_TRAILSIFT_CIPHERS", ciphers.path().c_str(), 1);
    setenv("KYV_TRAILSIFT_GEOIP_DB", "/nonexistent/GeoIP.dat", 1);
    setenv("KYV_TRAILSIFT_REGEXES", KYV_UAP_REGEXES, 1);
    IndexWorker::LoadModule();
  }

  BulkTestServer server;
  MemFile groups{"groups"}, tenants{"tenants"}, ciphers{"ciphers"}, log{"log"};
};

BulkTestServer::Answer AnswerFor(Answer how, const std::string& body) {
  switch (how) {
    case Answer::kNotFound:
      return BulkTestServer::ItemsAnswer(body, 404);
    case Answer::kConflict:
      return BulkTestServer::ItemsAnswer(body, 409);
    case Answer::kErrors:
      return {200, "{\"errors\":true,\"items\":[{\"index\":{\"status\":400}}]}"};
    case Answer::kNotJson:
      return {200, "<html>"};
    case Answer::kServerError:
      return {500, "{}"};
    default:
      return BulkTestServer::ItemsAnswer(body);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Module* module = new Module();
  FuzzedDataProvider in(data, size);
  static const char* const kDocTypes[] = {"app_log", "conn_log", "event_log"};
  const char* doc_type = kDocTypes[in.ConsumeIntegralInRange<int>(0, 2)];
  const uint32_t limit = in.ConsumeIntegralInRange<uint32_t>(0, 64);
  const auto how = static_cast<Answer>(
      in.ConsumeIntegralInRange<int>(0, static_cast<int>(Answer::kCount) - 1));
  module->server.SetAnswerer([how](const std::string& body) { return AnswerFor(how, body); });
  module->log.Write(in.ConsumeRemainingBytesAsString());

  IndexWorker worker(module->log.path(), 0, "idx", doc_type, limit);
  worker.run();
  worker.run();  // the same worker runs again
  module->server.TakeBodies();
  return 0;
}
