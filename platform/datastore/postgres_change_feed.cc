#include "platform/datastore/postgres_change_feed.h"

#include <glog/logging.h>

#include <set>
#include <utility>
#include <vector>

namespace kyv {

namespace {

// Every (table, key) of the commits after $1, oldest first, with the committing process.
constexpr const char kReadLog[] =
    "SELECT c.seq, c.origin, u.tbl, u.key FROM kyv_changes c,"
    " unnest(c.tbls, c.keys) AS u(tbl, key) WHERE c.seq > $1 ORDER BY c.seq";

PgResult Query(PGconn* conn, const char* sql, const std::string& param) {
  const char* values[] = {param.c_str()};
  return PgResult(PQexecParams(conn, sql, 1, nullptr, values, nullptr, nullptr, 1));
}

}  // namespace

PostgresChangeFeed::PostgresChangeFeed(Datastore* db, PostgresStorage* storage,
                                       boost::asio::io_context* io)
    : db_(db), storage_(storage), io_(io), retry_(*io), alive_(std::make_shared<char>(0)) {}

PostgresChangeFeed::~PostgresChangeFeed() {
  alive_.reset();
  retry_.cancel();
  if (socket_ != nullptr) socket_->release();  // the descriptor belongs to libpq
}

bool PostgresChangeFeed::Start(std::string* err) {
  if (!Connect(err)) {
    conn_.reset();
    return false;
  }
  return true;
}

bool PostgresChangeFeed::Connect(std::string* err) {
  conn_ = PgConnect(storage_->options(), err);
  if (conn_ == nullptr) return false;
  PGconn* c = conn_.get();
  const std::string& channel = storage_->names().channel;
  char* quoted = PQescapeIdentifier(c, channel.data(), channel.size());
  if (quoted == nullptr) {
    *err = "cannot quote the channel name: " + PgError(c);
    return false;
  }
  const std::string listen = std::string("LISTEN ") + quoted;
  PQfreemem(quoted);
  if (!PgExec(c, listen.c_str(), PGRES_COMMAND_OK, err)) return false;
  // Listening first, then reading where the log stands, so no commit falls in between.
  PgResult r(PQexecParams(c,
                          "SELECT coalesce(max(seq), 0),"
                          " (SELECT value FROM kyv_meta WHERE name = 'pruned_through')"
                          " FROM kyv_changes",
                          0, nullptr, nullptr, nullptr, nullptr, 1));
  if (PQresultStatus(r.get()) != PGRES_TUPLES_OK || PQntuples(r.get()) != 1) {
    *err = "cannot read the change log: " + PgError(c);
    return false;
  }
  if (!started_) {
    last_seq_ = PgInt64(r.get(), 0, 0);
    started_ = true;
  } else if (int64_t pruned = PgInt64(r.get(), 0, 1); pruned > last_seq_) {
    LOG(WARNING) << "datastore: changes " << last_seq_ + 1 << ".." << pruned
                 << " of other hosts were pruned before this host read them; rereading";
    last_seq_ = pruned;
    db_->NotifyChangesMissed();
  }
  socket_ = std::make_unique<boost::asio::posix::stream_descriptor>(*io_, PQsocket(c));
  Watch();
  return true;
}

void PostgresChangeFeed::Watch() {
  PgWaitReadable(socket_.get(), alive_, [this] { OnReadable(); });
}

void PostgresChangeFeed::OnReadable() {
  PGconn* c = conn_.get();
  if (PQconsumeInput(c) == 0) return Lost(PgError(c));
  bool notified = false;
  while (PGnotify* n = PQnotifies(c)) {
    notified = true;
    PQfreemem(n);
  }
  if (PQstatus(c) != CONNECTION_OK) return Lost(PgError(c));
  if (notified) Poll();
  if (socket_ != nullptr) Watch();  // Poll may have lost the connection
}

void PostgresChangeFeed::Poll() {
  if (conn_ == nullptr) return;
  PgResult rows = Query(conn_.get(), kReadLog, std::to_string(last_seq_));
  if (PQresultStatus(rows.get()) != PGRES_TUPLES_OK) {
    return Lost(std::string("cannot read the change log: ") + PgError(conn_.get()));
  }
  Deliver(rows.get());
}

void PostgresChangeFeed::Deliver(const PGresult* rows) {
  // The newest state of each watched record another host touched, once, in log order.
  std::vector<DbIndex> touched;
  std::set<DbIndex> seen;
  const int n = PQntuples(rows);
  for (int i = 0; i < n; ++i) {
    last_seq_ = std::max(last_seq_, PgInt64(rows, i, 0));
    if (PgBytes(rows, i, 1) == storage_->origin()) continue;  // told at our own commit
    DbIndex index(PgBytes(rows, i, 2), PgBytes(rows, i, 3));
    if (!db_->Watched(index.table()) || !seen.insert(index).second) continue;
    touched.push_back(std::move(index));
  }
  if (touched.empty()) return;
  std::vector<std::unique_ptr<google::protobuf::Message>> held;
  std::vector<DbChange> changes;
  for (const DbIndex& index : touched) {
    std::unique_ptr<google::protobuf::Message> cfg, rt;
    Syserr rc = db_->Read(index, &cfg, &rt);
    DbChange change;
    change.index = index;
    if (rc == SYSERR_DB_OBJ_NOT_FOUND) {
      change.deleted = true;
    } else if (rc != SYSERR_SUCCESS) {
      LOG(ERROR) << "datastore: cannot read " << index.table() << "/" << index.key()
                 << " changed by another host (" << rc << ")";
      continue;
    }
    change.cfg = cfg.get();
    change.runtime = rt.get();
    held.push_back(std::move(cfg));
    held.push_back(std::move(rt));
    changes.push_back(change);
  }
  VLOG(1) << "datastore: " << changes.size() << " changes of other hosts up to " << last_seq_;
  db_->NotifyExternalChanges(changes);
}

void PostgresChangeFeed::Lost(const std::string& why) {
  LOG(WARNING) << "datastore: change feed connection lost (" << why << "); reconnecting";
  if (socket_ != nullptr) {
    socket_->release();
    socket_.reset();
  }
  conn_.reset();
  std::weak_ptr<char> alive = alive_;
  retry_.expires_after(retry_delay_);
  retry_.async_wait([this, alive](const boost::system::error_code& ec) {
    if (ec || alive.lock() == nullptr) return;
    Reconnect();
  });
}

void PostgresChangeFeed::Reconnect() {
  std::string err;
  if (!Connect(&err)) {
    conn_.reset();
    socket_.reset();
    return Lost(err);
  }
  LOG(INFO) << "datastore: change feed reconnected; reading changes after " << last_seq_;
  Poll();
}

}  // namespace kyv
