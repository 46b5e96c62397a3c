// The server end of TCP RPC links.
#pragma once

#include <boost/asio/io_context.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/svc/tcp/server_limits.h"
#include "platform/svc/tcp/tcp_processor.h"

namespace kyv {
class BufferBudget;
class TcpServerCore;
}

// Accepts connections on a port and hands every frame read from them to a TcpReqProcessor.
// A connection that sends a frame over the size limit, bytes that are not a frame, or a frame
// that breaks the protocol is closed with a log line; the others are served on. Used on the
// thread that runs its I/O context.
//
// Limits (kyv::TcpServerLimits, from the process's settings when constructed): at most
// max_connections open; at the limit a new connection takes the place of the one idle the
// longest, and with none idle it is closed at once. The connections' buffers count against the
// budget that the servers of the I/O context share. When the process runs out of descriptors,
// an idle connection is closed to make room, or else the waiting connection is accepted on a
// spare descriptor and closed, so that the listen queue drains instead of failing over and
// over. Other accept errors are retried after a pause that doubles up to a second. Repeated
// refusals are logged once, then summed up at most every ten seconds.
class TcpServer {
 public:
  // `processor` is not owned and must outlive the server. Port 0 picks a free port when
  // started. The server listens on `bind_address` only.
  TcpServer(boost::asio::io_context& io, uint16_t port, TcpReqProcessor* processor,
            const std::string& bind_address = "127.0.0.1");
  // Stops like stop().
  ~TcpServer();
  TcpServer(const TcpServer&) = delete;
  TcpServer& operator=(const TcpServer&) = delete;

  // Binds and starts accepting. `strand` is accepted for compatibility and ignored: every
  // handler runs on the I/O context. False, with a log line, if the address cannot be bound
  // or the server is already started.
  bool start_server(void* strand = nullptr);
  // The bound port (the one picked when constructed with 0); 0 before start_server.
  uint16_t port() const;
  // Stops accepting and closes every connection. Answers of calls still being served are
  // dropped. The server may not be started again.
  void stop();
  // Connections currently open.
  size_t connection_count() const;
  // Frames read whose length prefix is over `bytes` close their connection (default and
  // ceiling: kyv::kMaxFrameBytes). Applies to connections accepted afterwards.
  void set_max_frame_bytes(size_t bytes);
  // The address the server listens on ("127.0.0.1"); empty before start_server.
  std::string bound_address() const;
  // Connections kept open at once (at least 1).
  void set_max_connections(size_t max);
  // Counts the buffers of connections accepted afterwards against `budget` instead of the
  // I/O context's shared budget.
  void set_buffer_budget(std::shared_ptr<kyv::BufferBudget> budget);
  // Connections closed or refused to keep within the limits since the start: a new one
  // refused, an idle one closed for a new one, one accepted only to be closed for want of
  // descriptors.
  struct Refusals {
    uint64_t refused_at_limit = 0;
    uint64_t idle_closed = 0;
    uint64_t shed_without_descriptors = 0;
  };
  Refusals refusals() const;

  // Makes each connection's first frame decide whether the connection is served (e.g. a
  // HELLO frame that carries a token). `check` gets that frame and the peer ("address:port")
  // and returns an empty text to admit the connection, or the refusal. An admitted HELLO is
  // answered with success; any other admitted frame is served as usual. A refused HELLO or
  // request is answered with SYSERR_RPC_UNAUTHENTICATED and the refusal, then the connection
  // is closed once the answer is written; nothing it sent reaches the processor. Applies to
  // connections accepted afterwards.
  using FirstFrameCheck =
      std::function<std::string(const kyv::RpcFrame& first, const std::string& peer)>;
  void set_first_frame_check(FirstFrameCheck check);

 private:
  std::shared_ptr<kyv::TcpServerCore> core_;
};
