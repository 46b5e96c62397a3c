// Brings the commits of other hosts on a shared PostgreSQL datastore to this process's commit
// listeners (DbCache), as if they had been committed here.
//
// The feed LISTENs on the schema's channel on a connection of its own, watched on the I/O
// context (no thread). Each notification carries only a change log sequence number; the feed
// reads every change log entry after the last one it saw, skips this process's own commits
// (their listeners were told at commit), reads the current records of watched tables and hands
// them to Datastore::NotifyExternalChanges (deletions for records gone). A lost connection is
// reopened after a second and the log read from where the feed stopped, so nothing is missed; if
// those entries were pruned meanwhile, the listeners are told to reread everything.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/datastore/datastore.h"
#include "platform/datastore/pg_conn.h"
#include "platform/datastore/postgres_storage.h"

namespace kyv {

class PostgresChangeFeed {
 public:
  // None is owned; `db` must be the datastore over `storage`, and all three outlive the feed.
  PostgresChangeFeed(Datastore* db, PostgresStorage* storage, boost::asio::io_context* io);
  ~PostgresChangeFeed();
  PostgresChangeFeed(const PostgresChangeFeed&) = delete;
  PostgresChangeFeed& operator=(const PostgresChangeFeed&) = delete;

  // Connects and listens; changes committed before this call are not delivered (they are in
  // storage already). False with *err set if the server cannot be reached.
  bool Start(std::string* err);

  // Reads and delivers every change after the last one seen. Runs on each notification; tests
  // may call it directly.
  void Poll();

  // How long after losing its connection the feed reconnects (1 s by default).
  void set_retry_delay(std::chrono::milliseconds d) { retry_delay_ = d; }

  // The newest change log entry seen.
  int64_t last_seq() const { return last_seq_; }
  // The feed's server process (0 when not connected); for tests that cut the connection.
  int backend_pid() const { return conn_ ? PQbackendPID(conn_.get()) : 0; }

 private:
  bool Connect(std::string* err);
  void Reconnect();
  void Watch();
  void OnReadable();
  void Lost(const std::string& why);
  void Deliver(const PGresult* rows);

  Datastore* db_;
  PostgresStorage* storage_;
  boost::asio::io_context* io_;
  PgConnPtr conn_;
  std::unique_ptr<boost::asio::posix::stream_descriptor> socket_;
  boost::asio::steady_timer retry_;
  std::chrono::milliseconds retry_delay_{1000};
  bool started_ = false;
  int64_t last_seq_ = 0;
  std::shared_ptr<char> alive_;  // handlers hold a weak_ptr to it
};

}  // namespace kyv
