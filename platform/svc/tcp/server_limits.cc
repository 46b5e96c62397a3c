/*
 * Keeps the process-wide TCP server limits in function-local statics behind one mutex, so a reader
 * on any thread gets a whole struct, never half of an update. Values are clamped before the lock
 * is taken.
 */
#include "platform/svc/tcp/server_limits.h"

#include <algorithm>
#include <mutex>

namespace kyv {

namespace {
std::mutex& LimitsMutex() {
  static std::mutex mu;
  return mu;
}
TcpServerLimits& Limits() {
  static TcpServerLimits limits;
  return limits;
}
}  // namespace

void SetTcpServerLimits(const TcpServerLimits& limits) {
  TcpServerLimits clamped = limits;
  clamped.max_connections = std::max<size_t>(clamped.max_connections, 1);
  clamped.buffer_per_connection_bytes =
      std::max(clamped.buffer_per_connection_bytes, kMinBufferPerConnection);
  // This uses the share after it was clamped: a share and a total both set to 0 both end up at
  // kMinBufferPerConnection.
  clamped.buffer_total_bytes =
      std::max(clamped.buffer_total_bytes, clamped.buffer_per_connection_bytes);
  std::lock_guard<std::mutex> lock(LimitsMutex());
  Limits() = clamped;
}

TcpServerLimits GetTcpServerLimits() {
  std::lock_guard<std::mutex> lock(LimitsMutex());
  return Limits();
}

}  // namespace kyv
