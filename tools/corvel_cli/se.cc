#include "tools/corvel_cli/se.h"

#include <gflags/gflags.h>

#include <algorithm>
#include <iostream>
#include <map>

#include "platform/common/common_utils.h"
#include "proto/se_road.pb.h"
#include "tools/corvel_cli/cli_util.h"

DEFINE_string(se_group, "", "se capacity/deploy/delete: the SE group's uuid");
DEFINE_int32(cpu, 1, "se capacity/deploy: vCPUs of the SE VM");
DEFINE_int64(memory, 2048, "se capacity/deploy: memory of the SE VM in MB");
DEFINE_string(se_name, "", "se deploy: the SE VM's name (default: made up)");
DEFINE_string(mgmt_ip, "", "se deploy: static management address a.b.c.d/len (default: DHCP)");
DEFINE_string(gateway, "", "se deploy: default gateway of a static management address");
DEFINE_string(data_networks, "",
              "se deploy: comma-separated port groups (uuid or name) of the data vNICs");
DEFINE_int32(step_timeout, 60, "se deploy/delete/power: seconds each step may wait (1 to 600)");

DECLARE_bool(json);
DECLARE_int32(timeout);

namespace {

const std::map<std::string, const char*>& Helps() {
  static const std::map<std::string, const char*> helps = {
      {"",
       "se capacity|deploy|delete|power|list: SE VMs, through the SE resource manager.\n"
       "  se capacity CLOUD           which hosts can take an SE VM, and how many\n"
       "  se deploy CLOUD ...         place, create and configure an SE VM\n"
       "  se delete SE                delete an SE VM\n"
       "  se power on|off SE          power an SE VM on or off\n"
       "  se list [CLOUD]             the SE VMs the datastore holds\n"
       "SE is the SE's uuid as `se list` shows it (se-...). See corvel-cli se SUBCOMMAND --help."},
      {"capacity",
       "se capacity CLOUD [--se_group=UUID] [--cpu=N] [--memory=MB] [--json]\n"
       "  Asks the connector which of the cloud's hosts can take an SE VM of that size: a table\n"
       "  of every host with its verdict, resource scale, room and reason."},
      {"deploy",
       "se deploy CLOUD [--se_name=NAME] [--se_group=UUID] [--cpu=N] [--memory=MB]\n"
       "          [--mgmt_ip=A.B.C.D/LEN [--gateway=IP]] [--data_networks=PG,PG...]\n"
       "          [--step_timeout=S] [--json]\n"
       "  The SE resource manager's road: capacity, placement on the usable host with the lowest\n"
       "  resource scale, creation (until the SE manager is told of it or the failure is\n"
       "  reported), the SE VM record from vCenter's notification, the management address\n"
       "  (DHCP unless --mgmt_ip), the data vNICs and, with data vNICs, power on. Prints each\n"
       "  step and the outcome; exits non-zero when a step fails."},
      {"delete",
       "se delete SE [--se_group=UUID] [--step_timeout=S] [--json]\n"
       "  Deletes the SE VM, waits for the connector's report and for its record to go."},
      {"power",
       "se power on|off SE [--step_timeout=S] [--json]\n"
       "  Powers the SE VM on or off and waits for its record to show the new state."},
      {"list",
       "se list [CLOUD] [--json]\n"
       "  A table of the SE VMs the datastore holds (of CLOUD only, when given): SE uuid, name,\n"
       "  cloud, host, power state, management address and connected vNICs."},
  };
  return helps;
}

// Calls SeRoadService.`method` on the host's admin port.
bool Call(AdminClient* admin, const std::string& method, const google::protobuf::Message& req,
          google::protobuf::Message* rsp, int timeout_sec, std::string* err) {
  const auto* m = SeRoadService::descriptor()->FindMethodByName(method);
  if (!admin->CallMethod(m, req, rsp, timeout_sec, err)) {
    if (err->find("unknown service") != std::string::npos ||
        err->find("SeRoadService") != std::string::npos) {
      *err += " (the host runs no SE resource manager)";
    }
    return false;
  }
  return true;
}

// Seconds to wait for a road: --timeout when given, else long enough for every step.
int RoadTimeout() {
  if (!gflags::GetCommandLineFlagInfoOrDie("timeout").is_default) return FLAGS_timeout;
  return FLAGS_step_timeout * 8 + 30;
}

void PrintCapacity(const SeRoadRsp& rsp) {
  if (rsp.capacity_size() == 0) return;
  std::vector<std::vector<std::string>> rows = {
      {"HOST", "UUID", "USABLE", "SCALE", "ROOM", "REASON"}};
  for (const auto& h : rsp.capacity()) {
    rows.push_back({Printable(h.name()), Printable(h.uuid()), h.resource_ok() ? "yes" : "no",
                    std::to_string(h.host_resource_scale()), std::to_string(h.num_se_possible()),
                    Printable(h.reason_str())});
  }
  PrintTable(rows, std::cout);
}

// Prints a road's answer; returns the exit status.
int Report(const SeRoadRsp& rsp) {
  if (FLAGS_json) {
    std::cout << ToJson(rsp);
    return rsp.success() ? 0 : 1;
  }
  PrintCapacity(rsp);
  for (const auto& s : rsp.steps()) {
    std::cout << (s.ok() ? "  [ok]     " : "  [FAILED] ") << Printable(s.step());
    if (!s.detail().empty()) std::cout << ": " << Printable(s.detail());
    std::cout << "\n";
  }
  if (!rsp.success()) return Fail(Printable(rsp.outcome()));
  std::cout << Printable(rsp.outcome()) << "\n";
  return 0;
}

template <typename Req>
int Road(AdminClient* admin, const std::string& method, const Req& req) {
  SeRoadRsp rsp;
  std::string err;
  if (!Call(admin, method, req, &rsp, RoadTimeout(), &err)) return Fail(err);
  return Report(rsp);
}

int List(AdminClient* admin, const std::string& cloud) {
  SeListReq req;
  req.set_cloud_uuid(cloud);
  SeListRsp rsp;
  std::string err;
  if (!Call(admin, "List", req, &rsp, FLAGS_timeout, &err)) return Fail(err);
  if (FLAGS_json) {
    std::cout << ToJson(rsp);
    return 0;
  }
  std::vector<std::vector<std::string>> rows = {
      {"SE", "NAME", "CLOUD", "HOST", "POWER", "MGMT IP", "VNICS"}};
  for (const auto& e : rsp.ses()) {
    rows.push_back({Printable(e.se_uuid()), Printable(e.name()), Printable(e.cloud_uuid()),
                    Printable(e.host_uuid()), Printable(e.powerstate()),
                    e.mgmt_ip().empty() ? "-" : Printable(e.mgmt_ip()), std::to_string(e.vnics())});
  }
  PrintTable(rows, std::cout);
  return 0;
}

bool Printed(const std::string& s) { return !s.empty() && Printable(s) == s; }

}  // namespace

const char* SeHelp(const std::string& sub) {
  auto it = Helps().find(sub);
  return it == Helps().end() ? nullptr : it->second;
}

int SeCommand(AdminClient* admin, const std::vector<std::string>& args) {
  if (args.empty()) return Fail("se needs a subcommand; see corvel-cli se --help");
  const std::string& sub = args[0];
  if (sub.empty() || SeHelp(sub) == nullptr) {
    return Fail("unknown se subcommand '" + Printable(sub) + "'; see corvel-cli se --help");
  }
  if (FLAGS_step_timeout < 1 || FLAGS_step_timeout > 600) {
    return Fail("--step_timeout must be 1 to 600 seconds");
  }
  if (FLAGS_cpu < 0 || FLAGS_memory < 0) return Fail("--cpu and --memory cannot be negative");
  const std::vector<std::string> rest(args.begin() + 1, args.end());
  for (const auto& a : rest) {
    if (!Printed(a)) return Fail("arguments must be printable text");
  }
  const std::string usage = "; see corvel-cli se " + sub + " --help";
  if (sub == "list") {
    if (rest.size() > 1) return Fail("se list takes at most a CLOUD" + usage);
    return List(admin, rest.empty() ? "" : rest[0]);
  }
  if (sub == "power") {
    if (rest.size() != 2 || (rest[0] != "on" && rest[0] != "off")) {
      return Fail("se power needs on or off and an SE" + usage);
    }
    SePowerReq req;
    req.set_action(rest[0]);
    req.set_se_uuid(rest[1]);
    req.set_step_timeout(FLAGS_step_timeout);
    return Road(admin, "Power", req);
  }
  if (rest.size() != 1) {
    return Fail("se " + sub + (sub == "delete" ? " needs one SE" : " needs one CLOUD") + usage);
  }
  if (sub == "delete") {
    SeDeleteReq req;
    req.set_se_uuid(rest[0]);
    req.set_se_grp_uuid(FLAGS_se_group);
    req.set_step_timeout(FLAGS_step_timeout);
    return Road(admin, "Delete", req);
  }
  if (sub == "capacity") {
    SeCapacityReq req;
    req.set_cloud_uuid(rest[0]);
    req.set_se_grp_uuid(FLAGS_se_group);
    req.set_num_cpu(FLAGS_cpu);
    req.set_memory(FLAGS_memory);
    return Road(admin, "Capacity", req);
  }
  SeDeployReq req;
  req.set_cloud_uuid(rest[0]);
  req.set_se_grp_uuid(FLAGS_se_group);
  req.set_name(FLAGS_se_name);
  req.set_num_cpu(FLAGS_cpu);
  req.set_memory(FLAGS_memory);
  req.set_mgmt_ip(FLAGS_mgmt_ip);
  req.set_gateway(FLAGS_gateway);
  req.set_step_timeout(FLAGS_step_timeout);
  for (const auto& net : str_split(FLAGS_data_networks, ",")) {
    if (!net.empty()) req.add_data_networks(net);
  }
  return Road(admin, "Deploy", req);
}
