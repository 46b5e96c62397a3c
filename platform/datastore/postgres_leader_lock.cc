#include "platform/datastore/postgres_leader_lock.h"

#include <glog/logging.h>

#include <utility>

namespace kyv {

namespace {

PgResult Query(PGconn* conn, const char* sql, const std::string& param) {
  const char* values[] = {param.c_str()};
  return PgResult(PQexecParams(conn, sql, 1, nullptr, values, nullptr, nullptr, 0));
}

}  // namespace

PostgresLeaderLock::PostgresLeaderLock(PgConnectOptions options, std::string lock_name,
                                       std::string holder, boost::asio::io_context* io,
                                       Callbacks callbacks)
    : options_(std::move(options)),
      lock_name_(std::move(lock_name)),
      io_(io),
      callbacks_(std::move(callbacks)),
      timer_(*io),
      alive_(std::make_shared<char>(0)) {
  options_.extra.emplace_back("application_name", holder);
  // A dead server or link is found within seconds even when nothing is sent: the I/O thread
  // never waits long on this connection.
  options_.extra.emplace_back("connect_timeout", "3");
  options_.extra.emplace_back("keepalives_idle", "2");
  options_.extra.emplace_back("keepalives_interval", "1");
  options_.extra.emplace_back("keepalives_count", "2");
  options_.extra.emplace_back("tcp_user_timeout", "3000");
}

PostgresLeaderLock::~PostgresLeaderLock() {
  alive_.reset();
  timer_.cancel();
  if (socket_ != nullptr) socket_->release();  // the descriptor belongs to libpq
}

void PostgresLeaderLock::Start() {
  Tick();
  Arm();
}

void PostgresLeaderLock::Arm() {
  std::weak_ptr<char> alive = alive_;
  timer_.expires_after(period_);
  timer_.async_wait([this, alive](const boost::system::error_code& ec) {
    if (ec || alive.lock() == nullptr) return;
    Tick();
    Arm();
  });
}

bool PostgresLeaderLock::Connect() {
  std::string err;
  conn_ = PgConnect(options_, &err);
  if (conn_ == nullptr) {
    if (!connect_failed_logged_) LOG(WARNING) << "leader lock: " << err << "; retrying";
    connect_failed_logged_ = true;
    return false;
  }
  connect_failed_logged_ = false;
  socket_ = std::make_unique<boost::asio::posix::stream_descriptor>(*io_, PQsocket(conn_.get()));
  Watch();
  return true;
}

void PostgresLeaderLock::Watch() {
  PgWaitReadable(socket_.get(), alive_, [this] { OnReadable(); });
}

void PostgresLeaderLock::OnReadable() {
  // Nothing is expected between our own queries: input is the server ending the session (or a
  // notice, which is consumed and ignored).
  PGconn* c = conn_.get();
  if (PQconsumeInput(c) == 0 || PQstatus(c) != CONNECTION_OK) return Lose(PgError(c));
  Watch();
}

void PostgresLeaderLock::Tick() {
  if (conn_ == nullptr && !Connect()) return;
  PGconn* c = conn_.get();
  if (leader_) {
    PgResult r(PQexec(c, "SELECT 1"));
    if (PQresultStatus(r.get()) != PGRES_TUPLES_OK) Lose(PgError(c));
    return;
  }
  PgResult r = Query(c, "SELECT pg_try_advisory_lock(hashtextextended($1, 0))", lock_name_);
  if (PQresultStatus(r.get()) != PGRES_TUPLES_OK) return Lose(PgError(c));
  if (PQgetvalue(r.get(), 0, 0)[0] != 't') return;
  leader_ = true;
  LOG(INFO) << "leader lock: this host leads";
  if (callbacks_.elected) callbacks_.elected();
}

std::string PostgresLeaderLock::LeaderName() {
  if (conn_ == nullptr) return "";
  // The key's high and low halves are the lock's classid and objid.
  PgResult r = Query(conn_.get(),
                     "SELECT a.application_name FROM pg_locks l JOIN pg_stat_activity a"
                     " ON a.pid = l.pid WHERE l.locktype = 'advisory' AND l.granted"
                     " AND l.objsubid = 1 AND l.database = (SELECT oid FROM pg_database"
                     " WHERE datname = current_database())"
                     " AND ((l.classid::bigint << 32) | l.objid::bigint) ="
                     " hashtextextended($1, 0)",
                     lock_name_);
  if (PQresultStatus(r.get()) != PGRES_TUPLES_OK || PQntuples(r.get()) == 0) return "";
  return PQgetvalue(r.get(), 0, 0);
}

void PostgresLeaderLock::Lose(const std::string& why) {
  const bool was_leader = leader_;
  leader_ = false;
  if (socket_ != nullptr) {
    socket_->release();
    socket_.reset();
  }
  conn_.reset();
  LOG(WARNING) << "leader lock: session lost (" << why << ")"
               << (was_leader ? "; this host no longer leads" : "");
  if (was_leader && callbacks_.lost) callbacks_.lost();
}

}  // namespace kyv
