/*
 * Renders any of the connector's runtime tables from one declarative list in Tables(). Each entry
 * ties a command-line table name to the datastore object to dump, the repeated VIDatastoreContents
 * field holding its records, and the columns to show. RunDump finds the entry, checks --filter
 * against the record type, dumps the whole table, keeps the records of --cloud that pass the
 * filter, and prints them. Every field is reached through protobuf reflection by its name, and
 * Cell renders one field according to its column's Show.
 */
#include "tools/corvel_cli/dump.h"

#include <gflags/gflags.h>
#include <google/protobuf/descriptor.h>

#include <algorithm>
#include <cstdio>
#include <iostream>
#include <set>

#include "platform/common/record_filter.h"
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
  // A field name of the record's message, looked up by reflection for every cell. Its type must
  // suit `show`: an int64 for kGiB, a repeated field for kCount, kSubnets and kAddresses.
  const char* field;
  Show show;
};

struct TableSpec {
  const char* name;
  // The object type DumpRuntimeAll is asked to dump.
  VIDatastoreObject table;
  const char* list;  // the list of VIDatastoreContents it fills
  std::vector<Column> columns;
};

const std::vector<TableSpec>& Tables() {
  // Built once on first use; this order is the order of DumpTableList and DumpTableNames.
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
    // Exact, case-sensitive match on the table name; an unknown name gives nullptr.
    if (name == t.name) return &t;
  }
  return nullptr;
}


std::string Prefix(const IpAddrPrefix& p) {
  return p.ip_addr().addr() + "/" + std::to_string(p.mask());
}

std::string Joined(const std::vector<std::string>& parts) {
  std::string out;
  // Entries are joined by ", ", and no entries gives "-", like an empty text cell.
  for (const auto& p : parts) out += (out.empty() ? "" : ", ") + p;
  return out.empty() ? "-" : out;
}

std::string Fixed(double value, int decimals) {
  char buf[64];
  // Rounds to `decimals` places: Fixed(15.6, 0) is "16".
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
      // Bytes over 2^30, rounded to whole GiB: 17179869184 bytes shows as "16".
      return Fixed(static_cast<double>(r->GetInt64(m, f)) / (1 << 30), 0);
    case Show::kPercent:
      return kyv::ScalarFieldText(m, f, -1) + "%";
    case Show::kSubnets: {
      std::vector<std::string> parts;
      for (int i = 0; i < r->FieldSize(m, f); ++i) {
        // The cast relies on the column's field holding CorvelIPSubnetRuntime messages; only each
        // prefix is shown.
        const auto& s = static_cast<const CorvelIPSubnetRuntime&>(r->GetRepeatedMessage(m, f, i));
        parts.push_back(Prefix(s.prefix()));
      }
      return Joined(parts);
    }
    case Show::kAddresses: {
      std::vector<std::string> parts;
      for (int i = 0; i < r->FieldSize(m, f); ++i) {
        // Every guest address of every NIC, flattened into one list in NIC order.
        const auto& nic = static_cast<const CorvelGuestNicRuntime&>(r->GetRepeatedMessage(m, f, i));
        for (const auto& ip : nic.guest_ip()) parts.push_back(Prefix(ip.prefix()));
      }
      return Joined(parts);
    }
    case Show::kText:
      break;
  }
  // For kText, booleans read as yes/no and other fields as ScalarFieldText, with an empty result
  // shown as "-".
  if (f->cpp_type() == FieldDescriptor::CPPTYPE_BOOL) return r->GetBool(m, f) ? "yes" : "no";
  const std::string text = kyv::ScalarFieldText(m, f, -1);
  return text.empty() ? "-" : text;
}

}  // namespace

std::string DumpTableList() {
  std::string out;
  // Comma-separated names in Tables() order.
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
  // The repeated field whose entries are the records and whose message type the filter is checked
  // against.
  const auto* list = VIDatastoreContents::descriptor()->FindFieldByName(def->list);
  std::vector<kyv::FilterTerm> terms;
  std::string bad;
  // The filter is parsed before any connector call, so a malformed term fails at once with the
  // parser's reason.
  if (!kyv::ParseRecordFilter(FLAGS_filter, list->message_type(), def->name, &terms, &bad)) {
    return Fail(CliError(kExitUsage, "--filter: " + bad));
  }
  CliError err;
  const CloudRef& cloud = inv.cloud;

  VIDatastoreContents contents;
  // The whole table is fetched across all clouds; narrowing to --cloud happens below, on this
  // side.
  if (!DumpRuntimeAll(inv.admin, def->table, &contents, &err)) return Fail(err);
  const auto* r = contents.GetReflection();
  std::vector<const Message*> shown;
  for (int i = 0; i < r->FieldSize(contents, list); ++i) {
    const Message& rec = r->GetRepeatedMessage(contents, list, i);
    const auto* cloud_field = rec.GetDescriptor()->FindFieldByName("cloud_uuid");
    // cloud_uuid is read only when a cloud is given, so --cloud needs every table's record type to
    // have a string cloud_uuid field.
    if (!cloud.uuid.empty() && rec.GetReflection()->GetString(rec, cloud_field) != cloud.uuid) {
      continue;
    }
    // shown holds pointers into contents, which stays alive until printing ends.
    if (kyv::RecordMatches(rec, terms)) shown.push_back(&rec);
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
  // Row 0 holds the column headers; each record then adds one cell per column in the same order.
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
