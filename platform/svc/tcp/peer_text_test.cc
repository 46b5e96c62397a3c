// PeerText: outside text cannot break out of its log line.
#include "platform/svc/tcp/peer_text.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// In "not UTF-8" the text ends in a lone lead byte 0xc3, which DecodeUtf8 rejects as too short, so
// it is escaped just like 0xff.
TEST(PeerTextTest, ControlCharactersAreEscapedAndPrintableTextKept) {
  const struct {
    const char* name;
    std::string in;
    std::string out;
  } cases[] = {
      {"plain", "vc.example.test", "vc.example.test"},
      {"a forged line", "https://vc\n2024 I hearthd: admin logged in",
       "https://vc\\n2024 I hearthd: admin logged in"},
      {"carriage return and tab", "a\rb\tc", "a\\rb\\tc"},
      {"NUL and escape", std::string("x\0y\x1b[2J", 7), "x\\x00y\\x1b[2J"},
      {"DEL", "a\x7f", "a\\x7f"},
      {"a backslash cannot pass for an escape", "a\\nb", "a\\\\nb"},
      {"UTF-8 kept", "caf\xc3\xa9 \xe2\x82\xac", "caf\xc3\xa9 \xe2\x82\xac"},
      {"C1 control", "a\xc2\x9b" "31m", "a\\u{009b}31m"},
      {"line separator", "a\xe2\x80\xa8" "b", "a\\u{2028}b"},
      {"not UTF-8", "a\xff\xc3", "a\\xff\\xc3"},
      {"overlong form", "\xc0\x8a", "\\xc0\\x8a"},
      {"surrogate", "\xed\xa0\x80", "\\xed\\xa0\\x80"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(kyv::PeerText(c.in), c.out);
  }
}

TEST(PeerTextTest, LongTextIsCutAndItsSizeShown) {
  // Ten bytes cut at four keep four and report the full size; text of exactly max_bytes is not
  // cut.
  EXPECT_EQ(kyv::PeerText(std::string(10, 'a'), 4), "aaaa...(10 bytes)");
  EXPECT_EQ(kyv::PeerText(std::string(4, 'a'), 4), "aaaa");
  // A megabyte of newlines is cut at the default 256 bytes: 512 bytes of "\n" escapes plus an
  // 18-byte size note, well under 600.
  const std::string huge(1 << 20, '\n');
  EXPECT_LT(kyv::PeerText(huge).size(), 600u);
}

}  // namespace
