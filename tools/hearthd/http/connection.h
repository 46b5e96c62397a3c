// One client connection of the HTTP server: reads requests one at a time within the server's
// limits and time-outs, hands each to the server's handler and writes its answer. Plain TCP or
// TLS; everything runs on the I/O context that owns the socket.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <set>
#include <string>

#include "tools/hearthd/http/exchange.h"

namespace kyv::http {

// What the server allows a client.
struct ServerLimits {
  // Bytes of a request's start line and header fields (past it: 431).
  size_t max_header_bytes = 16 << 10;
  // Bytes of a request body (past it: 413; a Content-Length over it is refused at once).
  size_t max_body_bytes = 1 << 20;
  // Connections open at once; one more is closed as soon as it is accepted.
  size_t max_connections = 128;
  // A connection that starts no request for this long is closed.
  std::chrono::milliseconds idle_timeout{60000};
  // The header (and a TLS handshake) must arrive within this after the request's first byte.
  std::chrono::milliseconds header_timeout{10000};
  // A body must arrive, and an answer be taken by the client, within this.
  std::chrono::milliseconds io_timeout{30000};
  // Bytes of events queued for one stream's client; past it the client is cut off.
  size_t max_stream_buffer_bytes = 1 << 20;
  // An open stream sends a comment this often, so that a client (and any proxy) sees it alive
  // and a client that went away is noticed.
  std::chrono::milliseconds stream_heartbeat{15000};
};

// What the server did, since it started.
struct ServerStats {
  uint64_t accepted = 0;
  uint64_t refused_at_limit = 0;   // closed at once: max_connections were open
  uint64_t idle_closed = 0;        // idle_timeout passed
  uint64_t timed_out = 0;          // header_timeout or io_timeout passed
  uint64_t header_too_large = 0;   // answered 431
  uint64_t body_too_large = 0;     // answered 413
  uint64_t malformed = 0;          // answered 400: not HTTP/1.x
  uint64_t tls_failed = 0;         // TLS handshakes that failed
  uint64_t lingered = 0;           // closed after a last answer, the client still sending
  uint64_t streams_opened = 0;     // event streams opened
  uint64_t streams_too_slow = 0;   // event streams cut off: their client fell too far behind
};

class ConnectionBase {
 public:
  virtual ~ConnectionBase() = default;
  // Closes the socket now; pending operations end with an error and nothing more is sent.
  virtual void Close() = 0;
};

// State shared by a server and its connections; outlives the server while connections live.
struct ServerShared {
  ServerLimits limits;
  Handler handler;
  ServerStats stats;
  std::set<ConnectionBase*> open;
  bool stopped = false;
};

// Starts serving `socket` (accepted by the server). With `tls` (a boost::asio::ssl::context*,
// not owned; it must outlive the connection) the connection first does the TLS handshake.
void StartConnection(boost::asio::io_context& io, std::shared_ptr<ServerShared> shared,
                     boost::asio::ip::tcp::socket socket, void* tls);

}  // namespace kyv::http
