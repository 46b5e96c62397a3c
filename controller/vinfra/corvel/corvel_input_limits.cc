#include "controller/vinfra/corvel/corvel_input_limits.h"

#include <glog/logging.h>

#include <cstdint>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/svc/tcp/peer_text.h"

namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::Reflection;

enum class Kind { kName, kHostName, kNameOrId, kId, kText, kMessage };

bool EndsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// The kind of a string field, from its name (and, for "name", its message).
Kind KindOf(const FieldDescriptor& field) {
  const std::string& name = field.name();
  if (name == "name" && field.containing_type()->name() == "CorvelHostRuntime") {
    return Kind::kHostName;
  }
  if (name == "vcenter_url" || name == "addr" || name == "ip_addr" || name == "apic_name" ||
      name == "controller_ip_addr" || name == "controller_ips") {
    return Kind::kHostName;
  }
  if (name == "status_string" || name == "response_string" || name == "reason" ||
      name == "disc_start_time") {
    return Kind::kMessage;
  }
  if (name == "vcenter_name" || name == "vcenter_fullname" || name == "path" ||
      name == "vcenter_template_se_location" || name == "inventory_progress" ||
      name == "product_name") {
    return Kind::kText;
  }
  // Either a port group's name or its uuid.
  if (name == "management_network") return Kind::kNameOrId;
  if (name == "name" || EndsWith(name, "_name") || name == "label" || name == "portgroup" ||
      name == "datacenter" || name == "discovered_datacenter") {
    return Kind::kName;
  }
  return Kind::kId;
}

// Characters as vSphere counts them in a name: a UTF-8 sequence is one, and so is a "%xx"
// escape. Returns false (leaving *chars unset) when `s` is not valid UTF-8 or holds a control
// character (C0, DEL, C1); with `line_breaks`, tabs and line breaks are taken.
bool CountChars(std::string_view s, bool line_breaks, size_t* chars) {
  auto hex = [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  };
  size_t n = 0;
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    const bool whitespace = c == '\t' || c == '\n' || c == '\r';
    if ((c < 0x20 && !(line_breaks && whitespace)) || c == 0x7f) return false;
    if (c == '%' && i + 2 < s.size() && hex(s[i + 1]) && hex(s[i + 2])) {
      i += 3;
    } else if (c < 0x80) {
      ++i;
    } else {
      uint32_t cp = 0;
      const size_t len = kyv::DecodeUtf8(s.substr(i), &cp);
      if (len == 0 || cp <= 0x9f) return false;  // not UTF-8, or a C1 control
      i += len;
    }
    ++n;
  }
  *chars = n;
  return true;
}

// Empty when the string keeps the bound of its kind; otherwise why not.
std::string CheckString(Kind kind, std::string_view s) {
  size_t chars = 0;
  // Status messages may span lines; every other string is one line.
  if (!CountChars(s, kind == Kind::kMessage, &chars)) {
    return "not UTF-8 text, or holds a control character";
  }
  auto over = [&](size_t n, size_t limit, const char* unit) {
    return std::to_string(n) + " " + unit + ", over the limit of " + std::to_string(limit);
  };
  switch (kind) {
    case Kind::kName:
      return chars > kCorvelMaxNameChars ? over(chars, kCorvelMaxNameChars, "characters") : "";
    case Kind::kHostName:
      return chars > kCorvelMaxHostNameChars ? over(chars, kCorvelMaxHostNameChars, "characters")
                                             : "";
    case Kind::kNameOrId:
      return chars > kCorvelMaxNameChars && s.size() > kCorvelMaxIdBytes
                 ? over(s.size(), kCorvelMaxIdBytes, "bytes")
                 : "";
    case Kind::kId:
      return s.size() > kCorvelMaxIdBytes ? over(s.size(), kCorvelMaxIdBytes, "bytes") : "";
    case Kind::kText:
    case Kind::kMessage:
      return s.size() > kCorvelMaxTextBytes ? over(s.size(), kCorvelMaxTextBytes, "bytes") : "";
  }
  return "";
}

bool IsVnicList(const FieldDescriptor& f) {
  const std::string& n = f.name();
  return n == "guest_nic" || n == "ctrl_vnics" || n == "vnics" || n == "data_vnics";
}

bool IsAddressList(const FieldDescriptor& f) {
  const std::string& n = f.name();
  return n == "guest_ip" || n == "vnic_ip" || n == "ip_addrs" || n == "ip_subnet";
}

struct Walk {
  int addresses = 0;
};

// Where in the message a check is: a chain of fields from the top, spelt out only for a
// refusal (a valid notification of thousands of VMs builds no path text).
struct Path {
  const Path* parent = nullptr;
  const FieldDescriptor* field = nullptr;
  int index = -1;
};

std::string Text(const Path* path) {
  if (path == nullptr || path->field == nullptr) return "";
  std::string out = Text(path->parent);
  if (!out.empty()) out += ".";
  out += path->field->name();
  if (path->index >= 0) out += "[" + std::to_string(path->index) + "]";
  return out;
}

std::string Join(const Path* path, const FieldDescriptor& f, int index) {
  const Path here{path, &f, index};
  return Text(&here);
}

// KindOf, once per field of the process (descriptors live as long as the process).
Kind CachedKindOf(const FieldDescriptor& field) {
  thread_local std::unordered_map<const FieldDescriptor*, Kind> kinds;
  auto it = kinds.find(&field);
  if (it == kinds.end()) it = kinds.emplace(&field, KindOf(field)).first;
  return it->second;
}

std::string CheckMessage(const Message& msg, const Path* path, Walk* walk) {
  const Reflection* refl = msg.GetReflection();
  std::vector<const FieldDescriptor*> fields;
  refl->ListFields(msg, &fields);
  // List sizes first: a list over its bound is refused before its elements are read.
  for (const FieldDescriptor* f : fields) {
    if (!f->is_repeated() || f->cpp_type() != FieldDescriptor::CPPTYPE_MESSAGE) continue;
    const int size = refl->FieldSize(msg, f);
    if (IsVnicList(*f) && size > kCorvelMaxVnicsPerVm) {
      return Join(path, *f, -1) + ": " + std::to_string(size) + " vNICs, over the limit of " +
             std::to_string(kCorvelMaxVnicsPerVm);
    }
    if (IsAddressList(*f)) {
      walk->addresses += size > kCorvelMaxAddressesPerObject ? kCorvelMaxAddressesPerObject + 1
                                                             : size;
      if (walk->addresses > kCorvelMaxAddressesPerObject) {
        return Join(path, *f, -1) + ": over " + std::to_string(kCorvelMaxAddressesPerObject) +
               " addresses in the object";
      }
    }
  }
  for (const FieldDescriptor* f : fields) {
    if (f->cpp_type() == FieldDescriptor::CPPTYPE_STRING) {
      const Kind kind = CachedKindOf(*f);
      if (f->is_repeated()) {
        for (int i = 0; i < refl->FieldSize(msg, f); ++i) {
          std::string scratch;
          const std::string& s = refl->GetRepeatedStringReference(msg, f, i, &scratch);
          std::string why = CheckString(kind, s);
          if (!why.empty()) return Join(path, *f, i) + ": " + why;
        }
      } else {
        std::string scratch;
        std::string why = CheckString(kind, refl->GetStringReference(msg, f, &scratch));
        if (!why.empty()) return Join(path, *f, -1) + ": " + why;
      }
    } else if (f->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE) {
      if (f->is_repeated()) {
        for (int i = 0; i < refl->FieldSize(msg, f); ++i) {
          const Path here{path, f, i};
          std::string why = CheckMessage(refl->GetRepeatedMessage(msg, f, i), &here, walk);
          if (!why.empty()) return why;
        }
      } else {
        const Path here{path, f, -1};
        std::string why = CheckMessage(refl->GetMessage(msg, f), &here, walk);
        if (!why.empty()) return why;
      }
    }
  }
  return "";
}

// The first of `names` that `msg` has as a string field, or "".
std::string FirstString(const Message& msg, std::initializer_list<const char*> names) {
  for (const char* name : names) {
    const FieldDescriptor* f = msg.GetDescriptor()->FindFieldByName(name);
    if (f != nullptr && !f->is_repeated() && f->cpp_type() == FieldDescriptor::CPPTYPE_STRING) {
      const std::string value = msg.GetReflection()->GetString(msg, f);
      if (!value.empty()) return value;
    }
  }
  return "";
}

// The inventory object a notification entry carries, or the message itself.
const Message& Carried(const Message& msg) {
  for (const char* name : {"vm_info", "host_info", "cluster_info", "pg_info", "dc_info"}) {
    const FieldDescriptor* f = msg.GetDescriptor()->FindFieldByName(name);
    if (f != nullptr && f->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE && !f->is_repeated() &&
        msg.GetReflection()->HasField(msg, f)) {
      return msg.GetReflection()->GetMessage(msg, f);
    }
  }
  return msg;
}

}  // namespace

std::string CorvelCheckInput(const Message& msg) {
  Walk walk;
  return CheckMessage(msg, nullptr, &walk);
}

std::string CorvelDescribeInput(const Message& msg) {
  constexpr size_t kShown = 64;
  const Message& object = Carried(msg);
  std::string out = object.GetDescriptor()->name();
  const std::string id = FirstString(object, {"uuid", "managed_object_id", "cloud_uuid"});
  if (!id.empty()) out += " " + kyv::PeerText(id, kShown);
  const std::string name = FirstString(object, {"name", "vcenter_url"});
  if (!name.empty()) out += " '" + kyv::PeerText(name, kShown) + "'";
  return out;
}

void CorvelLogRefusedInput(const char* where, const Message& msg, const std::string& why) {
  static uint64_t refused = 0;
  ++refused;
  if (refused > 100 && refused % 1000 != 0) return;
  LOG(WARNING) << where << ": refused " << CorvelDescribeInput(msg) << ": " << why
               << (refused > 100 ? " (" + std::to_string(refused) + " refused so far)" : "");
}
