#include "tools/corvel_cli/text.h"

#include <cstdint>
#include <iostream>
#include <ostream>

namespace {

enum class Utf8 { kValid, kInvalid, kIncomplete };

// Decodes the UTF-8 sequence at the start of [p, p + n): its code point and length, kInvalid for
// a byte that starts no valid sequence (overlong forms, surrogates and values past U+10FFFF
// included), kIncomplete when the bytes so far are a valid start that ends too soon.
Utf8 Decode(const unsigned char* p, size_t n, uint32_t* cp, size_t* len) {
  const unsigned char b = p[0];
  if (b < 0x80) {
    *cp = b;
    *len = 1;
    return Utf8::kValid;
  }
  size_t need;
  uint32_t min;
  if (b >= 0xC2 && b <= 0xDF) {
    need = 2;
    min = 0x80;
    *cp = b & 0x1F;
  } else if (b >= 0xE0 && b <= 0xEF) {
    need = 3;
    min = 0x800;
    *cp = b & 0x0F;
  } else if (b >= 0xF0 && b <= 0xF4) {
    need = 4;
    min = 0x10000;
    *cp = b & 0x07;
  } else {
    return Utf8::kInvalid;
  }
  for (size_t i = 1; i < need; ++i) {
    if (i >= n) return Utf8::kIncomplete;
    if ((p[i] & 0xC0) != 0x80) return Utf8::kInvalid;
    *cp = (*cp << 6) | (p[i] & 0x3F);
    // Reject overlong and out-of-range forms as soon as the second byte tells.
    if (i == 1) {
      if (need == 3 && b == 0xE0 && p[1] < 0xA0) return Utf8::kInvalid;
      if (need == 3 && b == 0xED && p[1] >= 0xA0) return Utf8::kInvalid;  // surrogates
      if (need == 4 && b == 0xF0 && p[1] < 0x90) return Utf8::kInvalid;
      if (need == 4 && b == 0xF4 && p[1] >= 0x90) return Utf8::kInvalid;
    }
  }
  if (*cp < min) return Utf8::kInvalid;
  *len = need;
  return Utf8::kValid;
}

// Characters that change how a terminal shows what follows them.
bool Unsafe(uint32_t cp) {
  return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || cp == 0x061C || cp == 0x200E ||
         cp == 0x200F || (cp >= 0x2028 && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069);
}

// Appends the safe form of [p, p + n) to *out; newlines and tabs pass when `lines`. Returns how
// many bytes were used: all, unless `partial` and the input ends inside a UTF-8 sequence.
size_t Sanitize(const unsigned char* p, size_t n, bool lines, bool partial, std::string* out) {
  size_t i = 0;
  while (i < n) {
    uint32_t cp = 0;
    size_t len = 1;
    const Utf8 r = Decode(p + i, n - i, &cp, &len);
    if (r == Utf8::kIncomplete && partial) return i;
    if (r != Utf8::kValid) {
      out->push_back('?');
      ++i;
      continue;
    }
    if (Unsafe(cp) && !(lines && (cp == '\n' || cp == '\t'))) {
      out->push_back('?');
    } else {
      out->append(reinterpret_cast<const char*>(p + i), len);
    }
    i += len;
  }
  return n;
}

}  // namespace

std::string Printable(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  Sanitize(reinterpret_cast<const unsigned char*>(s.data()), s.size(), false, false, &out);
  return out;
}

bool IsPrintableWord(std::string_view s) { return !s.empty() && Printable(s) == s; }

size_t DisplayWidth(std::string_view printable) {
  size_t n = 0;
  for (unsigned char c : printable) n += (c & 0xC0) != 0x80;
  return n;
}

std::string CutToWidth(std::string_view printable, size_t width) {
  if (DisplayWidth(printable) <= width) return std::string(printable);
  const size_t keep = width > 3 ? width - 3 : 0;
  size_t chars = 0;
  size_t end = 0;
  for (; end < printable.size(); ++end) {
    if ((static_cast<unsigned char>(printable[end]) & 0xC0) != 0x80) {
      if (chars == keep) break;
      ++chars;
    }
  }
  return std::string(printable.substr(0, end)) + "...";
}

// A stream buffer that passes what is written to `dest_` in its safe form.
class OutputGuard::Buf : public std::streambuf {
 public:
  explicit Buf(std::streambuf* dest) : dest_(dest) {}
  ~Buf() override { Drain(false); }

  std::streambuf* dest() const { return dest_; }

  void WriteRaw(std::string_view seq) {
    Drain(false);
    dest_->sputn(seq.data(), static_cast<std::streamsize>(seq.size()));
  }

 protected:
  int_type overflow(int_type c) override {
    if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
    pending_.push_back(traits_type::to_char_type(c));
    Drain(true);
    return c;
  }

  std::streamsize xsputn(const char* s, std::streamsize n) override {
    pending_.append(s, static_cast<size_t>(n));
    Drain(true);
    return n;
  }

  int sync() override { return dest_->pubsync(); }

 private:
  // Writes the safe form of what is pending; with `partial`, an unfinished UTF-8 sequence at
  // the end stays for the next write.
  void Drain(bool partial) {
    if (pending_.empty()) return;
    std::string safe;
    const size_t used = Sanitize(reinterpret_cast<const unsigned char*>(pending_.data()),
                                 pending_.size(), true, partial, &safe);
    pending_.erase(0, used);
    dest_->sputn(safe.data(), static_cast<std::streamsize>(safe.size()));
  }

  std::streambuf* dest_;
  std::string pending_;
};

OutputGuard::OutputGuard()
    : out_(std::make_unique<Buf>(std::cout.rdbuf())), err_(std::make_unique<Buf>(std::cerr.rdbuf())) {
  std::cout.rdbuf(out_.get());
  std::cerr.rdbuf(err_.get());
}

OutputGuard::~OutputGuard() {
  std::cout.flush();
  std::cerr.flush();
  std::cout.rdbuf(out_->dest());
  std::cerr.rdbuf(err_->dest());
}

void WriteControl(std::ostream& os, std::string_view seq) {
  if (auto* guarded = dynamic_cast<OutputGuard::Buf*>(os.rdbuf())) {
    guarded->WriteRaw(seq);
  } else {
    os << seq;
  }
}
