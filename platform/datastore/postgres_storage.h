// Storage on a PostgreSQL server database, shared by the hosts of a controller cluster.
//
// Objects live in one table of the connection's current schema (the first of its search_path),
// beside a change log that other hosts' change feeds read (postgres_change_feed.h), the
// leadership epoch (postgres_leader_lock.h) and a meta table holding the schema version. Each
// Apply is one PostgreSQL transaction: its records go to the server in one binary COPY, then one
// delete and one upsert apply them, so a commit is all or nothing, also when the connection
// drops in the middle. A put writes only the halves the writer changed, so hosts writing the two
// halves of one object at once both land. Every commit also appends its (table, key) pairs to
// the change log and notifies the schema's channel with the log's newest sequence number.
//
// Calls block the calling thread (as SQLite does), each statement at most a bounded time: a
// server or link that stops answering fails the call instead of holding the thread. A lost
// connection is reopened: in the background on the I/O context once one is attached (calls fail
// at once meanwhile), else on the next call.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "platform/datastore/pg_conn.h"
#include "platform/datastore/storage.h"

namespace kyv {

class PostgresAsyncConn;

// Names shared by the storage, its change feed and the leader election. All are per schema, so
// that clusters (and tests) in separate schemas of one database never see each other.
struct PgSchemaNames {
  std::string schema;       // the connection's current schema
  std::string channel;      // LISTEN/NOTIFY channel of committed changes
  std::string change_lock;  // text hashed into the advisory lock that orders the change log
  std::string leader_lock;  // text hashed into the leaders' advisory lock
  static PgSchemaNames For(const std::string& schema);
};

// How long the parts of a cluster wait on a silent database, from the bound on failover: a
// leader whose link to the server is cut is replaced within `failover`.
struct PgClusterTimes {
  // At least 4 s.
  static PgClusterTimes For(std::chrono::seconds failover);
  std::chrono::milliseconds failover;
  // The server ends a lock session that sent nothing for this long (and any transaction left
  // open this long), which frees the leader lock: failover less the followers' poll period and
  // a second for the election.
  std::chrono::milliseconds server_idle;
  // A leader whose check of its lock session stays unanswered this long stops leading: a
  // quarter of server_idle, so that it stops before the server lets another host lead even
  // when its I/O thread was held up for seconds (the connector's fixed 2-second waits come in
  // runs) before it could send or judge the check.
  std::chrono::milliseconds lease;
  // How often hosts try the lock, and the leader checks its session.
  std::chrono::milliseconds poll;
};

// The schema version this program writes; a database with a newer one is refused.
inline constexpr int kPgSchemaVersion = 2;

class PostgresStorage : public Storage {
 public:
  // Connects, creates or upgrades the schema's tables (once per process) and prepares the
  // statements. Null with *err set (when err is not null) if the server cannot be reached, the
  // connection string holds a password, the search_path names no existing schema, or the stored
  // schema version is newer than kPgSchemaVersion. `times` bounds how long the server keeps a
  // transaction this process left open (a lost link mid-commit).
  static std::unique_ptr<PostgresStorage> Open(
      const PgConnectOptions& options, std::string* err,
      const PgClusterTimes& times = PgClusterTimes::For(std::chrono::seconds(10)));
  ~PostgresStorage() override;

  Syserr Get(const std::string& table, const std::string& key, StoredObject* out) override;
  Syserr ListKeys(const std::string& table, std::vector<KeyTime>* out) override;
  Syserr LookupManagedObjectId(const std::string& table, const std::string& value,
                               std::string* key) override;
  // One PostgreSQL transaction; on any failure it is rolled back (or dies with the connection)
  // and SYSERR_DB_TXN_FAILURE is returned. When the connection drops after COMMIT was sent, the
  // outcome is asked of the server on a new connection: a commit that landed returns success;
  // one whose outcome stays unknown fails and is remembered (TakeUnresolved), so that the change
  // feed tells this process's listeners if it turns up in the log.
  Syserr Apply(const std::vector<WriteOp>& batch) override;

  // From now on a lost connection is reopened in the background on `io` (not owned; it must
  // outlive this), with backoff, and calls fail at once while it is down; fencing callbacks are
  // posted there.
  void AttachIo(boost::asio::io_context* io);

  // Leadership fencing: while `epoch` is not 0 (this host leads under that epoch), every commit
  // checks inside its transaction that the leadership epoch is still `epoch`, holding the epoch
  // row so that no host can become leader before the commit ends; under a newer epoch the
  // commit fails, nothing of it is applied, and `on_fenced` runs (posted) with the epoch found.
  void set_leader_epoch(int64_t epoch) { leader_epoch_ = epoch; }
  int64_t leader_epoch() const { return leader_epoch_; }
  void set_on_fenced(std::function<void(int64_t current)> f) { on_fenced_ = std::move(f); }
  // For the partition test's proof only: commits under a leader epoch skip the check (they
  // still record the epoch they claim in the change log).
  void set_fencing(bool on) { fencing_ = on; }

  // How long one read statement may wait for the server (5 s by default); a commit gets this
  // plus time for its size.
  void set_statement_timeout(std::chrono::milliseconds t) { statement_timeout_ = t; }

  const PgConnectOptions& options() const { return options_; }
  const PgSchemaNames& names() const { return names_; }
  // Marks this process's own entries in the change log, so its feed can skip them.
  const std::string& origin() const { return origin_; }
  // The server process of the current connection (0 when not connected).
  int backend_pid() const;
  // True while the connection is up (with an I/O context attached, calls fail while it is not).
  bool connected() const { return conn_ != nullptr; }

  // Own commits whose outcome was unknown when Apply returned, by change log sequence number.
  // True (and forgotten) when `seq` is one: it landed, and listeners were never told.
  bool TakeUnresolved(int64_t seq);
  // Forgets unknown outcomes up to `seq`: the log has passed them without holding them (they did
  // not land), or (`reread`) the listeners were told to read everything again.
  void ForgetUnresolvedThrough(int64_t seq, bool reread);

  // Fault hook for tests: called inside Apply after each statement of the transaction after the
  // COPY (1 removal of deleted keys, 2 upsert, 3 ordering lock, 4 change log; argument:
  // statements done so far), before COMMIT, and with 5 once COMMIT is sent, before its answer
  // is read. Returning false (1-4) fails the batch.
  void set_write_hook(std::function<bool(int)> hook) { write_hook_ = std::move(hook); }
  // Fault hook for tests: when set, an unknown commit outcome is not asked of the server.
  void set_skip_resolution(bool skip) { skip_resolution_ = skip; }

 private:
  PostgresStorage();
  // Opens conn_ waiting at most `wait`, sets up the schema on the first success, prepares.
  bool Connect(std::chrono::milliseconds wait, std::string* err);
  bool Setup(std::string* err);    // tables, upgrade, version check
  bool Prepare(std::string* err);  // session state: temp table, prepared statements
  // A usable connection for the next call; false (logged) when there is none now.
  bool EnsureConnected();
  // The connection failed (`timed_out`: it stopped answering): drop it and reopen it.
  void Dropped(bool timed_out);
  void ReconnectLater();
  void ReconnectNow();
  PgDeadline ReadDeadline() const { return PgDeadlineIn(statement_timeout_); }
  // Runs a prepared read; null (logged) on failure.
  PgResult Read(const char* name, const std::vector<std::string>& params);
  enum class Outcome { kApplied, kFailed, kFenced, kUnknown };
  Outcome WriteBatch(const std::vector<WriteOp>& batch, PgDeadline deadline, std::string* err);
  bool Step(int* done, const char* name, const std::vector<std::string>& params,
            PgDeadline deadline, std::string* err, PgResult* out = nullptr);
  bool CopyBatch(const std::vector<WriteOp>& ops, PgDeadline deadline, std::string* err);
  // Asks the server whether transaction `xid` committed: kApplied, kFailed or kUnknown.
  Outcome Resolve(const std::string& xid);
  void PruneChangeLog();

  PgConnectOptions options_;
  PgSchemaNames names_;
  PgClusterTimes times_;
  std::string origin_;
  PgConnPtr conn_;
  bool set_up_ = false;
  boost::asio::io_context* io_ = nullptr;
  std::unique_ptr<PostgresAsyncConn> reconnecting_;
  std::unique_ptr<boost::asio::steady_timer> retry_timer_;
  std::chrono::milliseconds backoff_{0};
  bool down_logged_ = false;
  std::chrono::milliseconds statement_timeout_{5000};
  int64_t leader_epoch_ = 0;
  bool fencing_ = true;
  std::function<void(int64_t)> on_fenced_;
  std::set<int64_t> unresolved_;
  std::function<bool(int)> write_hook_;
  bool skip_resolution_ = false;
  uint64_t commits_ = 0;
  std::shared_ptr<char> alive_;
};

}  // namespace kyv
