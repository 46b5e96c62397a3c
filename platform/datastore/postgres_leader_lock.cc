#include "platform/datastore/postgres_leader_lock.h"

#include <glog/logging.h>

#include <algorithm>
#include <utility>

namespace kyv {

namespace {

// The holder name of the session holding the lock; the key's high and low halves are the
// lock's classid and objid.
#define KYV_LEADER_NAME                                                                 \
  "(SELECT a.application_name FROM pg_locks l JOIN pg_stat_activity a ON a.pid = l.pid" \
  " WHERE l.locktype = 'advisory' AND l.granted AND l.objsubid = 1 AND l.database ="    \
  " (SELECT oid FROM pg_database WHERE datname = current_database())"                   \
  " AND ((l.classid::bigint << 32) | l.objid::bigint) = hashtextextended($1, 0) LIMIT 1)"

// One statement: takes the lock if free and, only then, raises the epoch; returns whether it
// got the lock, the new epoch and the holder's name. The raise waits for commits that hold the
// epoch row (a deposed leader's last commit), so none of them can land after it.
constexpr const char kCompete[] =
    "WITH got AS (SELECT pg_try_advisory_lock(hashtextextended($1, 0)) AS ok),"
    " up AS (UPDATE kyv_leader SET epoch = epoch + 1, holder = $2, since = now() FROM got"
    " WHERE got.ok AND id = 1 RETURNING epoch)"
    " SELECT got.ok, (SELECT epoch FROM up), " KYV_LEADER_NAME " FROM got";

constexpr const char kCheck[] = "SELECT epoch FROM kyv_leader WHERE id = 1";

#undef KYV_LEADER_NAME

constexpr std::chrono::milliseconds kFirstBackoff{250};
constexpr std::chrono::milliseconds kMaxBackoff{2000};

std::string Ms(std::chrono::milliseconds d) { return std::to_string(d.count()); }

}  // namespace

PostgresLeaderLock::PostgresLeaderLock(PgConnectOptions options, std::string lock_name,
                                       std::string holder, boost::asio::io_context* io,
                                       Callbacks callbacks, const PgClusterTimes& times)
    : options_(std::move(options)),
      lock_name_(std::move(lock_name)),
      holder_(std::move(holder)),
      callbacks_(std::move(callbacks)),
      times_(times),
      conn_(io),
      timer_(*io),
      alive_(std::make_shared<char>(0)) {
  options_.extra.emplace_back("application_name", holder_);
  // This side: a silent link fails what waits on it within the lease.
  const int64_t lease_s = std::max<int64_t>(1, times_.lease.count() / 1000);
  options_.extra.emplace_back("keepalives", "1");
  options_.extra.emplace_back("keepalives_idle", "1");
  options_.extra.emplace_back("keepalives_interval", "1");
  options_.extra.emplace_back("keepalives_count", std::to_string(lease_s));
  options_.extra.emplace_back("tcp_user_timeout", Ms(times_.lease));
  // The server's side: it ends this session, and frees the lock, once the session has sent
  // nothing for server_idle (a link cut rather than closed, a host stopped), and probes the
  // peer too.
  const int64_t idle_s = std::max<int64_t>(1, times_.server_idle.count() / 1000);
  PgAddServerSettings(&options_, "-c idle_session_timeout=" + Ms(times_.server_idle) +
                                     " -c tcp_keepalives_idle=1 -c tcp_keepalives_interval=1"
                                     " -c tcp_keepalives_count=" +
                                     std::to_string(idle_s) +
                                     " -c tcp_user_timeout=" + Ms(times_.server_idle));
}

PostgresLeaderLock::~PostgresLeaderLock() {
  alive_.reset();
  timer_.cancel();
}

void PostgresLeaderLock::Start() {
  Tick();
  Arm();
}

void PostgresLeaderLock::Arm() {
  std::weak_ptr<char> alive = alive_;
  timer_.expires_after(times_.poll);
  timer_.async_wait([this, alive](const boost::system::error_code& ec) {
    if (ec || alive.lock() == nullptr) return;
    Tick();
    Arm();
  });
}

void PostgresLeaderLock::Tick() {
  if (conn_.connecting()) return;
  if (!conn_.connected()) {
    if (std::chrono::steady_clock::now() >= next_connect_) Connect();
    return;
  }
  if (leader_) return Check();
  if (!conn_.busy() && (!callbacks_.may_lead || callbacks_.may_lead())) Compete();
}

void PostgresLeaderLock::Connect() {
  std::weak_ptr<char> alive = alive_;
  conn_.set_on_lost([this, alive](const std::string& why) {
    if (alive.lock() != nullptr) Lose(why);
  });
  conn_.Connect(options_, times_.lease, [this, alive](const std::string& err) {
    if (alive.lock() == nullptr) return;
    if (!err.empty()) {
      ++answers_;
      backoff_ = backoff_.count() == 0 ? kFirstBackoff : std::min(backoff_ * 2, kMaxBackoff);
      next_connect_ = std::chrono::steady_clock::now() + backoff_;
      if (!connect_failed_logged_) LOG(WARNING) << "leader lock: " << err << "; retrying";
      connect_failed_logged_ = true;
      return;
    }
    backoff_ = std::chrono::milliseconds(0);
    connect_failed_logged_ = false;
    if (!callbacks_.may_lead || callbacks_.may_lead()) Compete();
  });
}

void PostgresLeaderLock::Compete() {
  std::weak_ptr<char> alive = alive_;
  // The statement may wait for a deposed leader's commit, which the server ends within
  // server_idle; past that the session is taken for dead.
  conn_.Query(kCompete, {lock_name_, holder_}, times_.server_idle + times_.lease,
              [this, alive](PgResult r, const std::string& err) {
                if (alive.lock() == nullptr) return;
                ++answers_;
                if (r == nullptr || !PgOk(r.get()) || PQntuples(r.get()) != 1) {
                  // A failed statement may have left the lock taken: end the session.
                  const std::string why = r != nullptr ? PgResultError(nullptr, r.get()) : err;
                  conn_.Close();
                  return Lose(why);
                }
                leader_name_ = PgBytes(r.get(), 0, 2);
                if (PgBytes(r.get(), 0, 0) != std::string(1, '\1')) return;
                if (PQgetisnull(r.get(), 0, 1)) {
                  conn_.Close();
                  return Lose("the leadership epoch row is missing");
                }
                leader_ = true;
                epoch_ = PgInt64(r.get(), 0, 1);
                LOG(INFO) << "leader lock: this host leads (epoch " << epoch_ << ")";
                if (callbacks_.elected) callbacks_.elected(epoch_);
              });
}

void PostgresLeaderLock::Check() {
  if (conn_.busy()) return;  // the lease bounds how long it may wait
  std::weak_ptr<char> alive = alive_;
  // A check unanswered for the lease ends the leadership. Only a check sent and not answered
  // counts: an I/O thread held up (the connector's fixed waits) delays checks, which the server
  // tolerates up to server_idle; an answer that arrived meanwhile is read before judging.
  const auto deadline = lease_on_ ? times_.lease : std::chrono::hours(24);
  conn_.Query(kCheck, {}, deadline, [this, alive](PgResult r, const std::string& err) {
    if (alive.lock() == nullptr || !leader_) return;
    ++answers_;
    if (r == nullptr || !PgOk(r.get()) || PQntuples(r.get()) != 1) {
      conn_.Close();
      return Lose(r != nullptr ? PgResultError(nullptr, r.get()) : err);
    }
    const int64_t current = PgInt64(r.get(), 0, 0);
    if (current != epoch_) {
      conn_.Close();
      return Lose("the leadership epoch is " + std::to_string(current) + ", not this host's " +
                  std::to_string(epoch_));
    }
    leader_name_ = holder_;
  });
}

void PostgresLeaderLock::Lose(const std::string& why) {
  const bool was_leader = leader_;
  leader_ = false;
  leader_name_.clear();
  LOG(WARNING) << "leader lock: session lost (" << why << ")"
               << (was_leader ? "; this host no longer leads" : "");
  if (was_leader && callbacks_.lost) callbacks_.lost();
}

}  // namespace kyv
