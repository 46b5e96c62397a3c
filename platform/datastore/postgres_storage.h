// Storage on a PostgreSQL server database, shared by the hosts of a controller cluster.
//
// Objects live in one table of the connection's current schema (the first of its search_path),
// beside a change log that other hosts' change feeds read (postgres_change_feed.h) and a meta
// table holding the schema version. Each Apply is one PostgreSQL transaction: its records go to
// the server in one binary COPY, then one delete and one insert apply them, so a commit is all or
// nothing, also when the connection drops in the middle. Every commit also appends its (table,
// key) pairs to the change log and notifies the schema's channel with the log's newest sequence
// number. Calls block the calling thread (as SQLite does); a lost connection is reopened on the
// next call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/datastore/pg_conn.h"
#include "platform/datastore/storage.h"

namespace kyv {

// Names shared by the storage, its change feed and the leader election. All are per schema, so
// that clusters (and tests) in separate schemas of one database never see each other.
struct PgSchemaNames {
  std::string schema;           // the connection's current schema
  std::string channel;          // LISTEN/NOTIFY channel of committed changes
  std::string change_lock;      // text hashed into the advisory lock that orders the change log
  std::string leader_lock;      // text hashed into the leaders' advisory lock
  static PgSchemaNames For(const std::string& schema);
};

// The schema version this program writes; a database with a newer one is refused.
inline constexpr int kPgSchemaVersion = 1;

class PostgresStorage : public Storage {
 public:
  // Connects, creates the schema's tables on first use and prepares the statements. Null with
  // *err set (when err is not null) if the server cannot be reached, the connection string holds
  // a password, the search_path names no existing schema, or the stored schema version is newer
  // than kPgSchemaVersion.
  static std::unique_ptr<PostgresStorage> Open(const PgConnectOptions& options, std::string* err);
  ~PostgresStorage() override;

  Syserr Get(const std::string& table, const std::string& key, StoredObject* out) override;
  Syserr ListKeys(const std::string& table, std::vector<KeyTime>* out) override;
  Syserr LookupManagedObjectId(const std::string& table, const std::string& value,
                               std::string* key) override;
  // One PostgreSQL transaction; on any failure it is rolled back (or dies with the connection)
  // and SYSERR_DB_TXN_FAILURE is returned.
  Syserr Apply(const std::vector<WriteOp>& batch) override;

  const PgConnectOptions& options() const { return options_; }
  const PgSchemaNames& names() const { return names_; }
  // Marks this process's own entries in the change log, so its feed can skip them.
  const std::string& origin() const { return origin_; }
  // The server process of the current connection (0 when not connected).
  int backend_pid() const;

  // Fault hook for tests: called inside Apply after each statement of the transaction after the
  // COPY (1 removal of the touched keys, 2 insert, 3 ordering lock, 4 change log; argument:
  // statements done so far), before COMMIT. Returning false fails the batch.
  void set_write_hook(std::function<bool(int)> hook) { write_hook_ = std::move(hook); }

 private:
  PostgresStorage() = default;
  bool Connect(std::string* err);
  bool Setup(std::string* err);    // tables, version check
  bool Prepare(std::string* err);  // session state: temp table, prepared statements
  bool EnsureConnected();
  // Runs a prepared read; null (logged) on failure.
  PgResult Read(const char* name, const std::vector<std::string>& params);
  bool WriteBatch(const std::vector<WriteOp>& batch, std::string* err);
  bool Step(int* done, const char* name, const std::vector<std::string>& params,
            std::string* err);
  bool CopyBatch(const std::vector<const WriteOp*>& ops, std::string* err);
  void PruneChangeLog();

  PgConnectOptions options_;
  PgSchemaNames names_;
  std::string origin_;
  PgConnPtr conn_;
  std::function<bool(int)> write_hook_;
  uint64_t commits_ = 0;
};

}  // namespace kyv
