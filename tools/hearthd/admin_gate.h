// The admin port's door: a connection is served once its first frame, a HELLO, carries the
// admin token.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "platform/svc/tcp/tcp_server.h"

// Checks the first frame of each admin connection against the token kept in `token_file`
// (named in refusals, so that a refused operator learns where the token is). The token itself
// never appears in a log line or an answer. Refusals are logged with the peer: the first at
// once, then at most one summary line every ten seconds.
class AdminGate {
 public:
  AdminGate(std::string token, std::string token_file)
      : token_(std::move(token)), token_file_(std::move(token_file)) {}

  // The refusal text for `first`, empty when it admits the connection.
  std::string Check(const kyv::RpcFrame& first, const std::string& peer);
  // A check for TcpServer::set_first_frame_check; the gate must outlive the server.
  TcpServer::FirstFrameCheck AsCheck() {
    return [this](const kyv::RpcFrame& first, const std::string& peer) {
      return Check(first, peer);
    };
  }
  // Whether `presented` is the token (constant time), for other doors of the host (HTTP).
  bool Matches(std::string_view presented) const;
  const std::string& token_file() const { return token_file_; }
  // Connections refused so far.
  uint64_t refused() const { return refused_; }

 private:
  void NoteRefusal(const std::string& what, const std::string& peer);

  std::string token_;
  std::string token_file_;
  uint64_t refused_ = 0;
  uint64_t unlogged_ = 0;
  int64_t last_line_nanos_ = 0;
  bool logged_once_ = false;
};
