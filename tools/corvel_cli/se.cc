/*
 * Runs the `se` commands by calling SeRoadService methods on the host's admin port. List and
 * resolve read the SE list; capacity, deploy, delete and power each build a request from flags,
 * fill a RoadWatch target and go through Road. Road keeps the watch running only while the
 * blocking call lasts, then prints the steps and the outcome and turns a failure into an exit
 * status. Each road's call timeout is derived from the steps it runs unless --timeout is given.
 */
#include "tools/corvel_cli/se.h"

#include <gflags/gflags.h>

#include <iostream>

#include "controller/vinfra/corvel/corvel_vcmgr_call.h"
#include "platform/common/common_utils.h"
#include "tools/corvel_cli/cli_service.h"
#include "tools/corvel_cli/se_watch.h"

DECLARE_bool(json);
DECLARE_int32(timeout);
DECLARE_string(se_group);
DECLARE_int32(cpu);
DECLARE_int64(memory);
DECLARE_string(se_name);
DECLARE_string(mgmt_ip);
DECLARE_string(gateway);
DECLARE_string(data_networks);
DECLARE_int32(step_timeout);

namespace {

// Capacity and power calls stay open at the connector for as long as its own call to the vCenter
// manager may take; a road never gives up before that.
constexpr int kHeldCallSec = kVcMgrCallTimeoutSec;
// Beyond the sum of a road's bounds: the calls that answer at once and the trip to the host.
constexpr int kRoadMarginSec = 60;

// Calls SeRoadService.`method` on the host's admin port.
bool Call(AdminClient* admin, const std::string& method, const google::protobuf::Message& req,
          google::protobuf::Message* rsp, int timeout_sec, CliError* err) {
  const auto* m = SeRoadService::descriptor()->FindMethodByName(method);
  if (admin->CallMethod(m, req, rsp, timeout_sec, err)) return true;
  // An error that mentions an unknown service or this service's name is taken to mean that the
  // host lacks the manager; only a hint is appended, and the error code stays as it was.
  if (err->text.find("unknown service") != std::string::npos ||
      err->text.find("SeRoadService") != std::string::npos) {
    err->text += " (the host runs no SE resource manager)";
  }
  return false;
}

// Seconds a road may take at most, by its steps: --timeout when given.
int RoadTimeout(RoadWatch::Road road) {
  // An explicit --timeout wins over the computed bound, even when it is smaller.
  if (FlagGiven("timeout")) return FLAGS_timeout;
  const int step = FLAGS_step_timeout;
  switch (road) {
    // For example, with --step-timeout 30 a deploy may take 2 × kHeldCallSec + 150 + 60 seconds,
    // and a power change kHeldCallSec + 30 + 60.
    case RoadWatch::Road::kCapacity:
      return kHeldCallSec + kRoadMarginSec;
    case RoadWatch::Road::kDeploy:
      // Capacity, then creation, record, address and vNICs, then power and its record.
      return 2 * kHeldCallSec + 5 * step + kRoadMarginSec;
    case RoadWatch::Road::kDelete:
      // Deletion holds no call open at the connector, so only its two steps and the margin count.
      return 2 * step + kRoadMarginSec;
    case RoadWatch::Road::kPower:
      return kHeldCallSec + step + kRoadMarginSec;
  }
  // Reached only for a road value outside the four enumerators.
  return FLAGS_timeout;
}

void PrintCapacity(const SeRoadRsp& rsp) {
  // With no capacity rows, nothing is printed, not even the header.
  if (rsp.capacity_size() == 0) return;
  std::vector<std::vector<std::string>> rows = {
      {"HOST", "UUID", "USABLE", "SCALE", "ROOM", "REASON"}};
  for (const auto& h : rsp.capacity()) {
    rows.push_back({h.name(), h.uuid(), h.resource_ok() ? "yes" : "no",
                    std::to_string(h.host_resource_scale()), std::to_string(h.num_se_possible()),
                    h.reason_str()});
  }
  PrintTable(std::move(rows), std::cout);
}

JsonValue CapacityJson(const SeRoadRsp& rsp) {
  JsonValue list = JsonValue::Array();
  for (const auto& h : rsp.capacity()) {
    list.Add(ProtoToJson(h, {"name", "uuid", "resource_ok", "host_resource_scale",
                             "num_se_possible", "reason_str"}));
  }
  return list;
}

// Runs a road with its watch and prints its answer; returns the exit status.
template <typename Req>
int Road(const Invocation& inv, const std::string& method, const Req& req,
         RoadWatch::Target target) {
  const RoadWatch::Road road = target.road;
  const int timeout = RoadTimeout(road);
  SeRoadRsp rsp;
  CliError err;
  bool called;
  {
    RoadWatch watch(inv, std::move(target));
    called = Call(inv.admin, method, req, &rsp, timeout, &err);
  }
  if (!called) {
    // Only the command gave up; the hint points to se list to see what the manager did after that.
    if (err.code == kExitTimedOut) {
      err.text += "; the SE resource manager goes on with it (see corvel-cli se list)";
    }
    return Fail(err);
  }
  const bool capacity_only = road == RoadWatch::Road::kCapacity;
  if (FLAGS_json) {
    // A capacity road that succeeded prints only the per-host list; any other answer, and a failed
    // capacity road, prints success, outcome and steps.
    PrintJson(capacity_only && rsp.success() ? CapacityJson(rsp)
                                             : ProtoToJson(rsp, {"success", "outcome", "steps"}));
  } else {
    PrintCapacity(rsp);
    for (const auto& s : rsp.steps()) {
      std::cout << (s.ok() ? "  [ok]     " : "  [FAILED] ") << Printable(s.step());
      if (!s.detail().empty()) std::cout << ": " << Printable(s.detail());
      std::cout << "\n";
    }
  }
  if (!rsp.success()) {
    // Standard output is flushed so that the steps already printed come out before the failure is
    // reported.
    std::cout.flush();
    return Fail(ManagerFailure(inv.admin, CliError(kExitFailed, rsp.outcome())));
  }
  // On success, the outcome line comes last; with --json, the JSON above is the only output.
  if (!FLAGS_json) std::cout << Printable(rsp.outcome()) << "\n";
  return kExitOk;
}


}  // namespace

bool ListSes(AdminClient* admin, const std::string& cloud_uuid, int timeout_sec, SeListRsp* out,
             CliError* err) {
  SeListReq req;
  req.set_cloud_uuid(cloud_uuid);
  // An empty cloud_uuid lists the SE VMs of every cloud.
  return Call(admin, "List", req, out, timeout_sec, err);
}

bool ResolveSe(AdminClient* admin, const std::string& key, const std::string& cloud_uuid,
               SeListEntry* out, CliError* err) {
  SeListRsp list;
  if (!ListSes(admin, cloud_uuid, FLAGS_timeout, &list, err)) return false;
  std::vector<const SeListEntry*> named;
  for (const auto& e : list.ses()) {
    // A uuid match returns at once, even when other entries carry that key as their name.
    if (e.se_uuid() == key) {
      *out = e;
      return true;
    }
    // The pointers point into `list`, which outlives them; the entry is copied out before return.
    if (e.name() == key) named.push_back(&e);
  }
  // Exactly one name match is accepted; none gives not-found, and two or more give a usage error
  // that asks for the uuid.
  if (named.size() == 1) {
    *out = *named[0];
    return true;
  }
  *err = named.empty() ? CliError(kExitNotFound, "no SE VM named or with uuid '" + key +
                                                     "' (see corvel-cli se list)")
                       : CliError(kExitUsage, "several SE VMs are named '" + key + "'; give the uuid");
  return false;
}

int RunSeList(Invocation& inv) {
  const CloudRef& cloud = inv.cloud;
  CliError err;
  SeListRsp rsp;
  if (!ListSes(inv.admin, cloud.uuid, FLAGS_timeout, &rsp, &err)) return Fail(err);
  if (FLAGS_json) {
    JsonValue list = JsonValue::Array();
    for (const auto& e : rsp.ses()) {
      list.Add(ProtoToJson(e, {"se_uuid", "name", "cloud_uuid", "host_uuid", "powerstate",
                               "mgmt_ip", "vnics"}));
    }
    PrintJson(list);
    return kExitOk;
  }
  std::vector<std::vector<std::string>> rows = {
      {"SE", "NAME", "CLOUD", "HOST", "POWER", "MGMT IP", "VNICS"}};
  for (const auto& e : rsp.ses()) {
    // An SE VM with no management address shows "-".
    rows.push_back({e.se_uuid(), e.name(), e.cloud_uuid(), e.host_uuid(), e.powerstate(),
                    e.mgmt_ip().empty() ? "-" : e.mgmt_ip(), std::to_string(e.vnics())});
  }
  PrintFittedTable(std::move(rows), std::cout);
  return kExitOk;
}

int RunSeCapacity(Invocation& inv) {
  const CloudRef& cloud = inv.cloud;
  SeCapacityReq req;
  req.set_cloud_uuid(cloud.uuid);
  req.set_se_grp_uuid(FLAGS_se_group);
  req.set_num_cpu(FLAGS_cpu);
  req.set_memory(FLAGS_memory);
  RoadWatch::Target target;
  target.road = RoadWatch::Road::kCapacity;
  target.cloud_uuid = cloud.uuid;
  return Road(inv, "Capacity", req, std::move(target));
}

int RunSeDeploy(Invocation& inv) {
  const CloudRef& cloud = inv.cloud;
  CliError err;
  SeDeployReq req;
  req.set_cloud_uuid(cloud.uuid);
  req.set_se_grp_uuid(FLAGS_se_group);
  req.set_name(FLAGS_se_name);
  req.set_num_cpu(FLAGS_cpu);
  req.set_memory(FLAGS_memory);
  req.set_mgmt_ip(FLAGS_mgmt_ip);
  req.set_gateway(FLAGS_gateway);
  req.set_step_timeout(FLAGS_step_timeout);
  // Empty pieces are dropped, so "a,,b," sends the networks a and b.
  for (const auto& net : str_split(FLAGS_data_networks, ",")) {
    if (!net.empty()) req.add_data_networks(net);
  }
  RoadWatch::Target target;
  target.road = RoadWatch::Road::kDeploy;
  target.cloud_uuid = cloud.uuid;
  target.se_name = FLAGS_se_name;
  // The SE VMs listed before the deploy let the watch tell the new one apart by its uuid; when
  // this listing fails, nothing is deployed.
  if (!ListSes(inv.admin, cloud.uuid, FLAGS_timeout, &target.before, &err)) return Fail(err);
  return Road(inv, "Deploy", req, std::move(target));
}

int RunSeDelete(Invocation& inv) {
  CloudRef cloud;
  CliError err;
  SeListEntry se;
  cloud = inv.cloud;
  // args[0] is the SE's uuid or name, looked up within the invocation's cloud.
  if (!ResolveSe(inv.admin, inv.args[0], cloud.uuid, &se, &err)) {
    return Fail(err);
  }
  SeDeleteReq req;
  req.set_se_uuid(se.se_uuid());
  req.set_se_grp_uuid(FLAGS_se_group);
  req.set_step_timeout(FLAGS_step_timeout);
  RoadWatch::Target target;
  target.road = RoadWatch::Road::kDelete;
  // The watch lists the cloud that the SE's own entry names.
  target.cloud_uuid = se.cloud_uuid();
  target.se_uuid = se.se_uuid();
  return Road(inv, "Delete", req, std::move(target));
}

int RunSePower(Invocation& inv) {
  const std::string& action = inv.args[0];
  // The action is checked before any call to the host.
  if (action != "on" && action != "off") {
    return Fail(CliError(kExitUsage, "se power takes on or off, not '" + action + "'"));
  }
  CloudRef cloud;
  CliError err;
  SeListEntry se;
  cloud = inv.cloud;
  if (!ResolveSe(inv.admin, inv.args[1], cloud.uuid, &se, &err)) {
    return Fail(err);
  }
  SePowerReq req;
  req.set_action(action);
  req.set_se_uuid(se.se_uuid());
  req.set_step_timeout(FLAGS_step_timeout);
  RoadWatch::Target target;
  target.road = RoadWatch::Road::kPower;
  target.cloud_uuid = se.cloud_uuid();
  target.se_uuid = se.se_uuid();
  // These are the powerstate strings that the watch compares with the SE VM's entry.
  target.power_want = action == "on" ? "poweredOn" : "poweredOff";
  return Road(inv, "Power", req, std::move(target));
}
