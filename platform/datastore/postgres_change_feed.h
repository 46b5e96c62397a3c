// Brings the commits of other hosts on a shared PostgreSQL datastore to this process's commit
// listeners (DbCache), as if they had been committed here.
//
// The feed LISTENs on the schema's channel on a connection of its own, driven on the I/O
// context without blocking it. Each notification carries only a change log sequence number;
// the feed then reads every change log entry after the last one it delivered, skips this
// process's own commits (their listeners were told at commit, except those whose outcome was
// unknown), reads the current records of watched tables that the entries name in one query and
// hands them to Datastore::NotifyExternalChanges (deletions for records gone). It moves past
// entries only once they were handed on: a failed read is repeated, from the same entry, on a
// new connection. It also reads every few seconds without a notification, so a connection that
// went silent is noticed and replaced.
//
// Each read first checks where the log stands. When entries after the last one delivered were
// pruned (the feed was away or stalled longer than the pruning age), or the log no longer holds
// what the feed saw (its newest sequence number went backwards, or the entry last delivered
// changed: a restored or failed-over server), the listeners are told to reread everything
// (OnChangesMissed) and the feed goes on from the log's newest entry.
//
// A record this process commits while a read of records is under way is left out of that
// read's delivery: the read may have seen the record before the commit, and the commit's
// listeners already heard the newer state (a later change by another host has a later entry).
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "platform/datastore/datastore.h"
#include "platform/datastore/pg_conn.h"
#include "platform/datastore/postgres_async_conn.h"
#include "platform/datastore/postgres_storage.h"

namespace kyv {

class PostgresChangeFeed {
 public:
  // None is owned; `db` must be the datastore over `storage`, and all three outlive the feed.
  PostgresChangeFeed(Datastore* db, PostgresStorage* storage, boost::asio::io_context* io);
  ~PostgresChangeFeed();
  PostgresChangeFeed(const PostgresChangeFeed&) = delete;
  PostgresChangeFeed& operator=(const PostgresChangeFeed&) = delete;

  // Connects (waiting, as at a host's start), listens and learns where the log stands; changes
  // committed before this call are not delivered (they are in storage already). False with
  // *err set if the server cannot be reached. Later connections are made in the background.
  bool Start(std::string* err);

  // Asks for a read of every change after the last one delivered; it runs on the I/O context
  // (at once when the connection is idle).
  void Poll();

  // How long after losing its connection the feed reconnects (1 s by default, doubling while
  // attempts fail, up to 8 s).
  void set_retry_delay(std::chrono::milliseconds d) { retry_delay_ = d; }
  // How often the feed reads without being notified (3 s by default).
  void set_poll_period(std::chrono::milliseconds p) { poll_period_ = p; }
  // Fault hook for tests: called before each read of records the entries name; returning false
  // fails that read as a lost connection would.
  void set_read_hook(std::function<bool()> hook) { read_hook_ = std::move(hook); }

  // The newest change log entry delivered (or known to need no delivery).
  int64_t last_seq() const { return last_seq_; }
  // Reads completed (for tests that wait for one).
  uint64_t reads() const { return reads_; }
  // The feed's server process (0 when not connected); for tests that cut the connection.
  int backend_pid() const { return conn_.backend_pid(); }

 private:
  struct Entry {
    int64_t seq;
    DbIndex index;
  };
  // Notes this process's commits while a read of records is under way.
  class LocalCommits : public DbCommitListener {
   public:
    explicit LocalCommits(PostgresChangeFeed* feed) : feed_(feed) {}
    void OnCommit(const std::vector<DbChange>& changes) override;
    void OnExternalCommit(const std::vector<DbChange>&) override {}
    bool Watches(const std::string&) const override { return false; }

   private:
    PostgresChangeFeed* feed_;
  };
  void ArmPoll();
  void Listen();
  void Lost(const std::string& why);
  void Reconnect();
  void ReadHead();
  void ReadEntries(int64_t high);
  void ReadRecords(std::vector<DbIndex> touched, int64_t through, int64_t through_at);
  void Delivered(int64_t through, int64_t through_at);
  void Missed(const std::string& why, int64_t high, int64_t high_at);

  Datastore* db_;
  PostgresStorage* storage_;
  PgConnectOptions options_;
  PostgresAsyncConn conn_;
  boost::asio::steady_timer retry_;
  boost::asio::steady_timer poll_timer_;
  std::chrono::milliseconds retry_delay_{1000};
  std::chrono::milliseconds backoff_{0};
  std::chrono::milliseconds poll_period_{3000};
  bool reading_ = false;        // a read is under way
  bool retry_pending_ = false;  // a reconnect is due
  bool again_ = false;          // a notification came during it
  bool records_in_flight_ = false;            // a read of records is under way
  std::set<DbIndex> committed_while_reading_;  // what this process committed meanwhile
  LocalCommits local_commits_{this};
  int64_t last_seq_ = 0;
  int64_t last_at_ = 0;  // commit time of that entry as the server stores it (0: unknown)
  uint64_t reads_ = 0;
  std::function<bool()> read_hook_;
  std::shared_ptr<char> alive_;  // handlers hold a weak_ptr to it
};

}  // namespace kyv
