/*
 * Works out how an event reads to an operator. EventDescription falls back from the stored
 * description to the text built from the event's details, then to its type plus uuid. EventCloud
 * tries three tests in order and returns the first hit: an exact object uuid, then a cloud-naming
 * string field found by walking the details recursively through protobuf reflection, then a uuid
 * suffix.
 */
#include "infrastructure/common/log_renderer/event_view.h"

#include <google/protobuf/descriptor.h>

#include "infrastructure/common/log_renderer/event_desc_func.h"

namespace kyv::infra::log {

namespace {

using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using Clouds = std::vector<std::pair<std::string, std::string>>;

// A string field anywhere in `m` that names a cloud of `clouds` (by uuid or name): its index.
int NamedCloud(const Message& m, const Clouds& clouds, int depth) {
  // Recursion stops below nine levels of nesting; deeper messages are not searched.
  if (depth > 8) return -1;
  const auto* r = m.GetReflection();
  std::vector<const FieldDescriptor*> fields;
  // ListFields lists only the fields that are set, so unset submessages are never visited.
  r->ListFields(m, &fields);
  for (const FieldDescriptor* f : fields) {
    if (f->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE) {
      const int n = f->is_repeated() ? r->FieldSize(m, f) : 1;
      for (int i = 0; i < n; ++i) {
        const Message& sub = f->is_repeated() ? r->GetRepeatedMessage(m, f, i) : r->GetMessage(m, f);
        const int c = NamedCloud(sub, clouds, depth + 1);
        if (c >= 0) return c;
      }
      continue;
    }
    if (f->cpp_type() != FieldDescriptor::CPPTYPE_STRING || f->is_repeated()) continue;
    if (f->name() != "cloud_uuid" && f->name() != "cloud" && f->name() != "cloud_name" &&
        f->name() != "vcenter") {
      continue;
    }
    const std::string value = r->GetString(m, f);
    for (size_t c = 0; c < clouds.size(); ++c) {
      // The first cloud whose uuid or name equals the value wins, and a hit in an earlier field
      // ends the whole search.
      if (value == clouds[c].first || value == clouds[c].second) return static_cast<int>(c);
    }
  }
  return -1;
}

bool EndsWith(const std::string& s, const std::string& tail) {
  // The string must be strictly longer than the tail, so a bare "-<uuid>" with nothing before the
  // dash does not match.
  return s.size() > tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

}  // namespace

std::string EventDescription(const EventLog& event) {
  if (!event.event_description().empty()) return event.event_description();
  if (event.has_event_details()) {
    std::string text = event_description_string(event);
    if (!text.empty()) return text;
  }
  return KyvObjectType_Name(event.obj_type()) + " " + event.obj_uuid();
}

int EventCloud(const EventLog& event, const Clouds& clouds) {
  for (size_t c = 0; c < clouds.size(); ++c) {
    if (event.obj_uuid() == clouds[c].first) return static_cast<int>(c);
  }
  const int named = NamedCloud(event.event_details(), clouds, 0);
  if (named >= 0) return named;
  int best = -1;
  std::vector<std::string> uuids = {event.obj_uuid()};
  uuids.insert(uuids.end(), event.related_uuids().begin(), event.related_uuids().end());
  for (const std::string& uuid : uuids) {
    for (size_t c = 0; c < clouds.size(); ++c) {
      // The longest matching cloud uuid wins. For "x-a-c1" with clouds "c1" and "a-c1", "a-c1" is
      // chosen.
      if (EndsWith(uuid, "-" + clouds[c].first) &&
          (best < 0 || clouds[c].first.size() > clouds[best].first.size())) {
        best = static_cast<int>(c);
      }
    }
    if (best >= 0) return best;
  }
  return -1;
}

}  // namespace kyv::infra::log
