/*
 * Runs corvel-cli's `status` and `config` commands against the host's admin service through
 * inv.admin. Each command sends one call: GetStatus, ListObjects through ListAllRecordTexts,
 * GetObject, PutObject or DeleteObject. Results print as text or, under --json, as JSON;
 * RecordJson turns a record's text into JSON through its message type when one is known. Put and
 * delete share Write, which uses WriteTimeout() instead of --timeout and maps the response status
 * to an exit code through RecordFailure.
 */
#include "tools/corvel_cli/config.h"

#include <gflags/gflags.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/struct.pb.h>

#include <iostream>
#include <memory>

#include "proto/admin.pb.h"
#include "tools/corvel_cli/cli_service.h"
#include "tools/corvel_cli/files.h"
#include "tools/corvel_cli/paged_list.h"

DECLARE_bool(json);
DECLARE_int32(timeout);

namespace {

// A record's JSON text as the host sent it, as a JSON value: through its message type when this
// program knows it (so that 64-bit numbers become numbers), else as it is.
JsonValue RecordJson(const std::string& type, const std::string& text) {
  // The record type is looked up as a compiled message name. When that fails, or its parse fails,
  // the text is tried as a generic protobuf Value, and failing that it is kept as a JSON string.
  const auto* d = google::protobuf::DescriptorPool::generated_pool()->FindMessageTypeByName(type);
  if (d != nullptr) {
    std::unique_ptr<google::protobuf::Message> m(
        google::protobuf::MessageFactory::generated_factory()->GetPrototype(d)->New());
    if (ParseRecordJson(text, m.get())) return ProtoToJson(*m);
  }
  google::protobuf::Value v;
  if (ParseRecordJson(text, &v)) return ValueToJson(v);
  return JsonValue(text);
}

// The failure of a ConfigObjectRsp: status 3 for a record that is not stored.
CliError RecordFailure(const ConfigObjectRsp& rsp, const std::string& what) {
  // An empty error text becomes "<what> failed", for example "the read failed".
  const std::string text = rsp.error().empty() ? what + " failed" : rsp.error();
  return CliError(rsp.status() == SYSERR_DB_OBJ_NOT_FOUND ? kExitNotFound : kExitFailed, text);
}

}  // namespace

const std::vector<std::string>& RecordTypes() {
  // Built once on the first call, then returned by reference.
  static const std::vector<std::string> types = {
      "Cloud", "Cluster", "SystemConfiguration", "Image", "ServiceEngineGroup", "ServiceEngine",
      "VrfContext", "IpamDnsProviderProfile", "Tenant", "IpAddrGroup", "CorvelVcenterRuntime",
      "CorvelDCRuntime", "CorvelClusterRuntime", "CorvelHostRuntime", "CorvelVMRuntime",
      "CorvelSEVMRuntime", "CorvelNWRuntime", "CorvelControllerRuntime", "CloudConnectorStatus"};
  return types;
}

int RunStatus(Invocation& inv) {
  NullObj req;
  HostStatus rsp;
  CliError err;
  if (!inv.admin->Call("GetStatus", req, &rsp, FLAGS_timeout, &err)) return Fail(err);
  if (FLAGS_json) {
    PrintJson(ProtoToJson(rsp, {"controller_uuid", "controller_vm_mor", "controller_ips",
                                "vcmgr_connected", "vcmgr_link_ups", "role"}));
    return kExitOk;
  }
  std::string ips;
  // Joins the addresses with ", ": {"a", "b"} gives "a, b".
  for (const auto& ip : rsp.controller_ips()) ips += (ips.empty() ? "" : ", ") + ip;
  std::vector<std::vector<std::string>> rows = {
      {"controller uuid", rsp.controller_uuid()},
      {"controller VM", rsp.controller_vm_mor()},
      {"controller IPs", ips},
      {"vCenter manager", std::string(rsp.vcmgr_connected() ? "connected" : "not connected") +
                              " (link came up " + std::to_string(rsp.vcmgr_link_ups()) +
                              " times)"},
      {"role", rsp.role()}};
  // The row appears only when the field is set; set but empty, it shows "none".
  if (rsp.has_cluster_leader()) {
    rows.push_back({"cluster leader", rsp.cluster_leader().empty() ? "none" : rsp.cluster_leader()});
  }
  PrintTable(std::move(rows), std::cout);
  return kExitOk;
}

int RunConfigList(Invocation& inv) {
  const std::string& type = inv.args[0];
  std::vector<std::pair<std::string, std::string>> records;
  CliError err;
  if (!ListAllRecordTexts(inv.admin, type, &records, &err)) return Fail(err);
  if (FLAGS_json) {
    JsonValue list = JsonValue::Array();
    for (const auto& r : records) list.Add(RecordJson(type, r.second));
    PrintJson(list);
    return kExitOk;
  }
  // Each pair prints on one line, with both parts passed through Printable.
  for (const auto& r : records) std::cout << Printable(r.first) << "  " << Printable(r.second) << "\n";
  return kExitOk;
}

int RunConfigGet(Invocation& inv) {
  ConfigObject obj;
  obj.set_type(inv.args[0]);
  obj.set_uuid(inv.args[1]);
  ConfigObjectRsp rsp;
  CliError err;
  if (!inv.admin->Call("GetObject", obj, &rsp, FLAGS_timeout, &err)) return Fail(err);
  if (rsp.status() != SYSERR_SUCCESS) return Fail(RecordFailure(rsp, "the read"));
  // The record is JSON either way; --json makes its 64-bit numbers numbers.
  if (FLAGS_json) {
    PrintJson(RecordJson(obj.type(), rsp.object().json()));
  } else {
    // Prints the record text as the host sent it.
    std::cout << rsp.object().json() << "\n";
  }
  return kExitOk;
}

namespace {

int Write(Invocation& inv, const std::string& method, const ConfigObject& obj) {
  ConfigObjectRsp rsp;
  CliError err;
  // Writing or deleting a Cloud may wait for the connector.
  if (!inv.admin->Call(method, obj, &rsp, WriteTimeout(), &err)) return Fail(err);
  if (rsp.status() != SYSERR_SUCCESS) return Fail(RecordFailure(rsp, "the write"));
  // The type and uuid printed come from the response's object, as in "put Cloud U: ok".
  std::cout << (method == "PutObject" ? "put " : "delete ") << Printable(rsp.object().type())
            << " " << Printable(rsp.object().uuid()) << ": ok\n";
  return kExitOk;
}

}  // namespace

int RunConfigPut(Invocation& inv) {
  ConfigObject obj;
  obj.set_type(inv.args[0]);
  const std::string& arg = inv.args[1];
  // "@rec.json" reads the record from rec.json, up to kMaxRecordFileBytes; any other argument is
  // the JSON itself.
  if (!arg.empty() && arg[0] == '@') {
    CliError err;
    if (!ReadRegularFile(arg.substr(1), kMaxRecordFileBytes, obj.mutable_json(), &err)) {
      return Fail(err);
    }
  } else {
    obj.set_json(arg);
  }
  return Write(inv, "PutObject", obj);
}

int RunConfigDelete(Invocation& inv) {
  ConfigObject obj;
  obj.set_type(inv.args[0]);
  obj.set_uuid(inv.args[1]);
  return Write(inv, "DeleteObject", obj);
}
