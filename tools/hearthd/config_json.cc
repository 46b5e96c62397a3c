/*
 * Validates a configuration record twice: once as JSON text before any parser sees it, and once as
 * a parsed message afterwards. ScanBounds first caps the size and nesting depth of the text.
 * Checker then reads the text once against the record type's descriptor. It rejects unknown or
 * repeated fields, values of the wrong kind, whole numbers out of range, unknown enum values and
 * too many values overall. CheckValues walks a parsed message by reflection and checks unknown
 * fields, addresses, prefixes and some numeric ranges before CorvelCheckInput runs. Each check
 * returns the first problem as text led by the dotted field path, or "" when there is none.
 */
#include "tools/hearthd/config_json.h"

#include <arpa/inet.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <set>
#include <string_view>
#include <vector>

#include "controller/vinfra/corvel/corvel_input_limits.h"
#include "platform/svc/tcp/peer_text.h"

namespace {

using google::protobuf::Descriptor;
using google::protobuf::EnumDescriptor;
using google::protobuf::EnumValueDescriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::Reflection;

// At most this much of a key or value the peer sent is quoted back.
constexpr size_t kQuoted = 64;

std::string Quote(std::string_view text) { return "'" + kyv::PeerText(text, kQuoted) + "'"; }

// Size, and depth of arrays and objects with strings skipped: what a parser would have to hold.
std::string ScanBounds(std::string_view json) {
  if (json.size() > kMaxConfigJsonBytes) {
    return "JSON of " + std::to_string(json.size()) + " bytes, over the limit of " +
           std::to_string(kMaxConfigJsonBytes);
  }
  int depth = 0;
  bool in_string = false;
  // Brackets inside strings are not counted, so in {"a":"[[["} the depth reaches only 1. A
  // backslash skips the next character, so an escaped quote does not end the string.
  for (size_t i = 0; i < json.size(); ++i) {
    const char c = json[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > kMaxConfigJsonDepth) {
        return "JSON nested deeper than " + std::to_string(kMaxConfigJsonDepth) + " levels";
      }
    } else if ((c == ']' || c == '}') && depth > 0) {
      // A closer without its opener is a syntax error for the parser below; it never lowers
      // the depth of what follows.
      --depth;
    }
  }
  return "";
}

std::string Join(const std::string& path, const std::string& name) {
  // An empty path gives the bare name: Join("", "b") is "b", and Join("a", "b") is "a.b".
  return path.empty() ? name : path + "." + name;
}

// A strict reader of one JSON object, walking the record type's fields as it goes. Holds
// nothing of the text but the keys and enum names it compares; recursion is bounded by the
// depth scan that runs first.
class Checker {
 public:
  explicit Checker(std::string_view text) : s_(text) {}

  // The whole text must be one object, and only whitespace may follow it. error_ holds the message
  // of the first failure.
  std::string Run(const Descriptor* type) {
    SkipWs();
    if (!Object(type, "")) return error_;
    SkipWs();
    if (pos_ != s_.size()) return Syntax("", "text after the record");
    return "";
  }

 private:
  bool Fail(const std::string& path, const std::string& what) {
    error_ = path.empty() ? what : path + ": " + what;
    return false;
  }
  bool SyntaxFail(const std::string& path, const std::string& what) {
    error_ = Syntax(path, what);
    return false;
  }
  // Syntax messages add the offset where reading stopped, for example "a.b: ':' is expected at
  // offset 12".
  std::string Syntax(const std::string& path, const std::string& what) const {
    const std::string text = what + " at offset " + std::to_string(pos_);
    return path.empty() ? text : path + ": " + text;
  }
  bool CountValue(const std::string& path) {
    // Every object, list, key and scalar counts once, null included. For example, {"a":[1,2]}
    // counts five values.
    if (++values_ <= kMaxConfigJsonValues) return true;
    return Fail(path, "JSON of more than " + std::to_string(kMaxConfigJsonValues) + " values");
  }

  void SkipWs() {
    while (pos_ < s_.size() &&
           (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' || s_[pos_] == '\r')) {
      ++pos_;
    }
  }
  bool Peek(char c) const { return pos_ < s_.size() && s_[pos_] == c; }
  bool Literal(std::string_view word) {
    // substr stops at the end of the text, so a word cut short by the end of the text never
    // matches.
    if (s_.substr(pos_, word.size()) != word) return false;
    pos_ += word.size();
    return true;
  }

  // A string token; its content goes to *out when out is not null.
  bool String(const std::string& path, std::string* out) {
    if (!Peek('"')) return SyntaxFail(path, "a string is expected");
    ++pos_;
    while (pos_ < s_.size()) {
      const auto c = static_cast<unsigned char>(s_[pos_]);
      if (c == '"') {
        ++pos_;
        return true;
      }
      // Raw characters below 0x20 are rejected, because they may appear in a string only as
      // escapes.
      if (c < 0x20) return SyntaxFail(path, "a control character inside a string");
      if (c == '\\') {
        if (!Escape(path, out)) return false;
      } else if (c < 0x80) {
        if (out != nullptr) out->push_back(static_cast<char>(c));
        ++pos_;
      } else {
        uint32_t cp = 0;
        // A byte of 0x80 or above starts a multi-byte sequence. A decoded length of 0 rejects the
        // string; otherwise the sequence is copied unchanged.
        const size_t len = kyv::DecodeUtf8(s_.substr(pos_), &cp);
        if (len == 0) return SyntaxFail(path, "text that is not UTF-8");
        if (out != nullptr) out->append(s_.substr(pos_, len));
        pos_ += len;
      }
    }
    return SyntaxFail(path, "an unterminated string");
  }

  bool Hex4(uint32_t* value) {
    // Requires four hex digits, in either case. On failure, pos_ is not moved.
    if (pos_ + 4 > s_.size()) return false;
    *value = 0;
    for (int i = 0; i < 4; ++i) {
      const char h = s_[pos_ + i];
      const int digit = h >= '0' && h <= '9'   ? h - '0'
                        : h >= 'a' && h <= 'f' ? h - 'a' + 10
                        : h >= 'A' && h <= 'F' ? h - 'A' + 10
                                               : -1;
      if (digit < 0) return false;
      *value = *value * 16 + static_cast<uint32_t>(digit);
    }
    pos_ += 4;
    return true;
  }

  static void AppendUtf8(uint32_t cp, std::string* out) {
    // For example, U+00E9 takes the two-byte branch: 0xc0|(0xe9>>6) is 0xc3, and 0x80|(0xe9&0x3f)
    // is 0xa9.
    if (cp < 0x80) {
      out->push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out->push_back(static_cast<char>(0xc0 | (cp >> 6)));
      out->push_back(static_cast<char>(0x80 | (cp & 0x3f)));
    } else if (cp < 0x10000) {
      out->push_back(static_cast<char>(0xe0 | (cp >> 12)));
      out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
      out->push_back(static_cast<char>(0x80 | (cp & 0x3f)));
    } else {
      out->push_back(static_cast<char>(0xf0 | (cp >> 18)));
      out->push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3f)));
      out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
      out->push_back(static_cast<char>(0x80 | (cp & 0x3f)));
    }
  }

  // At a backslash inside a string.
  bool Escape(const std::string& path, std::string* out) {
    ++pos_;
    if (pos_ >= s_.size()) return SyntaxFail(path, "an unterminated string");
    const char e = s_[pos_++];
    char plain = 0;
    switch (e) {
      case '"': plain = '"'; break;
      case '\\': plain = '\\'; break;
      case '/': plain = '/'; break;
      case 'b': plain = '\b'; break;
      case 'f': plain = '\f'; break;
      case 'n': plain = '\n'; break;
      case 'r': plain = '\r'; break;
      case 't': plain = '\t'; break;
      case 'u': {
        uint32_t cp = 0;
        if (!Hex4(&cp)) return SyntaxFail(path, "a bad \\u escape");
        if (cp >= 0xdc00 && cp <= 0xdfff) return SyntaxFail(path, "a lone surrogate escape");
        if (cp >= 0xd800 && cp <= 0xdbff) {
          uint32_t low = 0;
          if (!Literal("\\u") || !Hex4(&low) || low < 0xdc00 || low > 0xdfff) {
            return SyntaxFail(path, "a lone surrogate escape");
          }
          cp = 0x10000 + ((cp - 0xd800) << 10) + (low - 0xdc00);
        }
        if (out != nullptr) AppendUtf8(cp, out);
        return true;
      }
      default:
        return SyntaxFail(path, "a bad escape");
    }
    if (out != nullptr) out->push_back(plain);
    return true;
  }

  // A number token, returned as its text.
  bool Number(const std::string& path, std::string_view* text) {
    const size_t start = pos_;
    if (Peek('-')) ++pos_;
    auto digits = [&] {
      const size_t from = pos_;
      while (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9') ++pos_;
      return pos_ - from;
    };
    // Only a single leading 0 is allowed. For 01, this reads the 0 and stops, and the caller then
    // fails on the 1 because ',' or '}' is expected.
    if (Peek('0')) {
      ++pos_;
    } else if (digits() == 0) {
      // pos_ moves back so that the error offset points at the start of the value.
      pos_ = start;
      return SyntaxFail(path, "a value is expected");
    }
    if (Peek('.')) {
      ++pos_;
      if (digits() == 0) return SyntaxFail(path, "a bad number");
    }
    if (Peek('e') || Peek('E')) {
      ++pos_;
      if (Peek('+') || Peek('-')) ++pos_;
      if (digits() == 0) return SyntaxFail(path, "a bad number");
    }
    *text = s_.substr(start, pos_ - start);
    return true;
  }

  bool StartsNumber() const {
    return pos_ < s_.size() && (s_[pos_] == '-' || (s_[pos_] >= '0' && s_[pos_] <= '9'));
  }

  static bool IsInteger(std::string_view text) {
    // Accepts an optional minus followed by digits with no leading zero. "1.0" and "1e3" are not
    // whole numbers here, even though their values are.
    size_t i = text.substr(0, 1) == "-" ? 1 : 0;
    if (i >= text.size()) return false;
    if (text[i] == '0' && text.size() > i + 1) return false;
    for (; i < text.size(); ++i) {
      if (text[i] < '0' || text[i] > '9') return false;
    }
    return true;
  }

  // Whether the integer `text` fits the field's type.
  static bool FitsInteger(std::string_view text, FieldDescriptor::CppType type) {
    // strtoll and strtoull need a terminated string, which a view does not guarantee. The text is
    // already known to be a whole number, so copy[0] exists.
    const std::string copy(text);
    errno = 0;
    if (type == FieldDescriptor::CPPTYPE_UINT32 || type == FieldDescriptor::CPPTYPE_UINT64) {
      // strtoull would accept a minus and wrap the value to a large number, so a negative value
      // for an unsigned type is rejected first.
      if (copy[0] == '-') return false;
      const unsigned long long v = std::strtoull(copy.c_str(), nullptr, 10);
      if (errno == ERANGE) return false;
      // For example, 4294967296 parses for both unsigned types but fits only uint64.
      return type == FieldDescriptor::CPPTYPE_UINT64 || v <= std::numeric_limits<uint32_t>::max();
    }
    const long long v = std::strtoll(copy.c_str(), nullptr, 10);
    if (errno == ERANGE) return false;
    return type == FieldDescriptor::CPPTYPE_INT64 ||
           (v >= std::numeric_limits<int32_t>::min() && v <= std::numeric_limits<int32_t>::max());
  }

  bool Object(const Descriptor* type, const std::string& path) {
    // A message-typed value must be an object. {} is accepted and leaves every field unset.
    if (!Peek('{')) return Fail(path, "an object is expected for " + type->name());
    if (!CountValue(path)) return false;
    ++pos_;
    SkipWs();
    if (Peek('}')) {
      ++pos_;
      return true;
    }
    std::set<const FieldDescriptor*> seen;
    while (true) {
      std::string key;
      if (!Peek('"')) return SyntaxFail(path, "a key is expected");
      if (!String(path, &key) || !CountValue(path)) return false;
      const FieldDescriptor* field = nullptr;
      // A key may be either the field's proto name or its JSON name. Both resolve to the same
      // descriptor, so giving a_b and aB together is rejected below as a repetition.
      for (int i = 0; i < type->field_count() && field == nullptr; ++i) {
        const FieldDescriptor* f = type->field(i);
        if (f->name() == key || f->json_name() == key) field = f;
      }
      if (field == nullptr) {
        return Fail(path, "unknown field " + Quote(key) + " of " + type->name());
      }
      const std::string field_path = Join(path, field->name());
      if (!seen.insert(field).second) return Fail(field_path, "given more than once");
      SkipWs();
      if (!Peek(':')) return SyntaxFail(field_path, "':' is expected");
      ++pos_;
      SkipWs();
      if (!FieldValue(field, field_path)) return false;
      SkipWs();
      if (Peek(',')) {
        ++pos_;
        SkipWs();
        // A comma directly before the closing brace is rejected.
        if (Peek('}')) return SyntaxFail(field_path, "a comma after the last field");
        continue;
      }
      if (Peek('}')) {
        ++pos_;
        return true;
      }
      return SyntaxFail(path, "',' or '}' is expected");
    }
  }

  bool FieldValue(const FieldDescriptor* field, const std::string& path) {
    // null is accepted for any field, including map and list fields, and leaves the field unset.
    if (Literal("null")) return CountValue(path);  // the field stays unset
    if (field->is_map()) return Fail(path, "maps are not accepted");
    if (!field->is_repeated()) return Single(field, path);
    if (!Peek('[')) return Fail(path, "a list is expected");
    if (!CountValue(path)) return false;
    ++pos_;
    SkipWs();
    if (Peek(']')) {
      ++pos_;
      return true;
    }
    for (int index = 0;; ++index) {
      const std::string element = path + "[" + std::to_string(index) + "]";
      // List elements may be neither lists nor null, so every element has the field's own type.
      if (Peek('[')) return Fail(element, "a list inside a list");
      if (Peek('n') && Literal("null")) return Fail(element, "null in a list");
      if (!Single(field, element)) return false;
      SkipWs();
      if (Peek(',')) {
        ++pos_;
        SkipWs();
        if (Peek(']')) return SyntaxFail(element, "a comma after the last element");
        continue;
      }
      if (Peek(']')) {
        ++pos_;
        return true;
      }
      return SyntaxFail(element, "',' or ']' is expected");
    }
  }

  // One value of the field's type (an element, for a list).
  bool Single(const FieldDescriptor* field, const std::string& path) {
    switch (field->cpp_type()) {
      case FieldDescriptor::CPPTYPE_MESSAGE:
        return Object(field->message_type(), path);
      case FieldDescriptor::CPPTYPE_STRING:
        if (!Peek('"')) return Fail(path, "a string is expected");
        return String(path, nullptr) && CountValue(path);
      case FieldDescriptor::CPPTYPE_BOOL:
        if (Literal("true") || Literal("false")) return CountValue(path);
        return Fail(path, "true or false is expected");
      case FieldDescriptor::CPPTYPE_ENUM:
        return Enum(field->enum_type(), path);
      case FieldDescriptor::CPPTYPE_DOUBLE:
      case FieldDescriptor::CPPTYPE_FLOAT: {
        // Only the number's syntax is checked, not its range. Words such as NaN fail here because
        // they do not start like a number.
        if (!StartsNumber()) return Fail(path, "a number is expected");
        std::string_view text;
        return Number(path, &text) && CountValue(path);
      }
      // The remaining C++ types are the whole-number ones.
      default:
        return Integer(field, path);
    }
  }

  bool Enum(const EnumDescriptor* type, const std::string& path) {
    // An enum value is given either by its exact value name or by a defined number.
    if (Peek('"')) {
      std::string name;
      if (!String(path, &name)) return false;
      if (type->FindValueByName(name) == nullptr) {
        return Fail(path, Quote(name) + " is not a " + type->name() + " value");
      }
      return CountValue(path);
    }
    if (!StartsNumber()) return Fail(path, "a " + type->name() + " value is expected");
    std::string_view text;
    if (!Number(path, &text)) return false;
    // The lowest long long marks text that is not a whole number or does not fit int32, such as
    // 1.0 or 3000000000. That text is rejected in the same way as an undefined number.
    const long long n = IsInteger(text) && FitsInteger(text, FieldDescriptor::CPPTYPE_INT32)
                            ? std::strtoll(std::string(text).c_str(), nullptr, 10)
                            : std::numeric_limits<long long>::min();
    if (n == std::numeric_limits<long long>::min() ||
        type->FindValueByNumber(static_cast<int>(n)) == nullptr) {
      return Fail(path, std::string(text.substr(0, kQuoted)) + " is not a " + type->name() +
                            " value");
    }
    return CountValue(path);
  }

  bool Integer(const FieldDescriptor* field, const std::string& path) {
    std::string quoted;
    std::string_view text;
    // A whole number may also come quoted, such as "42", and is then checked like a bare number.
    // text views `quoted`, which lives until this function returns.
    if (Peek('"')) {
      if (!String(path, &quoted)) return false;
      text = quoted;
    } else if (!StartsNumber()) {
      return Fail(path, "a whole number is expected");
    } else if (!Number(path, &text)) {
      return false;
    }
    if (!IsInteger(text)) {
      return Fail(path, Quote(text) + " is not a whole number");
    }
    if (!FitsInteger(text, field->cpp_type())) {
      return Fail(path, Quote(text) + " is out of range for " + field->cpp_type_name());
    }
    return CountValue(path);
  }

  // A view of the text being checked, which must outlive the Checker.
  std::string_view s_;
  size_t pos_ = 0;
  size_t values_ = 0;
  std::string error_;
};

// ---------------------------------------------------------------------------------------------
// Values of the parsed record

std::string CheckAddress(const Message& m, const std::string& path) {
  const auto* d = m.GetDescriptor();
  const Reflection* refl = m.GetReflection();
  const std::string addr = refl->GetString(m, d->FindFieldByName("addr"));
  const int type = refl->GetEnumValue(m, d->FindFieldByName("type"));
  // Only type values 0 and 2 are parsed as addresses, as IPv4 and IPv6 respectively. Any other
  // type, and an empty addr, passes.
  if (addr.empty() || (type != 0 && type != 2)) return "";  // a DNS name is bounded as such
  unsigned char buf[16];
  if (inet_pton(type == 0 ? AF_INET : AF_INET6, addr.c_str(), buf) == 1) return "";
  return Join(path, "addr") + ": " + Quote(addr) + " is not an " +
         (type == 0 ? "IPv4" : "IPv6") + " address";
}

std::string CheckPrefix(const Message& m, const std::string& path) {
  const auto* d = m.GetDescriptor();
  const Reflection* refl = m.GetReflection();
  const int mask = refl->GetInt32(m, d->FindFieldByName("mask"));
  const Message& ip = refl->GetMessage(m, d->FindFieldByName("ip_addr"));
  const int type =
      ip.GetReflection()->GetEnumValue(ip, ip.GetDescriptor()->FindFieldByName("type"));
  // Any type other than 0 allows up to 128 bits. A mask of 33 fails for type 0 with "mask: 33 is
  // out of range (0 to 32)" but passes for any other type.
  const int max = type == 0 ? 32 : 128;
  if (mask >= 0 && mask <= max) return "";
  return Join(path, "mask") + ": " + std::to_string(mask) + " is out of range (0 to " +
         std::to_string(max) + ")";
}

// `field` of `m`, when set, within [min, max].
std::string CheckRange(const Message& m, const std::string& path, const char* field, int64_t min,
                       int64_t max) {
  const FieldDescriptor* f = m.GetDescriptor()->FindFieldByName(field);
  // A field that is unset, or that the type does not have, passes.
  if (f == nullptr || !m.GetReflection()->HasField(m, f)) return "";
  // A field that is not int64 is read as int32.
  const int64_t v = f->cpp_type() == FieldDescriptor::CPPTYPE_INT64
                        ? m.GetReflection()->GetInt64(m, f)
                        : m.GetReflection()->GetInt32(m, f);
  if (v >= min && v <= max) return "";
  return Join(path, field) + ": " + std::to_string(v) + " is out of range (" +
         std::to_string(min) + " to " + std::to_string(max) + ")";
}

std::string CheckValues(const Message& m, const std::string& path) {
  const Reflection* refl = m.GetReflection();
  const std::string& type = m.GetDescriptor()->name();
  // Unknown fields are checked first: values stored under field numbers this type does not declare
  // are rejected before any value check.
  if (!refl->GetUnknownFields(m).empty()) {
    return (path.empty() ? type : path) + ": holds a value none of its fields can hold";
  }
  std::string why;
  if (type == "IpAddr") {
    why = CheckAddress(m, path);
  } else if (type == "IpAddrPrefix") {
    why = CheckPrefix(m, path);
  } else if (type == "ServiceEngineGroup") {
    // vSphere's largest VM: 768 vCPUs, 24 TiB of memory (in MB).
    why = CheckRange(m, path, "vcpus_per_se", 1, 768);
    // 24 << 20 is 25165824, which is the limit in MB.
    if (why.empty()) why = CheckRange(m, path, "memory_per_se", 1, int64_t{24} << 20);
  } else if (type == "ImageBuild") {
    why = CheckRange(m, path, "build_no", 0, std::numeric_limits<int32_t>::max());
  }
  if (!why.empty()) return why;
  std::vector<const FieldDescriptor*> fields;
  refl->ListFields(m, &fields);
  // Set message fields, single and repeated, are checked in turn, depth first. The first problem
  // stops the walk, and its path reads like a.b[2].c.
  for (const FieldDescriptor* f : fields) {
    if (f->cpp_type() != FieldDescriptor::CPPTYPE_MESSAGE) continue;
    if (f->is_repeated()) {
      for (int i = 0; i < refl->FieldSize(m, f); ++i) {
        why = CheckValues(refl->GetRepeatedMessage(m, f, i),
                          Join(path, f->name()) + "[" + std::to_string(i) + "]");
        if (!why.empty()) return why;
      }
    } else {
      why = CheckValues(refl->GetMessage(m, f), Join(path, f->name()));
      if (!why.empty()) return why;
    }
  }
  return "";
}

}  // namespace

std::string CheckConfigJson(const std::string& json, const Descriptor* type) {
  std::string why = ScanBounds(json);
  // The bounds scan runs first because Checker recurses once per nesting level. Checker holds a
  // view of json only for the length of this call.
  if (!why.empty()) return why;
  return Checker(json).Run(type);
}

std::string CheckConfigRecord(const Message& record) {
  std::string why = CheckValues(record, "");
  if (!why.empty()) return why;
  // CorvelCheckInput runs only on a record whose structure and values have passed.
  return CorvelCheckInput(record);
}
