// Short pieces of text gathered in a fixed buffer and appended to a string in one go, which spares
// the string's capacity check and length update per piece.
#pragma once

#include <cstddef>
#include <cstring>
#include <string>
#include <string_view>

#include "platform/log_renderer/decimal_text.h"

namespace kyv::infra::log {

// What was added reaches the string at Flush() only; the string must not be written otherwise
// in between.
class TextBuffer {
 public:
  explicit TextBuffer(std::string* out) : out_(out) {}
  TextBuffer(const TextBuffer&) = delete;
  TextBuffer& operator=(const TextBuffer&) = delete;

  void Add(std::string_view text) {
    if (text.size() > kSize - used_) {
      Flush();
      if (text.size() > kSize) {
        out_->append(text);
        return;
      }
    }
    std::memcpy(buf_ + used_, text.data(), text.size());
    used_ += text.size();
  }
  void Add(char c) {
    if (used_ == kSize) Flush();
    buf_[used_++] = c;
  }
  // The decimal text of an integer.
  template <typename T>
  void AddNumber(T value) {
    if (kSize - used_ < decimal::kMaxText) Flush();
    used_ = static_cast<size_t>(decimal::WriteDecimal(buf_ + used_, value) - buf_);
  }

  void Flush() {
    out_->append(buf_, used_);
    used_ = 0;
  }

 private:
  static constexpr size_t kSize = 512;
  std::string* out_;
  size_t used_ = 0;
  char buf_[kSize];
};

}  // namespace kyv::infra::log
