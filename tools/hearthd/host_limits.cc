/*
 * Checks three connection and buffer flags, raises the process descriptor limit, and installs the
 * resulting per-port connection and buffer caps with kyv::SetTcpServerLimits. The flags are
 * checked first, so a bad value returns false before any limit changes. A descriptor limit below
 * what the connection flag needs is only logged as a warning.
 */
#include "tools/hearthd/host_limits.h"

#include <gflags/gflags.h>
#include <glog/logging.h>

#include <cstdint>

#include "platform/svc/tcp/descriptor_limit.h"
#include "platform/svc/tcp/server_limits.h"

DEFINE_int32(max_connections_per_port, 512,
             "Connections each port of the host keeps open at once (admin, notifications). At "
             "the limit a new connection takes the place of the one idle the longest; with none "
             "idle it is closed at once");
DEFINE_int32(tcp_buffer_total_mb, 256,
             "MiB that all the connections of the host's ports may hold in buffers (requests "
             "not read in full, answers not yet taken by the peer); past it the connections "
             "that hold the most are closed");
DEFINE_int32(tcp_buffer_per_connection_mb, 128,
             "MiB one connection may hold in buffers before it is closed (at least 65: a "
             "largest frame of 64 MiB and its header; at most --tcp_buffer_total_mb)");

namespace {
// Rounds the byte minimum up to whole MiB: (b + 2^20 − 1) >> 20, so 1,048,577 bytes gives 2.
constexpr int kMinPerConnectionMb =
    static_cast<int>((kyv::kMinBufferPerConnection + (1u << 20) - 1) >> 20);
// Descriptors the host needs besides its connections: datastore, event log, listeners, spares.
constexpr uint64_t kOtherDescriptors = 64;
}  // namespace

bool ApplyHostLimits(std::string* err) {
  if (FLAGS_max_connections_per_port < 1) {
    *err = "--max_connections_per_port must be at least 1";
    return false;
  }
  if (FLAGS_tcp_buffer_per_connection_mb < kMinPerConnectionMb) {
    *err = "--tcp_buffer_per_connection_mb must be at least " + std::to_string(kMinPerConnectionMb);
    return false;
  }
  // A per-connection cap above the total could never be reached, so it is refused.
  if (FLAGS_tcp_buffer_total_mb < FLAGS_tcp_buffer_per_connection_mb) {
    *err = "--tcp_buffer_total_mb must be at least --tcp_buffer_per_connection_mb";
    return false;
  }
  std::string note;
  // The limit in effect is returned even if raising it failed; `note` is logged either way.
  const uint64_t descriptors = kyv::RaiseDescriptorLimit(&note);
  LOG(INFO) << "hearthd: " << note;
  // Two ports, each with up to the flag's connections, plus the fixed extras: the default 512
  // gives 1088.
  const uint64_t wanted = 2 * static_cast<uint64_t>(FLAGS_max_connections_per_port) +
                          kOtherDescriptors;
  if (descriptors < wanted) {
    LOG(WARNING) << "hearthd: the descriptor limit " << descriptors << " is below the "
                 << wanted << " that --max_connections_per_port=" << FLAGS_max_connections_per_port
                 << " needs on two ports; once it is reached, idle connections are closed for "
                 << "new ones, or new ones refused";
  }
  kyv::TcpServerLimits limits;
  limits.max_connections = static_cast<size_t>(FLAGS_max_connections_per_port);
  // Widened to size_t before the shift, so 256 becomes 268,435,456 bytes without overflowing int.
  limits.buffer_total_bytes = static_cast<size_t>(FLAGS_tcp_buffer_total_mb) << 20;
  limits.buffer_per_connection_bytes = static_cast<size_t>(FLAGS_tcp_buffer_per_connection_mb)
                                       << 20;
  kyv::SetTcpServerLimits(limits);
  LOG(INFO) << "hearthd: at most " << limits.max_connections << " connections per port, "
            << FLAGS_tcp_buffer_total_mb << " MiB buffered in all, "
            << FLAGS_tcp_buffer_per_connection_mb << " MiB per connection";
  return true;
}
