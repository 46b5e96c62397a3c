/*
 * Tests of ReadBulkAnswer and of its one-pass scanner. A table of answers checks what each status
 * counts for, and a list of broken or itemless bodies checks refusals. The remaining tests compare
 * the scanner with the JSON-tree reader over usual answers, edge shapes, long strings with a
 * special character at every offset, randomly damaged answers and repeated items.
 * ExpectSameAsJsonReader is their shared check; ScanBulkAnswer is called directly only where the
 * test also asserts whether the fast path accepts.
 */
#include "infrastructure/common/log_renderer/bulk_answer.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace kyv::infra::log {
namespace {

// Worked rows: with 201, 404, 201 the 404 sets not_found and stops counting, so items is 3 but
// accepted is 1. With 201, 503, 400, 500 there are 2 retryable (first 503), 1 refused (first 400)
// and 1 accepted. A status of -1, "x" or a missing one reads as 0, which is neither retryable nor
// refused, so it is accepted. "errors":"yes" is not a boolean, so it does not zero the count.
TEST(ReadBulkAnswerTest, CountsItemsByStatus) {
  struct Case {
    const char* body;
    uint32_t accepted;
    bool not_found;
    uint32_t items, retryable;
    uint64_t first_retryable;
    uint32_t refused;
    uint64_t first_refused;
  } cases[] = {
      {R"({"errors":false,"items":[{"index":{"status":201}},{"index":{"status":200}}]})", 2, false,
       2, 0, 0, 0, 0},
      {R"({"errors":true,"items":[{"index":{"status":201}},{"index":{"status":201}}]})", 0, false,
       2, 0, 0, 0, 0},
      {R"({"errors":false,"items":[{"index":{"status":201}},{"index":{"status":409}}]})", 1, false,
       2, 0, 0, 0, 0},
      {R"({"items":[{"index":{"status":201}},{"index":{"status":404}},{"index":{"status":201}}]})",
       1, true, 3, 0, 0, 0, 0},
      {R"({"items":[{"status":409},{"status":201}]})", 1, false, 2, 0, 0, 0, 0},  // on the item
      {R"({"items":[{"index":{}},{"index":{"status":"x"}},{},5]})", 4, false, 4, 0, 0, 0, 0},
      {R"({"items":[{"index":{"status":302}},{"index":{"status":-1}}]})", 2, false, 2, 0, 0, 0, 0},
      {R"({"errors":"yes","items":[{"index":{"status":201}}]})", 1, false, 1, 0, 0, 0, 0},
      // Statuses that may succeed later are told apart, with "errors" true or not.
      {R"({"errors":true,"items":[{"index":{"status":201}},{"index":{"status":429}}]})", 0, false,
       2, 1, 429, 0, 0},
      {R"({"errors":false,"items":[{"index":{"status":201}},{"index":{"status":503}},)"
       R"({"index":{"status":400}},{"index":{"status":500}}]})",
       1, false, 4, 2, 503, 1, 400},
      {R"({"items":[{"index":{"status":404}},{"index":{"status":502}}]})", 0, true, 2, 1, 502, 0,
       0},
      // Refused for good: not counted.
      {R"({"errors":true,"items":[{"index":{"status":413}},{"status":401},{"index":{"status":201}}]})",
       0, false, 3, 0, 0, 2, 413},
      {R"({"items":[{"index":{"status":400}},{"index":{"status":201}}]})", 1, false, 2, 0, 0, 1,
       400},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    const BulkTally t = ReadBulkAnswer(c.body);
    EXPECT_TRUE(t.parsed);
    EXPECT_EQ(t.accepted, c.accepted);
    EXPECT_EQ(t.not_found, c.not_found);
    EXPECT_EQ(t.items, c.items);
    EXPECT_EQ(t.retryable, c.retryable);
    EXPECT_EQ(t.first_retryable, c.first_retryable);
    EXPECT_EQ(t.refused, c.refused);
    EXPECT_EQ(t.first_refused, c.first_refused);
  }
}

// Each body either fails to parse, has a root that is not an object, or has an "items" member that
// is missing or not an array. In the itemless case Conclude resets the whole tally and sets the
// no-items error, so parsed stays false even for {"errors":true}.
TEST(ReadBulkAnswerTest, RefusesAnswersThatAreNotJsonObjectsOrHoldNoItems) {
  for (const char* body : {"", "<html>busy</html>", "[1,2]", "{\"items\": [", "\"text\"",
                           R"({"took":3})", R"({"errors":false})", R"({"errors":true})",
                           R"({"items":{"index":{"status":201}}})", R"({"items":null})"}) {
    SCOPED_TRACE(body);
    const BulkTally t = ReadBulkAnswer(body);
    EXPECT_FALSE(t.parsed);
    EXPECT_FALSE(t.error.empty());
    EXPECT_EQ(t.accepted, 0u);
  }
}

// Every field is compared, error text included, so a scanner that accepted a body must leave the
// same message the tree reader would.
void ExpectSameAsJsonReader(const std::string& body) {
  SCOPED_TRACE(body);
  const BulkTally fast = ReadBulkAnswer(body);
  const BulkTally tree = ReadBulkAnswerJson(body);
  EXPECT_EQ(fast.parsed, tree.parsed);
  EXPECT_EQ(fast.accepted, tree.accepted);
  EXPECT_EQ(fast.not_found, tree.not_found);
  EXPECT_EQ(fast.items, tree.items);
  EXPECT_EQ(fast.retryable, tree.retryable);
  EXPECT_EQ(fast.first_retryable, tree.first_retryable);
  EXPECT_EQ(fast.refused, tree.refused);
  EXPECT_EQ(fast.first_refused, tree.first_refused);
  EXPECT_EQ(fast.error, tree.error);
}

// "{}" is accepted by the scanner even though its tally is not parsed: ScanBulkAnswer reports that
// it read the body, not that the body holds items.
TEST(ReadBulkAnswerTest, UsualAnswersTakeTheFastPath) {
  for (const char* body : {
           R"({"took":0,"errors":false,"items":[{"index":{"status":201,"result":"created"}}]})",
           R"({"took": 12, "errors": false, "items": [{"index": {"_index": "i", "_type": "t",
               "_id": "7", "status": 409, "error": {"type": "x", "reason": "a \"q\" \u00e9"}}},
               {"index": {"_id": "8", "_version": 1, "status": 201, "_shards": {"total": 2,
               "failed": 0}, "ratio": 0.5, "ok": true, "none": null, "list": []}}]}
)",
           R"({"errors":true,"items":[]})", R"({"items":[5,"x",[],{}]})", "{}"}) {
    SCOPED_TRACE(body);
    BulkTally tally;
    EXPECT_TRUE(ScanBulkAnswer(body, &tally));
    ExpectSameAsJsonReader(body);
  }
}

// Shapes at the edges of the fast path: each is read as the JSON reader reads it, by the fast
// path or by the reader itself.
TEST(ReadBulkAnswerTest, EdgeShapesAreReadAsTheJsonReaderReadsThem) {
  // None of these bodies asserts which path reads it. For example, 404.0 and -0 make the scanner
  // give up, because the reader takes them as unsigned integers. A repeated "status" key, or an
  // item with two members and no status of its own, also makes it give up. So do trailing text,
  // comments and 40 levels of nesting, which is past kMaxDepth.
  const std::string bodies[] = {
      R"({"items":[{"index":{"status":404.0}},{"index":{"status":201}}]})",
      R"({"items":[{"index":{"status":4.09e2}},{"index":{"status":201}}]})",
      R"({"items":[{"index":{"status":-0}},{"index":{"status":-404}}]})",
      R"({"items":[{"index":{"status":0404}}]})",
      R"({"items":[{"index":{"status":99999999999999999999999}}]})",
      R"({"items":[{"index":{"status":18446744073709551616}}]})",
      R"({"items":[{"index":{"status":404,"status":201}}]})",
      R"({"items":[{"index":{"status":201}},{"index":{"status":404},"index":{"status":404}}]})",
      R"({"items":[{"index":{"status":201},"create":{"status":404}}]})",
      R"({"items":[{"status":404,"index":{"status":201}}]})",
      R"({"items":[{"index":{"status":201},"status":409}]})",
      R"({"items":[{"index":[404]},{"index":"404"},{"index":{"status":"404"}},{"index":null}]})",
      R"({"items":[{"index":{"st\u0061tus":404}}]})",
      R"({"items":[{"index":{"status":201}}],"items":[{"index":{"status":404}}]})",
      R"({"errors":false,"items":[{"index":{"status":404}}],"errors":true})",
      R"({"items":[{"index":{"status":201}}],"errors":true})",
      R"({"errors":true,"items":[{"index":{"status":201}})",
      R"({"errors":true} trailing)",
      R"({"errors":false,"items":[{"index":{"status":201}},]})",
      R"({"items":[{"index":{"status":201,}}]})",
      R"({/*c*/"items":[{"index":{"status":201}}]})",
      "\xEF\xBB\xBF{\"items\":[{\"index\":{\"status\":201}}]}",
      R"({"items":[{"index":{"status":201,"r":"\ud83d\ude00"}}]})",
      R"({"items":[{"index":{"status":201,"r":"\ud83d"}}]})",
      R"({"items":[{"index":{"status":201,"r":"\q"}}]})",
      "{\"items\":[{\"index\":{\"status\":201,\"r\":\"a\tb\"}}]}",
      R"({"items":[{"index":{"status":201,"n":1e999}}]})",
      R"({"items":[{"index":{"status":201,"n":-}}]})",
      R"({"items":[{"index":{"status":201,"n":tru}}]})",
      R"({"items":[{"index":{"status":true}},{"index":{"status":false}}]})",
      R"([{"items":[]}])",
      R"("items")",
      "",
      "   ",
      "{\"items\":[" + std::string(40, '[') + std::string(40, ']') + "]}",
  };
  for (const std::string& body : bodies) ExpectSameAsJsonReader(body);
}

// Strings long enough to be scanned eight bytes at a time, with an escape, a multi-byte
// character or a character the fast path refuses at every offset: the fast path reads exactly
// the ones it accepts, as the JSON reader does.
TEST(ReadBulkAnswerTest, LongStringsAreReadAsTheJsonReaderReadsThem) {
  // `fast` says whether the scanner accepts the string. Raw bytes below 0x20 and a lone surrogate
  // escape are refused; 0x7F and UTF-8 bytes pass.
  const struct {
    std::string text;
    bool fast;
  } specials[] = {{"\\\"", true},       {"\\\\", true}, {"\\u00e9", true}, {"\xC3\xA9", true},
                  {"\x7F", true},       {"\t", false},  {"\x01", false},   {"\\ud83d", false}};
  for (const auto& special : specials) {
    // Twenty insertion points move the special text across every byte lane of the eight-byte scan
    // and over word boundaries.
    for (size_t at = 0; at < 20; ++at) {
      std::string text(24, 'r');
      text.insert(at, special.text);
      const std::string body =
          R"({"items":[{"index":{"_id":"a-rather-long-document-id","reason":")" + text +
          R"(","status":201}},{"index":{"status":404}}]})";
      SCOPED_TRACE(body);
      BulkTally tally;
      EXPECT_EQ(ScanBulkAnswer(body, &tally), special.fast);
      // When accepted, the 201 item counts one and the 404 after it sets not_found.
      if (special.fast) {
        EXPECT_EQ(tally.accepted, 1u);
        EXPECT_TRUE(tally.not_found);
      }
      ExpectSameAsJsonReader(body);
    }
  }
}

// Answers built from the pieces an index writes, then cut, doubled or damaged at random places:
// the fast path must never read one differently from the JSON reader. Without ids, items repeat
// one another's text (as the answers of endpoints that echo no ids do) or nearly so.
void ExpectDamagedAnswersReadAlike(uint32_t seed, bool ids) {
  // A fixed seed gives the same bodies on every run, so a failure can be reproduced.
  std::mt19937 rng(seed);
  const std::vector<std::string> statuses = {"201", "200", "409", "404", "500", "0", "-1",
                                             "\"201\"", "null", "404.0", "1e3", "true"};
  const std::vector<std::string> pieces = {"{", "}", "[", "]", ",", ":", "\"", "\\", " ",
                                           "\"status\"", "404", "\"index\"", "true", "1.5",
                                           "\"errors\"", "\"items\"", "\n", "\x01", "/"};
  const auto pick = [&](const std::vector<std::string>& list) {
    return list[rng() % list.size()];
  };
  for (int round = 0; round < 20000; ++round) {
    std::string body = "{\"took\":" + std::to_string(rng() % 100) + ",";
    if (rng() % 4 == 0) body += std::string("\"errors\":") + (rng() % 2 ? "true," : "false,");
    body += "\"items\":[";
    // Between zero and four items. One in four carries its own status, one in four is a bare
    // value, and half wrap the status in an index object.
    const int items = static_cast<int>(rng() % 5);
    for (int i = 0; i < items; ++i) {
      if (i != 0) body += ",";
      switch (rng() % 4) {
        case 0: body += "{\"status\":" + pick(statuses) + "}"; break;
        case 1: body += pick(statuses); break;
        default:
          // Without ids, index items with the same status are byte-identical, which exercises the
          // scanner's shortcut for a repeated item.
          body += "{\"index\":{" + (ids ? "\"_id\":\"" + std::to_string(i) + "\"," : "") +
                  "\"status\":" + pick(statuses) + ",\"result\":\"created\"}}";
      }
    }
    body += "]}";
    // Up to two damages: inserting a piece, erasing one to three bytes, or doubling up to eleven
    // bytes in place.
    for (unsigned damage = rng() % 3; damage > 0; --damage) {
      const size_t at = rng() % (body.size() + 1);
      switch (rng() % 3) {
        case 0: body.insert(at, pick(pieces)); break;
        case 1: body.erase(at, 1 + rng() % 3); break;
        default: body.insert(at, body.substr(at, rng() % 12)); break;
      }
    }
    ExpectSameAsJsonReader(body);
    // Stops at the first mismatch so the log shows one failing body rather than thousands.
    if (::testing::Test::HasFailure()) break;
  }
}

TEST(ReadBulkAnswerTest, DamagedAnswersAreReadAsTheJsonReaderReadsThem) {
  ExpectDamagedAnswersReadAlike(20240611, true);
  ExpectDamagedAnswersReadAlike(20261214, false);
}

// Items byte for byte the same as the one before count as it did; an item that only begins like
// it is read on its own.
TEST(ReadBulkAnswerTest, RepeatedItemsCountAsTheFirst) {
  const std::string created = R"({"index":{"status":201}})";
  // Traced: three copies of created are accepted, the third matched even after a space because
  // SkipSpace runs before the byte comparison. The 2010 item differs from created at its last
  // digit, is read on its own and is accepted. The "r" item becomes the new last text, so the
  // created after it is read on its own and accepted, for six. The 404 stops the count, and the
  // final copy is not accepted.
  const std::string body = R"({"items":[)" + created + "," + created + ", " + created + "," +
                           R"({"index":{"status":2010}},{"index":{"status":201,"r":"x"}},)" +
                           created + "," + R"({"index":{"status":404}},)" + created + "]}";
  BulkTally tally;
  ASSERT_TRUE(ScanBulkAnswer(body, &tally));
  EXPECT_EQ(tally.items, 8u);
  EXPECT_EQ(tally.accepted, 6u);  // not the one after the 404
  EXPECT_TRUE(tally.not_found);
  ExpectSameAsJsonReader(body);
}

}  // namespace
}  // namespace kyv::infra::log
