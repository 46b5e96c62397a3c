#include "tools/corvel_cli/diag.h"

#include <arpa/inet.h>
#include <gflags/gflags.h>
#include <google/protobuf/struct.pb.h>

#include <deque>
#include <iostream>
#include <map>
#include <set>

#include "platform/common/common_utils.h"
#include "tools/corvel_cli/cli_service.h"

DEFINE_string(network, "", "network vms: only the port group of this name");

DECLARE_bool(json);
DECLARE_int32(timeout);
DECLARE_string(cloud);
DECLARE_string(se_group);
DECLARE_int32(cpu);
DECLARE_int64(memory);
DECLARE_string(se_name);
DECLARE_string(mgmt_ip);
DECLARE_string(gateway);
DECLARE_string(data_networks);

namespace {

const std::map<std::string, const char*>& Helps() {
  static const std::map<std::string, const char*> helps = {
      {"hosts resources",
       "hosts resources CLOUD [--json]\n"
       "  Each host of the cloud as the connector weighs it for SE placement: its scale (three\n"
       "  times the percent of its CPU threads plus the percent of its memory that its running\n"
       "  VMs and SE VMs take), the SE VMs of this controller on it, the SE creations that\n"
       "  succeeded and failed there, whether the controller reaches it and whether it is\n"
       "  quarantined."},
      {"host accessible",
       "host accessible HOST [--cloud=C]\n"
       "  The operator's override for a host (uuid, name or managed object reference; --cloud\n"
       "  picks among hosts of several clouds): marks it reachable by the controller and lifts\n"
       "  its quarantine, so that SE VMs may be placed on it again."},
      {"cloud status",
       "cloud status NAME|UUID [--json]\n"
       "  The cloud's state as the controller reports it (CLOUD_STATE_...) and the reason. For a\n"
       "  cloud whose discovery is complete it also counts the hosts the controller cannot reach\n"
       "  and asks the network manager for its diagnostics, which may take up to 30 s (the wait\n"
       "  is shown). Exits non-zero when the connector holds no vCenter record of the cloud."},
      {"network delete",
       "network delete CLOUD NETWORK\n"
       "  Has the vCenter manager delete the cloud's port group NETWORK (uuid, name or managed\n"
       "  object reference); it refuses one that a vNIC uses. Nothing is answered: the removal\n"
       "  reaches the inventory as a notification (see dump networks)."},
      {"network vms",
       "network vms SUBNET [--cloud=C] [--network=NAME] [--json]\n"
       "  The VMs with an address in SUBNET (a.b.c.d/len; host bits are ignored): for each port\n"
       "  group whose subnets include it (or each port group named NAME), the VMs whose vNIC on\n"
       "  it holds an address of that subnet with that prefix length."},
      {"se spawn",
       "se spawn CLOUD HOST --se_name=NAME [--se_group=UUID] [--cpu=N] [--memory=MB]\n"
       "         [--data_networks=PG,...]\n"
       "  Sends an SE VM creation on HOST (name, uuid or managed object reference) straight to\n"
       "  the connector, without the SE resource manager's placement. The connector takes it at\n"
       "  once; the outcome reaches only its log and events (see se list, dump sevms, events)."},
      {"se setmgmtip",
       "se setmgmtip CLOUD SE [--mgmt_ip=A.B.C.D/LEN [--gateway=IP]]\n"
       "  Sends the SE VM's management address (DHCP unless --mgmt_ip) straight to the\n"
       "  connector. SE is the SE's uuid as se list shows it. The outcome reaches only the\n"
       "  connector's log and the SE resource manager."},
      {"se modifymgmtip",
       "se modifymgmtip CLOUD SE [--mgmt_ip=A.B.C.D/LEN [--gateway=IP]]\n"
       "  Like se setmgmtip, for an SE VM whose address is set already."},
      {"se remove",
       "se remove CLOUD SE [--se_group=UUID]\n"
       "  Sends the SE VM's deletion straight to the connector; the outcome reaches only its\n"
       "  log and the SE resource manager (see se list)."},
      {"se setvnic",
       "se setvnic CLOUD SE MAC=PG [MAC=PG ...]\n"
       "  Sends the connection of the SE VM's vNICs (by MAC address) to the port groups PG\n"
       "  (uuid, name or managed object reference) straight to the connector."},
  };
  return helps;
}

std::string Usage(const std::string& words) { return "; see corvel-cli " + words + " --help"; }

bool AllPrintable(const std::vector<std::string>& args, std::string* err) {
  for (const auto& a : args) {
    if (a.empty() || Printable(a) != a) {
      *err = "arguments must be printable text";
      return false;
    }
  }
  return true;
}

// The records of `table` that belong to `cloud_uuid` (all when empty).
template <typename Record>
bool CloudRecords(AdminClient* admin, VIDatastoreObject table,
                  google::protobuf::RepeatedPtrField<Record>* (VIDatastoreContents::*list)(),
                  const std::string& cloud_uuid, google::protobuf::RepeatedPtrField<Record>* out,
                  std::string* err) {
  VIDatastoreContents contents;
  if (!DumpRuntime(admin, table, &contents, err)) return false;
  for (Record& r : *(contents.*list)()) {
    if (cloud_uuid.empty() || r.cloud_uuid() == cloud_uuid) out->Add()->Swap(&r);
  }
  return true;
}

// Matches the rows of a connector's answer to the records they came from. The rows name their
// objects but not their cloud, and two clouds on one datacenter discover the same names and
// references. The connector builds its rows walking a table in the order that it dumps the table,
// so the n-th row with a key came from the n-th record of the dump that yields that key.
template <typename Record>
class RowOwners {
 public:
  using Key = std::pair<std::string, std::string>;
  void Add(const Key& key, const Record& record) { records_[key].push_back(&record); }
  // The record of the next row with `key`; nullptr when the dump holds no more (the table changed
  // between the two calls).
  const Record* Next(const Key& key) {
    auto it = records_.find(key);
    if (it == records_.end() || it->second.empty()) return nullptr;
    const Record* r = it->second.front();
    it->second.pop_front();
    return r;
  }

 private:
  std::map<Key, std::deque<const Record*>> records_;
};

// Calls `method` and fails with `refused` when the connector answers rpc_status other than 0.
bool Ask(AdminClient* admin, const std::string& method, const google::protobuf::Message& req,
         RPCResponse* rsp, const std::string& refused, std::string* err) {
  if (!CallCliService(admin, method, req, rsp, FLAGS_timeout, err)) return false;
  if (rsp->rpc_status() == 0) return true;
  *err = refused + (rsp->error_message().empty() ? "" : " (" + rsp->error_message() + ")");
  return false;
}

// ---------------------------------------------------------------------------------------------
// Hosts

int HostResources(AdminClient* admin, const std::string& key) {
  CloudRef cloud;
  std::string err;
  if (!ResolveCloud(admin, key, &cloud, &err)) return Fail(err);
  // The connector weighs the hosts of every cloud: every host record is needed to tell whose
  // each row is.
  google::protobuf::RepeatedPtrField<CorvelHostRuntime> hosts;
  if (!CloudRecords(admin, CORVELHOST, &VIDatastoreContents::mutable_host_info, "", &hosts,
                    &err)) {
    return Fail(err);
  }
  RPCRequest req;
  req.set_obj_type(VIHOSTRESOURCES);
  req.set_uuid(cloud.uuid);
  RPCResponse rsp;
  if (!Ask(admin, "Read", req, &rsp, "cloud " + cloud.Label() + " is not configured in the connector",
           &err)) {
    return Fail(err);
  }
  RowOwners<CorvelHostRuntime> owners;
  for (const auto& h : hosts) owners.Add({h.name(), h.managed_object_id()}, h);
  VIHostResources shown;
  std::vector<std::vector<std::string>> rows = {
      {"HOST", "UUID", "SCALE", "SES", "SE OK", "SE FAIL", "ACCESSIBLE", "QUARANTINED"}};
  for (const auto& group : rsp.resource().vi_hostresources()) {
    for (const HostResourceInfo& r : group.hosts()) {
      const CorvelHostRuntime* h = owners.Next({r.name(), r.managed_object_id()});
      if (h == nullptr || h->cloud_uuid() != cloud.uuid) continue;
      *shown.add_hosts() = r;
      rows.push_back({r.name(), h->uuid(), std::to_string(r.host_scale()),
                      std::to_string(r.num_ses()), std::to_string(r.se_success_cnt()),
                      std::to_string(r.se_fail_cnt()), h->cntlr_accessible() ? "yes" : "no",
                      h->quarantined() ? "yes" : "no"});
    }
  }
  if (FLAGS_json) {
    std::cout << ToJson(shown);
  } else {
    PrintFittedTable(std::move(rows), TerminalWidth(), std::cout);
  }
  return 0;
}

int HostAccessible(AdminClient* admin, const std::string& key) {
  std::string err;
  CloudRef cloud;
  if (!FLAGS_cloud.empty() && !ResolveCloud(admin, FLAGS_cloud, &cloud, &err)) return Fail(err);
  google::protobuf::RepeatedPtrField<CorvelHostRuntime> hosts;
  if (!CloudRecords(admin, CORVELHOST, &VIDatastoreContents::mutable_host_info, cloud.uuid, &hosts,
                    &err)) {
    return Fail(err);
  }
  const std::string uuid = ResolveObject(hosts, key, "host", &err);
  if (uuid.empty()) return Fail(err);
  RPCRequest req;
  req.set_uuid(uuid);
  RPCResponse rsp;
  if (!Ask(admin, "Makeaccessible", req, &rsp, "host " + uuid + " could not be changed", &err)) {
    return Fail(err);
  }
  std::cout << "host " << Printable(uuid) << ": accessible, not quarantined\n";
  return 0;
}

// ---------------------------------------------------------------------------------------------
// Networks

// SUBNET as (network address, prefix length); false with *err set when it is not one.
bool ParseSubnet(const std::string& text, std::string* net, int* len, std::string* err) {
  const size_t slash = text.find('/');
  *err = "SUBNET must be an address and a prefix length, e.g. 10.10.0.0/24, not '" +
         Printable(text) + "'";
  if (slash == std::string::npos) return false;
  const std::string addr = text.substr(0, slash);
  const std::string bits = text.substr(slash + 1);
  if (bits.empty() || bits.size() > 3 || bits.find_first_not_of("0123456789") != std::string::npos) {
    return false;
  }
  *len = std::stoi(bits);
  unsigned char buf[16];
  const int family = addr.find(':') == std::string::npos ? AF_INET : AF_INET6;
  const int size = family == AF_INET ? 4 : 16;
  if (inet_pton(family, addr.c_str(), buf) != 1 || *len > size * 8) return false;
  for (int i = 0; i < size; ++i) {
    const int keep = std::min(8, std::max(0, *len - i * 8));
    buf[i] &= static_cast<unsigned char>(0xff00 >> keep);
  }
  char out[INET6_ADDRSTRLEN];
  inet_ntop(family, buf, out, sizeof(out));
  *net = out;
  err->clear();
  return true;
}

int NetworkVms(AdminClient* admin, const std::string& subnet) {
  std::string net;
  int len = 0;
  std::string err;
  if (!ParseSubnet(subnet, &net, &len, &err)) return Fail(err);
  CloudRef cloud;
  if (!FLAGS_cloud.empty() && !ResolveCloud(admin, FLAGS_cloud, &cloud, &err)) return Fail(err);
  google::protobuf::RepeatedPtrField<CorvelNWRuntime> networks;
  if (!CloudRecords(admin, CORVELNW, &VIDatastoreContents::mutable_nw_info, cloud.uuid, &networks,
                    &err)) {
    return Fail(err);
  }
  // (cloud, port-group name) pairs to show.
  std::set<std::pair<std::string, std::string>> asked;
  for (const auto& pg : networks) {
    bool has = !FLAGS_network.empty() && pg.name() == FLAGS_network;
    for (const auto& s : pg.ip_subnet()) {
      if (FLAGS_network.empty() && s.prefix().ip_addr().addr() == net && s.prefix().mask() == len) {
        has = true;
      }
    }
    if (has) asked.insert({pg.cloud_uuid(), pg.name()});
  }
  if (asked.empty()) {
    return Fail(FLAGS_network.empty()
                    ? "no port group has the subnet " + net + "/" + std::to_string(len) +
                          " (see dump networks)"
                    : "no port group is named '" + Printable(FLAGS_network) + "'");
  }
  // The connector answers with the VMs of every cloud, whichever cloud is asked about: one
  // question per port-group name, then each row goes to the cloud of the VM it came from.
  std::map<std::string, std::string> names;  // port-group name -> a cloud to ask about it
  for (const auto& [cloud_uuid, name] : asked) names.emplace(name, cloud_uuid);
  google::protobuf::RepeatedPtrField<CorvelVMRuntime> vms;
  if (!CloudRecords(admin, CORVELVM, &VIDatastoreContents::mutable_vm_info, "", &vms, &err)) {
    return Fail(err);
  }
  std::map<std::pair<std::string, std::string>, std::vector<NetworkSubnetVM>> found;
  for (const auto& [name, cloud_uuid] : names) {
    RPCRequest req;
    req.set_obj_type(VINETWORKSUBNETVMS);
    req.set_uuid(cloud_uuid);
    auto* f = req.mutable_filter()->mutable_vi_network_subnet_filter();
    f->set_network_name(name);
    f->set_ip_subnet(net);
    f->set_mask(len);
    RPCResponse rsp;
    if (!Ask(admin, "Read", req, &rsp, "cloud " + cloud_uuid + " is not configured in the connector",
             &err)) {
      return Fail(err);
    }
    // The rows each VM yields, as the connector picks them.
    RowOwners<CorvelVMRuntime> owners;
    for (const auto& vm : vms) {
      for (const auto& nic : vm.guest_nic()) {
        if (nic.network_name() != name) continue;
        for (const auto& ip : nic.guest_ip()) {
          if (ip.ip_subnet() != net || ip.prefix().mask() != len) continue;
          owners.Add({vm.name(), ip.prefix().ip_addr().addr() + "/" + std::to_string(len)}, vm);
        }
      }
    }
    for (const auto& group : rsp.resource().vi_network_subnet_vms()) {
      for (const auto& vm : group.vms()) {
        const CorvelVMRuntime* owner = owners.Next({vm.name(), vm.ip_addr()});
        if (owner == nullptr || !asked.count({owner->cloud_uuid(), name})) continue;
        found[{owner->cloud_uuid(), name}].push_back(vm);
      }
    }
  }
  google::protobuf::ListValue json;
  std::vector<std::vector<std::string>> rows = {{"VM", "ADDRESS", "NETWORK", "CLOUD"}};
  for (const auto& [cloud_uuid, name] : asked) {
    for (const auto& vm : found[{cloud_uuid, name}]) {
      rows.push_back({vm.name(), vm.ip_addr(), name, cloud_uuid});
      auto& fields = *json.add_values()->mutable_struct_value()->mutable_fields();
      fields["name"].set_string_value(vm.name());
      fields["ip_addr"].set_string_value(vm.ip_addr());
      fields["network"].set_string_value(name);
      fields["cloud_uuid"].set_string_value(cloud_uuid);
    }
  }
  if (FLAGS_json) {
    std::cout << ToJson(json);
  } else {
    PrintFittedTable(std::move(rows), TerminalWidth(), std::cout);
  }
  return 0;
}

int NetworkDelete(AdminClient* admin, const std::string& key, const std::string& network) {
  CloudRef cloud;
  std::string err;
  if (!ResolveCloud(admin, key, &cloud, &err)) return Fail(err);
  google::protobuf::RepeatedPtrField<CorvelNWRuntime> networks;
  if (!CloudRecords(admin, CORVELNW, &VIDatastoreContents::mutable_nw_info, cloud.uuid, &networks,
                    &err)) {
    return Fail(err);
  }
  const std::string uuid = ResolveObject(networks, network, "port group", &err);
  if (uuid.empty()) return Fail("cloud " + cloud.Label() + ": " + err);
  RPCRequest req;
  auto* filter = req.mutable_action_params()->mutable_vi_delete_network_filter();
  filter->set_cloud_uuid(cloud.uuid);
  filter->set_network_uuid(uuid);
  RPCResponse rsp;
  if (!Ask(admin, "Deletenetwork", req, &rsp, "the connector refused the deletion", &err)) {
    return Fail(err);
  }
  std::cout << "cloud " << Printable(cloud.Label()) << ": deletion of port group "
            << Printable(uuid) << " sent to the vCenter manager\n";
  return 0;
}

// ---------------------------------------------------------------------------------------------
// SE VM actions

// "a.b.c.d/len" into *out; false when it is not one.
bool ParsePrefix(const std::string& text, IpAddrPrefix* out) {
  const size_t slash = text.find('/');
  if (slash == std::string::npos) return false;
  const std::string addr = text.substr(0, slash);
  const std::string bits = text.substr(slash + 1);
  unsigned char buf[4];
  if (inet_pton(AF_INET, addr.c_str(), buf) != 1 || bits.empty() || bits.size() > 2 ||
      bits.find_first_not_of("0123456789") != std::string::npos || std::stoi(bits) > 32) {
    return false;
  }
  out->mutable_ip_addr()->set_type(V4);
  out->mutable_ip_addr()->set_addr(addr);
  out->set_mask(std::stoi(bits));
  return true;
}

bool FillIpParams(VISeVmIpConfParams* ip, std::string* err) {
  if (FLAGS_mgmt_ip.empty()) {
    if (!FLAGS_gateway.empty()) *err = "--gateway needs --mgmt_ip";
    ip->set_dhcp_enabled(true);
    return err->empty();
  }
  ip->set_dhcp_enabled(false);
  if (!ParsePrefix(FLAGS_mgmt_ip, ip->mutable_mgmt_ip())) {
    *err = "--mgmt_ip must be A.B.C.D/LEN, not '" + Printable(FLAGS_mgmt_ip) + "'";
    return false;
  }
  if (!FLAGS_gateway.empty()) {
    unsigned char buf[4];
    if (inet_pton(AF_INET, FLAGS_gateway.c_str(), buf) != 1) {
      *err = "--gateway must be an IPv4 address, not '" + Printable(FLAGS_gateway) + "'";
      return false;
    }
    ip->mutable_default_gateway()->set_type(V4);
    ip->mutable_default_gateway()->set_addr(FLAGS_gateway);
  }
  return true;
}

// Port groups of the cloud named by `keys` (uuid, name or reference), as their records.
bool CloudPortGroups(AdminClient* admin, const CloudRef& cloud, const std::vector<std::string>& keys,
                     std::vector<CorvelNWRuntime>* out, std::string* err) {
  if (keys.empty()) return true;
  google::protobuf::RepeatedPtrField<CorvelNWRuntime> networks;
  if (!CloudRecords(admin, CORVELNW, &VIDatastoreContents::mutable_nw_info, cloud.uuid, &networks,
                    err)) {
    return false;
  }
  for (const auto& key : keys) {
    const std::string uuid = ResolveObject(networks, key, "port group", err);
    if (uuid.empty()) return false;
    for (const auto& pg : networks) {
      if (pg.uuid() == uuid) out->push_back(pg);
    }
  }
  return true;
}

int Spawn(AdminClient* admin, const CloudRef& cloud, const std::string& host_key) {
  if (FLAGS_se_name.empty()) return Fail("se spawn needs --se_name" + Usage("se spawn"));
  if (FLAGS_cpu <= 0 || FLAGS_memory <= 0) return Fail("--cpu and --memory must be positive");
  std::string err;
  google::protobuf::RepeatedPtrField<CorvelHostRuntime> hosts;
  if (!CloudRecords(admin, CORVELHOST, &VIDatastoreContents::mutable_host_info, cloud.uuid, &hosts,
                    &err)) {
    return Fail(err);
  }
  const std::string host_uuid = ResolveObject(hosts, host_key, "host", &err);
  if (host_uuid.empty()) return Fail("cloud " + cloud.Label() + ": " + err);
  std::vector<std::string> keys;
  for (const auto& k : str_split(FLAGS_data_networks, ",")) {
    if (!k.empty()) keys.push_back(k);
  }
  std::vector<CorvelNWRuntime> data;
  if (!CloudPortGroups(admin, cloud, keys, &data, &err)) return Fail(err);
  VICreateSEReq req;
  req.set_cloud_uuid(cloud.uuid);
  req.set_cookie("cli-" + FLAGS_se_name);
  req.set_se_grp_uuid(FLAGS_se_group);
  req.set_tenant_uuid("admin");
  auto* p = req.mutable_se_params();
  p->set_sevm_name(FLAGS_se_name);
  for (const auto& h : hosts) {
    if (h.uuid() == host_uuid) p->set_vcenter_host(h.managed_object_id());
  }
  p->set_vcenter_num_se_cores(FLAGS_cpu);
  p->set_vcenter_num_mem(static_cast<uint64_t>(FLAGS_memory));
  for (const auto& pg : data) req.add_vcenter_vnic_portgroups(pg.uuid());
  RPCResponse rsp;
  if (!Ask(admin, "Spawn", req, &rsp, "the connector refused the creation", &err)) return Fail(err);
  std::cout << "SE VM " << Printable(FLAGS_se_name) << ": creation on " << Printable(host_uuid)
            << " sent to the connector (see se list, dump sevms, events)\n";
  return 0;
}

int SetVnics(AdminClient* admin, const CloudRef& cloud, const std::string& se,
             const std::vector<std::string>& pairs) {
  std::vector<std::string> macs;
  std::vector<std::string> keys;
  for (const auto& pair : pairs) {
    const size_t eq = pair.find('=');
    if (eq == std::string::npos || eq == 0 || eq + 1 == pair.size()) {
      return Fail("'" + Printable(pair) + "' is not MAC=PG" + Usage("se setvnic"));
    }
    macs.push_back(pair.substr(0, eq));
    keys.push_back(pair.substr(eq + 1));
  }
  std::vector<CorvelNWRuntime> pgs;
  std::string err;
  if (!CloudPortGroups(admin, cloud, keys, &pgs, &err)) return Fail(err);
  VISetvNicNwReq req;
  req.set_cloud_uuid(cloud.uuid);
  req.set_sevm_uuid(se);
  for (size_t i = 0; i < macs.size(); ++i) {
    auto* nic = req.add_vcenter_vnic_info();
    nic->set_mac_addr(macs[i]);
    nic->set_network_uuid(pgs[i].uuid());
    nic->set_network_name(pgs[i].name());
    nic->set_network_mor(pgs[i].managed_object_id());
    nic->set_connected(true);
  }
  RPCResponse rsp;
  if (!Ask(admin, "Setvnic", req, &rsp, "the connector refused the change", &err)) return Fail(err);
  std::cout << "SE " << Printable(se) << ": vNIC change sent to the connector\n";
  return 0;
}

int SeAction(AdminClient* admin, const std::string& sub, const std::vector<std::string>& rest) {
  CloudRef cloud;
  std::string err;
  if (!ResolveCloud(admin, rest[0], &cloud, &err)) return Fail(err);
  if (sub == "spawn") return Spawn(admin, cloud, rest[1]);
  const std::string& se = rest[1];
  if (sub == "setvnic") return SetVnics(admin, cloud, se, {rest.begin() + 2, rest.end()});
  RPCResponse rsp;
  if (sub == "remove") {
    VIDeleteSEReq req;
    req.set_sevm_uuid(se);
    req.set_segroup_uuid(FLAGS_se_group);
    req.set_cloud_uuid(cloud.uuid);
    if (!Ask(admin, "Remove", req, &rsp, "the connector refused the deletion", &err)) {
      return Fail(err);
    }
    std::cout << "SE " << Printable(se) << ": deletion sent to the connector\n";
    return 0;
  }
  VISetMgmtIpSEReq req;
  req.set_cloud_uuid(cloud.uuid);
  req.set_sevm_uuid(se);
  if (!FillIpParams(req.mutable_ip_params(), &err)) return Fail(err);
  const std::string method = sub == "setmgmtip" ? "Setmgmtip" : "Modifymgmtip";
  if (!Ask(admin, method, req, &rsp, "the connector refused the address", &err)) return Fail(err);
  std::cout << "SE " << Printable(se) << ": management address "
            << (FLAGS_mgmt_ip.empty() ? "DHCP" : Printable(FLAGS_mgmt_ip))
            << " sent to the connector\n";
  return 0;
}

}  // namespace

const char* DiagHelp(const std::string& words) {
  // `hosts` and `host` have one subcommand each: their help is that subcommand's.
  auto it = Helps().find(words == "hosts " ? "hosts resources" : words == "host " ? "host accessible" : words);
  return it == Helps().end() ? nullptr : it->second;
}

bool IsSeAction(const std::string& sub) { return DiagHelp("se " + sub) != nullptr; }

namespace {

// `COMMAND SUB ARG`: checks the words, then runs `run` with ARG.
int OneSubcommand(AdminClient* admin, const std::vector<std::string>& args, const std::string& command,
                  const std::string& sub, const std::string& arg,
                  int (*run)(AdminClient*, const std::string&)) {
  if (args.size() != 2 || args[0] != sub) {
    return Fail(command + " takes: " + sub + " " + arg + Usage(command + " " + sub));
  }
  std::string err;
  if (!AllPrintable(args, &err)) return Fail(err);
  return run(admin, args[1]);
}

}  // namespace

int HostsCommand(AdminClient* admin, const std::vector<std::string>& args) {
  return OneSubcommand(admin, args, "hosts", "resources", "CLOUD", &HostResources);
}

int HostCommand(AdminClient* admin, const std::vector<std::string>& args) {
  return OneSubcommand(admin, args, "host", "accessible", "HOST", &HostAccessible);
}

int CloudStatusCommand(AdminClient* admin, const std::vector<std::string>& args) {
  if (args.size() != 1) return Fail("cloud status needs one NAME or UUID" + Usage("cloud status"));
  std::string err;
  if (!AllPrintable(args, &err)) return Fail(err);
  CloudRef cloud;
  if (!ResolveCloud(admin, args[0], &cloud, &err)) return Fail(err);
  VcenterCloudStatusReq req;
  req.set_cloud_uuid(cloud.uuid);
  RPCResponse rsp;
  // The connector may wait 30 s for the network manager: the call waits longer.
  const bool given = !gflags::GetCommandLineFlagInfoOrDie("timeout").is_default;
  const int timeout = given ? FLAGS_timeout : 45;
  {
    WaitNotice notice("the cloud status (the network manager's diagnostics)", timeout);
    if (!CallCliService(admin, "Vcenterstatus", req, &rsp, timeout, &err)) return Fail(err);
  }
  const VcenterCloudStatusRsp& st = rsp.resource().vcenter_cloud_status_rsp();
  if (rsp.rpc_status() != 0) return Fail("cloud " + cloud.Label() + ": " + st.reason());
  if (FLAGS_json) {
    std::cout << ToJson(st);
    return 0;
  }
  PrintFittedTable({{"cloud", cloud.Label()},
                    {"state", CloudState_Name(st.state())},
                    {"reason", st.reason()}},
                   TerminalWidth(), std::cout);
  return 0;
}

int NetworkDiagCommand(AdminClient* admin, const std::vector<std::string>& args) {
  std::string err;
  if (!AllPrintable(args, &err)) return Fail(err);
  if (args[0] == "delete") {
    if (args.size() != 3) return Fail("network delete needs CLOUD and NETWORK" + Usage("network delete"));
    return NetworkDelete(admin, args[1], args[2]);
  }
  if (args.size() != 2) return Fail("network vms needs one SUBNET" + Usage("network vms"));
  return NetworkVms(admin, args[1]);
}

int SeActionCommand(AdminClient* admin, const std::vector<std::string>& args) {
  const std::string& sub = args[0];
  const std::vector<std::string> rest(args.begin() + 1, args.end());
  std::string err;
  if (!AllPrintable(rest, &err)) return Fail(err);
  const bool vnic = sub == "setvnic";
  if (rest.size() < 2 || (vnic ? rest.size() < 3 : rest.size() != 2)) {
    return Fail("se " + sub + " needs CLOUD and " +
                (sub == "spawn" ? "HOST" : vnic ? "SE and MAC=PG pairs" : "SE") + Usage("se " + sub));
  }
  return SeAction(admin, sub, rest);
}
