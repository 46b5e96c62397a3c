// The HTTP server: listens on one address, accepts connections up to its limit and serves them
// (tools/hearthd/http/connection.h) on the I/O context it was given; no thread of its own.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <cstdint>
#include <memory>
#include <string>

#include "tools/hearthd/http/connection.h"

namespace boost::asio::ssl {
class context;
}

namespace kyv {
class TimerHandle;
}

namespace kyv::http {

struct ServerOptions {
  std::string bind_address = "127.0.0.1";
  uint16_t port = 0;  // 0 picks a free port
  ServerLimits limits;
  // TLS when both are given: a PEM certificate chain and its PEM private key.
  std::string tls_cert_file;
  std::string tls_key_file;
};

class HttpServer {
 public:
  // `handler` serves every request read within the limits.
  HttpServer(boost::asio::io_context& io, ServerOptions options, Handler handler);
  // Stops like Stop().
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Loads the TLS files, binds and starts accepting. False, with *error set, otherwise.
  bool Start(std::string* error);
  // Stops accepting and closes every connection; answers still pending are dropped.
  void Stop();

  uint16_t port() const { return port_; }
  bool tls() const { return tls_ != nullptr; }
  size_t open_connections() const { return shared_->open.size(); }
  const ServerStats& stats() const { return shared_->stats; }

 private:
  void Accept();

  boost::asio::io_context& io_;
  ServerOptions options_;
  std::shared_ptr<ServerShared> shared_;
  std::unique_ptr<boost::asio::ssl::context> tls_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::unique_ptr<TimerHandle> retry_;
  uint16_t port_ = 0;
};

}  // namespace kyv::http
