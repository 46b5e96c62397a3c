// bulk-sink-fast: a bulk endpoint that costs next to nothing, for benchmarks of the indexer where
// the Python sink would be the bottleneck. It answers every POST /_bulk with one item of status
// 201 per document (a document is two lines) and checks nothing; GET /_sink/stats reports
// {"requests": n, "documents": n, "bytes": n}. Each connection is served on a thread of its own.
//
// Usage: bulk-sink-fast [--host 127.0.0.1] [--port 0]; the chosen port is the first line printed.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>

namespace {

// Upper limit on the bytes buffered while looking for the blank line that ends a request head; a
// longer head ends the connection without an answer.
constexpr size_t kMaxHead = 16 * 1024;
// Largest Content-Length accepted (1 GiB); a larger value closes the connection without an answer.
constexpr size_t kMaxBody = size_t{1} << 30;

// Shared by every connection thread and read by the stats request; atomics, so increments from
// several threads need no lock.
struct Stats {
  std::atomic<uint64_t> requests{0};
  std::atomic<uint64_t> documents{0};
  std::atomic<uint64_t> bytes{0};
};

// Loops because send may write only part of the data; EINTR retries, while any other error or a
// zero return gives false. MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE.
bool SendAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    const ssize_t n = send(fd, data, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// Head and body are joined into one string so that they go out through a single SendAll;
// Content-Length is the body's byte count.
bool SendResponse(int fd, int status, const char* reason, std::string_view body) {
  std::string head = "HTTP/1.1 " + std::to_string(status) + " " + reason +
                     "\r\nContent-Type: application/json\r\nContent-Length: " +
                     std::to_string(body.size()) + "\r\n\r\n";
  head.append(body);
  return SendAll(fd, head.data(), head.size());
}

// The value of header `name` (lower case) in `head`, or "".
std::string_view Header(std::string_view head, std::string_view name) {
  // Header lines start after the first CRLF, so the request line is never taken as a header.
  size_t pos = head.find("\r\n");
  while (pos != std::string_view::npos && pos + 2 < head.size()) {
    const size_t start = pos + 2;
    const size_t end = head.find("\r\n", start);
    // When no further CRLF exists, end is npos and the line runs to the end of the head, which is
    // how the last header is read, since the caller cuts the blank line off.
    const std::string_view line = head.substr(start, end - start);
    const size_t colon = line.find(':');
    const auto same = [](char lower, char c) {
      return lower == std::tolower(static_cast<unsigned char>(c));
    };
    // The colon must sit exactly at name's length, so "content-length" does not match a longer
    // header name; only the line's characters are lowered, which is why `name` must be given in
    // lower case.
    if (colon == name.size() && std::equal(name.begin(), name.end(), line.begin(), same)) {
      std::string_view value = line.substr(colon + 1);
      // Only leading blanks are trimmed; trailing ones stay in the value.
      while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) {
        value.remove_prefix(1);
      }
      return value;
    }
    pos = end;
  }
  return {};
}

class Connection {
 public:
  Connection(int fd, Stats* stats) : fd_(fd), stats_(stats) {}

  // Serves requests until the peer closes the connection or sends something unusable.
  void Serve() {
    while (ServeOne()) {
    }
  }

 private:
  // Reads until `buffer_` holds at least `size` bytes from `offset`.
  bool Fill(size_t size) {
    // buffer_ may already hold bytes of a later request sent on the same connection, so the target
    // is counted from offset_, not from the end of the buffer.
    while (buffer_.size() - offset_ < size) {
      char chunk[256 * 1024];
      const ssize_t n = recv(fd_, chunk, sizeof(chunk), 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      buffer_.append(chunk, static_cast<size_t>(n));
    }
    return true;
  }

  bool ServeOne() {
    size_t head_end;
    for (;;) {
      head_end = buffer_.find("\r\n\r\n", offset_);
      if (head_end != std::string::npos) break;
      // Asking for one byte more than is buffered forces at least one recv; a head still
      // unfinished beyond kMaxHead bytes ends the connection.
      if (buffer_.size() - offset_ > kMaxHead || !Fill(buffer_.size() - offset_ + 1)) {
        return false;
      }
    }
    // Copied rather than viewed because the later Fill may reallocate buffer_.
    const std::string head = buffer_.substr(offset_, head_end - offset_);
    offset_ = head_end + 4;
    const std::string_view length_text = Header(head, "content-length");
    // A missing Content-Length means an empty body; strtoull reads the leading digits, so text
    // without any yields 0.
    const size_t length =
        length_text.empty() ? 0 : std::strtoull(std::string(length_text).c_str(), nullptr, 10);
    if (length > kMaxBody) return false;
    // A client that sends "Expect: 100-continue" waits for this interim line before sending its
    // body; 25 is that line's length. The value comparison is exact and case-sensitive.
    if (Header(head, "expect") == "100-continue" &&
        !SendAll(fd_, "HTTP/1.1 100 Continue\r\n\r\n", 25)) {
      return false;
    }
    if (!Fill(length)) return false;
    // Safe to view: buffer_ is not touched again until the response has been sent.
    const std::string_view body(buffer_.data() + offset_, length);
    bool ok;
    // Routing matches only the start of the request line, so any path that begins with /_bulk
    // counts as a bulk request.
    if (head.compare(0, 11, "POST /_bulk") == 0) {
      // Two lines make one document: a body "a\nb\nc\nd\n" has four newlines and counts as two; a
      // trailing odd line is dropped by the integer division.
      const size_t docs = static_cast<size_t>(std::count(body.begin(), body.end(), '\n')) / 2;
      ++stats_->requests;
      stats_->documents += docs;
      stats_->bytes += length;
      ok = SendResponse(fd_, 200, "OK", Answer(docs));
    } else if (head.compare(0, 16, "GET /_sink/stats") == 0) {
      // Each counter is read on its own, so under load the three numbers may come from slightly
      // different moments.
      const std::string stats = "{\"requests\": " + std::to_string(stats_->requests) +
                                ", \"documents\": " + std::to_string(stats_->documents) +
                                ", \"bytes\": " + std::to_string(stats_->bytes) + "}";
      ok = SendResponse(fd_, 200, "OK", stats);
    } else {
      ok = SendResponse(fd_, 404, "Not Found", "{\"error\": \"no such path\"}");
    }
    // Drops this request's bytes and keeps any that follow at the front, so the next ServeOne
    // starts from offset 0.
    offset_ += length;
    buffer_.erase(0, offset_);
    offset_ = 0;
    // A failed send returns false here, which ends the loop in Serve.
    return ok;
  }

  // The answer for `docs` documents; the last one is kept, since batches repeat their size.
  const std::string& Answer(size_t docs) {
    // Rebuilt only when the count changes; the empty() test covers the first call, since
    // answer_docs_ starts at 0 and a zero-document batch would otherwise return an empty string
    // instead of {"took":0,"errors":false,"items":[]}.
    if (docs != answer_docs_ || answer_.empty()) {
      answer_ = "{\"took\":0,\"errors\":false,\"items\":[";
      for (size_t i = 0; i < docs; ++i) {
        if (i != 0) answer_.push_back(',');
        answer_ += "{\"index\":{\"status\":201,\"result\":\"created\"}}";
      }
      answer_ += "]}";
      answer_docs_ = docs;
    }
    return answer_;
  }

  int fd_;
  Stats* stats_;
  std::string buffer_;
  // Start of the unconsumed bytes in buffer_; ServeOne resets it to 0 once a request is done.
  size_t offset_ = 0;
  std::string answer_;
  // The document count that answer_ was built for.
  size_t answer_docs_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  std::string host = "127.0.0.1";
  long port = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--host" && i + 1 < argc) {
      host = argv[++i];
    } else if (arg == "--port" && i + 1 < argc) {
      // Text with no digits gives 0, which asks the kernel for any free port.
      port = std::strtol(argv[++i], nullptr, 10);
    } else {
      std::fprintf(stderr, "usage: %s [--host 127.0.0.1] [--port 0]\n", argv[0]);
      return 2;
    }
  }
  // Checked before the cast to uint16_t so that no out-of-range value can wrap to another port.
  if (port < 0 || port > 65535) {
    std::fprintf(stderr, "--port must be 0 to 65535\n");
    return 2;
  }
  const int listener = socket(AF_INET, SOCK_STREAM, 0);
  const int one = 1;
  setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1 ||
      bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
      listen(listener, 16) != 0) {
    std::perror("bulk-sink-fast");
    return 1;
  }
  socklen_t len = sizeof(addr);
  // With port 0 the kernel picks the port; reading it back and flushing makes the real port the
  // first line a launching process can read from a pipe.
  getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
  std::printf("%u\n", ntohs(addr.sin_port));
  std::fflush(stdout);
  Stats stats;
  for (;;) {
    const int fd = accept(listener, nullptr, nullptr);
    if (fd < 0) {
      if (errno == EINTR) continue;
      std::perror("accept");
      return 1;
    }
    // TCP_NODELAY lets small responses leave at once instead of waiting on Nagle's algorithm.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    // Each connection thread is detached and closes its own socket when Serve returns; stats is
    // shared by reference with every thread.
    std::thread([fd, &stats] {
      Connection(fd, &stats).Serve();
      close(fd);
    }).detach();
  }
}
