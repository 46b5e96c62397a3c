/*
 * Parses comma-separated filter terms against a protobuf descriptor and tests records against them
 * through reflection. ParseRecordFilter splits the text, resolves each field name, normalises the
 * value and appends a FilterTerm. RecordMatches renders each value with ScalarFieldText and
 * compares it. Every term must hold, and for a repeated field one matching entry is enough. A term
 * keeps a FieldDescriptor pointer, so it can be used only with messages of the type it was parsed
 * against.
 */
#include "platform/common/record_filter.h"

#include <cctype>

namespace kyv {

namespace {

using google::protobuf::FieldDescriptor;
using google::protobuf::Message;

std::string Lower(std::string s) {
  // Each byte goes through unsigned char, because passing a negative char to tolower is undefined.
  for (char& ch : s) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return s;
}

// Message fields and any field named password are excluded, and the same test builds the field
// list in the error text.
bool Filterable(const FieldDescriptor* f) {
  return f->cpp_type() != FieldDescriptor::CPPTYPE_MESSAGE && f->name() != "password";
}

// Empty parts are kept: "a,,b" gives three, and a trailing comma gives an empty last part, which
// the parser then refuses as not FIELD=VALUE.
std::vector<std::string> Split(const std::string& text, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || text[i] == sep) {
      out.push_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  return out;
}

}  // namespace

// A negative index reads the singular value. Doubles and floats go through std::to_string, which
// prints six decimals, so 1.5 renders as "1.500000" and an = term has to match that text.
std::string ScalarFieldText(const Message& m, const FieldDescriptor* f, int index) {
  const auto* r = m.GetReflection();
  const bool rep = index >= 0;
  switch (f->cpp_type()) {
    case FieldDescriptor::CPPTYPE_STRING:
      return rep ? r->GetRepeatedString(m, f, index) : r->GetString(m, f);
    case FieldDescriptor::CPPTYPE_INT32:
      return std::to_string(rep ? r->GetRepeatedInt32(m, f, index) : r->GetInt32(m, f));
    case FieldDescriptor::CPPTYPE_INT64:
      return std::to_string(rep ? r->GetRepeatedInt64(m, f, index) : r->GetInt64(m, f));
    case FieldDescriptor::CPPTYPE_UINT32:
      return std::to_string(rep ? r->GetRepeatedUInt32(m, f, index) : r->GetUInt32(m, f));
    case FieldDescriptor::CPPTYPE_UINT64:
      return std::to_string(rep ? r->GetRepeatedUInt64(m, f, index) : r->GetUInt64(m, f));
    case FieldDescriptor::CPPTYPE_DOUBLE:
      return std::to_string(rep ? r->GetRepeatedDouble(m, f, index) : r->GetDouble(m, f));
    case FieldDescriptor::CPPTYPE_FLOAT:
      return std::to_string(rep ? r->GetRepeatedFloat(m, f, index) : r->GetFloat(m, f));
    case FieldDescriptor::CPPTYPE_BOOL:
      return (rep ? r->GetRepeatedBool(m, f, index) : r->GetBool(m, f)) ? "true" : "false";
    case FieldDescriptor::CPPTYPE_ENUM:
      return (rep ? r->GetRepeatedEnum(m, f, index) : r->GetEnum(m, f))->name();
    case FieldDescriptor::CPPTYPE_MESSAGE:
      break;
  }
  return "";
}

bool ParseRecordFilter(const std::string& text, const google::protobuf::Descriptor* record,
                       const std::string& what, std::vector<FilterTerm>* out, std::string* error) {
  if (text.empty()) return true;
  for (const std::string& part : Split(text, ',')) {
    // The first = or ~ splits the name from the value, so "n=a=b" compares against "a=b". An
    // operator at position 0 means an empty name.
    const size_t op = part.find_first_of("=~");
    if (op == std::string::npos || op == 0) {
      *error = "'" + part + "' is not FIELD=VALUE or FIELD~TEXT";
      return false;
    }
    const std::string name = part.substr(0, op);
    const FieldDescriptor* f = record->FindFieldByName(name);
    if (f == nullptr || !Filterable(f)) {
      std::string fields;
      for (int i = 0; i < record->field_count(); ++i) {
        if (!Filterable(record->field(i))) continue;
        fields += std::string(fields.empty() ? "" : ", ") + record->field(i)->name();
      }
      *error = what + " cannot be filtered on '" + name + "'; fields: " + fields;
      return false;
    }
    // The value may be empty: "n=" matches a field whose text is "".
    FilterTerm term{f, part[op] == '~', part.substr(op + 1)};
    // Only = terms on booleans are normalised: "Yes" becomes "true" and "NO" becomes "false", and
    // anything else is lower-cased, so "True" matches too.
    if (f->cpp_type() == FieldDescriptor::CPPTYPE_BOOL && !term.contains) {
      const std::string v = Lower(term.value);
      term.value = v == "yes" ? "true" : v == "no" ? "false" : v;
    }
    // Contains-values are lowered once here, and RecordMatches lowers the field text, so ~ ignores
    // case while = stays exact.
    if (term.contains) term.value = Lower(term.value);
    out->push_back(std::move(term));
  }
  return true;
}

bool RecordMatches(const Message& m, const std::vector<FilterTerm>& terms) {
  const auto* r = m.GetReflection();
  for (const FilterTerm& t : terms) {
    // A repeated field with no entries gives n = 0, so `any` stays false and the record fails the
    // term.
    const int n = t.field->is_repeated() ? r->FieldSize(m, t.field) : 1;
    bool any = false;
    for (int i = 0; i < n && !any; ++i) {
      const std::string v = ScalarFieldText(m, t.field, t.field->is_repeated() ? i : -1);
      any = t.contains ? Lower(v).find(t.value) != std::string::npos : v == t.value;
    }
    if (!any) return false;
  }
  return true;
}

}  // namespace kyv
