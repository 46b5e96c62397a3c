#include "platform/svc/tcp/frame_connection.h"

#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <glog/logging.h>

#include <atomic>
#include <string_view>
#include <utility>

#include "platform/common/clock.h"
#include "platform/svc/tcp/memory_release.h"

namespace kyv {

namespace {

constexpr size_t kReadChunkBytes = 64 * 1024;
// A read buffer larger than this is given back once it holds less.
constexpr size_t kKeepInboxBytes = 1u << 20;
// A connection whose outgoing backlog reached this much asks the allocator to give the memory
// back once the backlog is gone (written or dropped).
constexpr size_t kReleaseAfterBytes = 32u << 20;

std::atomic<size_t> g_queued_bytes{0};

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
      max_frame_bytes_(max_frame_bytes < kMaxFrameBytes ? max_frame_bytes : kMaxFrameBytes),
      read_chunk_(kReadChunkBytes) {}

FrameConnection::~FrameConnection() {
  Close();
  // A write still counted here was abandoned with its I/O context.
  g_queued_bytes -= in_flight_bytes_;
}

void FrameConnection::Start(FrameHandler on_frame, CloseHandler on_close) {
  on_frame_ = std::move(on_frame);
  on_close_ = std::move(on_close);
  DoRead();
}

bool FrameConnection::Send(const RpcFrame& frame) {
  if (closed_) return false;
  std::string encoded;
  if (!EncodeFrame(frame, &encoded)) {
    LOG(WARNING) << "RPC frame to " << peer_ << " over the size limit, not sent";
    return false;
  }
  if (queued_bytes() + encoded.size() > kMaxQueuedBytes) {
    // Closed at once; the owner hears of it from the I/O context, not inside this call.
    CloseHandler on_close = std::move(on_close_);
    Close();
    if (on_close) {
      boost::asio::post(socket_.get_executor(), [on_close = std::move(on_close)] {
        on_close("peer does not read: over " + std::to_string(kMaxQueuedBytes) +
                 " bytes queued");
      });
    }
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
  std::string().swap(inbox_);
  NoteDrained();
}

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

void FrameConnection::DoRead() {
  socket_.async_read_some(
      boost::asio::buffer(read_chunk_),
      [self = shared_from_this()](const boost::system::error_code& ec, size_t n) {
        self->OnRead(ec, n);
      });
}

void FrameConnection::OnRead(const boost::system::error_code& ec, size_t n) {
  if (closed_) return;
  if (ec) {
    if (ec == boost::asio::error::eof && !inbox_.empty()) {
      Fail("peer closed in the middle of a frame (" + std::to_string(inbox_.size()) +
           " bytes pending)");
    } else {
      Fail(ec == boost::asio::error::eof ? kPeerClosed : ec.message());
    }
    return;
  }
  inbox_.append(read_chunk_.data(), n);
  std::string_view input(inbox_);
  // Keep a reference: a handler may close the connection and drop its owner's reference.
  auto self = shared_from_this();
  while (!closed_) {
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
  if (closed_) return;
  inbox_.erase(0, inbox_.size() - input.size());
  // A large frame's buffer is not kept for the small ones that follow.
  if (inbox_.capacity() > kKeepInboxBytes && inbox_.size() < kKeepInboxBytes) {
    std::string(inbox_).swap(inbox_);
  }
  DoRead();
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
  if (!outbox_.empty()) {
    DoWrite();
  } else {
    NoteDrained();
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
