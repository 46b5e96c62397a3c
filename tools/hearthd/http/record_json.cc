/*
 * Turns any protobuf message into a JSON object through reflection. RecordJson walks the fields
 * and omits unset ones, while FieldJson converts a single value. Nested messages recurse back
 * through RecordJson.
 */
#include "tools/hearthd/http/record_json.h"

#include <cstdint>
#include <string>

#include "platform/common/base64.h"

namespace kyv::http {

namespace {

using google::protobuf::FieldDescriptor;
using google::protobuf::Message;

// 2^53 is the limit up to which integers are exact in a double, the number type JSON readers
// commonly use.
constexpr int64_t kExact = int64_t{1} << 53;

Json::Value Int64Json(int64_t v) {
  // Within ±2^53 the value stays a JSON number. Beyond that, for example 2^53+1 =
  // 9007199254740993, it is written as a decimal string so no digits are lost.
  if (v >= -kExact && v <= kExact) return Json::Value(static_cast<Json::Int64>(v));
  return Json::Value(std::to_string(v));
}

Json::Value Uint64Json(uint64_t v) {
  if (v <= static_cast<uint64_t>(kExact)) return Json::Value(static_cast<Json::UInt64>(v));
  return Json::Value(std::to_string(v));
}

// index -1 reads a singular field; 0 and above read that element of a repeated field.
Json::Value FieldJson(const Message& m, const FieldDescriptor* f, int index) {
  const auto* r = m.GetReflection();
  const bool rep = index >= 0;
  switch (f->cpp_type()) {
    case FieldDescriptor::CPPTYPE_STRING: {
      const std::string v = rep ? r->GetRepeatedString(m, f, index) : r->GetString(m, f);
      // Bytes fields are base64-encoded, while string fields are written as they are.
      return f->type() == FieldDescriptor::TYPE_BYTES ? Json::Value(kyv::Base64Encode(v)) : Json::Value(v);
    }
    case FieldDescriptor::CPPTYPE_INT32:
      return Json::Value(rep ? r->GetRepeatedInt32(m, f, index) : r->GetInt32(m, f));
    case FieldDescriptor::CPPTYPE_UINT32:
      return Json::Value(rep ? r->GetRepeatedUInt32(m, f, index) : r->GetUInt32(m, f));
    case FieldDescriptor::CPPTYPE_INT64:
      return Int64Json(rep ? r->GetRepeatedInt64(m, f, index) : r->GetInt64(m, f));
    case FieldDescriptor::CPPTYPE_UINT64:
      return Uint64Json(rep ? r->GetRepeatedUInt64(m, f, index) : r->GetUInt64(m, f));
    case FieldDescriptor::CPPTYPE_DOUBLE:
      return Json::Value(rep ? r->GetRepeatedDouble(m, f, index) : r->GetDouble(m, f));
    case FieldDescriptor::CPPTYPE_FLOAT:
      return Json::Value(rep ? r->GetRepeatedFloat(m, f, index) : r->GetFloat(m, f));
    case FieldDescriptor::CPPTYPE_BOOL:
      return Json::Value(rep ? r->GetRepeatedBool(m, f, index) : r->GetBool(m, f));
    case FieldDescriptor::CPPTYPE_ENUM:
      // Enums are written by their value's name, not by their number.
      return Json::Value((rep ? r->GetRepeatedEnum(m, f, index) : r->GetEnum(m, f))->name());
    case FieldDescriptor::CPPTYPE_MESSAGE:
      return RecordJson(rep ? r->GetRepeatedMessage(m, f, index) : r->GetMessage(m, f));
  }
  return Json::Value();
}

}  // namespace

Json::Value RecordJson(const Message& m) {
  Json::Value out(Json::objectValue);
  const auto* d = m.GetDescriptor();
  const auto* r = m.GetReflection();
  for (int i = 0; i < d->field_count(); ++i) {
    const FieldDescriptor* f = d->field(i);
    // An empty repeated field is left out of the object entirely.
    if (f->is_repeated()) {
      const int n = r->FieldSize(m, f);
      if (n == 0) continue;
      Json::Value list(Json::arrayValue);
      for (int k = 0; k < n; ++k) list.append(FieldJson(m, f, k));
      out[f->name()] = std::move(list);
    } else if (r->HasField(m, f)) {
      out[f->name()] = FieldJson(m, f, -1);
    }
  }
  return out;
}

}  // namespace kyv::http
