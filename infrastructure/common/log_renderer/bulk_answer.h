// Reading of the search index's answer to a bulk request.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kyv::infra::log {

// What one answer counts for.
struct BulkTally {
  bool parsed = false;     // false: the body is not a JSON object with an "items" list (`error`)
  uint32_t accepted = 0;   // items that count as indexed
  bool not_found = false;  // an item answered 404
  uint32_t items = 0;      // items in the answer
  uint32_t retryable = 0;  // items answered 429 or 5xx: the batch may succeed when sent again
  uint64_t first_retryable = 0;
  uint32_t refused = 0;    // items refused for good (400-class other than 404, 409 and 429)
  uint64_t first_refused = 0;
  std::string error;
};

// Reads a bulk answer. Every item is visited for its status, read from its action object
// ({"index": {"status": 201}}) or, failing that, from the item itself (a missing or unreadable
// status reads as 0). 429 and 5xx are counted as retryable, other 400-class statuses except 404
// and 409 as refused. With "errors" true nothing is accepted. Otherwise, in order: 409 is
// skipped, 404 sets not_found and ends the counting, and any other status counts one. An answer
// without an "items" list is not parsed. Answers of the usual shape are read in one pass
// without building a tree; any other answer goes to ReadBulkAnswerJson, which decides alike.
BulkTally ReadBulkAnswer(std::string_view body);

// The same reading through a JSON tree (the reference of ReadBulkAnswer's fast path).
BulkTally ReadBulkAnswerJson(std::string_view body);

// ReadBulkAnswer's fast path: false when the answer is outside the strict subset of JSON that it
// reads (the JSON reader then decides); otherwise *tally is what ReadBulkAnswerJson gives.
bool ScanBulkAnswer(std::string_view body, BulkTally* tally);

}  // namespace kyv::infra::log
