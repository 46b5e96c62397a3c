/*
 * Encodes bytes in groups of three as four six-bit letters of the given alphabet, then one or two
 * leftover bytes as two or three letters.
 */
#include "platform/common/base64.h"

#include <cstdint>

namespace kyv {

namespace {

std::string Encode(std::string_view in, const char* alphabet, bool pad) {
  std::string out;
  // Room for the padded length: whole groups of four, rounded up.
  out.reserve((in.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    const uint32_t v = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8) | uint8_t(in[i + 2]);
    for (int s = 18; s >= 0; s -= 6) out += alphabet[(v >> s) & 63];
  }
  const size_t rest = in.size() - i;
  if (rest > 0) {
    uint32_t v = uint8_t(in[i]) << 16;
    if (rest == 2) v |= uint8_t(in[i + 1]) << 8;
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    if (rest == 2) out += alphabet[(v >> 6) & 63];
    // For "f", rest is 1, giving "Zg" plus "=="; for "fo", it gives "Zm8" plus "=".
    if (pad) out.append(3 - rest, '=');
  }
  return out;
}

}  // namespace

std::string Base64Encode(std::string_view in) {
  return Encode(in, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/", true);
}

std::string Base64UrlEncode(std::string_view in) {
  return Encode(in, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_", false);
}

}  // namespace kyv
