#include "tools/hearthd/http/connection.h"

#include <boost/asio/ssl/context.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <glog/logging.h>

#include <optional>
#include <utility>

#include "platform/common/clock.h"
#include "tools/hearthd/http/problem.h"

namespace kyv::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

// Bytes read from the socket at a time while no request is under way.
constexpr size_t kReadChunk = 16 << 10;

tcp::socket& Lowest(tcp::socket& s) { return s; }
tcp::socket& Lowest(asio::ssl::stream<tcp::socket>& s) { return s.next_layer(); }

template <class Stream>
class Connection : public ConnectionBase, public std::enable_shared_from_this<Connection<Stream>> {
 public:
  template <class... Args>
  Connection(asio::io_context& io, std::shared_ptr<ServerShared> shared, Args&&... args)
      : io_(io),
        shared_(std::move(shared)),
        stream_(std::forward<Args>(args)...),
        buffer_(shared_->limits.max_header_bytes + kReadChunk) {
    shared_->open.insert(this);
  }
  ~Connection() override { shared_->open.erase(this); }

  // The events stream of this connection, as a route handler holds it.
  class Events : public EventStream {
   public:
    explicit Events(std::weak_ptr<Connection> conn) : conn_(std::move(conn)) {}
    bool Send(const std::string& text) override {
      auto c = conn_.lock();
      return c != nullptr && c->Queue(text);
    }
    void End() override {
      if (auto c = conn_.lock()) c->EndStream();
    }
    bool open() const override {
      auto c = conn_.lock();
      return c != nullptr && !c->closed_;
    }
    void set_on_close(std::function<void()> on_close) override {
      auto c = conn_.lock();
      if (c == nullptr || c->closed_) return on_close();
      c->on_stream_close_ = std::move(on_close);
    }

   private:
    std::weak_ptr<Connection> conn_;
  };

  void Start() {
    if constexpr (std::is_same_v<Stream, tcp::socket>) {
      ReadNext();
    } else {
      Arm(shared_->limits.header_timeout, &ServerStats::timed_out);
      stream_.async_handshake(asio::ssl::stream_base::server,
                              [self = this->shared_from_this()](const beast::error_code& ec) {
                                if (ec) {
                                  ++self->shared_->stats.tls_failed;
                                  return self->Close();
                                }
                                self->ReadNext();
                              });
    }
  }

  void Close() override {
    timer_.reset();
    heartbeat_.reset();
    if (closed_) return;
    closed_ = true;
    beast::error_code ignored;
    Lowest(stream_).shutdown(tcp::socket::shutdown_both, ignored);
    Lowest(stream_).close(ignored);
    if (on_stream_close_) {
      auto on_close = std::move(on_stream_close_);
      on_stream_close_ = nullptr;
      on_close();
    }
  }

 private:
  // Closes the connection when `after` passes with nothing done, counting it in `counter`.
  void Arm(std::chrono::milliseconds after, uint64_t ServerStats::*counter) {
    std::weak_ptr<Connection> weak = this->shared_from_this();
    timer_ = GetClock().Schedule(io_, after, [weak, counter] {
      auto self = weak.lock();
      if (!self || self->closed_) return;
      ++(self->shared_->stats.*counter);
      self->Close();
    });
  }

  // Waits for the next request; bytes of it may already be buffered (pipelined).
  void ReadNext() {
    if (closed_) return;
    if (buffer_.size() > 0) return ReadHeader();
    Arm(shared_->limits.idle_timeout, &ServerStats::idle_closed);
    stream_.async_read_some(buffer_.prepare(kReadChunk),
                            [self = this->shared_from_this()](const beast::error_code& ec, size_t n) {
                              if (ec) return self->Close();
                              self->buffer_.commit(n);
                              self->ReadHeader();
                            });
  }

  void ReadHeader() {
    parser_.emplace();
    parser_->header_limit(static_cast<uint32_t>(shared_->limits.max_header_bytes));
    parser_->body_limit(shared_->limits.max_body_bytes);
    Arm(shared_->limits.header_timeout, &ServerStats::timed_out);
    bhttp::async_read_header(stream_, buffer_, *parser_,
                             [self = this->shared_from_this()](const beast::error_code& ec, size_t) {
                               self->OnHeader(ec);
                             });
  }

  void OnHeader(const beast::error_code& ec) {
    if (ec) return Failed(ec);
    // The parser bounds each read of the header, not the whole: the whole is bounded here.
    if (HeaderBytes(parser_->get()) > shared_->limits.max_header_bytes) {
      return Failed(bhttp::error::header_limit);
    }
    if (parser_->is_done()) return Dispatch();
    // A client that waits for leave to send its body gets it at once: the limits are known.
    const auto& req = parser_->get();
    if (beast::iequals(req[bhttp::field::expect], "100-continue")) {
      auto cont = std::make_shared<bhttp::response<bhttp::empty_body>>(bhttp::status::continue_,
                                                                         req.version());
      Arm(shared_->limits.io_timeout, &ServerStats::timed_out);
      bhttp::async_write(stream_, *cont,
                         [self = this->shared_from_this(), cont](const beast::error_code& ec,
                                                                 size_t) {
                           if (ec) return self->Close();
                           self->ReadBody();
                         });
      return;
    }
    ReadBody();
  }

  void ReadBody() {
    Arm(shared_->limits.io_timeout, &ServerStats::timed_out);
    bhttp::async_read(stream_, buffer_, *parser_,
                      [self = this->shared_from_this()](const beast::error_code& ec, size_t) {
                        if (ec) return self->Failed(ec);
                        self->Dispatch();
                      });
  }

  // The size of a request's start line and fields as they came on the wire.
  static size_t HeaderBytes(const bhttp::request<bhttp::string_body>& req) {
    size_t n = req.method_string().size() + req.target().size() + 12;  // "  HTTP/1.1\r\n"
    for (const auto& f : req) n += f.name_string().size() + f.value().size() + 4;
    return n + 2;
  }

  // A request that could not be read: answered when it was the client's fault, else closed.
  void Failed(const beast::error_code& ec) {
    if (closed_) return;
    Problem p;
    if (ec == bhttp::error::header_limit) {
      ++shared_->stats.header_too_large;
      p.status = 431;
      p.detail = "the request's header is larger than " +
                 std::to_string(shared_->limits.max_header_bytes) + " bytes";
    } else if (ec == bhttp::error::body_limit) {
      ++shared_->stats.body_too_large;
      p.status = 413;
      p.detail = "the request's body is larger than " +
                 std::to_string(shared_->limits.max_body_bytes) + " bytes";
    } else if (ec.category() == beast::error_code(bhttp::error::end_of_stream).category() &&
               ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message) {
      ++shared_->stats.malformed;
      p.status = 400;
      p.detail = "malformed HTTP request: " + ec.message();
    } else {
      return Close();  // the client went away, or a read failed
    }
    Response rsp = ProblemResponse(p, "");
    rsp.version(11);
    rsp.keep_alive(false);
    rsp.prepare_payload();
    Write(std::move(rsp));
  }

  void Dispatch() {
    timer_.reset();
    // The exchange keeps the connection while its answer is pending (nothing else does then).
    auto ex = std::make_shared<Exchange>(
        parser_->release(),
        [self = this->shared_from_this()](Response rsp) { self->Write(std::move(rsp)); },
        [self = this->shared_from_this()](Response head) {
          return self->OpenStream(std::move(head));
        });
    parser_.reset();
    shared_->handler(ex);
  }

  void Write(Response rsp) {
    if (closed_) return;
    auto out = std::make_shared<Response>(std::move(rsp));
    if (shared_->stopped) out->keep_alive(false);
    Arm(shared_->limits.io_timeout, &ServerStats::timed_out);
    bhttp::async_write(stream_, *out,
                       [self = this->shared_from_this(), out](const beast::error_code& ec, size_t) {
                         self->timer_.reset();
                         if (ec) return self->Close();
                         if (!out->keep_alive()) return self->Linger();
                         self->ReadNext();
                       });
  }

  // Sends `head` and turns the connection into an event stream: from then on it only writes
  // what the stream queues, and reads only to notice that the client went away.
  EventStreamPtr OpenStream(Response head) {
    auto stream = std::make_shared<Events>(this->shared_from_this());
    if (closed_) return stream;
    ++shared_->stats.streams_opened;
    std::string text = std::string(head.version() == 10 ? "HTTP/1.0 " : "HTTP/1.1 ") +
                       std::to_string(head.result_int()) + " " + std::string(head.reason()) +
                       "\r\n";
    for (const auto& f : head) {
      text += std::string(f.name_string()) + ": " + std::string(f.value()) + "\r\n";
    }
    text += "\r\n";
    Queue(text);
    WatchClient();
    Heartbeat();
    return stream;
  }

  // Queues stream text; false (and the stream closed) when the client is too far behind.
  bool Queue(const std::string& text) {
    if (closed_ || ending_) return false;
    if (pending_.size() + text.size() > shared_->limits.max_stream_buffer_bytes) {
      ++shared_->stats.streams_too_slow;
      Close();
      return false;
    }
    pending_ += text;
    if (!writing_) Flush();
    return true;
  }

  void EndStream() {
    ending_ = true;
    if (!writing_ && pending_.empty()) Close();
  }

  // Writes everything queued as one write; what comes meanwhile waits for the next.
  void Flush() {
    if (closed_) return;
    if (pending_.empty()) {
      if (ending_) Close();
      return;
    }
    writing_ = true;
    in_flight_.swap(pending_);
    pending_.clear();
    Arm(shared_->limits.io_timeout, &ServerStats::timed_out);
    asio::async_write(stream_, asio::buffer(in_flight_),
                      [self = this->shared_from_this()](const beast::error_code& ec, size_t) {
                        self->timer_.reset();
                        self->writing_ = false;
                        self->in_flight_.clear();
                        if (ec) return self->Close();
                        self->Flush();
                      });
  }

  // Reads and drops what the client of a stream sends, to learn when it goes away.
  void WatchClient() {
    if (closed_) return;
    buffer_.clear();
    stream_.async_read_some(buffer_.prepare(kReadChunk),
                            [self = this->shared_from_this()](const beast::error_code& ec, size_t) {
                              if (ec) return self->Close();
                              self->WatchClient();
                            });
  }

  void Heartbeat() {
    std::weak_ptr<Connection> weak = this->shared_from_this();
    heartbeat_ = GetClock().Schedule(io_, shared_->limits.stream_heartbeat, [weak] {
      auto self = weak.lock();
      if (!self || self->closed_) return;
      if (self->Queue(":\n\n")) self->Heartbeat();
    });
  }

  // After a last answer: stops sending and reads what the client still sends (a body the
  // server refused) until it closes, for at most max_body_bytes and header_timeout, so that
  // closing with unread data does not reset the connection before the client read the answer.
  void Linger() {
    if (closed_) return;
    boost::system::error_code ignored;
    Lowest(stream_).shutdown(tcp::socket::shutdown_send, ignored);
    Arm(shared_->limits.header_timeout, &ServerStats::lingered);
    discarded_ = 0;
    Discard();
  }
  void Discard() {
    buffer_.clear();
    Lowest(stream_).async_read_some(
        buffer_.prepare(kReadChunk),
        [self = this->shared_from_this()](const beast::error_code& ec, size_t n) {
          self->discarded_ += n;
          if (ec || self->closed_ || self->discarded_ > self->shared_->limits.max_body_bytes) {
            return self->Close();
          }
          self->Discard();
        });
  }

  asio::io_context& io_;
  std::shared_ptr<ServerShared> shared_;
  Stream stream_;
  beast::flat_buffer buffer_;
  std::optional<bhttp::request_parser<bhttp::string_body>> parser_;
  std::unique_ptr<TimerHandle> timer_;
  bool closed_ = false;
  size_t discarded_ = 0;
  // An event stream: text queued and text being written, and its state.
  std::string pending_;
  std::string in_flight_;
  bool writing_ = false;
  bool ending_ = false;
  std::unique_ptr<TimerHandle> heartbeat_;
  std::function<void()> on_stream_close_;
};

}  // namespace

void StartConnection(asio::io_context& io, std::shared_ptr<ServerShared> shared, tcp::socket socket,
                     void* tls) {
  if (tls == nullptr) {
    std::make_shared<Connection<tcp::socket>>(io, std::move(shared), std::move(socket))->Start();
  } else {
    std::make_shared<Connection<asio::ssl::stream<tcp::socket>>>(
        io, std::move(shared), std::move(socket), *static_cast<asio::ssl::context*>(tls))
        ->Start();
  }
}

}  // namespace kyv::http
