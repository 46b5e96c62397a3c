// Tests on the PostgreSQL test server: its connection string and a schema of its own per test.
//
// The server is the one scripts/pg-test-cluster.sh starts (ctest starts it as a fixture and
// names its connection-string file in KYV_PG_DSN_FILE); a developer may point KYV_PG_DSN at any
// server instead. Without either, PostgreSQL tests skip.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/datastore/pg_conn.h"

namespace kyv {
namespace testing {

inline constexpr char kNoPgServer[] =
    "KYV_PG_DSN is not set: no PostgreSQL server for this test (ctest starts one; or run "
    "scripts/pg-test-cluster.sh start DIR and export KYV_PG_DSN=\"$(cat DIR/dsn)\")";

// KYV_PG_DSN, else the first line of the file named by KYV_PG_DSN_FILE, else "".
inline std::string PgTestDsn() {
  if (const char* dsn = getenv("KYV_PG_DSN"); dsn != nullptr && dsn[0] != '\0') return dsn;
  const char* file = getenv("KYV_PG_DSN_FILE");
  if (file == nullptr || file[0] == '\0') return "";
  std::ifstream in(file);
  std::string line;
  std::getline(in, line);
  // Named but missing: the fixture failed; say so instead of skipping.
  EXPECT_FALSE(line.empty()) << "KYV_PG_DSN_FILE names " << file << ", which holds no DSN";
  return line;
}

// Runs `sql` on the test server in a connection of its own; true on success.
inline bool PgTestExec(const std::string& sql, std::string* err) {
  PgConnectOptions o;
  o.conninfo = PgTestDsn();
  PgConnPtr c = PgConnect(o, err);
  if (c == nullptr) return false;
  PgResult r(PQexec(c.get(), sql.c_str()));
  const ExecStatusType st = PQresultStatus(r.get());
  if (st == PGRES_COMMAND_OK || st == PGRES_TUPLES_OK) return true;
  *err = PQresultErrorMessage(r.get());
  return false;
}

// A fresh schema on the test server, dropped with everything in it. Connections made with
// Options() see only it, so tests running at once do not meet.
class PgTestSchema {
 public:
  PgTestSchema() {
    if (PgTestDsn().empty()) return;
    std::random_device rd;
    name_ = "t" + std::to_string(rd()) + "_" + std::to_string(rd());
    std::string err;
    EXPECT_TRUE(PgTestExec("CREATE SCHEMA " + name_, &err)) << err;
  }
  ~PgTestSchema() {
    std::string err;
    if (!name_.empty()) {
      EXPECT_TRUE(PgTestExec("DROP SCHEMA " + name_ + " CASCADE", &err)) << err;
    }
  }
  PgTestSchema(const PgTestSchema&) = delete;
  PgTestSchema& operator=(const PgTestSchema&) = delete;

  bool ok() const { return !name_.empty(); }
  const std::string& name() const { return name_; }
  PgConnectOptions Options() const {
    PgConnectOptions o;
    o.conninfo = PgTestDsn();
    o.extra.emplace_back("options", "-c search_path=" + name_);
    return o;
  }

 private:
  std::string name_;
};

// A TCP proxy on loopback in front of the test server, for tests of a link that goes silent:
// Stall() stops forwarding in both directions while keeping every connection open (as a cut
// cable does: nothing arrives, nothing fails), StallReplies() only the server's way, Resume()
// forwards what waited, Cut() closes every connection it carries. Runs on a thread of its own
// until destroyed.
class PgTestProxy {
 public:
  PgTestProxy() {
    PQconninfoOption* opts = PQconninfoParse(PgTestDsn().c_str(), nullptr);
    for (PQconninfoOption* o = opts; o != nullptr && o->keyword != nullptr; ++o) {
      if (o->val == nullptr) continue;
      if (std::strcmp(o->keyword, "port") == 0) target_ = std::atoi(o->val);
      // The password file names the server's own port: give the password itself instead.
      if (std::strcmp(o->keyword, "passfile") == 0) {
        std::ifstream in(o->val);
        std::getline(in, password_);
        password_ = password_.substr(password_.rfind(':') + 1);
      }
    }
    PQconninfoFree(opts);
    listener_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(a);
    if (bind(listener_, reinterpret_cast<sockaddr*>(&a), len) != 0 || listen(listener_, 16) != 0 ||
        getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      ADD_FAILURE() << "proxy: cannot listen";
      return;
    }
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { Run(); });
  }
  ~PgTestProxy() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    for (auto& [c, s] : pairs_) {
      close(c);
      close(s);
    }
    close(listener_);
  }
  PgTestProxy(const PgTestProxy&) = delete;
  PgTestProxy& operator=(const PgTestProxy&) = delete;

  void Stall() { stalled_ = true; }
  void StallReplies() { replies_stalled_ = true; }
  void Resume() {
    stalled_ = false;
    replies_stalled_ = false;
  }
  // Closes every connection now (waits for the proxy's thread to do it); new ones pass.
  void Cut() {
    Resume();
    cut_ = true;
    while (cut_) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // `o` (a PgTestSchema's Options()) connecting through the proxy.
  PgConnectOptions Through(PgConnectOptions o) const {
    o.extra.emplace_back("host", "127.0.0.1");
    o.extra.emplace_back("port", std::to_string(port_));
    o.extra.emplace_back("sslmode", "disable");
    if (o.password.empty()) o.password = password_;
    return o;
  }

 private:
  void Run() {
    std::vector<char> buf(1 << 16);
    while (!stop_) {
      std::vector<pollfd> fds{{listener_, POLLIN, 0}};
      if (cut_) {
        for (auto& [c, s] : pairs_) {
          close(c);
          close(s);
        }
        pairs_.clear();
        cut_ = false;
      }
      const bool stalled = stalled_;
      const bool replies = !stalled && !replies_stalled_;
      for (auto& [c, s] : pairs_) {
        fds.push_back({c, static_cast<short>(stalled ? 0 : POLLIN), 0});
        fds.push_back({s, static_cast<short>(replies ? POLLIN : 0), 0});
      }
      if (poll(fds.data(), fds.size(), 20) <= 0) continue;
      std::vector<bool> dead(pairs_.size(), false);
      for (size_t i = 1; i < fds.size(); ++i) {
        if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        auto& pair = pairs_[(i - 1) / 2];
        const int from = fds[i].fd;
        const int to = from == pair.first ? pair.second : pair.first;
        const ssize_t n = read(from, buf.data(), buf.size());
        if (n <= 0) {
          dead[(i - 1) / 2] = true;  // one side closed: close both
          continue;
        }
        for (ssize_t off = 0; off < n;) {
          const ssize_t w = write(to, buf.data() + off, n - off);
          if (w <= 0) break;
          off += w;
        }
      }
      for (size_t i = dead.size(); i-- > 0;) {
        if (!dead[i]) continue;
        close(pairs_[i].first);
        close(pairs_[i].second);
        pairs_.erase(pairs_.begin() + i);
      }
      if (fds[0].revents & POLLIN) Accept();
    }
  }
  void Accept() {
    const int c = accept(listener_, nullptr, nullptr);
    if (c < 0) return;
    const int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(target_));
    if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
      close(c);
      close(s);
      return;
    }
    pairs_.emplace_back(c, s);
  }

  int listener_ = -1;
  int port_ = 0;
  int target_ = 0;
  std::string password_;
  std::atomic<bool> stalled_{false};
  std::atomic<bool> replies_stalled_{false};
  std::atomic<bool> cut_{false};
  std::atomic<bool> stop_{false};
  std::vector<std::pair<int, int>> pairs_;  // (client, server), used by the thread only
  std::thread thread_;
};

}  // namespace testing
}  // namespace kyv
