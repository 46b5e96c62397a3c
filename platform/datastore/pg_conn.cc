/*
 * Connects to PostgreSQL through libpq without a password in the connection string, then runs
 * statements on non-blocking connections under deadlines. PgConnectStart checks the string, builds
 * the keyword arrays and starts the connect; PgConnect drives it with PQconnectPoll on the socket,
 * and PgConnected sets non-blocking mode and notice logging. The query helpers send text
 * parameters, ask for binary results and wait in PgAwait, which flushes, reads and collects
 * results by polling the socket until the deadline. The remaining helpers flatten error messages
 * to one line, read binary values, build text[] literals and append big-endian integers.
 */
#include "platform/datastore/pg_conn.h"

#include <glog/logging.h>

#include <errno.h>
#include <poll.h>

#include <algorithm>
#include <cstring>
#include <type_traits>

namespace kyv {

namespace {

struct ConninfoDeleter {
  void operator()(PQconninfoOption* o) const { PQconninfoFree(o); }
};
using Conninfo = std::unique_ptr<PQconninfoOption, ConninfoDeleter>;

// Strips trailing newlines and spaces, then turns inner newlines into spaces: "ERROR: x\nDETAIL:
// y\n" becomes "ERROR: x DETAIL: y".
std::string OneLine(const char* msg) {
  std::string s = msg != nullptr ? msg : "";
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  for (char& c : s) {
    if (c == '\n') c = ' ';
  }
  return s;
}

// Null, with *err set, when libpq rejects the string; msg is libpq's allocation and is freed here.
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
  // The parsed array has one entry per known keyword, unset ones with a null val, and ends at a
  // null keyword.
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

namespace {

// The options keyword that the connection string and the extras give, the last one winning as
// libpq takes it.
std::string CurrentOptions(const PgConnectOptions& options) {
  std::string current;
  std::string err;
  Conninfo parsed = Parse(options.conninfo, &err);
  // A string that does not parse gives a null array and so contributes no options; the error is
  // dropped here and PgConnectStart reports it.
  for (PQconninfoOption* o = parsed.get(); o != nullptr && o->keyword != nullptr; ++o) {
    if (std::strcmp(o->keyword, "options") == 0 && o->val != nullptr) current = o->val;
  }
  // Later extras override earlier ones, so a repeated call sees the options that the previous call
  // appended.
  for (const auto& [k, v] : options.extra) {
    if (k == "options") current = v;
  }
  return current;
}

}  // namespace

// Example: conninfo options '-c a=1' and settings '-c b=2' append the extra ("options", "-c a=1 -c
// b=2"), which as the last options keyword replaces the earlier ones.
void PgAddServerSettings(PgConnectOptions* options, const std::string& settings) {
  std::string merged = CurrentOptions(*options);
  if (!merged.empty()) merged += " ";
  merged += settings;
  options->extra.emplace_back("options", merged);
}

PgConnPtr PgConnectStart(const PgConnectOptions& options, std::string* err) {
  // Refuses a password in the string before libpq sees it, so no password from the string reaches
  // the connect.
  if (!PgCheckConninfo(options.conninfo, err)) return nullptr;
  // Keywords: the connection string (expanded by libpq), then our overrides.
  std::vector<std::pair<std::string, std::string>> kv;
  kv.emplace_back("dbname", options.conninfo);
  if (!options.password.empty()) kv.emplace_back("password", options.password);
  // Extras come last so they override both the string's settings and the password.
  for (const auto& e : options.extra) kv.push_back(e);
  std::vector<const char*> keys, values;
  for (const auto& [k, v] : kv) {
    keys.push_back(k.c_str());
    values.push_back(v.c_str());
  }
  keys.push_back(nullptr);
  values.push_back(nullptr);
  // expand_dbname=1: the "dbname" value is itself a connection string whose settings apply
  // where given; keywords after it override it.
  PgConnPtr conn(PQconnectStartParams(keys.data(), values.data(), 1));
  if (conn == nullptr) {
    *err = "cannot connect to PostgreSQL: out of memory";
    return nullptr;
  }
  if (PQstatus(conn.get()) == CONNECTION_BAD) {
    *err = "cannot connect to PostgreSQL: " + PgError(conn.get());
    return nullptr;
  }
  return conn;
}

void PgConnected(PGconn* conn) {
  PQsetNoticeProcessor(conn, LogNotice, nullptr);
  PQsetnonblocking(conn, 1);
}

namespace {

// Waits up to `deadline` for `events` on the connection's socket: 1 ready, 0 timed out, -1
// failed.
int WaitSocket(PGconn* conn, short events, PgDeadline deadline) {
  const int fd = PQsocket(conn);
  if (fd < 0) return -1;
  for (;;) {
    // The time left is recomputed on each pass, so a poll interrupted by a signal (EINTR) resumes
    // with the shorter remainder.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return 0;
    pollfd p{fd, events, 0};
    // The wait is capped at 2^30 ms so that it fits poll's int timeout.
    const int n = poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), 1 << 30)));
    if (n > 0) return 1;
    if (n < 0 && errno != EINTR) return -1;
  }
}

}  // namespace

PgConnPtr PgConnect(const PgConnectOptions& options, std::string* err,
                    std::chrono::milliseconds timeout) {
  PgConnPtr conn = PgConnectStart(options, err);
  if (conn == nullptr) return nullptr;
  const PgDeadline deadline = PgDeadlineIn(timeout);
  // Polling starts as if PQconnectPoll had asked to write, as libpq's non-blocking connect
  // expects.
  PostgresPollingStatusType st = PGRES_POLLING_WRITING;
  while (st != PGRES_POLLING_OK) {
    if (st == PGRES_POLLING_FAILED) {
      *err = "cannot connect to PostgreSQL: " + PgError(conn.get());
      return nullptr;
    }
    // PQconnectPoll's last status chooses whether to wait for reading or for writing.
    const int ready = WaitSocket(conn.get(), st == PGRES_POLLING_READING ? POLLIN : POLLOUT,
                                 deadline);
    if (ready == 0) {
      *err = "cannot connect to PostgreSQL: no answer within " +
             std::to_string(timeout.count()) + " ms";
      return nullptr;
    }
    st = PQconnectPoll(conn.get());
  }
  PgConnected(conn.get());
  return conn;
}

PgResult PgAwait(PGconn* conn, PgDeadline deadline, bool* timed_out) {
  if (timed_out != nullptr) *timed_out = false;
  // Send what is still queued, reading meanwhile so that the server never waits on us.
  for (;;) {
    // PQflush returns 0 when all is sent, 1 when data remains and -1 on failure.
    const int f = PQflush(conn);
    if (f == 0) break;
    if (f < 0) return nullptr;
    const int ready = WaitSocket(conn, POLLOUT | POLLIN, deadline);
    if (ready <= 0) {
      if (timed_out != nullptr) *timed_out = ready == 0;
      return nullptr;
    }
    // Reading while the send is blocked keeps the server from stalling on a full reply buffer,
    // which would in turn stop it reading ours.
    if (PQconsumeInput(conn) == 0) return nullptr;
  }
  PgResult last;
  for (;;) {
    // PQisBusy stays true until a whole result has arrived, so PQgetResult below does not block.
    while (PQisBusy(conn)) {
      const int ready = WaitSocket(conn, POLLIN, deadline);
      if (ready <= 0) {
        if (timed_out != nullptr) *timed_out = ready == 0;
        return nullptr;
      }
      if (PQconsumeInput(conn) == 0) return nullptr;
    }
    PgResult r(PQgetResult(conn));
    if (r == nullptr) break;
    const ExecStatusType st = PQresultStatus(r.get());
    // A COPY result is handed back at once so that the caller can send or read the COPY data
    // before the statement's final result.
    if (st == PGRES_COPY_IN || st == PGRES_COPY_OUT) return r;
    last = std::move(r);
  }
  // Null when no result came or the connection broke while the results were read.
  if (last == nullptr || PQstatus(conn) != CONNECTION_OK) return nullptr;
  return last;
}

namespace {

// Holds pointers into the strings of `params`, so it must not outlive them; each parameter is sent
// as text (format 0) with its length.
struct TextParams {
  explicit TextParams(const std::vector<std::string>& params) {
    for (const std::string& p : params) {
      values.push_back(p.c_str());
      lengths.push_back(static_cast<int>(p.size()));
      formats.push_back(0);
    }
  }
  std::vector<const char*> values;
  std::vector<int> lengths;
  std::vector<int> formats;
};

}  // namespace

PgResult PgQueryWait(PGconn* conn, const char* sql, const std::vector<std::string>& params,
                     PgDeadline deadline, bool* timed_out) {
  if (timed_out != nullptr) *timed_out = false;
  TextParams p(params);
  // The final 1 asks for binary results, which PgBytes and PgInt64 read.
  if (PQsendQueryParams(conn, sql, static_cast<int>(params.size()), nullptr, p.values.data(),
                        p.lengths.data(), p.formats.data(), 1) == 0) {
    return nullptr;
  }
  return PgAwait(conn, deadline, timed_out);
}

PgResult PgPreparedWait(PGconn* conn, const char* name, const std::vector<std::string>& params,
                        PgDeadline deadline, bool* timed_out) {
  if (timed_out != nullptr) *timed_out = false;
  TextParams p(params);
  if (PQsendQueryPrepared(conn, name, static_cast<int>(params.size()), p.values.data(),
                          p.lengths.data(), p.formats.data(), 1) == 0) {
    return nullptr;
  }
  return PgAwait(conn, deadline, timed_out);
}

bool PgPutCopyWait(PGconn* conn, const char* data, int size, PgDeadline deadline) {
  for (;;) {
    // On a non-blocking connection 0 means the send buffer is full and the data was not queued, so
    // the same chunk is offered again after the wait.
    const int r = PQputCopyData(conn, data, size);
    if (r == 1) return true;
    if (r < 0) return false;
    // No room: wait until the socket takes more.
    if (WaitSocket(conn, POLLOUT, deadline) <= 0 || PQflush(conn) < 0) return false;
  }
}

bool PgEndCopyWait(PGconn* conn, const char* error, PgDeadline deadline) {
  for (;;) {
    const int r = PQputCopyEnd(conn, error);
    if (r == 1) return true;
    if (r < 0) return false;
    if (WaitSocket(conn, POLLOUT, deadline) <= 0 || PQflush(conn) < 0) return false;
  }
}

std::string PgResultError(PGconn* conn, const PGresult* r) {
  std::string e = r != nullptr ? OneLine(PQresultErrorMessage(r)) : "";
  return e.empty() ? PgError(conn) : e;
}

std::string PgError(PGconn* conn) {
  return conn != nullptr ? OneLine(PQerrorMessage(conn)) : "no connection";
}

bool PgExec(PGconn* conn, const char* sql, ExecStatusType want, std::string* err) {
  PgResult r(PQexec(conn, sql));
  if (r != nullptr && PQresultStatus(r.get()) == want) return true;
  if (err != nullptr) *err = r != nullptr ? OneLine(PQresultErrorMessage(r.get())) : PgError(conn);
  // An empty result message is replaced by the connection's own message.
  if (err != nullptr && err->empty()) *err = PgError(conn);
  return false;
}

std::string PgBytes(const PGresult* r, int row, int col) {
  if (PQgetisnull(r, row, col)) return std::string();
  // The length comes from libpq, so bytea values holding zero bytes are kept whole.
  return std::string(PQgetvalue(r, row, col), static_cast<size_t>(PQgetlength(r, row, col)));
}

int64_t PgInt64(const PGresult* r, int row, int col) {
  if (PQgetisnull(r, row, col) || PQgetlength(r, row, col) != 8) return 0;
  const auto* p = reinterpret_cast<const unsigned char*>(PQgetvalue(r, row, col));
  uint64_t v = 0;
  // Network byte order: bytes 00 00 00 00 00 00 01 2C give 300.
  for (int i = 0; i < 8; ++i) v = (v << 8) | p[i];
  return static_cast<int64_t>(v);
}

std::string PgTextArray(const std::vector<std::string>& items) {
  std::string out = "{";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out.push_back(',');
    out.push_back('"');
    for (char c : items[i]) {
      // Each item is double-quoted, with quotes and backslashes escaped: items a and x"y give
      // {"a","x\"y"}.
      if (c == '"' || c == '\\') out.push_back('\\');
      out.push_back(c);
    }
    out.push_back('"');
  }
  out.push_back('}');
  return out;
}

namespace {
template <typename T>
void PutBigEndian(std::string* out, T v) {
  using U = std::make_unsigned_t<T>;
  // Shifting the unsigned copy avoids sign extension: int16 -2 appends FF FE, and int32 258
  // appends 00 00 01 02.
  U u = static_cast<U>(v);
  for (int shift = (sizeof(T) - 1) * 8; shift >= 0; shift -= 8) {
    out->push_back(static_cast<char>((u >> shift) & 0xff));
  }
}
}  // namespace

void PgPutInt16(std::string* out, int16_t v) { PutBigEndian(out, v); }
void PgPutInt32(std::string* out, int32_t v) { PutBigEndian(out, v); }
void PgPutInt64(std::string* out, int64_t v) { PutBigEndian(out, v); }

}  // namespace kyv
