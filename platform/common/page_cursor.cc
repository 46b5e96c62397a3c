/*
 * Sets the page limits for paged and unpaged requests, builds and checks page tokens, and runs the
 * PageBuilder that decides about each record offered for a page. A token is the version tag, the
 * scope, a NUL and the last key, encoded as base64url; decoding checks the tag, the scope and the
 * NUL before taking the key. PageBuilder counts records and bytes, adding fixed framing to each
 * record, and remembers the last key it took, skipped or passed over; NextToken turns that key
 * into the next token. FirstAfter binary-searches the sorted keys for the resume point.
 */
#include "platform/common/page_cursor.h"

#include <algorithm>

#include "platform/common/base64.h"

namespace kyv {
namespace {

// Token layout before encoding: "p1", scope, NUL, last key.
constexpr std::string_view kTokenVersion = "p1";
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
// Each key costs its field tag and length prefix beside its own bytes.
constexpr size_t kPerRecordFraming = 16;

// Decodes unpadded base64url. Each character adds six bits to `acc`, and a byte is written
// whenever eight bits are ready: two characters give 12 bits, which is one byte plus 4 left-over
// bits. A length of 1 mod 4 cannot come from whole bytes, and any character outside the alphabet,
// '=' included, fails.
bool FromBase64Url(std::string_view in, std::string* out) {
  if (in.size() % 4 == 1) return false;
  out->clear();
  uint32_t acc = 0;
  int bits = 0;
  for (char c : in) {
    const char* p = std::find(kAlphabet, kAlphabet + 64, c);
    if (p == kAlphabet + 64) return false;
    acc = (acc << 6) | uint32_t(p - kAlphabet);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out->push_back(char((acc >> bits) & 0xff));
    }
  }
  // Left-over bits of a canonical encoding are zero.
  return (acc & ((1u << bits) - 1)) == 0;
}

// upper_bound finds the first key strictly greater than last_key. A key equal to the cursor is not
// returned again, and a cursor key deleted since still resumes at its successor. An unstarted
// cursor starts at 0, while a started cursor with an empty key skips a "" key.
template <typename Keys>
size_t FirstAfterImpl(const Keys& keys, const PageCursor& cursor) {
  if (!cursor.started) return 0;
  auto it = std::upper_bound(keys.begin(), keys.end(), cursor.last_key,
                             [](const std::string& k, const auto& e) { return k < KeyOf(e); });
  return static_cast<size_t>(it - keys.begin());
}

}  // namespace

// page_size <= 0 gives 1000; otherwise the count is capped at 5000: 7 stays 7, and 1<<30 becomes
// 5000. The cast happens only for positive values.
PageLimits PagedLimits(int64_t page_size) {
  PageLimits l;
  l.max_records = page_size <= 0
                      ? kDefaultPageRecords
                      : std::min<size_t>(static_cast<size_t>(page_size), kMaxPageRecords);
  l.max_bytes = kPageBytes;
  l.max_record_bytes = kMaxRecordBytes;
  return l;
}

// There is no count limit, and the page budget equals the largest single record. Because the first
// record is always admitted, one record of that size fills the answer alone.
PageLimits UnpagedLimits() {
  PageLimits l;
  l.max_records = SIZE_MAX;
  l.max_bytes = kMaxRecordBytes;
  l.max_record_bytes = kMaxRecordBytes;
  return l;
}

std::string EncodePageToken(std::string_view scope, std::string_view last_key) {
  std::string raw;
  raw.reserve(kTokenVersion.size() + scope.size() + 1 + last_key.size());
  // The NUL ends the scope. A token of a scope that is a prefix of another, such as "Ab" against
  // "Abc", then fails the comparison on decode.
  raw.append(kTokenVersion).append(scope).push_back('\0');
  raw.append(last_key);
  return Base64UrlEncode(raw);
}

bool DecodePageToken(std::string_view token, std::string_view scope, PageCursor* cursor) {
  if (token.empty()) {
    *cursor = PageCursor{};
    return true;
  }
  std::string raw;
  if (!FromBase64Url(token, &raw)) return false;
  // `head` is where the NUL must sit, and a raw text of size <= head cannot hold it. Everything
  // after the NUL is the key, so the key may be empty or may hold NULs.
  const size_t head = kTokenVersion.size() + scope.size();
  if (raw.size() <= head || raw.compare(0, kTokenVersion.size(), kTokenVersion) != 0 ||
      raw.compare(kTokenVersion.size(), scope.size(), scope) != 0 || raw[head] != '\0') {
    return false;
  }
  // The cursor is written only after every check passes, so a refused token leaves it untouched.
  cursor->started = true;
  cursor->last_key = raw.substr(head + 1);
  return true;
}

PageBuilder::PageBuilder(std::string scope, PageLimits limits)
    : scope_(std::move(scope)), limits_(limits) {}

// A record over max_record_bytes goes to skipped_ but still moves the cursor, so no later page
// offers it again. kFull leaves last_key_ as it was, so the refused record opens the next page.
PageBuilder::Verdict PageBuilder::Offer(const std::string& key, size_t bytes) {
  if (full_) return Verdict::kFull;
  if (bytes > limits_.max_record_bytes) {
    skipped_.push_back({key, bytes});
    PassOver(key);
    return Verdict::kSkip;
  }
  const size_t cost = bytes + kPerRecordFraming;
  // A record over the byte budget still goes, alone, in a page of its own.
  if (records_ >= limits_.max_records || (records_ > 0 && bytes_ + cost > limits_.max_bytes)) {
    full_ = true;
    return Verdict::kFull;
  }
  ++records_;
  bytes_ += cost;
  PassOver(key);
  return Verdict::kTake;
}

void PageBuilder::PassOver(const std::string& key) {
  last_key_ = key;
  examined_ = true;
  ++examined_count_;
}

// No token is returned when nothing follows and the page is not full, or when nothing was examined
// and so there is no key to resume after.
std::string PageBuilder::NextToken(bool more) const {
  if (!(more || full_) || !examined_) return "";
  return EncodePageToken(scope_, last_key_);
}

size_t FirstAfter(const std::vector<std::string>& keys, const PageCursor& cursor) {
  return FirstAfterImpl(keys, cursor);
}

size_t FirstAfter(const std::vector<std::pair<std::string, std::string>>& keys,
                  const PageCursor& cursor) {
  return FirstAfterImpl(keys, cursor);
}

}  // namespace kyv
