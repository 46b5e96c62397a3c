#include "platform/datastore/postgres_storage.h"

#include <glog/logging.h>

#include <algorithm>
#include <boost/asio/post.hpp>
#include <random>
#include <unordered_map>

#include "platform/datastore/postgres_async_conn.h"

namespace kyv {

namespace {

// Serialises schema creation between hosts that start together.
constexpr const char kSetupLock[] = "kyv_schema_setup";

// Change log entries older than ten minutes (kyv_prune) are pruned every so many commits; a
// feed that missed pruned ones rereads every watched table instead.
constexpr uint64_t kPruneEveryCommits = 256;

// Rows of one COPY are sent in chunks of about this size.
constexpr size_t kCopyChunk = 1 << 20;

// Waits for a connection: at Open and, without an I/O context, on the next call after a loss.
constexpr std::chrono::milliseconds kConnectWait{10000};
// With an I/O context, a connection found closed (not silent) is reopened at once if that takes
// no longer than this; otherwise in the background.
constexpr std::chrono::milliseconds kQuickReconnect{500};
// Background reconnects: the wait for one attempt, and the backoff between attempts.
constexpr std::chrono::milliseconds kBackgroundConnectWait{5000};
constexpr std::chrono::milliseconds kFirstBackoff{250};
constexpr std::chrono::milliseconds kMaxBackoff{4000};
// Schema creation may wait for another host's; it runs once per process.
constexpr std::chrono::milliseconds kSetupWait{60000};
// A commit may wait this much longer per record than a read.
constexpr std::chrono::microseconds kCommitTimePerOp{200};

// Version 2 added the leadership epoch, the epochs in the change log and the parts of an
// object its last write carried; a version 1 schema is upgraded in place.
constexpr const char kCreateTables[] =
    "CREATE TABLE IF NOT EXISTS kyv_objects("
    " tbl text COLLATE \"C\" NOT NULL, key text COLLATE \"C\" NOT NULL,"
    " cfg_type text NOT NULL, cfg bytea NOT NULL, rt_type text NOT NULL, rt bytea NOT NULL,"
    " wtime bigint NOT NULL, mor text COLLATE \"C\", PRIMARY KEY(tbl, key));"
    "ALTER TABLE kyv_objects ADD COLUMN IF NOT EXISTS parts smallint NOT NULL DEFAULT 7;"
    "CREATE INDEX IF NOT EXISTS kyv_objects_mor ON kyv_objects(tbl, mor, key)"
    " WHERE mor IS NOT NULL;"
    // One row per commit: the (table, key) pairs it wrote or deleted, as two parallel arrays;
    // the leader epoch the committer claimed (0: not leading) and the one current at commit.
    "CREATE TABLE IF NOT EXISTS kyv_changes("
    " seq bigserial PRIMARY KEY, origin text NOT NULL, tbls text[] NOT NULL,"
    " keys text[] NOT NULL, at timestamptz NOT NULL DEFAULT now());"
    "ALTER TABLE kyv_changes ADD COLUMN IF NOT EXISTS epoch bigint NOT NULL DEFAULT 0,"
    " ADD COLUMN IF NOT EXISTS cur_epoch bigint NOT NULL DEFAULT 0;"
    // The leadership epoch: raised by each host in the statement that makes it leader.
    "CREATE TABLE IF NOT EXISTS kyv_leader("
    " id smallint PRIMARY KEY CHECK (id = 1), epoch bigint NOT NULL, holder text NOT NULL,"
    " since timestamptz);"
    "INSERT INTO kyv_leader VALUES (1, 0, '', NULL) ON CONFLICT DO NOTHING;"
    "INSERT INTO kyv_meta VALUES('pruned_through', 0) ON CONFLICT DO NOTHING;";

// One session's staging table for a batch: filled by COPY, emptied at each commit.
constexpr const char kCreateBatch[] =
    "CREATE TEMP TABLE IF NOT EXISTS kyv_batch("
    " del boolean NOT NULL, tbl text COLLATE \"C\" NOT NULL, key text COLLATE \"C\" NOT NULL,"
    " cfg_type text NOT NULL, cfg bytea NOT NULL, rt_type text NOT NULL, rt bytea NOT NULL,"
    " wtime bigint NOT NULL, mor text COLLATE \"C\", parts smallint NOT NULL)"
    " ON COMMIT DELETE ROWS";

constexpr const char kCopyBatch[] =
    "COPY pg_temp.kyv_batch(del, tbl, key, cfg_type, cfg, rt_type, rt, wtime, mor, parts)"
    " FROM STDIN (FORMAT binary)";

struct Statement {
  const char* name;
  const char* sql;
  int nparams;
};

constexpr Statement kStatements[] = {
    {"kyv_get",
     "SELECT cfg_type, cfg, rt_type, rt, wtime, mor FROM kyv_objects WHERE tbl = $1 AND key = $2",
     2},
    {"kyv_list", "SELECT key, wtime FROM kyv_objects WHERE tbl = $1 ORDER BY key", 1},
    {"kyv_lookup", "SELECT key FROM kyv_objects WHERE tbl = $1 AND mor = $2 ORDER BY key LIMIT 1",
     2},
    // Held to the commit: no host can raise the epoch (become leader) until it ends.
    {"kyv_fence", "SELECT epoch FROM kyv_leader WHERE id = 1 FOR SHARE", 0},
    {"kyv_clear",
     "DELETE FROM kyv_objects o USING pg_temp.kyv_batch b"
     " WHERE b.del AND o.tbl = b.tbl AND o.key = b.key",
     0},
    // A put writes the parts it names and keeps the others as stored, so that writers of the
    // two halves of one object never undo each other; two hosts creating one key at once both
    // succeed (the second updates).
    {"kyv_upsert",
     "INSERT INTO kyv_objects AS o(tbl, key, cfg_type, cfg, rt_type, rt, wtime, mor, parts)"
     " SELECT tbl, key, cfg_type, cfg, rt_type, rt, wtime, mor, parts FROM pg_temp.kyv_batch"
     " WHERE NOT del ON CONFLICT (tbl, key) DO UPDATE SET"
     " cfg_type = CASE WHEN EXCLUDED.parts & 1 <> 0 THEN EXCLUDED.cfg_type ELSE o.cfg_type END,"
     " cfg = CASE WHEN EXCLUDED.parts & 1 <> 0 THEN EXCLUDED.cfg ELSE o.cfg END,"
     " rt_type = CASE WHEN EXCLUDED.parts & 2 <> 0 THEN EXCLUDED.rt_type ELSE o.rt_type END,"
     " rt = CASE WHEN EXCLUDED.parts & 2 <> 0 THEN EXCLUDED.rt ELSE o.rt END,"
     " mor = CASE WHEN EXCLUDED.parts & 4 <> 0 THEN EXCLUDED.mor ELSE o.mor END,"
     " wtime = EXCLUDED.wtime, parts = EXCLUDED.parts",
     0},
    // Held to the commit, so change log sequence numbers are committed in their order.
    {"kyv_order", "SELECT pg_advisory_xact_lock(hashtextextended($1, 0))", 1},
    // The log row, and the transaction's id for asking its outcome if the link drops at COMMIT.
    {"kyv_log",
     "WITH ins AS (INSERT INTO kyv_changes(origin, tbls, keys, epoch, cur_epoch)"
     " SELECT $1, array_agg(tbl), array_agg(key), $3::bigint,"
     " (SELECT epoch FROM kyv_leader WHERE id = 1) FROM pg_temp.kyv_batch RETURNING seq)"
     " SELECT seq, pg_current_xact_id()::text, pg_notify($2, seq::text) FROM ins",
     3},
    {"kyv_outcome", "SELECT pg_xact_status($1::xid8)", 1},
    // Drops old change log entries and remembers the newest one dropped.
    {"kyv_prune",
     "WITH d AS (DELETE FROM kyv_changes WHERE at < now() - interval '10 minutes'"
     " RETURNING seq) UPDATE kyv_meta SET value = greatest(value, (SELECT max(seq) FROM d))"
     " WHERE name = 'pruned_through' AND EXISTS (SELECT 1 FROM d)",
     0},
};

std::string RandomOrigin() {
  std::random_device rd;
  static const char kHex[] = "0123456789abcdef";
  std::string s;
  for (int i = 0; i < 4; ++i) {
    uint32_t v = rd();
    for (int j = 0; j < 8; ++j, v >>= 4) s.push_back(kHex[v & 0xf]);
  }
  return s;
}

bool HasNul(const std::string& s) { return s.find('\0') != std::string::npos; }

void PutField(std::string* out, const std::string& v) {
  PgPutInt32(out, static_cast<int32_t>(v.size()));
  out->append(v);
}

// Runs `sql` (one or more statements, no parameters) up to `deadline`.
bool Exec(PGconn* c, const char* sql, PgDeadline deadline, std::string* err) {
  if (PQsendQuery(c, sql) == 0) {
    *err = PgError(c);
    return false;
  }
  bool timed_out = false;
  PgResult r = PgAwait(c, deadline, &timed_out);
  if (PgOk(r.get())) return true;
  *err = timed_out ? "no answer from the server" : PgResultError(c, r.get());
  return false;
}

// The ops of a batch with one op per key, the later op's parts over the earlier's.
std::vector<WriteOp> MergeByKey(const std::vector<WriteOp>& batch) {
  std::vector<WriteOp> ops;
  ops.reserve(batch.size());
  std::unordered_map<std::string, size_t> at;
  at.reserve(batch.size());
  for (const WriteOp& op : batch) {
    std::string id = op.table;
    id.push_back('\0');
    id += op.key;
    auto [it, fresh] = at.emplace(std::move(id), ops.size());
    if (fresh) {
      ops.push_back(op);
      continue;
    }
    WriteOp& m = ops[it->second];
    if (op.kind == WriteOp::kDelete || m.kind == WriteOp::kDelete) {
      // A deletion ends what came before; a put after a deletion makes the whole object.
      const bool recreated = m.kind == WriteOp::kDelete;
      m = op;
      if (recreated && op.kind == WriteOp::kPut) m.parts = WriteOp::kAllParts;
      continue;
    }
    if (op.parts & WriteOp::kConfig) {
      m.object.cfg_type = op.object.cfg_type;
      m.object.cfg_bytes = op.object.cfg_bytes;
    }
    if (op.parts & WriteOp::kRuntime) {
      m.object.rt_type = op.object.rt_type;
      m.object.rt_bytes = op.object.rt_bytes;
    }
    if (op.parts & WriteOp::kIndexValue) m.object.managed_object_id = op.object.managed_object_id;
    m.object.write_time = op.object.write_time;
    m.parts |= op.parts;
  }
  return ops;
}

}  // namespace

PgSchemaNames PgSchemaNames::For(const std::string& schema) {
  PgSchemaNames n;
  n.schema = schema;
  n.channel = "kyv_changes:" + schema;
  n.change_lock = "kyv_change_order:" + schema;
  n.leader_lock = "kyv_leader:" + schema;
  return n;
}

PgClusterTimes PgClusterTimes::For(std::chrono::seconds failover) {
  using std::chrono::milliseconds;
  PgClusterTimes t;
  t.failover = std::max<milliseconds>(failover, std::chrono::seconds(4));
  t.poll = std::chrono::seconds(1);
  t.server_idle = t.failover - 2 * t.poll;
  t.lease = t.server_idle / 4;
  return t;
}

PostgresStorage::PostgresStorage() : alive_(std::make_shared<char>(0)) {}

std::unique_ptr<PostgresStorage> PostgresStorage::Open(const PgConnectOptions& options,
                                                       std::string* err,
                                                       const PgClusterTimes& times) {
  std::unique_ptr<PostgresStorage> s(new PostgresStorage());
  s->options_ = options;
  s->times_ = times;
  s->origin_ = RandomOrigin();
  s->options_.extra.emplace_back("client_encoding", "UTF8");
  // A link that goes silent fails what waits on it within the lease, and the server rolls back
  // a transaction this process left open (so that it holds nothing another host waits for).
  const int64_t lease_ms = times.lease.count();
  s->options_.extra.emplace_back("keepalives", "1");
  s->options_.extra.emplace_back("keepalives_idle", "1");
  s->options_.extra.emplace_back("keepalives_interval", "1");
  s->options_.extra.emplace_back("keepalives_count",
                                 std::to_string(std::max<int64_t>(1, lease_ms / 1000)));
  s->options_.extra.emplace_back("tcp_user_timeout", std::to_string(lease_ms));
  PgAddServerSettings(&s->options_, "-c idle_in_transaction_session_timeout=" +
                                        std::to_string(times.server_idle.count()));
  std::string local_err;
  if (!s->Connect(kConnectWait, &local_err)) {
    LOG(ERROR) << "datastore: cannot open the PostgreSQL datastore: " << local_err;
    if (err != nullptr) *err = local_err;
    return nullptr;
  }
  return s;
}

PostgresStorage::~PostgresStorage() { alive_.reset(); }

int PostgresStorage::backend_pid() const { return conn_ ? PQbackendPID(conn_.get()) : 0; }

void PostgresStorage::AttachIo(boost::asio::io_context* io) {
  io_ = io;
  retry_timer_ = std::make_unique<boost::asio::steady_timer>(*io);
}

bool PostgresStorage::Connect(std::chrono::milliseconds wait, std::string* err) {
  conn_ = PgConnect(options_, err, wait);
  if (conn_ == nullptr) return false;
  if (!set_up_) {
    PgResult r = PgQueryWait(conn_.get(), "SELECT current_schema()", {}, ReadDeadline());
    if (!PgOk(r.get()) || PQntuples(r.get()) != 1) {
      *err = "cannot read the current schema: " + PgResultError(conn_.get(), r.get());
      conn_.reset();
      return false;
    }
    if (PQgetisnull(r.get(), 0, 0)) {
      *err = "the search_path of the PostgreSQL connection names no existing schema";
      conn_.reset();
      return false;
    }
    names_ = PgSchemaNames::For(PgBytes(r.get(), 0, 0));
    if (!Setup(err)) {
      conn_.reset();
      return false;
    }
    set_up_ = true;
  }
  // A reconnect prepares only; if the tables went away meanwhile (a database recreated), they
  // are set up again.
  if (!Prepare(err) && (PQstatus(conn_.get()) != CONNECTION_OK || !Setup(err) || !Prepare(err))) {
    conn_.reset();
    return false;
  }
  return true;
}

bool PostgresStorage::Setup(std::string* err) {
  PGconn* c = conn_.get();
  const PgDeadline deadline = PgDeadlineIn(kSetupWait);
  const std::string lock = std::string("BEGIN; SELECT pg_advisory_xact_lock(hashtextextended('") +
                           kSetupLock +
                           "', 0)); CREATE TABLE IF NOT EXISTS kyv_meta("
                           " name text PRIMARY KEY, value bigint NOT NULL)";
  bool ok = Exec(c, lock.c_str(), deadline, err);
  if (ok) {
    PgResult r =
        PgQueryWait(c, "SELECT value FROM kyv_meta WHERE name = 'schema_version'", {}, deadline);
    if (!PgOk(r.get())) {
      *err = "cannot read the schema version: " + PgResultError(c, r.get());
      ok = false;
    } else if (PQntuples(r.get()) == 1) {
      const long long found = PgInt64(r.get(), 0, 0);
      if (found > kPgSchemaVersion) {
        *err = "the datastore's schema version " + std::to_string(found) +
               " is newer than this program's (" + std::to_string(kPgSchemaVersion) +
               "); run a newer hearthd";
        ok = false;
      }
    }
  }
  const std::string version = "INSERT INTO kyv_meta VALUES('schema_version', " +
                              std::to_string(kPgSchemaVersion) +
                              ") ON CONFLICT (name) DO UPDATE SET value = EXCLUDED.value";
  ok = ok && Exec(c, kCreateTables, deadline, err) && Exec(c, version.c_str(), deadline, err) &&
       Exec(c, "COMMIT", deadline, err);
  if (!ok && PQstatus(c) == CONNECTION_OK && PQtransactionStatus(c) != PQTRANS_IDLE) {
    std::string ignored;
    Exec(c, "ROLLBACK", PgDeadlineIn(statement_timeout_), &ignored);
  }
  return ok;
}

bool PostgresStorage::Prepare(std::string* err) {
  PGconn* c = conn_.get();
  const PgDeadline deadline = ReadDeadline();
  if (!Exec(c, kCreateBatch, deadline, err)) return false;
  for (const Statement& s : kStatements) {
    if (PQsendPrepare(c, s.name, s.sql, s.nparams, nullptr) == 0) {
      *err = std::string("cannot prepare ") + s.name + ": " + PgError(c);
      return false;
    }
    PgResult r = PgAwait(c, deadline);
    if (!PgOk(r.get())) {
      *err = std::string("cannot prepare ") + s.name + ": " + PgResultError(c, r.get());
      return false;
    }
  }
  return true;
}

bool PostgresStorage::EnsureConnected() {
  if (conn_ != nullptr && PQstatus(conn_.get()) == CONNECTION_OK) return true;
  conn_.reset();
  if (io_ != nullptr) {
    // Reopened in the background; calls fail until it is back.
    ReconnectLater();
    return false;
  }
  LOG(WARNING) << "datastore: reconnecting to PostgreSQL";
  std::string err;
  if (!Connect(kConnectWait, &err)) {
    LOG(ERROR) << "datastore: cannot reconnect to PostgreSQL: " << err;
    return false;
  }
  LOG(INFO) << "datastore: reconnected to PostgreSQL";
  return true;
}

void PostgresStorage::Dropped(bool timed_out) {
  conn_.reset();
  // A link that stopped answering is left to the background (or to the next call).
  if (timed_out) return ReconnectLater();
  if (io_ != nullptr && (reconnecting_ != nullptr || backoff_.count() > 0)) return;
  // Closed by the server or the peer (a restart, a session ended): try at once; briefly when
  // an I/O context waits on this thread.
  std::string err;
  if (Connect(io_ != nullptr ? kQuickReconnect : kConnectWait, &err)) {
    LOG(INFO) << "datastore: reconnected to PostgreSQL";
    return;
  }
  LOG(WARNING) << "datastore: cannot reconnect to PostgreSQL: " << err;
  ReconnectLater();
}

void PostgresStorage::ReconnectLater() {
  if (io_ == nullptr || reconnecting_ != nullptr || conn_ != nullptr) return;
  if (!down_logged_) {
    LOG(WARNING) << "datastore: the PostgreSQL connection is down; reconnecting in the background";
    down_logged_ = true;
  }
  backoff_ = backoff_.count() == 0 ? kFirstBackoff : std::min(backoff_ * 2, kMaxBackoff);
  // A placeholder marks the attempt as pending until the timer fires.
  reconnecting_ = std::make_unique<PostgresAsyncConn>(io_);
  std::weak_ptr<char> alive = alive_;
  retry_timer_->expires_after(backoff_);
  retry_timer_->async_wait([this, alive](const boost::system::error_code& ec) {
    if (ec || alive.lock() == nullptr) return;
    ReconnectNow();
  });
}

void PostgresStorage::ReconnectNow() {
  std::weak_ptr<char> alive = alive_;
  reconnecting_->Connect(options_, kBackgroundConnectWait, [this, alive](const std::string& err) {
    if (alive.lock() == nullptr) return;
    // The connection object is dropped once this callback has returned.
    std::shared_ptr<PostgresAsyncConn> done(std::move(reconnecting_));
    boost::asio::post(*io_, [done] {});
    std::string prepare_err = err;
    if (err.empty()) {
      conn_ = done->Release();
      if (!Prepare(&prepare_err) && (PQstatus(conn_.get()) != CONNECTION_OK ||
                                     !Setup(&prepare_err) || !Prepare(&prepare_err))) {
        conn_.reset();
      }
    }
    if (conn_ == nullptr) {
      VLOG(1) << "datastore: reconnect failed: " << prepare_err;
      return ReconnectLater();
    }
    LOG(INFO) << "datastore: reconnected to PostgreSQL";
    backoff_ = std::chrono::milliseconds(0);
    down_logged_ = false;
  });
}

PgResult PostgresStorage::Read(const char* name, const std::vector<std::string>& params) {
  if (!EnsureConnected()) return nullptr;
  bool timed_out = false;
  PgResult r = PgPreparedWait(conn_.get(), name, params, ReadDeadline(), &timed_out);
  // A connection found dead is reopened once and the read repeated (reads are safe to repeat).
  if (r == nullptr) {
    Dropped(timed_out);
    if (!timed_out && conn_ != nullptr) {
      r = PgPreparedWait(conn_.get(), name, params, ReadDeadline(), &timed_out);
      if (r == nullptr) Dropped(timed_out);
    }
  }
  if (!PgOk(r.get())) {
    LOG(ERROR) << "datastore: " << name << " failed: "
               << (r != nullptr ? PgResultError(conn_.get(), r.get())
                   : timed_out  ? std::string("no answer from the server")
                                : std::string("connection lost"));
    return nullptr;
  }
  return r;
}

Syserr PostgresStorage::Get(const std::string& table, const std::string& key, StoredObject* out) {
  if (HasNul(table) || HasNul(key)) return SYSERR_DB_OBJ_NOT_FOUND;  // never stored
  PgResult r = Read("kyv_get", {table, key});
  if (r == nullptr) return SYSERR_DB_FAILURE;
  if (PQntuples(r.get()) == 0) return SYSERR_DB_OBJ_NOT_FOUND;
  out->cfg_type = PgBytes(r.get(), 0, 0);
  out->cfg_bytes = PgBytes(r.get(), 0, 1);
  out->rt_type = PgBytes(r.get(), 0, 2);
  out->rt_bytes = PgBytes(r.get(), 0, 3);
  out->write_time = PgInt64(r.get(), 0, 4);
  out->managed_object_id = PgBytes(r.get(), 0, 5);
  return SYSERR_SUCCESS;
}

Syserr PostgresStorage::ListKeys(const std::string& table, std::vector<KeyTime>* out) {
  out->clear();
  if (HasNul(table)) return SYSERR_SUCCESS;
  PgResult r = Read("kyv_list", {table});
  if (r == nullptr) return SYSERR_DB_FAILURE;
  const int n = PQntuples(r.get());
  out->reserve(n);
  for (int i = 0; i < n; ++i) out->push_back({PgBytes(r.get(), i, 0), PgInt64(r.get(), i, 1)});
  return SYSERR_SUCCESS;
}

Syserr PostgresStorage::LookupManagedObjectId(const std::string& table, const std::string& value,
                                              std::string* key) {
  if (value.empty() || HasNul(table) || HasNul(value)) return SYSERR_DB_OBJ_NOT_FOUND;
  PgResult r = Read("kyv_lookup", {table, value});
  if (r == nullptr) return SYSERR_DB_FAILURE;
  if (PQntuples(r.get()) == 0) return SYSERR_DB_OBJ_NOT_FOUND;
  *key = PgBytes(r.get(), 0, 0);
  return SYSERR_SUCCESS;
}

Syserr PostgresStorage::Apply(const std::vector<WriteOp>& batch) {
  if (batch.empty()) return SYSERR_SUCCESS;
  if (!EnsureConnected()) return SYSERR_DB_TXN_FAILURE;
  const PgDeadline deadline =
      ReadDeadline() + std::chrono::duration_cast<std::chrono::milliseconds>(
                           kCommitTimePerOp * static_cast<int64_t>(batch.size()));
  // A connection that died while idle fails at BEGIN, before anything was sent: reopen and
  // try once more.
  bool timed_out = false;
  PgResult begun = PgQueryWait(conn_.get(), "BEGIN", {}, deadline, &timed_out);
  if (begun == nullptr) {
    Dropped(timed_out);
    if (!timed_out && conn_ != nullptr) {
      begun = PgQueryWait(conn_.get(), "BEGIN", {}, deadline, &timed_out);
      if (begun == nullptr) Dropped(timed_out);
    }
  }
  if (!PgOk(begun.get())) {
    LOG(ERROR) << "datastore: cannot begin a transaction: "
               << (conn_ != nullptr ? PgResultError(conn_.get(), begun.get())
                                    : std::string("no connection"));
    return SYSERR_DB_TXN_FAILURE;
  }
  std::string err;
  switch (WriteBatch(batch, deadline, &err)) {
    case Outcome::kApplied:
      if (++commits_ % kPruneEveryCommits == 0) PruneChangeLog();
      return SYSERR_SUCCESS;
    case Outcome::kFenced:
      return SYSERR_DB_TXN_FAILURE;
    case Outcome::kUnknown:
      LOG(ERROR) << "datastore: commit of " << batch.size() << " changes: " << err;
      return SYSERR_DB_TXN_FAILURE;
    case Outcome::kFailed:
      break;
  }
  LOG(ERROR) << "datastore: commit of " << batch.size() << " changes failed: " << err;
  if (conn_ != nullptr && PQstatus(conn_.get()) == CONNECTION_OK &&
      PQtransactionStatus(conn_.get()) != PQTRANS_IDLE) {
    std::string ignored;
    if (!Exec(conn_.get(), "ROLLBACK", ReadDeadline(), &ignored)) Dropped(true);
  }
  return SYSERR_DB_TXN_FAILURE;
}

PostgresStorage::Outcome PostgresStorage::WriteBatch(const std::vector<WriteOp>& batch,
                                                     PgDeadline deadline, std::string* err) {
  const std::vector<WriteOp> ops = MergeByKey(batch);
  int done = 0;
  if (leader_epoch_ != 0 && fencing_) {
    PgResult r;
    // The fence statement is not one of the hook's steps.
    if (!Step(nullptr, "kyv_fence", {}, deadline, err, &r)) return Outcome::kFailed;
    const int64_t current = PQntuples(r.get()) == 1 ? PgInt64(r.get(), 0, 0) : -1;
    if (current != leader_epoch_) {
      *err = "leadership moved to epoch " + std::to_string(current);
      LOG(ERROR) << "datastore: commit refused: this host led under epoch " << leader_epoch_
                 << " and the cluster's leadership epoch is now " << current;
      std::string ignored;
      if (!Exec(conn_.get(), "ROLLBACK", ReadDeadline(), &ignored)) Dropped(true);
      if (on_fenced_) {
        if (io_ != nullptr) {
          std::weak_ptr<char> alive = alive_;
          boost::asio::post(*io_, [this, alive, current] {
            if (alive.lock() != nullptr && on_fenced_) on_fenced_(current);
          });
        } else {
          on_fenced_(current);
        }
      }
      return Outcome::kFenced;
    }
  }
  PgResult logged;
  if (!CopyBatch(ops, deadline, err) || !Step(&done, "kyv_clear", {}, deadline, err) ||
      !Step(&done, "kyv_upsert", {}, deadline, err) ||
      !Step(&done, "kyv_order", {names_.change_lock}, deadline, err) ||
      !Step(&done, "kyv_log", {origin_, names_.channel, std::to_string(leader_epoch_)}, deadline,
            err, &logged)) {
    return Outcome::kFailed;
  }
  const int64_t seq = PQntuples(logged.get()) == 1 ? PgInt64(logged.get(), 0, 0) : 0;
  const std::string xid = PQntuples(logged.get()) == 1 ? PgBytes(logged.get(), 0, 1) : "";
  PGconn* c = conn_.get();
  if (PQsendQuery(c, "COMMIT") == 0) {
    *err = "COMMIT: " + PgError(c);
    Dropped(false);
    return Outcome::kFailed;  // nothing was sent
  }
  if (write_hook_) write_hook_(5);
  bool timed_out = false;
  PgResult r = PgAwait(c, deadline, &timed_out);
  if (r != nullptr) {
    if (PgOk(r.get())) return Outcome::kApplied;
    *err = "COMMIT: " + PgResultError(c, r.get());
    return Outcome::kFailed;
  }
  // COMMIT was sent and no answer came: it may or may not have landed.
  Dropped(timed_out);
  const Outcome outcome = skip_resolution_ ? Outcome::kUnknown : Resolve(xid);
  if (outcome == Outcome::kApplied) {
    LOG(WARNING) << "datastore: the connection dropped at COMMIT; the commit (change " << seq
                 << ") landed";
  } else if (outcome == Outcome::kFailed) {
    *err = "the connection dropped at COMMIT; the commit did not land";
  } else {
    unresolved_.insert(seq);
    *err = "the connection dropped at COMMIT and its outcome is unknown (change " +
           std::to_string(seq) + "); the change feed tells this host's listeners if it landed";
  }
  return outcome;
}

PostgresStorage::Outcome PostgresStorage::Resolve(const std::string& xid) {
  if (xid.empty()) return Outcome::kUnknown;
  if (conn_ == nullptr && io_ == nullptr) {
    std::string err;
    if (!Connect(kQuickReconnect, &err)) return Outcome::kUnknown;
  }
  if (conn_ == nullptr) return Outcome::kUnknown;
  bool timed_out = false;
  PgResult r = PgPreparedWait(conn_.get(), "kyv_outcome", {xid}, ReadDeadline(), &timed_out);
  if (r == nullptr) {
    Dropped(timed_out);
    return Outcome::kUnknown;
  }
  if (!PgOk(r.get()) || PQntuples(r.get()) != 1) return Outcome::kUnknown;
  const std::string status = PgBytes(r.get(), 0, 0);
  if (status == "committed") return Outcome::kApplied;
  if (status == "aborted") return Outcome::kFailed;
  return Outcome::kUnknown;  // still in progress (its COMMIT may yet arrive), or forgotten
}

bool PostgresStorage::TakeUnresolved(int64_t seq) { return unresolved_.erase(seq) != 0; }

void PostgresStorage::ForgetUnresolvedThrough(int64_t seq, bool reread) {
  while (!unresolved_.empty() && *unresolved_.begin() <= seq) {
    if (!reread) {
      LOG(WARNING) << "datastore: the commit of unknown outcome (change " << *unresolved_.begin()
                   << ") did not land";
    }
    unresolved_.erase(unresolved_.begin());
  }
}

bool PostgresStorage::Step(int* done, const char* name, const std::vector<std::string>& params,
                           PgDeadline deadline, std::string* err, PgResult* out) {
  bool timed_out = false;
  PgResult r = PgPreparedWait(conn_.get(), name, params, deadline, &timed_out);
  if (!PgOk(r.get())) {
    *err = std::string(name) + ": " +
           (r != nullptr ? PgResultError(conn_.get(), r.get())
            : timed_out  ? std::string("no answer from the server")
                         : PgError(conn_.get()));
    if (r == nullptr) Dropped(timed_out);
    return false;
  }
  if (out != nullptr) *out = std::move(r);
  if (done == nullptr) return true;
  ++*done;
  if (write_hook_ && !write_hook_(*done)) {
    *err = "write hook failed the batch after " + std::to_string(*done) + " statements";
    return false;
  }
  return true;
}

bool PostgresStorage::CopyBatch(const std::vector<WriteOp>& ops, PgDeadline deadline,
                                std::string* err) {
  PGconn* c = conn_.get();
  {
    bool timed_out = false;
    PgResult r = PQsendQuery(c, kCopyBatch) != 0 ? PgAwait(c, deadline, &timed_out) : nullptr;
    if (PQresultStatus(r.get()) != PGRES_COPY_IN) {
      *err = "COPY: " + PgResultError(c, r.get());
      if (r == nullptr) Dropped(timed_out);
      return false;
    }
  }
  static const char kSignature[] = "PGCOPY\n\377\r\n";  // and the terminating NUL: 11 bytes
  std::string buf(kSignature, sizeof(kSignature));
  PgPutInt32(&buf, 0);  // flags
  PgPutInt32(&buf, 0);  // header extension length
  bool sent = true;
  for (const WriteOp& op : ops) {
    const bool del = op.kind == WriteOp::kDelete;
    const StoredObject& o = op.object;
    static const std::string kEmpty;
    PgPutInt16(&buf, 10);
    PgPutInt32(&buf, 1);
    buf.push_back(del ? 1 : 0);
    PutField(&buf, op.table);
    PutField(&buf, op.key);
    PutField(&buf, del ? kEmpty : o.cfg_type);
    PutField(&buf, del ? kEmpty : o.cfg_bytes);
    PutField(&buf, del ? kEmpty : o.rt_type);
    PutField(&buf, del ? kEmpty : o.rt_bytes);
    PgPutInt32(&buf, 8);
    PgPutInt64(&buf, del ? 0 : o.write_time);
    if (del || o.managed_object_id.empty()) {
      PgPutInt32(&buf, -1);
    } else {
      PutField(&buf, o.managed_object_id);
    }
    PgPutInt32(&buf, 2);
    PgPutInt16(&buf, static_cast<int16_t>(del ? 0 : op.parts));
    if (buf.size() >= kCopyChunk) {
      sent = PgPutCopyWait(c, buf.data(), static_cast<int>(buf.size()), deadline);
      buf.clear();
      if (!sent) break;
    }
  }
  PgPutInt16(&buf, -1);  // trailer
  if (sent) sent = PgPutCopyWait(c, buf.data(), static_cast<int>(buf.size()), deadline);
  // End the copy in every case, so the connection leaves the COPY state.
  const bool ended = PgEndCopyWait(c, sent ? nullptr : "client failed to send the batch", deadline);
  bool timed_out = false;
  PgResult r = ended ? PgAwait(c, deadline, &timed_out) : nullptr;
  if (sent && PgOk(r.get())) return true;
  *err = "COPY: " + PgResultError(c, r.get());
  if (r == nullptr) Dropped(timed_out || !ended);
  return false;
}

void PostgresStorage::PruneChangeLog() {
  PGconn* c = conn_.get();
  std::string err;
  const PgDeadline deadline = ReadDeadline();
  if (!Exec(c, "BEGIN", deadline, &err) ||
      !Step(nullptr, "kyv_order", {names_.change_lock}, deadline, &err) ||
      !Step(nullptr, "kyv_prune", {}, deadline, &err) || !Exec(c, "COMMIT", deadline, &err)) {
    LOG(WARNING) << "datastore: cannot prune the change log: " << err;
    if (conn_ != nullptr && PQtransactionStatus(conn_.get()) == PQTRANS_INERROR) {
      Exec(conn_.get(), "ROLLBACK", deadline, &err);
    }
  }
}

}  // namespace kyv
