// A TcpServer fed raw bytes by plain sockets: bad input is answered with an error or closes
// that connection, and the server goes on serving.
#include "platform/svc/tcp/tcp_server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>

#include <fcntl.h>
#include <sys/resource.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "platform/svc/tcp/blocking_rpc_client.h"
#include "platform/svc/tcp/buffer_budget.h"
#include "platform/svc/tcp/descriptor_limit.h"
#include "platform/svc/tcp/frame_codec.h"
#include "platform/svc/tcp/frame_connection.h"
#include "platform/svc/tcp/memory_release.h"
#include "platform/svc/tcp/tcp_rpc_req_processor.h"
#include "platform/svc/testing/echo_service_impl.h"

// The sanitizer build: clang says so through __has_feature, gcc through __SANITIZE_ADDRESS__.
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KYV_TEST_UNDER_SANITIZER 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) && !defined(KYV_TEST_UNDER_SANITIZER)
#define KYV_TEST_UNDER_SANITIZER 1
#endif
#ifndef KYV_TEST_UNDER_SANITIZER
#define KYV_TEST_UNDER_SANITIZER 0
#endif

namespace {

using kyv::RpcFrame;

// The server and its service on an I/O context of their own thread.
class ServerThread {
 public:
  explicit ServerThread(size_t max_frame_bytes = kyv::kMaxFrameBytes) {
    processor_.register_service(&service_);
    server_ = std::make_unique<TcpServer>(io_, 0, &processor_);
    server_->set_max_frame_bytes(max_frame_bytes);
    started_ = server_->start_server();
    port_ = server_->port();
    thread_ = std::thread([this] { io_.run(); });
  }
  ~ServerThread() {
    RunOnServer([this] { server_.reset(); });
    work_.reset();
    io_.stop();
    thread_.join();
  }

  // Runs `fn` on the server's thread and waits for it.
  void RunOnServer(const std::function<void()>& fn) {
    std::promise<void> ran;
    boost::asio::post(io_, [&] {
      fn();
      ran.set_value();
    });
    ran.get_future().wait();
  }

  bool started() const { return started_; }
  uint16_t port() const { return port_; }
  kyv::testing::EchoServiceImpl& service() { return service_; }
  TcpServer& server() { return *server_; }
  TcpRpcReqProcessor& processor() { return processor_; }

 private:
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_ =
      boost::asio::make_work_guard(io_);
  kyv::testing::EchoServiceImpl service_;
  TcpRpcReqProcessor processor_;
  std::unique_ptr<TcpServer> server_;
  bool started_ = false;
  uint16_t port_ = 0;
  std::thread thread_;
};

// A blocking client socket whose reads give up after a few seconds instead of hanging.
class RawConn {
 public:
  enum Result { kFrame, kClosed, kTimeout };

  explicit RawConn(uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    timeval tv{5, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
  }
  ~RawConn() { ::close(fd_); }

  bool connected() const { return connected_; }
  bool Write(const std::string& bytes) {
    return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
           static_cast<ssize_t>(bytes.size());
  }
  void ShutdownWrite() { ::shutdown(fd_, SHUT_WR); }
  // Whether the server has closed the connection, without waiting (nothing unread expected).
  bool ClosedByServer() {
    char byte;
    const ssize_t r = ::recv(fd_, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    return r == 0 || (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
  }

  Result ReadFrame(RpcFrame* frame) {
    std::string header;
    Result r = ReadExactly(kyv::kFrameHeaderBytes, &header);
    if (r != kFrame) return r;
    const auto* p = reinterpret_cast<const unsigned char*>(header.data());
    const size_t size = (size_t{p[0]} << 24) | (size_t{p[1]} << 16) | (size_t{p[2]} << 8) | p[3];
    std::string body;
    r = ReadExactly(size, &body);
    if (r != kFrame) return r;
    return frame->ParseFromString(body) ? kFrame : kClosed;
  }

 private:
  Result ReadExactly(size_t n, std::string* out) {
    out->resize(n);
    size_t got = 0;
    while (got < n) {
      ssize_t r = ::recv(fd_, &(*out)[got], n - got, 0);
      if (r > 0) {
        got += static_cast<size_t>(r);
      } else if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        return kTimeout;
      } else if (r < 0 && errno == EINTR) {
        continue;
      } else {
        return kClosed;  // orderly close or reset
      }
    }
    return kFrame;
  }

  int fd_ = -1;
  bool connected_ = false;
};

std::string Header(uint32_t size) {
  std::string h(4, '\0');
  h[0] = static_cast<char>(size >> 24);
  h[1] = static_cast<char>(size >> 16);
  h[2] = static_cast<char>(size >> 8);
  h[3] = static_cast<char>(size);
  return h;
}

RpcFrame Request(uint64_t id, const std::string& service, int method, const std::string& payload,
                 RpcFrame::Kind kind = RpcFrame::REQUEST) {
  RpcFrame frame;
  frame.set_call_id(id);
  frame.set_kind(kind);
  frame.set_service(service);
  frame.set_method_index(method);
  frame.set_payload(payload);
  return frame;
}

std::string Encode(const RpcFrame& frame) {
  std::string wire;
  kyv::EncodeFrame(frame, &wire);
  return wire;
}

std::string EchoPayload(const std::string& text) {
  kyv::testing::EchoRequest request;
  request.set_text(text);
  return request.SerializeAsString();
}

const std::string kEcho = "kyv.testing.EchoService";

// Sends a good request on `conn` and expects its answer.
void ExpectServed(RawConn& conn, uint64_t id) {
  ASSERT_TRUE(conn.Write(Encode(Request(id, kEcho, 0, EchoPayload("ok")))));
  RpcFrame answer;
  ASSERT_EQ(conn.ReadFrame(&answer), RawConn::kFrame);
  EXPECT_EQ(answer.kind(), RpcFrame::RESPONSE);
  EXPECT_EQ(answer.call_id(), id);
  EXPECT_EQ(answer.status(), 0);
  kyv::testing::EchoResponse response;
  ASSERT_TRUE(response.ParseFromString(answer.payload()));
  EXPECT_EQ(response.text(), "ok");
}

class TcpServerTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(server_.started()); }
  ServerThread server_;
};

TEST_F(TcpServerTest, BadInputGetsAnErrorOrClosesAndOthersAreStillServed) {
  enum Want { kErrorAnswer, kClose };
  struct Case {
    const char* name;
    std::string bytes;
    bool close_after_write;
    Want want;
  };
  const Case cases[] = {
      {"truncated frame, then the peer closes", Header(100) + "abc", true, kClose},
      {"largest length prefix", Header(0xffffffffu), false, kClose},
      {"length prefix just over the limit", Header(kyv::kMaxFrameBytes + 1), false, kClose},
      {"text protocol", "GET / HTTP/1.1\r\nHost: x\r\n\r\n", false, kClose},
      {"garbage frame body", Header(6) + std::string(6, '\xff'), false, kClose},
      {"response sent to a server", Encode(Request(7, kEcho, 0, "", RpcFrame::RESPONSE)), false,
       kClose},
      {"unknown service", Encode(Request(7, "NoSuchService", 0, "")), false, kErrorAnswer},
      {"unknown method index", Encode(Request(7, kEcho, 99, "")), false, kErrorAnswer},
      {"negative method index", Encode(Request(7, kEcho, -1, "")), false, kErrorAnswer},
      {"unparsable payload", Encode(Request(7, kEcho, 0, "\xff\xff\xff")), false, kErrorAnswer},
      {"payload missing a required field", Encode(Request(7, kEcho, 2, "")), false,
       kErrorAnswer},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawConn conn(server_.port());
    ASSERT_TRUE(conn.connected());
    ASSERT_TRUE(conn.Write(c.bytes));
    if (c.close_after_write) conn.ShutdownWrite();
    RpcFrame answer;
    if (c.want == kClose) {
      EXPECT_EQ(conn.ReadFrame(&answer), RawConn::kClosed);
    } else {
      ASSERT_EQ(conn.ReadFrame(&answer), RawConn::kFrame);
      EXPECT_EQ(answer.call_id(), 7u);
      EXPECT_EQ(answer.kind(), RpcFrame::RESPONSE);
      EXPECT_EQ(answer.status(), SYSERR_RPC_BAD_REQUEST);
      EXPECT_FALSE(answer.error_text().empty());
      ExpectServed(conn, 8);  // the same connection goes on
    }
    RawConn other(server_.port());
    ExpectServed(other, 9);
  }
}

TEST_F(TcpServerTest, FaultyOneWayFramesAreDroppedWithoutAnswer) {
  RawConn conn(server_.port());
  const RpcFrame faulty[] = {
      Request(0, "NoSuchService", 0, "", RpcFrame::ONE_WAY),
      Request(0, kEcho, 42, "", RpcFrame::ONE_WAY),
      Request(0, kEcho, 1, "\xff\xff", RpcFrame::ONE_WAY),
  };
  for (const RpcFrame& frame : faulty) ASSERT_TRUE(conn.Write(Encode(frame)));
  ASSERT_TRUE(conn.Write(Encode(Request(0, kEcho, 1, EchoPayload("note"), RpcFrame::ONE_WAY))));
  // The first frame back answers this request: nothing was sent for the one-way frames.
  ExpectServed(conn, 11);
  server_.RunOnServer([&] { EXPECT_EQ(server_.service().notify_calls, 1); });
}

TEST_F(TcpServerTest, AnswerToAPeerThatLeftIsDropped) {
  {
    RawConn conn(server_.port());
    ASSERT_TRUE(conn.Write(Encode(Request(1, kEcho, 0, EchoPayload("hold")))));
    RawConn probe(server_.port());
    ExpectServed(probe, 2);  // the held call has been read by now
  }
  server_.RunOnServer([&] {
    ASSERT_EQ(server_.service().held.size(), 1u);
    server_.service().CompleteHeld();
  });
  RawConn after(server_.port());
  ExpectServed(after, 3);
}

TEST_F(TcpServerTest, ServesManyConnectionsAtOnce) {
  std::vector<std::unique_ptr<RawConn>> conns;
  for (int i = 0; i < 20; ++i) {
    conns.push_back(std::make_unique<RawConn>(server_.port()));
    ASSERT_TRUE(conns.back()->Write(Encode(Request(100 + i, kEcho, 0, EchoPayload("ok")))));
  }
  for (int i = 0; i < 20; ++i) {
    SCOPED_TRACE(i);
    RpcFrame answer;
    ASSERT_EQ(conns[i]->ReadFrame(&answer), RawConn::kFrame);
    EXPECT_EQ(answer.call_id(), 100u + i);
  }
}

// A one-way Notify frame whose serialized size is exactly `size`.
RpcFrame OneWayOfSize(size_t size) {
  RpcFrame frame = Request(0, kEcho, 1, "", RpcFrame::ONE_WAY);
  size_t text = size;
  for (int i = 0; i < 3; ++i) {  // the length varints settle after a step or two
    frame.set_payload(EchoPayload(std::string(text, 'n')));
    text += size - frame.ByteSizeLong();
  }
  return frame;
}

TEST(TcpServerLimitTest, AFrameOfExactlyTheLimitIsServedAndOneByteMoreClosesTheLink) {
  for (size_t limit : {kyv::kMaxFrameBytes, size_t{1} << 20}) {
    SCOPED_TRACE(limit);
    ServerThread server(limit);
    ASSERT_TRUE(server.started());
    const RpcFrame at_limit = OneWayOfSize(limit);
    ASSERT_EQ(at_limit.ByteSizeLong(), limit);
    std::string wire;
    ASSERT_TRUE(kyv::EncodeFrame(at_limit, &wire));
    RawConn conn(server.port());
    ASSERT_TRUE(conn.Write(wire));
    ExpectServed(conn, 1);  // the same connection goes on after the large frame
    server.RunOnServer([&] { EXPECT_EQ(server.service().notify_calls, 1); });

    RawConn over(server.port());
    ASSERT_TRUE(over.Write(Header(static_cast<uint32_t>(limit + 1))));
    RpcFrame answer;
    EXPECT_EQ(over.ReadFrame(&answer), RawConn::kClosed);
  }
}

TEST_F(TcpServerTest, ListensOnLoopbackUnlessToldOtherwise) {
  server_.RunOnServer([&] { EXPECT_EQ(server_.server().bound_address(), "127.0.0.1"); });
}

TEST_F(TcpServerTest, AHugeServiceNameIsNotEchoedBack) {
  RawConn conn(server_.port());
  ASSERT_TRUE(conn.Write(Encode(Request(7, std::string(1 << 20, 's'), 0, ""))));
  RpcFrame answer;
  ASSERT_EQ(conn.ReadFrame(&answer), RawConn::kFrame);
  EXPECT_EQ(answer.status(), SYSERR_RPC_BAD_REQUEST);
  EXPECT_LT(answer.error_text().size(), 300u) << answer.error_text().substr(0, 300);
  EXPECT_NE(answer.error_text().find("(1048576 bytes)"), std::string::npos);
}

TEST_F(TcpServerTest, ARequestCheckRefusesWhatItNames) {
  server_.RunOnServer([&] {
    server_.processor().set_request_check(
        [](const google::protobuf::MethodDescriptor&, const google::protobuf::Message& request) {
          const auto& echo = static_cast<const kyv::testing::EchoRequest&>(request);
          return echo.text() == "refuse me" ? std::string("text refused") : std::string();
        });
  });
  RawConn conn(server_.port());
  ASSERT_TRUE(conn.Write(Encode(Request(0, kEcho, 1, EchoPayload("refuse me"), RpcFrame::ONE_WAY))));
  ASSERT_TRUE(conn.Write(Encode(Request(5, kEcho, 0, EchoPayload("refuse me")))));
  RpcFrame answer;
  ASSERT_EQ(conn.ReadFrame(&answer), RawConn::kFrame);
  EXPECT_EQ(answer.call_id(), 5u);
  EXPECT_EQ(answer.status(), SYSERR_RPC_BAD_REQUEST);
  EXPECT_EQ(answer.error_text(), "kyv.testing.EchoService.Echo: text refused");
  ExpectServed(conn, 6);
  server_.RunOnServer([&] {
    EXPECT_EQ(server_.service().echo_calls, 1);
    EXPECT_EQ(server_.service().notify_calls, 0);
  });
}

// A first-frame check that admits a HELLO carrying "sesame" and refuses anything else.
void RequireHello(ServerThread& server) {
  server.RunOnServer([&] {
    server.server().set_first_frame_check([](const RpcFrame& first, const std::string& peer) {
      EXPECT_NE(peer.find("127.0.0.1:"), std::string::npos);
      if (first.kind() == RpcFrame::HELLO && first.payload() == "sesame") return std::string();
      return std::string("say the word first");
    });
  });
}

TEST_F(TcpServerTest, AFirstFrameCheckServesOnlyConnectionsItAdmits) {
  RequireHello(server_);
  const RpcFrame hello = Request(1, "", 0, "sesame", RpcFrame::HELLO);
  const RpcFrame wrong = Request(1, "", 0, "sesame?", RpcFrame::HELLO);
  const RpcFrame echo = Request(2, kEcho, 0, EchoPayload("ok"));
  const RpcFrame note = Request(0, kEcho, 1, EchoPayload("note"), RpcFrame::ONE_WAY);
  // Each case is written at once, so that what follows a refused first frame is already there.
  const struct {
    const char* name;
    std::string bytes;
    uint64_t refused_call;  // 0: admitted
  } cases[] = {
      {"a call before the credential", Encode(echo) + Encode(note), 2},
      {"a one-way call before it", Encode(note) + Encode(echo), 0 /* no answer */},
      {"a wrong credential, then calls", Encode(wrong) + Encode(echo) + Encode(note), 1},
      {"the credential, then calls", Encode(hello) + Encode(echo), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const bool admitted = std::string(c.name) == "the credential, then calls";
    RawConn conn(server_.port());
    ASSERT_TRUE(conn.Write(c.bytes));
    RpcFrame answer;
    if (admitted) {
      ASSERT_EQ(conn.ReadFrame(&answer), RawConn::kFrame);
      EXPECT_EQ(answer.call_id(), 1u);
      EXPECT_EQ(answer.status(), 0);
      ASSERT_EQ(conn.ReadFrame(&answer), RawConn::kFrame);
      EXPECT_EQ(answer.call_id(), 2u);
      EXPECT_EQ(answer.status(), 0);
      continue;
    }
    if (c.refused_call != 0) {
      ASSERT_EQ(conn.ReadFrame(&answer), RawConn::kFrame);
      EXPECT_EQ(answer.kind(), RpcFrame::RESPONSE);
      EXPECT_EQ(answer.call_id(), c.refused_call);
      EXPECT_EQ(answer.status(), SYSERR_RPC_UNAUTHENTICATED);
      EXPECT_EQ(answer.error_text(), "say the word first");
    }
    // Closed after the refusal: nothing else is answered.
    EXPECT_EQ(conn.ReadFrame(&answer), RawConn::kClosed);
  }
  server_.RunOnServer([&] {
    EXPECT_EQ(server_.service().echo_calls, 1);  // the admitted connection's only
    EXPECT_EQ(server_.service().notify_calls, 0);
  });
}

TEST_F(TcpServerTest, TheBlockingClientPresentsItsCredentialOrReportsTheRefusal) {
  RequireHello(server_);
  const std::string port = std::to_string(server_.port());
  for (const std::string credential : {"sesame", "wrong"}) {
    SCOPED_TRACE(credential);
    BlockingRpcClient client;
    client.set_hello_credential(credential);
    std::string err;
    bool refused = true;
    const bool connected = client.Connect("127.0.0.1", port, 5000, &err, &refused);
    EXPECT_EQ(connected, credential == "sesame") << err;
    EXPECT_EQ(refused, !connected);
    if (!connected) {
      EXPECT_EQ(err, "say the word first");
      continue;
    }
    kyv::testing::EchoRequest request;
    request.set_text("ok");
    kyv::testing::EchoResponse response;
    ASSERT_TRUE(client.Call(kyv::testing::EchoService::descriptor()->method(0), request,
                            &response, 5, &err))
        << err;
    EXPECT_EQ(response.text(), "ok");
  }
  // A client without a credential is told so on its first call.
  BlockingRpcClient bare;
  std::string err;
  ASSERT_TRUE(bare.Connect("127.0.0.1", port, 5000, &err));
  kyv::testing::EchoRequest request;
  kyv::testing::EchoResponse response;
  EXPECT_FALSE(bare.Call(kyv::testing::EchoService::descriptor()->method(0), request, &response,
                         5, &err));
  EXPECT_EQ(err, "say the word first");
  server_.RunOnServer([&] { EXPECT_EQ(server_.service().echo_calls, 1); });
}

// Resident memory of the process, in MiB.
long ResidentMiB() {
  std::ifstream statm("/proc/self/statm");
  long size = 0, resident = 0;
  statm >> size >> resident;
  return resident * sysconf(_SC_PAGESIZE) / (1 << 20);
}

TEST_F(TcpServerTest, APeerThatNeverReadsIsDroppedAndItsBacklogMemoryGoesBack) {
  [[maybe_unused]] const long before = ResidentMiB();
  const uint64_t releases = kyv::ReleaseFreeMemoryCount();
  std::string wire;
  {
    // 40 answers of 8 MiB: the server gives the link up at 256 MiB queued.
    kyv::testing::EchoRequest big;
    big.set_text(std::string(8 << 20, 'b'));
    for (int i = 0; i < 40; ++i) {
      ASSERT_TRUE(kyv::EncodeFrame(Request(i, kEcho, 0, big.SerializeAsString()), &wire));
    }
  }
  RawConn conn(server_.port());
  conn.Write(wire);  // fails part way once the server has closed the link
  std::string().swap(wire);
  RpcFrame answer;
  RawConn::Result r;
  while ((r = conn.ReadFrame(&answer)) == RawConn::kFrame) {
  }
  EXPECT_EQ(r, RawConn::kClosed);

  // The close is handled on the server's thread; a few round trips see it through.
  size_t connections = 1;
  size_t queued = 1;
  for (int i = 0; i < 100 && (connections != 0 || queued != 0); ++i) {
    server_.RunOnServer([&] {
      connections = server_.server().connection_count();
      queued = kyv::FrameConnection::queued_bytes_in_process();
    });
  }
  EXPECT_EQ(connections, 0u);
  EXPECT_EQ(queued, 0u);
  EXPECT_GT(kyv::ReleaseFreeMemoryCount(), releases);
#if !KYV_TEST_UNDER_SANITIZER
  // The sanitizer's allocator keeps freed memory in quarantine; elsewhere it goes back.
  EXPECT_LT(ResidentMiB() - before, 64) << "resident before: " << before << " MiB";
#endif
  ExpectServed(*std::make_unique<RawConn>(server_.port()), 50);
}

// ---------------------------------------------------------------------------------------------
// Limits: buffered bytes, open connections, descriptors.

// Waits (in round trips to the server's thread) until `done` holds there; false if it never did.
bool AwaitOnServer(ServerThread& server, const std::function<bool()>& done) {
  bool ok = false;
  for (int i = 0; i < 20000 && !ok; ++i) server.RunOnServer([&] { ok = done(); });
  return ok;
}

TEST(TcpServerBudgetTest, ConnectionsHoldingTheMostAreCutOffAndTheOthersAreServed) {
  constexpr size_t kFrame = 3u << 20;
  ServerThread server(kFrame);
  ASSERT_TRUE(server.started());
  // Room for two such frames in all.
  auto budget = std::make_shared<kyv::BufferBudget>(size_t{8} << 20, size_t{4} << 20);
  server.RunOnServer([&] { server.server().set_buffer_budget(budget); });
  std::vector<std::unique_ptr<RawConn>> hogs;
  for (int i = 0; i < 6; ++i) {
    hogs.push_back(std::make_unique<RawConn>(server.port()));
    // Fails part way for a connection the server has cut off already.
    hogs.back()->Write(Header(kFrame) + std::string(kFrame - (kFrame / 6), 'h'));
  }
  // Two frames' worth stay buffered; the other four connections were closed for it.
  const size_t two_frames = 2 * (kyv::kFrameHeaderBytes + kFrame);
  EXPECT_TRUE(AwaitOnServer(server, [&] {
    return server.server().connection_count() == 2 && budget->held() == two_frames;
  })) << "held " << budget->held();
  int closed = 0;
  for (auto& hog : hogs) closed += hog->ClosedByServer() ? 1 : 0;
  EXPECT_EQ(closed, 4);
  {
    RawConn probe(server.port());
    ExpectServed(probe, 1);
  }
  hogs.clear();
  EXPECT_TRUE(AwaitOnServer(server, [&] { return budget->held() == 0; }));
}

TEST(TcpServerBudgetTest, APeerWithMoreThanItsShareIsClosed) {
  ServerThread server(size_t{3} << 20);
  auto budget = std::make_shared<kyv::BufferBudget>(size_t{8} << 20, size_t{1} << 20);
  server.RunOnServer([&] { server.server().set_buffer_budget(budget); });
  RawConn conn(server.port());
  conn.Write(Header(2u << 20) + std::string(size_t{3} << 19, 's'));
  RpcFrame answer;
  EXPECT_EQ(conn.ReadFrame(&answer), RawConn::kClosed);
  EXPECT_EQ(budget->shed_count(), 0u);
  RawConn other(server.port());
  ExpectServed(other, 1);
}

TEST_F(TcpServerTest, ALargeFrameLeftUnfinishedGivesItsMemoryBackWhenThePeerLeaves) {
  constexpr size_t kFrame = 40u << 20;
  auto budget = std::make_shared<kyv::BufferBudget>(size_t{256} << 20, size_t{128} << 20);
  server_.RunOnServer([&] { server_.server().set_buffer_budget(budget); });
  auto conn = std::make_unique<RawConn>(server_.port());
  ASSERT_TRUE(conn->Write(Header(kFrame) + std::string(kFrame - 1, 'x')));
  // The buffer takes the frame's size, not twice it.
  ASSERT_TRUE(AwaitOnServer(server_, [&] {
    return budget->held() == kyv::kFrameHeaderBytes + kFrame;
  })) << budget->held();
  const uint64_t releases = kyv::ReleaseFreeMemoryCount();
  conn.reset();
  EXPECT_TRUE(AwaitOnServer(server_, [&] { return server_.server().connection_count() == 0; }));
  EXPECT_EQ(budget->held(), 0u);
  EXPECT_GT(kyv::ReleaseFreeMemoryCount(), releases);
}

// Writes the first bytes of a frame on each of `conns`, so that they are not idle, and waits
// until the server holds them: a small buffer each (the server's other connections are idle and
// hold none).
void MakeBusy(ServerThread& server, const std::vector<RawConn*>& conns,
              const std::shared_ptr<kyv::BufferBudget>& budget) {
  for (RawConn* conn : conns) ASSERT_TRUE(conn->Write(Header(100) + "x"));
  ASSERT_TRUE(AwaitOnServer(server, [&] { return budget->held() == 4096 * conns.size(); }))
      << "held " << budget->held();
}

TEST(TcpServerConnectionLimitTest, ANewcomerTakesTheIdlestPlaceOrIsRefusedWhenNoneIsIdle) {
  ServerThread server;
  auto budget = std::make_shared<kyv::BufferBudget>(size_t{256} << 20, size_t{128} << 20);
  server.RunOnServer([&] {
    server.server().set_max_connections(3);
    server.server().set_buffer_budget(budget);
  });
  RawConn a(server.port()), b(server.port()), c(server.port());
  ExpectServed(b, 1);
  ExpectServed(a, 2);
  ExpectServed(c, 3);  // b has been idle the longest
  RawConn d(server.port());
  ExpectServed(d, 4);
  RpcFrame answer;
  EXPECT_EQ(b.ReadFrame(&answer), RawConn::kClosed);
  ExpectServed(a, 5);
  ExpectServed(c, 6);

  MakeBusy(server, {&a, &c, &d}, budget);
  RawConn e(server.port());
  EXPECT_EQ(e.ReadFrame(&answer), RawConn::kClosed);
  server.RunOnServer([&] {
    EXPECT_EQ(server.server().connection_count(), 3u);
    EXPECT_EQ(server.server().refusals().idle_closed, 1u);
    EXPECT_EQ(server.server().refusals().refused_at_limit, 1u);
  });
}

// Descriptors open in this process.
size_t OpenDescriptors() {
  size_t n = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    (void)entry;
    ++n;
  }
  return n - 1;  // the listing's own
}

// Lowers the soft descriptor limit of the process for a test; puts it back after.
class ScopedDescriptorLimit {
 public:
  explicit ScopedDescriptorLimit(rlim_t soft) {
    getrlimit(RLIMIT_NOFILE, &saved_);
    rlimit lowered = saved_;
    lowered.rlim_cur = soft;
    ok_ = setrlimit(RLIMIT_NOFILE, &lowered) == 0;
  }
  ~ScopedDescriptorLimit() { setrlimit(RLIMIT_NOFILE, &saved_); }
  bool ok() const { return ok_; }

 private:
  rlimit saved_{};
  bool ok_ = false;
};

// Leaves the process exactly `free` descriptors: the limit is lowered a little above the
// highest descriptor in use and every slot below it is filled but `free`.
class FewDescriptorsLeft {
 public:
  explicit FewDescriptorsLeft(int free) : limit_(HighestDescriptor() + 1 + 8) {
    int fd;
    while ((fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0) fillers_.push_back(fd);
    ok_ = limit_.ok() && errno == EMFILE && static_cast<int>(fillers_.size()) >= free;
    for (int i = 0; i < free && !fillers_.empty(); ++i) {
      ::close(fillers_.back());
      fillers_.pop_back();
    }
  }
  ~FewDescriptorsLeft() {
    for (int fd : fillers_) ::close(fd);
  }
  bool ok() const { return ok_; }

 private:
  static rlim_t HighestDescriptor() {
    rlim_t highest = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
      highest = std::max<rlim_t>(highest, std::stoul(entry.path().filename().string()));
    }
    return highest;
  }
  ScopedDescriptorLimit limit_;
  std::vector<int> fillers_;
  bool ok_ = false;
};

TEST(TcpServerDescriptorTest, OutOfDescriptorsAnIdleConnectionMakesRoomOrTheNewcomerIsShed) {
  if (KYV_TEST_UNDER_SANITIZER) {
    // The sanitizers' type checks open a pipe to probe memory; with no descriptor left they
    // report every object as invalid. The plain build runs this test.
    GTEST_SKIP() << "needs descriptors the sanitizer runtime would take";
  }
  ServerThread server;
  auto budget = std::make_shared<kyv::BufferBudget>(size_t{256} << 20, size_t{128} << 20);
  server.RunOnServer([&] { server.server().set_buffer_budget(budget); });
  auto a = std::make_unique<RawConn>(server.port());
  ExpectServed(*a, 1);
  RpcFrame answer;
  {
    // One descriptor left: the next client's socket takes it, and the server's accept fails.
    FewDescriptorsLeft few(1);
    ASSERT_TRUE(few.ok());
    RawConn b(server.port());
    ASSERT_TRUE(b.connected());
    ExpectServed(b, 2);  // the idle connection's descriptor went to it
    EXPECT_EQ(a->ReadFrame(&answer), RawConn::kClosed);

    MakeBusy(server, {&b}, budget);
    a.reset();  // frees the descriptor for the next client's socket
    RawConn c(server.port());
    ASSERT_TRUE(c.connected());
    EXPECT_EQ(c.ReadFrame(&answer), RawConn::kClosed);  // taken on the spare and closed
    server.RunOnServer([&] {
      EXPECT_EQ(server.server().refusals().idle_closed, 1u);
      EXPECT_EQ(server.server().refusals().shed_without_descriptors, 1u);
      EXPECT_EQ(server.server().connection_count(), 1u);
    });
  }
  // With descriptors again, newcomers are served as before.
  RawConn d(server.port());
  ExpectServed(d, 3);
}

TEST(DescriptorLimitTest, TheSoftLimitIsRaisedToTheHardOne) {
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  const rlim_t low = OpenDescriptors() + 64;
  if (saved.rlim_max != RLIM_INFINITY && saved.rlim_max <= low) {
    GTEST_SKIP() << "hard descriptor limit " << saved.rlim_max << " leaves no room to lower";
  }
  {
    ScopedDescriptorLimit limit(low);
    ASSERT_TRUE(limit.ok());
    std::string note;
    const uint64_t now = kyv::RaiseDescriptorLimit(&note);
    rlimit after{};
    getrlimit(RLIMIT_NOFILE, &after);
    EXPECT_EQ(after.rlim_cur, now);
    EXPECT_GT(now, low);
    if (saved.rlim_max != RLIM_INFINITY) {
      EXPECT_EQ(now, saved.rlim_max);
    }
    EXPECT_NE(note.find("raised from " + std::to_string(low)), std::string::npos) << note;
  }
}

TEST(TcpServerStartTest, ReportsAPortThatCannotBeBound) {
  boost::asio::io_context io;
  TcpRpcReqProcessor processor;
  TcpServer first(io, 0, &processor);
  ASSERT_TRUE(first.start_server());
  TcpServer second(io, first.port(), &processor);
  EXPECT_FALSE(second.start_server());
  TcpServer bad_address(io, 0, &processor, "not-an-address");
  EXPECT_FALSE(bad_address.start_server());
  EXPECT_FALSE(first.start_server());  // already started
}

}  // namespace
