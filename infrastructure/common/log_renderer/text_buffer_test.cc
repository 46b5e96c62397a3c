#include "infrastructure/common/log_renderer/text_buffer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

namespace kyv::infra::log {
namespace {

// Whatever the sizes of the pieces, the string ends up with exactly what plain appends give:
// pieces that fill the buffer, pieces longer than it, numbers at its very end.
TEST(TextBufferTest, GivesWhatAppendingPieceByPieceGives) {
  std::string out = "kept|";
  std::string expected = out;
  TextBuffer buffer(&out);
  for (size_t size : {0, 1, 7, 500, 11, 511, 512, 513, 3000, 5}) {
    const std::string piece(size, static_cast<char>('a' + size % 26));
    buffer.Add(piece);
    expected += piece;
    buffer.AddNumber(std::numeric_limits<int64_t>::min());
    expected += std::to_string(std::numeric_limits<int64_t>::min());
    buffer.AddNumber(std::numeric_limits<uint64_t>::max());
    expected += std::to_string(std::numeric_limits<uint64_t>::max());
    buffer.Add(' ');
    expected += ' ';
  }
  for (int i = 0; i < 300; ++i) {
    buffer.AddNumber(i);
    buffer.Add(',');
    expected += std::to_string(i) + ",";
  }
  buffer.Flush();
  EXPECT_EQ(out, expected);
  buffer.Add("more");
  buffer.Flush();
  EXPECT_EQ(out, expected + "more");
}

}  // namespace
}  // namespace kyv::infra::log
