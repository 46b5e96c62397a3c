// JSON text writer of the log renderer.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "platform/log_renderer/decimal_text.h"

// Appends JSON tokens to a caller-owned string. The writer keeps no nesting state: the caller
// emits keys, values and separators in a valid order (ESRenderer does). Text written through Key
// and String is escaped and always valid UTF-8, whatever bytes it was given.
//
// Tokens are gathered in a buffer of the writer's own and reach the string at Flush(), at
// buffer() and when the writer is destroyed: one append per few kilobytes instead of one (with its
// capacity check) per token. The string must not be written otherwise while tokens are pending.
class ElasticSearchWriter {
 public:
  // `out` is not owned and must outlive the writer; output is appended to what it holds.
  explicit ElasticSearchWriter(std::string* out) : out_(out) {}
  ~ElasticSearchWriter() { Flush(); }
  ElasticSearchWriter(const ElasticSearchWriter&) = delete;
  ElasticSearchWriter& operator=(const ElasticSearchWriter&) = delete;

  // The string, with everything written so far in it.
  std::string* buffer() {
    Flush();
    return out_;
  }
  // The size of the string once the pending tokens are in it: where the next token starts.
  size_t size() const { return out_->size() + used_; }
  // Appends the pending tokens to the string.
  void Flush() {
    if (used_ != 0) out_->append(stage_, used_);
    used_ = 0;
  }

  void BeginObject() { Put('{'); }
  void EndObject() { Put('}'); }
  void BeginArray() { Put('['); }
  void EndArray() { Put(']'); }
  void Comma() { Put(','); }

  // Writes "name": (escaped like String).
  void Key(std::string_view name);
  // Writes a quoted, escaped string.
  void String(std::string_view text);
  // Writes the bytes as a quoted standard base64 text with padding.
  void Bytes(std::string_view data);
  void Int(int64_t value) { Integer(value); }
  void Uint(uint64_t value) { Integer(value); }
  // The decimal text of any integer type.
  template <typename T>
  void Integer(T value) {
    if (kStage - used_ < decimal::kMaxText) Flush();
    used_ = static_cast<size_t>(decimal::WriteDecimal(stage_ + used_, value) - stage_);
  }
  // Finite values in their shortest round-trip form; NaN and infinities as the strings "NaN",
  // "Infinity" and "-Infinity" (JSON has no literal for them).
  void Double(double value);
  void Float(float value);
  void Bool(bool value) { Raw(value ? std::string_view("true") : std::string_view("false")); }
  // The size of the blocks that RawBlock copies.
  static constexpr size_t kBlock = 48;
  // Appends the first `size` bytes of `block` unchanged, like Raw; `block` holds at least kBlock
  // readable bytes, so that a short text costs one copy of fixed size.
  void RawBlock(const char* block, size_t size) {
    if (size <= kBlock && kStage - used_ >= kBlock) {
      std::memcpy(stage_ + used_, block, kBlock);
      used_ += size;
    } else {
      Raw(std::string_view(block, size));
    }
  }
  // Appends `json` unchanged; the caller vouches for it.
  void Raw(std::string_view json) {
    if (json.size() <= kStage - used_) {
      std::memcpy(stage_ + used_, json.data(), json.size());
      used_ += json.size();
    } else {
      Flush();
      out_->append(json);
    }
  }

  // Appends `text` escaped for use inside a JSON string, without the quotes. Control characters
  // become escapes, and every byte that is not part of a well-formed UTF-8 sequence becomes
  // U+FFFD, so the result is always valid JSON string content. `text` must not lie in *out.
  static void AppendEscaped(std::string* out, std::string_view text);

 private:
  static constexpr size_t kStage = 4096;

  void Put(char c) {
    if (used_ == kStage) Flush();
    stage_[used_++] = c;
  }
  // Room for `n` bytes at the write position: in the stage when they fit there, else at the end
  // of the string, grown by `n`. Done(end) then marks where the written bytes end.
  char* Room(size_t n) { return n <= kStage - used_ ? stage_ + used_ : SlowRoom(n); }
  char* SlowRoom(size_t n);
  void Done(char* end) {
    if (direct_) {
      DirectDone(end);
    } else {
      used_ = static_cast<size_t>(end - stage_);
    }
  }
  void DirectDone(char* end);
  template <typename T>
  void Floating(T value);

  std::string* out_;
  bool direct_ = false;  // Room handed out space in the string itself
  size_t used_ = 0;
  char stage_[kStage];
};
