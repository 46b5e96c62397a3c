// HTTP client of the local search index's bulk endpoint.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

typedef void CURL;
typedef void CURLM;

namespace kyv::infra::log {

// Outcome of one POST.
struct HttpResult {
  bool transport_ok = false;  // false: no HTTP answer (see `error`)
  long status = 0;            // HTTP status of the answer
  std::string_view body;      // the answer, valid until the client's next request
  std::string error;
};

// One reused libcurl easy handle, driven through a multi handle so that the caller can do other
// work between sending a request and reading its answer. Not thread-safe: the module runs one
// request at a time under the interpreter lock.
class EsClient {
 public:
  // `buffer_size` is the capacity reserved for answer bodies; the buffer is kept from request to
  // request. A post, answer included, takes at most `timeout_s` seconds.
  EsClient(std::string host, uint16_t port, size_t buffer_size, long timeout_s);
  ~EsClient();
  EsClient(const EsClient&) = delete;
  EsClient& operator=(const EsClient&) = delete;

  // POSTs `size` bytes to http://<host>:<port>/_bulk and collects the answer. No extra headers
  // are set. The handle is reset to its defaults afterwards. Gives up when the connection cannot
  // be made within 10 s, when the transfer stalls (under 1 byte/s for 60 s), or when the whole
  // post passes its time-out (an endpoint that drips its answer).
  HttpResult PostBulk(const char* data, size_t size);

  // PostBulk in parts. Start starts the request and sends what the connection takes at once;
  // Pump sends more, as far as it goes without waiting, so that the caller can do other work
  // while the endpoint receives the body; `data` must stay unchanged until Finish. Finish sends
  // the rest, waits for the answer and returns what PostBulk would. Only one request may be
  // started at a time; Finish must follow every Start.
  void Start(const char* data, size_t size);
  void Pump();
  HttpResult Finish();
  bool started() const { return started_; }

  const std::string& host() const { return host_; }
  uint16_t port() const { return port_; }

 private:
  std::string host_;
  uint16_t port_;
  size_t buffer_size_;
  long timeout_s_;
  std::string url_;
  std::string answer_;
  CURL* handle_;
  CURLM* multi_;
  bool started_ = false;
  int64_t body_size_ = 0;
  bool body_sent_ = false;  // the started request's body is all out, or the request has ended
  std::string start_error_;  // why Start could not start the request
};

}  // namespace kyv::infra::log
