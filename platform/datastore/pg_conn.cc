#include "platform/datastore/pg_conn.h"

#include <glog/logging.h>

#include <cstring>
#include <type_traits>

namespace kyv {

namespace {

struct ConninfoDeleter {
  void operator()(PQconninfoOption* o) const { PQconninfoFree(o); }
};
using Conninfo = std::unique_ptr<PQconninfoOption, ConninfoDeleter>;

std::string OneLine(const char* msg) {
  std::string s = msg != nullptr ? msg : "";
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  for (char& c : s) {
    if (c == '\n') c = ' ';
  }
  return s;
}

Conninfo Parse(const std::string& conninfo, std::string* err) {
  char* msg = nullptr;
  Conninfo parsed(PQconninfoParse(conninfo.c_str(), &msg));
  if (parsed == nullptr) {
    // libpq's parse errors quote no values, only the offending keyword or syntax.
    *err = "cannot parse the PostgreSQL connection string: " +
           (msg != nullptr ? OneLine(msg) : std::string("out of memory"));
    PQfreemem(msg);
  }
  return parsed;
}

// Server notices ("relation already exists, skipping", ...) are routine: verbose log only.
void LogNotice(void*, const char* message) { VLOG(1) << "postgresql: " << OneLine(message); }

}  // namespace

bool PgCheckConninfo(const std::string& conninfo, std::string* err) {
  Conninfo parsed = Parse(conninfo, err);
  if (parsed == nullptr) return false;
  for (PQconninfoOption* o = parsed.get(); o->keyword != nullptr; ++o) {
    if (std::strcmp(o->keyword, "password") == 0 && o->val != nullptr && o->val[0] != '\0') {
      *err =
          "the PostgreSQL connection string holds a password; give it in a file "
          "(--datastore_password_file) or the environment (PGPASSWORD, PGPASSFILE) instead";
      return false;
    }
  }
  return true;
}

PgConnPtr PgConnect(const PgConnectOptions& options, std::string* err) {
  if (!PgCheckConninfo(options.conninfo, err)) return nullptr;
  // Keywords: the connection string (expanded by libpq), then our overrides.
  std::vector<std::pair<std::string, std::string>> kv;
  kv.emplace_back("connect_timeout", "10");
  kv.emplace_back("dbname", options.conninfo);
  if (!options.password.empty()) kv.emplace_back("password", options.password);
  for (const auto& e : options.extra) kv.push_back(e);
  std::vector<const char*> keys, values;
  for (const auto& [k, v] : kv) {
    keys.push_back(k.c_str());
    values.push_back(v.c_str());
  }
  keys.push_back(nullptr);
  values.push_back(nullptr);
  // expand_dbname=1: the "dbname" value is itself a connection string whose settings apply
  // where given; keywords after it override it, and connect_timeout before it is a default.
  PgConnPtr conn(PQconnectdbParams(keys.data(), values.data(), 1));
  if (conn == nullptr) {
    *err = "cannot connect to PostgreSQL: out of memory";
    return nullptr;
  }
  if (PQstatus(conn.get()) != CONNECTION_OK) {
    *err = "cannot connect to PostgreSQL: " + PgError(conn.get());
    return nullptr;
  }
  PQsetNoticeProcessor(conn.get(), LogNotice, nullptr);
  return conn;
}

std::string PgError(PGconn* conn) {
  return conn != nullptr ? OneLine(PQerrorMessage(conn)) : "no connection";
}

bool PgExec(PGconn* conn, const char* sql, ExecStatusType want, std::string* err) {
  PgResult r(PQexec(conn, sql));
  if (r != nullptr && PQresultStatus(r.get()) == want) return true;
  if (err != nullptr) *err = r != nullptr ? OneLine(PQresultErrorMessage(r.get())) : PgError(conn);
  if (err != nullptr && err->empty()) *err = PgError(conn);
  return false;
}

PgResult PgExecPrepared(PGconn* conn, const char* name, const std::vector<std::string>& params) {
  std::vector<const char*> values;
  std::vector<int> lengths;
  std::vector<int> formats;
  for (const std::string& p : params) {
    values.push_back(p.c_str());
    lengths.push_back(static_cast<int>(p.size()));
    formats.push_back(0);
  }
  return PgResult(PQexecPrepared(conn, name, static_cast<int>(params.size()), values.data(),
                                 lengths.data(), formats.data(), 1));
}

bool PgPrepare(PGconn* conn, const char* name, const char* sql, int nparams, std::string* err) {
  PgResult r(PQprepare(conn, name, sql, nparams, nullptr));
  if (r != nullptr && PQresultStatus(r.get()) == PGRES_COMMAND_OK) return true;
  *err = std::string("cannot prepare ") + name + ": " +
         (r != nullptr ? OneLine(PQresultErrorMessage(r.get())) : PgError(conn));
  return false;
}

std::string PgBytes(const PGresult* r, int row, int col) {
  if (PQgetisnull(r, row, col)) return std::string();
  return std::string(PQgetvalue(r, row, col), static_cast<size_t>(PQgetlength(r, row, col)));
}

int64_t PgInt64(const PGresult* r, int row, int col) {
  if (PQgetisnull(r, row, col) || PQgetlength(r, row, col) != 8) return 0;
  const auto* p = reinterpret_cast<const unsigned char*>(PQgetvalue(r, row, col));
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | p[i];
  return static_cast<int64_t>(v);
}

namespace {
template <typename T>
void PutBigEndian(std::string* out, T v) {
  using U = std::make_unsigned_t<T>;
  U u = static_cast<U>(v);
  for (int shift = (sizeof(T) - 1) * 8; shift >= 0; shift -= 8) {
    out->push_back(static_cast<char>((u >> shift) & 0xff));
  }
}
}  // namespace

void PgPutInt16(std::string* out, int16_t v) { PutBigEndian(out, v); }
void PgPutInt32(std::string* out, int32_t v) { PutBigEndian(out, v); }
void PgPutInt64(std::string* out, int64_t v) { PutBigEndian(out, v); }

void PgWaitReadable(boost::asio::posix::stream_descriptor* socket, std::weak_ptr<char> alive,
                    std::function<void()> on_readable) {
  socket->async_wait(boost::asio::posix::stream_descriptor::wait_read,
                     [alive = std::move(alive), on_readable = std::move(on_readable)](
                         const boost::system::error_code& ec) {
                       if (ec || alive.lock() == nullptr) return;
                       on_readable();
                     });
}

}  // namespace kyv
