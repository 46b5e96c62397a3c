// Field filters over protobuf records, as corvel-cli's --filter and the HTTP API's `filter`
// parameter write them: comma-separated terms FIELD=VALUE (the field's text equals VALUE; for a
// list, one of its entries does) and FIELD~TEXT (contains TEXT, case-insensitively). Terms must
// all hold. A field is a scalar field of the record (text, number, boolean as true/false or
// yes/no, enumeration by name); message fields and `password` cannot be filtered on.
#pragma once

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include <string>
#include <vector>

namespace kyv {

struct FilterTerm {
  const google::protobuf::FieldDescriptor* field = nullptr;
  bool contains = false;  // ~ rather than =
  std::string value;
};

// Parses `text` ("" matches everything) against `record`. False with *error saying which term
// is wrong (and, for an unknown field, the fields there are); `what` names the records in it.
bool ParseRecordFilter(const std::string& text, const google::protobuf::Descriptor* record,
                       const std::string& what, std::vector<FilterTerm>* out, std::string* error);

// Whether `m` (of the type the terms were parsed against) satisfies every term.
bool RecordMatches(const google::protobuf::Message& m, const std::vector<FilterTerm>& terms);

// The text of one value of a scalar field (`index` < 0: the singular value): numbers in
// decimal, booleans true/false, enumerations by name; "" for a message field.
std::string ScalarFieldText(const google::protobuf::Message& m,
                            const google::protobuf::FieldDescriptor* f, int index);

}  // namespace kyv
