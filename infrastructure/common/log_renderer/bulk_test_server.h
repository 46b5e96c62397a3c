// Tests: a loopback HTTP endpoint standing in for the search index's bulk endpoint. It serves
// one connection at a time from a thread of its own, keeps the body of every request and
// answers as told (by default: 200 with one item of status 201 per document).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace kyv::infra::log {

class BulkTestServer {
 public:
  struct Answer {
    int status = 200;
    std::string body;
  };
  // Makes the answer to a request from its body.
  using Answerer = std::function<Answer(const std::string& body)>;

  // One item of status `item_status` per document (two lines) of `body`.
  static Answer ItemsAnswer(const std::string& body, int item_status = 201) {
    size_t lines = 0;
    for (char ch : body) lines += ch == '\n';
    std::string json = "{\"errors\":false,\"items\":[";
    for (size_t i = 0; i < lines / 2; ++i) {
      json += (i ? "," : "") + std::string("{\"index\":{\"status\":") +
              std::to_string(item_status) + "}}";
    }
    return {200, json + "]}"};
  }

  explicit BulkTestServer(Answerer answerer = {}) : answerer_(std::move(answerer)) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    if (bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || listen(fd_, 4) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      std::abort();
    }
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  ~BulkTestServer() {
    // The client keeps its connection open: end it too, or the server waits on it for ever.
    shutdown(fd_, SHUT_RDWR);
    const int client = client_.load();
    if (client >= 0) shutdown(client, SHUT_RDWR);
    thread_.join();
    close(fd_);
  }
  BulkTestServer(const BulkTestServer&) = delete;
  BulkTestServer& operator=(const BulkTestServer&) = delete;

  uint16_t port() const { return port_; }
  // The bodies received since the last call.
  std::vector<std::string> TakeBodies() {
    std::lock_guard<std::mutex> lock(mu_);
    return std::exchange(bodies_, {});
  }
  // Replaces the answerer (between requests).
  void SetAnswerer(Answerer answerer) {
    std::lock_guard<std::mutex> lock(mu_);
    answerer_ = std::move(answerer);
  }

 private:
  void Serve() {
    for (;;) {
      const int c = accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      client_ = c;
      while (HandleRequest(c)) {
      }
      client_ = -1;
      close(c);
    }
  }

  // One request on connection `c`; false when the connection is done.
  bool HandleRequest(int c) {
    std::string data;
    char buf[65536];
    size_t header_end;
    while ((header_end = data.find("\r\n\r\n")) == std::string::npos) {
      const ssize_t n = read(c, buf, sizeof(buf));
      if (n <= 0) return false;
      data.append(buf, static_cast<size_t>(n));
    }
    std::string headers = data.substr(0, header_end);
    for (char& ch : headers) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    const size_t cl = headers.find("content-length:");
    const size_t length = cl == std::string::npos ? 0 : std::stoul(headers.substr(cl + 15));
    if (headers.find("expect: 100-continue") != std::string::npos) {
      const std::string cont = "HTTP/1.1 100 Continue\r\n\r\n";
      if (write(c, cont.data(), cont.size()) < 0) return false;
    }
    std::string body = data.substr(header_end + 4);
    while (body.size() < length) {
      const ssize_t n = read(c, buf, sizeof(buf));
      if (n <= 0) return false;
      body.append(buf, static_cast<size_t>(n));
    }
    Answer answer;
    {
      std::lock_guard<std::mutex> lock(mu_);
      answer = answerer_ ? answerer_(body) : ItemsAnswer(body);
      bodies_.push_back(std::move(body));
    }
    const std::string response = "HTTP/1.1 " + std::to_string(answer.status) +
                                 (answer.status == 200 ? " OK" : " Error") +
                                 "\r\nContent-Type: application/json\r\nContent-Length: " +
                                 std::to_string(answer.body.size()) + "\r\n\r\n" + answer.body;
    return write(c, response.data(), response.size()) == static_cast<ssize_t>(response.size());
  }

  int fd_;
  std::atomic<int> client_{-1};
  uint16_t port_;
  std::thread thread_;
  std::mutex mu_;
  Answerer answerer_;
  std::vector<std::string> bodies_;
};

}  // namespace kyv::infra::log
