// A TCP RPC server's read side fed the bytes of a hostile peer: the frame decoder, the
// connection's read loop and the dispatch of requests to a service, as a TcpServer wires them.
// The peer's bytes arrive in pieces whose sizes the input chooses, then the peer closes.
#include <fuzzer/FuzzedDataProvider.h>
#include <glog/logging.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <cstdint>
#include <memory>
#include <string>

#include "platform/svc/tcp/frame_connection.h"
#include "platform/svc/tcp/tcp_rpc_req_processor.h"
#include "platform/svc/testing/echo_service_impl.h"

namespace {

struct Server {
  Server() { processor.register_service(&service); }
  kyv::testing::EchoServiceImpl service;
  TcpRpcReqProcessor processor;
};

// Reads and drops whatever the server answered, so that its writes never wait on us.
void DrainAnswers(int fd) {
  char buf[65536];
  while (::recv(fd, buf, sizeof(buf), MSG_DONTWAIT) > 0) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  FLAGS_minloglevel = 3;  // the lines are still formatted, but not written
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Server* server = new Server();
  FuzzedDataProvider in(data, size);
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return 0;
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket socket(io);
  socket.assign(boost::asio::ip::tcp::v4(), fds[0]);
  auto conn = std::make_shared<kyv::FrameConnection>(std::move(socket));
  bool closed = false;
  std::weak_ptr<kyv::FrameConnection> weak = conn;
  conn->Start(
      [&, weak](kyv::RpcFrame&& frame) {
        auto c = weak.lock();
        if (c && !server->processor.ProcessRequest(std::move(frame), kyv::FramePeer(c))) {
          c->Close();
          closed = true;
        }
      },
      [&](const std::string&) { closed = true; });

  while (in.remaining_bytes() > 0 && !closed) {
    const std::string piece = in.ConsumeBytesAsString(in.ConsumeIntegralInRange<size_t>(1, 4096));
    if (::send(fds[1], piece.data(), piece.size(), MSG_NOSIGNAL) < 0) break;
    io.restart();
    io.poll();
    DrainAnswers(fds[1]);
  }
  ::shutdown(fds[1], SHUT_WR);
  while (!closed && io.run_one() > 0) DrainAnswers(fds[1]);
  server->service.CompleteHeld();
  conn->Close();
  conn.reset();
  io.restart();
  io.poll();
  ::close(fds[1]);
  return 0;
}
