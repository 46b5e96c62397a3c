/*
 * Builds JSON values in memory, writes them as text, and converts protobuf messages and Value
 * trees into them. A JsonValue is tagged by kind_, and only the fields of that kind matter.
 * Objects keep their members in a vector in insertion order, so output order follows the order of
 * Set calls. Dump calls the recursive Write, and every string and key is escaped only then, by
 * AppendEscaped.
 */
#include "tools/corvel_cli/json.h"

#include <google/protobuf/descriptor.h>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <map>

#include "platform/common/base64.h"

using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::Reflection;

// The search is linear and a replaced key keeps its first position, so Set("a",1), Set("b",2),
// Set("a",3) writes {"a":3,"b":2}.
JsonValue& JsonValue::Set(const std::string& key, JsonValue value) {
  for (auto& m : members_) {
    if (m.first == key) {
      m.second = std::move(value);
      return m.second;
    }
  }
  members_.emplace_back(key, std::move(value));
  return members_.back().second;
}

const JsonValue* JsonValue::Find(const std::string& key) const {
  for (const auto& m : members_) {
    if (m.first == key) return &m.second;
  }
  return nullptr;
}

JsonValue& JsonValue::Add(JsonValue value) {
  items_.push_back(std::move(value));
  return items_.back();
}

std::string JsonValue::Dump(bool pretty) const {
  std::string out;
  Write(&out, pretty, 0);
  if (pretty) out += "\n";
  return out;
}

namespace {

// Writes only when pretty: a newline, then two spaces per level, so depth 2 adds four spaces.
// Compact output gets nothing here, so elements follow the comma directly.
void Indent(std::string* out, bool pretty, int depth) {
  if (!pretty) return;
  out->push_back('\n');
  out->append(static_cast<size_t>(depth) * 2, ' ');
}

// NaN and the infinities have no JSON number form, so they become quoted strings, as in protobuf's
// JSON mapping. std::to_chars without a format gives the shortest text that reads back as the same
// double.
std::string DoubleText(double d) {
  if (std::isnan(d)) return "\"NaN\"";
  if (std::isinf(d)) return d > 0 ? "\"Infinity\"" : "\"-Infinity\"";
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof(buf), d);
  return std::string(buf, r.ptr);
}

void AppendEscaped(const std::string& s, std::string* out) {
  static const char kHex[] = "0123456789abcdef";
  auto unicode = [&](uint32_t cp) {
    out->append("\\u");
    for (int shift = 12; shift >= 0; shift -= 4) out->push_back(kHex[(cp >> shift) & 0xF]);
  };
  out->push_back('"');
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const size_t n = s.size();
  for (size_t i = 0; i < n;) {
    const unsigned char b = p[i];
    if (b < 0x80) {
      switch (b) {
        case '"': out->append("\\\""); break;
        case '\\': out->append("\\\\"); break;
        case '\n': out->append("\\n"); break;
        case '\r': out->append("\\r"); break;
        case '\t': out->append("\\t"); break;
        case '\b': out->append("\\b"); break;
        case '\f': out->append("\\f"); break;
        default:
          if (b < 0x20 || b == 0x7F) {
            unicode(b);
          } else {
            out->push_back(static_cast<char>(b));
          }
      }
      ++i;
      continue;
    }
    // A well-formed multi-byte sequence passes as it is unless it is a C1 control, a bidi
    // control or a line separator (written as \u escapes: the same text, safe on a terminal);
    // a byte that is not UTF-8 becomes U+FFFD.
    size_t len = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC2 ? 2 : 0;
    // These are the payload bits of the lead byte: five for a two-byte sequence, four for three
    // bytes, three for four bytes.
    uint32_t cp = len == 2 ? b & 0x1F : len == 3 ? b & 0x0F : b & 0x07;
    // Fails for a byte below 0xC2 (a continuation byte or an overlong two-byte lead), for a
    // sequence cut short by the end of s, or for a lead above 0xF4.
    bool ok = len != 0 && i + len <= n && b <= 0xF4;
    // Each continuation byte must be 10xxxxxx and adds six bits: C3 A9 gives (0x03 << 6) | 0x29 =
    // 0xE9.
    for (size_t k = 1; ok && k < len; ++k) {
      ok = (p[i + k] & 0xC0) == 0x80;
      cp = (cp << 6) | (p[i + k] & 0x3F);
    }
    // Rejects overlong three- and four-byte forms, values past U+10FFFF and surrogates. For
    // example, E0 80 AF decodes to 0x2F, which is below 0x800, so it is refused.
    if (ok) {
      ok = !(len == 3 && cp < 0x800) && !(len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) &&
           !(cp >= 0xD800 && cp <= 0xDFFF);
    }
    // Only the lead byte is consumed. The bytes after it are then tried as lead bytes, so each
    // stray continuation byte gets its own U+FFFD.
    if (!ok) {
      out->append("\\ufffd");
      ++i;
      continue;
    }
    // A valid multi-byte sequence is at least U+0080, so cp <= 0x9F selects just the C1 controls.
    if (cp <= 0x9F || cp == 0x061C || cp == 0x200E || cp == 0x200F ||
        (cp >= 0x2028 && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069)) {
      unicode(cp);
    } else {
      out->append(s, i, len);
    }
    i += len;
  }
  out->push_back('"');
}

}  // namespace

std::string JsonQuote(const std::string& s) {
  std::string out;
  AppendEscaped(s, &out);
  return out;
}

// Containers recurse at depth + 1 and close at their own depth: pretty [1,2] at depth 0 gives "[\n
// 1,\n  2\n]". An empty container stays "[]" or "{}" even when pretty.
void JsonValue::Write(std::string* out, bool pretty, int depth) const {
  switch (kind_) {
    case Kind::kNull:
      out->append("null");
      return;
    case Kind::kBool:
      out->append(bool_ ? "true" : "false");
      return;
    case Kind::kInt:
      out->append(std::to_string(int_));
      return;
    case Kind::kUint:
      out->append(std::to_string(uint_));
      return;
    case Kind::kDouble:
      out->append(DoubleText(double_));
      return;
    case Kind::kString:
      AppendEscaped(string_, out);
      return;
    case Kind::kArray:
      if (items_.empty()) {
        out->append("[]");
        return;
      }
      out->push_back('[');
      for (size_t i = 0; i < items_.size(); ++i) {
        if (i > 0) out->push_back(',');
        Indent(out, pretty, depth + 1);
        items_[i].Write(out, pretty, depth + 1);
      }
      Indent(out, pretty, depth);
      out->push_back(']');
      return;
    case Kind::kObject:
      if (members_.empty()) {
        out->append("{}");
        return;
      }
      out->push_back('{');
      for (size_t i = 0; i < members_.size(); ++i) {
        if (i > 0) out->push_back(',');
        Indent(out, pretty, depth + 1);
        AppendEscaped(members_[i].first, out);
        out->append(pretty ? ": " : ":");
        members_[i].second.Write(out, pretty, depth + 1);
      }
      Indent(out, pretty, depth);
      out->push_back('}');
      return;
  }
}

namespace {

// Index -1 reads a singular field; any other index reads that element of a repeated field. 32-bit
// integers and float widen to the 64-bit and double kinds, so they print through the same paths.
JsonValue FieldValue(const Message& m, const FieldDescriptor* f, int index) {
  const Reflection* r = m.GetReflection();
  const bool rep = index >= 0;
  switch (f->cpp_type()) {
    case FieldDescriptor::CPPTYPE_INT32:
      return static_cast<int64_t>(rep ? r->GetRepeatedInt32(m, f, index) : r->GetInt32(m, f));
    case FieldDescriptor::CPPTYPE_INT64:
      return static_cast<int64_t>(rep ? r->GetRepeatedInt64(m, f, index) : r->GetInt64(m, f));
    case FieldDescriptor::CPPTYPE_UINT32:
      return static_cast<uint64_t>(rep ? r->GetRepeatedUInt32(m, f, index) : r->GetUInt32(m, f));
    case FieldDescriptor::CPPTYPE_UINT64:
      return static_cast<uint64_t>(rep ? r->GetRepeatedUInt64(m, f, index) : r->GetUInt64(m, f));
    case FieldDescriptor::CPPTYPE_DOUBLE:
      return rep ? r->GetRepeatedDouble(m, f, index) : r->GetDouble(m, f);
    case FieldDescriptor::CPPTYPE_FLOAT:
      return static_cast<double>(rep ? r->GetRepeatedFloat(m, f, index) : r->GetFloat(m, f));
    case FieldDescriptor::CPPTYPE_BOOL:
      return rep ? r->GetRepeatedBool(m, f, index) : r->GetBool(m, f);
    case FieldDescriptor::CPPTYPE_ENUM: {
      // A number the enum type does not define has no name, so it is written as an integer.
      const int number = rep ? r->GetRepeatedEnumValue(m, f, index) : r->GetEnumValue(m, f);
      const auto* v = f->enum_type()->FindValueByNumber(number);
      if (v == nullptr) return static_cast<int64_t>(number);
      return v->name();
    }
    case FieldDescriptor::CPPTYPE_STRING: {
      std::string s = rep ? r->GetRepeatedString(m, f, index) : r->GetString(m, f);
      if (f->type() == FieldDescriptor::TYPE_BYTES) return kyv::Base64Encode(s);
      return s;
    }
    case FieldDescriptor::CPPTYPE_MESSAGE:
      return ProtoToJson(rep ? r->GetRepeatedMessage(m, f, index) : r->GetMessage(m, f));
  }
  return JsonValue();
}

}  // namespace

// Fields are visited in declaration order and Set appends, so keys follow the schema's order. A
// forced field that is unset reads its default through the getter, so an unset forced bool prints
// false.
JsonValue ProtoToJson(const Message& m, const std::set<std::string>& always) {
  JsonValue out = JsonValue::Object();
  const auto* d = m.GetDescriptor();
  const Reflection* r = m.GetReflection();
  for (int i = 0; i < d->field_count(); ++i) {
    const FieldDescriptor* f = d->field(i);
    const bool forced = always.count(f->name()) != 0;
    if (f->is_repeated()) {
      const int n = r->FieldSize(m, f);
      if (n == 0 && !forced) continue;
      JsonValue list = JsonValue::Array();
      for (int k = 0; k < n; ++k) list.Add(FieldValue(m, f, k));
      out.Set(f->name(), std::move(list));
      continue;
    }
    // For a field without explicit presence, HasField is false at its default value, so such a
    // field is left out unless forced.
    if (!r->HasField(m, f) && !forced) continue;
    out.Set(f->name(), FieldValue(m, f, -1));
  }
  return out;
}

JsonValue ValueToJson(const google::protobuf::Value& v) {
  switch (v.kind_case()) {
    case google::protobuf::Value::kNullValue:
    case google::protobuf::Value::KIND_NOT_SET:
      return JsonValue();
    case google::protobuf::Value::kBoolValue:
      return v.bool_value();
    case google::protobuf::Value::kNumberValue: {
      const double d = v.number_value();
      // Whole values up to 2^53 in magnitude are exact in a double and print as integers: 3.0
      // gives 3, while 2.5 and 1e300 stay doubles.
      if (std::trunc(d) == d && std::fabs(d) <= 9007199254740992.0) {
        return static_cast<int64_t>(d);
      }
      return d;
    }
    case google::protobuf::Value::kStringValue:
      return v.string_value();
    case google::protobuf::Value::kListValue: {
      JsonValue list = JsonValue::Array();
      for (const auto& item : v.list_value().values()) list.Add(ValueToJson(item));
      return list;
    }
    case google::protobuf::Value::kStructValue: {
      // Map order is arbitrary: keys sorted, so that the output is stable.
      std::map<std::string, const google::protobuf::Value*> fields;
      for (const auto& [key, item] : v.struct_value().fields()) fields[key] = &item;
      JsonValue obj = JsonValue::Object();
      for (const auto& [key, item] : fields) obj.Set(key, ValueToJson(*item));
      return obj;
    }
  }
  return JsonValue();
}
