// The blocking client against a peer that misbehaves in the middle of a call.
#include "platform/svc/tcp/blocking_rpc_client.h"

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <string>
#include <string_view>
#include <thread>

#include "platform/svc/tcp/frame_codec.h"
#include "platform/svc/testing/echo_service.pb.h"

namespace {

using boost::asio::ip::tcp;
using kyv::testing::EchoRequest;
using kyv::testing::EchoResponse;
using kyv::testing::EchoService;

// What the peer does once it has read a whole request frame.
enum class Then { kClose, kReset, kGarbage, kAnswerThenClose };

// A one-connection peer on an ephemeral loopback port, served from its own thread with plain
// blocking sockets: accepts, reads one request frame, then acts as told.
class Peer {
 public:
  explicit Peer(Then then) : acceptor_(io_, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0)) {
    thread_ = std::thread([this, then] { Serve(then); });
  }
  // Declare the peer before its client: the client's close ends a read the thread may be in.
  // A throwaway connection ends an accept still waiting (after a failed test).
  ~Peer() {
    boost::asio::io_context io;
    tcp::socket poke(io);
    boost::system::error_code ec;
    poke.connect(acceptor_.local_endpoint(), ec);
    poke.close(ec);
    thread_.join();
  }
  std::string port() const { return std::to_string(acceptor_.local_endpoint().port()); }

 private:
  void Serve(Then then) {
    boost::system::error_code ec;
    tcp::socket socket(io_);
    acceptor_.accept(socket, ec);
    if (ec) return;
    kyv::RpcFrame request;
    if (!ReadFrame(socket, &request)) return;
    if (then == Then::kReset) {
      socket.set_option(boost::asio::socket_base::linger(true, 0), ec);
    } else if (then == Then::kGarbage) {
      // A length prefix far over the limit: the stream cannot be read any further.
      boost::asio::write(socket, boost::asio::buffer(std::string(8, '\xff')), ec);
    } else if (then == Then::kAnswerThenClose) {
      kyv::RpcFrame answer;
      answer.set_call_id(request.call_id());
      answer.set_kind(kyv::RpcFrame::RESPONSE);
      EchoResponse echo;
      echo.set_text("pong");
      echo.SerializeToString(answer.mutable_payload());
      std::string bytes;
      kyv::EncodeFrame(answer, &bytes);
      boost::asio::write(socket, boost::asio::buffer(bytes), ec);
      // Wait for the client's next request (or its close) before closing.
      ReadFrame(socket, &request);
    }
    socket.close(ec);
  }

  static bool ReadFrame(tcp::socket& socket, kyv::RpcFrame* frame) {
    std::string buf(kyv::kFrameHeaderBytes, '\0');
    boost::system::error_code ec;
    boost::asio::read(socket, boost::asio::buffer(buf), ec);
    if (ec) return false;
    const size_t len = (size_t{static_cast<unsigned char>(buf[0])} << 24) |
                       (size_t{static_cast<unsigned char>(buf[1])} << 16) |
                       (size_t{static_cast<unsigned char>(buf[2])} << 8) |
                       size_t{static_cast<unsigned char>(buf[3])};
    buf.resize(kyv::kFrameHeaderBytes + len);
    boost::asio::read(socket, boost::asio::buffer(&buf[kyv::kFrameHeaderBytes], len), ec);
    if (ec) return false;
    std::string_view input(buf);
    return kyv::DecodeFrame(&input, frame) == kyv::FrameDecodeStatus::kFrame;
  }

  boost::asio::io_context io_;
  tcp::acceptor acceptor_;
  std::thread thread_;
};

const google::protobuf::MethodDescriptor* EchoMethod() {
  return EchoService::descriptor()->FindMethodByName("Echo");
}

void ConnectTo(const Peer& peer, BlockingRpcClient* client) {
  std::string err;
  ASSERT_TRUE(client->Connect("127.0.0.1", peer.port(), 5000, &err)) << err;
}

bool CallEcho(BlockingRpcClient* client, EchoResponse* response, std::string* err,
              int timeout_sec = 30) {
  EchoRequest request;
  request.set_text("ping");
  return client->Call(EchoMethod(), request, response, timeout_sec, err);
}

TEST(BlockingRpcClientTest, LinkLostDuringACallFailsItAndLaterCallsCleanly) {
  const struct {
    const char* name;
    Then then;
  } cases[] = {
      {"peer closes", Then::kClose},
      {"peer resets", Then::kReset},
      {"peer sends garbage", Then::kGarbage},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Peer peer(c.then);
    BlockingRpcClient client;
    // Connect returns before the link drops: the state its callbacks write must outlive it.
    ASSERT_NO_FATAL_FAILURE(ConnectTo(peer, &client));
    std::string err;
    EchoResponse response;
    EXPECT_FALSE(CallEcho(&client, &response, &err));
    EXPECT_NE(err.find("lost before the answer"), std::string::npos) << err;
    EXPECT_FALSE(client.connected());
    err.clear();
    EXPECT_FALSE(CallEcho(&client, &response, &err));
    EXPECT_FALSE(err.empty());
  }
}

TEST(BlockingRpcClientTest, AnsweredCallThenPeerGone) {
  Peer peer(Then::kAnswerThenClose);
  BlockingRpcClient client;
  ASSERT_NO_FATAL_FAILURE(ConnectTo(peer, &client));
  std::string err;
  EchoResponse response;
  ASSERT_TRUE(CallEcho(&client, &response, &err)) << err;
  EXPECT_EQ(response.text(), "pong");
  // The peer reads this request and closes without answering.
  EXPECT_FALSE(CallEcho(&client, &response, &err));
  EXPECT_FALSE(client.connected());
}

TEST(BlockingRpcClientTest, CallWithoutATimeOutIsRefused) {
  Peer peer(Then::kClose);
  BlockingRpcClient client;
  ASSERT_NO_FATAL_FAILURE(ConnectTo(peer, &client));
  std::string err;
  for (int timeout : {0, -1}) {
    SCOPED_TRACE(timeout);
    EchoResponse response;
    err.clear();
    EXPECT_FALSE(CallEcho(&client, &response, &err, timeout));
    EXPECT_NE(err.find("time-out"), std::string::npos) << err;
  }
}

}  // namespace
