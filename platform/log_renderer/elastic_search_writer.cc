#include "platform/log_renderer/elastic_search_writer.h"

#include <charconv>
#include <cmath>
#include <cstring>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace {

// Length of the well-formed UTF-8 sequence that starts at p (first byte >= 0x80), or 0.
size_t Utf8SequenceLength(const unsigned char* p, size_t avail) {
  const unsigned char c = p[0];
  auto cont = [&](size_t i, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
    return i < avail && p[i] >= lo && p[i] <= hi;
  };
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c == 0xE0) return cont(1, 0xA0) && cont(2) ? 3 : 0;
  if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) return cont(1) && cont(2) ? 3 : 0;
  if (c == 0xED) return cont(1, 0x80, 0x9F) && cont(2) ? 3 : 0;  // no surrogates
  if (c == 0xF0) return cont(1, 0x90) && cont(2) && cont(3) ? 4 : 0;
  if (c >= 0xF1 && c <= 0xF3) return cont(1) && cont(2) && cont(3) ? 4 : 0;
  if (c == 0xF4) return cont(1, 0x80, 0x8F) && cont(2) && cont(3) ? 4 : 0;
  return 0;
}

constexpr char kHex[] = "0123456789abcdef";
constexpr char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The most bytes a floating number's text takes in its shortest round-trip form
// ("-1.7976931348623157e+308").
constexpr size_t kMaxNumber = 32;
// The most bytes one input byte escapes to (a control character as \u00XX).
constexpr size_t kMaxEscapedPerByte = 6;

// True when one of the 8 bytes of `w` is not printable ASCII or is '"' or '\\'. Each test is the
// classic "has a zero byte" one, which can only misfire above a byte that really matches.
bool NeedsEscape(uint64_t w) {
  constexpr uint64_t kOnes = 0x0101010101010101ull;
  constexpr uint64_t kHighs = 0x8080808080808080ull;
  const uint64_t quote = w ^ (kOnes * '"');
  const uint64_t backslash = w ^ (kOnes * '\\');
  const uint64_t control = (w - kOnes * 0x20) & ~w;
  return ((control | ((quote - kOnes) & ~quote) | ((backslash - kOnes) & ~backslash) | w) &
          kHighs) != 0;
}

bool IsPlain(unsigned char c) { return c >= 0x20 && c < 0x80 && c != '"' && c != '\\'; }

#ifdef __SSE2__
// The bits of the bytes of p[0, 16) that are not copied as they are: as signed bytes, control
// characters and bytes from 0x80 on are both below 0x20.
unsigned SpecialMask(const unsigned char* p) {
  const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  const __m128i special =
      _mm_or_si128(_mm_cmplt_epi8(v, _mm_set1_epi8(0x20)),
                   _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('"')),
                                _mm_cmpeq_epi8(v, _mm_set1_epi8('\\'))));
  return static_cast<unsigned>(_mm_movemask_epi8(special));
}
#endif

// The index of the first byte of p[0, n) that is not copied as it is, or n. Texts up to 16 bytes
// are checked in two overlapping words, longer ones 16 bytes at a time and their tail in the
// last 16 bytes (those before it are known to be plain).
size_t FirstSpecial(const unsigned char* p, size_t n) {
  size_t i = 0;
#ifdef __SSE2__
  if (n >= 16) {
    for (; i + 16 <= n; i += 16) {
      const unsigned mask = SpecialMask(p + i);
      if (mask != 0) return i + static_cast<size_t>(__builtin_ctz(mask));
    }
    if (i == n) return n;
    const unsigned mask = SpecialMask(p + n - 16);
    return mask == 0 ? n : n - 16 + static_cast<size_t>(__builtin_ctz(mask));
  }
#endif
  if (n >= 8 && n <= 16) {
    uint64_t head;
    uint64_t tail;
    std::memcpy(&head, p, 8);
    std::memcpy(&tail, p + n - 8, 8);
    if (!NeedsEscape(head) && !NeedsEscape(tail)) return n;
  } else if (n >= 4 && n < 8) {
    uint32_t head;
    uint32_t tail;
    std::memcpy(&head, p, 4);
    std::memcpy(&tail, p + n - 4, 4);
    if (!NeedsEscape(uint64_t{head} | uint64_t{tail} << 32)) return n;
  }
  for (; i + 8 <= n; i += 8) {
    uint64_t w;
    std::memcpy(&w, p + i, 8);
    if (NeedsEscape(w)) break;
  }
  while (i < n && IsPlain(p[i])) ++i;
  return i;
}

// Copies n bytes, sizeof(Word) <= n <= 2 * sizeof(Word), as two overlapping words.
template <typename Word>
void CopyTwoWords(char* dst, const unsigned char* p, size_t n) {
  Word head;
  Word tail;
  std::memcpy(&head, p, sizeof(Word));
  std::memcpy(&tail, p + n - sizeof(Word), sizeof(Word));
  std::memcpy(dst, &head, sizeof(Word));
  std::memcpy(dst + n - sizeof(Word), &tail, sizeof(Word));
}

// Copies p[0, n) to `dst` and returns the end of the copy; up to 16 bytes in two overlapping
// words.
char* CopyPlain(char* dst, const unsigned char* p, size_t n) {
  if (n >= 8 && n <= 16) {
    CopyTwoWords<uint64_t>(dst, p, n);
  } else if (n >= 4 && n < 8) {
    CopyTwoWords<uint32_t>(dst, p, n);
  } else if (n < 4) {
    for (size_t i = 0; i < n; ++i) dst[i] = static_cast<char>(p[i]);
  } else {
    std::memcpy(dst, p, n);
  }
  return dst + n;
}

// Writes `text` escaped (see AppendEscaped) at `dst`, which has room for
// kMaxEscapedPerByte bytes per byte of it; returns the end of what was written.
char* EscapeInto(char* dst, std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  // Most texts need no escape: found out in a few steps, and copied in one.
  const size_t first = FirstSpecial(p, n);
  if (first == n) return CopyPlain(dst, p, n);
  size_t run = 0;  // start of the pending run of bytes copied as they are
  size_t i = first;
  const auto put = [&dst](const char* s, size_t len) {
    if (len == 0) return;
    std::memcpy(dst, s, len);
    dst += len;
  };
  while (i < n) {
#ifdef __SSE2__
    if (i + 16 <= n) {
      const unsigned mask = SpecialMask(p + i);
      if (mask == 0) {
        i += 16;
        continue;
      }
      i += static_cast<size_t>(__builtin_ctz(mask));
    }
#endif
    if (i + 8 <= n) {
      uint64_t w;
      std::memcpy(&w, p + i, 8);
      if (!NeedsEscape(w)) {
        i += 8;
        continue;
      }
    }
    const unsigned char c = p[i];
    if (IsPlain(c)) {
      ++i;
      continue;
    }
    put(text.data() + run, i - run);
    if (c >= 0x80) {
      const size_t len = Utf8SequenceLength(p + i, n - i);
      if (len != 0) {
        put(text.data() + i, len);
        i += len;
      } else {
        put("\xEF\xBF\xBD", 3);
        ++i;
      }
    } else {
      switch (c) {
        case '"': put("\\\"", 2); break;
        case '\\': put("\\\\", 2); break;
        case '\n': put("\\n", 2); break;
        case '\r': put("\\r", 2); break;
        case '\t': put("\\t", 2); break;
        case '\b': put("\\b", 2); break;
        case '\f': put("\\f", 2); break;
        default: {
          const char esc[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
          put(esc, sizeof(esc));
        }
      }
      ++i;
    }
    run = i;
  }
  put(text.data() + run, n - run);
  return dst;
}

}  // namespace

void ElasticSearchWriter::AppendEscaped(std::string* out, std::string_view text) {
  const size_t start = out->size();
  out->resize(start + text.size() * kMaxEscapedPerByte);
  char* end = EscapeInto(out->data() + start, text);
  out->resize(static_cast<size_t>(end - out->data()));
}

char* ElasticSearchWriter::SlowRoom(size_t n) {
  Flush();
  if (n <= kStage) return stage_;
  direct_ = true;
  const size_t start = out_->size();
  out_->resize(start + n);
  return out_->data() + start;
}

void ElasticSearchWriter::DirectDone(char* end) {
  direct_ = false;
  out_->resize(static_cast<size_t>(end - out_->data()));
}

void ElasticSearchWriter::Key(std::string_view name) {
  String(name);
  Put(':');
}

void ElasticSearchWriter::String(std::string_view text) {
  char* p = Room(text.size() * kMaxEscapedPerByte + 2);
  *p++ = '"';
  p = EscapeInto(p, text);
  *p++ = '"';
  Done(p);
}

void ElasticSearchWriter::Bytes(std::string_view data) {
  const auto* in = reinterpret_cast<const unsigned char*>(data.data());
  const size_t n = data.size();
  char* p = Room((n + 2) / 3 * 4 + 2);
  *p++ = '"';
  size_t i = 0;
  for (; i + 3 <= n; i += 3) {
    const uint32_t v = (in[i] << 16) | (in[i + 1] << 8) | in[i + 2];
    p[0] = kBase64[v >> 18];
    p[1] = kBase64[(v >> 12) & 63];
    p[2] = kBase64[(v >> 6) & 63];
    p[3] = kBase64[v & 63];
    p += 4;
  }
  if (n - i == 1) {
    const uint32_t v = in[i] << 16;
    p[0] = kBase64[v >> 18];
    p[1] = kBase64[(v >> 12) & 63];
    p[2] = '=';
    p[3] = '=';
    p += 4;
  } else if (n - i == 2) {
    const uint32_t v = (in[i] << 16) | (in[i + 1] << 8);
    p[0] = kBase64[v >> 18];
    p[1] = kBase64[(v >> 12) & 63];
    p[2] = kBase64[(v >> 6) & 63];
    p[3] = '=';
    p += 4;
  }
  *p++ = '"';
  Done(p);
}

template <typename T>
void ElasticSearchWriter::Floating(T value) {
  if (std::isnan(value)) {
    Raw("\"NaN\"");
  } else if (std::isinf(value)) {
    Raw(value > 0 ? "\"Infinity\"" : "\"-Infinity\"");
  } else {
    char* p = Room(kMaxNumber);
    Done(std::to_chars(p, p + kMaxNumber, value).ptr);
  }
}

void ElasticSearchWriter::Double(double value) { Floating(value); }
void ElasticSearchWriter::Float(float value) { Floating(value); }
