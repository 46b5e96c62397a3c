/*
 * Drives one libpq connection from an io_context without blocking its thread. Connect walks
 * PQconnectPoll one step per socket readiness, Query sends one statement with PQsendQueryParams
 * and collects its answer when the socket turns readable, and one steady_timer bounds each connect
 * and each statement. Every handler holds a weak copy of alive_ and the generation_ it was armed
 * under, so handlers already queued when the object is closed or destroyed do nothing. State moves
 * kClosed → kConnecting → kIdle ⇄ kBusy, and failures go through Fail, which closes first and then
 * calls back at most one of the connect callback, the statement callback or on_lost_.
 */
#include "platform/datastore/postgres_async_conn.h"

#include <glog/logging.h>

#include <boost/asio/post.hpp>
#include <utility>

namespace kyv {

using boost::asio::posix::stream_descriptor;

// alive_ is only a token: its lifetime is this object's, and handlers test a weak copy of it.
PostgresAsyncConn::PostgresAsyncConn(boost::asio::io_context* io)
    : io_(io), timer_(*io), alive_(std::make_shared<char>(0)) {}

PostgresAsyncConn::~PostgresAsyncConn() {
  // Dropped before Close so that handlers still queued in the io_context return at once, even
  // those whose generation still matches.
  alive_.reset();
  Close();
}

int PostgresAsyncConn::backend_pid() const { return connected() ? PQbackendPID(conn_.get()) : 0; }

template <typename F>
void PostgresAsyncConn::PostChecked(F f) {
  // Callbacks are posted rather than called inline, so Connect and Query never run `done` inside
  // their own call; a post still queued when this is destroyed is dropped.
  std::weak_ptr<char> alive = alive_;
  boost::asio::post(*io_, [alive, f = std::move(f)]() mutable {
    if (alive.lock() != nullptr) f();
  });
}

void PostgresAsyncConn::ResetSocket() {
  if (socket_ != nullptr) {
    socket_->release();  // the descriptor belongs to libpq; pending waits end as aborted
    socket_.reset();
  }
  // The old descriptor's waits are gone, so clearing the flags lets WatchRead and WatchWrite arm
  // new ones.
  reading_ = false;
  writing_ = false;
}

bool PostgresAsyncConn::AssignSocket() {
  ResetSocket();
  socket_ = std::make_unique<stream_descriptor>(*io_);
  boost::system::error_code ec;
  // The descriptor stays libpq's: ResetSocket releases it from asio instead of closing it.
  const int fd = PQsocket(conn_.get());
  if (fd >= 0) socket_->assign(fd, ec);
  if (fd < 0 || ec) {
    socket_.reset();
    // Fail judges by state_, so during a connect this reaches connect_done_, and while idle it
    // reaches on_lost_.
    Fail(fd < 0 ? "the connection has no socket" : "cannot watch the socket: " + ec.message());
    return false;
  }
  return true;
}

void PostgresAsyncConn::Close() {
  // Any handler armed before this bump sees a different generation and returns.
  ++generation_;
  ResetSocket();
  timer_.cancel();
  conn_.reset();
  state_ = State::kClosed;
  // Both callbacks are dropped uncalled, as the header promises for Close.
  connect_done_ = nullptr;
  query_done_ = nullptr;
  last_.reset();
}

void PostgresAsyncConn::Adopt(PgConnPtr conn) {
  Close();
  conn_ = std::move(conn);
  PgConnected(conn_.get());
  // With kConnecting and no connect_done_, a failing AssignSocket closes without calling on_lost_.
  state_ = State::kConnecting;  // until the socket is watched
  if (!AssignSocket()) return;
  state_ = State::kIdle;
  WatchRead();
}

PgConnPtr PostgresAsyncConn::Release() {
  // Only an idle connection can leave: a busy one still owes its Done, a connecting one its
  // connect callback.
  if (state_ != State::kIdle) return nullptr;
  // Released from asio before the move, so Close below finds no socket and an empty conn_.
  ResetSocket();
  PgConnPtr conn = std::move(conn_);
  Close();
  return conn;
}

void PostgresAsyncConn::StartTimer(std::chrono::milliseconds timeout) {
  const uint64_t gen = generation_;
  // The deadline of this wait only: an earlier wait's handler may already be queued (it expired
  // while the thread was held up) and then runs with success although the timer was reset.
  const uint64_t wait = ++waits_;
  std::weak_ptr<char> alive = alive_;
  timer_.expires_after(timeout);
  timer_.async_wait([this, alive, gen, wait, timeout](const boost::system::error_code& ec) {
    if (ec || alive.lock() == nullptr || gen != generation_ || wait != waits_) return;
    // Reading what already arrived lets an answer that beat the deadline complete instead of
    // failing.
    if (state_ == State::kBusy) Drain();  // an answer that came while the thread was held up
    // The answer may have come, and its handler started the next statement.
    if (alive.lock() == nullptr || gen != generation_ || wait != waits_) return;
    // After Drain the statement may be answered (kIdle) or the connection closed, and neither is
    // failed here.
    if (state_ != State::kConnecting && state_ != State::kBusy) return;
    Fail("no answer from the server within " + std::to_string(timeout.count()) + " ms");
  });
}

void PostgresAsyncConn::Connect(const PgConnectOptions& options, std::chrono::milliseconds timeout,
                                std::function<void(const std::string&)> done) {
  // A previous connect or statement is dropped without its callback.
  Close();
  std::string err;
  conn_ = PgConnectStart(options, &err);
  if (conn_ == nullptr) {
    PostChecked([done = std::move(done), err] { done(err); });
    return;
  }
  state_ = State::kConnecting;
  connect_done_ = std::move(done);
  StartTimer(timeout);
  // libpq's protocol for PQconnectStart is to begin as if PQconnectPoll had returned
  // PGRES_POLLING_WRITING.
  ConnectStep(PGRES_POLLING_WRITING);
}

void PostgresAsyncConn::ConnectStep(PostgresPollingStatusType st) {
  if (st == PGRES_POLLING_FAILED)
    return Fail("cannot connect to PostgreSQL: " + PgError(conn_.get()));
  if (st == PGRES_POLLING_OK) {
    PgConnected(conn_.get());
    timer_.cancel();
    if (!AssignSocket()) return;
    state_ = State::kIdle;
    WatchRead();
    // Moved out before the call so that `done` may start a new connect or a statement without this
    // callback being overwritten while it runs.
    auto done = std::move(connect_done_);
    connect_done_ = nullptr;
    done("");
    return;
  }
  // libpq may move to another socket between steps (another address, another attempt): watch
  // the current one afresh each time.
  if (!AssignSocket()) return;
  const uint64_t gen = generation_;
  std::weak_ptr<char> alive = alive_;
  socket_->async_wait(
      st == PGRES_POLLING_READING ? stream_descriptor::wait_read : stream_descriptor::wait_write,
      [this, alive, gen](const boost::system::error_code& ec) {
        if (ec || alive.lock() == nullptr || gen != generation_) return;
        // Each readiness advances the handshake one step; the result picks the next wait, or ends
        // it.
        ConnectStep(PQconnectPoll(conn_.get()));
      });
}

void PostgresAsyncConn::WatchRead() {
  // reading_ keeps at most one read wait armed at a time.
  if (reading_ || socket_ == nullptr) return;
  reading_ = true;
  const uint64_t gen = generation_;
  std::weak_ptr<char> alive = alive_;
  socket_->async_wait(stream_descriptor::wait_read,
                      [this, alive, gen](const boost::system::error_code& ec) {
                        if (ec || alive.lock() == nullptr || gen != generation_) return;
                        // Cleared before OnReadable so its WatchRead can arm the next wait.
                        reading_ = false;
                        OnReadable();
                      });
}

void PostgresAsyncConn::WatchWrite() {
  if (writing_ || socket_ == nullptr) return;
  writing_ = true;
  const uint64_t gen = generation_;
  std::weak_ptr<char> alive = alive_;
  socket_->async_wait(stream_descriptor::wait_write,
                      [this, alive, gen](const boost::system::error_code& ec) {
                        if (ec || alive.lock() == nullptr || gen != generation_) return;
                        writing_ = false;
                        OnWritable();
                      });
}

void PostgresAsyncConn::OnWritable() {
  // PQflush returns 1 while part of the statement is still queued, so the rest waits for the
  // socket to take it.
  const int f = PQflush(conn_.get());
  if (f < 0) return Fail(PgError(conn_.get()));
  if (f > 0) WatchWrite();
}

void PostgresAsyncConn::OnReadable() {
  // PQconsumeInput returns 0 when reading the socket failed.
  if (PQconsumeInput(conn_.get()) == 0) return Fail(PgError(conn_.get()));
  ConsumeAndDispatch();
}

void PostgresAsyncConn::Drain() {
  // Unlike OnReadable this may run from a timer or a caller while nothing is connected.
  if (!connected()) return;
  if (PQconsumeInput(conn_.get()) == 0) return Fail(PgError(conn_.get()));
  ConsumeAndDispatch();
}

void PostgresAsyncConn::ConsumeAndDispatch() {
  // Callbacks below may close or destroy this, so each one is followed by a check of both.
  const uint64_t gen = generation_;
  std::weak_ptr<char> alive = alive_;
  PGconn* c = conn_.get();
  // Notifications and answers, until neither is left: libpq parses what follows an answer
  // (a notification sent after it) only once the answer was collected.
  for (bool progressed = true; progressed;) {
    progressed = false;
    while (PGnotify* n = PQnotifies(c)) {
      progressed = true;
      std::string payload = n->extra != nullptr ? n->extra : "";
      PQfreemem(n);
      if (on_notify_) on_notify_(payload);
      if (alive.lock() == nullptr || gen != generation_) return;
    }
    if (state_ != State::kBusy) continue;
    bool finished = false;
    // PQisBusy false means PQgetResult will not block; each non-null result replaces last_, and a
    // null one ends the statement.
    while (!PQisBusy(c)) {
      PgResult r(PQgetResult(c));
      if (r == nullptr) {
        finished = true;
        break;
      }
      last_ = std::move(r);
    }
    // Part of the answer is still on its way; the read wait at the end will bring it.
    if (!finished) continue;
    progressed = true;
    // Idle before `done` runs, so its handler may send the next statement at once, as the test
    // does.
    state_ = State::kIdle;
    timer_.cancel();
    Done done = std::move(query_done_);
    query_done_ = nullptr;
    PgResult result = std::move(last_);
    // The session broke while the answer came: the statement gets no result, only the error.
    if (PQstatus(c) != CONNECTION_OK) {
      const std::string why = PgError(c);
      Close();
      done(nullptr, why);
      return;
    }
    done(std::move(result), "");
    if (alive.lock() == nullptr || gen != generation_) return;
  }
  // The server ending the session while idle shows here, and Fail turns it into on_lost_.
  if (PQstatus(c) != CONNECTION_OK) return Fail(PgError(c));
  WatchRead();
}

void PostgresAsyncConn::Query(const std::string& sql, const std::vector<std::string>& params,
                              std::chrono::milliseconds timeout, Done done) {
  // Rejected through a post, so the caller's `done` never runs inside Query.
  if (state_ != State::kIdle) {
    const std::string why = connected() ? "a statement is already running" : "not connected";
    PostChecked([done = std::move(done), why] { done(nullptr, why); });
    return;
  }
  // The pointers point into `params`, which outlives the send; format 0 marks each value as text.
  std::vector<const char*> values;
  std::vector<int> lengths, formats;
  for (const std::string& p : params) {
    values.push_back(p.c_str());
    lengths.push_back(static_cast<int>(p.size()));
    formats.push_back(0);
  }
  // Null types let the server infer each parameter's type; the final 1 asks for results in binary.
  if (PQsendQueryParams(conn_.get(), sql.c_str(), static_cast<int>(params.size()), nullptr,
                        values.data(), lengths.data(), formats.data(), 1) == 0) {
    const std::string why = PgError(conn_.get());
    Close();
    PostChecked([done = std::move(done), why] { done(nullptr, why); });
    return;
  }
  state_ = State::kBusy;
  query_done_ = std::move(done);
  StartTimer(timeout);
  // Flushes what the send left queued, then waits for the answer.
  OnWritable();
  WatchRead();
}

void PostgresAsyncConn::Fail(const std::string& why) {
  // State and callbacks are taken before Close clears them; the callback runs only after Close, so
  // it may reconnect.
  const State was = state_;
  auto connect_done = std::move(connect_done_);
  Done query_done = std::move(query_done_);
  Close();
  if (was == State::kConnecting && connect_done) return connect_done(why);
  if (was == State::kBusy && query_done) return query_done(nullptr, why);
  if (was == State::kIdle && on_lost_) on_lost_(why);
}

}  // namespace kyv
