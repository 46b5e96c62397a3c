// Leadership among the hosts of a controller cluster that share a PostgreSQL datastore.
//
// Each host holds a connection of its own on which it tries a session-level advisory lock (named
// after the schema, so clusters in separate schemas do not compete) every poll period; the host
// that gets it raises the leadership epoch (kyv_leader) in the same statement and leads under
// that epoch until its session ends. Every query runs without blocking the I/O thread.
//
// A leader steps down (`lost`) when its session ends, when a check it sent stays unanswered
// for the lease, or when it finds the epoch raised by another host. The server ends a lock
// session that sent nothing for PgClusterTimes::server_idle (the leader sends a check every poll
// period), which frees the lock when the leader's link is cut rather than closed; poll period and
// lease are shorter, so a leader whose thread runs steps down first. Stepping down does not keep
// a deposed leader from writing (its I/O thread may be held up past both bounds, or stopped and
// resumed): the commits of a leader are fenced by the epoch (PostgresStorage::set_leader_epoch).
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/datastore/pg_conn.h"
#include "platform/datastore/postgres_async_conn.h"
#include "platform/datastore/postgres_storage.h"

namespace kyv {

class PostgresLeaderLock {
 public:
  struct Callbacks {
    std::function<void(int64_t epoch)> elected;  // this host now leads under `epoch`
    std::function<void()> lost;                  // it led and no longer does
    // Asked before each try of the lock: a host that could not work as the leader now (its
    // datastore connection is down) does not compete. Unset: always.
    std::function<bool()> may_lead;
  };
  // `lock_name` is hashed into the advisory lock key (PgSchemaNames::leader_lock); `holder` is
  // shown to others as this host's name (the connection's application_name). `io` is not owned.
  // The schema's tables must exist (PostgresStorage::Open makes them).
  PostgresLeaderLock(PgConnectOptions options, std::string lock_name, std::string holder,
                     boost::asio::io_context* io, Callbacks callbacks,
                     const PgClusterTimes& times = PgClusterTimes::For(std::chrono::seconds(10)));
  ~PostgresLeaderLock();
  PostgresLeaderLock(const PostgresLeaderLock&) = delete;
  PostgresLeaderLock& operator=(const PostgresLeaderLock&) = delete;

  // Competes now, then every poll period.
  void Start();

  // For the partition test's proof only: the leader keeps leading while its session is silent
  // (it steps down only when the connection reports its end).
  void set_lease(bool on) { lease_on_ = on; }

  bool leader() const { return leader_; }
  int64_t epoch() const { return epoch_; }
  // The holder name of the current leader as last learnt from the server ("" when none or
  // unknown). Never waits.
  const std::string& LeaderName() const { return leader_name_; }
  // Answers received to rounds so far (for tests that wait for one).
  uint64_t answers() const { return answers_; }
  // The lock session's server process (0 when not connected); for tests that cut it.
  int backend_pid() const { return conn_.backend_pid(); }

  // One round: (re)connects when needed, tries the lock when not leading, checks the session
  // when leading. Start's timer runs it; tests may call it directly. Answers arrive on the I/O
  // context.
  void Tick();

 private:
  void Arm();
  void Connect();
  void Compete();
  void Check();
  void Lose(const std::string& why);

  PgConnectOptions options_;
  std::string lock_name_;
  std::string holder_;
  Callbacks callbacks_;
  PgClusterTimes times_;
  PostgresAsyncConn conn_;
  boost::asio::steady_timer timer_;
  bool lease_on_ = true;
  bool leader_ = false;
  int64_t epoch_ = 0;
  std::string leader_name_;
  std::chrono::steady_clock::time_point next_connect_;
  std::chrono::milliseconds backoff_{0};
  bool connect_failed_logged_ = false;
  uint64_t answers_ = 0;
  std::shared_ptr<char> alive_;
};

}  // namespace kyv
