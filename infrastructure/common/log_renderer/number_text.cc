#include "infrastructure/common/log_renderer/number_text.h"

#include <charconv>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/log_renderer/message_layout.h"

namespace kyv::infra::log {

namespace {

using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::Reflection;

template <typename T>
void AppendNumber(T value, std::string* out) {
  char text[24];
  const auto end = std::to_chars(text, text + sizeof(text) - 1, value).ptr;
  *end = ' ';
  out->append(text, static_cast<size_t>(end + 1 - text));
}

bool EndsWith(const std::string& s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(),
                                                suffix.data(), suffix.size()) == 0;
}

// The fields of a message type that the text holds, in declaration order.
const std::vector<const FieldDescriptor*>& NumberFieldsOf(
    const google::protobuf::Descriptor* type) {
  thread_local const google::protobuf::Descriptor* last_type = nullptr;
  thread_local const std::vector<const FieldDescriptor*>* last_fields = nullptr;
  if (type == last_type) return *last_fields;
  thread_local std::unordered_map<const google::protobuf::Descriptor*,
                                  std::vector<const FieldDescriptor*>>
      cache;
  last_type = type;
  const auto found = cache.find(type);
  if (found != cache.end()) {
    last_fields = &found->second;
    return found->second;
  }
  std::vector<const FieldDescriptor*>& fields = cache[type];
  last_fields = &fields;
  for (int i = 0; i < type->field_count(); ++i) {
    const FieldDescriptor* field = type->field(i);
    const std::string& name = field->name();
    if (EndsWith(name, "_timestamp") || EndsWith(name, "_ip") || EndsWith(name, "_ips")) continue;
    const FieldDescriptor::CppType t = field->cpp_type();
    if (t == FieldDescriptor::CPPTYPE_INT32 || t == FieldDescriptor::CPPTYPE_UINT32 ||
        t == FieldDescriptor::CPPTYPE_UINT64) {
      fields.push_back(field);
    }
  }
  return fields;
}

template <typename T>
void AppendValues(const Message& message, const Reflection& r, const FieldDescriptor* field,
                  T (Reflection::*get)(const Message&, const FieldDescriptor*) const,
                  T (Reflection::*get_repeated)(const Message&, const FieldDescriptor*, int)
                      const,
                  std::string* out) {
  if (!field->is_repeated()) {
    AppendNumber((r.*get)(message, field), out);
    return;
  }
  const int n = r.FieldSize(message, field);
  for (int i = 0; i < n; ++i) AppendNumber((r.*get_repeated)(message, field, i), out);
}

// One value of a field of the text, from its wire bits.
void AppendRaw(const FieldLayout& field, uint64_t raw, std::string* out) {
  switch (field.kind) {
    case ValueKind::kInt32:
      AppendNumber(static_cast<int32_t>(field.Signed(raw)), out);
      break;
    case ValueKind::kUInt32:
      AppendNumber(static_cast<uint32_t>(field.Unsigned(raw)), out);
      break;
    default:
      AppendNumber(field.Unsigned(raw), out);
      break;
  }
}

// The value of an unset singular field of the text.
void AppendDefault(const FieldDescriptor* field, std::string* out) {
  switch (field->cpp_type()) {
    case FieldDescriptor::CPPTYPE_INT32:
      AppendNumber(field->default_value_int32(), out);
      break;
    case FieldDescriptor::CPPTYPE_UINT32:
      AppendNumber(field->default_value_uint32(), out);
      break;
    default:
      AppendNumber(field->default_value_uint64(), out);
      break;
  }
}

// The values of the text's fields as read from a serialized message, by field index.
struct Values {
  std::vector<uint64_t> singular;
  std::vector<uint8_t> present;
  std::vector<std::pair<int, uint64_t>> repeated;  // (field index, value), in order
};

// Reads the top level of `serialized` into `values`; false when it is not a serialized message.
bool ReadValues(const MessageLayout& layout, int field_count, std::string_view serialized,
                Values* values) {
  values->singular.assign(static_cast<size_t>(field_count), 0);
  values->present.assign(static_cast<size_t>(field_count), 0);
  values->repeated.clear();
  wire::Reader in(serialized);
  while (!in.done()) {
    const uint64_t tag = in.Varint();
    const auto wire_type = static_cast<uint32_t>(tag & 7);
    const FieldLayout* field = layout.by_number(tag >> 3);
    if (field == nullptr || !field->accepts(wire_type) ||
        (field->kind != ValueKind::kInt32 && field->kind != ValueKind::kUInt32 &&
         field->kind != ValueKind::kUInt64)) {
      in.Skip(wire_type);
      continue;
    }
    const int index = field->descriptor->index();
    if (wire_type == wire::kLengthDelimited) {  // packed
      wire::Reader packed(in.Bytes());
      while (!packed.done()) values->repeated.emplace_back(index, field->ReadRaw(packed));
      if (!packed.ok()) return false;
    } else if (field->descriptor->is_repeated()) {
      values->repeated.emplace_back(index, field->ReadRaw(in));
    } else {
      values->singular[static_cast<size_t>(index)] = field->ReadRaw(in);
      values->present[static_cast<size_t>(index)] = 1;
    }
  }
  return in.ok();
}

}  // namespace

void AppendNumberText(const Message& message, std::string* out) {
  const Reflection& r = *message.GetReflection();
  for (const FieldDescriptor* field : NumberFieldsOf(message.GetDescriptor())) {
    switch (field->cpp_type()) {
      case FieldDescriptor::CPPTYPE_INT32:
        AppendValues<int32_t>(message, r, field, &Reflection::GetInt32,
                              &Reflection::GetRepeatedInt32, out);
        break;
      case FieldDescriptor::CPPTYPE_UINT32:
        AppendValues<uint32_t>(message, r, field, &Reflection::GetUInt32,
                               &Reflection::GetRepeatedUInt32, out);
        break;
      default:
        AppendValues<uint64_t>(message, r, field, &Reflection::GetUInt64,
                               &Reflection::GetRepeatedUInt64, out);
        break;
    }
  }
}

void AppendNumberText(const Message& message, std::string_view serialized, std::string* out) {
  const google::protobuf::Descriptor* type = message.GetDescriptor();
  const MessageLayout& layout = MessageLayout::Of(type);
  thread_local Values values;
  if (!ReadValues(layout, type->field_count(), serialized, &values)) {
    AppendNumberText(message, out);
    return;
  }
  for (const FieldDescriptor* descriptor : NumberFieldsOf(type)) {
    const FieldLayout& field = layout.field(descriptor->index());
    const auto index = static_cast<size_t>(descriptor->index());
    if (descriptor->is_repeated()) {
      for (const auto& [at, raw] : values.repeated) {
        if (static_cast<size_t>(at) == index) AppendRaw(field, raw, out);
      }
    } else if (values.present[index]) {
      AppendRaw(field, values.singular[index], out);
    } else {
      AppendDefault(descriptor, out);
    }
  }
}

}  // namespace kyv::infra::log
