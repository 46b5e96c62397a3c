/*
 * Reads records from in-memory streams and checks each outcome's status, lengths, scratch contents
 * and where the stream stands. A table covers whole, empty, missing, cut and oversized records at
 * offset 0. A second test shows that a record cut short is read in full at the same offset once
 * its remaining bytes are written.
 */
#include "infrastructure/common/log_renderer/record_reader.h"

#include <gtest/gtest.h>

#include <sstream>

namespace kyv::infra::log {
namespace {

// Big-endian, as ReadRecord decodes it: Prefix(3) gives the bytes 0, 0, 0, 3.
std::string Prefix(uint32_t n) {
  return {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
          static_cast<char>(n)};
}

TEST(ReadRecordTest, OutcomesAndStreamPositions) {
  struct Case {
    const char* name;
    std::string data;
    uint64_t file_size;  // as measured when the worker was made
    RecordStatus status;
    uint32_t length;
    uint64_t got;
    uint64_t pos_after;  // stream position afterwards
  } cases[] = {
      {"whole record", Prefix(3) + "abcXYZ", 10, RecordStatus::kOk, 3, 3, 7},
      {"empty record", Prefix(0) + "rest", 8, RecordStatus::kOk, 0, 0, 4},
      {"no data", "", 0, RecordStatus::kEnd, 0, 0, 0},
      {"three bytes left", "abc", 3, RecordStatus::kEnd, 0, 0, 0},
      {"record cut short", Prefix(10) + "12345", 9, RecordStatus::kShort, 10, 5, 0},
      {"prefix cut short", "ab", 100, RecordStatus::kShort, 4, 2, 0},
      {"largest record", Prefix(4194303) + std::string(4194303, 'x'), 4194307, RecordStatus::kOk,
       4194303, 4194303, 4194307},
      {"oversized record", Prefix(4194304) + std::string(4194304, 'y') + "tail", 4194312,
       RecordStatus::kTooLarge, 4194304, 0, 4194308},
      // An oversized length whose record would end past the file is not jumped over.
      {"oversized past the end", Prefix(4194304) + "tail", 8, RecordStatus::kShort, 4194304, 4, 0},
      {"largest prefix", Prefix(0xFFFFFFFFu) + "tail", 8, RecordStatus::kShort, 0xFFFFFFFFu, 4, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::istringstream in(c.data);
    // Replaced on kOk, so a leftover "old" would show in the comparison.
    std::string scratch = "old";
    const RecordRead r = ReadRecord(in, 0, c.file_size, &scratch);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.pos, 0u);
    EXPECT_EQ(r.length, c.length);
    // got only carries a meaning for kShort.
    if (c.status == RecordStatus::kShort) {
      EXPECT_EQ(r.got, c.got);
    }
    if (c.status == RecordStatus::kOk) {
      EXPECT_EQ(scratch, c.data.substr(4, c.length));
    }
    EXPECT_TRUE(in.good());  // a short read leaves the stream usable at the record
    EXPECT_EQ(r.next, c.pos_after);
    // Both the returned next and the real stream position are checked. For example, "oversized
    // record" reaches 4 + 4194304 = 4194308, leaving "tail" unread.
    EXPECT_EQ(static_cast<uint64_t>(in.tellg()), c.pos_after);
  }
}

TEST(ReadRecordTest, ShortRecordIsReadOnceComplete) {
  std::stringstream file;
  file << Prefix(2) << "ok" << Prefix(5) << "ab";
  std::string scratch;
  ASSERT_EQ(ReadRecord(file, 0, 100, &scratch).status, RecordStatus::kOk);
  // The first record takes 4 + 2 = 6 bytes, so the second prefix is at 6; it wants 5 bytes but
  // only "ab" exists.
  const RecordRead cut = ReadRecord(file, 6, 100, &scratch);
  ASSERT_EQ(cut.status, RecordStatus::kShort);
  EXPECT_EQ(cut.pos, 6u);
  file.seekp(0, std::ios::end);
  // The missing three bytes arrive, as a growing log file would get them.
  file << "cde";
  // Same offset as the cut read, since kShort set the stream back to 6.
  const RecordRead whole = ReadRecord(file, 6, 100, &scratch);
  EXPECT_EQ(whole.status, RecordStatus::kOk);
  EXPECT_EQ(whole.pos, 6u);
  EXPECT_EQ(scratch, "abcde");
}

}  // namespace
}  // namespace kyv::infra::log
