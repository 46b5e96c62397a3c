// corvel-cli's JSON output: one shape for every command (a list is an array, one thing an
// object), schema field names, 64-bit integers as numbers (so that jq compares them as numbers),
// and strings escaped so that the text is exact and also safe on a terminal.
#pragma once

#include <google/protobuf/message.h>
#include <google/protobuf/struct.pb.h>

#include <cstdint>
#include <set>
#include <string>
#include <utility>
#include <vector>

class JsonValue {
 public:
  enum class Kind { kNull, kBool, kInt, kUint, kDouble, kString, kArray, kObject };

  JsonValue() = default;
  JsonValue(bool b) : kind_(Kind::kBool), bool_(b) {}  // NOLINT: values read naturally
  JsonValue(int v) : kind_(Kind::kInt), int_(v) {}     // NOLINT
  JsonValue(int64_t v) : kind_(Kind::kInt), int_(v) {}  // NOLINT
  JsonValue(uint64_t v) : kind_(Kind::kUint), uint_(v) {}  // NOLINT
  JsonValue(double v) : kind_(Kind::kDouble), double_(v) {}  // NOLINT
  JsonValue(std::string s) : kind_(Kind::kString), string_(std::move(s)) {}  // NOLINT
  JsonValue(const char* s) : kind_(Kind::kString), string_(s) {}  // NOLINT

  static JsonValue Array() { return JsonValue(Kind::kArray); }
  static JsonValue Object() { return JsonValue(Kind::kObject); }

  Kind kind() const { return kind_; }

  // Object: sets `key` (replacing a value of the same key, else appended in order).
  JsonValue& Set(const std::string& key, JsonValue value);
  // Object: the value of `key`, or nullptr.
  const JsonValue* Find(const std::string& key) const;
  // Array: appends.
  JsonValue& Add(JsonValue value);
  size_t size() const { return kind_ == Kind::kArray ? items_.size() : members_.size(); }

  // The text: indented by two spaces per level and ending in a newline when `pretty`, else on
  // one line without a newline (one record per line when following a stream).
  std::string Dump(bool pretty = true) const;

 private:
  explicit JsonValue(Kind k) : kind_(k) {}
  void Write(std::string* out, bool pretty, int depth) const;

  Kind kind_ = Kind::kNull;
  bool bool_ = false;
  int64_t int_ = 0;
  uint64_t uint_ = 0;
  double double_ = 0;
  std::string string_;
  std::vector<JsonValue> items_;
  std::vector<std::pair<std::string, JsonValue>> members_;
};

// `m` as a JSON object with the schema's field names: the fields that are set (proto2
// presence), plus those of the top-level message named in `always` even when unset (their
// default, or [] for a list). Enumerations by name, bytes in base64.
JsonValue ProtoToJson(const google::protobuf::Message& m,
                      const std::set<std::string>& always = {});

// A parsed JSON value as protobuf's Value holds it (numbers that are whole and exact in a
// double are shown as integers).
JsonValue ValueToJson(const google::protobuf::Value& v);

// `s` as a JSON string literal, quotes included.
std::string JsonQuote(const std::string& s);
