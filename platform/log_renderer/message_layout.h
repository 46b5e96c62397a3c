// What the renderer needs to know about a message type, worked out once per type: each field's
// key as written in a document and how its values are written, and the quoted names of enum
// values. Documents of the same type then cost no escaping of keys and no name lookups.
#pragma once

#include <google/protobuf/descriptor.h>

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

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

  const google::protobuf::FieldDescriptor* descriptor;
  std::string key;  // "name": with the name escaped as a JSON string
  ValueKind kind;
  const EnumLayout* enum_layout = nullptr;  // kEnum only

 private:
  mutable const MessageLayout* message_ = nullptr;
};

// The quoted, escaped names of an enum's values.
class EnumLayout {
 public:
  // The layout of `type`, built on first use and kept for the life of the thread.
  static const EnumLayout& Of(const google::protobuf::EnumDescriptor* type);

  explicit EnumLayout(const google::protobuf::EnumDescriptor* type);

  // "NAME" of the value `number`, or null when the enum has no such value.
  const std::string* Find(int number) const;

 private:
  // Values whose numbers fall in a small range are found by position, others by hashing.
  int first_ = 0;
  std::vector<const std::string*> dense_;
  std::unordered_map<int, std::string> names_;
};

class MessageLayout {
 public:
  // The layout of `type`, built on first use and kept for the life of the thread.
  static const MessageLayout& Of(const google::protobuf::Descriptor* type);

  explicit MessageLayout(const google::protobuf::Descriptor* type);

  // The layout of a field of this type (not an extension), by the field's index.
  const FieldLayout& field(int index) const { return fields_[static_cast<size_t>(index)]; }

 private:
  std::vector<FieldLayout> fields_;
};
