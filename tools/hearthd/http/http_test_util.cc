/*
 * Drives the test's I/O context from the calling thread: each operation starts one asynchronous
 * call whose handler sets a local flag and records the error, then RunUntil pumps the context
 * until that flag is set. Read and ReadUntil share buffer_, so bytes past one answer stay there
 * for the next read. When a wait runs out, the socket is cancelled and the context run again, so
 * that the handler, which holds references to stack locals, has finished before the method
 * returns.
 */
#include "tools/hearthd/http/http_test_util.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/read.hpp>

namespace kyv::http::testing {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

// run_for leaves the context stopped once it runs out of work, so restart comes before the loop
// and after each 5 ms slice; without it later slices would return at once; the bound is 20 seconds
// of real time.
bool RunUntil(asio::io_context& io, const std::function<bool()>& done) {
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  io.restart();
  while (!done() && std::chrono::steady_clock::now() < limit) {
    io.run_for(std::chrono::milliseconds(5));
    io.restart();
  }
  return done();
}

TestClient::TestClient(asio::io_context& io, uint16_t port) : io_(io), port_(port), socket_(io) {}

bool TestClient::Connect() {
  bool finished = false;
  boost::system::error_code result;
  socket_.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_),
                        [&](const boost::system::error_code& ec) {
                          result = ec;
                          finished = true;
                        });
  // The bool from RunUntil is not needed: finished says whether the connect completed, and result
  // whether it worked.
  RunUntil(io_, [&] { return finished; });
  return finished && !result;
}

bool TestClient::SendRaw(const std::string& bytes) {
  bool finished = false;
  boost::system::error_code result;
  asio::async_write(socket_, asio::buffer(bytes), [&](const boost::system::error_code& ec, size_t) {
    result = ec;
    finished = true;
  });
  RunUntil(io_, [&] { return finished; });
  return finished && !result;
}

std::optional<Response> TestClient::Read() {
  bool finished = false;
  boost::system::error_code result;
  bhttp::response_parser<bhttp::string_body> parser;
  // 64 << 20 allows answers of up to 64 MiB.
  parser.body_limit(64 << 20);
  bhttp::async_read(socket_, buffer_, parser, [&](const boost::system::error_code& ec, size_t) {
    result = ec;
    finished = true;
  });
  RunUntil(io_, [&] { return finished; });
  // The read is still pending: cancelling makes its handler run with an error before the parser
  // and flags on this stack go away.
  if (!finished) {
    socket_.cancel();
    RunUntil(io_, [&] { return finished; });
    return std::nullopt;
  }
  // Any read error, eof included, gives nullopt, as does a parser error.
  if (result) return std::nullopt;
  return parser.release();
}

bool TestClient::ClosedByServer() {
  bool finished = false;
  boost::system::error_code result;
  char byte;
  socket_.async_read_some(asio::buffer(&byte, 1), [&](const boost::system::error_code& ec, size_t) {
    result = ec;
    finished = true;
  });
  RunUntil(io_, [&] { return finished; });
  if (!finished) {
    socket_.cancel();
    RunUntil(io_, [&] { return finished; });
    return false;
  }
  // Only eof or a reset count as closed; a byte arriving, or any other error, gives false.
  return result == asio::error::eof || result == asio::error::connection_reset;
}

std::string TestClient::ReadUntil(const std::string& marker) {
  auto text = [&] {
    const auto data = buffer_.data();
    return std::string(static_cast<const char*>(data.data()), data.size());
  };
  bool closed = false;
  // With an empty marker the loop reads until the connection closes or a wait runs out.
  while (!closed && (marker.empty() || text().find(marker) == std::string::npos)) {
    bool finished = false;
    boost::system::error_code result;
    socket_.async_read_some(buffer_.prepare(16 << 10),
                            [&](const boost::system::error_code& ec, size_t n) {
                              result = ec;
                              buffer_.commit(n);
                              finished = true;
                            });
    RunUntil(io_, [&] { return finished; });
    if (!finished) {
      socket_.cancel();
      RunUntil(io_, [&] { return finished; });
      break;
    }
    // Any error, eof included, ends the loop after keeping the bytes of that read.
    closed = static_cast<bool>(result);
  }
  const std::string all = text();
  const size_t end = marker.empty() ? all.size() : all.find(marker);
  // E.g. buffer "HTTP/1.1 200 OK\r\n\r\nbody" with marker "\r\n\r\n": find gives 15, take is 19,
  // the header text is returned and "body" stays buffered; with no match everything is taken.
  const size_t take = end == std::string::npos ? all.size() : end + marker.size();
  buffer_.consume(take);
  return all.substr(0, take);
}

void TestClient::StopReading() {
  // Shrinks the receive buffer so that, with nothing read, it fills with less data and the
  // server's writes back up.
  socket_.set_option(asio::socket_base::receive_buffer_size(4096));
}

std::optional<Response> TestClient::Call(const std::string& method, const std::string& target,
                                         const std::string& headers, const std::string& body) {
  std::string raw = method + " " + target + " HTTP/1.1\r\nHost: test\r\n" + headers;
  // POST and PATCH always state a length, 0 for an empty body; other methods state one only when a
  // body is given.
  if (!body.empty() || method == "POST" || method == "PATCH") {
    raw += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  }
  raw += "\r\n" + body;
  // Connects on the first call and reuses the open socket for later ones.
  if (!socket_.is_open() && !Connect()) return std::nullopt;
  if (!SendRaw(raw)) return std::nullopt;
  return Read();
}

std::string Bearer(const std::string& token) { return "Authorization: Bearer " + token + "\r\n"; }

}  // namespace kyv::http::testing
