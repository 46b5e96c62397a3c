// The search-index document layout of a log message.
#pragma once

#include <google/protobuf/message.h>

#include <string_view>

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

 private:
  // Writes the fields of a serialized message (not the braces) that `in` reads; `depth` 0
  // applies the parser's exclusions. Returns true when something was written; clears walk_ok_
  // when the bytes are not a serialized message of the type.
  bool WalkFields(wire::Reader& in, const MessageLayout& layout, size_t depth);
  // Writes one value read from `in` of a field whose wire type `in` is at, after the field's
  // key or the comma that `begin` writes; skips an enum value that its enum lacks.
  template <typename Begin>
  void WalkValue(wire::Reader& in, const FieldLayout& field, size_t depth, Begin&& begin);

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

  bool walk_ok_ = true;
};
