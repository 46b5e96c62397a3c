/*
 * Makes TCP RPCs blocking by running a private io_context on the calling thread. Connect resolves
 * the address and starts a TcpClient whose link callbacks write link_. It then pumps the context
 * until the link is up or the deadline passes, and when a credential is set it runs the HELLO
 * exchange before creating channel_. Call and Hello register a closure that sets a local flag and
 * pump the context until it flips. processor_ matches answers to pending calls, and channel_
 * exists only after a fully successful Connect, which Call and CallOneWay check for.
 */
#include "platform/svc/tcp/blocking_rpc_client.h"

#include <google/protobuf/stubs/callback.h>

#include <boost/asio/ip/tcp.hpp>

#include <chrono>

#include "platform/svc/tcp/tcp_client_rpc_controller.h"

BlockingRpcClient::BlockingRpcClient() = default;

BlockingRpcClient::~BlockingRpcClient() {
  // The channel holds the raw client pointer, so it goes first.
  channel_.reset();
  // stop() runs no callback, and the TcpClient's own handlers check that it is still alive,
  // so nothing refers to this object once the client is gone.
  if (client_) client_->stop();
  client_.reset();
}

bool BlockingRpcClient::Connect(const std::string& host, const std::string& port, int timeout_ms,
                                std::string* err, bool* refused) {
  // Cleared up front so every failure other than a refused credential leaves it false.
  if (refused != nullptr) *refused = false;
  if (client_) {
    *err = "already connected to " + peer_;
    return false;
  }
  // Set before resolving so every error message can name the peer.
  peer_ = host + ":" + port;
  boost::asio::ip::tcp::resolver resolver(io_);
  boost::system::error_code ec;
  auto endpoints = resolver.resolve(host, port, ec);
  if (ec) {
    *err = "cannot resolve " + peer_ + ": " + ec.message();
    return false;
  }
  client_ = std::make_shared<TcpClient>(io_, host, port, &processor_, "");
  link_ = Link::kConnecting;
  client_->start(endpoints, [this](TcpClient*) { link_ = Link::kUp; },
                 [this](TcpClient*) { link_ = Link::kDown; });
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  // Waits in 50 ms slices so the deadline is checked even when no event arrives; restart is needed
  // because the context stops whenever it runs out of work.
  while (link_ == Link::kConnecting && std::chrono::steady_clock::now() < deadline) {
    io_.restart();
    io_.run_one_for(std::chrono::milliseconds(50));
  }
  // Covers both a link reported down and one still connecting at the deadline; either way the
  // client is torn down.
  if (link_ != Link::kUp) {
    client_->stop();
    client_.reset();
    link_ = Link::kDown;
    *err = "cannot connect to " + peer_;
    return false;
  }
  // Hello gets the same deadline, so timeout_ms bounds connecting and the credential exchange
  // together.
  if (!credential_.empty() && !Hello(deadline, err, refused)) {
    client_->stop();
    client_.reset();
    link_ = Link::kDown;
    return false;
  }
  channel_ = std::make_unique<TcpRpcChannel>(client_.get());
  return true;
}

void BlockingRpcClient::RunUntil(const bool* done, std::chrono::steady_clock::time_point deadline) {
  while (!*done && std::chrono::steady_clock::now() < deadline) {
    io_.restart();
    io_.run_one_for(std::chrono::milliseconds(50));
  }
}

bool BlockingRpcClient::Hello(std::chrono::steady_clock::time_point deadline, std::string* err,
                              bool* refused) {
  // The deadline is kept by RunUntil; the controller's own is a backstop.
  TcpClientRpcController controller(nullptr, 0);
  bool done = false;
  auto* closure = google::protobuf::NewCallback(+[](bool* d) { *d = true; }, &done);
  // Registers the controller and closure under a fresh id that the HELLO frame carries; there is
  // no response message.
  const uint64_t id = processor_.AddCall(client_.get(), &controller, nullptr, closure);
  kyv::RpcFrame hello;
  hello.set_call_id(id);
  hello.set_kind(kyv::RpcFrame::HELLO);
  hello.set_payload(credential_);
  if (!client_->Send(hello)) {
    // The failure is queued rather than completed inline; the RunUntil below sees the closure run.
    processor_.FailCallLater(id, SYSERR_RPC_CONN_DOWN, "connection down");
  }
  RunUntil(&done, deadline);
  if (!done) {
    // The client's stop() fails the call, whose closure the I/O context then runs.
    client_->stop();
    // Unbounded on purpose: the closure writes this frame's `done` and the call uses this frame's
    // controller, so returning before it runs would leave both dangling.
    while (!done) {
      io_.restart();
      io_.run_one();
    }
    *err = "no answer from " + peer_ + " to the credential it asks for";
    return false;
  }
  if (!controller.Failed()) return true;
  // Only this code counts as a refused credential; any other failure is reported as a lost
  // connection.
  if (controller.error_code() == SYSERR_RPC_UNAUTHENTICATED) {
    if (refused != nullptr) *refused = true;
    *err = controller.ErrorText();
  } else {
    *err = "the connection to " + peer_ + " was lost before it took the credential";
  }
  return false;
}

bool BlockingRpcClient::Call(const google::protobuf::MethodDescriptor* method,
                             const google::protobuf::Message& request,
                             google::protobuf::Message* response, int timeout_sec,
                             std::string* err) {
  if (!channel_) {
    *err = "not connected";
    return false;
  }
  // Zero and negative values are refused before anything is sent.
  if (timeout_sec <= 0) {
    *err = "a call needs a time-out of at least one second";
    return false;
  }
  TcpClientRpcController controller(nullptr, timeout_sec);
  bool done = false;
  auto* closure = google::protobuf::NewCallback(+[](bool* d) { *d = true; }, &done);
  channel_->CallMethod(method, &controller, &request, response, closure);
  // The closure always runs: the answer, the deadline or the lost link completes the call.
  while (!done) {
    io_.restart();
    // No time limit here: the controller's own time-out, set from timeout_sec, bounds the wait.
    io_.run_one();
  }
  if (!controller.Failed()) return true;
  switch (controller.error_code()) {
    case SYSERR_RPC_CONN_DOWN:
      *err = "the connection to " + peer_ + " was lost before the answer came";
      break;
    case SYSERR_RPC_TIMED_OUT:
      *err = "no answer from " + peer_ + " within " + std::to_string(timeout_sec) + " s";
      break;
    default:
      *err = controller.ErrorText();
  }
  return false;
}

void BlockingRpcClient::CallOneWay(const google::protobuf::MethodDescriptor* method,
                                   const google::protobuf::Message& request) {
  if (!channel_) return;
  TcpClientRpcController controller(nullptr, 0);
  // Null response and closure: nothing is registered to wait for an answer.
  channel_->CallMethod(method, &controller, &request, nullptr, nullptr);
  // Give the write a moment to leave; nothing answers a one-way call.
  io_.restart();
  // A fixed 100 ms; a write not finished by then stays queued until the context runs again.
  io_.run_for(std::chrono::milliseconds(100));
}
