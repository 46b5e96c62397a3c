/*
 * Implements the diagnostic commands. Each one resolves its cloud, host or port group from the
 * connector's runtime records, sends one request, and prints a table or, with --json, a JSON
 * value. Most requests go to the CLI service; the tenant mapping calls a CorvelService method
 * directly. The host-resources and subnet-VM answers carry rows without their cloud. Those
 * commands therefore fetch the matching records of every cloud, feed them to a RowOwners in dump
 * order, and draw one owner per row to keep only the rows of the asked cloud.
 */
#include "tools/corvel_cli/diag.h"

#include <arpa/inet.h>
#include <gflags/gflags.h>

#include <deque>
#include <iostream>
#include <map>
#include <set>

#include "proto/corvel_service.pb.h"
#include "tools/corvel_cli/cli_service.h"

DECLARE_bool(json);
DECLARE_int32(timeout);
DECLARE_string(network);

namespace {

// Matches the rows of a connector's answer to the records they came from. The rows name their
// objects but not their cloud, and two clouds on one datacenter discover the same names and
// references. The connector builds its rows walking a table in the order that it dumps the table,
// so the n-th row with a key came from the n-th record of the dump that yields that key.
template <typename Record>
class RowOwners {
 public:
  using Key = std::pair<std::string, std::string>;
  // Stores a pointer, so the records must outlive this object and stay unchanged; a repeated key
  // queues behind the records already added for it.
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
  // For each (name, reference) key, a FIFO of records in dump order. If host "esx1"/"host-12" is
  // dumped first from cloud A and then from cloud B, the first row with that key gets A's record,
  // the second gets B's, and a third gets nullptr.
  std::map<Key, std::deque<const Record*>> records_;
};

// Calls `method`; a connector that answers rpc_status other than 0 fails with `refused`.
bool Ask(AdminClient* admin, const std::string& method, const google::protobuf::Message& req,
         RPCResponse* rsp, const CliError& refused, CliError* err) {
  // `refused` supplies the exit code as well as the text; the connector's message, when present,
  // is appended in parentheses.
  if (!CallCliService(admin, method, req, rsp, FLAGS_timeout, err)) return false;
  if (rsp->rpc_status() == 0) return true;
  *err = refused;
  if (!rsp->error_message().empty()) err->text += " (" + rsp->error_message() + ")";
  return false;
}


}  // namespace

// ---------------------------------------------------------------------------------------------
// Clouds and hosts

int RunCloudStatus(Invocation& inv) {
  CloudRef cloud;
  CliError err;
  // The cloud here is the first argument, not --cloud.
  if (!ResolveCloud(inv.admin, inv.args[0], &cloud, &err)) return Fail(err);
  VcenterCloudStatusReq req;
  req.set_cloud_uuid(cloud.uuid);
  RPCResponse rsp;
  // The connector may wait 30 s for the network manager: the call waits longer.
  const int timeout = FlagGiven("timeout") ? FLAGS_timeout : 45;
  bool called;
  {
    WaitNotice notice("the cloud status (the network manager's diagnostics)", timeout);
    called = CallCliService(inv.admin, "Vcenterstatus", req, &rsp, timeout, &err);
    // The notice ends before anything else is printed.
  }
  if (!called) return Fail(err);
  // The status is read before rpc_status is checked, because a failing answer gives its cause in
  // the reason field.
  const VcenterCloudStatusRsp& st = rsp.resource().vcenter_cloud_status_rsp();
  if (rsp.rpc_status() != 0) return Fail("cloud " + cloud.Label() + ": " + st.reason());
  if (FLAGS_json) {
    JsonValue json = JsonValue::Object();
    json.Set("cloud_uuid", cloud.uuid);
    json.Set("cloud_name", cloud.name);
    json.Set("state", CloudState_Name(st.state()));
    json.Set("reason", st.reason());
    PrintJson(json);
    return kExitOk;
  }
  PrintFittedTable({{"cloud", cloud.Label()},
                    {"state", CloudState_Name(st.state())},
                    {"reason", st.reason()}},
                   std::cout);
  return kExitOk;
}

int RunHostsResources(Invocation& inv) {
  const CloudRef& cloud = inv.cloud;
  CliError err;
  // The connector weighs the hosts of every cloud: every host record is needed to tell whose
  // each row is.
  google::protobuf::RepeatedPtrField<CorvelHostRuntime> hosts;
  if (!CloudRecords(inv.admin, CORVELHOST, &VIDatastoreContents::mutable_host_info, "", &hosts,
                    &err)) {
    return Fail(err);
  }
  RPCRequest req;
  req.set_obj_type(VIHOSTRESOURCES);
  req.set_uuid(cloud.uuid);
  RPCResponse rsp;
  if (!Ask(inv.admin, "Read", req, &rsp,
           CliError(kExitFailed, "cloud " + cloud.Label() + " is not configured in the connector"),
           &err)) {
    return Fail(err);
  }
  RowOwners<CorvelHostRuntime> owners;
  // Keyed by (name, managed object id), the two identifying fields a HostResourceInfo row carries.
  for (const auto& h : hosts) owners.Add({h.name(), h.managed_object_id()}, h);
  JsonValue json = JsonValue::Array();
  std::vector<std::vector<std::string>> rows = {
      {"HOST", "UUID", "SCALE", "SES", "SE OK", "SE FAIL", "ACCESSIBLE", "QUARANTINED"}};
  for (const auto& group : rsp.resource().vi_hostresources()) {
    for (const HostResourceInfo& r : group.hosts()) {
      const CorvelHostRuntime* h = owners.Next({r.name(), r.managed_object_id()});
      // Drops a row with no owner, and a row owned by another cloud; the owner is still consumed,
      // so later rows with the same key stay aligned with their records.
      if (h == nullptr || h->cloud_uuid() != cloud.uuid) continue;
      // Both the JSON and the table form are built row by row; only one of them is printed.
      JsonValue& row =
          json.Add(ProtoToJson(r, {"name", "host_scale", "num_ses", "se_success_cnt", "se_fail_cnt"}));
      row.Set("uuid", h->uuid());
      row.Set("accessible", h->cntlr_accessible());
      row.Set("quarantined", h->quarantined());
      rows.push_back({r.name(), h->uuid(), std::to_string(r.host_scale()),
                      std::to_string(r.num_ses()), std::to_string(r.se_success_cnt()),
                      std::to_string(r.se_fail_cnt()), h->cntlr_accessible() ? "yes" : "no",
                      h->quarantined() ? "yes" : "no"});
    }
  }
  if (FLAGS_json) {
    PrintJson(json);
  } else {
    PrintFittedTable(std::move(rows), std::cout);
  }
  return kExitOk;
}

int RunHostAccessible(Invocation& inv) {
  CliError err;
  const CloudRef& cloud = inv.cloud;
  google::protobuf::RepeatedPtrField<CorvelHostRuntime> hosts;
  if (!CloudRecords(inv.admin, CORVELHOST, &VIDatastoreContents::mutable_host_info, cloud.uuid,
                    &hosts, &err)) {
    return Fail(err);
  }
  // The host is searched only within --cloud; the request carries just its uuid.
  const std::string uuid = ResolveObject(hosts, inv.args[0], "host", &err);
  if (uuid.empty()) return Fail(err);
  RPCRequest req;
  req.set_uuid(uuid);
  RPCResponse rsp;
  if (!Ask(inv.admin, "Makeaccessible", req, &rsp,
           CliError(kExitFailed, "host " + uuid + " could not be changed"), &err)) {
    return Fail(err);
  }
  // Printed only after a zero rpc_status; nothing else in the answer is read.
  std::cout << "host " << Printable(uuid) << ": accessible, not quarantined\n";
  return kExitOk;
}

// ---------------------------------------------------------------------------------------------
// Networks

namespace {

// SUBNET as (network address, prefix length); false with *err set when it is not one.
bool ParseSubnet(const std::string& text, std::string* net, int* len, CliError* err) {
  // *err is filled in up front so each early false return carries the usage message; it is cleared
  // on success.
  const size_t slash = text.find('/');
  *err = CliError(kExitUsage, "SUBNET must be an address and a prefix length, e.g. 10.10.0.0/24, "
                              "not '" + text + "'");
  if (slash == std::string::npos) return false;
  const std::string addr = text.substr(0, slash);
  const std::string bits = text.substr(slash + 1);
  // Up to three digits allows IPv6 lengths up to 128; the digit check keeps std::stoi from
  // throwing.
  if (bits.empty() || bits.size() > 3 || bits.find_first_not_of("0123456789") != std::string::npos) {
    return false;
  }
  *len = std::stoi(bits);
  unsigned char buf[16];
  // A colon selects IPv6 and anything else is parsed as IPv4; a length above 32 or 128
  // respectively is rejected.
  const int family = addr.find(':') == std::string::npos ? AF_INET : AF_INET6;
  const int size = family == AF_INET ? 4 : 16;
  if (inet_pton(family, addr.c_str(), buf) != 1 || *len > size * 8) return false;
  for (int i = 0; i < size; ++i) {
    const int keep = std::min(8, std::max(0, *len - i * 8));
    buf[i] &= static_cast<unsigned char>(0xff00 >> keep);
  }
  char out[INET6_ADDRSTRLEN];
  // Yields the canonical text form, so an IPv6 network address comes out compressed.
  inet_ntop(family, buf, out, sizeof(out));
  *net = out;
  *err = CliError();
  return true;
}

}  // namespace

int RunNetworkTenant(Invocation& inv) {
  CliError err;
  const CloudRef& cloud = inv.cloud;
  std::string pg = inv.args[0];
  // Without a cloud, the argument is sent unchecked as a port-group uuid; with one, a name or
  // reference is resolved within that cloud.
  if (!cloud.uuid.empty()) {
    google::protobuf::RepeatedPtrField<CorvelNWRuntime> networks;
    if (!CloudRecords(inv.admin, CORVELNW, &VIDatastoreContents::mutable_nw_info, cloud.uuid,
                      &networks, &err)) {
      return Fail(err);
    }
    pg = ResolveObject(networks, pg, "port group", &err);
    if (pg.empty()) return Fail(err);
  }
  VITenantNetworkMap req;
  req.set_network_uuid(pg);
  req.set_tenant_uuid(inv.args[1]);
  req.set_vrf_context_uuid(inv.args[2]);
  VoidResponse rsp;
  // The method is found by descriptor and answers a VoidResponse, so only a failure of the call
  // itself is reported; there is no rpc_status to check.
  const auto* method = CorvelService::descriptor()->FindMethodByName("VIModifyNetworkTenant");
  if (!inv.admin->CallMethod(method, req, &rsp, FLAGS_timeout, &err)) return Fail(err);
  std::cout << "port group " << Printable(pg) << ": tenant " << Printable(inv.args[1]) << ", VRF "
            << Printable(inv.args[2]) << "\n";
  return kExitOk;
}

int RunNetworkVms(Invocation& inv) {
  std::string net;
  int len = 0;
  CliError err;
  if (!ParseSubnet(inv.args[0], &net, &len, &err)) return Fail(err);
  const CloudRef& cloud = inv.cloud;
  google::protobuf::RepeatedPtrField<CorvelNWRuntime> networks;
  if (!CloudRecords(inv.admin, CORVELNW, &VIDatastoreContents::mutable_nw_info, cloud.uuid,
                    &networks, &err)) {
    return Fail(err);
  }
  // (cloud, port-group name) pairs to show.
  std::set<std::pair<std::string, std::string>> asked;
  for (const auto& pg : networks) {
    // With --network, a port group is chosen by name alone and the subnet does not narrow it.
    // Without it, a subnet entry must match both the network address text and the prefix length
    // exactly.
    bool has = !FLAGS_network.empty() && pg.name() == FLAGS_network;
    for (const auto& s : pg.ip_subnet()) {
      if (FLAGS_network.empty() && s.prefix().ip_addr().addr() == net && s.prefix().mask() == len) {
        has = true;
      }
    }
    if (has) asked.insert({pg.cloud_uuid(), pg.name()});
  }
  if (asked.empty()) {
    return Fail(CliError(kExitNotFound,
                         FLAGS_network.empty()
                             ? "no port group has the subnet " + net + "/" + std::to_string(len) +
                                   " (see dump networks)"
                             : "no port group is named '" + FLAGS_network + "'"));
  }
  // The connector answers with the VMs of every cloud, whichever cloud is asked about: one
  // question per port-group name, then each row goes to the cloud of the VM it came from.
  std::map<std::string, std::string> names;  // port-group name -> a cloud to ask about it
  // emplace keeps the first cloud seen for each name. asked iterates in (cloud, name) order, so a
  // name present in several clouds is asked through the lowest cloud uuid, and that one question
  // serves all of them.
  for (const auto& [cloud_uuid, name] : asked) names.emplace(name, cloud_uuid);
  google::protobuf::RepeatedPtrField<CorvelVMRuntime> vms;
  // VM records of every cloud, since the rows for one name may come from any cloud's VMs.
  if (!CloudRecords(inv.admin, CORVELVM, &VIDatastoreContents::mutable_vm_info, "", &vms, &err)) {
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
    if (!Ask(inv.admin, "Read", req, &rsp,
             CliError(kExitFailed, "cloud " + cloud_uuid + " is not configured in the connector"),
             &err)) {
      return Fail(err);
    }
    // The rows each VM yields, as the connector picks them.
    RowOwners<CorvelVMRuntime> owners;
    // Only guest addresses on a NIC of this port group name and inside the subnet feed the owners.
    // They are keyed in the form the rows' (name, ip_addr) must match, in dump order.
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
        // Drops rows with no owner and rows whose owner's cloud is not paired with this name in
        // asked; with --cloud, this keeps only that cloud's VMs.
        if (owner == nullptr || !asked.count({owner->cloud_uuid(), name})) continue;
        found[{owner->cloud_uuid(), name}].push_back(vm);
      }
    }
  }
  JsonValue json = JsonValue::Array();
  std::vector<std::vector<std::string>> rows = {{"VM", "ADDRESS", "NETWORK", "CLOUD"}};
  // Output follows asked's order, by cloud uuid and then port group name; if no VM is found, the
  // table still shows its header row.
  for (const auto& [cloud_uuid, name] : asked) {
    for (const auto& vm : found[{cloud_uuid, name}]) {
      rows.push_back({vm.name(), vm.ip_addr(), name, cloud_uuid});
      JsonValue& o = json.Add(JsonValue::Object());
      o.Set("name", vm.name());
      o.Set("ip_addr", vm.ip_addr());
      o.Set("network", name);
      o.Set("cloud_uuid", cloud_uuid);
    }
  }
  if (FLAGS_json) {
    PrintJson(json);
  } else {
    PrintFittedTable(std::move(rows), std::cout);
  }
  return kExitOk;
}

int RunNetworkDelete(Invocation& inv) {
  const CloudRef& cloud = inv.cloud;
  CliError err;
  google::protobuf::RepeatedPtrField<CorvelNWRuntime> networks;
  if (!CloudRecords(inv.admin, CORVELNW, &VIDatastoreContents::mutable_nw_info, cloud.uuid,
                    &networks, &err)) {
    return Fail(err);
  }
  const std::string uuid = ResolveObject(networks, inv.args[0], "port group", &err);
  // The port group is searched only within --cloud, and a miss names that cloud.
  if (uuid.empty()) {
    err.text = "cloud " + cloud.Label() + ": " + err.text;
    return Fail(err);
  }
  RPCRequest req;
  auto* filter = req.mutable_action_params()->mutable_vi_delete_network_filter();
  filter->set_cloud_uuid(cloud.uuid);
  filter->set_network_uuid(uuid);
  RPCResponse rsp;
  if (!Ask(inv.admin, "Deletenetwork", req, &rsp,
           CliError(kExitFailed, "the connector refused the deletion"), &err)) {
    return Fail(err);
  }
  // Success here means only that the connector took the request; the deletion itself is not
  // confirmed.
  std::cout << "cloud " << Printable(cloud.Label()) << ": deletion of port group "
            << Printable(uuid) << " sent to the vCenter manager (one way: the removal reaches "
            << "the inventory as a notification; see corvel-cli dump networks --cloud="
            << Printable(cloud.name) << ")\n";
  return kExitOk;
}
