// The search-index document layout of a log message.
#pragma once

#include <google/protobuf/message.h>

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
  // written.
  bool render_open();

 private:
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
};
