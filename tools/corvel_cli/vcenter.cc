#include "tools/corvel_cli/vcenter.h"

#include <gflags/gflags.h>

#include <algorithm>
#include <iostream>
#include <map>

#include "proto/options.pb.h"
#include "tools/corvel_cli/cli_service.h"

DECLARE_bool(json);
DECLARE_int32(timeout);
DECLARE_string(url);
DECLARE_string(user);
DECLARE_string(password);
DECLARE_string(password_file);
DECLARE_string(datacenter);

namespace {

const std::map<std::string, const char*>& Helps() {
  static const std::map<std::string, const char*> helps = {
      {"",
       "vcenter folders|datastores|login|networks|interested-vms|interested-hosts|counters|"
       "sevm-progress:\n"
       "questions the connector puts to the vCenter manager for the operator.\n"
       "  vcenter folders CLOUD [FOLDER]   the VM folders under FOLDER (default: the top)\n"
       "  vcenter datastores CLOUD         the datacenter's datastores\n"
       "  vcenter login CLOUD              check the cloud's stored account\n"
       "  vcenter login --url=ADDR --user=USER --password-file=PATH   check an account\n"
       "  vcenter networks CLOUD           the datacenter's port groups, as vCenter lists them\n"
       "  vcenter interested-vms           the VMs the manager's performance monitor follows\n"
       "  vcenter interested-hosts         the hosts it follows\n"
       "  vcenter counters [MOR]           supported counters, or the values of one VM or host\n"
       "  vcenter sevm-progress            the manager's recent SE VM creations\n"
       "Each waits --timeout seconds (default 30) for the vCenter manager; the wait is shown.\n"
       "See corvel-cli vcenter SUBCOMMAND --help."},
      {"folders",
       "vcenter folders CLOUD [FOLDER] [--json]\n"
       "  The VM folders directly under FOLDER (a path or name; default: the top) in the\n"
       "  cloud's datacenter, asked with the cloud's account."},
      {"datastores",
       "vcenter datastores CLOUD [--json]\n"
       "  The datastores of the cloud's datacenter: name, reference, capacity, free space."},
      {"login",
       "vcenter login CLOUD [--json]\n"
       "vcenter login --url=ADDR --user=USER (--password-file=PATH | --password=PW) [--json]\n"
       "  Has the vCenter manager log in with the cloud's stored account, or with the one given,\n"
       "  and lists the datacenters it sees. Fails with the reason: vCenter not reachable,\n"
       "  incorrect user name or password, or version not supported (each also raises its\n"
       "  event). A check slower than 10 s raises VCENTER_ACCESS_SLOW. The password is never\n"
       "  printed."},
      {"networks",
       "vcenter networks CLOUD [--json]\n"
       "vcenter networks --url=ADDR --datacenter=DC [--user=USER] [--json]\n"
       "  The port groups of the cloud's datacenter as vCenter lists them now (by cloud, or by\n"
       "  the address and datacenter name of a configured cloud)."},
      {"interested-vms",
       "vcenter interested-vms [--json]\n"
       "  The VMs whose performance the vCenter manager follows, of every cloud."},
      {"interested-hosts",
       "vcenter interested-hosts [--json]\n  The hosts whose performance the vCenter manager follows."},
      {"counters",
       "vcenter counters [MOR] [--json]\n"
       "  Without MOR the performance counters the vCenter supports; with the managed object\n"
       "  reference of a VM or host (vm-12, host-10) that object's counter values."},
      {"sevm-progress",
       "vcenter sevm-progress [--json]\n"
       "  The SE VM creations the vCenter manager ran lately, with their progress and state."},
  };
  return helps;
}

// Calls `method` while showing the wait; false with *err set when it failed or was refused.
bool AskManager(AdminClient* admin, const std::string& method, const google::protobuf::Message& req,
                RPCResponse* rsp, const std::string& refused, std::string* err) {
  {
    WaitNotice notice("the vCenter manager", FLAGS_timeout);
    if (!CallCliService(admin, method, req, rsp, FLAGS_timeout, err)) return false;
  }
  if (rsp->rpc_status() == 0) return true;
  // A Syserr answer carries its own text in the schema.
  const auto* value = Syserr_descriptor()->FindValueByNumber(static_cast<int>(rsp->rpc_status()));
  const std::string text =
      value == nullptr ? "" : value->options().GetExtension(e_format_str);
  *err = text.empty() ? refused : text + " (" + value->name() + ")";
  return false;
}

RPCRequest CloudRequest(KyvObjectType type, const CloudRef& cloud) {
  RPCRequest req;
  req.set_obj_type(type);
  req.set_uuid(cloud.uuid);
  return req;
}

std::string Gib(int64_t bytes) { return std::to_string(bytes >> 30); }

int Print(const google::protobuf::Message& json, std::vector<std::vector<std::string>> rows) {
  if (FLAGS_json) {
    std::cout << ToJson(json);
  } else {
    PrintFittedTable(std::move(rows), TerminalWidth(), std::cout);
  }
  return 0;
}

int Folders(AdminClient* admin, const CloudRef& cloud, const std::string& folder) {
  RPCRequest req = CloudRequest(VISUBFOLDERS, cloud);
  req.mutable_filter()->mutable_vi_subfolder_filtler()->set_folder(folder);
  RPCResponse rsp;
  std::string err;
  if (!AskManager(admin, "Read", req, &rsp,
                  "the folders of cloud " + cloud.Label() + " could not be listed", &err)) {
    return Fail(err);
  }
  std::vector<std::vector<std::string>> rows = {{"FOLDER", "MOR", "PATH"}};
  for (const auto& group : rsp.resource().vi_subfolders()) {
    for (const auto& f : group.subfolders()) rows.push_back({f.name(), f.managed_object_id(), f.path()});
  }
  return Print(rsp.resource(), std::move(rows));
}

int Datastores(AdminClient* admin, const CloudRef& cloud) {
  RPCResponse rsp;
  std::string err;
  if (!AskManager(admin, "Read", CloudRequest(VIDATASTORE, cloud), &rsp,
                  "the datastores of cloud " + cloud.Label() + " could not be listed", &err)) {
    return Fail(err);
  }
  std::vector<std::vector<std::string>> rows = {
      {"DATASTORE", "MOR", "CAPACITY GIB", "FREE GIB", "SHARED"}};
  for (const auto& group : rsp.resource().vi_datastores()) {
    for (const auto& d : group.datastores()) {
      rows.push_back({d.datastore_name(), d.managed_object_id(), Gib(d.capacity()),
                      Gib(d.free_space()), d.shared() ? "yes" : "no"});
    }
  }
  return Print(rsp.resource(), std::move(rows));
}

// The account typed on the command line; false with *err set when one is missing.
bool TypedLogin(VcenterLogin* login, std::string* err) {
  if (FLAGS_url.empty() || FLAGS_user.empty()) {
    *err = "vcenter login needs a CLOUD, or --url and --user";
    return false;
  }
  login->set_vcenter_url(FLAGS_url);
  login->set_username(FLAGS_user);
  std::string password = FLAGS_password;
  if (!FLAGS_password_file.empty()) {
    if (!ReadFileBounded(FLAGS_password_file, 4096, &password, err)) return false;
    password.resize(std::min(password.find_first_of("\r\n"), password.size()));
  }
  if (password.empty()) {
    *err = "vcenter login needs --password-file (or --password)";
    return false;
  }
  login->set_password(password);
  return true;
}

int Login(AdminClient* admin, const std::vector<std::string>& args) {
  RPCRequest req;
  VcenterLogin* login = req.mutable_action_params()->mutable_vcenter_login();
  std::string err;
  std::string who;
  if (!args.empty()) {
    CloudRef cloud;
    if (!ResolveCloud(admin, args[0], &cloud, &err)) return Fail(err);
    login->set_cloud_uuid(cloud.uuid);
    who = "cloud " + cloud.Label();
  } else {
    if (!TypedLogin(login, &err)) return Fail(err);
    who = Printable(FLAGS_user) + " at " + Printable(FLAGS_url);
  }
  RPCResponse rsp;
  if (!AskManager(admin, "Verifylogin", req, &rsp, "the connector holds no inventory of it", &err)) {
    return Fail(who + ": " + err);
  }
  if (FLAGS_json) {
    std::cout << ToJson(rsp.resource());
    return 0;
  }
  std::cout << who << ": login ok\n";
  std::vector<std::vector<std::string>> rows = {{"DATACENTER", "MOR"}};
  for (const auto& dc : rsp.resource().vcenter_dc_info()) rows.push_back({dc.name(), dc.managed_object_id()});
  PrintFittedTable(std::move(rows), TerminalWidth(), std::cout);
  return 0;
}

int Networks(AdminClient* admin, const std::vector<std::string>& args) {
  RPCRequest req;
  VIRetrievePGNames* names = req.mutable_action_params()->mutable_vi_retrieve_pg_names();
  std::string err;
  if (!args.empty()) {
    CloudRef cloud;
    if (!ResolveCloud(admin, args[0], &cloud, &err)) return Fail(err);
    names->set_cloud_uuid(cloud.uuid);
  } else if (FLAGS_url.empty() || FLAGS_datacenter.empty()) {
    return Fail("vcenter networks needs a CLOUD, or --url and --datacenter");
  } else {
    names->set_vcenter_url(FLAGS_url);
    names->set_datacenter(FLAGS_datacenter);
    names->set_username(FLAGS_user);
  }
  RPCResponse rsp;
  if (!AskManager(admin, "Retrievevcenterdcnws", req, &rsp,
                  "the port groups could not be listed (no such configured cloud, or the vCenter "
                  "manager failed)",
                  &err)) {
    return Fail(err);
  }
  std::vector<std::vector<std::string>> rows = {{"PORT GROUP", "UUID", "MOR"}};
  for (const auto& pg : rsp.resource().vcenter_pg_names()) {
    rows.push_back({pg.name(), pg.uuid(), pg.managed_object_id()});
  }
  return Print(rsp.resource(), std::move(rows));
}

// The queries of the vCenter manager's own state.
int ManagerState(AdminClient* admin, const std::string& sub, const std::vector<std::string>& args) {
  RPCRequest req;
  std::vector<std::vector<std::string>> rows;
  if (sub == "interested-vms") {
    req.set_obj_type(INTERESTEDVMS);
  } else if (sub == "interested-hosts") {
    req.set_obj_type(INTERESTEDHOSTS);
  } else if (sub == "sevm-progress") {
    req.set_obj_type(SEVMCREATEPROGRESS);
  } else if (args.empty()) {
    req.set_obj_type(VCENTERSUPPORTEDCOUNTERS);
  } else {
    req.set_obj_type(ENTITYCOUNTERS);
    req.set_uuid(args[0]);
  }
  RPCResponse rsp;
  std::string err;
  if (!AskManager(admin, "Read", req, &rsp, "the vCenter manager did not answer", &err)) {
    return Fail(err);
  }
  const RPCResponseResource& res = rsp.resource();
  if (req.obj_type() == INTERESTEDVMS) {
    rows = {{"VM MOR", "VM UUID"}};
    for (const auto& g : res.interested_vms()) {
      for (const auto& vm : g.vms()) rows.push_back({vm.vm_mor(), vm.vm_uuid()});
    }
  } else if (req.obj_type() == INTERESTEDHOSTS) {
    rows = {{"HOST MOR", "HOST UUID"}};
    for (const auto& g : res.interested_hosts()) {
      for (const auto& h : g.hosts()) rows.push_back({h.host_mor(), h.host_uuid()});
    }
  } else if (req.obj_type() == SEVMCREATEPROGRESS) {
    rows = {{"SE VM", "CLOUD", "HOST", "PROGRESS", "STATE"}};
    for (const auto& g : res.sevm_create_progress()) {
      for (const auto& s : g.sevms()) {
        rows.push_back({s.sevm_name(), s.cloud_uuid(), s.host(), std::to_string(s.progress()) + "%",
                        s.state()});
      }
    }
  } else if (req.obj_type() == VCENTERSUPPORTEDCOUNTERS) {
    rows = {{"ID", "COUNTER", "GROUP", "UNIT", "ROLLUP", "LEVEL"}};
    for (const auto& g : res.vcenter_supported_counters()) {
      for (const auto& c : g.counters()) {
        rows.push_back({std::to_string(c.counter_id()), c.name(), c.group(), c.unit(), c.rollup(),
                        std::to_string(c.level())});
      }
    }
  } else {
    rows = {{"ID", "COUNTER", "INSTANCE", "VALUE"}};
    for (const auto& g : res.entity_counters()) {
      for (const auto& c : g.counters()) {
        rows.push_back({std::to_string(c.counter_id()), c.name(), c.instance().empty() ? "-" : c.instance(),
                        std::to_string(c.value())});
      }
    }
  }
  return Print(res, std::move(rows));
}

}  // namespace

const char* VcenterHelp(const std::string& sub) {
  auto it = Helps().find(sub);
  return it == Helps().end() ? nullptr : it->second;
}

int VcenterCommand(AdminClient* admin, const std::vector<std::string>& args) {
  if (args.empty()) return Fail("vcenter needs a subcommand; see corvel-cli vcenter --help");
  const std::string& sub = args[0];
  if (sub.empty() || VcenterHelp(sub) == nullptr) {
    return Fail("unknown vcenter subcommand '" + Printable(sub) + "'; see corvel-cli vcenter --help");
  }
  const std::vector<std::string> rest(args.begin() + 1, args.end());
  for (const auto& a : rest) {
    if (a.empty() || Printable(a) != a) return Fail("arguments must be printable text");
  }
  const std::string usage = "; see corvel-cli vcenter " + sub + " --help";
  const bool takes_cloud = sub == "folders" || sub == "datastores";
  const size_t most = sub == "folders" ? 2 : takes_cloud ? 1 : (sub == "login" || sub == "networks" || sub == "counters") ? 1 : 0;
  if (rest.size() > most || (takes_cloud && rest.empty())) {
    return Fail("vcenter " + sub + (takes_cloud ? " needs a CLOUD" : " takes no such arguments") + usage);
  }
  if (takes_cloud) {
    CloudRef cloud;
    std::string err;
    if (!ResolveCloud(admin, rest[0], &cloud, &err)) return Fail(err);
    return sub == "folders" ? Folders(admin, cloud, rest.size() > 1 ? rest[1] : "")
                            : Datastores(admin, cloud);
  }
  if (sub == "login") return Login(admin, rest);
  if (sub == "networks") return Networks(admin, rest);
  return ManagerState(admin, sub, rest);
}
