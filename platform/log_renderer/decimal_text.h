// Decimal text of integers, written two digits at a time after working out the number of digits
// from the value's bit width: the same text as std::to_chars, in fewer steps.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

namespace decimal {

// The most bytes WriteDecimal writes (UINT64_MAX, or INT64_MIN with its sign).
constexpr size_t kMaxText = 20;

namespace detail {

constexpr char kPairs[201] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

// 10^n for n from 1; 0 for n = 0, so that every value counts at least one digit.
constexpr uint64_t kPowers[20] = {0,
                                  10ull,
                                  100ull,
                                  1000ull,
                                  10000ull,
                                  100000ull,
                                  1000000ull,
                                  10000000ull,
                                  100000000ull,
                                  1000000000ull,
                                  10000000000ull,
                                  100000000000ull,
                                  1000000000000ull,
                                  10000000000000ull,
                                  100000000000000ull,
                                  1000000000000000ull,
                                  10000000000000000ull,
                                  100000000000000000ull,
                                  1000000000000000000ull,
                                  10000000000000000000ull};

// Writes the digits of `v` so that they end at `end`.
inline void WriteBackwards(char* end, uint32_t v) {
  while (v >= 100) {
    const uint32_t r = v % 100;
    v /= 100;
    end -= 2;
    std::memcpy(end, kPairs + 2 * r, 2);
  }
  if (v >= 10) {
    std::memcpy(end - 2, kPairs + 2 * v, 2);
  } else {
    end[-1] = static_cast<char>('0' + v);
  }
}

// Writes exactly eight digits of `v` (below 10^8), leading zeros included, ending at `end`.
inline void WriteEight(char* end, uint32_t v) {
  const uint32_t high = v / 10000;
  const uint32_t low = v % 10000;
  std::memcpy(end - 2, kPairs + 2 * (low % 100), 2);
  std::memcpy(end - 4, kPairs + 2 * (low / 100), 2);
  std::memcpy(end - 6, kPairs + 2 * (high % 100), 2);
  std::memcpy(end - 8, kPairs + 2 * (high / 100), 2);
}

inline void WriteBackwards(char* end, uint64_t v) {
  // Eight digits at a time in 32-bit arithmetic while the value needs 64 bits.
  while (v > UINT32_MAX) {
    WriteEight(end, static_cast<uint32_t>(v % 100000000));
    v /= 100000000;
    end -= 8;
  }
  WriteBackwards(end, static_cast<uint32_t>(v));
}

}  // namespace detail

// The number of decimal digits of `v` (1 for 0).
inline unsigned DigitCount(uint64_t v) {
  // (bits * 1233) >> 12 is floor(bits * log10(2)): a value of that bit width has that many
  // digits or one more.
  const unsigned bits = 64u - static_cast<unsigned>(__builtin_clzll(v | 1));
  const unsigned low = (bits * 1233u) >> 12;
  return low + (v >= detail::kPowers[low] ? 1u : 0u);
}

// Writes the decimal text of `value` at `p` (room for kMaxText bytes) and returns its end.
template <typename T>
inline char* WriteDecimal(char* p, T value) {
  static_assert(std::is_integral_v<T> && !std::is_same_v<T, bool>, "an integer");
  using U = std::make_unsigned_t<T>;
  U magnitude = static_cast<U>(value);
  if constexpr (std::is_signed_v<T>) {
    if (value < 0) {
      *p++ = '-';
      magnitude = static_cast<U>(U{0} - magnitude);
    }
  }
  char* end = p + DigitCount(magnitude);
  if constexpr (sizeof(U) > sizeof(uint32_t)) {
    detail::WriteBackwards(end, static_cast<uint64_t>(magnitude));
  } else {
    detail::WriteBackwards(end, static_cast<uint32_t>(magnitude));
  }
  return end;
}

}  // namespace decimal
