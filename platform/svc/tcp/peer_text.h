// Text that came from outside the process (a peer's frame, a request's fields, an inventory
// name), made fit for a log line.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace kyv {

// `text` with every control character escaped, so that it stays on its log line and cannot
// drive a terminal: "\n", "\r", "\t", other C0 bytes and DEL as "\xHH", C1 controls and the
// Unicode line and paragraph separators as "\u{HHHH}", bytes that are not UTF-8 as "\xHH", and
// the backslash itself as "\\" (so that an escape in the text cannot pass for one of ours).
// Printable text, UTF-8 included, is kept. Text over `max_bytes` is cut there and followed by
// "...(N bytes)".
std::string PeerText(std::string_view text, size_t max_bytes = 256);

// Length of the UTF-8 sequence that starts `s` (not empty), with its code point in
// *code_point; 0 when `s` does not start with one: an ASCII byte (handle those first), a bad
// lead or continuation byte, a short or overlong form, a surrogate, or past U+10FFFF.
size_t DecodeUtf8(std::string_view s, uint32_t* code_point);

}  // namespace kyv
