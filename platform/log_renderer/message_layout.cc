/*
 * Builds the precomputed data ESRenderer writes with, once per thread and per protobuf type. Each
 * MessageLayout holds a FieldLayout per field, with its quoted key, value kind and wire type, and
 * each EnumLayout holds quoted value names. Cached creates layouts on first use and keeps them for
 * the thread's lifetime, so references to them stay valid. Each MessageLayout also decides once
 * whether its type may be rendered from serialized bytes.
 */
#include "platform/log_renderer/message_layout.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include "platform/log_renderer/elastic_search_writer.h"

using google::protobuf::Descriptor;
using google::protobuf::EnumDescriptor;
using google::protobuf::FieldDescriptor;

namespace {

// Enum number ranges up to this size are looked up by position (cipher suites span 16 bits).
constexpr int64_t kDenseRange = 65536;
// Fields numbered below this are looked up by position.
constexpr int kDenseNumbers = 1024;

// These are the protobuf wire types: 0 varint, 1 64-bit, 2 length-delimited, 3 start of group, 5
// 32-bit. Every varint-encoded type falls to the default.
uint32_t WireTypeOf(FieldDescriptor::Type type) {
  switch (type) {
    case FieldDescriptor::TYPE_DOUBLE:
    case FieldDescriptor::TYPE_FIXED64:
    case FieldDescriptor::TYPE_SFIXED64:
      return 1;
    case FieldDescriptor::TYPE_FLOAT:
    case FieldDescriptor::TYPE_FIXED32:
    case FieldDescriptor::TYPE_SFIXED32:
      return 5;
    case FieldDescriptor::TYPE_STRING:
    case FieldDescriptor::TYPE_BYTES:
    case FieldDescriptor::TYPE_MESSAGE:
      return 2;
    case FieldDescriptor::TYPE_GROUP:
      return 3;
    default:
      return 0;
  }
}

// Whether `type` and the message types it holds can be written from their serialized form (see
// MessageLayout::walkable). `seen` breaks cycles of recursive types.
bool Walkable(const Descriptor* type, std::unordered_map<const Descriptor*, bool>* seen) {
  const auto known = seen->find(type);
  if (known != seen->end()) return known->second;
  (*seen)[type] = true;  // assumed while its fields are looked at
  // Extension ranges are refused because extensions have no place in the layout's by-number
  // lookup.
  bool ok = type->file()->syntax() == google::protobuf::FileDescriptor::SYNTAX_PROTO2 &&
            type->extension_range_count() == 0;
  for (int i = 0; ok && i < type->field_count(); ++i) {
    const FieldDescriptor* field = type->field(i);
    if (field->is_map() || field->type() == FieldDescriptor::TYPE_GROUP) {
      ok = false;
    } else if (field->type() == FieldDescriptor::TYPE_ENUM) {
      // The enum must be proto2 as well. A closed enum's unknown values are kept as unknown
      // fields, so the message's field never holds them.
      ok = field->enum_type()->file()->syntax() ==
           google::protobuf::FileDescriptor::SYNTAX_PROTO2;
    } else if (field->type() == FieldDescriptor::TYPE_MESSAGE) {
      ok = Walkable(field->message_type(), seen);
    }
  }
  (*seen)[type] = ok;
  return ok;
}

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
  // Reached only for a cpp_type outside the cases above.
  return ValueKind::kMessage;
}

template <typename Layout, typename Type>
const Layout& Cached(const Type* type) {
  // Documents mostly come one type after another: the last type found is checked first.
  thread_local const Type* last_type = nullptr;
  thread_local const Layout* last_layout = nullptr;
  // The same type asked again skips the hash lookup.
  if (type == last_type) return *last_layout;
  thread_local std::unordered_map<const Type*, std::unique_ptr<Layout>> cache;
  std::unique_ptr<Layout>& slot = cache[type];
  // unique_ptr keeps each layout at a fixed address while the map rehashes, and entries are never
  // removed. Returned references and last_layout therefore stay valid.
  if (slot == nullptr) slot = std::make_unique<Layout>(type);
  last_type = type;
  last_layout = slot.get();
  return *slot;
}

}  // namespace

FieldLayout::FieldLayout(const FieldDescriptor* field)
    : descriptor(field),
      index(field->index()),
      key(Quoted(field->is_extension() ? field->full_name() : field->name()) + ":"),
      kind(KindOf(field)),
      type(field->type()),
      packable(field->is_packable()),
      wire_type(WireTypeOf(field->type())) {
  if (kind == ValueKind::kEnum) enum_layout = &EnumLayout::Of(field->enum_type());
  static_assert(kKeyBlock >= 1 + ElasticSearchWriter::kBlock, "a block from key_block + 1");
  // A key short enough gets a ","+key copy, so WalkFields writes comma and key as one block. A
  // longer key leaves comma_key_size at its default and is written in two steps.
  if (1 + key.size() <= ElasticSearchWriter::kBlock) {
    key_block[0] = ',';
    std::memcpy(key_block + 1, key.data(), key.size());
    comma_key_size = 1 + key.size();
  }
}

double FieldLayout::Floating(uint64_t raw) const {
  // A float's 32 bits sit in the low half of raw; a double uses all 64.
  if (type == FieldDescriptor::TYPE_FLOAT) {
    const auto bits = static_cast<uint32_t>(raw);
    float value;
    std::memcpy(&value, &bits, sizeof(value));
    return value;
  }
  double value;
  std::memcpy(&value, &raw, sizeof(value));
  return value;
}

const MessageLayout& FieldLayout::message() const {
  // The nested layout is looked up lazily. Building it in the constructor would, for a recursive
  // type, reenter the cache slot still being filled.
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
    Name name{Quoted(value->name()), {}};
    name.block = name.text;
    // The name is padded with zero bytes to at least one writer block, so a whole block can be
    // read from its start whatever the name's length.
    name.block.resize(std::max(name.block.size(), ElasticSearchWriter::kBlock), '\0');
    names_.emplace(value->number(), std::move(name));
    // The first kept value seeds low and high, so an enum of only negative numbers does not keep
    // the initial 0.
    if (names_.size() == 1) low = high = value->number();
    low = std::min(low, value->number());
    high = std::max(high, value->number());
  }
  // 64-bit arithmetic keeps high - low from overflowing int. For example, values 5 to 9 give
  // first_ 5 and five slots, and FindName(7) reads slot 2.
  if (!names_.empty() && int64_t{high} - low < kDenseRange) {
    first_ = low;
    dense_.assign(static_cast<size_t>(int64_t{high} - low + 1), nullptr);
    // The slots point into names_, which is not changed after this; gaps between numbers stay
    // null.
    for (const auto& [number, name] : names_) dense_[static_cast<size_t>(number - low)] = &name;
  }
}

const EnumLayout::Name* EnumLayout::FindName(int number) const {
  if (!dense_.empty()) {
    // A number outside the dense span returns null without consulting names_.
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
  for (const FieldLayout& field : fields_) {
    const int number = field.descriptor->number();
    // A number below 1024 indexes the vector directly; for example, field 5 grows by_number_ to 6
    // slots. Larger numbers go to sparse_.
    if (number < kDenseNumbers) {
      if (by_number_.size() <= static_cast<size_t>(number)) by_number_.resize(number + 1);
      by_number_[static_cast<size_t>(number)] = &field;
    } else {
      sparse_[static_cast<uint64_t>(number)] = &field;
    }
  }
  // Each layout uses a fresh map, so the walkability of nested types is worked out again rather
  // than shared between layouts.
  std::unordered_map<const Descriptor*, bool> seen;
  walkable_ = Walkable(type, &seen);
}
