/*
 * Renders a protobuf log message as one JSON document by one of two paths. When the type's
 * MessageLayout is walkable, render_open serializes the parser's message and WalkFields reads tags
 * and values straight from those bytes, writing keys and values as it goes. If the bytes turn out
 * not to be a serialized message of the type, the written text is cut back and WriteFields renders
 * the same message through protobuf reflection. Both paths share the writer, the parser's
 * top-level exclusions and the layouts' precomputed keys and enum names, and must produce the same
 * text. render() then appends the extra fields and closes the object.
 */
#include "platform/log_renderer/es_renderer.h"

#include <deque>
#include <vector>

using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::Reflection;

namespace {

// The serialized form of the message being written, reused from document to document.
std::string& SerializedScratch() {
  // thread_local gives each thread its own buffer, and its capacity carries over between documents
  // on that thread.
  thread_local std::string serialized;
  return serialized;
}

// The set fields of the message being written at each nesting depth, reused from document to
// document.
std::vector<const FieldDescriptor*>& FieldsAt(size_t depth) {
  // A deque rather than a vector, because WriteFields holds its depth's list by reference while
  // the nested call for depth + 1 may append a new list. Appending to a deque leaves references to
  // existing elements valid.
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
    // The value is appended as given and unquoted. An extra "42" becomes the number 42, so a
    // string value must carry its own quotes.
    writer_.Raw(value);
    wrote = true;
  }
  writer_.EndObject();
  writer_.Flush();
}

bool ESRenderer::render_open() {
  const Message& message = parser_.message();
  // The empty view is never read, because render_open(serialized) checks walkable again and goes
  // straight to reflection.
  if (!MessageLayout::Of(message.GetDescriptor()).walkable()) return render_open({});
  std::string& serialized = SerializedScratch();
  // On failure the scratch is emptied, so no bytes left over from an earlier document are walked.
  if (!message.SerializePartialToString(&serialized)) serialized.clear();
  return render_open(serialized);
}

bool ESRenderer::render_open(std::string_view serialized) {
  writer_.BeginObject();
  const Message& message = parser_.message();
  const MessageLayout& layout = MessageLayout::Of(message.GetDescriptor());
  std::string& out = *writer_.buffer();
  // This is the offset after the "{". A failed walk cuts the string back to here, keeping the
  // brace and whatever the caller wrote before it.
  const size_t start = out.size();
  if (integer_texts_ != nullptr) integer_texts_->clear();
  if (layout.walkable()) {
    wire::Reader in(serialized);
    walk_ok_ = true;
    const bool wrote = WalkFields(in, layout, 0);
    writer_.Flush();
    // Both checks are needed. walk_ok_ covers the nested and packed readers, and in.ok() covers
    // the top-level one, for example a length that runs past the end.
    walked_ = walk_ok_ && in.ok();
    if (walked_) return wrote;
    out.resize(start);  // not a serialized form of the message after all
    // Offsets recorded by the failed walk point into removed text. Reflection records none, since
    // WriteValue writes integers directly.
    if (integer_texts_ != nullptr) integer_texts_->clear();
  }
  walked_ = false;
  const bool wrote = WriteFields(message, layout, 0);
  writer_.Flush();
  return wrote;
}

template <typename T>
inline void ESRenderer::WalkInteger(const FieldLayout& field, T value, size_t depth) {
  if (depth != 0 || integer_texts_ == nullptr) {
    writer_.Integer(value);
    return;
  }
  // The writer's size before and after the digits locates them. For example, writing 3 at offset
  // 12 records {index, 12, 1}.
  const size_t begin = writer_.size();
  writer_.Integer(value);
  integer_texts_->push_back({field.index, begin, writer_.size() - begin});
}

template <typename Begin>
inline void ESRenderer::WalkValue(wire::Reader& in, const FieldLayout& field, size_t depth,
                                  Begin&& begin) {
  switch (field.kind) {
    case ValueKind::kInt32:
    case ValueKind::kInt64: {
      // Every case reads its value before calling begin. A value that is then dropped (an unnamed
      // enum, or a truncated string or submessage) therefore leaves no key or comma behind.
      const int64_t value = field.Signed(field.ReadRaw(in));
      begin(field);
      WalkInteger(field, value, depth);
      break;
    }
    case ValueKind::kUInt32:
    case ValueKind::kUInt64: {
      const uint64_t value = field.Unsigned(field.ReadRaw(in));
      begin(field);
      WalkInteger(field, value, depth);
      break;
    }
    case ValueKind::kDouble: {
      const double value = field.Floating(field.ReadRaw(in));
      begin(field);
      writer_.Double(value);
      break;
    }
    case ValueKind::kFloat: {
      const auto value = static_cast<float>(field.Floating(field.ReadRaw(in)));
      begin(field);
      writer_.Float(value);
      break;
    }
    case ValueKind::kBool: {
      const bool value = field.ReadRaw(in) != 0;
      begin(field);
      writer_.Bool(value);
      break;
    }
    case ValueKind::kEnum: {
      // The enums of a walkable type are closed: a value without a name was kept by the parser
      // as an unknown field, which the message's own field does not hold.
      const auto number = static_cast<int>(field.Signed(field.ReadRaw(in)));
      const EnumLayout::Name* name = field.enum_layout->FindName(number);
      if (name == nullptr) break;
      begin(field);
      // Only the name's text length is written. The block is padded by EnumLayout to at least one
      // writer block, as with key_block.
      writer_.RawBlock(name->block.data(), name->text.size());
      break;
    }
    case ValueKind::kString:
    case ValueKind::kBytes: {
      const std::string_view text = in.Bytes();
      // A length that runs past the input fails the reader. Nothing is written, and render_open
      // discards the walk.
      if (!in.ok()) break;
      begin(field);
      WriteText(field, text);
      break;
    }
    case ValueKind::kMessage: {
      // The submessage gets its own reader bounded by its length. Its failure is copied into
      // walk_ok_ because the outer reader stays ok and the outer loops test walk_ok_.
      wire::Reader sub(in.Bytes());
      if (!in.ok()) break;
      begin(field);
      writer_.BeginObject();
      WalkFields(sub, field.message(), depth + 1);
      if (!sub.ok()) walk_ok_ = false;
      writer_.EndObject();
      break;
    }
  }
}

bool ESRenderer::WalkFields(wire::Reader& in, const MessageLayout& layout, size_t depth) {
  bool wrote = false;
  const FieldLayout* open = nullptr;  // the repeated field whose array is open
  // Before a value of `field`: its key (and "[" for the first of a repeated field), or a comma.
  const auto begin = [&](const FieldLayout& field) __attribute__((always_inline)) {
    // Consecutive values of the same repeated field share one array, separated only by commas; a
    // different field closes it first.
    if (open == &field) {
      writer_.Comma();
      return;
    }
    if (open != nullptr) writer_.EndArray();
    // The precomputed ",key" block is copied whole after an earlier member, and from its second
    // byte for the first member. For example, the key "\"adf\":" has comma_key_size 7, so the
    // first field copies 6 bytes.
    if (field.comma_key_size != 0) {
      const size_t skip = wrote ? 0 : 1;
      writer_.RawBlock(field.key_block + skip, field.comma_key_size - skip);
    } else {
      if (wrote) writer_.Comma();
      writer_.Raw(field.key);
    }
    wrote = true;
    open = nullptr;
    if (field.descriptor->is_repeated()) {
      writer_.BeginArray();
      open = &field;
    }
  };
  while (!in.done() && walk_ok_) {
    // A tag holds the field number shifted left by three, with the wire type in the low three
    // bits. For example, tag 26 is field 3 with wire type 2.
    const uint64_t tag = in.Varint();
    const auto wire_type = static_cast<uint32_t>(tag & 7);
    const FieldLayout* field = layout.by_number(tag >> 3);
    // Fields the type lacks, values of another wire type and excluded fields are not written:
    // the first two can only be unknown fields, which come after the type's own.
    if (field == nullptr || !field->accepts(wire_type) ||
        (depth == 0 && parser_.excluded(field->descriptor))) {
      in.Skip(wire_type);
      continue;
    }
    // A packed run is one length-delimited record holding values back to back. Each value passes
    // through begin, so all of them join the field's one array.
    if (wire_type == wire::kLengthDelimited && field->packable) {
      wire::Reader values(in.Bytes());
      while (!values.done()) WalkValue(values, *field, depth, begin);
      if (!values.ok()) walk_ok_ = false;
      continue;
    }
    WalkValue(in, *field, depth, begin);
  }
  if (open != nullptr) writer_.EndArray();
  return wrote;
}

bool ESRenderer::WriteFields(const Message& message, const MessageLayout& layout,
                             size_t depth) {
  const Reflection* reflection = message.GetReflection();
  // The list is reused per depth, so the nested WriteFields call does not clear the list this loop
  // is iterating.
  std::vector<const FieldDescriptor*>& fields = FieldsAt(depth);
  fields.clear();
  // ListFields yields only set fields, sorted by field number, which matches the walk's order so
  // both paths write the same text.
  reflection->ListFields(message, &fields);
  bool wrote = false;
  for (const FieldDescriptor* descriptor : fields) {
    // Exclusions apply only at the top level; a nested field with an excluded name is still
    // written.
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

void ESRenderer::WriteText(const FieldLayout& field, std::string_view text) {
  if (field.kind == ValueKind::kBytes) {
    writer_.Bytes(text);
  } else {
    writer_.String(text);
  }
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
      // Unlike the walk, a number without a name is still written here. A walkable type's unknown
      // enum values never reach the field, so both paths agree on walkable types.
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
      // GetStringReference may return a reference into scratch instead of into the message, so
      // scratch must outlive the WriteText call.
      std::string scratch;
      WriteText(field, rep ? r->GetRepeatedStringReference(message, f, index, &scratch)
                           : r->GetStringReference(message, f, &scratch));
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
