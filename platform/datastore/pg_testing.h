// Tests on the PostgreSQL test server: its connection string and a schema of its own per test.
//
// The server is the one scripts/pg-test-cluster.sh starts (ctest starts it as a fixture and
// names its connection-string file in KYV_PG_DSN_FILE); a developer may point KYV_PG_DSN at any
// server instead. Without either, PostgreSQL tests skip.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <random>
#include <string>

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

}  // namespace testing
}  // namespace kyv
