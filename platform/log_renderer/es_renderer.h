// The search-index document layout of a log message.
#pragma once

#include <google/protobuf/message.h>

#include <string_view>
#include <vector>

#include "platform/log_renderer/message_layout.h"
#include "platform/log_renderer/renderer.h"

// Writes the message as one JSON object without a trailing line feed: each set field under its
// field name in field-number order (enums by value name, nested messages as objects, repeated
// fields as arrays, bytes in base64), then the extra fields in the order they were added.
class ESRenderer : public Renderer {
 public:
  using Renderer::Renderer;

  void render() override;

  // Writes "{" and the message's own fields and leaves the object open, so that the caller can
  // append further members itself (each after a comma when a member precedes it) and the
  // closing "}". Returns true when a field was written. Fields added with add_field are not
  // written. What was written is in the writer's string on return (render() likewise).
  bool render_open();
  // The same, given the message's serialized form (SerializePartialToString of the parser's
  // message as it stands), from which the values are read where the type allows (see
  // MessageLayout::walkable); reflection serves otherwise.
  bool render_open(std::string_view serialized);

  // Where the text of a top-level integer value lies in the writer's string.
  struct IntegerText {
    int field_index;  // the field's index in the message type
    size_t begin;     // offset in the writer's string
    size_t size;
  };
  // With `texts`, render_open(serialized) lists there (cleared first), in the order written, each
  // value of a top-level int32, int64, uint32 or uint64 field (any encoding) that it writes from
  // the serialized form; fields the parser excludes are not written, so not listed either. A
  // caller can then reuse the digits instead of converting the values again. Null: no list.
  void set_integer_texts(std::vector<IntegerText>* texts) { integer_texts_ = texts; }
  // True when the last render_open wrote the document from the serialized form (the list of
  // integer texts is complete); false when reflection served.
  bool walked() const { return walked_; }

 private:
  // Writes the fields of a serialized message (not the braces) that `in` reads; `depth` 0
  // applies the parser's exclusions. Returns true when something was written; clears walk_ok_
  // when the bytes are not a serialized message of the type.
  bool WalkFields(wire::Reader& in, const MessageLayout& layout, size_t depth);
  // Writes one value read from `in` of a field whose wire type `in` is at, after the field's
  // key or the comma that `begin` writes; skips an enum value that its enum lacks. Always
  // inlined: a call per value would cost more than the value.
  template <typename Begin>
  __attribute__((always_inline)) inline void WalkValue(wire::Reader& in, const FieldLayout& field,
                                                       size_t depth, Begin&& begin);

  // Writes the fields of `message` (not the braces); `depth` 0 applies the parser's exclusions.
  // Returns true when something was written.
  bool WriteFields(const google::protobuf::Message& message, const MessageLayout& layout,
                   size_t depth);
  // Writes the key and the value (or array of values) of a set field.
  void WriteField(const google::protobuf::Message& message,
                  const google::protobuf::Reflection& reflection, const FieldLayout& field,
                  size_t depth);
  // Writes one value of a field: element `index` of a repeated field, or -1 for a singular one.
  void WriteValue(const google::protobuf::Message& message,
                  const google::protobuf::Reflection& reflection, const FieldLayout& field,
                  int index, size_t depth);

  // A string field's value quoted and escaped, a bytes field's in base64.
  void WriteText(const FieldLayout& field, std::string_view text);

  // Writes an integer value of `field` after its key or comma; lists its text at depth 0.
  template <typename T>
  __attribute__((always_inline)) inline void WalkInteger(const FieldLayout& field, T value,
                                                         size_t depth);

  bool walk_ok_ = true;
  bool walked_ = false;
  std::vector<IntegerText>* integer_texts_ = nullptr;
};
