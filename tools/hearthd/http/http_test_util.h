// A client for the HTTP server's tests: connects to a port of the test's own I/O context and
// talks over it asynchronously, running the context until what it waits for happens.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "tools/hearthd/http/exchange.h"

namespace kyv::http::testing {

// Runs `io` until `done()` holds or a generous real-time bound passes (a safety net only: no
// test relies on it). Returns done().
bool RunUntil(boost::asio::io_context& io, const std::function<bool()>& done);

class TestClient {
 public:
  TestClient(boost::asio::io_context& io, uint16_t port);
  // Connects; false when the connection was refused.
  bool Connect();
  // Writes `bytes` as they are.
  bool SendRaw(const std::string& bytes);
  // Reads one answer; nullopt when the connection closed first.
  std::optional<Response> Read();
  // True when the server closed the connection (a read ends without data).
  bool ClosedByServer();
  // Reads raw bytes until what was read holds `marker` (""): everything read, marker included;
  // what follows stays buffered. Stops early, returning what came, when the connection closes
  // or nothing comes for a while.
  std::string ReadUntil(const std::string& marker);
  // Stops reading: the socket's receive buffer is made small and left to fill (a slow client).
  void StopReading();
  // Sends `method` `target` with `headers` ("Name: value\r\n" lines) and `body`, reads the answer.
  std::optional<Response> Call(const std::string& method, const std::string& target,
                               const std::string& headers = "", const std::string& body = "");

 private:
  boost::asio::io_context& io_;
  uint16_t port_;
  boost::asio::ip::tcp::socket socket_;
  boost::beast::flat_buffer buffer_;
};

// "Authorization: Bearer TOKEN\r\n".
std::string Bearer(const std::string& token);

}  // namespace kyv::http::testing
