/*
 * Escapes outside text for log lines. PeerText walks the first max_bytes bytes, escaping ASCII
 * controls and the backslash itself and handing each non-ASCII byte to DecodeUtf8, which checks
 * one UTF-8 sequence and yields its code point. A valid sequence is copied whole unless it encodes
 * a C1 control or a line or paragraph separator. A byte that starts no valid sequence is escaped
 * alone, and decoding resumes at the next byte.
 */
#include "platform/svc/tcp/peer_text.h"

#include <cstdint>

namespace kyv {

namespace {

void AppendHex(std::string* out, const char* prefix, uint32_t value, int digits) {
  static const char kHex[] = "0123456789abcdef";
  out->append(prefix);
  // Writes `digits` hex digits, most significant nibble first: value 0x9b with 4 digits gives
  // "009b".
  for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4) {
    out->push_back(kHex[(value >> shift) & 0xf]);
  }
}

}  // namespace

size_t DecodeUtf8(std::string_view s, uint32_t* cp) {
  const auto b0 = static_cast<unsigned char>(s[0]);
  size_t len = 0;
  uint32_t min = 0;
  // 0xc0 and 0xc1 are left out as leads because they could only start overlong two-byte forms;
  // 0xf4 is the highest lead whose sequences can stay within U+10FFFF.
  if (b0 >= 0xc2 && b0 <= 0xdf) {
    len = 2, *cp = b0 & 0x1f, min = 0x80;
  } else if (b0 >= 0xe0 && b0 <= 0xef) {
    len = 3, *cp = b0 & 0x0f, min = 0x800;
  } else if (b0 >= 0xf0 && b0 <= 0xf4) {
    len = 4, *cp = b0 & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (s.size() < len) return 0;
  for (size_t i = 1; i < len; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if ((b & 0xc0) != 0x80) return 0;
    *cp = (*cp << 6) | (b & 0x3f);
  }
  // Overlong forms fail the minimum for their length: e0 80 80 decodes to 0, which is under 0x800.
  if (*cp < min || *cp > 0x10ffff || (*cp >= 0xd800 && *cp <= 0xdfff)) return 0;
  return len;
}

std::string PeerText(std::string_view text, size_t max_bytes) {
  // A cut at max_bytes can split a UTF-8 sequence; DecodeUtf8 then finds it short, and its bytes
  // come out as \xHH.
  const std::string_view shown = text.substr(0, max_bytes);
  std::string out;
  out.reserve(shown.size() + 16);
  for (size_t i = 0; i < shown.size();) {
    const auto c = static_cast<unsigned char>(shown[i]);
    if (c == '\\') {
      out.append("\\\\");
      ++i;
    } else if (c == '\n') {
      out.append("\\n");
      ++i;
    } else if (c == '\r') {
      out.append("\\r");
      ++i;
    } else if (c == '\t') {
      out.append("\\t");
      ++i;
    } else if (c < 0x20 || c == 0x7f) {
      AppendHex(&out, "\\x", c, 2);
      ++i;
    } else if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++i;
    } else {
      uint32_t cp = 0;
      const size_t len = DecodeUtf8(shown.substr(i), &cp);
      if (len == 0) {
        AppendHex(&out, "\\x", c, 2);
        ++i;
      } else if ((cp >= 0x80 && cp <= 0x9f) || cp == 0x2028 || cp == 0x2029) {
        AppendHex(&out, "\\u{", cp, 4);
        out.push_back('}');
        i += len;
      } else {
        out.append(shown.substr(i, len));
        i += len;
      }
    }
  }
  if (text.size() > max_bytes) out.append("...(" + std::to_string(text.size()) + " bytes)");
  return out;
}

}  // namespace kyv
