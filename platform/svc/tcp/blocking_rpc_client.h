// A blocking RPC client for command-line programs and tools: connects to a TcpServer and makes
// one call at a time, running its own I/O context until the answer (or the deadline) is there.
// Not for use on a service's I/O thread.
#pragma once

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include <boost/asio/io_context.hpp>

#include <chrono>
#include <memory>
#include <string>
#include <utility>

#include "platform/svc/tcp/tcp_client.h"
#include "platform/svc/tcp/tcp_rpc_channel.h"
#include "platform/svc/tcp/tcp_rpc_resp_processor.h"

class BlockingRpcClient {
 public:
  BlockingRpcClient();
  ~BlockingRpcClient();
  BlockingRpcClient(const BlockingRpcClient&) = delete;
  BlockingRpcClient& operator=(const BlockingRpcClient&) = delete;

  // A credential that Connect presents in a HELLO frame once connected (empty: none, the
  // default). Call before Connect.
  void set_hello_credential(std::string credential) { credential_ = std::move(credential); }
  // Connects to host:port within `timeout_ms` of real time, and presents the HELLO credential
  // when there is one. False with *err set on failure (for a refused credential, the server's
  // text and *refused set when `refused` is given). At most one connection per client: a
  // second Connect fails.
  bool Connect(const std::string& host, const std::string& port, int timeout_ms, std::string* err,
               bool* refused = nullptr);
  // Calls `method` with `request`; on success fills `response`. False with *err set when the
  // call failed: transport (including a link lost while the call waits), the deadline of
  // `timeout_sec` seconds (which must be > 0), or the server's error.
  bool Call(const google::protobuf::MethodDescriptor* method,
            const google::protobuf::Message& request, google::protobuf::Message* response,
            int timeout_sec, std::string* err);
  // Sends a one-way call.
  void CallOneWay(const google::protobuf::MethodDescriptor* method,
                  const google::protobuf::Message& request);

  // True while the link is up (it may drop at any time, e.g. during a call).
  bool connected() const { return link_ == Link::kUp; }

 private:
  // Sends the HELLO frame and waits for its answer until `deadline`.
  bool Hello(std::chrono::steady_clock::time_point deadline, std::string* err, bool* refused);
  // Runs the I/O context until *done or `deadline`.
  void RunUntil(const bool* done, std::chrono::steady_clock::time_point deadline);

  // State of the link, written by the TcpClient's callbacks. It lives in the client object,
  // because the callbacks run whenever the link changes, long after Connect returned.
  enum class Link { kIdle, kConnecting, kUp, kDown };

  boost::asio::io_context io_;
  TcpRpcRespProcessor processor_;
  std::shared_ptr<TcpClient> client_;
  std::unique_ptr<TcpRpcChannel> channel_;
  Link link_ = Link::kIdle;
  std::string peer_;  // "host:port", for messages
  std::string credential_;
};
