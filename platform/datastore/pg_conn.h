// Small RAII helpers over libpq shared by the PostgreSQL storage, its change feed and the
// leader election: connecting from a connection string without a password in it, owned results,
// and reading binary-format values.
#pragma once

#include <libpq-fe.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace kyv {

struct PgConnDeleter {
  void operator()(PGconn* c) const { PQfinish(c); }
};
struct PgResultDeleter {
  void operator()(PGresult* r) const { PQclear(r); }
};
using PgConnPtr = std::unique_ptr<PGconn, PgConnDeleter>;
using PgResult = std::unique_ptr<PGresult, PgResultDeleter>;

// Where and how to connect.
struct PgConnectOptions {
  // A libpq connection string ("host=... dbname=...") or URI ("postgresql://user@host/db").
  // Must not hold a password.
  std::string conninfo;
  // The password, when given apart from the connection string (e.g. read from a file). Empty:
  // libpq finds one itself (PGPASSWORD, PGPASSFILE, ~/.pgpass) if the server asks.
  std::string password;
  // Extra connection keywords (e.g. {"options", "-c search_path=s1"}); they override the
  // connection string's.
  std::vector<std::pair<std::string, std::string>> extra;
};

// Checks that `conninfo` parses and holds no password. On failure returns false and sets *err
// to a message that never repeats the password.
bool PgCheckConninfo(const std::string& conninfo, std::string* err);

// Opens a connection, waiting up to `timeout` for it (libpq's non-blocking connect, polled on
// the socket). Null with *err set on failure or time-out; the error names neither the password
// nor the connection string. The connection is left in non-blocking mode.
PgConnPtr PgConnect(const PgConnectOptions& options, std::string* err,
                    std::chrono::milliseconds timeout = std::chrono::seconds(10));

// Starts a non-blocking connect (PQconnectStartParams); the caller drives it with PQconnectPoll
// on the socket. Null with *err set when it cannot even start.
PgConnPtr PgConnectStart(const PgConnectOptions& options, std::string* err);

// Finishes a connection that PQconnectPoll reported ready: non-blocking mode, notices logged.
void PgConnected(PGconn* conn);

// Adds server settings ("-c name=value ...") to the connection's `options` keyword, after those
// the connection string and `options->extra` already give, so that both apply.
void PgAddServerSettings(PgConnectOptions* options, const std::string& settings);

// The time left until `deadline`, for waits on a connection.
using PgDeadline = std::chrono::steady_clock::time_point;
inline PgDeadline PgDeadlineIn(std::chrono::milliseconds d) {
  return std::chrono::steady_clock::now() + d;
}

// Waits until the statement sent on `conn` has answered, flushing what is still to be sent, and
// returns its last result (the first, for a COPY). Null when the connection failed or `deadline`
// passed first (*timed_out tells which); the connection is then unusable mid-statement. The
// calling thread blocks up to the deadline.
PgResult PgAwait(PGconn* conn, PgDeadline deadline, bool* timed_out = nullptr);

// Sends `sql` with text parameters (binary results) and waits as PgAwait does.
PgResult PgQueryWait(PGconn* conn, const char* sql, const std::vector<std::string>& params,
                     PgDeadline deadline, bool* timed_out = nullptr);
// The same for a prepared statement.
PgResult PgPreparedWait(PGconn* conn, const char* name, const std::vector<std::string>& params,
                        PgDeadline deadline, bool* timed_out = nullptr);
// Queues COPY data on a non-blocking connection, waiting for room up to `deadline`. False when
// the connection failed or the deadline passed.
bool PgPutCopyWait(PGconn* conn, const char* data, int size, PgDeadline deadline);
// Ends a COPY (with an error message to abort it, or null), waiting as PgPutCopyWait does.
bool PgEndCopyWait(PGconn* conn, const char* error, PgDeadline deadline);

// True when `r` holds rows or a command's success.
inline bool PgOk(const PGresult* r) {
  const ExecStatusType st = PQresultStatus(r);
  return r != nullptr && (st == PGRES_TUPLES_OK || st == PGRES_COMMAND_OK);
}
// The error of a failed result, or of the connection when there is no result; one line.
std::string PgResultError(PGconn* conn, const PGresult* r);

// The connection's last error, one line.
std::string PgError(PGconn* conn);

// Runs `sql` without parameters; true when the status is `want`. On failure *err (if not null)
// holds the server's message.
bool PgExec(PGconn* conn, const char* sql, ExecStatusType want = PGRES_COMMAND_OK,
            std::string* err = nullptr);

// A value of a binary-format result: the raw bytes (text and bytea alike), "" for NULL.
std::string PgBytes(const PGresult* r, int row, int col);
// A binary-format int8 value; 0 for NULL or a value of another size.
int64_t PgInt64(const PGresult* r, int row, int col);

// A text[] parameter value (text format: every item quoted) holding `items`.
std::string PgTextArray(const std::vector<std::string>& items);

// Appends big-endian integers (the binary COPY and wire formats).
void PgPutInt16(std::string* out, int16_t v);
void PgPutInt32(std::string* out, int32_t v);
void PgPutInt64(std::string* out, int64_t v);

}  // namespace kyv
