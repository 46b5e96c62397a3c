#include "tools/corvel_cli/command_line.h"

#include <gflags/gflags.h>
#include <glog/logging.h>

#include <cstring>
#include <iostream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/common/cli_help.h"
#include "proto/admin.pb.h"
#include "proto/corvel_service.pb.h"
#include "tools/corvel_cli/cli_util.h"
#include "tools/corvel_cli/cloud.h"
#include "tools/corvel_cli/diag.h"
#include "tools/corvel_cli/dump.h"
#include "tools/corvel_cli/fault.h"
#include "tools/corvel_cli/se.h"
#include "tools/corvel_cli/vcenter.h"

DEFINE_string(host, "127.0.0.1", "Address of the host's admin port");
DEFINE_int32(admin_port, 5090, "The host's admin port (1 to 65535)");
DEFINE_bool(json, false, "Print answers as JSON instead of tables");
DEFINE_int32(timeout, 30, "Seconds to wait for an answer (at least 1)");
DEFINE_int32(max, 0, "events: newest events to show (0: all the host keeps)");

const char kCorvelCliUsage[] =
    "operator command line over a host's admin port.\n"
    "  corvel-cli [--admin_port=N] [--json] [--timeout=S] COMMAND ...\n"
    "Commands (each takes --help):\n"
    "  status                        controller identity and vCenter manager link\n"
    "  cloud add|update|delete|list|show|progress|rediscover|apic|status ...   vCenter clouds\n"
    "  dump vcenters|datacenters|clusters|hosts|networks|vms|sevms   the connector's records\n"
    "  hosts resources CLOUD         the hosts' load and SE counts, as placement weighs them\n"
    "  host accessible HOST          make a host usable for SE placement again\n"
    "  network tenant|delete|vms ... port groups: tenant, deletion, VMs of a subnet\n"
    "  se capacity|deploy|delete|power|list ...   SE VMs, through the SE resource manager\n"
    "  se spawn|setmgmtip|modifymgmtip|remove|setvnic ...   SE VM actions sent to the connector\n"
    "  vcenter folders|datastores|login|networks|interested-vms|interested-hosts|counters|\n"
    "          sevm-progress ...     questions to the vCenter manager\n"
    "  fault inject|clear ...        test faults\n"
    "  config put TYPE JSON|@FILE    write a configuration record (TYPE: Cloud, Cluster, ...)\n"
    "  config get TYPE UUID          show one record\n"
    "  config list TYPE              list the records of a type\n"
    "  config delete TYPE UUID       delete a record\n"
    "  events [--max=N]              the events the host raised";

namespace {

// Help of the commands other than `cloud`, by "COMMAND" or "COMMAND SUBCOMMAND".
const std::map<std::string, const char*>& Helps() {
  static const std::map<std::string, const char*> helps = {
      {"status",
       "status [--json]\n"
       "  The controller's identity (cluster uuid, VM, addresses) and whether the connector's\n"
       "  link to the vCenter manager is up."},
      {"events",
       "events [--max=N] [--json]\n"
       "  The events the host raised, oldest first; --max keeps the newest N."},
      {"config",
       "config put|get|list|delete: configuration records, named by their message type.\n"
       "  config put TYPE JSON|@FILE    write (FILE: at most 16 MiB)\n"
       "  config get TYPE UUID          one record as JSON\n"
       "  config list TYPE              every record of the type\n"
       "  config delete TYPE UUID       delete one\n"
       "Credentials are never shown."},
      {"config put",
       "config put TYPE JSON|@FILE\n"
       "  Writes a record of message type TYPE (Cloud, Cluster, SystemConfiguration, ...) from\n"
       "  JSON, given inline or read from FILE (at most 16 MiB). Its key is its uuid field. A\n"
       "  Cloud with a vCenter configuration is validated by the connector; `cloud add` is the\n"
       "  friendlier way."},
      {"config get", "config get TYPE UUID [--json]\n  One record as JSON, credentials cleared."},
      {"config list",
       "config list TYPE [--json]\n  Every record of the type: its uuid and JSON, credentials "
       "cleared."},
      {"config delete", "config delete TYPE UUID\n  Deletes one record."},
      {"network",
       "network tenant|delete|vms: port groups.\n"
       "  network tenant PG TENANT VRF    assign a port group to a tenant and a VRF context\n"
       "  network delete CLOUD NETWORK    have the vCenter manager delete a port group\n"
       "  network vms SUBNET              the VMs with an address in SUBNET\n"
       "See corvel-cli network SUBCOMMAND --help."},
      {"network tenant",
       "network tenant PG TENANT VRF\n"
       "  Assigns the discovered port group PG (its uuid) to the tenant TENANT and the VRF context\n"
       "  VRF (uuids). Kept across rediscoveries. An unknown port group changes nothing."},
  };
  return helps;
}

// A help text with the diagnostic subcommands of `command` after its own list.
std::string WithDiag(const char* own, const std::string& command) {
  if (command == "cloud") {
    return std::string(own) + "\n  cloud status NAME|UUID      the cloud's state and reason, as the controller reports it";
  }
  return std::string(own) +
         "\nSE VM actions sent straight to the connector (the outcome reaches its log and events):\n"
         "  se spawn CLOUD HOST --se_name=NAME   se setmgmtip|modifymgmtip CLOUD SE\n"
         "  se remove CLOUD SE                   se setvnic CLOUD SE MAC=PG ...";
}

// The help text for the command words `words` (most specific first), or nullptr.
const char* CommandHelp(const std::vector<std::string>& words) {
  if (words.empty()) return nullptr;
  const std::string sub = words.size() > 1 ? words[1] : "";
  if (const char* diag = DiagHelp(words[0] + " " + sub)) return diag;
  if (words[0] == "cloud" || words[0] == "se") {
    const char* own = words[0] == "cloud" ? CloudHelp(sub) : SeHelp(sub);
    if (own == nullptr || !sub.empty()) return own;
    static std::string listed;
    listed = WithDiag(own, words[0]);
    return listed.c_str();
  }
  if (words[0] == "dump") return DumpHelp();
  if (words[0] == "vcenter") return VcenterHelp(sub);
  if (words[0] == "fault") return FaultHelp(sub);
  if (words.size() > 1) {
    auto it = Helps().find(words[0] + " " + words[1]);
    if (it != Helps().end()) return it->second;
  }
  auto it = Helps().find(words[0]);
  return it == Helps().end() ? nullptr : it->second;
}

bool IsHelpFlag(const char* arg) {
  return !strcmp(arg, "--help") || !strcmp(arg, "-help") || !strcmp(arg, "-h");
}

int Status(AdminClient* admin) {
  NullObj req;
  HostStatus rsp;
  std::string err;
  if (!admin->Call("GetStatus", req, &rsp, FLAGS_timeout, &err)) return Fail(err);
  if (FLAGS_json) {
    std::cout << ToJson(rsp);
    return 0;
  }
  std::string ips;
  for (const auto& ip : rsp.controller_ips()) ips += (ips.empty() ? "" : ", ") + ip;
  std::cout << "controller uuid    " << Printable(rsp.controller_uuid()) << "\n"
            << "controller VM      " << Printable(rsp.controller_vm_mor()) << "\n"
            << "controller IPs     " << Printable(ips) << "\n"
            << "vCenter manager    " << (rsp.vcmgr_connected() ? "connected" : "not connected")
            << " (link came up " << rsp.vcmgr_link_ups() << " times)\n"
            << "role               " << Printable(rsp.role()) << "\n";
  if (rsp.has_cluster_leader()) {
    std::cout << "cluster leader     "
              << (rsp.cluster_leader().empty() ? "none" : Printable(rsp.cluster_leader())) << "\n";
  }
  return 0;
}

int ConfigList(AdminClient* admin, const std::string& type) {
  ConfigListReq req;
  req.set_type(type);
  ConfigListRsp rsp;
  std::string err;
  if (!admin->Call("ListObjects", req, &rsp, FLAGS_timeout, &err)) return Fail(err);
  if (rsp.status() != SYSERR_SUCCESS) return Fail(rsp.error());
  if (FLAGS_json) {
    std::cout << ToJson(rsp);
  } else {
    for (const auto& o : rsp.objects()) std::cout << Printable(o.uuid()) << "  " << o.json() << "\n";
  }
  return 0;
}

int Config(AdminClient* admin, const std::vector<std::string>& args) {
  if (args.size() < 2) return Fail("config needs an action and a record type; see config --help");
  const std::string& action = args[0];
  if (action == "list") {
    if (args.size() != 2) return Fail("config list takes one TYPE");
    return ConfigList(admin, args[1]);
  }
  if (!Helps().count("config " + action)) {
    return Fail("unknown config action '" + Printable(action) + "'; see config --help");
  }
  if (args.size() != 3) {
    return Fail("config " + action + " needs TYPE and " + (action == "put" ? "JSON|@FILE" : "UUID"));
  }
  ConfigObject obj;
  obj.set_type(args[1]);
  std::string method;
  std::string err;
  if (action == "put") {
    method = "PutObject";
    const std::string& arg = args[2];
    if (!arg.empty() && arg[0] == '@') {
      if (!ReadFileBounded(arg.substr(1), kMaxRecordFileBytes, obj.mutable_json(), &err)) {
        return Fail(err);
      }
    } else {
      obj.set_json(arg);
    }
  } else {
    method = action == "get" ? "GetObject" : "DeleteObject";
    obj.set_uuid(args[2]);
  }
  ConfigObjectRsp rsp;
  // Writing or deleting a Cloud may wait for the connector.
  const int timeout = action == "get" ? FLAGS_timeout : WriteTimeout();
  if (!admin->Call(method, obj, &rsp, timeout, &err)) return Fail(err);
  if (rsp.status() != SYSERR_SUCCESS) return Fail(rsp.error().empty() ? "failed" : rsp.error());
  if (FLAGS_json) {
    std::cout << ToJson(rsp);
  } else if (action == "get") {
    std::cout << rsp.object().json() << "\n";
  } else {
    std::cout << action << " " << Printable(rsp.object().type()) << " "
              << Printable(rsp.object().uuid()) << ": ok\n";
  }
  return 0;
}

int Events(AdminClient* admin) {
  EventTailReq req;
  req.set_max(FLAGS_max);
  EventTailRsp rsp;
  std::string err;
  if (!admin->Call("GetEvents", req, &rsp, FLAGS_timeout, &err)) return Fail(err);
  if (FLAGS_json) {
    std::cout << ToJson(rsp);
    return 0;
  }
  for (const auto& ev : rsp.events()) {
    std::cout << EventId_Name(ev.event_id()) << "  " << KyvObjectType_Name(ev.obj_type()) << " "
              << Printable(ev.obj_uuid()) << "  " << ev.event_details().ShortDebugString() << "\n";
  }
  return 0;
}

int Network(AdminClient* admin, const std::vector<std::string>& args) {
  if (!args.empty() && (args[0] == "delete" || args[0] == "vms")) {
    return NetworkDiagCommand(admin, args);
  }
  if (args.size() != 4 || args[0] != "tenant") {
    return Fail("network takes: tenant PG TENANT VRF, delete CLOUD NETWORK or vms SUBNET; see "
                "corvel-cli network --help");
  }
  for (size_t i = 1; i < args.size(); ++i) {
    if (args[i].empty() || Printable(args[i]) != args[i]) return Fail("uuids must be printable text");
  }
  VITenantNetworkMap req;
  req.set_network_uuid(args[1]);
  req.set_tenant_uuid(args[2]);
  req.set_vrf_context_uuid(args[3]);
  VoidResponse rsp;
  std::string err;
  const auto* method = CorvelService::descriptor()->FindMethodByName("VIModifyNetworkTenant");
  if (!admin->CallMethod(method, req, &rsp, FLAGS_timeout, &err)) return Fail(err);
  std::cout << "port group " << args[1] << ": tenant " << args[2] << ", VRF " << args[3] << "\n";
  return 0;
}

}  // namespace

int RunCommandLine(int argc, char** argv, const AdminConnector& connect) {
  // Library log lines stay quiet: every failure is told in the command's own words.
  FLAGS_logtostderr = true;
  FLAGS_minloglevel = google::GLOG_ERROR;
  // --help is taken out before the flags are parsed, so that it can name a command.
  bool help = false;
  std::vector<char*> rest;
  for (int i = 0; i < argc; ++i) {
    if (i > 0 && IsHelpFlag(argv[i])) {
      help = true;
    } else {
      rest.push_back(argv[i]);
    }
  }
  int rest_argc = static_cast<int>(rest.size());
  char** rest_argv = rest.data();
  gflags::ParseCommandLineFlags(&rest_argc, &rest_argv, true);
  if (!google::IsGoogleLoggingInitialized()) google::InitGoogleLogging(argv[0]);
  std::vector<std::string> args(rest_argv + 1, rest_argv + rest_argc);
  if (help) {
    if (const char* text = CommandHelp(args)) {
      std::cout << "corvel-cli " << text << "\n";
      return 0;
    }
    kyv::HandleHelpFlag(argc, argv, {"tools/corvel_cli"});  // the whole usage; exits
  }
  if (args.empty()) return Fail("no command; see --help");
  if (FLAGS_timeout <= 0) return Fail("--timeout must be at least 1 second");
  if (FLAGS_admin_port <= 0 || FLAGS_admin_port > 65535) {
    return Fail("--admin_port must be between 1 and 65535");
  }

  const std::unique_ptr<AdminClient> client = connect(FLAGS_host, FLAGS_admin_port);
  AdminClient* admin = client.get();
  const std::string cmd = args[0];
  std::vector<std::string> sub(args.begin() + 1, args.end());
  if (cmd == "status") return Status(admin);
  if (cmd == "config") return Config(admin, sub);
  if (cmd == "cloud" && !sub.empty() && sub[0] == "status") {
    return CloudStatusCommand(admin, {sub.begin() + 1, sub.end()});
  }
  if (cmd == "cloud") return CloudCommand(admin, sub);
  if (cmd == "se" && !sub.empty() && IsSeAction(sub[0])) return SeActionCommand(admin, sub);
  if (cmd == "se") return SeCommand(admin, sub);
  if (cmd == "dump") return DumpCommand(admin, sub);
  if (cmd == "hosts") return HostsCommand(admin, sub);
  if (cmd == "host") return HostCommand(admin, sub);
  if (cmd == "vcenter") return VcenterCommand(admin, sub);
  if (cmd == "fault") return FaultCommand(admin, sub);
  if (cmd == "events") return Events(admin);
  if (cmd == "network") return Network(admin, sub);
  return Fail("unknown command '" + Printable(cmd) + "'; see --help");
}
