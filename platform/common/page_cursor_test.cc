/*
 * Tests the pagination contract end to end over an in-memory map from key to record size. ReadPage
 * decodes a token of scope "T", lists the map's keys, runs FillPage and collects the keys taken
 * and skipped. Walk repeats ReadPage until no token comes back, and a callback may change the
 * store between pages. The cases check page shapes under count, byte and record-size limits, edits
 * between pages that must neither skip nor repeat lasting records, tokens bound to their scope,
 * request limits, and filtered pages that stop at their quota of examined records.
 */
#include "platform/common/page_cursor.h"

#include <gtest/gtest.h>

#include <cctype>
#include <functional>
#include <map>

namespace kyv {
namespace {

// A listing: key -> encoded size of its record.
using Store = std::map<std::string, size_t>;

struct Page {
  std::vector<std::string> keys;
  std::vector<std::string> skipped;
  std::string next;
};

Page ReadPage(const Store& store, const std::string& token, const PageLimits& limits) {
  PageCursor cursor;
  // Every token this walk produces must decode, and a failure reports the token.
  EXPECT_TRUE(DecodePageToken(token, "T", &cursor)) << token;
  std::vector<std::string> keys;
  // std::map iterates std::string keys in ascending unsigned byte order, which is the order
  // FillPage requires.
  for (const auto& [k, v] : store) keys.push_back(k);
  PageBuilder builder("T", limits);
  Page page;
  page.next = FillPage(
      &builder, keys, cursor,
      [&](const std::string& k, size_t* bytes) {
        *bytes = store.at(k);
        return true;
      },
      [&](const std::string& k) { page.keys.push_back(k); });
  for (const auto& s : builder.skipped()) page.skipped.push_back(s.key);
  return page;
}

PageLimits Limits(size_t records, size_t bytes, size_t record_bytes) {
  PageLimits l;
  l.max_records = records;
  l.max_bytes = bytes;
  l.max_record_bytes = record_bytes;
  return l;
}

// With the default size 10, each record costs 26 bytes once framing is added.
Store Keys(std::initializer_list<const char*> keys, size_t bytes = 10) {
  Store s;
  for (const char* k : keys) s[k] = bytes;
  return s;
}

// Walks every page; `between(page_number, store)` may change the store before each next page.
std::vector<Page> Walk(Store store, const PageLimits& limits,
                       const std::function<void(int, Store*)>& between = nullptr) {
  std::vector<Page> pages;
  std::string token;
  do {
    pages.push_back(ReadPage(store, token, limits));
    token = pages.back().next;
    if (between) between(static_cast<int>(pages.size()), &store);
  } while (!token.empty() && pages.size() < 100);
  return pages;
}

std::vector<std::vector<std::string>> Shape(const std::vector<Page>& pages) {
  std::vector<std::vector<std::string>> out;
  for (const Page& p : pages) out.push_back(p.keys);
  return out;
}

TEST(PageCursorTest, WalksListingsInBoundedPages) {
  // Each record costs its size plus 16 bytes of framing.
  struct Case {
    const char* name;
    Store store;
    PageLimits limits;
    std::vector<std::vector<std::string>> pages;
    std::vector<std::string> skipped;
  };
  // In the exact page case, FillPage sees no key after b and the page is not full, so it issues no
  // token. A 500-byte record is over the 60-byte page budget but under the 1000-byte record limit:
  // it ends the page before it and goes alone. A 5000-byte record is over both limits, so it is
  // skipped and a and c (26 + 26 = 52 bytes) share a page. The empty key sorts first and is
  // returned because the first cursor is unstarted.
  const Case cases[] = {
      {"empty listing: one empty page, no token", {}, Limits(2, 1000, 1000), {{}}, {}},
      {"exact page: no empty page follows",
       Keys({"a", "b"}),
       Limits(2, 1000, 1000),
       {{"a", "b"}},
       {}},
      {"count bound",
       Keys({"a", "b", "c", "d", "e"}),
       Limits(2, 1000, 1000),
       {{"a", "b"}, {"c", "d"}, {"e"}},
       {}},
      {"bytes bound: 26 bytes a record, 60 a page",
       Keys({"a", "b", "c", "d"}),
       Limits(100, 60, 1000),
       {{"a", "b"}, {"c", "d"}},
       {}},
      {"a record over the page budget goes alone",
       {{"a", 10}, {"b", 500}, {"c", 10}},
       Limits(100, 60, 1000),
       {{"a"}, {"b"}, {"c"}},
       {}},
      {"a record no answer can carry is skipped and named",
       {{"a", 10}, {"b", 5000}, {"c", 10}},
       Limits(100, 60, 1000),
       {{"a", "c"}},
       {"b"}},
      {"keys in byte order, empty and high bytes included",
       Keys({"", "A", "a", "\x7f", "\xc3\xa9", "\xff"}),
       Limits(2, 1000, 1000),
       {{"", "A"}, {"a", "\x7f"}, {"\xc3\xa9", "\xff"}},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<Page> pages = Walk(c.store, c.limits);
    EXPECT_EQ(Shape(pages), c.pages);
    std::vector<std::string> skipped;
    // Skipped keys are gathered across pages, because each page reports only its own.
    for (const Page& p : pages) skipped.insert(skipped.end(), p.skipped.begin(), p.skipped.end());
    EXPECT_EQ(skipped, c.skipped);
  }
}

TEST(PageCursorTest, ChangesBetweenPagesNeitherSkipNorRepeatStableRecords) {
  const Store start = Keys({"b", "d", "f", "h", "j"});
  struct Case {
    const char* name;
    std::function<void(int, Store*)> between;
    std::vector<std::vector<std::string>> pages;
  };
  // Page 1 holds b and d, and its token names d. If d is deleted, the walk still resumes at f. If
  // f is deleted before it is reached, page 2 holds h and j. Keys a and c inserted before the
  // cursor are never returned, while e after it is. If everything after d is deleted, page 1 was
  // full and so carried a token, and page 2 finds no key and ends the walk empty.
  const Case cases[] = {
      {"the last key returned is deleted",
       [](int n, Store* s) {
         if (n == 1) s->erase("d");
       },
       {{"b", "d"}, {"f", "h"}, {"j"}}},
      {"a key not yet returned is deleted",
       [](int n, Store* s) {
         if (n == 1) s->erase("f");
       },
       {{"b", "d"}, {"h", "j"}}},
      {"keys inserted before and after the cursor",
       [](int n, Store* s) {
         if (n == 1) (*s)["a"] = (*s)["c"] = (*s)["e"] = 10;
       },
       {{"b", "d"}, {"e", "f"}, {"h", "j"}}},
      {"everything after the cursor deleted: an empty last page",
       [](int n, Store* s) {
         if (n == 1) s->erase(s->find("f"), s->end());
       },
       {{"b", "d"}, {}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Shape(Walk(start, Limits(2, 1000, 1000), c.between)), c.pages);
  }
}

TEST(PageCursorTest, TokensAreBoundToTheirListing) {
  // The explicit length keeps the embedded NUL and the bytes after it, which the C-string
  // constructor would cut off.
  const std::string token = EncodePageToken("CorvelVMRuntime", std::string("vm\0-1/é", 8));
  for (char c : token)
    EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_');
  PageCursor cursor;
  ASSERT_TRUE(DecodePageToken(token, "CorvelVMRuntime", &cursor));
  EXPECT_TRUE(cursor.started);
  EXPECT_EQ(cursor.last_key, std::string("vm\0-1/é", 8));
  // An empty last key still resumes after it, not at the start.
  ASSERT_TRUE(DecodePageToken(EncodePageToken("T", ""), "T", &cursor));
  EXPECT_TRUE(cursor.started);

  // Each bad token must fail and leave the cursor untouched. The list holds another scope, a
  // prefix of the expected scope (caught by the NUL check), characters outside the alphabet, a
  // single character (length 1 mod 4), and a token whose last character is outside the alphabet.
  for (const std::string& bad :
       {EncodePageToken("CorvelHostRuntime", "vm-1"), EncodePageToken("CorvelVMRuntim", "vm-1"),
        std::string("!!!!"), std::string("A"), token.substr(0, token.size() - 1) + "*"}) {
    SCOPED_TRACE(bad);
    PageCursor untouched;
    EXPECT_FALSE(DecodePageToken(bad, "CorvelVMRuntime", &untouched));
    EXPECT_FALSE(untouched.started);
  }
}

TEST(PageCursorTest, RequestLimits) {
  // Zero and negative sizes get the default, 1<<30 is capped, and the unpaged budget equals the
  // record limit.
  EXPECT_EQ(PagedLimits(0).max_records, kDefaultPageRecords);
  EXPECT_EQ(PagedLimits(-3).max_records, kDefaultPageRecords);
  EXPECT_EQ(PagedLimits(7).max_records, 7u);
  EXPECT_EQ(PagedLimits(1 << 30).max_records, kMaxPageRecords);
  EXPECT_LE(PagedLimits(7).max_bytes, PagedLimits(7).max_record_bytes);
  EXPECT_EQ(UnpagedLimits().max_bytes, kMaxRecordBytes);
}

}  // namespace
}  // namespace kyv

namespace kyv {
namespace {

// A filtered listing passes over what does not match; a page stops after examining its quota,
// with a token even when it holds nothing, and the walk still returns every match once.
TEST(PageCursorTest, AFilteredPageStopsAfterItsQuotaOfExaminedRecords) {
  std::vector<std::string> keys;
  for (char c = 'a'; c <= 'z'; ++c) keys.push_back(std::string(1, c));
  const auto matches = [](const std::string& k) { return k == "b" || k == "x" || k == "y"; };
  PageLimits limits = Limits(2, 1000, 1000);
  // Matches are rare, so pages end on the examined quota of 4 rather than the count of 2. Six
  // pages cover a to x, and the seventh examines y and z and ends without a token: 7 pages.
  limits.max_examined = 4;
  std::vector<std::string> got;
  std::string token;
  int pages = 0;
  do {
    PageCursor cursor;
    ASSERT_TRUE(DecodePageToken(token, "T", &cursor));
    PageBuilder builder("T", limits);
    size_t examined = 0;
    token = FillPage(
        &builder, keys, cursor,
        [&](const std::string& k, size_t* bytes) {
          ++examined;
          *bytes = 10;
          // A non-match returns false, so FillPage passes over it, moving the cursor and counting
          // toward the quota while adding nothing.
          return matches(k);
        },
        [&](const std::string& k) { got.push_back(k); });
    EXPECT_LE(examined, 4u);
    // Guards against a walk whose token never runs out.
    ASSERT_LT(++pages, 20);
  } while (!token.empty());
  EXPECT_EQ(got, (std::vector<std::string>{"b", "x", "y"}));
  EXPECT_EQ(pages, 7);  // 26 keys, 4 a page
}

}  // namespace
}  // namespace kyv
