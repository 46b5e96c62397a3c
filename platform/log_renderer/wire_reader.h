// Reading of protobuf wire format: tags and values of a serialized message, one at a time.
#pragma once

#include <cstdint>
#include <cstring>
#include <string_view>

namespace wire {

enum WireType : uint32_t {
  kVarint = 0,
  kFixed64 = 1,
  kLengthDelimited = 2,
  kStartGroup = 3,
  kEndGroup = 4,
  kFixed32 = 5,
};

// A cursor over serialized bytes. Every read checks the bounds; a read past the end or a malformed
// value makes the reader fail (ok() false) and read nothing more.
class Reader {
 public:
  explicit Reader(std::string_view data) : p_(data.data()), end_(data.data() + data.size()) {}

  bool ok() const { return ok_; }
  bool done() const { return p_ == end_ || !ok_; }

  uint64_t Varint() {
    uint64_t value = 0;
    for (int shift = 0; shift < 64; shift += 7) {
      if (p_ == end_) return Fail();
      const auto byte = static_cast<unsigned char>(*p_++);
      value |= uint64_t{byte & 0x7Fu} << shift;
      if (byte < 0x80) return value;
    }
    return Fail();
  }

  uint32_t Fixed32() {
    uint32_t value = 0;
    if (end_ - p_ < 4) return static_cast<uint32_t>(Fail());
    std::memcpy(&value, p_, 4);  // little-endian on the machines this runs on
    p_ += 4;
    return value;
  }

  uint64_t Fixed64() {
    uint64_t value = 0;
    if (end_ - p_ < 8) return Fail();
    std::memcpy(&value, p_, 8);
    p_ += 8;
    return value;
  }

  // The payload of a length-delimited value.
  std::string_view Bytes() {
    const uint64_t size = Varint();
    if (!ok_ || size > static_cast<uint64_t>(end_ - p_)) {
      Fail();
      return {};
    }
    const std::string_view out(p_, static_cast<size_t>(size));
    p_ += size;
    return out;
  }

  // Skips the value of a field of wire type `type` (a whole group for kStartGroup).
  void Skip(uint32_t type, int depth = 0) {
    switch (type) {
      case kVarint: Varint(); return;
      case kFixed64: Fixed64(); return;
      case kLengthDelimited: Bytes(); return;
      case kFixed32: Fixed32(); return;
      case kStartGroup:
        if (depth > 64) {
          Fail();
          return;
        }
        while (ok_) {
          const uint64_t tag = Varint();
          if (!ok_) return;
          if ((tag & 7) == kEndGroup) return;
          Skip(static_cast<uint32_t>(tag & 7), depth + 1);
        }
        return;
      default:
        Fail();
        return;
    }
  }

 private:
  uint64_t Fail() {
    ok_ = false;
    p_ = end_;
    return 0;
  }

  const char* p_;
  const char* end_;
  bool ok_ = true;
};

inline int32_t ZigZag32(uint64_t v) {
  const auto u = static_cast<uint32_t>(v);
  return static_cast<int32_t>((u >> 1) ^ (~(u & 1) + 1));
}

inline int64_t ZigZag64(uint64_t v) { return static_cast<int64_t>((v >> 1) ^ (~(v & 1) + 1)); }

}  // namespace wire
