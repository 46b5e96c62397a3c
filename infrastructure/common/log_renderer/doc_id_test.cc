// The checksum in application and connection log ids.

#include "infrastructure/common/log_renderer/doc_id.h"

#include <boost/crc.hpp>

#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace kyv::infra::log {
namespace {

// Reference checksum from Boost's CRC-32, which Crc32 must equal byte for byte.
uint32_t BoostCrc32(const std::string& data) {
  boost::crc_32_type crc;
  crc.process_bytes(data.data(), data.size());
  return crc.checksum();
}

TEST(Crc32Test, MatchesTheReferenceCrcOnAnyBytes) {
  // Empty input gives 0, because the final inversion cancels the all-ones start.
  EXPECT_EQ(Crc32(""), 0u);
  EXPECT_EQ(Crc32("123456789"), 0xCBF43926u);  // the standard check value
  std::vector<std::string> inputs = {"se-1", std::string("\0\0\0", 3), "\xff\xfe\x80\x7f"};
  // Every single byte value is tried, so each table entry is checked.
  for (int b = 0; b < 256; ++b) inputs.push_back(std::string(1, static_cast<char>(b)));
  // A fixed seed keeps the random inputs the same on every run. The lengths sit around 8 and
  // include one large size.
  std::mt19937 rng(7);
  for (size_t size : {2, 7, 8, 9, 64, 1000}) {
    std::string data(size, '\0');
    for (char& c : data) c = static_cast<char>(rng());
    inputs.push_back(data);
  }
  for (const std::string& data : inputs) {
    // Puts the failing input in the failure message.
    SCOPED_TRACE(testing::PrintToString(data));
    EXPECT_EQ(Crc32(data), BoostCrc32(data));
  }
}

TEST(LogDocumentIdTest, SumsTheFlagsIdsAndChecksumUnderTheSeconds) {
  const uint64_t ts = (uint64_t{1700000000} << 32) | 123;
  // 0x80000000 + 0x40000000 + (0x1F & 0xF) << 26 + (0x7FFFFFF & 0x3FFFFFF) + CRC, wrapping.
  const uint32_t low = 0x80000000u + 0x40000000u + (0xFu << 26) + 0x3FFFFFFu + 0xCBF43926u;
  EXPECT_EQ(LogDocumentId(ts, true, true, 0x1F, 0x7FFFFFF, "123456789"),
            (uint64_t{1700000000} << 32) | low);
  // No flags, zero ids and an empty engine name (CRC 0) leave only the seconds half of the
  // timestamp.
  EXPECT_EQ(LogDocumentId(ts, false, false, 0, 0, ""), uint64_t{1700000000} << 32);
}

}  // namespace
}  // namespace kyv::infra::log
