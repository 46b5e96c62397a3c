#include "infrastructure/common/log_renderer/es_client.h"

#include <curl/curl.h>

namespace kyv::infra::log {

namespace {

// Answers above this size are refused (the transfer fails) rather than held in memory.
constexpr size_t kMaxAnswerBytes = 256u << 20;
// An answer buffer grown above this size is given back before the next request.
constexpr size_t kKeptAnswerBytes = 16u << 20;
// The upload buffer the HTTP library copies the request body through.
constexpr long kUploadBufferBytes = 256L << 10;

size_t AppendAnswer(char* data, size_t size, size_t nmemb, void* user) {
  auto* body = static_cast<std::string*>(user);
  const size_t n = size * nmemb;
  if (body->size() + n > kMaxAnswerBytes) return 0;
  body->append(data, n);
  return n;
}

}  // namespace

EsClient::EsClient(std::string host, uint16_t port, size_t buffer_size, long timeout_s)
    : host_(std::move(host)),
      port_(port),
      buffer_size_(buffer_size),
      timeout_s_(timeout_s),
      url_("http://" + host_ + "/_bulk"),
      handle_(curl_easy_init()),
      multi_(curl_multi_init()) {
  answer_.reserve(buffer_size);
}

EsClient::~EsClient() {
  if (started_) curl_multi_remove_handle(multi_, handle_);
  if (multi_ != nullptr) curl_multi_cleanup(multi_);
  if (handle_ != nullptr) curl_easy_cleanup(handle_);
}

HttpResult EsClient::PostBulk(const char* data, size_t size) {
  Start(data, size);
  return Finish();
}

void EsClient::Start(const char* data, size_t size) {
  start_error_.clear();
  if (handle_ == nullptr) handle_ = curl_easy_init();
  if (multi_ == nullptr) multi_ = curl_multi_init();
  if (handle_ == nullptr || multi_ == nullptr) {
    start_error_ = "cannot create an HTTP handle";
    return;
  }
  if (answer_.capacity() > kKeptAnswerBytes) {
    std::string().swap(answer_);  // a huge answer once does not hold its memory for good
    answer_.reserve(buffer_size_);
  }
  answer_.clear();
  curl_easy_setopt(handle_, CURLOPT_URL, url_.c_str());
  curl_easy_setopt(handle_, CURLOPT_PORT, static_cast<long>(port_));
  curl_easy_setopt(handle_, CURLOPT_POST, 1L);
  curl_easy_setopt(handle_, CURLOPT_POSTFIELDS, data);
  curl_easy_setopt(handle_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(size));
  // A batch goes out in a few large sends rather than many of the default 64 KB.
  curl_easy_setopt(handle_, CURLOPT_UPLOAD_BUFFERSIZE, kUploadBufferBytes);
  curl_easy_setopt(handle_, CURLOPT_WRITEFUNCTION, &AppendAnswer);
  curl_easy_setopt(handle_, CURLOPT_WRITEDATA, &answer_);
  curl_easy_setopt(handle_, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(handle_, CURLOPT_NOPROXY, "*");  // the endpoint is local
  curl_easy_setopt(handle_, CURLOPT_CONNECTTIMEOUT, 10L);
  curl_easy_setopt(handle_, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(handle_, CURLOPT_LOW_SPEED_TIME, 60L);
  curl_easy_setopt(handle_, CURLOPT_TIMEOUT, timeout_s_);
  if (curl_multi_add_handle(multi_, handle_) != CURLM_OK) {
    start_error_ = "cannot start an HTTP request";
    curl_easy_reset(handle_);
    return;
  }
  started_ = true;
  body_size_ = static_cast<int64_t>(size);
  body_sent_ = false;
  Pump();
}

void EsClient::Pump() {
  if (!started_ || body_sent_) return;
  int running = 0;
  // What fails or ends here is found out by Finish.
  if (curl_multi_perform(multi_, &running) != CURLM_OK || running == 0) {
    body_sent_ = true;
    return;
  }
  curl_off_t sent = 0;
  curl_easy_getinfo(handle_, CURLINFO_SIZE_UPLOAD_T, &sent);
  body_sent_ = sent >= body_size_;
}

HttpResult EsClient::Finish() {
  HttpResult result;
  if (!started_) {
    result.error = start_error_.empty() ? "no request was started" : start_error_;
    return result;
  }
  CURLcode code = CURLE_OK;
  for (;;) {
    int running = 0;
    const CURLMcode m = curl_multi_perform(multi_, &running);
    if (m != CURLM_OK) {
      result.error = curl_multi_strerror(m);
      code = CURLE_FAILED_INIT;
      break;
    }
    if (running == 0) {
      int queued = 0;
      code = CURLE_GOT_NOTHING;
      while (const CURLMsg* msg = curl_multi_info_read(multi_, &queued)) {
        if (msg->msg == CURLMSG_DONE && msg->easy_handle == handle_) code = msg->data.result;
      }
      break;
    }
    curl_multi_poll(multi_, nullptr, 0, 1000, nullptr);
  }
  curl_multi_remove_handle(multi_, handle_);
  started_ = false;
  if (code == CURLE_OK) {
    result.transport_ok = true;
    curl_easy_getinfo(handle_, CURLINFO_RESPONSE_CODE, &result.status);
    result.body = answer_;
  } else if (result.error.empty()) {
    result.error = curl_easy_strerror(code);
  }
  curl_easy_reset(handle_);
  return result;
}

}  // namespace kyv::infra::log
