/*
 * Implements the `debug se` commands by turning arguments and flags into one connector request
 * each. Each command first resolves its targets against the connector's own records of the chosen
 * cloud: the SE VM through ResolveSe, and hosts and port groups through CloudRecords and
 * ResolveObject. Because of this, names and references are accepted and the request carries uuids
 * or vCenter references. Send then issues the request and turns a nonzero rpc_status into a
 * failure, and Sent prints where to watch the result. Flag and argument checks come before the
 * first connector call.
 */
#include "tools/corvel_cli/debug_se.h"

#include <arpa/inet.h>
#include <gflags/gflags.h>

#include <iostream>

#include "platform/common/common_utils.h"
#include "tools/corvel_cli/cli_service.h"
#include "tools/corvel_cli/se.h"

DECLARE_int32(timeout);
DECLARE_string(se_group);
DECLARE_int32(cpu);
DECLARE_int64(memory);
DECLARE_string(se_name);
DECLARE_string(mgmt_ip);
DECLARE_string(gateway);
DECLARE_string(data_networks);

namespace {

// Calls `method`; a connector that answers rpc_status other than 0 fails with `refused`.
bool Send(AdminClient* admin, const std::string& method, const google::protobuf::Message& req,
          const std::string& refused, CliError* err) {
  RPCResponse rsp;
  if (!CallCliService(admin, method, req, &rsp, FLAGS_timeout, err)) return false;
  // Only rpc_status 0 counts as success; otherwise the error text is `refused`, followed by the
  // connector's own message in parentheses when it sent one.
  if (rsp.rpc_status() == 0) return true;
  *err = CliError(kExitFailed, refused + (rsp.error_message().empty() ? "" : " (" + rsp.error_message() + ")"));
  return false;
}

// Tells what was sent and where its outcome shows; the action is not waited for.
int Sent(const std::string& what, const CloudRef& cloud) {
  // Returns kExitOk regardless: the only outcome known at this point is that the connector
  // accepted the request.
  std::cout << Printable(what) << " sent to the connector; it does not wait for vCenter. Follow "
            << "the outcome with: corvel-cli events --follow --cloud=" << Printable(cloud.name)
            << "  (or corvel-cli se list --cloud=" << Printable(cloud.name) << ")\n";
  return kExitOk;
}

// "a.b.c.d/len" into *out; false when it is not one.
bool ParsePrefix(const std::string& text, IpAddrPrefix* out) {
  const size_t slash = text.find('/');
  if (slash == std::string::npos) return false;
  const std::string addr = text.substr(0, slash);
  const std::string bits = text.substr(slash + 1);
  unsigned char buf[4];
  // The digit check and the two-character limit keep std::stoi from throwing.
  if (inet_pton(AF_INET, addr.c_str(), buf) != 1 || bits.empty() || bits.size() > 2 ||
      bits.find_first_not_of("0123456789") != std::string::npos || std::stoi(bits) > 32) {
    return false;
  }
  out->mutable_ip_addr()->set_type(V4);
  out->mutable_ip_addr()->set_addr(addr);
  out->set_mask(std::stoi(bits));
  return true;
}

// No --mgmt-ip means DHCP, and then --gateway alone is a usage error. Otherwise the address is
// static A.B.C.D/LEN, with an optional IPv4 gateway that is not checked against that subnet.
bool FillIpParams(VISeVmIpConfParams* ip, CliError* err) {
  if (FLAGS_mgmt_ip.empty()) {
    if (!FLAGS_gateway.empty()) {
      *err = CliError(kExitUsage, "--gateway needs --mgmt-ip");
      return false;
    }
    ip->set_dhcp_enabled(true);
    return true;
  }
  ip->set_dhcp_enabled(false);
  if (!ParsePrefix(FLAGS_mgmt_ip, ip->mutable_mgmt_ip())) {
    *err = CliError(kExitUsage, "--mgmt-ip must be A.B.C.D/LEN, not '" + FLAGS_mgmt_ip + "'");
    return false;
  }
  if (!FLAGS_gateway.empty()) {
    unsigned char buf[4];
    if (inet_pton(AF_INET, FLAGS_gateway.c_str(), buf) != 1) {
      *err = CliError(kExitUsage, "--gateway must be an IPv4 address, not '" + FLAGS_gateway + "'");
      return false;
    }
    ip->mutable_default_gateway()->set_type(V4);
    ip->mutable_default_gateway()->set_addr(FLAGS_gateway);
  }
  return true;
}

// Port groups of the cloud named by `keys` (uuid, name or reference), as their records.
bool CloudPortGroups(AdminClient* admin, const CloudRef& cloud, const std::vector<std::string>& keys,
                     std::vector<CorvelNWRuntime>* out, CliError* err) {
  // No keys means no lookup at all, so a command without port groups makes no extra call.
  if (keys.empty()) return true;
  google::protobuf::RepeatedPtrField<CorvelNWRuntime> networks;
  if (!CloudRecords(admin, CORVELNW, &VIDatastoreContents::mutable_nw_info, cloud.uuid, &networks,
                    err)) {
    return false;
  }
  // Records are appended in key order, so out[i] belongs to keys[i] as long as each resolved uuid
  // matches one record; RunDebugSeSetVnic pairs MACs with port groups by that index. A repeated
  // key yields its record twice, and the first key that does not resolve fails the whole call.
  for (const auto& key : keys) {
    const std::string uuid = ResolveObject(networks, key, "port group", err);
    if (uuid.empty()) return false;
    for (const auto& pg : networks) {
      if (pg.uuid() == uuid) out->push_back(pg);
    }
  }
  return true;
}

// The cloud (--cloud) and the SE VM (the first argument) of an action.
bool CloudAndSe(const Invocation& inv, CloudRef* cloud, std::string* se_uuid, CliError* err) {
  // Needs inv.args[0]; the SE is looked up only within --cloud.
  SeListEntry se;
  *cloud = inv.cloud;
  if (!ResolveSe(inv.admin, inv.args[0], cloud->uuid, &se, err)) return false;
  *se_uuid = se.se_uuid();
  return true;
}

// Setmgmtip and Modifymgmtip share this body and request type; only `method` tells the connector
// which action to take.
int SetMgmtIp(const Invocation& inv, const std::string& method) {
  CloudRef cloud;
  std::string se;
  CliError err;
  VISetMgmtIpSEReq req;
  // The flags are checked before the SE lookup, so a malformed address fails without contacting
  // the connector.
  if (!FillIpParams(req.mutable_ip_params(), &err) || !CloudAndSe(inv, &cloud, &se, &err)) {
    return Fail(err);
  }
  req.set_cloud_uuid(cloud.uuid);
  req.set_sevm_uuid(se);
  if (!Send(inv.admin, method, req, "the connector refused the address", &err)) return Fail(err);
  return Sent("SE " + se + ": management address " +
                  (FLAGS_mgmt_ip.empty() ? std::string("DHCP") : FLAGS_mgmt_ip),
              cloud);
}

}  // namespace

// Nonpositive --cpu and --memory are rejected before anything else, so the later unsigned cast of
// the memory value cannot wrap.
int RunDebugSeSpawn(Invocation& inv) {
  if (FLAGS_cpu <= 0 || FLAGS_memory <= 0) {
    return Fail(CliError(kExitUsage, "--cpu and --memory must be positive"));
  }
  const CloudRef& cloud = inv.cloud;
  CliError err;
  google::protobuf::RepeatedPtrField<CorvelHostRuntime> hosts;
  if (!CloudRecords(inv.admin, CORVELHOST, &VIDatastoreContents::mutable_host_info, cloud.uuid,
                    &hosts, &err)) {
    return Fail(err);
  }
  // A failed host lookup gets the cloud label prefixed, since the host was searched only in that
  // cloud.
  const std::string host_uuid = ResolveObject(hosts, inv.args[0], "host", &err);
  if (host_uuid.empty()) {
    err.text = "cloud " + cloud.Label() + ": " + err.text;
    return Fail(err);
  }
  std::vector<std::string> keys;
  // Empty pieces are dropped: "pg-a,,pg-b," yields two keys, and an empty --data-networks yields
  // none, so no data port groups are sent.
  for (const auto& k : str_split(FLAGS_data_networks, ",")) {
    if (!k.empty()) keys.push_back(k);
  }
  std::vector<CorvelNWRuntime> data;
  if (!CloudPortGroups(inv.admin, cloud, keys, &data, &err)) return Fail(err);
  VICreateSEReq req;
  req.set_cloud_uuid(cloud.uuid);
  // The cookie comes from --se-name alone, so two spawns with the same name carry the same cookie;
  // --se-group below is passed through unresolved.
  req.set_cookie("cli-" + FLAGS_se_name);
  req.set_se_grp_uuid(FLAGS_se_group);
  req.set_tenant_uuid("admin");
  auto* p = req.mutable_se_params();
  p->set_sevm_name(FLAGS_se_name);
  // The request takes the host's managed object reference, not the connector's uuid, so the
  // resolved record's reference is copied.
  for (const auto& h : hosts) {
    if (h.uuid() == host_uuid) p->set_vcenter_host(h.managed_object_id());
  }
  p->set_vcenter_num_se_cores(FLAGS_cpu);
  p->set_vcenter_num_mem(static_cast<uint64_t>(FLAGS_memory));
  for (const auto& pg : data) req.add_vcenter_vnic_portgroups(pg.uuid());
  if (!Send(inv.admin, "Spawn", req, "the connector refused the creation", &err)) return Fail(err);
  return Sent("SE VM " + FLAGS_se_name + ": creation on " + host_uuid, cloud);
}

int RunDebugSeSetMgmtIp(Invocation& inv) { return SetMgmtIp(inv, "Setmgmtip"); }

int RunDebugSeModifyMgmtIp(Invocation& inv) { return SetMgmtIp(inv, "Modifymgmtip"); }

int RunDebugSeRemove(Invocation& inv) {
  CloudRef cloud;
  std::string se;
  CliError err;
  if (!CloudAndSe(inv, &cloud, &se, &err)) return Fail(err);
  VIDeleteSEReq req;
  req.set_sevm_uuid(se);
  // The SE group is taken from --se-group as given, not looked up.
  req.set_segroup_uuid(FLAGS_se_group);
  req.set_cloud_uuid(cloud.uuid);
  if (!Send(inv.admin, "Remove", req, "the connector refused the deletion", &err)) return Fail(err);
  return Sent("SE " + se + ": deletion", cloud);
}

int RunDebugSeSetVnic(Invocation& inv) {
  std::vector<std::string> macs;
  std::vector<std::string> keys;
  // Arguments after the SE are MAC=PG pairs split at the first '=', so "00:50:56:aa:bb:cc=web"
  // gives that MAC and port group "web". A pair with no '=', or with nothing before or after it,
  // is a usage error raised before any connector call.
  for (size_t i = 1; i < inv.args.size(); ++i) {
    const std::string& pair = inv.args[i];
    const size_t eq = pair.find('=');
    if (eq == std::string::npos || eq == 0 || eq + 1 == pair.size()) {
      return Fail(CliError(kExitUsage, "'" + pair + "' is not MAC=PG"));
    }
    macs.push_back(pair.substr(0, eq));
    keys.push_back(pair.substr(eq + 1));
  }
  CloudRef cloud;
  std::string se;
  CliError err;
  if (!CloudAndSe(inv, &cloud, &se, &err)) return Fail(err);
  std::vector<CorvelNWRuntime> pgs;
  if (!CloudPortGroups(inv.admin, cloud, keys, &pgs, &err)) return Fail(err);
  VISetvNicNwReq req;
  req.set_cloud_uuid(cloud.uuid);
  req.set_sevm_uuid(se);
  // macs[i] pairs with pgs[i] through CloudPortGroups' key order, and with no pairs the request
  // carries no vNICs. Each vNIC is sent as connected, with the port group's uuid, name and
  // reference.
  for (size_t i = 0; i < macs.size(); ++i) {
    auto* nic = req.add_vcenter_vnic_info();
    nic->set_mac_addr(macs[i]);
    nic->set_network_uuid(pgs[i].uuid());
    nic->set_network_name(pgs[i].name());
    nic->set_network_mor(pgs[i].managed_object_id());
    nic->set_connected(true);
  }
  if (!Send(inv.admin, "Setvnic", req, "the connector refused the change", &err)) return Fail(err);
  return Sent("SE " + se + ": vNIC change", cloud);
}
