// corvel-cli's command lines, run whole against a stand-in for the host's admin port: what each
// form sends, prints and exits with, and the forms it refuses before anything is sent.
#include "tools/corvel_cli/command_line.h"

#include <gflags/gflags.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "proto/admin.pb.h"
#include "proto/config.pb.h"
#include "proto/corvel_cli.pb.h"
#include "proto/corvel_runtime.pb.h"
#include "proto/se_road.pb.h"

namespace {

using google::protobuf::Message;
using google::protobuf::MethodDescriptor;

// Answers in the host's place and records every call as "Method request-as-text". The host
// holds one cloud, lab (cloud-lab), with one host (esx-01, host-10) and one port group
// (dvpg-web, dvportgroup-21, subnet 10.20.1.0/24).
class FakeHost : public AdminClient {
 public:
  explicit FakeHost(std::vector<std::string>* calls) : AdminClient("", 0), calls_(calls) {}

  bool CallMethod(const MethodDescriptor* method, const Message& request, Message* response,
                  int, std::string*) override {
    calls_->push_back(Describe(*method, request));
    const std::string& name = method->name();
    if (auto* list = dynamic_cast<ConfigListRsp*>(response)) {
      list->set_status(SYSERR_SUCCESS);
      if (static_cast<const ConfigListReq&>(request).type() == "Cloud") {
        ConfigObject* o = list->add_objects();
        o->set_type("Cloud");
        o->set_uuid("cloud-lab");
        o->set_json(R"({"uuid":"cloud-lab","name":"lab","vtype":"CLOUD_VCENTER",)"
                    R"("vcenter_configuration":{"vcenter_url":"vc.lab","datacenter":"dc"}})");
      }
    } else if (auto* obj = dynamic_cast<ConfigObjectRsp*>(response)) {
      const auto& req = static_cast<const ConfigObject&>(request);
      if (name == "GetObject") {
        obj->set_status(SYSERR_DB_OBJ_NOT_FOUND);
        obj->set_error("no " + req.type() + " with uuid " + req.uuid());
      } else {
        obj->set_status(SYSERR_SUCCESS);
        obj->mutable_object()->set_type(req.type());
        obj->mutable_object()->set_uuid(req.uuid());
      }
    } else if (auto* status = dynamic_cast<HostStatus*>(response)) {
      status->set_controller_uuid("cluster-1");
    } else if (auto* rsp = dynamic_cast<RPCResponse*>(response)) {
      rsp->set_rpc_status(0);
      const auto* req = dynamic_cast<const RPCRequest*>(&request);
      if (req != nullptr && req->obj_type() == VIDATASTORECONTENTS) {
        Dump(req->filter().vi_redis_datastore_filter().table(),
             rsp->mutable_resource()->add_datastore_contents());
      }
    } else if (auto* road = dynamic_cast<SeRoadRsp*>(response)) {
      road->set_success(true);
      road->set_outcome("road done");
    }
    return true;
  }

 private:
  static std::string Describe(const MethodDescriptor& method, const Message& request) {
    if (const auto* obj = dynamic_cast<const ConfigObject*>(&request)) {
      // The record's JSON as it was sent, not escaped.
      return method.name() + " " + obj->type() + " " + obj->uuid() + " " +
             ConfigWriteMode_Name(obj->mode()) + " " + obj->json();
    }
    return method.name() + " " + request.ShortDebugString();
  }

  static void Dump(VIDatastoreObject table, VIDatastoreContents* out) {
    if (table == CORVELHOST) {
      CorvelHostRuntime* h = out->add_host_info();
      h->set_name("esx-01");
      h->set_uuid("host-10-cloud-lab");
      h->set_managed_object_id("host-10");
      h->set_cloud_uuid("cloud-lab");
    } else if (table == CORVELNW) {
      CorvelNWRuntime* pg = out->add_nw_info();
      pg->set_name("dvpg-web");
      pg->set_uuid("dvportgroup-21-cloud-lab");
      pg->set_managed_object_id("dvportgroup-21");
      pg->set_cloud_uuid("cloud-lab");
      IpAddrPrefix* prefix = pg->add_ip_subnet()->mutable_prefix();
      prefix->mutable_ip_addr()->set_type(V4);
      prefix->mutable_ip_addr()->set_addr("10.20.1.0");
      prefix->set_mask(24);
    }
  }

  std::vector<std::string>* calls_;
};

// argv for RunCommandLine: "corvel-cli" and `args`; the strings live as long as the object.
class Argv {
 public:
  explicit Argv(const std::vector<std::string>& args) : words_{"corvel-cli"} {
    words_.insert(words_.end(), args.begin(), args.end());
    for (auto& w : words_) ptrs_.push_back(w.data());
    ptrs_.push_back(nullptr);
  }
  int argc() const { return static_cast<int>(words_.size()); }
  char** argv() { return ptrs_.data(); }

 private:
  std::vector<std::string> words_;
  std::vector<char*> ptrs_;
};

struct Outcome {
  int status;
  std::string out;
  std::string err;
  // "connect HOST:PORT" when the command made its admin client, then every call made.
  std::vector<std::string> calls;
};

// Runs the command line with standard output and error captured; the flags are restored after.
Outcome Run(const std::vector<std::string>& args) {
  gflags::FlagSaver flags;
  Outcome o;
  std::ostringstream out;
  std::ostringstream err;
  std::streambuf* cout = std::cout.rdbuf(out.rdbuf());
  std::streambuf* cerr = std::cerr.rdbuf(err.rdbuf());
  Argv argv(args);
  o.status = RunCommandLine(argv.argc(), argv.argv(), [&](const std::string& host, int port) {
    o.calls.push_back("connect " + host + ":" + std::to_string(port));
    return std::make_unique<FakeHost>(&o.calls);
  });
  std::cout.rdbuf(cout);
  std::cerr.rdbuf(cerr);
  o.out = out.str();
  o.err = err.str();
  return o;
}

std::string Joined(const std::vector<std::string>& words, const char* sep) {
  std::string out;
  for (const auto& w : words) out += (out.empty() ? "" : sep) + w;
  return out;
}

class CommandLineTest : public testing::Test {
 protected:
  static void SetUpTestSuite() { gflags::SetUsageMessage(kCorvelCliUsage); }
};

const char kConnect[] = "connect 127.0.0.1:5090";

struct Case {
  std::vector<std::string> args;  // after the program's name
  int status;
  // Standard error: exactly this, one line after "corvel-cli: " (empty: nothing printed); one
  // that ends in "..." is the start of the line.
  std::string err;
  // Every call made, in order: a part of its description ("Method request-as-text").
  std::vector<std::string> calls;
  // A part of standard output.
  std::string out;
};

void Check(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE("corvel-cli " + Joined(c.args, " "));
    const Outcome o = Run(c.args);
    EXPECT_EQ(o.status, c.status);
    const std::string want = c.err.empty() ? "" : "corvel-cli: " + c.err + "\n";
    const size_t cut = want.rfind("...\n");
    if (cut != std::string::npos && cut + 4 == want.size()) {
      EXPECT_EQ(o.err.substr(0, cut), want.substr(0, cut));
      EXPECT_EQ(std::count(o.err.begin(), o.err.end(), '\n'), 1) << o.err;
    } else {
      EXPECT_EQ(o.err, want);
    }
    EXPECT_EQ(o.calls.size(), c.calls.size()) << Joined(o.calls, "\n");
    for (size_t i = 0; i < std::min(o.calls.size(), c.calls.size()); ++i) {
      EXPECT_NE(o.calls[i].find(c.calls[i]), std::string::npos)
          << "call " << i << ": " << o.calls[i] << "\nwanted: " << c.calls[i];
    }
    EXPECT_NE(o.out.find(c.out), std::string::npos) << o.out;
    if (c.status != 0) {
      EXPECT_EQ(o.out, "");
    }
  }
}

TEST_F(CommandLineTest, CommonFlagsAndHelp) {
  Check({
      {{}, 1, "no command; see --help", {}, ""},
      {{"frob"}, 1, "unknown command 'frob'; see --help", {kConnect}, ""},
      {{"--timeout=0", "status"}, 1, "--timeout must be at least 1 second", {}, ""},
      {{"--admin_port=0", "status"}, 1, "--admin_port must be between 1 and 65535", {}, ""},
      {{"--admin_port=65536", "status"}, 1, "--admin_port must be between 1 and 65535", {}, ""},
      {{"--host=10.1.2.3", "--admin_port=65535", "status"},
       0, "", {"connect 10.1.2.3:65535", "GetStatus"}, "controller uuid    cluster-1\n"},
      {{"status", "--json"}, 0, "", {kConnect, "GetStatus"}, "\"controller_uuid\": \"cluster-1\""},
      // --help anywhere names the command it follows or precedes; nothing is sent.
      {{"status", "--help"}, 0, "", {}, "corvel-cli status [--json]\n"},
      {{"-h", "cloud", "add"}, 0, "", {}, "corvel-cli cloud add NAME --url=ADDR"},
      {{"cloud", "-help"}, 0, "", {}, "cloud status NAME|UUID"},
      {{"se", "--help"}, 0, "", {}, "se spawn CLOUD HOST --se_name=NAME"},
      {{"se", "deploy", "--help"}, 0, "", {}, "corvel-cli se deploy CLOUD [--se_name=NAME]"},
      {{"hosts", "--help"}, 0, "", {}, "corvel-cli hosts resources CLOUD [--json]"},
      {{"host", "--help"}, 0, "", {}, "corvel-cli host accessible HOST [--cloud=C]"},
      {{"network", "vms", "--help"}, 0, "", {}, "corvel-cli network vms SUBNET [--cloud=C]"},
      {{"network", "tenant", "--help"}, 0, "", {}, "corvel-cli network tenant PG TENANT VRF"},
      {{"config", "--help"}, 0, "", {}, "corvel-cli config put|get|list|delete"},
      {{"config", "put", "--help"}, 0, "", {}, "corvel-cli config put TYPE JSON|@FILE"},
      {{"dump", "hosts", "--help"}, 0, "", {}, "corvel-cli dump vcenters|datacenters|"},
      {{"vcenter", "login", "--help"}, 0, "", {}, "corvel-cli vcenter login CLOUD [--json]"},
      {{"fault", "inject", "--help"}, 0, "", {}, "corvel-cli fault inject API COUNT [STATUS]"},
      {{"events", "--help"}, 0, "", {}, "corvel-cli events [--max=N] [--json]"},
  });
}

TEST_F(CommandLineTest, ConfigAndEvents) {
  Check({
      {{"config"}, 1,
       "config needs an action and a record type; see config --help", {kConnect}, ""},
      {{"config", "list"}, 1, "config needs an action and a record type; see config --help",
       {kConnect}, ""},
      {{"config", "list", "Cloud"}, 0, "", {kConnect, "ListObjects type: \"Cloud\""},
       "cloud-lab  {"},
      {{"config", "list", "Cloud", "x"}, 1, "config list takes one TYPE", {kConnect}, ""},
      {{"config", "show", "Cloud", "x"}, 1, "unknown config action 'show'; see config --help",
       {kConnect}, ""},
      {{"config", "get", "Cloud"}, 1, "config get needs TYPE and UUID", {kConnect}, ""},
      {{"config", "put", "Cloud"}, 1, "config put needs TYPE and JSON|@FILE", {kConnect}, ""},
      {{"config", "put", "Cloud", "a", "b"}, 1, "config put needs TYPE and JSON|@FILE", {kConnect},
       ""},
      {{"config", "put", "Cloud", R"({"uuid":"c1"})"},
       0, "", {kConnect, R"(PutObject Cloud  CONFIG_WRITE_REPLACE {"uuid":"c1"})"}, "put Cloud"},
      {{"config", "put", "Cloud", "@/nonexistent/cloud.json"},
       1, "cannot read /nonexistent/cloud.json: No such file or directory", {kConnect}, ""},
      {{"config", "get", "Cloud", "cloud-x"}, 1, "no Cloud with uuid cloud-x",
       {kConnect, "GetObject Cloud cloud-x"}, ""},
      {{"config", "delete", "Cloud", "c1"}, 0, "", {kConnect, "DeleteObject Cloud c1"},
       "delete Cloud c1: ok\n"},
      {{"events"}, 0, "", {kConnect, "GetEvents max: 0"}, ""},
      {{"events", "--max=3"}, 0, "", {kConnect, "GetEvents max: 3"}, ""},
  });
}

TEST_F(CommandLineTest, Cloud) {
  const std::string list = "ListObjects type: \"Cloud\"";
  const std::vector<std::string> account = {"--url=vc2", "--user=u", "--datacenter=dc"};
  auto with = [&](std::vector<std::string> args, const std::vector<std::string>& more) {
    args.insert(args.end(), more.begin(), more.end());
    return args;
  };
  Check({
      {{"cloud"}, 1, "cloud needs a subcommand; see corvel-cli cloud --help", {kConnect}, ""},
      {{"cloud", "frob", "lab"}, 1, "unknown cloud subcommand 'frob'; see corvel-cli cloud --help",
       {kConnect}, ""},
      {{"cloud", "list", "lab"}, 1,
       "cloud list takes no argument; see corvel-cli cloud list --help", {kConnect}, ""},
      {{"cloud", "show"}, 1, "cloud show needs one NAME or UUID; see corvel-cli cloud show --help",
       {kConnect}, ""},
      {{"cloud", "delete", "a", "b"}, 1,
       "cloud delete needs one NAME or UUID; see corvel-cli cloud delete --help", {kConnect}, ""},
      {{"cloud", "apic", "lab"}, 1,
       "cloud apic needs a NAME or UUID and on or off; see corvel-cli cloud apic --help",
       {kConnect}, ""},
      {{"cloud", "apic", "lab", "maybe"}, 1, "cloud apic takes on or off, not 'maybe'",
       {kConnect}, ""},
      {{"cloud", "apic", "lab", "on"}, 0, "",
       {kConnect, list, "VIConfigureAPICMode apic_enabled: true cloud_uuid: \"cloud-lab\""},
       "cloud lab: APIC mode on\n"},
      {{"cloud", "progress", "lab", "--wait_timeout=0"}, 1,
       "--wait_timeout must be at least 1 second", {kConnect}, ""},
      {{"cloud", "show", "bad\tname"}, 1, "a cloud name must be printable text", {kConnect}, ""},
      {{"cloud", "list"}, 0, "", {kConnect, list, "ListObjects type: \"CorvelVcenterRuntime\""},
       "lab   cloud-lab  vc.lab       dc          -      -\n"},
      {{"cloud", "show", "lab"}, 1, "cloud lab has no vCenter record yet",
       {kConnect, list, "GetObject CorvelVcenterRuntime cloud-lab",
        "GetObject CloudConnectorStatus cloud-lab"},
       ""},
      {{"cloud", "rediscover", "cloud-lab"}, 0, "",
       {kConnect, list, "VIRediscoverVcenter cloud: \"lab\""}, "cloud lab: rediscovery started\n"},
      {{"cloud", "delete", "lab"}, 0, "", {kConnect, list, "DeleteObject Cloud cloud-lab"},
       "cloud lab: deleted (this host runs no vCenter connector)\n"},
      {{"cloud", "status"}, 1,
       "cloud status needs one NAME or UUID; see corvel-cli cloud status --help", {kConnect}, ""},
      {{"cloud", "status", "lab"}, 0, "",
       {kConnect, list, "Vcenterstatus cloud_uuid: \"cloud-lab\""}, "cloud   lab (cloud-lab)\n"},
      {{"cloud", "status", "nope"}, 1, "no cloud named or with uuid 'nope'", {kConnect, list}, ""},
      // add: every setting given goes into the record; the uuid follows the name.
      {with({"cloud", "add", "lab2", "--password=pw", "--mgmt_network=pg",
             "--deactivate_vm_discovery"},
            account),
       0, "",
       {kConnect, list,
        R"(PutObject Cloud cloud-lab2 CONFIG_WRITE_REPLACE {"uuid":"cloud-lab2","name":"lab2",)"
        R"("vtype":"CLOUD_VCENTER","vcenter_configuration":{"vcenter_url":"vc2","username":"u",)"
        R"("password":"pw","datacenter":"dc","management_network":"pg",)"
        R"("deactivate_vm_discovery":true}})"},
       "cloud lab2: stored (this host runs no vCenter connector)\n"},
      {with({"cloud", "add", "lab2", "--password=pw", "--uuid=c-2"}, account), 0, "",
       {kConnect, list, R"(PutObject Cloud c-2 CONFIG_WRITE_REPLACE {"uuid":"c-2","name":"lab2",)"},
       ""},
      {{"cloud", "add", "lab", "--user=u", "--password=pw", "--datacenter=dc"}, 1,
       "cloud add needs --url; see --help", {kConnect}, ""},
      {{"cloud", "add", "lab", "--url=vc", "--password=pw", "--datacenter=dc"}, 1,
       "cloud add needs --user; see --help", {kConnect}, ""},
      {{"cloud", "add", "lab", "--url=vc", "--user=u", "--password=pw"}, 1,
       "cloud add needs --datacenter; see --help", {kConnect}, ""},
      {with({"cloud", "add", "lab"}, account), 1,
       "cloud add needs --password-file or --password; see --help", {kConnect}, ""},
      {with({"cloud", "add", "lab", "--password="}, account), 1, "--password is empty", {kConnect},
       ""},
      {with({"cloud", "add", "lab", "--password=pw", "--password-file=/nonexistent"}, account), 1,
       "give --password or --password-file, not both", {kConnect}, ""},
      {with({"cloud", "add", "lab", "--password_file=/nonexistent/pw"}, account), 1,
       "cannot read /nonexistent/pw: No such file or directory", {kConnect}, ""},
      {with({"cloud", "add", "lab", "--password=pw", "--uuid=c-9"}, account), 1,
       "a cloud named 'lab' exists (uuid cloud-lab)", {kConnect, list}, ""},
      {with({"cloud", "add", "lab9", "--password=pw", "--uuid=cloud-lab"}, account), 1,
       "uuid cloud-lab belongs to cloud 'lab'", {kConnect, list}, ""},
      // update: only the settings given are sent; the stored password stays unless one is given.
      {{"cloud", "update", "lab", "--mgmt_network=pg2"}, 0, "",
       {kConnect, list,
        R"(PutObject Cloud cloud-lab CONFIG_WRITE_MERGE {"uuid":"cloud-lab",)"
        R"("vcenter_configuration":{"management_network":"pg2"}})"},
       "cloud lab: stored (this host runs no vCenter connector)\n"},
      {{"cloud", "update", "cloud-lab", "--password=new", "--deactivate_vm_discovery=false"}, 0, "",
       {kConnect, list,
        R"(PutObject Cloud cloud-lab CONFIG_WRITE_MERGE {"uuid":"cloud-lab",)"
        R"("vcenter_configuration":{"password":"new","deactivate_vm_discovery":false}})"},
       ""},
      {{"cloud", "update", "lab", "--uuid=x"}, 1, "a cloud's uuid cannot change", {kConnect}, ""},
      {{"cloud", "update", "nope", "--user=x"}, 1, "no cloud named or with uuid 'nope'",
       {kConnect, list}, ""},
  });
}

TEST_F(CommandLineTest, DumpHostsAndNetworks) {
  const std::string list = "ListObjects type: \"Cloud\"";
  const std::string hosts = "Read obj_type: VIDATASTORECONTENTS filter { vi_redis_datastore_filter "
                            "{ table: CORVELHOST } }";
  const std::string networks = "Read obj_type: VIDATASTORECONTENTS filter { "
                               "vi_redis_datastore_filter { table: CORVELNW } }";
  const std::string vms = "Read obj_type: VIDATASTORECONTENTS filter { vi_redis_datastore_filter "
                          "{ table: CORVELVM } }";
  Check({
      {{"dump"}, 1,
       "dump needs one table: vcenters|datacenters|clusters|hosts|networks|vms|sevms; see dump "
       "--help", {kConnect}, ""},
      {{"dump", "hosts", "vms"}, 1,
       "dump needs one table: vcenters|datacenters|clusters|hosts|networks|vms|sevms; see dump "
       "--help", {kConnect}, ""},
      {{"dump", "tables"}, 1,
       "unknown table 'tables'; dump vcenters|datacenters|clusters|hosts|networks|vms|sevms",
       {kConnect}, ""},
      {{"dump", "hosts", "--filter=name"}, 1,
       "--filter term 'name' is not FIELD=VALUE or FIELD~TEXT", {kConnect}, ""},
      {{"dump", "vcenters", "--filter=password=x"}, 1,
       "--filter: vcenters cannot be filtered on 'password'; fields: uuid, name, vcenter_url, "
       "username, privilege, cloud_uuid, ...", {kConnect}, ""},
      {{"dump", "hosts", "--cloud=lab", "--filter=name~ESX,quarantined=no"}, 0, "",
       {kConnect, list, hosts}, "esx-01  host-10-cloud-lab"},
      {{"dump", "hosts", "--cloud=nope"}, 1, "no cloud named or with uuid 'nope'", {kConnect, list},
       ""},
      {{"hosts"}, 1, "hosts takes: resources CLOUD; see corvel-cli hosts resources --help",
       {kConnect}, ""},
      {{"hosts", "resources"}, 1,
       "hosts takes: resources CLOUD; see corvel-cli hosts resources --help", {kConnect}, ""},
      {{"hosts", "weights", "lab"}, 1,
       "hosts takes: resources CLOUD; see corvel-cli hosts resources --help", {kConnect}, ""},
      {{"hosts", "resources", "lab"}, 0, "",
       {kConnect, list, hosts, "Read obj_type: VIHOSTRESOURCES uuid: \"cloud-lab\""}, "HOST"},
      {{"host", "accessible"}, 1,
       "host takes: accessible HOST; see corvel-cli host accessible --help", {kConnect}, ""},
      {{"host", "accessible", "esx-01"}, 0, "",
       {kConnect, hosts, "Makeaccessible uuid: \"host-10-cloud-lab\""},
       "host host-10-cloud-lab: accessible, not quarantined\n"},
      {{"host", "accessible", "esx-09"}, 1,
       "no host named or with uuid 'esx-09'", {kConnect, hosts}, ""},
      {{"network"}, 1,
       "network takes: tenant PG TENANT VRF, delete CLOUD NETWORK or vms SUBNET; see corvel-cli "
       "network --help", {kConnect}, ""},
      {{"network", "tenant", "pg", "t"}, 1,
       "network takes: tenant PG TENANT VRF, delete CLOUD NETWORK or vms SUBNET; see corvel-cli "
       "network --help", {kConnect}, ""},
      {{"network", "tenant", "pg", "t", "vrf"}, 0, "",
       {kConnect,
        R"(VIModifyNetworkTenant network_uuid: "pg" tenant_uuid: "t" vrf_context_uuid: "vrf")"},
       "port group pg: tenant t, VRF vrf\n"},
      {{"network", "delete", "lab"}, 1,
       "network delete needs CLOUD and NETWORK; see corvel-cli network delete --help", {kConnect},
       ""},
      {{"network", "delete", "lab", "dvpg-web"}, 0, "",
       {kConnect, list, networks,
        R"(Deletenetwork action_params { vi_delete_network_filter { cloud_uuid: "cloud-lab" )"
        R"(network_uuid: "dvportgroup-21-cloud-lab" } })"},
       ""},
      {{"network", "vms"}, 1, "network vms needs one SUBNET; see corvel-cli network vms --help",
       {kConnect}, ""},
      {{"network", "vms", "10.20.1.7"}, 1,
       "SUBNET must be an address and a prefix length, e.g. 10.10.0.0/24, not '10.20.1.7'",
       {kConnect}, ""},
      {{"network", "vms", "10.20.1.7/33"}, 1,
       "SUBNET must be an address and a prefix length, e.g. 10.10.0.0/24, not '10.20.1.7/33'",
       {kConnect}, ""},
      {{"network", "vms", "10.20.1.7/2x"}, 1,
       "SUBNET must be an address and a prefix length, e.g. 10.10.0.0/24, not '10.20.1.7/2x'",
       {kConnect}, ""},
      // The host bits are dropped; the port group with the subnet is asked about.
      {{"network", "vms", "10.20.1.7/24"}, 0, "",
       {kConnect, networks, vms,
        R"(Read obj_type: VINETWORKSUBNETVMS uuid: "cloud-lab" filter { vi_network_subnet_filter )"
        R"({ network_name: "dvpg-web" ip_subnet: "10.20.1.0" mask: 24 } })"},
       "VM"},
      {{"network", "vms", "10.30.0.0/16"}, 1,
       "no port group has the subnet 10.30.0.0/16 (see dump networks)", {kConnect, networks}, ""},
      {{"network", "vms", "10.20.1.0/24", "--network=none"}, 1, "no port group is named 'none'",
       {kConnect, networks}, ""},
  });
}

TEST_F(CommandLineTest, SeVms) {
  const std::string list = "ListObjects type: \"Cloud\"";
  const std::string hosts = "table: CORVELHOST";
  const std::string networks = "table: CORVELNW";
  Check({
      {{"se"}, 1, "se needs a subcommand; see corvel-cli se --help", {kConnect}, ""},
      {{"se", "frob"}, 1, "unknown se subcommand 'frob'; see corvel-cli se --help", {kConnect}, ""},
      {{"se", "capacity"}, 1, "se capacity needs one CLOUD; see corvel-cli se capacity --help",
       {kConnect}, ""},
      {{"se", "capacity", "cloud-lab", "--cpu=2", "--memory=4096", "--se_group=g1"}, 0, "",
       {kConnect,
        R"(Capacity cloud_uuid: "cloud-lab" se_grp_uuid: "g1" num_cpu: 2 memory: 4096)"},
       "road done\n"},
      {{"se", "capacity", "cloud-lab", "--cpu=-1"}, 1, "--cpu and --memory cannot be negative",
       {kConnect}, ""},
      {{"se", "deploy", "cloud-lab", "--step_timeout=601"}, 1,
       "--step_timeout must be 1 to 600 seconds", {kConnect}, ""},
      {{"se", "deploy", "cloud-lab", "--step_timeout=0"}, 1,
       "--step_timeout must be 1 to 600 seconds", {kConnect}, ""},
      {{"se", "deploy", "cloud-lab", "--se_name=se1", "--mgmt_ip=10.0.0.5/24",
        "--gateway=10.0.0.1", "--data_networks=a,,b", "--step_timeout=9"},
       0, "",
       {kConnect,
        R"(Deploy cloud_uuid: "cloud-lab" se_grp_uuid: "" name: "se1" num_cpu: 1 memory: 2048 )"
        R"(mgmt_ip: "10.0.0.5/24" gateway: "10.0.0.1" data_networks: "a" data_networks: "b" )"
        R"(step_timeout: 9)"},
       "road done\n"},
      {{"se", "deploy"}, 1,
       "se deploy needs one CLOUD; see corvel-cli se deploy --help", {kConnect}, ""},
      {{"se", "delete"}, 1, "se delete needs one SE; see corvel-cli se delete --help", {kConnect},
       ""},
      {{"se", "delete", "se-1"}, 0, "",
       {kConnect, R"(Delete se_uuid: "se-1" se_grp_uuid: "" step_timeout: 60)"}, ""},
      {{"se", "power", "sideways", "se-1"}, 1,
       "se power needs on or off and an SE; see corvel-cli se power --help", {kConnect}, ""},
      {{"se", "power", "on"}, 1,
       "se power needs on or off and an SE; see corvel-cli se power --help", {kConnect}, ""},
      {{"se", "power", "off", "se-1"}, 0, "",
       {kConnect, R"(Power se_uuid: "se-1" action: "off" step_timeout: 60)"}, ""},
      {{"se", "list", "a", "b"}, 1, "se list takes at most a CLOUD; see corvel-cli se list --help",
       {kConnect}, ""},
      {{"se", "list"}, 0, "", {kConnect, "List "}, "SE  NAME  CLOUD"},
      {{"se", "list", "bad\x1b"}, 1, "arguments must be printable text", {kConnect}, ""},
      // The actions sent straight to the connector.
      {{"se", "spawn", "lab"}, 1, "se spawn needs CLOUD and HOST; see corvel-cli se spawn --help",
       {kConnect}, ""},
      {{"se", "spawn", "lab", "esx-01"}, 1,
       "se spawn needs --se_name; see corvel-cli se spawn --help", {kConnect, list}, ""},
      {{"se", "spawn", "lab", "esx-01", "--se_name=se1", "--memory=0"}, 1,
       "--cpu and --memory must be positive", {kConnect, list}, ""},
      {{"se", "spawn", "lab", "esx-01", "--se_name=se1", "--data_networks=dvpg-web", "--cpu=2"},
       0, "",
       {kConnect, list, hosts, networks,
        R"(Spawn cloud_uuid: "cloud-lab" cookie: "cli-se1" se_grp_uuid: "" tenant_uuid: "admin" )"
        R"(se_params { sevm_name: "se1" vcenter_host: "host-10" vcenter_num_se_cores: 2 )"
        R"(vcenter_num_mem: 2048 } vcenter_vnic_portgroups: "dvportgroup-21-cloud-lab")"},
       "SE VM se1: creation on host-10-cloud-lab sent to the connector"},
      {{"se", "spawn", "lab", "esx-09", "--se_name=se1"}, 1,
       "cloud lab (cloud-lab): no host named or with uuid 'esx-09'", {kConnect, list, hosts}, ""},
      {{"se", "setvnic", "lab", "se-1"}, 1,
       "se setvnic needs CLOUD and SE and MAC=PG pairs; see corvel-cli se setvnic --help",
       {kConnect}, ""},
      {{"se", "setvnic", "lab", "se-1", "00:50:56:00:00:01"}, 1,
       "'00:50:56:00:00:01' is not MAC=PG; see corvel-cli se setvnic --help", {kConnect, list}, ""},
      {{"se", "setvnic", "lab", "se-1", "00:50:56:00:00:01=dvportgroup-21"}, 0, "",
       {kConnect, list, networks,
        R"(Setvnic cloud_uuid: "cloud-lab" sevm_uuid: "se-1" vcenter_vnic_info { )"
        R"(mac_addr: "00:50:56:00:00:01" network_uuid: "dvportgroup-21-cloud-lab" )"},
       "SE se-1: vNIC change sent to the connector\n"},
      {{"se", "setmgmtip", "lab", "se-1", "--mgmt_ip=10.0.0.5"}, 1,
       "--mgmt_ip must be A.B.C.D/LEN, not '10.0.0.5'", {kConnect, list}, ""},
      {{"se", "setmgmtip", "lab", "se-1", "--gateway=10.0.0.1"}, 1, "--gateway needs --mgmt_ip",
       {kConnect, list}, ""},
      {{"se", "setmgmtip", "lab", "se-1", "--mgmt_ip=10.0.0.5/24", "--gateway=10.0.0"}, 1,
       "--gateway must be an IPv4 address, not '10.0.0'", {kConnect, list}, ""},
      {{"se", "setmgmtip", "lab", "se-1"}, 0, "",
       {kConnect, list, "Setmgmtip cloud_uuid: \"cloud-lab\" sevm_uuid: \"se-1\" ip_params { "
                        "dhcp_enabled: true }"},
       "SE se-1: management address DHCP sent to the connector\n"},
      {{"se", "modifymgmtip", "lab", "se-1", "--mgmt_ip=10.0.0.5/24"}, 0, "",
       {kConnect, list, "Modifymgmtip cloud_uuid: \"cloud-lab\" sevm_uuid: \"se-1\""},
       "SE se-1: management address 10.0.0.5/24 sent to the connector\n"},
      {{"se", "remove", "lab", "se-1", "extra"}, 1,
       "se remove needs CLOUD and SE; see corvel-cli se remove --help", {kConnect}, ""},
      {{"se", "remove", "lab", "se-1", "--se_group=g1"}, 0, "",
       {kConnect, list, R"(Remove sevm_uuid: "se-1" segroup_uuid: "g1" cloud_uuid: "cloud-lab")"},
       "SE se-1: deletion sent to the connector\n"},
  });
}

TEST_F(CommandLineTest, VcenterQueriesAndFaults) {
  const std::string list = "ListObjects type: \"Cloud\"";
  Check({
      {{"vcenter"}, 1, "vcenter needs a subcommand; see corvel-cli vcenter --help", {kConnect}, ""},
      {{"vcenter", "frob"}, 1, "unknown vcenter subcommand 'frob'; see corvel-cli vcenter --help",
       {kConnect}, ""},
      {{"vcenter", "folders"}, 1,
       "vcenter folders needs a CLOUD; see corvel-cli vcenter folders --help", {kConnect}, ""},
      {{"vcenter", "datastores", "lab", "x"}, 1,
       "vcenter datastores needs a CLOUD; see corvel-cli vcenter datastores --help",
       {kConnect}, ""},
      {{"vcenter", "interested-vms", "x"}, 1,
       "vcenter interested-vms takes no such arguments; see corvel-cli vcenter interested-vms "
       "--help", {kConnect}, ""},
      {{"vcenter", "counters", "a", "b"}, 1,
       "vcenter counters takes no such arguments; see corvel-cli vcenter counters --help",
       {kConnect}, ""},
      {{"vcenter", "folders", "lab", "/vm"}, 0, "",
       {kConnect, list,
        R"(Read obj_type: VISUBFOLDERS uuid: "cloud-lab" filter { vi_subfolder_filtler { )"
        R"(folder: "/vm" } })"},
       "FOLDER"},
      {{"vcenter", "datastores", "lab"}, 0, "",
       {kConnect, list, R"(Read obj_type: VIDATASTORE uuid: "cloud-lab")"}, "DATASTORE"},
      {{"vcenter", "login"}, 1, "vcenter login needs a CLOUD, or --url and --user", {kConnect}, ""},
      {{"vcenter", "login", "--url=vc", "--user=u"}, 1,
       "vcenter login needs --password-file (or --password)", {kConnect}, ""},
      {{"vcenter", "login", "--url=vc", "--user=u", "--password=pw"}, 0, "",
       {kConnect,
        R"(Verifylogin action_params { vcenter_login { vcenter_url: "vc" username: "u" )"
        R"(password: "pw" } })"},
       "u at vc: login ok\n"},
      {{"vcenter", "login", "lab"}, 0, "",
       {kConnect, list,
        R"(Verifylogin action_params { vcenter_login { cloud_uuid: "cloud-lab" } })"},
       "cloud lab (cloud-lab): login ok\n"},
      {{"vcenter", "networks"}, 1, "vcenter networks needs a CLOUD, or --url and --datacenter",
       {kConnect}, ""},
      {{"vcenter", "networks", "--url=vc", "--datacenter=dc"}, 0, "",
       {kConnect,
        R"(Retrievevcenterdcnws action_params { vi_retrieve_pg_names { vcenter_url: "vc" )"
        R"(username: "" datacenter: "dc" } })"},
       "PORT GROUP"},
      {{"vcenter", "counters"}, 0, "", {kConnect, "Read obj_type: VCENTERSUPPORTEDCOUNTERS"}, "ID"},
      {{"vcenter", "counters", "vm-12"}, 0, "",
       {kConnect, R"(Read obj_type: ENTITYCOUNTERS uuid: "vm-12")"}, "ID"},
      {{"vcenter", "sevm-progress"}, 0,
       "", {kConnect, "Read obj_type: SEVMCREATEPROGRESS"}, "SE VM"},
      {{"fault"}, 1, "fault needs a subcommand; see corvel-cli fault --help", {kConnect}, ""},
      {{"fault", "frob"}, 1, "unknown fault subcommand 'frob'; see corvel-cli fault --help",
       {kConnect}, ""},
      {{"fault", "clear", "now"}, 1, "fault clear takes no argument", {kConnect}, ""},
      {{"fault", "clear"}, 0, "", {kConnect, "Faultinject api: CLEAR_ALL_FAULTS count: 0"},
       "every fault cleared in the connector and the vCenter manager\n"},
      {{"fault", "inject", "create_se"}, 1,
       "fault inject needs API, COUNT and maybe STATUS; see corvel-cli fault inject --help",
       {kConnect}, ""},
      {{"fault", "inject", "create_se", "1", "x", "y"}, 1,
       "fault inject needs API, COUNT and maybe STATUS; see corvel-cli fault inject --help",
       {kConnect}, ""},
      {{"fault", "inject", "nonsense", "1"}, 1,
       "unknown fault API 'nonsense'; see corvel-cli fault inject --help", {kConnect}, ""},
      {{"fault", "inject", "clear_all_faults", "1"}, 1,
       "unknown fault API 'clear_all_faults'; see corvel-cli fault inject --help (or use fault "
       "clear)", {kConnect}, ""},
      {{"fault", "inject", "create_se", "1x"}, 1,
       "COUNT must be a number from 0 to 999999, not '1x'", {kConnect}, ""},
      {{"fault", "inject", "create_se", "1000000"}, 1,
       "COUNT must be a number from 0 to 999999, not '1000000'", {kConnect}, ""},
      // gflags moves the words after "--" in front of the others: "-1" becomes the command.
      {{"fault", "inject", "create_se", "--", "-1"}, 1, "unknown command '-1'; see --help",
       {kConnect}, ""},
      {{"fault", "inject", "create_se", "2", "nope"}, 1,
       "unknown STATUS 'nope'; see corvel-cli fault inject --help", {kConnect}, ""},
      {{"fault", "inject", "Create_SE", "2", "sevm_create_fail_no_cpu"}, 0, "",
       {kConnect, "Faultinject api: CREATE_SE count: 2 status: SEVM_CREATE_FAIL_NO_CPU"},
       ": the next 2 checks report SEVM_CREATE_FAIL_NO_CPU; armed in the vCenter manager\n"},
      {{"fault", "inject", "create_se", "1"}, 0, "",
       {kConnect, "Faultinject api: CREATE_SE count: 1 status: SEVM_CREATE_FAILURE"},
       "the next 1 check reports SEVM_CREATE_FAILURE"},
  });
}

// Flags gflags itself refuses, and --help without a command: the process exits at once.
TEST_F(CommandLineTest, RefusedFlagsAndTheWholeUsageExit) {
  const struct {
    std::vector<std::string> args;
    int status;
    const char* stderr_regex;
  } cases[] = {
      {{"--bogus", "status"}, 1, "unknown command line flag 'bogus'"},
      {{"cloud", "list", "--wiat"}, 1, "unknown command line flag 'wiat'"},
      {{"--timeout=abc", "status"}, 1, "illegal value 'abc' specified for int32 flag 'timeout'"},
      {{"--admin_port=5090x", "status"}, 1, "illegal value '5090x' specified for int32 flag"},
      {{"events", "--max=1e3"}, 1, "illegal value '1e3' specified for int32 flag 'max'"},
      {{"se", "capacity", "c", "--memory=lots"}, 1,
       "illegal value 'lots' specified for int64 flag 'memory'"},
      {{"cloud", "add", "lab", "--deactivate_vm_discovery=maybe"}, 1,
       "illegal value 'maybe' specified for bool flag 'deactivate_vm_discovery'"},
      // A negative number looks like a flag unless "--" comes first.
      {{"fault", "inject", "create_se", "-1"}, 1, "unknown command line flag '1'"},
      // The usage goes to standard output, sent to standard error here to be seen.
      {{"--help"}, 0, "corvel-cli \\[--admin_port=N\\] \\[--json\\] \\[--timeout=S\\] COMMAND"},
      {{"frob", "--help"}, 0, "config put TYPE JSON\\|@FILE"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Joined(c.args, " "));
    EXPECT_EXIT(
        {
          dup2(STDERR_FILENO, STDOUT_FILENO);
          Argv argv(c.args);
          RunCommandLine(argv.argc(), argv.argv(), [](const std::string&, int) {
            return std::unique_ptr<AdminClient>();
          });
        },
        testing::ExitedWithCode(c.status), c.stderr_regex);
  }
}

}  // namespace
