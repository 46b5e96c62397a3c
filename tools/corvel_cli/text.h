// Text that came from outside (names from vCenter, records, a peer's error text) made safe to
// print on a terminal: control characters (C0, DEL and C1, the 8-bit CSI 0x9B among them),
// bidirectional overrides and isolates, line separators and bytes that are not UTF-8 are shown as
// '?', so that a value can neither move the cursor, retitle the window, reorder the line nor
// break a table.
#pragma once

#include <cstddef>
#include <iosfwd>
#include <memory>
#include <streambuf>
#include <string>
#include <string_view>

// `s` on one line: every unsafe character (newline and tab included) as '?'.
std::string Printable(std::string_view s);

// True when Printable(s) == s and s is not empty: fit to be a name on a command line.
bool IsPrintableWord(std::string_view s);

// Columns a printable text takes: one per character.
size_t DisplayWidth(std::string_view printable);

// The first `width` columns of a printable text; when it is longer, its first width - 3 and
// "..." (width >= 4).
std::string CutToWidth(std::string_view printable, size_t width);

// While alive, everything written to std::cout and std::cerr is made safe as by Printable, except
// that newlines and tabs pass; an unfinished UTF-8 sequence waits for its next bytes. The
// program's own terminal controls (a redrawn progress line) go through WriteControl.
class OutputGuard {
 public:
  OutputGuard();
  ~OutputGuard();
  OutputGuard(const OutputGuard&) = delete;
  OutputGuard& operator=(const OutputGuard&) = delete;

 private:
  class Buf;
  friend void WriteControl(std::ostream& os, std::string_view seq);
  std::unique_ptr<Buf> out_;
  std::unique_ptr<Buf> err_;
};

// Writes the terminal control `seq` ("\r", "\033[K") to `os` as it is, after what was written
// before it, even while an OutputGuard watches the stream.
void WriteControl(std::ostream& os, std::string_view seq);
