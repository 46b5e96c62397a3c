#include "tools/corvel_cli/cloud.h"

#include <gflags/gflags.h>
#include <google/protobuf/struct.pb.h>
#include <google/protobuf/util/json_util.h>

#include <iostream>
#include <map>

#include "proto/admin.pb.h"
#include "proto/config.pb.h"
#include "proto/corvel_runtime.pb.h"
#include "proto/corvel_service.pb.h"
#include "tools/corvel_cli/progress.h"

DEFINE_string(url, "", "cloud add/update: vCenter address");
DEFINE_string(user, "", "cloud add/update: vCenter user name");
DEFINE_string(password, "",
              "cloud add/update: vCenter password (visible to other users of this machine; "
              "prefer --password-file)");
DEFINE_string(password_file, "",
              "cloud add/update: file whose first line is the vCenter password");
DEFINE_string(datacenter, "", "cloud add/update: the vCenter datacenter to discover");
DEFINE_string(mgmt_network, "", "cloud add/update: port group of the SE management network");
DEFINE_string(se_template, "", "cloud add/update: SE template name in vCenter");
DEFINE_string(uuid, "", "cloud add: the cloud's uuid (default: \"cloud-\" and the name)");
DEFINE_bool(deactivate_vm_discovery, false, "cloud add/update: do not discover the VMs");

DECLARE_string(host);
DECLARE_int32(admin_port);
DECLARE_bool(json);
DECLARE_int32(timeout);
DECLARE_bool(wait);
DECLARE_int32(wait_timeout);

namespace {

constexpr size_t kMaxPasswordFileBytes = 4096;

const std::map<std::string, const char*>& Helps() {
  static const std::map<std::string, const char*> helps = {
      {"",
       "cloud add|update|delete|list|show|progress|rediscover|apic: vCenter clouds.\n"
       "  cloud add NAME ...          store a vCenter cloud and have the connector validate it\n"
       "  cloud update NAME|UUID ...  change some of its settings and validate it again\n"
       "  cloud delete NAME|UUID      drop its inventory and delete it\n"
       "  cloud list                  every cloud with its discovery state\n"
       "  cloud show NAME|UUID        the cloud's vCenter record, connector status, SE images\n"
       "  cloud progress NAME|UUID    discovery progress; --wait follows it to the end\n"
       "  cloud rediscover NAME|UUID  discover the cloud again from the start\n"
       "  cloud apic NAME|UUID on|off switch the cloud's APIC mode\n"
       "See corvel-cli cloud SUBCOMMAND --help."},
      {"rediscover",
       "cloud rediscover NAME|UUID [--wait [--wait_timeout=S]]\n"
       "  Has the connector discover the cloud again from the start (its records are refreshed,\n"
       "  stale ones removed at the end). --wait follows it like `cloud progress --wait`."},
      {"apic",
       "cloud apic NAME|UUID on|off [--wait [--wait_timeout=S]]\n"
       "  Switches the cloud's APIC mode. On: the discovered networks other than the management\n"
       "  network are removed. Off: the cloud is discovered again (--wait follows it)."},
      {"add",
       "cloud add NAME --url=ADDR --user=USER (--password-file=PATH | --password=PW)\n"
       "          --datacenter=DC [--mgmt_network=PG] [--se_template=NAME] [--uuid=UUID]\n"
       "          [--deactivate_vm_discovery] [--timeout=S] [--json]\n"
       "          [--wait [--wait_timeout=S]]\n"
       "  Stores a new vCenter cloud (uuid \"cloud-NAME\" unless --uuid is given) and waits for\n"
       "  the connector's answer: \"validated, discovery started\", \"bad credentials: ...\" or\n"
       "  \"failed: ...\". Exits non-zero on any failure. A cloud of the same uuid or name is\n"
       "  refused. The password is read from the first line of --password-file; it is never\n"
       "  printed. Waits 90 s unless --timeout is given.\n"
       "  --wait then follows discovery like `cloud progress --wait` and exits non-zero unless\n"
       "  it completes."},
      {"update",
       "cloud update NAME|UUID [--url=ADDR] [--user=USER] [--password-file=PATH | --password=PW]\n"
       "          [--datacenter=DC] [--mgmt_network=PG] [--se_template=NAME]\n"
       "          [--deactivate_vm_discovery[=false]] [--timeout=S] [--json]\n"
       "  Changes the settings given and keeps the others as stored (the password too), then\n"
       "  waits for the connector's answer like `cloud add`."},
      {"delete",
       "cloud delete NAME|UUID [--timeout=S] [--json]\n"
       "  Has the connector drop the cloud's inventory, then deletes the cloud."},
      {"list",
       "cloud list [--json]\n"
       "  A table of every cloud: name, uuid, vCenter URL, datacenter, discovery state and\n"
       "  progress."},
      {"show",
       "cloud show NAME|UUID [--json]\n"
       "  The cloud's vCenter record: name, URL, datacenter, discovery state and phase,\n"
       "  progress, counts of datacenters, hosts, clusters, VMs and networks, vCenter requests\n"
       "  pending, connection; its connector status (connector and cloud state) and the state\n"
       "  of its SE image per SE version. The counts and the progress are the connector's live\n"
       "  figures when it answers, else the record's. --json prints the record's fields with\n"
       "  \"connector_status\" and \"inventory_query\" (the connector's answer) beside them.\n"
       "  Exits non-zero while the cloud has no vCenter record yet."},
      {"progress",
       "cloud progress NAME|UUID [--wait [--wait_timeout=S]] [--json]\n"
       "  How far discovery of the cloud has come: a bar with the percent, the phase\n"
       "  (\"Retrieving clusters\", ...), the inventory state and the counts so far.\n"
       "  --wait asks again every 0.2 s until discovery completes (VCENTER_DISCOVERY_COMPLETE,\n"
       "  _COMPLETE_NO_MGMT_NW or _COMPLETE_PER_TENANT_IP_ROUTE) or fails for good (bad\n"
       "  credentials, network object limit reached), or --wait_timeout seconds (default 300)\n"
       "  pass. A failure the connector retries (VCENTER_DISCOVERY_FAILURE, _RESYNC_FAILED: a\n"
       "  failed phase is retried every 20 s) is shown and waited out. On a terminal the bar is\n"
       "  redrawn in place; otherwise one line is printed per phase change. Then the final\n"
       "  state, the connector status and the counts are printed as by `cloud show` (with\n"
       "  --json: only that, as JSON). Exits 0 only when discovery completed (without --wait:\n"
       "  when the cloud has a vCenter record)."},
  };
  return helps;
}

bool Given(const char* flag) { return !gflags::GetCommandLineFlagInfoOrDie(flag).is_default; }

std::string Json(const google::protobuf::Message& m) {
  std::string out;
  google::protobuf::util::JsonPrintOptions opts;
  opts.preserve_proto_field_names = true;
  google::protobuf::util::MessageToJsonString(m, &out, opts);
  return out;
}

// Every stored record of type Record; false with *err set on failure.
template <typename Record>
bool ListRecords(AdminClient* admin, std::vector<Record>* out, std::string* err) {
  ConfigListReq req;
  req.set_type(Record::descriptor()->full_name());
  ConfigListRsp rsp;
  if (!admin->Call("ListObjects", req, &rsp, FLAGS_timeout, err)) return false;
  if (rsp.status() != SYSERR_SUCCESS) {
    *err = rsp.error();
    return false;
  }
  for (const auto& o : rsp.objects()) {
    Record r;
    if (!ParseRecordJson(o.json(), &r)) {
      *err = "the host answered an unreadable " + req.type() + " " + o.uuid();
      return false;
    }
    out->push_back(std::move(r));
  }
  return true;
}

// The cloud whose uuid, or else whose name, is `key`.
bool FindCloud(AdminClient* admin, const std::string& key, Cloud* out, std::string* err) {
  std::vector<Cloud> clouds;
  if (!ListRecords(admin, &clouds, err)) return false;
  for (const Cloud& c : clouds) {
    if (c.uuid() == key) {
      *out = c;
      return true;
    }
  }
  int named = 0;
  for (const Cloud& c : clouds) {
    if (c.name() == key) {
      *out = c;
      ++named;
    }
  }
  if (named == 1) return true;
  *err = named == 0 ? "no cloud named or with uuid '" + Printable(key) + "'"
                    : "several clouds are named '" + Printable(key) + "'; give the uuid";
  return false;
}

// The password from --password or the first line of --password-file; "" when neither is given.
bool ReadPassword(std::string* out, std::string* err) {
  if (Given("password") && Given("password_file")) {
    *err = "give --password or --password-file, not both";
    return false;
  }
  if (!Given("password_file")) {
    *out = FLAGS_password;
    if (Given("password") && out->empty()) *err = "--password is empty";
    return err->empty();
  }
  if (!ReadFileBounded(FLAGS_password_file, kMaxPasswordFileBytes, out, err)) return false;
  const size_t eol = out->find_first_of("\r\n");
  if (eol != std::string::npos) out->resize(eol);
  if (out->empty()) *err = FLAGS_password_file + " holds no password on its first line";
  return err->empty();
}

// Copies the vCenter settings given on the command line into `vc`.
bool ApplyFlags(vCenterConfiguration* vc, std::string* err) {
  if (Given("url")) vc->set_vcenter_url(FLAGS_url);
  if (Given("user")) vc->set_username(FLAGS_user);
  if (Given("datacenter")) vc->set_datacenter(FLAGS_datacenter);
  if (Given("mgmt_network")) vc->set_management_network(FLAGS_mgmt_network);
  if (Given("se_template")) vc->set_vcenter_template_se_location(FLAGS_se_template);
  if (Given("deactivate_vm_discovery")) {
    vc->set_deactivate_vm_discovery(FLAGS_deactivate_vm_discovery);
  }
  std::string password;
  if (!ReadPassword(&password, err)) return false;
  if (!password.empty()) vc->set_password(password);
  return true;
}

// Prints the host's answer to a write or deletion of cloud `name` (a success only when `print`);
// returns the exit status.
int Report(const std::string& name, const std::string& url, const char* action,
           const ConfigObjectRsp& rsp, bool print) {
  if (print && FLAGS_json) std::cout << ToJson(rsp);
  const std::string cloud = "cloud " + Printable(name) + ": ";
  if (rsp.has_corvel_status() && rsp.corvel_status() == CORVEL_BAD_CREDENTIALS) {
    return Fail(cloud + "bad credentials: " + Printable(rsp.response_string()));
  }
  if (rsp.status() != SYSERR_SUCCESS) {
    return Fail(cloud + "failed: " + Printable(rsp.error().empty() ? "no reason given" : rsp.error()));
  }
  if (!print || FLAGS_json) return 0;
  if (!rsp.has_corvel_status()) {
    std::cout << cloud << action << " (this host runs no vCenter connector)\n";
  } else if (std::string(action) == "deleted") {
    std::cout << cloud << "deleted, its inventory dropped\n";
  } else if (url == "0.0.0.0") {
    std::cout << cloud << "accepted; address 0.0.0.0 is not contacted, nothing is discovered\n";
  } else {
    std::cout << cloud << "validated, discovery started\n";
  }
  return 0;
}

// Writes `cloud` and reports the answer; `url` is the vCenter address the cloud then has. With
// `wait`, then follows the discovery that the write started (with --json only its end is shown).
int Put(AdminClient* admin, const Cloud& cloud, ConfigWriteMode mode, const std::string& name,
        const std::string& url, bool wait) {
  ConfigObject obj;
  obj.set_type("Cloud");
  obj.set_uuid(cloud.uuid());
  obj.set_json(Json(cloud));
  obj.set_mode(mode);
  ConfigObjectRsp rsp;
  std::string err;
  if (!admin->Call("PutObject", obj, &rsp, WriteTimeout(), &err)) return Fail(err);
  const bool discovering = rsp.has_corvel_status() && url != "0.0.0.0";
  const int status = Report(name, url, "stored", rsp, !(wait && discovering && FLAGS_json));
  if (status != 0 || !wait || !discovering) return status;
  Cloud named = cloud;
  named.set_name(name);
  return DiscoveryProgress(admin, named);
}

int Add(AdminClient* admin, const std::string& name) {
  for (const char* flag : {"url", "user", "datacenter"}) {
    if (!Given(flag)) return Fail(std::string("cloud add needs --") + flag + "; see --help");
  }
  if (!Given("password") && !Given("password_file")) {
    return Fail("cloud add needs --password-file or --password; see --help");
  }
  Cloud cloud;
  cloud.set_uuid(Given("uuid") ? FLAGS_uuid : "cloud-" + name);
  cloud.set_name(name);
  cloud.set_vtype(CLOUD_VCENTER);
  std::string err;
  if (!ApplyFlags(cloud.mutable_vcenter_configuration(), &err)) return Fail(err);
  std::vector<Cloud> clouds;
  if (!ListRecords(admin, &clouds, &err)) return Fail(err);
  // Adding a cloud again replaces it (the way to retry after bad credentials); only another
  // cloud of the same name or uuid is in the way.
  for (const Cloud& c : clouds) {
    if (c.name() == name && c.uuid() != cloud.uuid()) {
      return Fail("a cloud named '" + Printable(name) + "' exists (uuid " + Printable(c.uuid()) + ")");
    }
    if (c.uuid() == cloud.uuid() && c.name() != name) {
      return Fail("uuid " + Printable(c.uuid()) + " belongs to cloud '" + Printable(c.name()) + "'");
    }
  }
  return Put(admin, cloud, CONFIG_WRITE_REPLACE, name, FLAGS_url, FLAGS_wait);
}

int Update(AdminClient* admin, const std::string& key) {
  if (Given("uuid")) return Fail("a cloud's uuid cannot change");
  Cloud found;
  std::string err;
  if (!FindCloud(admin, key, &found, &err)) return Fail(err);
  Cloud change;
  change.set_uuid(found.uuid());
  if (!ApplyFlags(change.mutable_vcenter_configuration(), &err)) return Fail(err);
  const std::string url = Given("url") ? FLAGS_url : found.vcenter_configuration().vcenter_url();
  return Put(admin, change, CONFIG_WRITE_MERGE, found.name(), url, false);
}

int Delete(AdminClient* admin, const std::string& key) {
  Cloud found;
  std::string err;
  if (!FindCloud(admin, key, &found, &err)) return Fail(err);
  ConfigObject obj;
  obj.set_type("Cloud");
  obj.set_uuid(found.uuid());
  ConfigObjectRsp rsp;
  if (!admin->Call("DeleteObject", obj, &rsp, WriteTimeout(), &err)) return Fail(err);
  return Report(found.name(), "", "deleted", rsp, true);
}

int List(AdminClient* admin) {
  std::vector<Cloud> clouds;
  std::vector<CorvelVcenterRuntime> runtimes;
  std::string err;
  if (!ListRecords(admin, &clouds, &err) || !ListRecords(admin, &runtimes, &err)) return Fail(err);
  std::map<std::string, const CorvelVcenterRuntime*> by_cloud;
  for (const auto& rt : runtimes) by_cloud[rt.uuid()] = &rt;
  // Progress as `cloud show` tells it: the connector's figure where it answers.
  DiscoveryReader reader(admin, FLAGS_host, FLAGS_admin_port);
  google::protobuf::ListValue json;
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
      view.has_query = reader.Query(c.uuid(), &view.query);
    }
    const int64_t progress = rt ? DiscoveryPercent(view) : 0;
    rows.push_back({c.name(), c.uuid(), vc.vcenter_url().empty() ? "-" : vc.vcenter_url(),
                    vc.datacenter().empty() ? "-" : vc.datacenter(), state,
                    rt ? std::to_string(progress) + "%" : "-"});
    auto& fields = *json.add_values()->mutable_struct_value()->mutable_fields();
    fields["name"].set_string_value(c.name());
    fields["uuid"].set_string_value(c.uuid());
    fields["vcenter_url"].set_string_value(vc.vcenter_url());
    fields["datacenter"].set_string_value(vc.datacenter());
    fields["inventory_state"].set_string_value(rt ? state : "");
    fields["progress"].set_number_value(static_cast<double>(progress));
  }
  if (FLAGS_json) {
    std::cout << ToJson(json);
  } else {
    PrintTable(rows, std::cout);
  }
  return 0;
}

// Calls a method of the connector's service on the admin port.
bool CallConnector(AdminClient* admin, const char* method, const google::protobuf::Message& req,
                   std::string* err) {
  VoidResponse rsp;
  return admin->CallMethod(CorvelService::descriptor()->FindMethodByName(method), req, &rsp,
                           FLAGS_timeout, err);
}

// After an action that starts discovery: follows it with --wait, else says it started.
int FollowDiscovery(AdminClient* admin, const Cloud& cloud, const std::string& what) {
  if (FLAGS_wait) return DiscoveryProgress(admin, cloud);
  std::cout << "cloud " << Printable(cloud.name()) << ": " << what << "\n";
  return 0;
}

int Rediscover(AdminClient* admin, const std::string& key) {
  Cloud cloud;
  std::string err;
  if (!FindCloud(admin, key, &cloud, &err)) return Fail(err);
  VIVcenterRediscoverReq req;
  req.set_cloud(cloud.name());
  if (!CallConnector(admin, "VIRediscoverVcenter", req, &err)) return Fail(err);
  return FollowDiscovery(admin, cloud, "rediscovery started");
}

int Apic(AdminClient* admin, const std::string& key, const std::string& mode) {
  if (mode != "on" && mode != "off") return Fail("cloud apic takes on or off, not '" + Printable(mode) + "'");
  Cloud cloud;
  std::string err;
  if (!FindCloud(admin, key, &cloud, &err)) return Fail(err);
  APICMode req;
  req.set_cloud_uuid(cloud.uuid());
  req.set_apic_enabled(mode == "on");
  if (!CallConnector(admin, "VIConfigureAPICMode", req, &err)) return Fail(err);
  if (mode == "on") {
    std::cout << "cloud " << Printable(cloud.name()) << ": APIC mode on\n";
    return 0;
  }
  return FollowDiscovery(admin, cloud, "APIC mode off, rediscovery started");
}

int Show(AdminClient* admin, const std::string& key) {
  Cloud cloud;
  std::string err;
  if (!FindCloud(admin, key, &cloud, &err)) return Fail(err);
  return ShowDiscovery(admin, cloud);
}

int Progress(AdminClient* admin, const std::string& key) {
  Cloud cloud;
  std::string err;
  if (!FindCloud(admin, key, &cloud, &err)) return Fail(err);
  return DiscoveryProgress(admin, cloud);
}

}  // namespace

const char* CloudHelp(const std::string& sub) {
  auto it = Helps().find(sub);
  return it == Helps().end() ? nullptr : it->second;
}

int CloudCommand(AdminClient* admin, const std::vector<std::string>& args) {
  if (args.empty()) return Fail("cloud needs a subcommand; see corvel-cli cloud --help");
  const std::string& sub = args[0];
  if (CloudHelp(sub) == nullptr || sub.empty()) {
    return Fail("unknown cloud subcommand '" + Printable(sub) + "'; see corvel-cli cloud --help");
  }
  const size_t want = sub == "list" ? 1 : sub == "apic" ? 3 : 2;
  if (args.size() != want) {
    return Fail("cloud " + sub +
                (want == 1 ? " takes no argument"
                           : want == 3 ? " needs a NAME or UUID and on or off"
                                       : " needs one NAME or UUID") +
                "; see corvel-cli cloud " + sub + " --help");
  }
  if (FLAGS_wait_timeout <= 0) return Fail("--wait_timeout must be at least 1 second");
  if (sub == "list") return List(admin);
  const std::string& key = args[1];
  if (key.empty() || Printable(key) != key) return Fail("a cloud name must be printable text");
  if (sub == "add") return Add(admin, key);
  if (sub == "update") return Update(admin, key);
  if (sub == "delete") return Delete(admin, key);
  if (sub == "progress") return Progress(admin, key);
  if (sub == "rediscover") return Rediscover(admin, key);
  if (sub == "apic") return Apic(admin, key, args[2]);
  return Show(admin, key);
}
