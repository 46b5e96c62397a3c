#include "platform/common/base64.h"

#include <gtest/gtest.h>

namespace kyv {
namespace {

// RFC 4648's vectors, and bytes that land on the two alphabets' different letters.
TEST(Base64Test, EncodesTheStandardVectorsInBothAlphabets) {
  const struct {
    const char* in;
    const char* standard;
    const char* url;
  } cases[] = {{"", "", ""},           {"f", "Zg==", "Zg"},         {"fo", "Zm8=", "Zm8"},
               {"foo", "Zm9v", "Zm9v"}, {"foob", "Zm9vYg==", "Zm9vYg"},
               {"fooba", "Zm9vYmE=", "Zm9vYmE"}, {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
               {"\xfb\xff", "+/8=", "-_8"}};
  for (const auto& c : cases) {
    EXPECT_EQ(Base64Encode(c.in), c.standard) << c.in;
    EXPECT_EQ(Base64UrlEncode(c.in), c.url) << c.in;
  }
}

}  // namespace
}  // namespace kyv
