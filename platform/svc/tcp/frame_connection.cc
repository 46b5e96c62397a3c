#include "platform/svc/tcp/frame_connection.h"

#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <glog/logging.h>

#include <algorithm>
#include <atomic>
#include <string_view>
#include <utility>

#include "platform/common/clock.h"
#include "platform/svc/tcp/memory_release.h"

namespace kyv {

namespace {

constexpr size_t kReadChunkBytes = 64 * 1024;
// The smallest read buffer a connection takes when bytes of a frame wait for the rest.
constexpr size_t kMinInboxBytes = 4 * 1024;
// A read buffer larger than this is given back once it holds less.
constexpr size_t kKeepInboxBytes = 1u << 20;
// A connection whose outgoing backlog reached this much asks the allocator to give the memory
// back once the backlog is gone (written or dropped).
constexpr size_t kReleaseAfterBytes = 32u << 20;

std::atomic<size_t> g_queued_bytes{0};

// What one read takes from a socket, shared by the connections of a thread: a connection keeps
// only the bytes of frames it has not decoded yet.
std::vector<char>& ReadChunk() {
  thread_local std::vector<char> chunk(kReadChunkBytes);
  return chunk;
}

std::string DescribePeer(const boost::asio::ip::tcp::socket& socket) {
  boost::system::error_code ec;
  auto ep = socket.remote_endpoint(ec);
  if (ec) return "?";
  return ep.address().to_string() + ":" + std::to_string(ep.port());
}

}  // namespace

size_t FrameConnection::queued_bytes_in_process() { return g_queued_bytes.load(); }

bool FlushQueuedFrames(boost::asio::io_context& io, std::chrono::milliseconds limit) {
  constexpr std::chrono::milliseconds kStep(10);
  Clock& clock = GetClock();
  const int64_t deadline =
      clock.NowNanos() + std::chrono::duration_cast<std::chrono::nanoseconds>(limit).count();
  while (FrameConnection::queued_bytes_in_process() > 0 && clock.NowNanos() < deadline) {
    // Nothing ran: let the clock move (a simulated one does not move by itself).
    if (io.run_one_for(kStep) == 0) clock.Sleep(kStep);
  }
  return FrameConnection::queued_bytes_in_process() == 0;
}

FrameConnection::FrameConnection(boost::asio::ip::tcp::socket socket, size_t max_frame_bytes)
    : socket_(std::move(socket)),
      peer_(DescribePeer(socket_)),
      max_frame_bytes_(max_frame_bytes < kMaxFrameBytes ? max_frame_bytes : kMaxFrameBytes) {}

FrameConnection::~FrameConnection() {
  Close();
  // A write still counted here was abandoned with its I/O context.
  g_queued_bytes -= in_flight_bytes_;
  if (budget_) budget_->Release(this);
}

void FrameConnection::Start(FrameHandler on_frame, CloseHandler on_close) {
  on_frame_ = std::move(on_frame);
  on_close_ = std::move(on_close);
  boost::system::error_code ec;
  socket_.non_blocking(true, ec);
  if (ec) {
    Fail("cannot read: " + ec.message());
    return;
  }
  TouchActive();
  DoRead();
}

void FrameConnection::TouchActive() { last_active_nanos_ = GetClock().NowNanos(); }

bool FrameConnection::HoldBytes(size_t bytes, const std::string& what, bool report_later) {
  if (!budget_) return true;
  const BufferBudget::Grant grant = budget_->Hold(this, bytes);
  if (grant == BufferBudget::Grant::kGranted) return true;
  const std::string reason =
      grant == BufferBudget::Grant::kOverShare
          ? what + " would take its buffers to " + std::to_string(bytes) +
                " bytes, over the share of " + std::to_string(budget_->per_holder_limit()) +
                " bytes per connection"
          : what + " would take the host's connections past their buffer limit of " +
                std::to_string(budget_->total_limit()) + " bytes, and this one holds the most";
  if (report_later) {
    FailLater(reason);
  } else {
    Fail(reason);
  }
  return false;
}

bool FrameConnection::Send(const RpcFrame& frame) {
  if (closed_) return false;
  std::string encoded;
  if (!EncodeFrame(frame, &encoded)) {
    LOG(WARNING) << "RPC frame to " << peer_ << " over the size limit, not sent";
    return false;
  }
  if (!budget_ && queued_bytes() + encoded.size() > kMaxQueuedBytes) {
    FailLater("peer does not read: over " + std::to_string(kMaxQueuedBytes) + " bytes queued");
    return false;
  }
  if (!HoldBytes(buffered_bytes() + encoded.size(), "an answer the peer has not read", true)) {
    return false;
  }
  outbox_bytes_ += encoded.size();
  g_queued_bytes += encoded.size();
  outbox_.push_back(std::move(encoded));
  if (queued_bytes() > peak_queued_bytes_) peak_queued_bytes_ = queued_bytes();
  if (!writing_) DoWrite();
  return true;
}

void FrameConnection::Close() {
  if (closed_) return;
  // The handlers stay in place (one of them may be running); closed_ keeps them from being
  // called again.
  closed_ = true;
  boost::system::error_code ignored;
  socket_.shutdown(boost::asio::ip::tcp::socket::shutdown_both, ignored);
  socket_.close(ignored);
  DropOutbox();
  const size_t inbox_capacity = inbox_.capacity();
  std::vector<char>().swap(inbox_);
  if (budget_) budget_->Release(this);
  NoteFreedBuffer(inbox_capacity);
  NoteDrained();
}

void FrameConnection::CloseWhenSent() {
  if (closed_ || closing_) return;
  closing_ = true;
  on_close_ = nullptr;
  if (!writing_ && outbox_.empty()) Close();
}

void FrameConnection::ShedForBudget(const std::string& reason) { FailLater(reason); }

void FrameConnection::DropOutbox() {
  g_queued_bytes -= outbox_bytes_;
  outbox_bytes_ = 0;
  std::deque<std::string>().swap(outbox_);
}

void FrameConnection::NoteDrained() {
  if (queued_bytes() != 0 || peak_queued_bytes_ < kReleaseAfterBytes) return;
  peak_queued_bytes_ = 0;
  ReleaseFreeMemory();
}

void FrameConnection::Fail(const std::string& reason) {
  if (closed_) return;
  CloseHandler on_close = std::move(on_close_);
  Close();
  if (on_close) on_close(reason);
}

void FrameConnection::FailLater(const std::string& reason) {
  if (closed_) return;
  CloseHandler on_close = std::move(on_close_);
  Close();
  if (on_close) {
    boost::asio::post(socket_.get_executor(),
                      [on_close = std::move(on_close), reason] { on_close(reason); });
  }
}

void FrameConnection::DoRead() {
  socket_.async_wait(boost::asio::ip::tcp::socket::wait_read,
                     [self = shared_from_this()](const boost::system::error_code& ec) {
                       self->OnReadable(ec);
                     });
}

void FrameConnection::OnReadable(const boost::system::error_code& wait_ec) {
  if (closed_ || closing_) return;
  if (wait_ec) {
    Fail(wait_ec.message());
    return;
  }
  std::vector<char>& chunk = ReadChunk();
  boost::system::error_code ec;
  const size_t n = socket_.read_some(boost::asio::buffer(chunk), ec);
  if (ec == boost::asio::error::would_block || ec == boost::asio::error::try_again ||
      ec == boost::asio::error::interrupted) {
    DoRead();
    return;
  }
  if (ec) {
    if (ec == boost::asio::error::eof && !inbox_.empty()) {
      Fail("peer closed in the middle of a frame (" + std::to_string(inbox_.size()) +
           " bytes pending)");
    } else {
      Fail(ec == boost::asio::error::eof ? kPeerClosed : ec.message());
    }
    return;
  }
  TouchActive();
  if (!Buffer(chunk.data(), n)) return;
  DecodeFrames();
  if (closed_ || closing_) return;
  TrimInbox();
  DoRead();
}

bool FrameConnection::Buffer(const char* data, size_t n) {
  const size_t needed = inbox_.size() + n;
  if (needed > inbox_.capacity()) {
    // Doubling, but never past the end of the frame being read when its header is in: a large
    // frame takes about its own size, not twice it.
    size_t ceiling = needed;
    if (inbox_.size() >= kFrameHeaderBytes) {
      const auto* p = reinterpret_cast<const unsigned char*>(inbox_.data());
      const size_t frame = (size_t{p[0]} << 24) | (size_t{p[1]} << 16) | (size_t{p[2]} << 8) | p[3];
      ceiling = std::max(ceiling, std::min(kFrameHeaderBytes + frame,
                                           kFrameHeaderBytes + max_frame_bytes_));
    }
    const size_t capacity =
        std::max({needed, kMinInboxBytes, std::min(inbox_.capacity() * 2, ceiling)});
    if (!HoldBytes(capacity + queued_bytes(), "a frame of " + std::to_string(needed) +
                                                  " bytes read so far",
                   false)) {
      return false;
    }
    const size_t old_capacity = inbox_.capacity();
    inbox_.reserve(capacity);
    NoteFreedBuffer(old_capacity);
  }
  inbox_.insert(inbox_.end(), data, data + n);
  return true;
}

void FrameConnection::DecodeFrames() {
  std::string_view input(inbox_.data(), inbox_.size());
  // Keep a reference: a handler may close the connection and drop its owner's reference.
  auto self = shared_from_this();
  while (!closed_ && !closing_) {
    RpcFrame frame;
    FrameDecodeStatus status = DecodeFrame(&input, &frame, max_frame_bytes_);
    if (status == FrameDecodeStatus::kNeedMore) break;
    if (status == FrameDecodeStatus::kTooLarge) {
      Fail("frame length prefix over the limit of " + std::to_string(max_frame_bytes_) +
           " bytes");
      return;
    }
    if (status == FrameDecodeStatus::kMalformed) {
      Fail("malformed frame");
      return;
    }
    on_frame_(std::move(frame));
  }
  // A closed connection has dropped its buffer: `input` points into freed memory then.
  if (closed_) return;
  inbox_.erase(inbox_.begin(), inbox_.begin() + (inbox_.size() - input.size()));
}

void FrameConnection::TrimInbox() {
  const size_t capacity = inbox_.capacity();
  if (inbox_.empty() && capacity > 0) {
    // Nothing waits for the rest of a frame: an idle connection holds no buffer.
    std::vector<char>().swap(inbox_);
  } else if (capacity > kKeepInboxBytes && inbox_.size() < kKeepInboxBytes) {
    // A large frame's buffer is not kept for the small ones that follow.
    std::vector<char>(inbox_.begin(), inbox_.end()).swap(inbox_);
  } else {
    return;
  }
  HoldBytes(buffered_bytes(), "", false);  // less than before: always granted
  NoteFreedBuffer(capacity);
}

void FrameConnection::DoWrite() {
  in_flight_.clear();
  in_flight_.reserve(outbox_.size());
  for (std::string& frame : outbox_) in_flight_.push_back(std::move(frame));
  in_flight_bytes_ = outbox_bytes_;
  outbox_.clear();
  outbox_bytes_ = 0;
  std::vector<boost::asio::const_buffer> buffers;
  buffers.reserve(in_flight_.size());
  for (const std::string& frame : in_flight_) buffers.push_back(boost::asio::buffer(frame));
  writing_ = true;
  boost::asio::async_write(
      socket_, buffers,
      [self = shared_from_this()](const boost::system::error_code& ec, size_t) {
        self->OnWrite(ec);
      });
}

void FrameConnection::OnWrite(const boost::system::error_code& ec) {
  writing_ = false;
  g_queued_bytes -= in_flight_bytes_;
  in_flight_bytes_ = 0;
  in_flight_.clear();
  if (closed_) {
    std::vector<std::string>().swap(in_flight_);
    NoteDrained();
    return;
  }
  if (ec) {
    Fail("write failed: " + ec.message());
    return;
  }
  TouchActive();
  HoldBytes(buffered_bytes(), "", false);  // less than before: always granted
  if (!outbox_.empty()) {
    DoWrite();
  } else {
    NoteDrained();
    if (closing_) Close();
  }
}

bool FramePeer::Send(const RpcFrame& frame) const {
  auto conn = conn_.lock();
  return conn && conn->Send(frame);
}

void FramePeer::Close() const {
  if (auto conn = conn_.lock()) conn->Close();
}

}  // namespace kyv
