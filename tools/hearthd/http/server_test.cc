// The server's limits and time-outs, on simulated time: a slow or hostile client is cut off
// without holding the I/O thread or memory.
#include "tools/hearthd/http/server.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/common/clock.h"
#include "tools/hearthd/http/http_test_util.h"

namespace kyv::http {
namespace {

namespace bhttp = boost::beast::http;
using testing::TestClient;
using std::chrono::milliseconds;

class ServerTest : public ::testing::Test {
 protected:
  void Start(ServerLimits limits = Limits()) {
    ServerOptions options;
    options.limits = limits;
    server_ = std::make_unique<HttpServer>(io_, options, [this](const ExchangePtr& ex) {
      ++served_;
      if (hold_) {
        held_.push_back(ex);
        return;
      }
      Response rsp(bhttp::status::ok, 11);
      rsp.body() = "echo " + std::string(ex->request().target()) + " " +
                   std::to_string(ex->request().body().size());
      ex->Respond(std::move(rsp));
    });
    std::string error;
    ASSERT_TRUE(server_->Start(&error)) << error;
  }
  static ServerLimits Limits() {
    ServerLimits l;
    l.max_header_bytes = 1024;
    l.max_body_bytes = 4096;
    l.max_connections = 3;
    l.idle_timeout = milliseconds(60000);
    l.header_timeout = milliseconds(10000);
    l.io_timeout = milliseconds(30000);
    return l;
  }
  std::unique_ptr<TestClient> Client() {
    auto c = std::make_unique<TestClient>(io_, server_->port());
    EXPECT_TRUE(c->Connect());
    return c;
  }
  // Runs what is ready (accepts, reads) without waiting for anything.
  void Settle() {
    for (int i = 0; i < 10; ++i) {
      io_.restart();
      io_.run_for(milliseconds(2));
    }
  }
  void Advance(milliseconds d) {
    clock_->Advance(d);
    Settle();
  }

  ScopedFakeClock clock_;
  boost::asio::io_context io_;
  std::unique_ptr<HttpServer> server_;
  int served_ = 0;
  bool hold_ = false;
  std::vector<ExchangePtr> held_;
};

TEST_F(ServerTest, ServesRequestsInOrderOnOneConnection) {
  Start();
  auto c = Client();
  // Two requests in one write (pipelined), then a third with a body.
  ASSERT_TRUE(c->SendRaw("GET /a HTTP/1.1\r\nHost: t\r\n\r\nGET /b HTTP/1.1\r\nHost: t\r\n\r\n"));
  auto a = c->Read();
  auto b = c->Read();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->body(), "echo /a 0");
  EXPECT_EQ(b->body(), "echo /b 0");
  auto post = c->Call("POST", "/c", "", std::string(4096, 'x'));
  ASSERT_TRUE(post);
  EXPECT_EQ(post->body(), "echo /c 4096");
  EXPECT_EQ(served_, 3);
}

TEST_F(ServerTest, OversizedOrMalformedRequestsAreAnsweredAndClosed) {
  Start();
  struct Case {
    std::string name;
    std::string raw;
    unsigned status;
  };
  const Case cases[] = {
      {"header over the limit", "GET / HTTP/1.1\r\nHost: t\r\nX-Big: " + std::string(2000, 'a') +
                                    "\r\n\r\n",
       431},
      // Each field under the limit, the whole over it.
      {"fields over the limit together", "GET / HTTP/1.1\r\nHost: t\r\nX-A: " +
                                             std::string(600, 'a') + "\r\nX-B: " +
                                             std::string(600, 'b') + "\r\n\r\n",
       431},
      {"declared body over the limit",
       "POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 4097\r\n\r\n", 413},
      {"chunked body over the limit",
       "POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n1001\r\n" +
           std::string(4097, 'b') + "\r\n0\r\n\r\n",
       413},
      {"not HTTP", "HELLO THERE\r\n\r\n", 400},
      {"bad content length", "POST / HTTP/1.1\r\nHost: t\r\nContent-Length: x\r\n\r\n", 400},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = Client();
    ASSERT_TRUE(client->SendRaw(c.raw));
    auto rsp = client->Read();
    ASSERT_TRUE(rsp);
    EXPECT_EQ(rsp->result_int(), c.status);
    EXPECT_EQ(std::string((*rsp)[bhttp::field::content_type]), "application/problem+json");
    EXPECT_FALSE(rsp->keep_alive());
    EXPECT_TRUE(client->ClosedByServer());
  }
  EXPECT_EQ(served_, 0);
  EXPECT_EQ(server_->stats().header_too_large, 2u);
  EXPECT_EQ(server_->stats().body_too_large, 2u);
  EXPECT_EQ(server_->stats().malformed, 2u);
}

// At the default limit the first read of a request takes exactly the limit's worth of bytes: a
// header that goes on past it, in fields each under it, is still refused as a whole.
TEST_F(ServerTest, AHeaderOverTheDefaultLimitIsRefusedWhateverItsFields) {
  ServerLimits limits = Limits();
  limits.max_header_bytes = ServerLimits().max_header_bytes;
  Start(limits);
  auto client = Client();
  ASSERT_TRUE(client->SendRaw("GET / HTTP/1.1\r\nHost: t\r\nX-A: " + std::string(10000, 'a') +
                              "\r\nX-B: " + std::string(10000, 'b') + "\r\n\r\n"));
  auto rsp = client->Read();
  ASSERT_TRUE(rsp);
  EXPECT_EQ(rsp->result_int(), 431u);
  EXPECT_EQ(served_, 0);
}

TEST_F(ServerTest, IdleConnectionsAreClosedAfterTheIdleTimeout) {
  Start();
  auto idle = Client();
  auto used = Client();
  ASSERT_TRUE(used->Call("GET", "/x"));
  Advance(milliseconds(59000));
  // Not yet: both still serve.
  ASSERT_TRUE(used->Call("GET", "/y"));
  Advance(milliseconds(1500));
  EXPECT_TRUE(idle->ClosedByServer());
  Advance(milliseconds(59000));
  EXPECT_TRUE(used->ClosedByServer());
  EXPECT_EQ(server_->stats().idle_closed, 2u);
  EXPECT_EQ(server_->open_connections(), 0u);
}

TEST_F(ServerTest, SlowHeadersAndBodiesTimeOut) {
  Start();
  auto slow_header = Client();
  ASSERT_TRUE(slow_header->SendRaw("GET / HTTP/1.1\r\nHost: t\r\nX-Slow: "));
  auto slow_body = Client();
  ASSERT_TRUE(slow_body->SendRaw("POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 100\r\n\r\nab"));
  Settle();
  Advance(milliseconds(10001));
  EXPECT_TRUE(slow_header->ClosedByServer());
  Advance(milliseconds(20000));
  EXPECT_TRUE(slow_body->ClosedByServer());
  EXPECT_EQ(server_->stats().timed_out, 2u);
  EXPECT_EQ(served_, 0);
}

TEST_F(ServerTest, ConnectionsOverTheCapAreClosed) {
  Start();
  std::vector<std::unique_ptr<TestClient>> open;
  for (int i = 0; i < 3; ++i) {
    open.push_back(Client());
    ASSERT_TRUE(open.back()->Call("GET", "/" + std::to_string(i)));
  }
  auto extra = Client();  // the kernel accepts it; the server closes it at once
  EXPECT_TRUE(extra->ClosedByServer());
  EXPECT_EQ(server_->stats().refused_at_limit, 1u);
  EXPECT_EQ(server_->open_connections(), 3u);
  // A freed place is taken by the next one.
  open.pop_back();
  Settle();
  auto next = Client();
  auto rsp = next->Call("GET", "/next");
  ASSERT_TRUE(rsp);
  EXPECT_EQ(rsp->body(), "echo /next 0");
}

TEST_F(ServerTest, AnswersLaterAndDropsAnswersOfClosedConnections) {
  Start();
  hold_ = true;
  auto c = Client();
  ASSERT_TRUE(c->SendRaw("GET /later HTTP/1.1\r\nHost: t\r\n\r\n"));
  testing::RunUntil(io_, [this] { return held_.size() == 1; });
  ASSERT_EQ(held_.size(), 1u);
  // No time-out runs while the handler works on the answer.
  Advance(milliseconds(120000));
  held_[0]->Respond(Response(bhttp::status::accepted, 11));
  auto rsp = c->Read();
  ASSERT_TRUE(rsp);
  EXPECT_EQ(rsp->result_int(), 202u);

  auto gone = Client();
  ASSERT_TRUE(gone->SendRaw("GET /gone HTTP/1.1\r\nHost: t\r\n\r\n"));
  testing::RunUntil(io_, [this] { return held_.size() == 2; });
  gone.reset();
  server_->Stop();
  held_[1]->Respond(Response(bhttp::status::ok, 11));  // nothing to send it to: dropped
  Settle();
  EXPECT_EQ(server_->open_connections(), 0u);
}

// A handler that opens a stream: events queued reach the client in order, a heartbeat comes on
// the clock, End sends what is queued and closes, and a client that leaves or stops reading
// closes its stream (the latter once its backlog passes the bound, however fast events come).
TEST_F(ServerTest, EventStreamsDeliverBeatEndAndDropClientsThatLeaveOrLag) {
  ServerLimits limits = Limits();
  limits.max_stream_buffer_bytes = 64 << 10;
  Start(limits);
  hold_ = true;
  std::vector<EventStreamPtr> streams;
  int closed = 0;
  auto open = [&](TestClient* c) {
    const size_t n = held_.size();
    EXPECT_TRUE(c->SendRaw("GET /watch HTTP/1.1\r\nHost: t\r\n\r\n"));
    testing::RunUntil(io_, [&] { return held_.size() == n + 1; });
    EventStreamPtr s = held_.back()->OpenStream(Response(bhttp::status::ok, 11));
    EXPECT_NE(s, nullptr);
    s->set_on_close([&] { ++closed; });
    streams.push_back(s);
    return c->ReadUntil("\r\n\r\n");
  };

  auto c = Client();
  const std::string head = open(c.get());
  EXPECT_EQ(head.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << head;
  for (const char* field : {"Content-Type: text/event-stream", "Connection: close",
                            "Cache-Control: no-store"}) {
    EXPECT_NE(head.find(field), std::string::npos) << field << " in " << head;
  }
  EXPECT_EQ(head.find("Content-Length"), std::string::npos);
  EXPECT_TRUE(streams[0]->Send("event: a\ndata: 1\n\n"));
  EXPECT_TRUE(streams[0]->Send("event: b\ndata: 2\n\n"));
  EXPECT_EQ(c->ReadUntil("data: 2\n\n"), "event: a\ndata: 1\n\nevent: b\ndata: 2\n\n");
  Advance(limits.stream_heartbeat);
  EXPECT_EQ(c->ReadUntil("\n\n"), ":\n\n");
  // No time-out cuts a quiet stream: it beats instead.
  Advance(limits.idle_timeout + limits.io_timeout);
  EXPECT_TRUE(streams[0]->open());
  c.reset();
  testing::RunUntil(io_, [&] { return closed == 1; });
  EXPECT_FALSE(streams[0]->open());
  EXPECT_FALSE(streams[0]->Send("event: c\ndata: 3\n\n"));

  auto ended = Client();
  open(ended.get());
  streams[1]->Send("event: last\ndata: 4\n\n");
  streams[1]->End();
  EXPECT_FALSE(streams[1]->Send("event: after\ndata: 5\n\n"));
  EXPECT_EQ(ended->ReadUntil("\n\n"), "event: last\ndata: 4\n\n");
  EXPECT_TRUE(ended->ClosedByServer());
  EXPECT_EQ(closed, 2);

  auto slow = Client();
  slow->StopReading();
  open(slow.get());
  const std::string event = "event: big\ndata: " + std::string(8000, 'x') + "\n\n";
  int sent = 0;
  while (sent < 20000 && streams[2]->Send(event)) {
    if (++sent % 50 == 0) Settle();
  }
  EXPECT_LT(sent, 20000);
  EXPECT_FALSE(streams[2]->open());
  EXPECT_EQ(server_->stats().streams_too_slow, 1u);
  EXPECT_EQ(closed, 3);
  EXPECT_EQ(server_->stats().streams_opened, 3u);
}

}  // namespace
}  // namespace kyv::http
