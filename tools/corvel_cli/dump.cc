#include "tools/corvel_cli/dump.h"

#include <gflags/gflags.h>
#include <google/protobuf/descriptor.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <iostream>
#include <set>

#include "platform/common/common_utils.h"
#include "tools/corvel_cli/cli_service.h"
#include "tools/corvel_cli/paged_list.h"

DECLARE_bool(json);
DECLARE_string(filter);

namespace {

using google::protobuf::FieldDescriptor;
using google::protobuf::Message;

// How a column shows its field.
enum class Show {
  kText,       // the value; enumerations by name, booleans yes/no, an empty text "-"
  kCount,      // how many entries a list holds
  kGiB,        // bytes in GiB
  kPercent,    // a percentage
  kSubnets,    // a port group's subnets, "a.b.c.d/len"
  kAddresses,  // a VM's guest addresses, "a.b.c.d/len"
};

struct Column {
  const char* header;
  const char* field;
  Show show;
};

struct TableSpec {
  const char* name;
  VIDatastoreObject table;
  const char* list;  // the list of VIDatastoreContents it fills
  std::vector<Column> columns;
};

const std::vector<TableSpec>& Tables() {
  static const std::vector<TableSpec> tables = {
      {"vcenters", CORVELVCENTER, "vcenter_info",
       {{"CLOUD", "uuid", Show::kText},
        {"NAME", "name", Show::kText},
        {"URL", "vcenter_url", Show::kText},
        {"DATACENTER", "discovered_datacenter", Show::kText},
        {"STATE", "inventory_state", Show::kText},
        {"PROGRESS", "progress", Show::kPercent},
        {"HOSTS", "num_hosts", Show::kText},
        {"CLUSTERS", "num_clusters", Show::kText},
        {"VMS", "num_vms", Show::kText},
        {"NETWORKS", "num_nws", Show::kText},
        {"CONNECTED", "vcenter_connected", Show::kText}}},
      {"datacenters", CORVELDC, "dc_info",
       {{"NAME", "name", Show::kText},
        {"UUID", "uuid", Show::kText},
        {"MOR", "managed_object_id", Show::kText},
        {"CLUSTERS", "cluster_uuids", Show::kCount},
        {"HOSTS", "host_uuids", Show::kCount},
        {"VMS", "vm_uuids", Show::kCount},
        {"SE VMS", "sevm_uuids", Show::kCount},
        {"NETWORKS", "nw_uuids", Show::kCount}}},
      {"clusters", CORVELCLUSTER, "cluster_info",
       {{"NAME", "name", Show::kText},
        {"UUID", "uuid", Show::kText},
        {"MOR", "managed_object_id", Show::kText},
        {"HOSTS", "host_uuids", Show::kCount}}},
      {"hosts", CORVELHOST, "host_info",
       {{"NAME", "name", Show::kText},
        {"UUID", "uuid", Show::kText},
        {"CLUSTER", "cluster_name", Show::kText},
        {"POWER", "powerstate", Show::kText},
        {"CONNECTION", "connection_state", Show::kText},
        {"THREADS", "num_cpu_threads", Show::kText},
        {"MEM GIB", "mem", Show::kGiB},
        {"VMS", "vm_uuids", Show::kCount},
        {"ACCESSIBLE", "cntlr_accessible", Show::kText},
        {"QUARANTINED", "quarantined", Show::kText}}},
      {"networks", CORVELNW, "nw_info",
       {{"NAME", "name", Show::kText},
        {"UUID", "uuid", Show::kText},
        {"DVS", "dvs", Show::kText},
        {"PORTS", "num_ports", Show::kText},
        {"HOSTS", "host_uuids", Show::kCount},
        {"VMS", "vm_uuids", Show::kCount},
        {"SUBNETS", "ip_subnet", Show::kSubnets}}},
      {"vms", CORVELVM, "vm_info",
       {{"NAME", "name", Show::kText},
        {"UUID", "uuid", Show::kText},
        {"HOST", "host", Show::kText},
        {"POWER", "powerstate", Show::kText},
        {"CPUS", "num_cpu", Show::kText},
        {"MEM MB", "memory", Show::kText},
        {"TYPE", "vcenter_vm_type", Show::kText},
        {"ADDRESSES", "guest_nic", Show::kAddresses}}},
      {"sevms", CORVELSEVM, "sevm_info",
       {{"NAME", "name", Show::kText},
        {"UUID", "uuid", Show::kText},
        {"HOST", "host_uuid", Show::kText},
        {"POWER", "powerstate", Show::kText},
        {"CONTROLLER", "controller_ip_addr", Show::kText},
        {"VNICS", "guest_nic", Show::kCount},
        {"ADDRESSES", "guest_nic", Show::kAddresses}}},
  };
  return tables;
}

const TableSpec* FindTable(const std::string& name) {
  for (const TableSpec& t : Tables()) {
    if (name == t.name) return &t;
  }
  return nullptr;
}


// The text of one value of a scalar field (`index` < 0: the singular value).
std::string ScalarText(const Message& m, const FieldDescriptor* f, int index) {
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

// Every value of a scalar field, as text.
std::vector<std::string> FieldTexts(const Message& m, const FieldDescriptor* f) {
  if (!f->is_repeated()) return {ScalarText(m, f, -1)};
  std::vector<std::string> out;
  const int n = m.GetReflection()->FieldSize(m, f);
  for (int i = 0; i < n; ++i) out.push_back(ScalarText(m, f, i));
  return out;
}

std::string Prefix(const IpAddrPrefix& p) {
  return p.ip_addr().addr() + "/" + std::to_string(p.mask());
}

std::string Joined(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& p : parts) out += (out.empty() ? "" : ", ") + p;
  return out.empty() ? "-" : out;
}

std::string Fixed(double value, int decimals) {
  char buf[64];
  std::snprintf(buf, sizeof(buf), "%.*f", decimals, value);
  return buf;
}

std::string Cell(const Message& m, const Column& c) {
  const FieldDescriptor* f = m.GetDescriptor()->FindFieldByName(c.field);
  const auto* r = m.GetReflection();
  switch (c.show) {
    case Show::kCount:
      return std::to_string(r->FieldSize(m, f));
    case Show::kGiB:
      return Fixed(static_cast<double>(r->GetInt64(m, f)) / (1 << 30), 0);
    case Show::kPercent:
      return ScalarText(m, f, -1) + "%";
    case Show::kSubnets: {
      std::vector<std::string> parts;
      for (int i = 0; i < r->FieldSize(m, f); ++i) {
        const auto& s = static_cast<const CorvelIPSubnetRuntime&>(r->GetRepeatedMessage(m, f, i));
        parts.push_back(Prefix(s.prefix()));
      }
      return Joined(parts);
    }
    case Show::kAddresses: {
      std::vector<std::string> parts;
      for (int i = 0; i < r->FieldSize(m, f); ++i) {
        const auto& nic = static_cast<const CorvelGuestNicRuntime&>(r->GetRepeatedMessage(m, f, i));
        for (const auto& ip : nic.guest_ip()) parts.push_back(Prefix(ip.prefix()));
      }
      return Joined(parts);
    }
    case Show::kText:
      break;
  }
  if (f->cpp_type() == FieldDescriptor::CPPTYPE_BOOL) return r->GetBool(m, f) ? "yes" : "no";
  const std::string text = ScalarText(m, f, -1);
  return text.empty() ? "-" : text;
}

std::string Lower(std::string s) {
  for (char& ch : s) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return s;
}

// One term of --filter.
struct Term {
  const FieldDescriptor* field;
  bool contains;  // ~ rather than =
  std::string value;
};

// Parses --filter against the record type; false with *err naming the bad term.
bool ParseFilter(const std::string& text, const google::protobuf::Descriptor* record,
                 const std::string& table, std::vector<Term>* out, CliError* err) {
  if (text.empty()) return true;
  for (const std::string& part : str_split(text, ",")) {
    const size_t op = part.find_first_of("=~");
    if (op == std::string::npos || op == 0) {
      *err = CliError(kExitUsage, "--filter term '" + part + "' is not FIELD=VALUE or FIELD~TEXT");
      return false;
    }
    const std::string name = part.substr(0, op);
    const FieldDescriptor* f = record->FindFieldByName(name);
    if (f == nullptr || f->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE || name == "password") {
      std::string fields;
      for (int i = 0; i < record->field_count(); ++i) {
        const FieldDescriptor* each = record->field(i);
        if (each->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE || each->name() == "password") {
          continue;
        }
        fields += std::string(fields.empty() ? "" : ", ") + each->name();
      }
      *err = CliError(kExitUsage, "--filter: " + table + " cannot be filtered on '" + name +
                                      "'; fields: " + fields);
      return false;
    }
    Term term{f, part[op] == '~', part.substr(op + 1)};
    if (f->cpp_type() == FieldDescriptor::CPPTYPE_BOOL && !term.contains) {
      const std::string v = Lower(term.value);
      term.value = v == "yes" ? "true" : v == "no" ? "false" : v;
    }
    out->push_back(term);
  }
  return true;
}

bool Matches(const Message& m, const std::vector<Term>& terms) {
  for (const Term& t : terms) {
    bool any = false;
    for (const std::string& v : FieldTexts(m, t.field)) {
      any = t.contains ? Lower(v).find(Lower(t.value)) != std::string::npos : v == t.value;
      if (any) break;
    }
    if (!any) return false;
  }
  return true;
}

}  // namespace

std::string DumpTableList() {
  std::string out;
  for (const TableSpec& t : Tables()) out += std::string(out.empty() ? "" : ", ") + t.name;
  return out;
}

std::vector<std::string> DumpTableNames() {
  std::vector<std::string> out;
  for (const TableSpec& t : Tables()) out.push_back(t.name);
  return out;
}

int RunDump(Invocation& inv) {
  const TableSpec* def = FindTable(inv.args[0]);
  if (def == nullptr) {
    return Fail(CliError(kExitUsage, "unknown table '" + inv.args[0] + "'; tables: " + DumpTableList()));
  }
  const auto* list = VIDatastoreContents::descriptor()->FindFieldByName(def->list);
  std::vector<Term> terms;
  CliError err;
  if (!ParseFilter(FLAGS_filter, list->message_type(), def->name, &terms, &err)) return Fail(err);
  const CloudRef& cloud = inv.cloud;

  VIDatastoreContents contents;
  if (!DumpRuntimeAll(inv.admin, def->table, &contents, &err)) return Fail(err);
  const auto* r = contents.GetReflection();
  std::vector<const Message*> shown;
  for (int i = 0; i < r->FieldSize(contents, list); ++i) {
    const Message& rec = r->GetRepeatedMessage(contents, list, i);
    const auto* cloud_field = rec.GetDescriptor()->FindFieldByName("cloud_uuid");
    if (!cloud.uuid.empty() && rec.GetReflection()->GetString(rec, cloud_field) != cloud.uuid) {
      continue;
    }
    if (Matches(rec, terms)) shown.push_back(&rec);
  }
  if (FLAGS_json) {
    // The whole records, with every field a column shows there even when unset.
    std::set<std::string> columns;
    for (const Column& c : def->columns) columns.insert(c.field);
    JsonValue json = JsonValue::Array();
    for (const Message* rec : shown) json.Add(ProtoToJson(*rec, columns));
    PrintJson(json);
    return kExitOk;
  }
  std::vector<std::vector<std::string>> rows(1);
  for (const Column& c : def->columns) rows[0].push_back(c.header);
  for (const Message* rec : shown) {
    std::vector<std::string> row;
    for (const Column& c : def->columns) row.push_back(Cell(*rec, c));
    rows.push_back(std::move(row));
  }
  PrintFittedTable(std::move(rows), std::cout);
  return kExitOk;
}
