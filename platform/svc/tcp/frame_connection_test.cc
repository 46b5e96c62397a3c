// FlushQueuedFrames: what a process about to exit queued behind a write in flight reaches the
// peer, and a peer that never reads does not hold the process past the limit.
#include "platform/svc/tcp/frame_connection.h"

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>

#include <memory>
#include <string>
#include <vector>

namespace {

using boost::asio::ip::tcp;

class FlushTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tcp::acceptor acceptor(io_, tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
    tcp::socket client(io_);
    client.connect(acceptor.local_endpoint());
    acceptor.accept(peer_);
    conn_ = std::make_shared<kyv::FrameConnection>(std::move(client));
    conn_->Start([](kyv::RpcFrame&&) {}, [](const std::string&) {});
  }
  void TearDown() override {
    conn_->Close();
    io_.poll();
  }

  // Queues a frame too large for the socket buffers (a write stays in flight), then a small one
  // behind it; returns the bytes they take on the wire.
  size_t QueueBehindAWriteInFlight() {
    kyv::RpcFrame big;
    big.set_call_id(1);
    big.set_payload(std::string(16u << 20, 'x'));
    kyv::RpcFrame small;
    small.set_call_id(2);
    small.set_method_index(7);
    EXPECT_TRUE(conn_->Send(big));
    EXPECT_TRUE(conn_->Send(small));
    return 8 + big.ByteSizeLong() + small.ByteSizeLong();
  }

  // Reads from the peer's side on the same I/O context, counting the bytes.
  void ReadOnPeer() {
    peer_.async_read_some(boost::asio::buffer(buf_), [this](boost::system::error_code ec, size_t n) {
      if (ec) return;
      received_ += n;
      ReadOnPeer();
    });
  }

  boost::asio::io_context io_;
  tcp::socket peer_{io_};
  std::shared_ptr<kyv::FrameConnection> conn_;
  std::vector<char> buf_ = std::vector<char>(1 << 16);
  size_t received_ = 0;
};

TEST_F(FlushTest, FramesQueuedBehindAWriteInFlightAreWrittenBeforeItReturns) {
  const size_t wire = QueueBehindAWriteInFlight();
  ASSERT_GT(kyv::FrameConnection::queued_bytes_in_process(), 0u);  // not written by Send alone
  ReadOnPeer();
  EXPECT_TRUE(kyv::FlushQueuedFrames(io_, std::chrono::seconds(10)));
  EXPECT_EQ(kyv::FrameConnection::queued_bytes_in_process(), 0u);
  while (received_ < wire && io_.run_one_for(std::chrono::seconds(10)) > 0) {
  }
  EXPECT_EQ(received_, wire);
}

TEST_F(FlushTest, APeerThatNeverReadsEndsTheWaitAtTheLimit) {
  QueueBehindAWriteInFlight();
  EXPECT_FALSE(kyv::FlushQueuedFrames(io_, std::chrono::milliseconds(100)));
  EXPECT_GT(kyv::FrameConnection::queued_bytes_in_process(), 0u);
}

}  // namespace
