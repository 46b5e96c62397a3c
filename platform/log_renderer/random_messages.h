// Random messages for tests of code that reads messages generically (the log renderer, the
// number text of the indexer): any message type, every kind of field, and unknown fields at every
// level as a parser keeps them.
#pragma once

#include <google/protobuf/message.h>
#include <google/protobuf/unknown_field_set.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace kyv::testing {

class RandomMessages {
 public:
  using FieldDescriptor = google::protobuf::FieldDescriptor;
  using Message = google::protobuf::Message;
  using Reflection = google::protobuf::Reflection;
  using UnknownFieldSet = google::protobuf::UnknownFieldSet;

  // The tag of field 0 with wire type 7: no message serializes to it.
  static constexpr std::string_view kNotAMessage{"\x07", 1};

  explicit RandomMessages(uint32_t seed) : rng_(seed) {}

  // Fills `message` (Fill), then parses it back from its serialized form, as a message read from
  // a record: unknown fields end up where a parser puts them. False when it does not parse.
  bool FillParsed(Message* message) {
    std::unique_ptr<Message> filled(message->New());
    Fill(filled.get());
    message->Clear();
    return message->ParsePartialFromString(filled->SerializePartialAsString());
  }

  // Sets a random choice of the message's fields, nested messages included, and adds unknown
  // fields of every kind: other numbers, known numbers with another wire type, enum values
  // outside their enum, groups.
  void Fill(Message* message, int depth = 0) {
    const Reflection* r = message->GetReflection();
    const auto* type = message->GetDescriptor();
    for (int i = 0; i < type->field_count(); ++i) {
      const FieldDescriptor* field = type->field(i);
      if (Chance(2)) continue;
      const int count = field->is_repeated() ? static_cast<int>(rng_() % 4) : 1;
      for (int n = 0; n < count; ++n) SetValue(message, r, field, depth);
    }
    if (Chance(2)) AddUnknown(r->MutableUnknownFields(message), type);
  }

 private:
  bool Chance(unsigned one_in) { return rng_() % one_in == 0; }

  template <typename T>
  T Pick(const std::vector<T>& values) {
    return values[rng_() % values.size()];
  }

  std::string Text() {
    return Pick<std::string>({"", "se-1", "q\"b\\s", "tab\tnl\n", std::string("\0\x1f", 2),
                              "\xC3\xA9t\xC3\xA9", "\xff\xc0\xaf", "x" + std::string(40, 'y')});
  }

  void SetValue(Message* m, const Reflection* r, const FieldDescriptor* f, int depth) {
    const bool rep = f->is_repeated();
    const auto i64 = Pick<int64_t>({0, -1, 42, std::numeric_limits<int64_t>::min(),
                                    std::numeric_limits<int64_t>::max()});
    const auto u64 = Pick<uint64_t>({0, 1, 4294967296ull, std::numeric_limits<uint64_t>::max()});
    const auto dbl = Pick<double>({0.0, -0.0, 0.1, 93.26, 1e300, 5e-324, std::nan(""), HUGE_VAL,
                                   -HUGE_VAL});
    switch (f->cpp_type()) {
      case FieldDescriptor::CPPTYPE_INT32: {
        const auto v = static_cast<int32_t>(i64 == 42 ? -5 : i64);
        rep ? r->AddInt32(m, f, v) : r->SetInt32(m, f, v);
        break;
      }
      case FieldDescriptor::CPPTYPE_INT64:
        rep ? r->AddInt64(m, f, i64) : r->SetInt64(m, f, i64);
        break;
      case FieldDescriptor::CPPTYPE_UINT32: {
        const auto v = static_cast<uint32_t>(u64 == 1 ? 4294967295u : u64);
        rep ? r->AddUInt32(m, f, v) : r->SetUInt32(m, f, v);
        break;
      }
      case FieldDescriptor::CPPTYPE_UINT64:
        rep ? r->AddUInt64(m, f, u64) : r->SetUInt64(m, f, u64);
        break;
      case FieldDescriptor::CPPTYPE_DOUBLE:
        rep ? r->AddDouble(m, f, dbl) : r->SetDouble(m, f, dbl);
        break;
      case FieldDescriptor::CPPTYPE_FLOAT: {
        const auto v = static_cast<float>(dbl);
        rep ? r->AddFloat(m, f, v) : r->SetFloat(m, f, v);
        break;
      }
      case FieldDescriptor::CPPTYPE_BOOL: {
        const bool v = Chance(2);
        rep ? r->AddBool(m, f, v) : r->SetBool(m, f, v);
        break;
      }
      case FieldDescriptor::CPPTYPE_ENUM: {
        const auto* e = f->enum_type();
        const auto* value = e->value(static_cast<int>(rng_() % e->value_count()));
        rep ? r->AddEnum(m, f, value) : r->SetEnum(m, f, value);
        break;
      }
      case FieldDescriptor::CPPTYPE_STRING: {
        const std::string v = Text();
        rep ? r->AddString(m, f, v) : r->SetString(m, f, v);
        break;
      }
      case FieldDescriptor::CPPTYPE_MESSAGE: {
        Message* sub = rep ? r->AddMessage(m, f) : r->MutableMessage(m, f);
        if (depth < 3) Fill(sub, depth + 1);
        break;
      }
    }
  }

  void AddUnknown(UnknownFieldSet* set, const google::protobuf::Descriptor* type) {
    for (int n = static_cast<int>(rng_() % 4); n >= 0; --n) {
      const FieldDescriptor* known = type->field(static_cast<int>(rng_() % type->field_count()));
      const int number = Chance(2) ? known->number() : Pick<int>({999, 4095, 536870911});
      switch (rng_() % 5) {
        case 0: set->AddVarint(number, Pick<uint64_t>({7, 12345, ~0ull})); break;
        case 1: set->AddFixed32(number, 0x40490FDB); break;
        case 2: set->AddFixed64(number, 0x400921FB54442D18ull); break;
        case 3: set->AddLengthDelimited(number, "\x08\x01"); break;
        default: set->AddGroup(number)->AddVarint(1, 5); break;
      }
    }
  }

  std::mt19937 rng_;
};

// Calls check(message) for `rounds` random messages of type M (RandomMessages::FillParsed from
// `seed`), up to the first failure.
template <typename M, typename Check>
void ForRandomMessages(uint32_t seed, int rounds, Check&& check) {
  RandomMessages random(seed);
  for (int round = 0; round < rounds && !::testing::Test::HasFailure(); ++round) {
    M message;
    ASSERT_TRUE(random.FillParsed(&message));
    check(message);
  }
}

}  // namespace kyv::testing
