// One TCP connection that carries RpcFrames in both directions.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/svc/tcp/buffer_budget.h"
#include "platform/svc/tcp/frame_codec.h"
#include "platform/svc/tcp/rpc_frame.pb.h"

namespace kyv {

// Reads frames and hands each to a handler; queues outgoing frames and writes them in batches.
// Must be owned by a shared_ptr: pending I/O keeps it alive until it completes. All methods
// run on the thread of the socket's I/O context. An idle connection holds no read buffer: it
// waits for the socket to become readable and reads into a buffer shared by the thread. Each
// queued frame has a buffer of its own, freed once written; large buffers freed (a backlog
// written or dropped, a large frame read, the connection closed) are given back to the system.
// With a BufferBudget, the connection's buffers count against it: a connection that would
// pass its share, or that holds the most when the total runs out, is closed.
class FrameConnection : public std::enable_shared_from_this<FrameConnection>,
                        public BufferHolder {
 public:
  // Called for each frame read, in order. May close the connection.
  using FrameHandler = std::function<void(RpcFrame&& frame)>;
  // Called once when the connection ends by itself (peer closed, I/O error, bad input, over
  // its buffer budget), with a reason for the log (kPeerClosed for an orderly close). Not
  // called after Close().
  using CloseHandler = std::function<void(const std::string& reason)>;

  static constexpr const char* kPeerClosed = "peer closed";
  // Outgoing bytes that may wait for the peer before the connection is given up (connections
  // with a budget are held to their share instead).
  static constexpr size_t kMaxQueuedBytes = 256u << 20;

  // Frames read whose length prefix is over `max_frame_bytes` (at most kMaxFrameBytes) end
  // the connection.
  explicit FrameConnection(boost::asio::ip::tcp::socket socket,
                           size_t max_frame_bytes = kMaxFrameBytes);
  ~FrameConnection() override;
  FrameConnection(const FrameConnection&) = delete;
  FrameConnection& operator=(const FrameConnection&) = delete;

  // Counts the connection's buffers against `budget` (call before Start).
  void set_buffer_budget(std::shared_ptr<BufferBudget> budget) { budget_ = std::move(budget); }
  // Starts reading. Call once.
  void Start(FrameHandler on_frame, CloseHandler on_close);
  // Queues `frame` for sending. False if the connection is closed or the frame is over the
  // size limit (nothing is sent then), or if the queue would pass its limit (the connection is
  // closed then; the close handler hears of it from the I/O context, not inside this call).
  bool Send(const RpcFrame& frame);
  // Closes the socket; the handlers are never called again. Idempotent.
  void Close();
  // Reads nothing more and closes once what is queued has been written (at once when nothing
  // is); the handlers are never called again. May be called from the frame handler.
  void CloseWhenSent();
  bool is_open() const { return !closed_; }
  // "address:port" of the peer, for log lines.
  const std::string& peer() const { return peer_; }
  // Bytes queued for sending or being written on this connection.
  size_t queued_bytes() const { return outbox_bytes_ + in_flight_bytes_; }
  // Bytes of the connection's buffers: the read buffer's capacity and what is queued to send.
  size_t buffered_bytes() const { return inbox_.capacity() + queued_bytes(); }
  // Nothing read waits for the rest of its frame and nothing waits to be sent.
  bool idle() const { return inbox_.empty() && queued_bytes() == 0; }
  // When bytes last came from the peer or were written to it (process clock, nanoseconds).
  int64_t last_active_nanos() const { return last_active_nanos_; }
  // Bytes queued for sending or being written on every connection of the process.
  static size_t queued_bytes_in_process();

  // BufferHolder: closes the connection; the close handler hears `reason` from the I/O
  // context.
  void ShedForBudget(const std::string& reason) override;

 private:
  void DoRead();
  void OnReadable(const boost::system::error_code& ec);
  // Appends what was read to the read buffer, growing it within the budget. False when the
  // connection was closed for it.
  bool Buffer(const char* data, size_t n);
  // Hands every complete frame of the read buffer to the handler; may close the connection.
  void DecodeFrames();
  // Gives back the read buffer's room that the next reads are unlikely to need.
  void TrimInbox();
  // Asks the budget for `bytes` in all; on refusal closes and reports `what` with the reason.
  bool HoldBytes(size_t bytes, const std::string& what, bool report_later);
  void DoWrite();
  void OnWrite(const boost::system::error_code& ec);
  // Closes and reports `reason` through the close handler, once.
  void Fail(const std::string& reason);
  // Closes at once; the close handler hears `reason` from the I/O context.
  void FailLater(const std::string& reason);
  // Frees the outgoing buffers that no write uses.
  void DropOutbox();
  // Once nothing is queued after a large backlog, asks the allocator to give memory back.
  void NoteDrained();
  void TouchActive();

  boost::asio::ip::tcp::socket socket_;
  std::string peer_;
  FrameHandler on_frame_;
  CloseHandler on_close_;
  size_t max_frame_bytes_;
  std::shared_ptr<BufferBudget> budget_;
  bool closed_ = false;
  bool closing_ = false;  // CloseWhenSent: closes once the queue is written
  std::vector<char> inbox_;           // bytes read but not yet decoded
  std::deque<std::string> outbox_;    // encoded frames queued while a write is in flight
  size_t outbox_bytes_ = 0;
  std::vector<std::string> in_flight_;  // frames of the write in flight
  size_t in_flight_bytes_ = 0;
  size_t peak_queued_bytes_ = 0;
  bool writing_ = false;
  int64_t last_active_nanos_ = 0;
};

// For a process about to exit: runs `io` until every connection of the process has written
// what it queued, or until `limit` has passed on the process clock. Other ready handlers of `io`
// run meanwhile too. True when everything was written.
bool FlushQueuedFrames(boost::asio::io_context& io, std::chrono::milliseconds limit);

// A handle on a connection that may outlive it: Send does nothing once the connection is gone.
class FramePeer {
 public:
  FramePeer() = default;
  explicit FramePeer(const std::shared_ptr<FrameConnection>& conn) : conn_(conn) {}
  // Queues `frame` on the connection. False if the connection is gone or refused the frame.
  bool Send(const RpcFrame& frame) const;
  // Closes the connection, if it is still there.
  void Close() const;

 private:
  std::weak_ptr<FrameConnection> conn_;
};

}  // namespace kyv
