// The decimal text of integers is std::to_chars's, for every width of value and every type.

#include "platform/log_renderer/decimal_text.h"

#include <gtest/gtest.h>

#include <charconv>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace {

// The reference text comes from std::to_chars, written into a buffer larger than any integer's
// text.
template <typename T>
std::string Expected(T value) {
  char text[32];
  return std::string(text, std::to_chars(text, text + sizeof(text), value).ptr);
}

template <typename T>
std::string Written(T value) {
  char text[decimal::kMaxText + 8];
  return std::string(text, decimal::WriteDecimal(text, value));
}

// Values around every power of ten and of two, the type's limits and random values of every
// width, in each type that holds them.
template <typename T>
void ExpectLikeToChars(std::mt19937_64& rng) {
  std::vector<T> values = {std::numeric_limits<T>::min(), std::numeric_limits<T>::max(), 0, 1};
  // Each power of ten up to 10^18 is taken with its neighbours. The bound stops p before p * 10
  // could wrap, so 10^19 is added on its own below.
  for (uint64_t p = 1; p != 0 && p <= std::numeric_limits<uint64_t>::max() / 10; p *= 10) {
    // In narrower types the cast truncates these values to the type's width, which still gives
    // valid inputs.
    for (uint64_t v : {p - 1, p, p + 1, p * 10 - 1}) values.push_back(static_cast<T>(v));
  }
  values.push_back(static_cast<T>(10000000000000000000ull));
  for (int bits = 0; bits < 64; ++bits) {
    const uint64_t p = uint64_t{1} << bits;
    for (uint64_t v : {p - 1, p, p + 1}) values.push_back(static_cast<T>(v));
  }
  // A random shift of 0 to 63 bits spreads the values over every bit width instead of mostly
  // 64-bit ones.
  for (int i = 0; i < 20000; ++i) values.push_back(static_cast<T>(rng() >> (rng() % 64)));
  for (T v = 0; v < 1000; ++v) values.push_back(v);
  for (const T v : values) {
    ASSERT_EQ(Written(v), Expected(v)) << "of " << Expected(v);
    if constexpr (std::is_signed_v<T>) {
      // Negating the minimum would overflow, so it is skipped; the minimum itself is checked by
      // the line above.
      if (v != std::numeric_limits<T>::min()) {
        ASSERT_EQ(Written<T>(-v), Expected<T>(-v));
      }
    }
  }
}

TEST(DecimalTextTest, IntegersOfEveryTypeAndWidthAreWrittenAsToCharsWritesThem) {
  // A fixed seed keeps failures reproducible.
  std::mt19937_64 rng(5);
  ExpectLikeToChars<uint64_t>(rng);
  ExpectLikeToChars<int64_t>(rng);
  ExpectLikeToChars<uint32_t>(rng);
  ExpectLikeToChars<int32_t>(rng);
  EXPECT_EQ(Written(std::numeric_limits<int64_t>::min()), "-9223372036854775808");
  // UINT64_MAX has the longest unsigned text, at 20 digits.
  EXPECT_EQ(Written(std::numeric_limits<uint64_t>::max()).size(), decimal::kMaxText);
}

TEST(DecimalTextTest, DigitCountsChangeExactlyAtPowersOfTen) {
  EXPECT_EQ(decimal::DigitCount(0), 1u);
  uint64_t p = 1;
  // Each count is checked at both ends of its range, 10^(d-1) and 10^d - 1. After the loop p is
  // 10^19, the first 20-digit value.
  for (unsigned digits = 1; digits <= 19; ++digits, p *= 10) {
    EXPECT_EQ(decimal::DigitCount(p), digits);
    EXPECT_EQ(decimal::DigitCount(p * 10 - 1), digits);
  }
  EXPECT_EQ(decimal::DigitCount(p), 20u);
  EXPECT_EQ(decimal::DigitCount(std::numeric_limits<uint64_t>::max()), 20u);
}

}  // namespace
