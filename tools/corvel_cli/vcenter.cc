/*
 * Carries out the `vcenter` commands. Each builds an RPCRequest, either an object type with a
 * cloud uuid or a set of action parameters, and sends it through AskManager. AskManager shows a
 * wait notice and turns a failed call or a failing answer into a CliError. The answer's resource
 * groups are then flattened into table rows and a JSON array at the same time, and Print shows one
 * or the other depending on --json. ManagerState holds this shape for the queries that need only
 * an object type and a function that builds the rows.
 */
#include "tools/corvel_cli/vcenter.h"

#include <gflags/gflags.h>

#include <iostream>

#include "proto/options.pb.h"
#include "tools/corvel_cli/cli_service.h"
#include "tools/corvel_cli/credentials.h"

DECLARE_bool(json);
DECLARE_int32(timeout);
DECLARE_string(url);
DECLARE_string(user);
DECLARE_string(datacenter);

namespace {

// Comparing from position 0 never throws. A shorter `s` just compares unequal because the lengths
// differ, and an empty prefix matches any string.
bool StartsWith(const std::string& s, const std::string& prefix) {
  return s.compare(0, prefix.size(), prefix) == 0;
}

// Calls `method` while showing the wait; false with *err set when the call failed or its answer
// tells of a failure.
bool AskManager(const Invocation& inv, const std::string& method,
                const google::protobuf::Message& req, RPCResponse* rsp, const std::string& what,
                CliError* err) {
  bool called;
  {
    // The block ends the notice's lifetime as soon as the call returns, before the answer is
    // judged or any error is built.
    WaitNotice notice("the vCenter manager", FLAGS_timeout);
    called = CallCliService(inv.admin, method, req, rsp, FLAGS_timeout, err);
  }
  // A call that went through can still carry a failure in rpc_status or error_message.
  // ManagerAnswerFailure gives kExitOk only for status 0 with an empty message, so that is the
  // only path that returns true.
  if (called) {
    *err = ManagerAnswerFailure(rsp->rpc_status(), rsp->error_message(), what);
    if (err->code == kExitOk) return true;
  }
  // The link may have gone: that is the reason then.
  *err = ManagerFailure(inv.admin, *err);
  return false;
}

// A Read request for one cloud's inventory: the object type picks the resource and the uuid picks
// the cloud.
RPCRequest CloudRequest(KyvObjectType type, const std::string& cloud_uuid) {
  RPCRequest req;
  req.set_obj_type(type);
  req.set_uuid(cloud_uuid);
  return req;
}

// Whole GiB, rounded down by the 30-bit shift. For example, 1610612736 bytes (1.5 GiB) shows as 1,
// and anything under 1 GiB shows as 0.
std::string Gib(int64_t bytes) { return std::to_string(bytes >> 30); }

// Always returns kExitOk. With --json only `json` is printed and the rows are dropped; otherwise
// the table is printed and the JSON is not.
int Print(const JsonValue& json, std::vector<std::vector<std::string>> rows) {
  if (FLAGS_json) {
    PrintJson(json);
  } else {
    PrintFittedTable(std::move(rows), std::cout);
  }
  return kExitOk;
}


// The queries of the vCenter manager's own state: `type` asked, then `add` makes the rows.
int ManagerState(const Invocation& inv, RPCRequest req, const std::string& what,
                 void (*add)(const RPCResponseResource&, JsonValue*,
                             std::vector<std::vector<std::string>>*),
                 std::vector<std::vector<std::string>> rows) {
  // `rows` comes in holding only the header row, so `add` appends below it. These queries are
  // always sent with the method Read.
  RPCResponse rsp;
  CliError err;
  if (!AskManager(inv, "Read", req, &rsp, what, &err)) return Fail(err);
  // The JSON starts as an array, so an answer with no groups still prints an empty array or a
  // table with only its header.
  JsonValue json = JsonValue::Array();
  add(rsp.resource(), &json, &rows);
  return Print(json, std::move(rows));
}

}  // namespace

CliError ManagerAnswerFailure(uint64_t rpc_status, const std::string& error_message,
                              const std::string& what) {
  const std::string& m = error_message;
  // A status of 0 with a message is not a success; it falls through to the message checks below.
  if (rpc_status == 0 && m.empty()) return CliError(kExitOk, "");
  // A Syserr answer carries its own text in the schema.
  if (rpc_status > 1) {
    // An unknown number gives no enum value, and a known one without the e_format_str extension
    // gives empty text. Both cases fall through to the message checks.
    const auto* value = Syserr_descriptor()->FindValueByNumber(static_cast<int>(rpc_status));
    const std::string text = value == nullptr ? "" : value->options().GetExtension(e_format_str);
    if (!text.empty()) return CliError(kExitFailed, text + " (" + value->name() + ")");
  }
  const std::string failed = what + " could not be had: ";
  if (StartsWith(m, "SYSERR_RPC_TIMED_OUT")) {
    return CliError(kExitTimedOut, failed + "the vCenter manager did not answer the connector in "
                                            "time (" + m + ")");
  }
  if (StartsWith(m, "SYSERR_RPC_CONN_DOWN")) {
    return CliError(kExitUnreachable, failed + "the vCenter manager is not connected, or the "
                                               "link to it was lost (" + m + ")");
  }
  // These are prefix matches, so a code followed by details still matches. This specific CORVEL_
  // code must be tested before the general SYSERR_/CORVEL_ branch below, which would otherwise
  // take it. For example, status 1 with message "SYSERR_RPC_CONN_DOWN ..." gives kExitUnreachable.
  if (StartsWith(m, "CORVEL_BAD_CREDENTIALS")) {
    return CliError(kExitFailed, failed + "vCenter refused the cloud's account (" + m + ")");
  }
  if (StartsWith(m, "SYSERR_") || StartsWith(m, "CORVEL_")) {
    return CliError(kExitFailed, failed + "the vCenter manager answered " + m);
  }
  // Reached only when nothing above matched. Status 1 with an empty message is reported as the
  // connector holding no inventory for the thing asked.
  if (rpc_status == 1 && m.empty()) {
    return CliError(kExitFailed, failed + "the connector holds no vCenter inventory of it (not "
                                          "validated, or discovery has not stored it yet)");
  }
  // Last resort: the message as it came, or the bare number when the message is empty. For
  // example, status 7 with no message and no schema text gives "... could not be had: status 7".
  return CliError(kExitFailed, failed + (m.empty() ? "status " + std::to_string(rpc_status) : m));
}

// Lists the subfolders under the folder named by the first argument, or under an empty folder
// string when no argument is given. Arguments after the first are ignored.
int RunVcenterFolders(Invocation& inv) {
  const CloudRef& cloud = inv.cloud;
  CliError err;
  RPCRequest req = CloudRequest(VISUBFOLDERS, cloud.uuid);
  req.mutable_filter()->mutable_vi_subfolder_filtler()->set_folder(inv.args.empty() ? ""
                                                                                   : inv.args[0]);
  RPCResponse rsp;
  if (!AskManager(inv, "Read", req, &rsp, "the folders of cloud " + cloud.Label(), &err)) {
    return Fail(err);
  }
  JsonValue json = JsonValue::Array();
  std::vector<std::vector<std::string>> rows = {{"FOLDER", "MOR", "PATH"}};
  for (const auto& group : rsp.resource().vi_subfolders()) {
    for (const auto& f : group.subfolders()) {
      // A row and a JSON element are added together, so the table and --json list the same folders
      // in the same order.
      rows.push_back({f.name(), f.managed_object_id(), f.path()});
      json.Add(ProtoToJson(f, {"name", "managed_object_id", "path"}));
    }
  }
  return Print(json, std::move(rows));
}

// Capacity and free space arrive in bytes. The table shows them as whole GiB, while the JSON is
// built from the proto fields and not from the Gib strings.
int RunVcenterDatastores(Invocation& inv) {
  const CloudRef& cloud = inv.cloud;
  CliError err;
  RPCResponse rsp;
  if (!AskManager(inv, "Read", CloudRequest(VIDATASTORE, cloud.uuid), &rsp,
                  "the datastores of cloud " + cloud.Label(), &err)) {
    return Fail(err);
  }
  JsonValue json = JsonValue::Array();
  std::vector<std::vector<std::string>> rows = {
      {"DATASTORE", "MOR", "CAPACITY GIB", "FREE GIB", "SHARED"}};
  for (const auto& group : rsp.resource().vi_datastores()) {
    for (const auto& d : group.datastores()) {
      rows.push_back({d.datastore_name(), d.managed_object_id(), Gib(d.capacity()),
                      Gib(d.free_space()), d.shared() ? "yes" : "no"});
      json.Add(ProtoToJson(
          d, {"datastore_name", "managed_object_id", "capacity", "free_space", "shared"}));
    }
  }
  return Print(json, std::move(rows));
}

int RunVcenterLogin(Invocation& inv) {
  const bool by_cloud = FlagGiven("cloud");
  // --cloud excludes --url and --user, and without --cloud at least one of them must be given. For
  // example, --url alone passes this check (false == true is false) and is then stopped by the
  // next one.
  if (by_cloud == (FlagGiven("url") || FlagGiven("user"))) {
    return Fail(CliError(kExitUsage, "vcenter login needs --cloud=CLOUD, or --url and --user"));
  }
  if (!by_cloud && (!FlagGiven("url") || !FlagGiven("user"))) {
    return Fail(CliError(kExitUsage, "vcenter login needs both --url and --user"));
  }
  // With --cloud no password is read, so password flags there are refused rather than silently
  // ignored.
  if (by_cloud && (FlagGiven("password") || FlagGiven("password_file"))) {
    return Fail(CliError(kExitUsage, "vcenter login --cloud uses the cloud's stored password"));
  }
  RPCRequest req;
  VcenterLogin* login = req.mutable_action_params()->mutable_vcenter_login();
  CliError err;
  std::string who;
  JsonValue json = JsonValue::Object();
  if (by_cloud) {
    CloudRef cloud;
    cloud = inv.cloud;
    login->set_cloud_uuid(cloud.uuid);
    who = "cloud " + cloud.Label();
    json.Set("cloud_uuid", cloud.uuid);
    json.Set("cloud_name", cloud.name);
  } else {
    std::string password;
    if (!ReadPassword(true, "vCenter password for " + FLAGS_user + " at " + FLAGS_url, &password,
                      &err)) {
      return Fail(err);
    }
    login->set_vcenter_url(FLAGS_url);
    login->set_username(FLAGS_user);
    login->set_password(password);
    who = FLAGS_user + " at " + FLAGS_url;
    json.Set("vcenter_url", FLAGS_url);
    json.Set("username", FLAGS_user);
  }
  RPCResponse rsp;
  // The `who` prefix is added after AskManager so that every failure text, including one rebuilt
  // by ManagerFailure, names the cloud or account that was tried.
  if (!AskManager(inv, "Verifylogin", req, &rsp, "the login of " + who, &err)) {
    err.text = who + ": " + err.text;
    return Fail(err);
  }
  json.Set("login", "ok");
  // `dcs` refers to the array stored inside `json`, so the datacenters are added to `json` in
  // place.
  JsonValue& dcs = json.Set("datacenters", JsonValue::Array());
  std::vector<std::vector<std::string>> rows = {{"DATACENTER", "MOR"}};
  for (const auto& dc : rsp.resource().vcenter_dc_info()) {
    rows.push_back({dc.name(), dc.managed_object_id()});
    dcs.Add(ProtoToJson(dc, {"name", "managed_object_id"}));
  }
  if (FLAGS_json) {
    PrintJson(json);
    return kExitOk;
  }
  // `who` holds user-typed flag values, so it goes through Printable before reaching the terminal.
  std::cout << Printable(who) << ": login ok\n";
  PrintFittedTable(std::move(rows), std::cout);
  return kExitOk;
}

int RunVcenterNetworks(Invocation& inv) {
  RPCRequest req;
  VIRetrievePGNames* names = req.mutable_action_params()->mutable_vi_retrieve_pg_names();
  CliError err;
  std::string what;
  if (FlagGiven("cloud")) {
    if (FlagGiven("url") || FlagGiven("datacenter") || FlagGiven("user")) {
      return Fail(CliError(kExitUsage, "vcenter networks takes --cloud, or --url and --datacenter"));
    }
    CloudRef cloud;
    cloud = inv.cloud;
    names->set_cloud_uuid(cloud.uuid);
    what = "the port groups of cloud " + cloud.Label();
  } else if (!FlagGiven("url") || !FlagGiven("datacenter")) {
    return Fail(CliError(kExitUsage, "vcenter networks needs --cloud=CLOUD, or --url and --datacenter"));
  } else {
    // In this form FLAGS_user is sent whether or not --user was given, and no password is read or
    // sent.
    names->set_vcenter_url(FLAGS_url);
    names->set_datacenter(FLAGS_datacenter);
    names->set_username(FLAGS_user);
    what = "the port groups of " + FLAGS_datacenter + " at " + FLAGS_url;
  }
  RPCResponse rsp;
  if (!AskManager(inv, "Retrievevcenterdcnws", req, &rsp, what, &err)) {
    // The text is searched for SYSERR_FAILURE anywhere, since the code may sit inside the message
    // after the `what` prefix. The hint points to vcenter login, whose failure texts tell the
    // causes apart.
    if (err.text.find("SYSERR_FAILURE") != std::string::npos) {
      err.text += " (vCenter refused the account or could not be reached; vcenter login tells which)";
    }
    return Fail(err);
  }
  JsonValue json = JsonValue::Array();
  std::vector<std::vector<std::string>> rows = {{"PORT GROUP", "UUID", "MOR"}};
  for (const auto& pg : rsp.resource().vcenter_pg_names()) {
    rows.push_back({pg.name(), pg.uuid(), pg.managed_object_id()});
    json.Add(ProtoToJson(pg, {"name", "uuid", "managed_object_id"}));
  }
  return Print(json, std::move(rows));
}

int RunVcenterInterestedVms(Invocation& inv) {
  RPCRequest req;
  req.set_obj_type(INTERESTEDVMS);
  // The lambda captures nothing, so it converts to the plain function pointer that ManagerState
  // takes. The last argument is the header row.
  return ManagerState(
      inv, req, "the vCenter manager's interested VMs",
      [](const RPCResponseResource& res, JsonValue* json, std::vector<std::vector<std::string>>* rows) {
        for (const auto& g : res.interested_vms()) {
          for (const auto& vm : g.vms()) {
            rows->push_back({vm.vm_mor(), vm.vm_uuid()});
            json->Add(ProtoToJson(vm, {"vm_mor", "vm_uuid"}));
          }
        }
      },
      {{"VM MOR", "VM UUID"}});
}

int RunVcenterInterestedHosts(Invocation& inv) {
  RPCRequest req;
  req.set_obj_type(INTERESTEDHOSTS);
  return ManagerState(
      inv, req, "the vCenter manager's interested hosts",
      [](const RPCResponseResource& res, JsonValue* json, std::vector<std::vector<std::string>>* rows) {
        for (const auto& g : res.interested_hosts()) {
          for (const auto& h : g.hosts()) {
            rows->push_back({h.host_mor(), h.host_uuid()});
            json->Add(ProtoToJson(h, {"host_mor", "host_uuid"}));
          }
        }
      },
      {{"HOST MOR", "HOST UUID"}});
}

int RunVcenterSevmProgress(Invocation& inv) {
  RPCRequest req;
  req.set_obj_type(SEVMCREATEPROGRESS);
  return ManagerState(
      inv, req, "the vCenter manager's SE VM creations",
      [](const RPCResponseResource& res, JsonValue* json, std::vector<std::vector<std::string>>* rows) {
        for (const auto& g : res.sevm_create_progress()) {
          for (const auto& s : g.sevms()) {
            // Progress gets a "%" only in the table; the JSON keeps the number as it is.
            rows->push_back({s.sevm_name(), s.cloud_uuid(), s.host(),
                             std::to_string(s.progress()) + "%", s.state()});
            json->Add(ProtoToJson(s, {"sevm_name", "cloud_uuid", "host", "progress", "state"}));
          }
        }
      },
      {{"SE VM", "CLOUD", "HOST", "PROGRESS", "STATE"}});
}

int RunVcenterCounters(Invocation& inv) {
  RPCRequest req;
  // With no argument, this lists the counters the vCenter supports. With one, it lists the
  // counters of the entity whose id is args[0], sent as the request uuid. Further arguments are
  // ignored.
  if (inv.args.empty()) {
    req.set_obj_type(VCENTERSUPPORTEDCOUNTERS);
    return ManagerState(
        inv, req, "the vCenter's supported counters",
        [](const RPCResponseResource& res, JsonValue* json,
           std::vector<std::vector<std::string>>* rows) {
          for (const auto& g : res.vcenter_supported_counters()) {
            for (const auto& c : g.counters()) {
              rows->push_back({std::to_string(c.counter_id()), c.name(), c.group(), c.unit(),
                               c.rollup(), std::to_string(c.level())});
              json->Add(ProtoToJson(c, {"counter_id", "name", "group", "unit", "rollup", "level"}));
            }
          }
        },
        {{"ID", "COUNTER", "GROUP", "UNIT", "ROLLUP", "LEVEL"}});
  }
  req.set_obj_type(ENTITYCOUNTERS);
  req.set_uuid(inv.args[0]);
  return ManagerState(
      inv, req, "the counters of " + inv.args[0],
      [](const RPCResponseResource& res, JsonValue* json, std::vector<std::vector<std::string>>* rows) {
        for (const auto& g : res.entity_counters()) {
          for (const auto& c : g.counters()) {
            rows->push_back({std::to_string(c.counter_id()), c.name(),
                             c.instance().empty() ? "-" : c.instance(), std::to_string(c.value())});
            json->Add(ProtoToJson(c, {"counter_id", "name", "instance", "value"}));
          }
        }
      },
      {{"ID", "COUNTER", "INSTANCE", "VALUE"}});
}
