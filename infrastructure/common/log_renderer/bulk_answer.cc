#include "infrastructure/common/log_renderer/bulk_answer.h"

#include <json/json.h>

#include <cstring>
#include <memory>

namespace kyv::infra::log {

namespace {

constexpr char kNoItems[] = "answer holds no \"items\" list";

// Counts one item's status. `stopped`: a 404 was seen, later items are not accepted.
void CountItem(uint64_t status, bool* stopped, BulkTally* tally) {
  ++tally->items;
  if (status == 429 || (status >= 500 && status <= 599)) {
    if (tally->retryable++ == 0) tally->first_retryable = status;
    return;
  }
  if (status >= 400 && status <= 499 && status != 404 && status != 409) {
    if (tally->refused++ == 0) tally->first_refused = status;
    return;
  }
  if (*stopped || status == 409) return;
  if (status == 404) {
    tally->not_found = true;
    *stopped = true;
    return;
  }
  ++tally->accepted;
}

// What "errors" true and a missing items list do to a tally of the items.
void Conclude(bool errors_true, bool items_array, BulkTally* tally) {
  if (!items_array) {
    *tally = BulkTally();
    tally->error = kNoItems;
    return;
  }
  if (errors_true) {
    tally->accepted = 0;
    tally->not_found = false;
  }
}

// The high bit of each of the 8 bytes of `w` (read little-endian) that may be '"', '\\' or a
// control character. Each test is the classic "has a zero byte" one: it never misses, and can
// only misfire above a byte that matches, so the lowest bit set marks the first that does.
uint64_t EndOrEscapeBits(uint64_t w) {
  constexpr uint64_t kOnes = 0x0101010101010101ull;
  constexpr uint64_t kHighs = 0x8080808080808080ull;
  const uint64_t quote = w ^ (kOnes * '"');
  const uint64_t backslash = w ^ (kOnes * '\\');
  const uint64_t control = (w - kOnes * 0x20) & ~w;
  return (control | ((quote - kOnes) & ~quote) | ((backslash - kOnes) & ~backslash)) & kHighs;
}

uint64_t StatusOf(const Json::Value& item) {
  const Json::Value* holder = &item;
  if (item.isObject() && !item.isMember("status") && item.size() == 1) {
    holder = &*item.begin();  // {"index": {...}}
  }
  if (!holder->isObject()) return 0;
  const Json::Value& status = (*holder)["status"];
  return status.isUInt64() ? status.asUInt64() : 0;
}

// One pass over an answer of the usual shape, without building a tree. It accepts only a strict
// subset of JSON on which the JSON reader is known to agree (no comments, no trailing commas, no
// escapes in keys, no surrogate escapes, no raw control characters in strings, plain numbers of
// at most 18 characters, bounded nesting, no repeated key where a key matters, nothing after the
// root object) and gives up on anything else, leaving the answer to the JSON reader.
class AnswerScanner {
 public:
  explicit AnswerScanner(std::string_view body)
      : p_(body.data()), end_(body.data() + body.size()) {}

  // True when the answer was read; `tally` then holds what ReadBulkAnswerJson would give.
  bool Scan(BulkTally* tally) {
    SkipSpace();
    if (!Consume('{')) return false;
    bool errors_seen = false;
    bool errors_true = false;
    bool items_seen = false;
    bool items_array = false;
    BulkTally counted;
    counted.parsed = true;
    if (!Members([&](std::string_view key) {
          if (key == "errors") {
            if (errors_seen) return false;
            errors_seen = true;
            errors_true = Literal("true");
            return errors_true || SkipValue(0);
          }
          if (key == "items") {
            if (items_seen) return false;
            items_seen = true;
            items_array = Peek('[');
            return items_array ? Items(&counted) : SkipValue(0);
          }
          return SkipValue(0);
        })) {
      return false;
    }
    SkipSpace();
    if (p_ != end_) return false;
    Conclude(errors_true, items_array, &counted);
    *tally = counted;
    return true;
  }

 private:
  static constexpr int kMaxDepth = 32;

  // What a status member holds, as the JSON reader reads it for counting.
  struct Status {
    bool present = false;
    uint64_t value = 0;  // 0 for anything that is not an unsigned integer
  };

  void SkipSpace() {
    while (p_ != end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) ++p_;
  }
  bool Peek(char c) {
    SkipSpace();
    return p_ != end_ && *p_ == c;
  }
  bool Consume(char c) {
    if (!Peek(c)) return false;
    ++p_;
    return true;
  }
  bool Literal(std::string_view word) {
    SkipSpace();
    if (static_cast<size_t>(end_ - p_) < word.size() || std::string_view(p_, word.size()) != word) {
      return false;
    }
    p_ += word.size();
    return true;
  }

  // A string; `raw` receives its bytes when it holds no escape (keys must not hold any).
  bool String(std::string_view* raw, bool escapes_allowed) {
    if (!Consume('"')) return false;
    const char* start = p_;
    bool escaped = false;
    // Eight bytes at a time, straight to the first that needs a look of its own.
    while (end_ - p_ >= 8) {
      uint64_t w;
      std::memcpy(&w, p_, 8);
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
      const uint64_t bits = EndOrEscapeBits(w);
      if (bits != 0) {
        p_ += __builtin_ctzll(bits) / 8;
        break;
      }
#else
      if (EndOrEscapeBits(w) != 0) break;
#endif
      p_ += 8;
    }
    while (p_ != end_) {
      const unsigned char c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        if (raw != nullptr) *raw = std::string_view(start, static_cast<size_t>(p_ - start));
        ++p_;
        return escapes_allowed || !escaped;
      }
      if (c < 0x20) return false;
      ++p_;
      if (c != '\\') continue;
      escaped = true;
      if (p_ == end_) return false;
      const char e = *p_++;
      if (e == 'u') {
        if (end_ - p_ < 4) return false;
        unsigned code = 0;
        for (int i = 0; i < 4; ++i) {
          const char h = *p_++;
          code <<= 4;
          if (h >= '0' && h <= '9') code |= static_cast<unsigned>(h - '0');
          else if (h >= 'a' && h <= 'f') code |= static_cast<unsigned>(h - 'a' + 10);
          else if (h >= 'A' && h <= 'F') code |= static_cast<unsigned>(h - 'A' + 10);
          else return false;
        }
        if (code >= 0xD800 && code <= 0xDFFF) return false;
      } else if (std::string_view("\"\\/bfnrt").find(e) == std::string_view::npos) {
        return false;
      }
    }
    return false;
  }

  // A number: -?(0|[1-9][0-9]*)(\.[0-9]+)?, at most 18 characters. `status` receives its value
  // when it is an unsigned integer, 0 otherwise (as the reader's unsigned check gives).
  bool Number(Status* status) {
    SkipSpace();
    const char* start = p_;
    const bool negative = p_ != end_ && *p_ == '-';
    if (negative) ++p_;
    const char* digits = p_;
    while (p_ != end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    if (p_ == digits || (*digits == '0' && p_ - digits > 1)) return false;
    const char* int_end = p_;
    const bool fraction = p_ != end_ && *p_ == '.';
    if (fraction) {
      ++p_;
      const char* frac = p_;
      while (p_ != end_ && *p_ >= '0' && *p_ <= '9') ++p_;
      if (p_ == frac) return false;
    }
    if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) return false;
    if (p_ - start > 18) return false;
    // "-0" and integral fractions such as 404.0 are unsigned integers to the reader: leave them
    // to it.
    if (fraction || (negative && int_end - digits == 1 && *digits == '0')) {
      return status == nullptr;
    }
    if (status != nullptr) {
      status->present = true;
      status->value = 0;
      if (!negative) {
        for (const char* d = digits; d != int_end; ++d) {
          status->value = status->value * 10 + static_cast<uint64_t>(*d - '0');
        }
      }
    }
    return true;
  }

  // The members of an object whose '{' was consumed, through to its '}'. `member` reads the
  // value of each key and returns false to give up.
  template <typename F>
  bool Members(F&& member) {
    if (Consume('}')) return true;
    for (;;) {
      std::string_view key;
      if (!String(&key, false) || !Consume(':') || !member(key)) return false;
      if (Consume('}')) return true;
      if (!Consume(',')) return false;
    }
  }

  bool SkipValue(int depth) {
    if (depth > kMaxDepth) return false;
    SkipSpace();
    if (p_ == end_) return false;
    switch (*p_) {
      case '{':
        ++p_;
        return Members([&](std::string_view) { return SkipValue(depth + 1); });
      case '[':
        ++p_;
        if (Consume(']')) return true;
        for (;;) {
          if (!SkipValue(depth + 1)) return false;
          if (Consume(']')) return true;
          if (!Consume(',')) return false;
        }
      case '"':
        return String(nullptr, true);
      case 't':
        return Literal("true");
      case 'f':
        return Literal("false");
      case 'n':
        return Literal("null");
      default:
        return Number(nullptr);
    }
  }

  // A status value: an unsigned integer, or anything else (read as 0).
  bool StatusValue(Status* status) {
    SkipSpace();
    if (p_ != end_ && (*p_ == '-' || (*p_ >= '0' && *p_ <= '9'))) return Number(status);
    status->present = true;
    status->value = 0;
    return SkipValue(2);
  }

  // The status member of an action object whose '{' was consumed.
  bool ActionStatus(Status* status) {
    return Members([&](std::string_view key) {
      if (key != "status") return SkipValue(3);
      if (status->present) return false;
      return StatusValue(status);
    });
  }

  // The items array (at '['), counted as the reader counts them.
  bool Items(BulkTally* tally) {
    Consume('[');
    bool stopped = false;
    const auto count = [&](uint64_t status) { CountItem(status, &stopped, tally); };
    if (Consume(']')) return true;
    // The text of the last item that is an object, and its status: an object reads the same
    // wherever it stands, and answers often repeat one item text for every document.
    std::string_view last;
    uint64_t last_status = 0;
    for (;;) {
      SkipSpace();
      if (!last.empty() && static_cast<size_t>(end_ - p_) >= last.size() &&
          std::memcmp(p_, last.data(), last.size()) == 0) {
        p_ += last.size();
        count(last_status);
      } else if (Peek('{')) {
        const char* start = p_;
        ++p_;
        Status own;     // the item's own status member
        Status action;  // the status of its only member, when that is an object
        int members = 0;
        const bool ok = Members([&](std::string_view key) {
          ++members;
          if (key == "status") {
            if (own.present) return false;
            return StatusValue(&own);
          }
          if (members == 1 && Peek('{')) {
            ++p_;
            return ActionStatus(&action);
          }
          return SkipValue(2);
        });
        // Two members without a status of the item's own may be one repeated key to the reader.
        if (!ok || (!own.present && members > 1)) return false;
        last_status = own.present ? own.value : action.value;
        last = std::string_view(start, static_cast<size_t>(p_ - start));
        count(last_status);
      } else {
        if (!SkipValue(1)) return false;
        count(0);
      }
      if (Consume(']')) return true;
      if (!Consume(',')) return false;
    }
  }

  const char* p_;
  const char* end_;
};

}  // namespace

BulkTally ReadBulkAnswerJson(std::string_view body) {
  BulkTally tally;
  Json::CharReaderBuilder builder;
  builder["collectComments"] = false;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value root;
  std::string errors;
  if (!reader->parse(body.data(), body.data() + body.size(), &root, &errors)) {
    tally.error = "answer is not JSON: " + errors;
    return tally;
  }
  if (!root.isObject()) {
    tally.error = "answer is not a JSON object";
    return tally;
  }
  tally.parsed = true;
  const Json::Value& failed = root["errors"];
  const Json::Value& items = root["items"];
  bool stopped = false;
  if (items.isArray()) {
    for (const Json::Value& item : items) CountItem(StatusOf(item), &stopped, &tally);
  }
  Conclude(failed.isBool() && failed.asBool(), items.isArray(), &tally);
  return tally;
}

bool ScanBulkAnswer(std::string_view body, BulkTally* tally) {
  return AnswerScanner(body).Scan(tally);
}

BulkTally ReadBulkAnswer(std::string_view body) {
  BulkTally tally;
  if (ScanBulkAnswer(body, &tally)) return tally;
  return ReadBulkAnswerJson(body);
}

}  // namespace kyv::infra::log
