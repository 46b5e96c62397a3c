#include "tools/hearthd/http/connection.h"

#include <boost/asio/ssl/context.hpp>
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
    if (closed_) return;
    closed_ = true;
    beast::error_code ignored;
    Lowest(stream_).shutdown(tcp::socket::shutdown_both, ignored);
    Lowest(stream_).close(ignored);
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
        [self = this->shared_from_this()](Response rsp) { self->Write(std::move(rsp)); });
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
