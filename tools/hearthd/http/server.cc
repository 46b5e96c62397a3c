/*
 * Runs the listening side of the HTTP server on the caller's io_context. Start loads the optional
 * TLS files, binds, and arms Accept, which re-arms itself after each accepted, refused or failed
 * connection. Accepted sockets go to StartConnection along with ServerShared, which holds the
 * limits, handler, open set, stats and stopped flag. That state is held by shared_ptr, so
 * callbacks that run after Stop still find it.
 */
#include "tools/hearthd/http/server.h"

#include <boost/asio/ssl/context.hpp>
#include <glog/logging.h>

#include <utility>
#include <vector>

#include "platform/common/clock.h"

namespace kyv::http {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

HttpServer::HttpServer(asio::io_context& io, ServerOptions options, Handler handler)
    : io_(io), options_(std::move(options)), shared_(std::make_shared<ServerShared>()), acceptor_(io) {
  shared_->limits = options_.limits;
  // A limit of zero would refuse every connection, so it is raised to one.
  if (shared_->limits.max_connections == 0) shared_->limits.max_connections = 1;
  shared_->handler = std::move(handler);
}

HttpServer::~HttpServer() { Stop(); }

bool HttpServer::Start(std::string* error) {
  // Naming only one of the two files is an error; naming neither means plain HTTP.
  if (options_.tls_cert_file.empty() != options_.tls_key_file.empty()) {
    *error = "TLS needs both a certificate file and a key file";
    return false;
  }
  if (!options_.tls_cert_file.empty()) {
    tls_ = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_server);
    // SSLv2, SSLv3, TLS 1.0 and TLS 1.1 are turned off, leaving TLS 1.2 and later.
    tls_->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                      asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                      asio::ssl::context::no_tlsv1_1 | asio::ssl::context::single_dh_use);
    boost::system::error_code ec;
    tls_->use_certificate_chain_file(options_.tls_cert_file, ec);
    if (ec) {
      *error = "cannot load the TLS certificate " + options_.tls_cert_file + ": " + ec.message();
      return false;
    }
    tls_->use_private_key_file(options_.tls_key_file, asio::ssl::context::pem, ec);
    if (ec) {
      // The key's content is never quoted.
      *error = "cannot load the TLS key " + options_.tls_key_file + ": " + ec.message();
      return false;
    }
  }
  boost::system::error_code ec;
  const auto address = asio::ip::make_address(options_.bind_address, ec);
  if (ec) {
    *error = "'" + options_.bind_address + "' is not an IP address";
    return false;
  }
  const tcp::endpoint endpoint(address, options_.port);
  acceptor_.open(endpoint.protocol(), ec);
  // Each step runs only if the previous one succeeded, and one message reports whichever failed.
  if (!ec) acceptor_.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor_.bind(endpoint, ec);
  if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    *error = "cannot listen on " + options_.bind_address + ":" + std::to_string(options_.port) +
             ": " + ec.message();
    acceptor_.close(ec);
    return false;
  }
  // Read back from the socket, so a configured port 0 reports the port that was actually picked.
  port_ = acceptor_.local_endpoint().port();
  Accept();
  return true;
}

void HttpServer::Accept() {
  // The callback holds its own reference to the shared state, so the stopped check works even when
  // it runs after the server is gone; only past that check does it use this.
  acceptor_.async_accept([this, shared = shared_](const boost::system::error_code& ec,
                                                  tcp::socket socket) {
    if (shared->stopped) return;
    if (ec) {
      if (ec == asio::error::operation_aborted) return;
      // Out of descriptors or another passing failure: try again shortly rather than spin.
      LOG_EVERY_N(WARNING, 100) << "http: accept failed: " << ec.message();
      // The new timer handle replaces any earlier one in retry_, and accepting resumes after 100
      // ms instead of looping on the same error.
      retry_ = GetClock().Schedule(io_, std::chrono::milliseconds(100), [this] { Accept(); });
      return;
    }
    // The socket is already accepted, so a connection over the limit is closed at once and
    // counted; the client sees a close, not a refusal.
    if (shared->open.size() >= shared->limits.max_connections) {
      ++shared->stats.refused_at_limit;
      LOG_EVERY_N(WARNING, 100) << "http: " << shared->open.size()
                                << " connections open, the limit: a new one is closed";
      boost::system::error_code ignored;
      socket.close(ignored);
    } else {
      ++shared->stats.accepted;
      boost::system::error_code ignored;
      socket.set_option(tcp::no_delay(true), ignored);
      StartConnection(io_, shared, std::move(socket), tls_.get());
    }
    // Accept is re-armed after both outcomes, so refusing a connection does not stop accepting.
    Accept();
  });
}

void HttpServer::Stop() {
  // A second call returns here, which happens when the destructor follows an explicit Stop.
  if (shared_->stopped) return;
  shared_->stopped = true;
  retry_.reset();
  boost::system::error_code ignored;
  acceptor_.close(ignored);
  // Close() may end a connection's last reference only later (its handlers hold it), so the
  // set is copied first.
  const std::vector<ConnectionBase*> open(shared_->open.begin(), shared_->open.end());
  for (ConnectionBase* c : open) c->Close();
}

}  // namespace kyv::http
