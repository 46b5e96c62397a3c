// Cursor pagination of keyed listings (datastore tables, configuration records), shared by the
// admin RPCs that list and by the HTTP API.
//
// Contract:
// - A listing walks its keys in ascending byte order. A page holds the records whose keys come
//   after the cursor: at most `max_records` of them and at most `max_bytes` of encoded records,
//   so that a page always fits in one answer. A record bigger than `max_bytes` (but not than
//   `max_record_bytes`) makes a page of its own; a record bigger than `max_record_bytes` can
//   never be sent, so it is skipped and reported by key, and the listing goes on.
// - The next page's token names the last key the page examined (returned, skipped or found
//   gone); it is empty when no key follows. Keys are read afresh for every page, so a record
//   that exists throughout the walk is returned exactly once, whatever is inserted or deleted
//   between pages; one inserted or deleted meanwhile is returned at most once.
// - A token is opaque to callers (URL-safe text) and bound to its listing's scope (the table or
//   record type): a token that is malformed or was issued for another listing is refused.
// - Work per page is bounded by the page's limits plus the listing of keys.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kyv {

struct PageLimits {
  size_t max_records = 0;       // > 0
  size_t max_bytes = 0;         // budget of the page's encoded records
  size_t max_record_bytes = 0;  // a record over this is skipped; >= max_bytes
  // Records a page may examine (taken, skipped or passed over, as a filtered listing passes
  // over those that do not match): past it the page ends early, with a token, however few it
  // holds, so that a filter that matches little never walks a whole table in one call.
  size_t max_examined = SIZE_MAX;
};

// Records per page when a caller asks for none or for more than the most allowed.
constexpr size_t kDefaultPageRecords = 1000;
constexpr size_t kMaxPageRecords = 5000;
// Records a filtered page examines at most.
constexpr size_t kMaxPageExamined = 5000;
// Encoded bytes a paged answer carries (one bigger record still goes alone).
constexpr size_t kPageBytes = 16u << 20;
// The largest record an answer can carry: the RPC frame limit (64 MiB) less room for the frame,
// the answer's other fields and the per-record framing.
constexpr size_t kMaxRecordBytes = 60u << 20;

// The limits of a paged request that asked for `page_size` records (<= 0: the default; above
// kMaxPageRecords: that many).
PageLimits PagedLimits(int64_t page_size);
// The limits of a caller that does not page (it sent no page size): every record in one
// answer as long as they fit in kMaxRecordBytes together.
PageLimits UnpagedLimits();

// Where a listing resumes: at its start, or after `last_key`.
struct PageCursor {
  bool started = false;
  std::string last_key;
};

// The token that resumes `scope`'s listing after `last_key`.
std::string EncodePageToken(std::string_view scope, std::string_view last_key);
// Reads a token of `scope`'s listing into *cursor; an empty token is the start. False (nothing
// set) for a malformed token or one of another scope.
bool DecodePageToken(std::string_view token, std::string_view scope, PageCursor* cursor);

// A record left out of a page because it can never fit in an answer.
struct SkippedRecord {
  std::string key;
  size_t bytes = 0;
};

// Builds one page: the caller walks the keys after the cursor (FirstAfter) in order and offers
// each record with its encoded size; the builder says whether it belongs in the page.
class PageBuilder {
 public:
  enum class Verdict {
    kTake,  // add the record to the page
    kSkip,  // too big for any answer: left out, reported in skipped()
    kFull,  // the page is complete: stop before this record
  };

  PageBuilder(std::string scope, PageLimits limits);

  // Decides about the record of `key` whose encoded size is `bytes`. After kFull, the walk
  // stops and no further record may be offered.
  Verdict Offer(const std::string& key, size_t bytes);
  // Records that vanished or cannot be read: passed over, but the cursor moves past them.
  void PassOver(const std::string& key);

  // The next page's token: empty when `more` (whether keys follow the last one examined) is
  // false and the page is not full.
  std::string NextToken(bool more) const;
  // Whether a record was refused for want of room (kFull was answered).
  bool full() const { return full_; }
  size_t records() const { return records_; }
  size_t bytes() const { return bytes_; }
  // Whether the page examined as many records as it may.
  bool spent() const { return examined_count_ >= limits_.max_examined; }
  const std::vector<SkippedRecord>& skipped() const { return skipped_; }

 private:
  std::string scope_;
  PageLimits limits_;
  std::string last_key_;
  bool examined_ = false;
  size_t examined_count_ = 0;
  bool full_ = false;
  size_t records_ = 0;
  size_t bytes_ = 0;
  std::vector<SkippedRecord> skipped_;
};

inline const std::string& KeyOf(const std::string& key) { return key; }
inline const std::string& KeyOf(const std::pair<std::string, std::string>& table_key) {
  return table_key.second;
}

// Index of the first key of `keys` (ascending) that comes after `cursor`.
size_t FirstAfter(const std::vector<std::string>& keys, const PageCursor& cursor);
// The same over (table, key) pairs as Datastore::GetAll lists them.
size_t FirstAfter(const std::vector<std::pair<std::string, std::string>>& keys,
                  const PageCursor& cursor);

// Fills one page of a listing: walks `keys` (ascending; strings, or (table, key) pairs as
// Datastore::GetAll lists them) from the first after `cursor`. For each key `measure(key)` loads
// the record and gives its encoded size, or returns false when it is gone or unreadable;
// `take(key)` then adds the record just measured to the page when it belongs there. Returns the
// next page's token (empty at the end); `page` tells what was skipped.
template <typename Keys, typename Measure, typename Take>
std::string FillPage(PageBuilder* page, const Keys& keys, const PageCursor& cursor, Measure measure,
                     Take take) {
  size_t i = FirstAfter(keys, cursor);
  for (; i < keys.size(); ++i) {
    const std::string& key = KeyOf(keys[i]);
    size_t bytes = 0;
    if (!measure(key, &bytes)) {
      page->PassOver(key);
    } else {
      const PageBuilder::Verdict v = page->Offer(key, bytes);
      if (v == PageBuilder::Verdict::kFull) break;
      if (v == PageBuilder::Verdict::kTake) take(key);
    }
    if (page->spent()) {
      ++i;
      break;
    }
  }
  return page->NextToken(i < keys.size());
}

}  // namespace kyv
