// One PostgreSQL connection driven from an I/O context without ever blocking its thread: the
// connect (libpq's PQconnectStart/PQconnectPoll), each statement and its answer are waited for
// on the socket, each with a deadline. Used by the leader lock and the change feed, whose
// connections must not hold up the host when the server or the link to it stalls.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/datastore/pg_conn.h"

namespace kyv {

class PostgresAsyncConn {
 public:
  // The answer of one statement: its last result, or null when the connection failed or the
  // deadline passed first (the connection is then closed and `error` says why).
  using Done = std::function<void(PgResult result, const std::string& error)>;

  // `io` is not owned and must outlive this.
  explicit PostgresAsyncConn(boost::asio::io_context* io);
  ~PostgresAsyncConn();
  PostgresAsyncConn(const PostgresAsyncConn&) = delete;
  PostgresAsyncConn& operator=(const PostgresAsyncConn&) = delete;

  // Opens the connection. `done` runs once, from the I/O context: with "" when connected, else
  // with the error (the server refused, or gave no answer within `timeout`). Closes any current
  // connection first.
  void Connect(const PgConnectOptions& options, std::chrono::milliseconds timeout,
               std::function<void(const std::string& error)> done);

  bool connecting() const { return state_ == State::kConnecting; }
  bool connected() const { return state_ == State::kIdle || state_ == State::kBusy; }
  // A statement is waiting for its answer.
  bool busy() const { return state_ == State::kBusy; }

  // Sends one statement with text parameters (results in binary format). `done` runs once,
  // from the I/O context. One statement at a time: not connected or busy fails it at once
  // (posted, never inside this call).
  void Query(const std::string& sql, const std::vector<std::string>& params,
             std::chrono::milliseconds timeout, Done done);

  // Runs for each notification the server sends (LISTEN), with its payload.
  void set_on_notify(std::function<void(const std::string& payload)> f) {
    on_notify_ = std::move(f);
  }
  // Runs once when a connection ends while no statement is waiting (the server ended the
  // session, the socket failed); a waiting statement learns it through its Done instead.
  void set_on_lost(std::function<void(const std::string& why)> f) { on_lost_ = std::move(f); }

  // Reads whatever the socket holds now, without waiting, and handles it (answers,
  // notifications, the end of the session) as the socket's own handler would. For checks that
  // run after the thread was held up, so that they judge what already arrived.
  void Drain();

  // Closes the connection; a waiting statement or connect is not called back.
  void Close();

  // Takes a connection opened elsewhere (connected and idle) and watches it from now on.
  void Adopt(PgConnPtr conn);

  // Hands over the connection (connected and idle, else null) to be used without this class;
  // this is closed afterwards.
  PgConnPtr Release();

  // The server process of the connection (0 when not connected).
  int backend_pid() const;

 private:
  enum class State { kClosed, kConnecting, kIdle, kBusy };
  void ConnectStep(PostgresPollingStatusType st);
  void Rearm();
  void WatchRead();
  void WatchWrite();
  void OnReadable();
  void OnWritable();
  void ConsumeAndDispatch();
  void Fail(const std::string& why);
  void ResetSocket();
  // Watches the connection's current socket; false (the connection failed) when it cannot.
  bool AssignSocket();
  void StartTimer(std::chrono::milliseconds timeout);
  template <typename F>
  void PostChecked(F f);

  boost::asio::io_context* io_;
  PgConnPtr conn_;
  std::unique_ptr<boost::asio::posix::stream_descriptor> socket_;
  boost::asio::steady_timer timer_;
  State state_ = State::kClosed;
  uint64_t generation_ = 0;  // bumped on every close: handlers of an older one do nothing
  uint64_t waits_ = 0;       // deadlines started: the timer's handler acts for the last only
  bool reading_ = false;
  bool writing_ = false;
  std::function<void(const std::string&)> connect_done_;
  Done query_done_;
  PgResult last_;
  std::function<void(const std::string&)> on_notify_;
  std::function<void(const std::string&)> on_lost_;
  std::shared_ptr<char> alive_;
};

}  // namespace kyv
