#include "platform/datastore/postgres_storage.h"

#include <glog/logging.h>

#include <random>
#include <unordered_map>

namespace kyv {

namespace {

// Serialises schema creation between hosts that start together.
constexpr const char kSetupLock[] = "kyv_schema_setup";

// Change log entries older than ten minutes (kyv_prune) are pruned every so many commits; a
// feed that missed pruned ones rereads every watched table instead.
constexpr uint64_t kPruneEveryCommits = 256;

// Rows of one COPY are sent in chunks of about this size.
constexpr size_t kCopyChunk = 1 << 20;

constexpr const char kCreateTables[] =
    "CREATE TABLE IF NOT EXISTS kyv_objects("
    " tbl text COLLATE \"C\" NOT NULL, key text COLLATE \"C\" NOT NULL,"
    " cfg_type text NOT NULL, cfg bytea NOT NULL, rt_type text NOT NULL, rt bytea NOT NULL,"
    " wtime bigint NOT NULL, mor text COLLATE \"C\", PRIMARY KEY(tbl, key));"
    "CREATE INDEX IF NOT EXISTS kyv_objects_mor ON kyv_objects(tbl, mor, key)"
    " WHERE mor IS NOT NULL;"
    // One row per commit: the (table, key) pairs it wrote or deleted, as two parallel arrays.
    "CREATE TABLE IF NOT EXISTS kyv_changes("
    " seq bigserial PRIMARY KEY, origin text NOT NULL, tbls text[] NOT NULL,"
    " keys text[] NOT NULL, at timestamptz NOT NULL DEFAULT now());"
    "INSERT INTO kyv_meta VALUES('pruned_through', 0) ON CONFLICT DO NOTHING;";

// One session's staging table for a batch: filled by COPY, emptied at each commit.
constexpr const char kCreateBatch[] =
    "CREATE TEMP TABLE IF NOT EXISTS kyv_batch("
    " del boolean NOT NULL, tbl text COLLATE \"C\" NOT NULL, key text COLLATE \"C\" NOT NULL,"
    " cfg_type text NOT NULL, cfg bytea NOT NULL, rt_type text NOT NULL, rt bytea NOT NULL,"
    " wtime bigint NOT NULL, mor text COLLATE \"C\") ON COMMIT DELETE ROWS";

constexpr const char kCopyBatch[] =
    "COPY pg_temp.kyv_batch(del, tbl, key, cfg_type, cfg, rt_type, rt, wtime, mor)"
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
    {"kyv_lookup",
     "SELECT key FROM kyv_objects WHERE tbl = $1 AND mor = $2 ORDER BY key LIMIT 1", 2},
    // A batch replaces whole objects: every key it touches is removed, then its puts inserted
    // (cheaper on the server than a per-row upsert).
    {"kyv_clear",
     "DELETE FROM kyv_objects o USING pg_temp.kyv_batch b WHERE o.tbl = b.tbl AND o.key = b.key",
     0},
    {"kyv_insert",
     "INSERT INTO kyv_objects(tbl, key, cfg_type, cfg, rt_type, rt, wtime, mor)"
     " SELECT tbl, key, cfg_type, cfg, rt_type, rt, wtime, mor FROM pg_temp.kyv_batch"
     " WHERE NOT del",
     0},
    // Held to the commit, so change log sequence numbers are committed in their order.
    {"kyv_order", "SELECT pg_advisory_xact_lock(hashtextextended($1, 0))", 1},
    {"kyv_log",
     "WITH ins AS (INSERT INTO kyv_changes(origin, tbls, keys)"
     " SELECT $1, array_agg(tbl), array_agg(key) FROM pg_temp.kyv_batch RETURNING seq)"
     " SELECT pg_notify($2, seq::text) FROM ins",
     2},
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

}  // namespace

PgSchemaNames PgSchemaNames::For(const std::string& schema) {
  PgSchemaNames n;
  n.schema = schema;
  n.channel = "kyv_changes:" + schema;
  n.change_lock = "kyv_change_order:" + schema;
  n.leader_lock = "kyv_leader:" + schema;
  return n;
}

std::unique_ptr<PostgresStorage> PostgresStorage::Open(const PgConnectOptions& options,
                                                       std::string* err) {
  std::unique_ptr<PostgresStorage> s(new PostgresStorage());
  s->options_ = options;
  s->origin_ = RandomOrigin();
  std::string local_err;
  if (!s->Connect(&local_err)) {
    LOG(ERROR) << "datastore: cannot open the PostgreSQL datastore: " << local_err;
    if (err != nullptr) *err = local_err;
    return nullptr;
  }
  return s;
}

PostgresStorage::~PostgresStorage() = default;

int PostgresStorage::backend_pid() const { return conn_ ? PQbackendPID(conn_.get()) : 0; }

bool PostgresStorage::Connect(std::string* err) {
  conn_ = PgConnect(options_, err);
  if (conn_ == nullptr) return false;
  if (!PgExec(conn_.get(), "SET client_encoding = 'UTF8'", PGRES_COMMAND_OK, err)) return false;
  PgResult r(PQexec(conn_.get(), "SELECT current_schema()"));
  if (PQresultStatus(r.get()) != PGRES_TUPLES_OK || PQntuples(r.get()) != 1) {
    *err = "cannot read the current schema: " + PgError(conn_.get());
    return false;
  }
  if (PQgetisnull(r.get(), 0, 0)) {
    *err = "the search_path of the PostgreSQL connection names no existing schema";
    return false;
  }
  names_ = PgSchemaNames::For(PQgetvalue(r.get(), 0, 0));
  if (!Setup(err) || !Prepare(err)) {
    conn_.reset();
    return false;
  }
  return true;
}

bool PostgresStorage::Setup(std::string* err) {
  PGconn* c = conn_.get();
  if (!PgExec(c, "BEGIN", PGRES_COMMAND_OK, err)) return false;
  const std::string lock =
      std::string("SELECT pg_advisory_xact_lock(hashtextextended('") + kSetupLock + "', 0))";
  bool ok = PgExec(c, lock.c_str(), PGRES_TUPLES_OK, err) &&
            PgExec(c,
                   "CREATE TABLE IF NOT EXISTS kyv_meta("
                   " name text PRIMARY KEY, value bigint NOT NULL)",
                   PGRES_COMMAND_OK, err);
  if (ok) {
    PgResult r(PQexec(c, "SELECT value FROM kyv_meta WHERE name = 'schema_version'"));
    if (PQresultStatus(r.get()) != PGRES_TUPLES_OK) {
      *err = "cannot read the schema version: " + PgError(c);
      ok = false;
    } else if (PQntuples(r.get()) == 1) {
      const long long found = std::stoll(PQgetvalue(r.get(), 0, 0));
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
  ok = ok && PgExec(c, kCreateTables, PGRES_COMMAND_OK, err) &&
       PgExec(c, version.c_str(), PGRES_COMMAND_OK, err) &&
       PgExec(c, "COMMIT", PGRES_COMMAND_OK, err);
  if (!ok) PgExec(c, "ROLLBACK");
  return ok;
}

bool PostgresStorage::Prepare(std::string* err) {
  if (!PgExec(conn_.get(), kCreateBatch, PGRES_COMMAND_OK, err)) return false;
  for (const Statement& s : kStatements) {
    if (!PgPrepare(conn_.get(), s.name, s.sql, s.nparams, err)) return false;
  }
  return true;
}

bool PostgresStorage::EnsureConnected() {
  if (conn_ != nullptr && PQstatus(conn_.get()) == CONNECTION_OK) return true;
  LOG(WARNING) << "datastore: reconnecting to PostgreSQL";
  std::string err;
  if (!Connect(&err)) {
    LOG(ERROR) << "datastore: cannot reconnect to PostgreSQL: " << err;
    return false;
  }
  LOG(INFO) << "datastore: reconnected to PostgreSQL";
  return true;
}

PgResult PostgresStorage::Read(const char* name, const std::vector<std::string>& params) {
  if (!EnsureConnected()) return nullptr;
  PgResult r = PgExecPrepared(conn_.get(), name, params);
  // A connection found dead is reopened once and the read repeated (reads are safe to repeat).
  if (PQresultStatus(r.get()) != PGRES_TUPLES_OK && PQstatus(conn_.get()) != CONNECTION_OK &&
      EnsureConnected()) {
    r = PgExecPrepared(conn_.get(), name, params);
  }
  if (PQresultStatus(r.get()) != PGRES_TUPLES_OK) {
    LOG(ERROR) << "datastore: " << name << " failed: "
               << (r != nullptr ? PQresultErrorMessage(r.get()) : PgError(conn_.get()));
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
  // A connection that died while idle fails at BEGIN, before anything was sent: reopen and
  // try once more.
  if (!PgExec(conn_.get(), "BEGIN") && (PQstatus(conn_.get()) == CONNECTION_OK ||
                                        !EnsureConnected() || !PgExec(conn_.get(), "BEGIN"))) {
    LOG(ERROR) << "datastore: cannot begin a transaction: " << PgError(conn_.get());
    return SYSERR_DB_TXN_FAILURE;
  }
  std::string err;
  if (!WriteBatch(batch, &err)) {
    LOG(ERROR) << "datastore: commit of " << batch.size() << " changes failed: " << err;
    if (PQstatus(conn_.get()) == CONNECTION_OK &&
        PQtransactionStatus(conn_.get()) != PQTRANS_IDLE) {
      PgExec(conn_.get(), "ROLLBACK");
    }
    return SYSERR_DB_TXN_FAILURE;
  }
  if (++commits_ % kPruneEveryCommits == 0) PruneChangeLog();
  return SYSERR_SUCCESS;
}

bool PostgresStorage::WriteBatch(const std::vector<WriteOp>& batch, std::string* err) {
  // Each op replaces or removes the whole object, so the last op of a key decides its outcome;
  // the server applies the set of them at once.
  std::unordered_map<std::string, size_t> last;
  last.reserve(batch.size());
  for (size_t i = 0; i < batch.size(); ++i) {
    std::string id = batch[i].table;
    id.push_back('\0');
    id += batch[i].key;
    last[std::move(id)] = i;
  }
  std::vector<const WriteOp*> ops;
  ops.reserve(last.size());
  for (size_t i = 0; i < batch.size(); ++i) {
    std::string id = batch[i].table;
    id.push_back('\0');
    id += batch[i].key;
    if (last[id] == i) ops.push_back(&batch[i]);
  }
  int done = 0;
  return CopyBatch(ops, err) && Step(&done, "kyv_clear", {}, err) &&
         Step(&done, "kyv_insert", {}, err) &&
         Step(&done, "kyv_order", {names_.change_lock}, err) &&
         Step(&done, "kyv_log", {origin_, names_.channel}, err) &&
         PgExec(conn_.get(), "COMMIT", PGRES_COMMAND_OK, err);
}

bool PostgresStorage::Step(int* done, const char* name, const std::vector<std::string>& params,
                           std::string* err) {
  PgResult r = PgExecPrepared(conn_.get(), name, params);
  const ExecStatusType st = PQresultStatus(r.get());
  if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK) {
    *err = std::string(name) + ": " +
           (r != nullptr ? PQresultErrorMessage(r.get()) : PgError(conn_.get()));
    return false;
  }
  ++*done;
  if (write_hook_ && !write_hook_(*done)) {
    *err = "write hook failed the batch after " + std::to_string(*done) + " statements";
    return false;
  }
  return true;
}

bool PostgresStorage::CopyBatch(const std::vector<const WriteOp*>& ops, std::string* err) {
  PGconn* c = conn_.get();
  {
    PgResult r(PQexec(c, kCopyBatch));
    if (PQresultStatus(r.get()) != PGRES_COPY_IN) {
      *err = "COPY: " + PgError(c);
      return false;
    }
  }
  static const char kSignature[] = "PGCOPY\n\377\r\n";  // and the terminating NUL: 11 bytes
  std::string buf(kSignature, sizeof(kSignature));
  PgPutInt32(&buf, 0);  // flags
  PgPutInt32(&buf, 0);  // header extension length
  bool sent = true;
  for (const WriteOp* op : ops) {
    const bool del = op->kind == WriteOp::kDelete;
    const StoredObject& o = op->object;
    static const std::string kEmpty;
    PgPutInt16(&buf, 9);
    PgPutInt32(&buf, 1);
    buf.push_back(del ? 1 : 0);
    PutField(&buf, op->table);
    PutField(&buf, op->key);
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
    if (buf.size() >= kCopyChunk) {
      sent = PQputCopyData(c, buf.data(), static_cast<int>(buf.size())) == 1;
      buf.clear();
      if (!sent) break;
    }
  }
  PgPutInt16(&buf, -1);  // trailer
  if (sent) sent = PQputCopyData(c, buf.data(), static_cast<int>(buf.size())) == 1;
  // End the copy in every case, so the connection leaves the COPY state.
  const bool ended = PQputCopyEnd(c, sent ? nullptr : "client failed to send the batch") == 1;
  bool ok = sent && ended;
  while (PgResult r{PQgetResult(c)}) {
    if (PQresultStatus(r.get()) != PGRES_COMMAND_OK) {
      if (ok) *err = std::string("COPY: ") + PQresultErrorMessage(r.get());
      ok = false;
    }
  }
  if (!ok && err->empty()) *err = "COPY: " + PgError(c);
  return ok;
}

void PostgresStorage::PruneChangeLog() {
  PGconn* c = conn_.get();
  int done = 0;
  std::string err;
  if (!PgExec(c, "BEGIN", PGRES_COMMAND_OK, &err) ||
      !Step(&done, "kyv_order", {names_.change_lock}, &err) ||
      !Step(&done, "kyv_prune", {}, &err) || !PgExec(c, "COMMIT", PGRES_COMMAND_OK, &err)) {
    LOG(WARNING) << "datastore: cannot prune the change log: " << err;
    if (PQtransactionStatus(c) == PQTRANS_INERROR) PgExec(c, "ROLLBACK");
  }
}

}  // namespace kyv
