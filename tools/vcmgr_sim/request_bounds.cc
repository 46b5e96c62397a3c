/*
 * Walks a protobuf request by reflection and reports the first string longer than its bound, with
 * a path naming it, such as "vms[2].name: 5000 bytes, over 4096". Check visits the set fields in
 * the order ListFields gives them, recursing into nested and repeated messages. CheckStrings tests
 * one string field, singular or repeated, against its limit.
 */
#include "tools/vcmgr_sim/request_bounds.h"

#include <vector>

namespace vcmgr_sim {

namespace {

using google::protobuf::FieldDescriptor;
using google::protobuf::Message;

// The first string of `field` in `msg` over its bound, as "path: N bytes, over M", or "".
std::string CheckStrings(const Message& msg, const FieldDescriptor* field, const std::string& path) {
  // The limit is chosen by field name alone, so a cloud_uuid at any depth gets the smaller bound.
  const size_t limit = field->name() == "cloud_uuid" ? kMaxCloudUuidBytes : kMaxRequestStringBytes;
  const auto* refl = msg.GetReflection();
  // ListFields returns only fields that are present, so a singular field reaching here holds
  // exactly one value.
  const int n = field->is_repeated() ? refl->FieldSize(msg, field) : 1;
  std::string scratch;
  for (int i = 0; i < n; ++i) {
    // Scratch receives the text when reflection cannot hand back a stored reference.
    const std::string& text = field->is_repeated() ? refl->GetRepeatedStringReference(msg, field, i, &scratch)
                                                   : refl->GetStringReference(msg, field, &scratch);
    if (text.size() > limit) {
      return path + (field->is_repeated() ? "[" + std::to_string(i) + "]" : "") + ": " +
             std::to_string(text.size()) + " bytes, over " + std::to_string(limit);
    }
  }
  return "";
}

std::string Check(const Message& msg, const std::string& prefix) {
  const auto* refl = msg.GetReflection();
  std::vector<const FieldDescriptor*> fields;
  refl->ListFields(msg, &fields);
  for (const FieldDescriptor* f : fields) {
    const std::string path = prefix + f->name();
    std::string why;
    if (f->cpp_type() == FieldDescriptor::CPPTYPE_STRING) {
      why = CheckStrings(msg, f, path);
    } else if (f->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE) {
      const int n = f->is_repeated() ? refl->FieldSize(msg, f) : 1;
      // Stops at the first element over its bound, so later elements are not examined.
      for (int i = 0; i < n && why.empty(); ++i) {
        const Message& sub = f->is_repeated() ? refl->GetRepeatedMessage(msg, f, i) : refl->GetMessage(msg, f);
        why = Check(sub, path + (f->is_repeated() ? "[" + std::to_string(i) + "]." : "."));
      }
    }
    if (!why.empty()) return why;
  }
  return "";
}

}  // namespace

std::string CheckRequestBounds(const Message& request) { return Check(request, ""); }

}  // namespace vcmgr_sim
