// What a process's TCP servers allow their peers: open connections per server, and bytes
// buffered (read but not yet decoded, queued but not yet written) across every connection of an
// I/O context's servers and per connection.
#pragma once

#include <cstddef>

#include "platform/svc/tcp/frame_codec.h"

namespace kyv {

struct TcpServerLimits {
  // Connections a server keeps open at once. At the limit, a new connection takes the place of
  // the one idle the longest; with none idle it is closed at once.
  size_t max_connections = 512;
  // Buffered bytes of all the connections of an I/O context's servers; past it the connections
  // that hold the most are closed.
  size_t buffer_total_bytes = size_t{256} << 20;
  // Buffered bytes of one connection; past it the connection is closed. At least a largest
  // frame with its header (kMinBufferPerConnection).
  size_t buffer_per_connection_bytes = size_t{128} << 20;
};

// A connection must be able to buffer one largest frame, its header and one read beyond it.
constexpr size_t kMinBufferPerConnection = kMaxFrameBytes + kFrameHeaderBytes + (64u << 10);

// Sets the limits of the servers created from now on (and of the buffer budget of an I/O
// context whose first server is created from now on). Call before the servers are created.
// Values are clamped: at least one connection; a share of at least kMinBufferPerConnection;
// a total of at least the share.
void SetTcpServerLimits(const TcpServerLimits& limits);
TcpServerLimits GetTcpServerLimits();

}  // namespace kyv
