#include "platform/log_renderer/message_layout.h"

#include <algorithm>
#include <memory>

#include "platform/log_renderer/elastic_search_writer.h"

using google::protobuf::Descriptor;
using google::protobuf::EnumDescriptor;
using google::protobuf::FieldDescriptor;

namespace {

// Enum number ranges up to this size are looked up by position.
constexpr int64_t kDenseRange = 4096;

std::string Quoted(const std::string& text) {
  std::string out = "\"";
  ElasticSearchWriter::AppendEscaped(&out, text);
  out.push_back('"');
  return out;
}

ValueKind KindOf(const FieldDescriptor* field) {
  switch (field->cpp_type()) {
    case FieldDescriptor::CPPTYPE_INT32: return ValueKind::kInt32;
    case FieldDescriptor::CPPTYPE_INT64: return ValueKind::kInt64;
    case FieldDescriptor::CPPTYPE_UINT32: return ValueKind::kUInt32;
    case FieldDescriptor::CPPTYPE_UINT64: return ValueKind::kUInt64;
    case FieldDescriptor::CPPTYPE_DOUBLE: return ValueKind::kDouble;
    case FieldDescriptor::CPPTYPE_FLOAT: return ValueKind::kFloat;
    case FieldDescriptor::CPPTYPE_BOOL: return ValueKind::kBool;
    case FieldDescriptor::CPPTYPE_ENUM: return ValueKind::kEnum;
    case FieldDescriptor::CPPTYPE_STRING:
      return field->type() == FieldDescriptor::TYPE_BYTES ? ValueKind::kBytes
                                                          : ValueKind::kString;
    case FieldDescriptor::CPPTYPE_MESSAGE: return ValueKind::kMessage;
  }
  return ValueKind::kMessage;
}

template <typename Layout, typename Type>
const Layout& Cached(const Type* type) {
  thread_local std::unordered_map<const Type*, std::unique_ptr<Layout>> cache;
  std::unique_ptr<Layout>& slot = cache[type];
  if (slot == nullptr) slot = std::make_unique<Layout>(type);
  return *slot;
}

}  // namespace

FieldLayout::FieldLayout(const FieldDescriptor* field)
    : descriptor(field),
      key(Quoted(field->is_extension() ? field->full_name() : field->name()) + ":"),
      kind(KindOf(field)) {
  if (kind == ValueKind::kEnum) enum_layout = &EnumLayout::Of(field->enum_type());
}

const MessageLayout& FieldLayout::message() const {
  if (message_ == nullptr) message_ = &MessageLayout::Of(descriptor->message_type());
  return *message_;
}

const EnumLayout& EnumLayout::Of(const EnumDescriptor* type) {
  return Cached<EnumLayout>(type);
}

EnumLayout::EnumLayout(const EnumDescriptor* type) {
  int low = 0;
  int high = -1;
  for (int i = 0; i < type->value_count(); ++i) {
    const auto* value = type->value(i);
    // The first value of a number names it, as FindValueByNumber answers for aliases.
    if (type->FindValueByNumber(value->number()) != value) continue;
    names_.emplace(value->number(), Quoted(value->name()));
    if (names_.size() == 1) low = high = value->number();
    low = std::min(low, value->number());
    high = std::max(high, value->number());
  }
  if (!names_.empty() && int64_t{high} - low < kDenseRange) {
    first_ = low;
    dense_.assign(static_cast<size_t>(int64_t{high} - low + 1), nullptr);
    for (const auto& [number, name] : names_) dense_[static_cast<size_t>(number - low)] = &name;
  }
}

const std::string* EnumLayout::Find(int number) const {
  if (!dense_.empty()) {
    const int64_t at = int64_t{number} - first_;
    return at >= 0 && at < static_cast<int64_t>(dense_.size()) ? dense_[static_cast<size_t>(at)]
                                                              : nullptr;
  }
  const auto it = names_.find(number);
  return it == names_.end() ? nullptr : &it->second;
}

const MessageLayout& MessageLayout::Of(const Descriptor* type) {
  return Cached<MessageLayout>(type);
}

MessageLayout::MessageLayout(const Descriptor* type) {
  fields_.reserve(static_cast<size_t>(type->field_count()));
  for (int i = 0; i < type->field_count(); ++i) fields_.emplace_back(type->field(i));
}
