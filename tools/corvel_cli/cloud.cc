#include "tools/corvel_cli/cloud.h"

#include <gflags/gflags.h>
#include <google/protobuf/util/json_util.h>

#include <algorithm>
#include <cctype>
#include <iostream>
#include <map>

#include "proto/admin.pb.h"
#include "proto/config.pb.h"
#include "proto/corvel_runtime.pb.h"
#include "proto/corvel_service.pb.h"
#include "tools/corvel_cli/cli_service.h"
#include "tools/corvel_cli/credentials.h"
#include "tools/corvel_cli/paged_list.h"
#include "tools/corvel_cli/progress.h"

DECLARE_string(url);
DECLARE_string(user);
DECLARE_string(datacenter);
DECLARE_string(mgmt_network);
DECLARE_string(se_template);
DECLARE_string(uuid);
DECLARE_bool(deactivate_vm_discovery);
DECLARE_bool(json);
DECLARE_int32(timeout);
DECLARE_bool(wait);

namespace {

// The address that is stored but never contacted.
const char kNoAddress[] = "0.0.0.0";

// Keeps the .proto field names instead of lowerCamelCase, and omits fields left at their defaults,
// so a merge write carries only the fields that were set.
std::string Compact(const google::protobuf::Message& m) {
  std::string out;
  google::protobuf::util::JsonPrintOptions opts;
  opts.preserve_proto_field_names = true;
  google::protobuf::util::MessageToJsonString(m, &out, opts);
  return out;
}

// Copies the vCenter settings given on the command line into `vc`; the password is required
// for a new cloud (`name` names it in the prompt).
bool ApplyFlags(vCenterConfiguration* vc, bool password_required, CliError* err) {
  // Only flags given on the command line are set, so an update leaves every other vCenter field
  // absent from its change.
  if (FlagGiven("url")) vc->set_vcenter_url(FLAGS_url);
  if (FlagGiven("user")) vc->set_username(FLAGS_user);
  if (FlagGiven("datacenter")) vc->set_datacenter(FLAGS_datacenter);
  if (FlagGiven("mgmt_network")) vc->set_management_network(FLAGS_mgmt_network);
  if (FlagGiven("se_template")) vc->set_vcenter_template_se_location(FLAGS_se_template);
  if (FlagGiven("deactivate_vm_discovery")) {
    vc->set_deactivate_vm_discovery(FLAGS_deactivate_vm_discovery);
  }
  std::string password;
  const std::string prompt = "vCenter password for " + FLAGS_user + " at " + FLAGS_url;
  if (!ReadPassword(password_required, prompt, &password, err)) return false;
  // An empty password leaves the field unset, so an update that is given no password does not send
  // one.
  if (!password.empty()) vc->set_password(password);
  return true;
}

// What a successful write of a cloud came to.
enum class Outcome { kValidated, kStored, kAccepted };

// The host's answer to a write of cloud `name` (whose vCenter address is then `url`): the
// outcome, or false with *err set.
bool Judge(const std::string& name, const std::string& url, const ConfigObjectRsp& rsp,
           Outcome* outcome, CliError* err) {
  const std::string cloud = "cloud " + name + ": ";
  // A bad-credentials status is tested before the general status, so the manager's own reason is
  // shown rather than a generic failure.
  if (rsp.has_corvel_status() && rsp.corvel_status() == CORVEL_BAD_CREDENTIALS) {
    // The connector answers every refusal of the vCenter manager's validation so.
    const std::string said = rsp.response_string().empty() ? "no reason given" : rsp.response_string();
    *err = CliError(kExitFailed, cloud + "the vCenter manager refused the cloud: " + said);
    return false;
  }
  if (rsp.status() != SYSERR_SUCCESS) {
    *err = CliError(kExitFailed,
                    cloud + "failed: " + (rsp.error().empty() ? "no reason given" : rsp.error()));
    return false;
  }
  *outcome = !rsp.has_corvel_status() ? Outcome::kStored
             : url == kNoAddress      ? Outcome::kAccepted
                                      : Outcome::kValidated;
  return true;
}

const char* OutcomeName(Outcome o) {
  switch (o) {
    case Outcome::kValidated:
      return "validated";
    case Outcome::kStored:
      return "stored";
    case Outcome::kAccepted:
      return "accepted";
  }
  // Reached only for a value outside the three enumerators.
  return "";
}

// Prints a failed write: the error, and a hint when vCenter was not reached at all.
int WriteFailed(const CliError& err, const ConfigObjectRsp& rsp, const std::string& url) {
  const int status = Fail(err);
  // The hint is added only when the refusal text reads as a connection failure (see
  // IsConnectionFailure), not when vCenter refused the login.
  if (rsp.has_corvel_status() && rsp.corvel_status() == CORVEL_BAD_CREDENTIALS &&
      IsConnectionFailure(rsp.response_string())) {
    std::cerr << "corvel-cli: hint: vCenter at " << Printable(url)
              << " could not be reached (a connection failure, not a refused login): check the "
                 "address (--url) and that vCenter is up\n";
  }
  return status;
}

// Writes `cloud` and reports the answer; `url` is the vCenter address the cloud then has. With
// --wait, then follows the discovery that the write started (with --json only its end is shown).
int Put(const Invocation& inv, const Cloud& cloud, ConfigWriteMode mode, const std::string& name,
        const std::string& url) {
  CliError err;
  // A cloud at 0.0.0.0 is never contacted: only the others need the vCenter manager.
  if (url != kNoAddress && !ManagerConnected(inv.admin, &err)) {
    err.text += "; cloud " + name + " was not changed";
    return Fail(err);
  }
  ConfigObject obj;
  obj.set_type("Cloud");
  obj.set_uuid(cloud.uuid());
  obj.set_json(Compact(cloud));
  obj.set_mode(mode);
  ConfigObjectRsp rsp;
  if (!inv.admin->Call("PutObject", obj, &rsp, WriteTimeout(), &err)) return Fail(err);
  Outcome outcome;
  if (!Judge(name, url, rsp, &outcome, &err)) return WriteFailed(err, rsp, url);
  // Only a validated write starts discovery, so stored and accepted writes are never followed even
  // with --wait.
  const bool follow = FLAGS_wait && outcome == Outcome::kValidated;
  // With --json and a discovery to follow, nothing is printed here, so DiscoveryProgress's output
  // is the only JSON shown.
  if (FLAGS_json && !follow) {
    JsonValue json = JsonValue::Object();
    json.Set("name", name);
    json.Set("uuid", cloud.uuid());
    json.Set("result", OutcomeName(outcome));
    if (rsp.has_corvel_status()) json.Set("corvel_status", CORVEL_STATUS_Name(rsp.corvel_status()));
    json.Set("response", rsp.response_string());
    PrintJson(json);
  } else if (!FLAGS_json) {
    const std::string prefix = "cloud " + Printable(name) + ": ";
    switch (outcome) {
      case Outcome::kStored:
        std::cout << prefix << "stored (this host runs no vCenter connector)\n";
        break;
      case Outcome::kAccepted:
        std::cout << prefix << "accepted; address 0.0.0.0 is not contacted, nothing is discovered\n";
        break;
      case Outcome::kValidated:
        std::cout << prefix << "validated, discovery started\n";
        break;
    }
  }
  if (!follow) return kExitOk;
  std::cout.flush();
  // An update's change holds only the uuid and vCenter fields, so the name is filled in for
  // DiscoveryProgress to show.
  Cloud named = cloud;
  named.set_name(name);
  return DiscoveryProgress(inv, named);
}

// The cloud named by the first argument.
bool ArgCloud(const Invocation& inv, Cloud* out, CliError* err) {
  // args[0] exists because CheckLine has already enforced the command's minimum argument count.
  return FindCloud(inv.admin, inv.args[0], out, err);
}

// Calls a method of the connector's service on the admin port.
bool CallConnector(AdminClient* admin, const char* method, const google::protobuf::Message& req,
                   CliError* err) {
  VoidResponse rsp;
  // Connector calls wait the plain --timeout rather than WriteTimeout, and their VoidResponse is
  // discarded.
  return admin->CallMethod(CorvelService::descriptor()->FindMethodByName(method), req, &rsp,
                           FLAGS_timeout, err);
}

// After an action that starts discovery: follows it with --wait, else says it started.
int FollowDiscovery(const Invocation& inv, const Cloud& cloud, const std::string& what) {
  if (FLAGS_wait) return DiscoveryProgress(inv, cloud);
  std::cout << "cloud " << Printable(cloud.name()) << ": " << what << "\n";
  return kExitOk;
}

}  // namespace

// The check is a case-insensitive substring test, so a text such as "Dial TCP: i/o Timeout"
// matches both "dial tcp" and "timeout"; any text containing one of these words counts, even
// inside a longer word.
bool IsConnectionFailure(const std::string& text) {
  std::string lower = text;
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  for (const char* sign :
       {"connection refused", "cannot connect", "could not connect", "unable to connect",
        "no route to host", "network is unreachable", "no such host",
        "i/o timeout", "connection reset", "timed out", "timeout", "dial tcp", "eof",
        "name or service not known", "could not resolve", "not reachable", "unreachable",
        "x509", "certificate", "tls"}) {
    if (lower.find(sign) != std::string::npos) return true;
  }
  return false;
}

int RunCloudAdd(Invocation& inv) {
  const std::string& name = inv.args[0];
  Cloud cloud;
  // Without --uuid the uuid is derived from the name, so a cloud named lab gets cloud-lab.
  cloud.set_uuid(FlagGiven("uuid") ? FLAGS_uuid : "cloud-" + name);
  cloud.set_name(name);
  cloud.set_vtype(CLOUD_VCENTER);
  CliError err;
  if (!ApplyFlags(cloud.mutable_vcenter_configuration(), true, &err)) return Fail(err);
  std::vector<Cloud> clouds;
  if (!ListRecords(inv.admin, &clouds, &err)) return Fail(err);
  // Adding a cloud again replaces it (the way to retry after a refusal); only another cloud of
  // the same name or uuid is in the way.
  for (const Cloud& c : clouds) {
    // A cloud of the same name but another uuid blocks the add; one with the same name and uuid is
    // replaced.
    if (c.name() == name && c.uuid() != cloud.uuid()) {
      return Fail("a cloud named '" + name + "' exists (uuid " + c.uuid() + ")");
    }
    // A uuid already held by a differently named cloud blocks the add, for example --uuid
    // cloud-lab for a new cloud named far.
    if (c.uuid() == cloud.uuid() && c.name() != name) {
      return Fail("uuid " + c.uuid() + " belongs to cloud '" + c.name() + "'");
    }
  }
  return Put(inv, cloud, CONFIG_WRITE_REPLACE, name, FLAGS_url);
}

int RunCloudUpdate(Invocation& inv) {
  Cloud found;
  CliError err;
  if (!ArgCloud(inv, &found, &err)) return Fail(err);
  Cloud change;
  // The change carries the uuid and only the given flags, written in merge mode so the host keeps
  // the other stored fields.
  change.set_uuid(found.uuid());
  if (!ApplyFlags(change.mutable_vcenter_configuration(), false, &err)) return Fail(err);
  // The effective address decides whether Put asks the manager first and which address the hint
  // names.
  const std::string url = FlagGiven("url") ? FLAGS_url : found.vcenter_configuration().vcenter_url();
  return Put(inv, change, CONFIG_WRITE_MERGE, found.name(), url);
}

int RunCloudDelete(Invocation& inv) {
  Cloud found;
  CliError err;
  if (!ArgCloud(inv, &found, &err)) return Fail(err);
  ConfigObject obj;
  obj.set_type("Cloud");
  obj.set_uuid(found.uuid());
  ConfigObjectRsp rsp;
  if (!inv.admin->Call("DeleteObject", obj, &rsp, WriteTimeout(), &err)) return Fail(err);
  // On success, corvel_status present means a connector dropped the cloud's inventory.
  if (rsp.status() != SYSERR_SUCCESS) {
    return Fail("cloud " + found.name() + ": failed: " +
                (rsp.error().empty() ? "no reason given" : rsp.error()));
  }
  std::cout << "cloud " << Printable(found.name())
            << (rsp.has_corvel_status() ? ": deleted, its inventory dropped\n"
                                        : ": deleted (this host runs no vCenter connector)\n");
  return kExitOk;
}

int RunCloudList(Invocation& inv) {
  std::vector<Cloud> clouds;
  std::vector<CorvelVcenterRuntime> runtimes;
  CliError err;
  if (!ListRecords(inv.admin, &clouds, &err) || !ListRecords(inv.admin, &runtimes, &err)) {
    return Fail(err);
  }
  std::map<std::string, const CorvelVcenterRuntime*> by_cloud;
  // The pointers stay valid because `runtimes` is not changed afterwards; a repeated uuid keeps
  // the last record.
  for (const auto& rt : runtimes) by_cloud[rt.uuid()] = &rt;
  // Progress as `cloud show` tells it: the connector's figure where it answers.
  DiscoveryReader reader(inv);
  JsonValue json = JsonValue::Array();
  std::vector<std::vector<std::string>> rows = {
      {"NAME", "UUID", "VCENTER URL", "DATACENTER", "STATE", "PROGRESS"}};
  for (const Cloud& c : clouds) {
    auto it = by_cloud.find(c.uuid());
    const CorvelVcenterRuntime* rt = it == by_cloud.end() ? nullptr : it->second;
    const auto& vc = c.vcenter_configuration();
    const std::string state = rt ? InventoryStateName(*rt) : "-";
    DiscoveryView view;
    if (rt) {
      view.vcenter = *rt;
      view.has_vcenter = true;
      // The connector is queried only for clouds that have a runtime record.
      view.has_query = reader.Query(c.uuid(), &view.query);
    }
    // Clouds without a runtime show "-" in the table, and progress 0 with an empty inventory_state
    // in JSON.
    const int64_t progress = rt ? DiscoveryPercent(view) : 0;
    rows.push_back({c.name(), c.uuid(), vc.vcenter_url().empty() ? "-" : vc.vcenter_url(),
                    vc.datacenter().empty() ? "-" : vc.datacenter(), state,
                    rt ? std::to_string(progress) + "%" : "-"});
    JsonValue& o = json.Add(JsonValue::Object());
    o.Set("name", c.name());
    o.Set("uuid", c.uuid());
    o.Set("vcenter_url", vc.vcenter_url());
    o.Set("datacenter", vc.datacenter());
    o.Set("inventory_state", rt ? state : "");
    o.Set("progress", progress);
  }
  if (FLAGS_json) {
    PrintJson(json);
  } else {
    // Printed without a width, so list columns are never cut to the terminal.
    PrintTable(std::move(rows), std::cout);
  }
  return kExitOk;
}

int RunCloudShow(Invocation& inv) {
  Cloud cloud;
  CliError err;
  if (!ArgCloud(inv, &cloud, &err)) return Fail(err);
  return ShowDiscovery(inv, cloud);
}

int RunCloudProgress(Invocation& inv) {
  Cloud cloud;
  CliError err;
  if (!ArgCloud(inv, &cloud, &err)) return Fail(err);
  return DiscoveryProgress(inv, cloud);
}

int RunCloudRediscover(Invocation& inv) {
  Cloud cloud;
  CliError err;
  if (!ArgCloud(inv, &cloud, &err)) return Fail(err);
  VIVcenterRediscoverReq req;
  // Rediscovery names the cloud by its name, whereas APIC mode below uses its uuid.
  req.set_cloud(cloud.name());
  if (!CallConnector(inv.admin, "VIRediscoverVcenter", req, &err)) return Fail(err);
  return FollowDiscovery(inv, cloud, "rediscovery started");
}

int RunCloudApic(Invocation& inv) {
  // The mode is checked before any call; because the client connects lazily, a bad mode never
  // touches the network.
  const std::string& mode = inv.args[1];
  if (mode != "on" && mode != "off") {
    return Fail(CliError(kExitUsage, "cloud apic takes on or off, not '" + mode + "'"));
  }
  Cloud cloud;
  CliError err;
  if (!ArgCloud(inv, &cloud, &err)) return Fail(err);
  APICMode req;
  req.set_cloud_uuid(cloud.uuid());
  req.set_apic_enabled(mode == "on");
  if (!CallConnector(inv.admin, "VIConfigureAPICMode", req, &err)) return Fail(err);
  // Turning APIC mode on starts no discovery, so only off is followed with --wait.
  if (mode == "on") {
    std::cout << "cloud " << Printable(cloud.name()) << ": APIC mode on\n";
    return kExitOk;
  }
  return FollowDiscovery(inv, cloud, "APIC mode off, rediscovery started");
}
