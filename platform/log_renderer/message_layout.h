// What the renderer needs to know about a message type, worked out once per type: each field's
// key as written in a document, how its values are written and how they are encoded on the wire,
// and the quoted names of enum values. Documents of the same type then cost no escaping of keys
// and no name lookups.
#pragma once

#include <google/protobuf/descriptor.h>

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/log_renderer/wire_reader.h"

class EnumLayout;
class MessageLayout;

// How values of a field are written.
enum class ValueKind : uint8_t {
  kInt32,
  kInt64,
  kUInt32,
  kUInt64,
  kDouble,
  kFloat,
  kBool,
  kEnum,
  kString,
  kBytes,
  kMessage,
};

struct FieldLayout {
  explicit FieldLayout(const google::protobuf::FieldDescriptor* field);

  // The layout of the field's message type (kMessage only), found on first use so that
  // recursive types need no special care.
  const MessageLayout& message() const;

  // True when a value of this field may come with wire type `type` (a repeated number field also
  // packed).
  bool accepts(uint32_t type) const {
    return type == wire_type || (packable && type == wire::kLengthDelimited);
  }

  // One value of a number, enum or bool field, as its wire bits.
  uint64_t ReadRaw(wire::Reader& in) const {
    switch (wire_type) {
      case wire::kFixed64: return in.Fixed64();
      case wire::kFixed32: return in.Fixed32();
      default: return in.Varint();
    }
  }
  // The value of wire bits of a signed integer or enum field, an unsigned integer field, or a
  // floating field.
  int64_t Signed(uint64_t raw) const {
    switch (type) {
      case google::protobuf::FieldDescriptor::TYPE_SINT32: return wire::ZigZag32(raw);
      case google::protobuf::FieldDescriptor::TYPE_SINT64: return wire::ZigZag64(raw);
      case google::protobuf::FieldDescriptor::TYPE_INT64:
      case google::protobuf::FieldDescriptor::TYPE_SFIXED64: return static_cast<int64_t>(raw);
      default: return static_cast<int32_t>(raw);  // int32, sfixed32, enum
    }
  }
  uint64_t Unsigned(uint64_t raw) const {
    return kind == ValueKind::kUInt32 ? static_cast<uint32_t>(raw) : raw;
  }
  double Floating(uint64_t raw) const;

  const google::protobuf::FieldDescriptor* descriptor;
  int index;  // the field's index in its message type (descriptor->index())
  std::string key;  // "name": with the name escaped as a JSON string
  // The key after a comma (",\"name\":") at the start of a zero-padded block, so that the writer
  // copies a block of fixed size (ElasticSearchWriter::RawBlock from key_block, or from
  // key_block + 1 for the key alone); comma_key_size counts the comma and the key, and is 0 when
  // the key is too long for a block.
  static constexpr size_t kKeyBlock = 64;
  char key_block[kKeyBlock] = {};
  size_t comma_key_size = 0;
  ValueKind kind;
  google::protobuf::FieldDescriptor::Type type;
  bool packable;  // a repeated field of numbers, enums or bools
  uint32_t wire_type;
  const EnumLayout* enum_layout = nullptr;  // kEnum only

 private:
  mutable const MessageLayout* message_ = nullptr;
};

// The quoted, escaped names of an enum's values.
class EnumLayout {
 public:
  struct Name {
    std::string text;   // "NAME"
    std::string block;  // the same, zero-padded to a block that the writer copies whole
  };

  // The layout of `type`, built on first use and kept for the life of the thread.
  static const EnumLayout& Of(const google::protobuf::EnumDescriptor* type);

  explicit EnumLayout(const google::protobuf::EnumDescriptor* type);

  // The name of the value `number`, or null when the enum has no such value.
  const Name* FindName(int number) const;
  // "NAME" of the value `number`, or null when the enum has no such value.
  const std::string* Find(int number) const {
    const Name* name = FindName(number);
    return name != nullptr ? &name->text : nullptr;
  }

 private:
  // Values whose numbers fall in a small range are found by position, others by hashing.
  int first_ = 0;
  std::vector<const Name*> dense_;
  std::unordered_map<int, Name> names_;
};

class MessageLayout {
 public:
  // The layout of `type`, built on first use and kept for the life of the thread.
  static const MessageLayout& Of(const google::protobuf::Descriptor* type);

  explicit MessageLayout(const google::protobuf::Descriptor* type);

  // The layout of a field of this type (not an extension), by the field's index.
  const FieldLayout& field(int index) const { return fields_[static_cast<size_t>(index)]; }

  // The layout of the field numbered `number`, or null when the type has no such field.
  const FieldLayout* by_number(uint64_t number) const {
    if (number < by_number_.size()) return by_number_[static_cast<size_t>(number)];
    if (sparse_.empty()) return nullptr;
    const auto it = sparse_.find(number);
    return it == sparse_.end() ? nullptr : it->second;
  }

  // True when a document of this type can be written from the message's serialized form: the
  // type and every message type it holds are proto2 without extensions, maps or groups, and their
  // enums are closed (so that a value that is not in its enum can only be an unknown field).
  bool walkable() const { return walkable_; }

 private:
  std::vector<FieldLayout> fields_;
  std::vector<const FieldLayout*> by_number_;  // fields numbered below kDenseNumbers
  std::unordered_map<uint64_t, const FieldLayout*> sparse_;  // the others
  bool walkable_;
};
