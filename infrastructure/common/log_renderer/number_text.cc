#include "infrastructure/common/log_renderer/number_text.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <unordered_map>
#include <utility>
#include <vector>

#include "infrastructure/common/log_renderer/text_buffer.h"
#include "platform/log_renderer/decimal_text.h"
#include "platform/log_renderer/message_layout.h"

namespace kyv::infra::log {

namespace {

using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::Reflection;

// Neither inlined nor specialised for a constant argument (see WriteValues).
#if defined(__clang__)
#define OUT_OF_LINE [[gnu::noinline]]
#else
#define OUT_OF_LINE [[gnu::noipa]]
#endif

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

// One value of a field of the text, from its wire bits, and its blank.
void AppendRaw(const FieldLayout& field, uint64_t raw, TextBuffer* out) {
  switch (field.kind) {
    case ValueKind::kInt32:
      out->AddNumber(static_cast<int32_t>(field.Signed(raw)));
      break;
    case ValueKind::kUInt32:
      out->AddNumber(static_cast<uint32_t>(field.Unsigned(raw)));
      break;
    default:
      out->AddNumber(field.Unsigned(raw));
      break;
  }
  out->Add(' ');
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

// The most bytes of one value's text with its blank, copied as a block of this size.
constexpr size_t kPiece = 24;
static_assert(kPiece >= decimal::kMaxText + 1, "a value and its blank fit a piece");

// Copies a block of kPiece bytes: a copy of fixed size, cheaper than one of the exact size.
inline void CopyPiece(char* dst, const char* src) { std::memcpy(dst, src, kPiece); }

// Where the values of a type's text come from: a slot per field of the text, in text order.
struct TextLayout {
  struct Slot {
    const FieldLayout* field;
    bool repeated;
    std::string default_text;  // the text of an unset singular field
    char default_piece[kPiece];  // the same, zero-padded
  };
  std::vector<Slot> slots;
  std::vector<int> slot_of;  // by field index: its slot, or -1 when the text leaves it out
  size_t defaults_size = 0;  // the size of all default texts together
};

const TextLayout& TextLayoutOf(const google::protobuf::Descriptor* type,
                               const MessageLayout& layout) {
  thread_local const google::protobuf::Descriptor* last_type = nullptr;
  thread_local const TextLayout* last = nullptr;
  if (type == last_type) return *last;
  thread_local std::unordered_map<const google::protobuf::Descriptor*, TextLayout> cache;
  const auto [it, added] = cache.try_emplace(type);
  TextLayout& text = it->second;
  if (added) {
    text.slot_of.assign(static_cast<size_t>(type->field_count()), -1);
    for (const FieldDescriptor* descriptor : NumberFieldsOf(type)) {
      text.slot_of[static_cast<size_t>(descriptor->index())] = static_cast<int>(text.slots.size());
      TextLayout::Slot slot{&layout.field(descriptor->index()), descriptor->is_repeated(), {}, {}};
      if (!slot.repeated) AppendDefault(descriptor, &slot.default_text);
      std::memcpy(slot.default_piece, slot.default_text.data(), slot.default_text.size());
      text.defaults_size += slot.default_text.size();
      text.slots.push_back(std::move(slot));
    }
  }
  last_type = type;
  last = &text;
  return text;
}

// The values of the text's fields as read from a serialized message, by slot. A slot holds a
// singular value when its stamp is the current one, so that nothing is cleared between messages.
struct Values {
  std::vector<uint64_t> singular;
  std::vector<uint32_t> stamp;
  uint32_t current = 0;
  std::vector<std::pair<int, uint64_t>> repeated;  // (slot, value), in order
  std::string text;  // room for a text built before it is appended (CopyTexts)

  void Start(size_t slots) {
    if (singular.size() < slots) {
      singular.resize(slots);
      stamp.resize(slots);
    }
    if (++current == 0) {  // wrapped: no stamp may look current
      std::fill(stamp.begin(), stamp.end(), 0);
      current = 1;
    }
    repeated.clear();
  }
};

// Reads the top level of `serialized` into `values`; false when it is not a serialized message.
OUT_OF_LINE bool ReadValues(const MessageLayout& layout, const TextLayout& text,
                            std::string_view serialized, Values* values) {
  values->Start(text.slots.size());
  wire::Reader in(serialized);
  while (!in.done()) {
    const uint64_t tag = in.Varint();
    const auto wire_type = static_cast<uint32_t>(tag & 7);
    const FieldLayout* field = layout.by_number(tag >> 3);
    const int slot = field != nullptr && field->accepts(wire_type)
                         ? text.slot_of[static_cast<size_t>(field->descriptor->index())]
                         : -1;
    if (slot < 0) {
      in.Skip(wire_type);
      continue;
    }
    const bool repeated = text.slots[static_cast<size_t>(slot)].repeated;
    if (wire_type == wire::kLengthDelimited) {  // packed
      wire::Reader packed(in.Bytes());
      while (!packed.done()) {
        const uint64_t raw = field->ReadRaw(packed);
        if (repeated) values->repeated.emplace_back(slot, raw);
      }
      if (!packed.ok()) return false;
    } else if (repeated) {
      values->repeated.emplace_back(slot, field->ReadRaw(in));
    } else {
      values->singular[static_cast<size_t>(slot)] = field->ReadRaw(in);
      values->stamp[static_cast<size_t>(slot)] = values->current;
    }
  }
  return in.ok();
}

// Writes the text of the values read, slot by slot. Like ReadValues, kept from being inlined or
// specialised for the thread-local values: their address (a call in a shared library) is then
// worked out once by the caller, not again in the loop.
OUT_OF_LINE void WriteValues(const TextLayout& text, const Values& v, std::string* out) {
  TextBuffer buffer(out);
  for (size_t slot = 0; slot < text.slots.size(); ++slot) {
    const TextLayout::Slot& s = text.slots[slot];
    if (s.repeated) {
      for (const auto& [at, raw] : v.repeated) {
        if (static_cast<size_t>(at) == slot) AppendRaw(*s.field, raw, &buffer);
      }
    } else if (v.stamp[slot] == v.current) {
      AppendRaw(*s.field, v.singular[slot], &buffer);
    } else {
      buffer.Add(s.default_text);
    }
  }
  buffer.Flush();
}

// Appends the text of the values that `texts` locate in *out, slot by slot.
OUT_OF_LINE void CopyTexts(const TextLayout& text,
                           const std::vector<ESRenderer::IntegerText>& texts, Values* v,
                           std::string* out) {
  // Which values each slot takes: a singular slot the last one (by its index in `texts`).
  v->Start(text.slots.size());
  size_t values_size = 0;
  for (size_t i = 0; i < texts.size(); ++i) {
    const int slot = text.slot_of[static_cast<size_t>(texts[i].field_index)];
    if (slot < 0) continue;
    values_size += texts[i].size + 1;
    if (text.slots[static_cast<size_t>(slot)].repeated) {
      v->repeated.emplace_back(slot, i);
    } else {
      v->singular[static_cast<size_t>(slot)] = i;
      v->stamp[static_cast<size_t>(slot)] = v->current;
    }
  }
  // Written in a buffer with room for every value and default, and a piece more (pieces are
  // copied whole), then appended.
  const size_t room = text.defaults_size + values_size + kPiece;
  if (v->text.size() < room) v->text.resize(room);
  char* const first = v->text.data();
  char* dst = first;
  const char* const source = out->data();
  const size_t source_size = out->size();
  const auto put_value = [&](const ESRenderer::IntegerText& t) {
    if (t.size < kPiece && t.begin + kPiece <= source_size) {
      CopyPiece(dst, source + t.begin);
    } else {
      std::memcpy(dst, source + t.begin, t.size);
    }
    dst[t.size] = ' ';
    dst += t.size + 1;
  };
  for (size_t slot = 0; slot < text.slots.size(); ++slot) {
    const TextLayout::Slot& s = text.slots[slot];
    if (s.repeated) {
      for (const auto& [at, i] : v->repeated) {
        if (static_cast<size_t>(at) == slot) put_value(texts[i]);
      }
    } else if (v->stamp[slot] == v->current) {
      put_value(texts[v->singular[slot]]);
    } else {
      CopyPiece(dst, s.default_piece);
      dst += s.default_text.size();
    }
  }
  out->append(first, static_cast<size_t>(dst - first));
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
  const TextLayout& text = TextLayoutOf(type, layout);
  thread_local Values values;
  Values& v = values;
  if (!ReadValues(layout, text, serialized, &v)) {
    AppendNumberText(message, out);
    return;
  }
  WriteValues(text, v, out);
}

void AppendNumberText(const Message& message, const std::vector<ESRenderer::IntegerText>& texts,
                      std::string* out) {
  const google::protobuf::Descriptor* type = message.GetDescriptor();
  const TextLayout& text = TextLayoutOf(type, MessageLayout::Of(type));
  thread_local Values values;
  CopyTexts(text, texts, &values, out);
}

}  // namespace kyv::infra::log
