/*
 * Accepts TCP connections on one address, wraps each in a FrameConnection and passes its frames to
 * a TcpReqProcessor, while staying within a connection limit and getting through descriptor
 * exhaustion. TcpServer forwards every call to a TcpServerCore that it holds by shared_ptr. Start
 * binds and arms one async accept at a time. OnAccepted either serves the socket or refuses it,
 * then re-arms; accept errors go to OnAcceptError, which waits, sheds a connection or retries
 * after a pause. connections_ holds the core's strong reference to each connection, and Stop,
 * CloseLongestIdle, Admit, OnFrame and each close handler erase from it.
 */
#include "platform/svc/tcp/tcp_server.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <fcntl.h>
#include <glog/logging.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <set>
#include <utility>

#include "platform/common/clock.h"
#include "platform/svc/tcp/buffer_budget.h"
#include "platform/svc/tcp/frame_codec.h"
#include "platform/svc/tcp/frame_connection.h"
#include "proto/syserr.pb.h"

namespace kyv {

namespace {

// Pause before retrying after an accept error that shedding could not absorb; it doubles per
// retry, 10, 20, 40 … 640 ms, then is capped at 1000 ms.
constexpr std::chrono::milliseconds kFirstAcceptPause(10);
constexpr std::chrono::milliseconds kLongestAcceptPause(1000);
// Ten seconds in nanoseconds; the int64_t first factor keeps the product 10^10 from overflowing
// int.
constexpr int64_t kSummaryEveryNanos = int64_t{10} * 1000 * 1000 * 1000;

// One kind of repeated event, logged the first time and then summed up at most every ten
// seconds, so that a storm of connections cannot flood the log.
class ThrottledLog {
 public:
  explicit ThrottledLog(const char* what) : what_(what) {}
  // Counts one event; logs `detail` (with what happened since the last line) when due.
  void Note(uint16_t port, const std::string& detail) {
    ++total_;
    ++unlogged_;
    const int64_t now = GetClock().NowNanos();
    // The first event always logs; later ones wait ten seconds from the last line. For example,
    // with a line at 0 s and events at 3 s and 7 s counted silently, an event at 11 s logs "3
    // times since the last line", since unlogged_ includes the current event.
    if (logged_once_ && now - last_line_nanos_ < kSummaryEveryNanos) return;
    LOG(WARNING) << "TCP server on port " << port << ": " << what_ << ": " << detail
                 << (logged_once_ ? " (" + std::to_string(unlogged_) + " times since the last line)"
                                  : std::string());
    logged_once_ = true;
    last_line_nanos_ = now;
    unlogged_ = 0;
  }
  // Counts every event, logged or not; refusals() reports these totals.
  uint64_t total() const { return total_; }

 private:
  const char* what_;
  bool logged_once_ = false;
  int64_t last_line_nanos_ = 0;
  uint64_t unlogged_ = 0;
  uint64_t total_ = 0;
};

// EMFILE is the per-process limit and ENFILE the system-wide one; either means accept could not
// get a descriptor.
bool OutOfDescriptors(const boost::system::error_code& ec) {
  return ec == boost::system::errc::too_many_files_open ||
         ec == boost::system::errc::too_many_files_open_in_system;
}

}  // namespace

// The server's state, shared with its pending handlers so that they outlive neither it nor
// the TcpServer's stop().
class TcpServerCore : public std::enable_shared_from_this<TcpServerCore> {
 public:
  // max_connections_ is read from the process limits once, here; the default budget is the one
  // shared by servers of the same I/O context.
  TcpServerCore(boost::asio::io_context& io, uint16_t port, TcpReqProcessor* processor,
                std::string bind_address)
      : io_(io),
        acceptor_(io),
        requested_port_(port),
        processor_(processor),
        bind_address_(std::move(bind_address)),
        max_connections_(GetTcpServerLimits().max_connections),
        budget_(SharedBufferBudget(io)) {}
  // Closes the spare /dev/null descriptor even when Stop never ran.
  ~TcpServerCore() { CloseSpare(); }

  bool Start();
  void Stop();
  uint16_t port() const { return bound_port_; }
  size_t connection_count() const { return connections_.size(); }
  void set_max_frame_bytes(size_t bytes) { max_frame_bytes_ = bytes; }
  // A requested 0 becomes 1, so at least one connection can always be served.
  void set_max_connections(size_t max) { max_connections_ = std::max<size_t>(max, 1); }
  void set_buffer_budget(std::shared_ptr<BufferBudget> budget) { budget_ = std::move(budget); }
  std::string bound_address() const { return bound_address_; }
  void set_first_frame_check(TcpServer::FirstFrameCheck check) {
    first_frame_check_ = std::move(check);
  }
  TcpServer::Refusals refusals() const {
    return {refused_log_.total(), idle_log_.total(), shed_log_.total()};
  }

 private:
  void Accept();
  void OnAccepted(const boost::system::error_code& ec, boost::asio::ip::tcp::socket socket);
  void OnAcceptError(const boost::system::error_code& ec);
  void AcceptAfterPause();
  // Closes the connection idle the longest, to make room; false when none is idle.
  bool CloseLongestIdle(const char* why);
  // Takes one waiting connection on the spare descriptor and closes it; false when there was
  // no spare descriptor or nothing to take.
  bool ShedOnSpare();
  // Whether a connection waits in the listen queue.
  bool ConnectionWaiting();
  void OpenSpare();
  void CloseSpare();
  void Serve(boost::asio::ip::tcp::socket socket);
  void OnFrame(const std::shared_ptr<FrameConnection>& conn, RpcFrame&& frame);
  // Runs the first-frame check on `frame`; false when the connection was refused (and is
  // closing) or the frame was the HELLO that admitted it.
  bool Admit(const std::shared_ptr<FrameConnection>& conn, const RpcFrame& frame);

  boost::asio::io_context& io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  uint16_t requested_port_;
  uint16_t bound_port_ = 0;
  std::string bound_address_;
  size_t max_frame_bytes_ = kMaxFrameBytes;
  TcpReqProcessor* processor_;
  std::string bind_address_;
  size_t max_connections_;
  std::shared_ptr<BufferBudget> budget_;
  TcpServer::FirstFrameCheck first_frame_check_;
  bool started_ = false;
  bool stopped_ = false;
  std::set<std::shared_ptr<FrameConnection>> connections_;
  std::unique_ptr<TimerHandle> accept_retry_;
  std::chrono::milliseconds accept_pause_ = kFirstAcceptPause;
  // Held open so that, out of descriptors, one can be freed to accept and close a connection.
  int spare_fd_ = -1;
  ThrottledLog refused_log_{"connection limit reached, new connections refused"};
  ThrottledLog idle_log_{"idle connections closed to make room for new ones"};
  ThrottledLog shed_log_{"out of descriptors, connections accepted and closed"};
  ThrottledLog error_log_{"accept failed, retrying after a pause"};
};

// One-shot: a stopped or started core refuses, so a server cannot be restarted after stop().
bool TcpServerCore::Start() {
  if (started_ || stopped_) {
    LOG(WARNING) << "TCP server on port " << bound_port_ << ": start_server ignored";
    return false;
  }
  boost::system::error_code ec;
  auto address = boost::asio::ip::make_address(bind_address_, ec);
  if (ec) {
    LOG(ERROR) << "TCP server: bad bind address '" << bind_address_ << "': " << ec.message();
    return false;
  }
  const boost::asio::ip::tcp::endpoint endpoint(address, requested_port_);
  acceptor_.open(endpoint.protocol(), ec);
  // Each step runs only if the previous one succeeded, so the single check below covers the whole
  // sequence.
  if (!ec) acceptor_.set_option(boost::asio::ip::tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor_.bind(endpoint, ec);
  if (!ec) acceptor_.listen(boost::asio::socket_base::max_listen_connections, ec);
  // Non-blocking, so the raw accept4 in ShedOnSpare returns at once with an error when the queue
  // is empty instead of hanging the I/O thread.
  if (!ec) acceptor_.non_blocking(true, ec);
  if (ec) {
    LOG(ERROR) << "TCP server: cannot listen on " << bind_address_ << ":" << requested_port_
               << ": " << ec.message();
    boost::system::error_code ignored;
    acceptor_.close(ignored);
    return false;
  }
  // With requested port 0 this reports the port the system picked.
  const boost::asio::ip::tcp::endpoint bound = acceptor_.local_endpoint(ec);
  bound_port_ = bound.port();
  bound_address_ = bound.address().to_string();
  started_ = true;
  // Opened before the first accept, so a spare exists by the time descriptors run out.
  OpenSpare();
  LOG(INFO) << "TCP server listening on " << bound_address_ << ":" << bound_port_;
  Accept();
  return true;
}

// The retry timer is dropped and the acceptor closed first, so no new connection can join the set
// while it is being closed and cleared; a pending accept then completes with operation_aborted.
void TcpServerCore::Stop() {
  if (stopped_) return;
  stopped_ = true;
  accept_retry_.reset();
  boost::system::error_code ignored;
  acceptor_.close(ignored);
  for (const auto& conn : connections_) conn->Close();
  connections_.clear();
  CloseSpare();
}

void TcpServerCore::OpenSpare() {
  // Stays -1 if the open fails; OnAccepted calls this again after each successful accept.
  if (spare_fd_ < 0) spare_fd_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
}

void TcpServerCore::CloseSpare() {
  if (spare_fd_ >= 0) ::close(spare_fd_);
  spare_fd_ = -1;
}

void TcpServerCore::Accept() {
  // The strong capture keeps the core alive while an accept is pending, even after TcpServer is
  // gone; closing the acceptor releases it.
  acceptor_.async_accept([self = shared_from_this()](const boost::system::error_code& ec,
                                                     boost::asio::ip::tcp::socket socket) {
    self->OnAccepted(ec, std::move(socket));
  });
}

void TcpServerCore::AcceptAfterPause() {
  // Weak, because accept_retry_ is owned by the core and a strong capture would form a cycle.
  std::weak_ptr<TcpServerCore> weak = shared_from_this();
  accept_retry_ = GetClock().Schedule(io_, accept_pause_, [weak] {
    if (auto self = weak.lock()) self->Accept();
  });
  // Doubled after scheduling, so this retry uses the current pause and the next error waits twice
  // as long.
  accept_pause_ = std::min(accept_pause_ * 2, kLongestAcceptPause);
}

bool TcpServerCore::CloseLongestIdle(const char* why) {
  std::shared_ptr<FrameConnection> longest;
  for (const auto& conn : connections_) {
    if (!conn->idle()) continue;
    // Linear scan over all connections; on equal timestamps the first one in set order is kept.
    if (!longest || conn->last_active_nanos() < longest->last_active_nanos()) longest = conn;
  }
  if (!longest) return false;
  idle_log_.Note(bound_port_, std::string(why) + "; closed " + longest->peer());
  longest->Close();
  // Erased here whether or not the connection's close handler also runs; erasing an absent element
  // does nothing.
  connections_.erase(longest);
  return true;
}

bool TcpServerCore::ConnectionWaiting() {
  pollfd listening{};
  listening.fd = acceptor_.native_handle();
  listening.events = POLLIN;
  // Zero timeout: only asks whether the listen socket is readable now, without waiting.
  return ::poll(&listening, 1, 0) > 0 && (listening.revents & POLLIN) != 0;
}

bool TcpServerCore::ShedOnSpare() {
  if (spare_fd_ < 0) return false;
  // Freeing the spare gives accept4 exactly one descriptor to use; reopening right after takes it
  // back.
  CloseSpare();
  const int fd = ::accept4(acceptor_.native_handle(), nullptr, nullptr, SOCK_CLOEXEC);
  if (fd >= 0) ::close(fd);
  OpenSpare();
  // Fails when the queue emptied or the descriptor was still unavailable; nothing was shed, so
  // nothing is counted.
  if (fd < 0) return false;
  shed_log_.Note(bound_port_, std::to_string(connections_.size()) + " connections open");
  return true;
}

void TcpServerCore::OnAccepted(const boost::system::error_code& ec,
                               boost::asio::ip::tcp::socket socket) {
  // The handler can still run after Stop, for example with a connection that was accepted just
  // before the acceptor closed.
  if (stopped_) return;
  if (ec) {
    OnAcceptError(ec);
    return;
  }
  // A success resets the backoff, so the next error pauses 10 ms again.
  accept_pause_ = kFirstAcceptPause;
  OpenSpare();  // in case it could not be opened again after a shed
  // With a limit of 3 and 3 open, an idle connection is closed and the newcomer served, keeping
  // the count at 3; with none idle, the newcomer is closed and refused_at_limit grows.
  if (connections_.size() >= max_connections_ &&
      !CloseLongestIdle("a new connection arrived with all connections open")) {
    refused_log_.Note(bound_port_, std::to_string(connections_.size()) +
                                       " connections open, none idle");
    boost::system::error_code ignored;
    socket.close(ignored);
  } else {
    Serve(std::move(socket));
  }
  // Re-armed on both branches, keeping exactly one accept outstanding.
  Accept();
}

void TcpServerCore::OnAcceptError(const boost::system::error_code& ec) {
  // The acceptor was closed by Stop; re-arming would only fail again.
  if (ec == boost::asio::error::operation_aborted) return;
  if (OutOfDescriptors(ec) && !ConnectionWaiting()) {
    // accept() fails for want of a descriptor before it looks for a connection: wait for one.
    acceptor_.async_wait(boost::asio::ip::tcp::acceptor::wait_read,
                         [self = shared_from_this()](const boost::system::error_code& wait_ec) {
                           if (self->stopped_) return;
                           if (wait_ec) {
                             // A failed wait is handled like a failed accept, so a repeated
                             // failure takes the pause-and-retry path below.
                             self->OnAcceptError(wait_ec);
                           } else {
                             self->Accept();
                           }
                         });
    return;
  }
  if (OutOfDescriptors(ec)) {
    // An idle connection of ours gives its descriptor to the newcomer; otherwise the newcomer
    // is taken on the spare descriptor and closed, so that it leaves the listen queue.
    if (CloseLongestIdle("out of descriptors") || ShedOnSpare()) {
      // Room was made, so the accept is re-armed without the backoff pause; the weak pointer and
      // stopped_ check skip it if the core went away or stopped in the meantime.
      boost::asio::post(io_, [weak = std::weak_ptr<TcpServerCore>(shared_from_this())] {
        if (auto self = weak.lock(); self && !self->stopped_) self->Accept();
      });
      return;
    }
  }
  // Reached for ordinary accept errors and for descriptor exhaustion that neither an idle
  // connection nor the spare could relieve.
  error_log_.Note(bound_port_, ec.message() + "; next try in " +
                                   std::to_string(accept_pause_.count()) + " ms");
  AcceptAfterPause();
}

void TcpServerCore::Serve(boost::asio::ip::tcp::socket socket) {
  boost::system::error_code ignored;
  // Disables Nagle's algorithm so small answer frames go out at once; a failure is ignored.
  socket.set_option(boost::asio::ip::tcp::no_delay(true), ignored);
  auto conn = std::make_shared<FrameConnection>(std::move(socket), max_frame_bytes_);
  conn->set_buffer_budget(budget_);
  // Inserted before Start, so the set holds the strong reference that keeps the connection alive;
  // both handlers hold only weak pointers.
  connections_.insert(conn);
  VLOG(1) << "TCP server on port " << bound_port_ << ": connection from " << conn->peer();
  std::weak_ptr<TcpServerCore> weak_self = shared_from_this();
  std::weak_ptr<FrameConnection> weak_conn = conn;
  // Whether the next frame is the first of a connection that the check must admit; the flag
  // lives in the handler, which lives as long as the connection.
  conn->Start(
      [weak_self, weak_conn, unchecked = static_cast<bool>(first_frame_check_)](
          RpcFrame&& frame) mutable {
        auto self = weak_self.lock();
        auto conn = weak_conn.lock();
        if (!self || !conn) return;
        if (unchecked) {
          // Cleared before Admit, so only the first frame is ever checked, whatever Admit returns.
          unchecked = false;
          if (!self->Admit(conn, frame)) return;
        }
        self->OnFrame(conn, std::move(frame));
      },
      [weak_self, weak_conn, port = bound_port_](const std::string& reason) {
        auto self = weak_self.lock();
        auto conn = weak_conn.lock();
        if (!self || !conn) return;
        // An orderly close is routine; anything else is the peer's fault or the network's.
        if (reason == FrameConnection::kPeerClosed) {
          VLOG(1) << "TCP server on port " << port << ": " << conn->peer() << " closed";
        } else {
          LOG(WARNING) << "TCP server on port " << port << ": closing connection from "
                       << conn->peer() << ": " << reason;
        }
        // Dropping the set's reference lets the connection be freed once its own handlers finish.
        self->connections_.erase(conn);
      });
}

// Cases: admitted non-HELLO frames return true and go on to OnFrame. An admitted HELLO is answered
// with success and not passed on. A refused HELLO or REQUEST is answered with UNAUTHENTICATED and
// the refusal text. Any other refused frame, such as ONE_WAY, gets no answer. Every refusal then
// closes the connection.
bool TcpServerCore::Admit(const std::shared_ptr<FrameConnection>& conn, const RpcFrame& frame) {
  const std::string refusal = first_frame_check_(frame, conn->peer());
  const bool hello = frame.kind() == RpcFrame::HELLO;
  if (refusal.empty() && !hello) return true;
  if (hello || frame.kind() == RpcFrame::REQUEST) {
    RpcFrame answer;
    answer.set_call_id(frame.call_id());
    answer.set_kind(RpcFrame::RESPONSE);
    answer.set_status(refusal.empty() ? SYSERR_SUCCESS : SYSERR_RPC_UNAUTHENTICATED);
    if (!refusal.empty()) answer.set_error_text(refusal);
    conn->Send(answer);
  }
  if (!refusal.empty()) {
    // Erased first, so the closing connection no longer counts toward the limit and no longer
    // appears in connection_count.
    connections_.erase(conn);
    conn->CloseWhenSent();
  }
  return false;
}

void TcpServerCore::OnFrame(const std::shared_ptr<FrameConnection>& conn, RpcFrame&& frame) {
  // The processor returning false marks a protocol error, which closes this connection only.
  if (processor_->ProcessRequest(std::move(frame), FramePeer(conn))) return;
  LOG(WARNING) << "TCP server on port " << bound_port_ << ": closing connection from "
               << conn->peer() << ": protocol error";
  conn->Close();
  connections_.erase(conn);
}

}  // namespace kyv

// The core is shared so that pending handlers can outlive this wrapper.
TcpServer::TcpServer(boost::asio::io_context& io, uint16_t port, TcpReqProcessor* processor,
                     const std::string& bind_address)
    : core_(std::make_shared<kyv::TcpServerCore>(io, port, processor, bind_address)) {}

// Closes the acceptor, so the pending accept handler releases its reference and the core can be
// freed.
TcpServer::~TcpServer() { core_->Stop(); }

// The strand argument is ignored; every handler runs on the I/O context.
bool TcpServer::start_server(void* /*strand*/) { return core_->Start(); }

uint16_t TcpServer::port() const { return core_->port(); }

void TcpServer::stop() { core_->Stop(); }

size_t TcpServer::connection_count() const { return core_->connection_count(); }

void TcpServer::set_max_frame_bytes(size_t bytes) { core_->set_max_frame_bytes(bytes); }

std::string TcpServer::bound_address() const { return core_->bound_address(); }

void TcpServer::set_max_connections(size_t max) { core_->set_max_connections(max); }

void TcpServer::set_buffer_budget(std::shared_ptr<kyv::BufferBudget> budget) {
  core_->set_buffer_budget(std::move(budget));
}

TcpServer::Refusals TcpServer::refusals() const { return core_->refusals(); }

void TcpServer::set_first_frame_check(FirstFrameCheck check) {
  core_->set_first_frame_check(std::move(check));
}
