#include "platform/log_renderer/es_renderer.h"

#include <deque>
#include <vector>

using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::Reflection;

namespace {

// The set fields of the message being written at each nesting depth, reused from document to
// document.
std::vector<const FieldDescriptor*>& FieldsAt(size_t depth) {
  thread_local std::deque<std::vector<const FieldDescriptor*>> lists;
  while (lists.size() <= depth) lists.emplace_back();
  return lists[depth];
}

}  // namespace

void ESRenderer::render() {
  bool wrote = render_open();
  for (const auto& [name, value] : extra_fields_) {
    if (wrote) writer_.Comma();
    writer_.Key(name);
    writer_.Raw(value);
    wrote = true;
  }
  writer_.EndObject();
}

bool ESRenderer::render_open() {
  writer_.BeginObject();
  const Message& message = parser_.message();
  return WriteFields(message, MessageLayout::Of(message.GetDescriptor()), 0);
}

bool ESRenderer::WriteFields(const Message& message, const MessageLayout& layout,
                             size_t depth) {
  const Reflection* reflection = message.GetReflection();
  std::vector<const FieldDescriptor*>& fields = FieldsAt(depth);
  fields.clear();
  reflection->ListFields(message, &fields);
  bool wrote = false;
  for (const FieldDescriptor* descriptor : fields) {
    if (depth == 0 && parser_.excluded(descriptor)) continue;
    if (wrote) writer_.Comma();
    if (descriptor->is_extension()) {
      // Extensions have no place in the type's layout: theirs is made for this one value.
      WriteField(message, *reflection, FieldLayout(descriptor), depth);
    } else {
      WriteField(message, *reflection, layout.field(descriptor->index()), depth);
    }
    wrote = true;
  }
  return wrote;
}

void ESRenderer::WriteField(const Message& message, const Reflection& reflection,
                            const FieldLayout& field, size_t depth) {
  writer_.Raw(field.key);
  if (!field.descriptor->is_repeated()) {
    WriteValue(message, reflection, field, -1, depth);
    return;
  }
  writer_.BeginArray();
  const int n = reflection.FieldSize(message, field.descriptor);
  for (int i = 0; i < n; ++i) {
    if (i != 0) writer_.Comma();
    WriteValue(message, reflection, field, i, depth);
  }
  writer_.EndArray();
}

void ESRenderer::WriteValue(const Message& message, const Reflection& reflection,
                            const FieldLayout& field, int index, size_t depth) {
  const Reflection* r = &reflection;
  const FieldDescriptor* f = field.descriptor;
  const bool rep = index >= 0;
  switch (field.kind) {
    case ValueKind::kInt32:
      writer_.Int(rep ? r->GetRepeatedInt32(message, f, index) : r->GetInt32(message, f));
      break;
    case ValueKind::kInt64:
      writer_.Int(rep ? r->GetRepeatedInt64(message, f, index) : r->GetInt64(message, f));
      break;
    case ValueKind::kUInt32:
      writer_.Uint(rep ? r->GetRepeatedUInt32(message, f, index) : r->GetUInt32(message, f));
      break;
    case ValueKind::kUInt64:
      writer_.Uint(rep ? r->GetRepeatedUInt64(message, f, index) : r->GetUInt64(message, f));
      break;
    case ValueKind::kDouble:
      writer_.Double(rep ? r->GetRepeatedDouble(message, f, index) : r->GetDouble(message, f));
      break;
    case ValueKind::kFloat:
      writer_.Float(rep ? r->GetRepeatedFloat(message, f, index) : r->GetFloat(message, f));
      break;
    case ValueKind::kBool:
      writer_.Bool(rep ? r->GetRepeatedBool(message, f, index) : r->GetBool(message, f));
      break;
    case ValueKind::kEnum: {
      const int number =
          rep ? r->GetRepeatedEnumValue(message, f, index) : r->GetEnumValue(message, f);
      const std::string* name = field.enum_layout->Find(number);
      if (name != nullptr) {
        writer_.Raw(*name);
      } else {
        writer_.Int(number);  // a number without a name in this schema
      }
      break;
    }
    case ValueKind::kString:
    case ValueKind::kBytes: {
      std::string scratch;
      const std::string& text = rep ? r->GetRepeatedStringReference(message, f, index, &scratch)
                                    : r->GetStringReference(message, f, &scratch);
      if (field.kind == ValueKind::kBytes) {
        writer_.Bytes(text);
      } else {
        writer_.String(text);
      }
      break;
    }
    case ValueKind::kMessage: {
      const Message& sub =
          rep ? r->GetRepeatedMessage(message, f, index) : r->GetMessage(message, f);
      writer_.BeginObject();
      WriteFields(sub, field.message(), depth + 1);
      writer_.EndObject();
      break;
    }
  }
}
