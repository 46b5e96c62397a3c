// Leadership among the hosts of a controller cluster that share a PostgreSQL datastore.
//
// Each host holds a connection of its own on which it tries a session-level advisory lock (named
// after the schema, so clusters in separate schemas do not compete) every poll period; the host
// that gets it leads until its session ends. The connection's socket is watched on the I/O
// context, so a session killed by the server or a dropped link is noticed at once: `lost` runs
// before any other handler of this host, and the host then competes again like the others.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "platform/datastore/pg_conn.h"

namespace kyv {

class PostgresLeaderLock {
 public:
  struct Callbacks {
    std::function<void()> elected;  // this host now holds the lock
    std::function<void()> lost;     // it held the lock and no longer does
  };
  // `lock_name` is hashed into the advisory lock key (PgSchemaNames::leader_lock); `holder` is
  // shown to others as this host's name (the connection's application_name). `io` is not owned.
  PostgresLeaderLock(PgConnectOptions options, std::string lock_name, std::string holder,
                     boost::asio::io_context* io, Callbacks callbacks);
  ~PostgresLeaderLock();
  PostgresLeaderLock(const PostgresLeaderLock&) = delete;
  PostgresLeaderLock& operator=(const PostgresLeaderLock&) = delete;

  // Competes now, then every poll period (1 s unless set before).
  void Start();
  void set_poll_period(std::chrono::milliseconds p) { period_ = p; }

  bool leader() const { return leader_; }
  // The holder name of the current leader as the server knows it ("" when none or unknown).
  std::string LeaderName();
  // The lock session's server process (0 when not connected); for tests that cut it.
  int backend_pid() const { return conn_ ? PQbackendPID(conn_.get()) : 0; }

  // One round: (re)connects when needed, tries the lock when not leading, checks the session
  // when leading. Start's timer runs it; tests may call it directly.
  void Tick();

 private:
  bool Connect();
  void Arm();
  void Watch();
  void OnReadable();
  void Lose(const std::string& why);

  PgConnectOptions options_;
  std::string lock_name_;
  boost::asio::io_context* io_;
  Callbacks callbacks_;
  PgConnPtr conn_;
  std::unique_ptr<boost::asio::posix::stream_descriptor> socket_;
  boost::asio::steady_timer timer_;
  std::chrono::milliseconds period_{1000};
  bool leader_ = false;
  bool connect_failed_logged_ = false;
  std::shared_ptr<char> alive_;
};

}  // namespace kyv
