// Small RAII helpers over libpq shared by the PostgreSQL storage, its change feed and the
// leader election: connecting from a connection string without a password in it, owned results,
// and reading binary-format values.
#pragma once

#include <libpq-fe.h>

#include <boost/asio/posix/stream_descriptor.hpp>

#include <cstdint>
#include <functional>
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

// Opens a blocking connection (connect_timeout 10 s unless the string sets one). Null with *err
// set on failure; the error names neither the password nor the connection string.
PgConnPtr PgConnect(const PgConnectOptions& options, std::string* err);

// The connection's last error, one line.
std::string PgError(PGconn* conn);

// Runs `sql` without parameters; true when the status is `want`. On failure *err (if not null)
// holds the server's message.
bool PgExec(PGconn* conn, const char* sql, ExecStatusType want = PGRES_COMMAND_OK,
            std::string* err = nullptr);

// Runs a prepared statement with text parameters, asking for binary results.
PgResult PgExecPrepared(PGconn* conn, const char* name, const std::vector<std::string>& params);

// Prepares `sql` as `name`. False with *err set on failure.
bool PgPrepare(PGconn* conn, const char* name, const char* sql, int nparams, std::string* err);

// A value of a binary-format result: the raw bytes (text and bytea alike), "" for NULL.
std::string PgBytes(const PGresult* r, int row, int col);
// A binary-format int8 value; 0 for NULL or a value of another size.
int64_t PgInt64(const PGresult* r, int row, int col);

// Waits on the socket's I/O context until the connection's socket is readable, then runs
// `on_readable`, unless the wait failed or `alive` has expired (its owner is gone). One wait:
// call again to keep watching.
void PgWaitReadable(boost::asio::posix::stream_descriptor* socket, std::weak_ptr<char> alive,
                    std::function<void()> on_readable);

// Appends big-endian integers (the binary COPY and wire formats).
void PgPutInt16(std::string* out, int16_t v);
void PgPutInt32(std::string* out, int32_t v);
void PgPutInt64(std::string* out, int64_t v);

}  // namespace kyv
