// Tests: collects the warning lines glog writes while a WarningCapture exists (from any thread).
#pragma once

#include <glog/logging.h>

#include <mutex>
#include <string>
#include <vector>

namespace kyv::testing {

class WarningCapture : public google::LogSink {
 public:
  WarningCapture() { google::AddLogSink(this); }
  ~WarningCapture() override { google::RemoveLogSink(this); }
  WarningCapture(const WarningCapture&) = delete;
  WarningCapture& operator=(const WarningCapture&) = delete;

  using google::LogSink::send;
  void send(google::LogSeverity severity, const char*, const char*, int,
            const google::LogMessageTime&, const char* message, size_t length) override {
    std::lock_guard<std::mutex> lock(mu_);
    if (severity == google::GLOG_WARNING) lines_.emplace_back(message, length);
  }
  // The warning lines so far, oldest first.
  std::vector<std::string> lines() {
    std::lock_guard<std::mutex> lock(mu_);
    return lines_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

}  // namespace kyv::testing
