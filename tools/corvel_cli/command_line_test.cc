// corvel-cli's command lines, run whole against a stand-in for the host's admin port: how the
// words and flags are taken apart and checked, what each form sends, prints and exits with, and
// sweeps over the command table that hold for every command (wrong flags, unknown clouds, the
// vCenter manager down, --json, --help).
#include "tools/corvel_cli/command_line.h"

#include <google/protobuf/struct.pb.h>
#include <google/protobuf/util/json_util.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "tools/corvel_cli/cli_test_host.h"
#include "tools/corvel_cli/command_table.h"

namespace {

using corvel_cli_test::HostSetup;
using corvel_cli_test::Joined;
using corvel_cli_test::Outcome;
using corvel_cli_test::RunCli;

const char kConnect[] = "connect 127.0.0.1:5090";
// Listings ask for pages of 1000.
const char kClouds[] = "ListObjects type: \"Cloud\" page_size: 1000 [30 s]";
// Recorded when a command asks the host for its status before acting. The manager-down sweep
// counts it among the harmless questions about the host. Many cases show a value check failing
// only after it, for example "--cpu and --memory must be positive" after kConnect, kClouds,
// kStatus.
const char kStatus[] = "GetStatus";

// If there is no newline, find returns npos and substr(0, npos) keeps the whole text. An empty
// stderr therefore gives "", which never equals a "corvel-cli: ..." expectation.
std::string FirstLine(const std::string& text) { return text.substr(0, text.find('\n')); }

// ---------------------------------------------------------------------------------------------
// Taking the line apart

TEST(ParseLineTest, WordsFlagsAndValues) {
  // Mirrors the four fields of ParsedLine::Flag so that each expected flag can be written as one
  // brace list, in the order typed, name, value, known.
  struct Flag {
    std::string typed, name, value;
    bool known;
  };
  // Each row gives argv without the program name, then what ParseLine must return for it. In the
  // --max row, the flag is still recorded with an empty value while `error` names the problem. In
  // the --bogus row, the flag is kept as unknown and the following "x" stays a word.
  const struct {
    std::vector<std::string> args;
    std::vector<std::string> words;
    std::vector<Flag> flags;
    bool help;
    std::string error;
  } cases[] = {
      {{"cloud", "show", "lab"}, {"cloud", "show", "lab"}, {}, false, ""},
      // Both spellings of a flag name one flag; its value follows "=" or is the next word.
      {{"--admin_port=9", "--admin-port", "10", "status"},
       {"status"},
       {{"--admin_port", "admin-port", "9", true}, {"--admin-port", "admin-port", "10", true}},
       false, ""},
      // A switch takes no next word; a value may be given to it.
      {{"--wait", "lab", "--json=false"},
       {"lab"},
       {{"--wait", "wait", "true", true}, {"--json", "json", "false", true}},
       false, ""},
      // One dash works as two; an unknown flag is kept to be refused with the command's usage.
      {{"-cloud=lab", "--bogus", "x"},
       {"x"},
       {{"-cloud", "cloud", "lab", true}, {"--bogus", "bogus", "true", false}},
       false, ""},
      {{"status", "-h"}, {"status"}, {}, true, ""},
      {{"--help"}, {}, {}, true, ""},
      // After "--" everything is a word, in order: a negative number, a word like a flag.
      {{"fault", "inject", "--", "x", "-1", "--json"}, {"fault", "inject", "x", "-1", "--json"}, {},
       false, ""},
      {{"-"}, {"-"}, {}, false, ""},
      {{"events", "--max"}, {"events"}, {{"--max", "max", "", true}}, false, "--max needs a value"},
  };
  // SCOPED_TRACE puts the joined argv into every failure message, so a failing row can be told
  // from its neighbours.
  for (const auto& c : cases) {
    SCOPED_TRACE(Joined(c.args, " "));
    const ParsedLine line = ParseLine(c.args);
    EXPECT_EQ(line.words, c.words);
    EXPECT_EQ(line.help, c.help);
    EXPECT_EQ(line.error, c.error);
    // The size check guards the index loop below. Being an ASSERT, a mismatch ends the whole test,
    // so the remaining rows are not checked in that run.
    ASSERT_EQ(line.flags.size(), c.flags.size());
    for (size_t i = 0; i < c.flags.size(); ++i) {
      EXPECT_EQ(line.flags[i].typed, c.flags[i].typed);
      EXPECT_EQ(line.flags[i].name, c.flags[i].name);
      EXPECT_EQ(line.flags[i].value, c.flags[i].value);
      EXPECT_EQ(line.flags[i].known, c.flags[i].known);
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Usage errors: status 2, the problem, the command's usage; nothing is sent

TEST(CommandLineTest, UsageErrorsSendNothing) {
  // `first_line` is compared after the "corvel-cli: " prefix. `usage` names which trailer must
  // follow: a command's Usage line, or the program-wide "Run 'corvel-cli --help'" hint when empty.
  const struct {
    std::vector<std::string> args;
    std::string first_line;  // after "corvel-cli: "
    std::string usage;       // the usage line that follows, or "" for the program's hint
  } cases[] = {
      {{}, "no command", ""},
      {{"frob"}, "unknown command 'frob'", ""},
      {{"cloud"}, "cloud needs a command: list, show, add, update, delete, progress, rediscover, "
                  "apic, status (see corvel-cli cloud --help)", ""},
      {{"cloud", "grow", "lab"}, "unknown cloud command 'grow': list, show, add, update, delete, "
                                 "progress, rediscover, apic, status (see corvel-cli cloud --help)",
       ""},
      {{"debug", "se"}, "debug se needs a command: spawn, setmgmtip, modifymgmtip, remove, setvnic "
                        "(see corvel-cli debug se --help)", ""},
      // Flags are checked per command.
      {{"hosts", "resources", "--cloud=lab", "--filter=x=1"},
       "hosts resources does not take --filter", "corvel-cli hosts resources --cloud=CLOUD [--json]"},
      {{"cloud", "list", "--wiat"}, "unknown flag --wiat", "corvel-cli cloud list [--json]"},
      {{"fault", "clear", "--json"}, "fault clear does not take --json", "corvel-cli fault clear"},
      {{"cloud", "delete", "lab", "--wait"}, "cloud delete does not take --wait",
       "corvel-cli cloud delete CLOUD"},
      {{"fault", "inject", "create_se", "-1"}, "unknown flag -1",
       "corvel-cli fault inject API COUNT [STATUS]"},
      // Values.
      {{"--timeout=abc", "status"}, "bad value 'abc' for --timeout: a whole number expected",
       "corvel-cli status [--json]"},
      {{"--timeout=0", "status"}, "--timeout must be at least 1", "corvel-cli status [--json]"},
      {{"--admin-port=65536", "status"}, "--admin-port must be 1 to 65535",
       "corvel-cli status [--json]"},
      {{"--admin_port=0", "status"}, "--admin-port must be 1 to 65535", "corvel-cli status [--json]"},
      {{"status", "--json=maybe"}, "bad value 'maybe' for --json: true or false expected",
       "corvel-cli status [--json]"},
      {{"se", "deploy", "--cloud=lab", "--step-timeout=601"}, "--step-timeout must be 1 to 600",
       "corvel-cli se deploy --cloud=CLOUD"},
      {{"se", "capacity", "--cloud=lab", "--cpu=-1"}, "--cpu must be at least 0",
       "corvel-cli se capacity --cloud=CLOUD"},
      {{"cloud", "progress", "lab", "--wait-timeout=0"}, "--wait-timeout must be at least 1",
       "corvel-cli cloud progress CLOUD"},
      {{"events", "--max"}, "--max needs a value", "corvel-cli events"},
      // Arguments.
      {{"cloud", "show"}, "cloud show needs arguments", "corvel-cli cloud show CLOUD [--json]"},
      {{"cloud", "list", "lab"}, "cloud list takes no arguments", "corvel-cli cloud list [--json]"},
      {{"cloud", "delete", "a", "b"}, "too many arguments for cloud delete: 'b'",
       "corvel-cli cloud delete CLOUD"},
      {{"cloud", "show", "bad\tname"}, "argument 'bad?name' is not printable text",
       "corvel-cli cloud show CLOUD [--json]"},
      {{"cloud", "add", "lab\x1b[31m", "--url=a", "--user=b", "--datacenter=d"},
       "argument 'lab?[31m' is not printable text", "corvel-cli cloud add NAME"},
      // Flags a command cannot go without.
      {{"hosts", "resources"}, "hosts resources needs --cloud",
       "corvel-cli hosts resources --cloud=CLOUD [--json]"},
      {{"cloud", "add", "lab", "--user=u", "--datacenter=dc"}, "cloud add needs --url",
       "corvel-cli cloud add NAME"},
      {{"debug", "se", "spawn", "esx-01", "--cloud=lab"}, "debug se spawn needs --se-name",
       "corvel-cli debug se spawn HOST"},
  };
  // Each case must exit 2, print nothing on standard output and record no calls at all, not even
  // the connect. So these checks must stay ahead of opening the admin port. Many later cases fail
  // with 2 only after calls, because their checks need data from the host.
  for (const auto& c : cases) {
    SCOPED_TRACE(Joined(c.args, " "));
    const Outcome o = RunCli(c.args);
    EXPECT_EQ(o.status, 2);
    EXPECT_EQ(FirstLine(o.err), "corvel-cli: " + c.first_line);
    // The program-wide hint is expected where no single command was settled: no words, an unknown
    // word, or a command group given without its subcommand, such as `cloud` or `debug se`.
    if (c.usage.empty()) {
      EXPECT_NE(o.err.find("Run 'corvel-cli --help'"), std::string::npos) << o.err;
    } else {
      // The leading "\n" makes the usage start its own line rather than match anywhere in the
      // text.
      EXPECT_NE(o.err.find("\nUsage: " + c.usage), std::string::npos) << o.err;
    }
    // The calls vector holds connect entries too, so comparing with an empty vector proves no
    // connection was opened.
    EXPECT_EQ(o.calls, std::vector<std::string>{});
    EXPECT_EQ(o.out, "");
  }
}

// ---------------------------------------------------------------------------------------------
// What the commands send and print

struct Case {
  // The words after the program's name, run as one command line.
  std::vector<std::string> args;  // after the program's name
  // The expected exit status: 0 for success and 2 for usage errors, as in these tests. The other
  // codes are fixed by cli_error.h.
  int status;
  // The first line of standard error after "corvel-cli: " (empty: nothing printed).
  std::string err;
  // Every call made, in order: a part of its description ("Method request-as-text").
  std::vector<std::string> calls;
  // A part of standard output.
  std::string out;
};

// Runs each case against a host built from `setup` (the default HostSetup unless given). It checks
// the exit status, the first stderr line, each recorded call in order as a substring match, and a
// substring of stdout.
void Check(const std::vector<Case>& cases, const HostSetup& setup = HostSetup()) {
  for (const Case& c : cases) {
    SCOPED_TRACE("corvel-cli " + Joined(c.args, " "));
    const Outcome o = RunCli(c.args, setup);
    EXPECT_EQ(o.status, c.status) << o.err;
    // With no error expected, stderr may hold nothing from corvel-cli, or a "corvel-cli: warning"
    // line.
    if (c.err.empty()) {
      EXPECT_EQ(o.err.find("corvel-cli: ") == std::string::npos ||
                    o.err.find("corvel-cli: warning") != std::string::npos,
                true)
          << o.err;
    } else {
      // An expected error is matched only against the first line. So a case that succeeds with a
      // warning, such as `cloud add --password=pw`, lists the warning here even though its status
      // is 0.
      EXPECT_EQ(FirstLine(o.err), "corvel-cli: " + c.err);
    }
    // Counts are compared first, then only the common prefix is matched pairwise. A missing or
    // extra call is reported once, and the calls that line up are still checked one by one.
    EXPECT_EQ(o.calls.size(), c.calls.size()) << Joined(o.calls, "\n");
    for (size_t i = 0; i < std::min(o.calls.size(), c.calls.size()); ++i) {
      EXPECT_NE(o.calls[i].find(c.calls[i]), std::string::npos)
          << "call " << i << ": " << o.calls[i] << "\nwanted: " << c.calls[i];
    }
    // std::string::find("") returns 0, so a case with an empty `out` accepts any standard output.
    EXPECT_NE(o.out.find(c.out), std::string::npos) << o.out;
  }
}

// Covers status, config and help. --host and --admin-port change the connect target. A config put
// value starting with "@" is read from a file, and an unreadable one exits 1 after connecting. A
// missing object exits 3. Every --help case, wherever the flag stands, exits 0 with no calls.
TEST(CommandLineTest, StatusConfigAndHelp) {
  Check({
      {{"--host=10.1.2.3", "--admin-port=65535", "status"},
       0, "", {"connect 10.1.2.3:65535", kStatus}, "controller uuid  cluster-1\n"},
      {{"status", "--json"}, 0, "", {kConnect, kStatus}, "\"controller_uuid\": \"cluster-1\""},
      {{"config", "list", "Cloud"}, 0, "", {kConnect, kClouds}, "cloud-lab  {"},
      {{"config", "list", "Cloud", "--json"}, 0, "", {kConnect, kClouds},
       "[\n  {\n    \"uuid\": \"cloud-lab\""},
      {{"config", "put", "Cloud", "{\"uuid\":\n\"c1\"}"},
       0, "", {kConnect, "PutObject Cloud  CONFIG_WRITE_REPLACE {\"uuid\":\n\"c1\"}"}, "put Cloud"},
      {{"config", "put", "Cloud", "@/nonexistent/cloud.json"},
       1, "cannot read /nonexistent/cloud.json: No such file or directory", {kConnect}, ""},
      {{"config", "get", "Cloud", "cloud-x"}, 3, "no Cloud with uuid cloud-x",
       {kConnect, "GetObject Cloud cloud-x"}, ""},
      {{"config", "delete", "Image", "gone"}, 3, "no Image with uuid gone",
       {kConnect, "DeleteObject Image gone"}, ""},
      {{"config", "delete", "Cloud", "c1"}, 0, "", {kConnect, "DeleteObject Cloud c1"},
       "delete Cloud c1: ok\n"},
      // --help anywhere names the command it follows or precedes; nothing is sent.
      {{"status", "--help"}, 0, "", {}, "corvel-cli status: "},
      {{"-h", "cloud", "add"}, 0, "", {}, "  corvel-cli cloud add NAME --url=ADDR"},
      {{"cloud", "-help"}, 0, "", {}, "  cloud status"},
      {{"se", "--help"}, 0, "", {}, "are under 'corvel-cli debug se'"},
      {{"debug", "se", "spawn", "--help"}, 0, "", {}, "does not wait for vCenter"},
      {{"frob", "--help"}, 0, "", {}, "Exit status:\n  0  success"},
      {{"--help"}, 0, "", {}, "  4  the host or its vCenter manager cannot be reached"},
      {{"fault", "inject", "--help"}, 0, "", {}, "CREATE_SE("},
  });
}

// A cloud may be named by name ("lab") or uuid ("cloud-lab"); an unknown one exits 3 and lists the
// known clouds. add writes the whole record with CONFIG_WRITE_REPLACE. update sends only the
// settings given, with CONFIG_WRITE_MERGE. Password sources are checked before anything but the
// connect is sent.
TEST(CommandLineTest, Clouds) {
  // The three settings `cloud add` cannot go without, besides a password. The usage-error cases
  // show "cloud add needs --url" when one is left out.
  const std::vector<std::string> account = {"--url=vc2", "--user=u", "--datacenter=dc"};
  // `args` is taken by value, so each case gets its own copy with `more` appended and the base
  // vectors stay unchanged.
  auto with = [&](std::vector<std::string> args, const std::vector<std::string>& more) {
    args.insert(args.end(), more.begin(), more.end());
    return args;
  };
  Check({
      {{"cloud", "apic", "lab", "maybe"}, 2, "cloud apic takes on or off, not 'maybe'",
       {kConnect}, ""},
      {{"cloud", "apic", "lab", "on"}, 0, "",
       {kConnect, kClouds, "VIConfigureAPICMode apic_enabled: true cloud_uuid: \"cloud-lab\""},
       "cloud lab: APIC mode on\n"},
      {{"cloud", "list"},
       0,
       "",
       {kConnect, kClouds, "ListObjects type: \"CorvelVcenterRuntime\" page_size: 1000"},
       "lab   cloud-lab  vc.lab       dc          -      -\n"},
      {{"cloud", "show", "lab"}, 1, "cloud lab has no vCenter record yet",
       {kConnect, kClouds, "GetObject CorvelVcenterRuntime cloud-lab",
        "GetObject CloudConnectorStatus cloud-lab"},
       ""},
      {{"cloud", "rediscover", "cloud-lab"}, 0, "",
       {kConnect, kClouds, "VIRediscoverVcenter cloud: \"lab\""}, "cloud lab: rediscovery started\n"},
      {{"cloud", "delete", "lab"}, 0, "", {kConnect, kClouds, "DeleteObject Cloud cloud-lab"},
       "cloud lab: deleted (this host runs no vCenter connector)\n"},
      {{"cloud", "status", "lab"}, 0, "",
       {kConnect, kClouds, "Vcenterstatus cloud_uuid: \"cloud-lab\""}, "cloud   lab (cloud-lab)\n"},
      {{"cloud", "status", "nope"}, 3,
       "no cloud named or with uuid 'nope' (clouds: lab (cloud-lab), far (cloud-far))",
       {kConnect, kClouds}, ""},
      // add: every setting given goes into the record; the uuid follows the name.
      {with({"cloud", "add", "lab2", "--password=pw", "--mgmt-network=pg",
             "--deactivate-vm-discovery"},
            account),
       0, "warning: --password can be read by other users of this machine; use --password-file "
          "or KYV_VCENTER_PASSWORD",
       {kConnect, kClouds, kStatus,
        R"(PutObject Cloud cloud-lab2 CONFIG_WRITE_REPLACE {"uuid":"cloud-lab2","name":"lab2",)"
        R"("vtype":"CLOUD_VCENTER","vcenter_configuration":{"vcenter_url":"vc2","username":"u",)"
        R"("password":"pw","datacenter":"dc","management_network":"pg",)"
        R"("deactivate_vm_discovery":true}})"},
       "cloud lab2: stored (this host runs no vCenter connector)\n"},
      {with({"cloud", "add", "lab2", "--password=pw", "--uuid=c-2", "--json"}, account), 0,
       "warning: --password can be read by other users of this machine; use --password-file or "
       "KYV_VCENTER_PASSWORD",
       {kConnect, kClouds, kStatus,
        R"(PutObject Cloud c-2 CONFIG_WRITE_REPLACE {"uuid":"c-2","name":"lab2",)"},
       "\"result\": \"stored\""},
      // A cloud at 0.0.0.0 is never contacted: the vCenter manager is not asked about.
      {{"cloud", "add", "z", "--url=0.0.0.0", "--user=u", "--datacenter=dc", "--password=p"}, 0,
       "warning: --password can be read by other users of this machine; use --password-file or "
       "KYV_VCENTER_PASSWORD",
       {kConnect, kClouds, "PutObject Cloud cloud-z"}, "cloud z: stored"},
      {with({"cloud", "add", "lab"}, account), 2,
       "a password is needed: --password-file=PATH, KYV_VCENTER_PASSWORD, or run on a terminal to "
       "be asked for it",
       {kConnect}, ""},
      {with({"cloud", "add", "lab", "--password="}, account), 2, "--password is empty", {kConnect},
       ""},
      {with({"cloud", "add", "lab", "--password=pw", "--password-file=/nonexistent"}, account), 2,
       "give --password or --password-file, not both", {kConnect}, ""},
      {with({"cloud", "add", "lab", "--password_file=/nonexistent/pw"}, account), 1,
       "cannot read /nonexistent/pw: No such file or directory", {kConnect}, ""},
      {with({"cloud", "add", "lab", "--password-file=/"}, account), 1,
       "cannot read /: it is a directory; give a regular file", {kConnect}, ""},
      {with({"cloud", "add", "lab9", "--password-file=/dev/null"}, account), 1,
       "cannot read /dev/null: it is a character device; give a regular file", {kConnect}, ""},
      {with({"cloud", "add", "lab", "--password=pw", "--uuid=c-9"}, account), 1,
       "warning: --password can be read by other users of this machine; use --password-file or "
       "KYV_VCENTER_PASSWORD",
       {kConnect, kClouds}, ""},
      // update: only the settings given are sent; the stored password stays unless one is given.
      {{"cloud", "update", "lab", "--mgmt_network=pg2"}, 0, "",
       {kConnect, kClouds, kStatus,
        R"(PutObject Cloud cloud-lab CONFIG_WRITE_MERGE {"uuid":"cloud-lab",)"
        R"("vcenter_configuration":{"management_network":"pg2"}})"},
       "cloud lab: stored (this host runs no vCenter connector)\n"},
      {{"cloud", "update", "lab", "--uuid=x"}, 2, "cloud update does not take --uuid", {}, ""},
      {{"cloud", "update", "nope", "--user=x"}, 3,
       "no cloud named or with uuid 'nope' (clouds: lab (cloud-lab), far (cloud-far))",
       {kConnect, kClouds}, ""},
  });
}

// setenv with overwrite 1 replaces any value already set. The value holds a newline, and the
// expected fragments end the password at "from-env", so only the first line is sent. The second
// case shows --password taking precedence over the variable. The vcenter login case shows the
// variable also serving ad-hoc logins.
TEST(CommandLineTest, PasswordFromTheEnvironment) {
  setenv("KYV_VCENTER_PASSWORD", "from-env\nsecond line", 1);
  Check({
      {{"cloud", "add", "lab2", "--url=vc", "--user=u", "--datacenter=dc"}, 0, "",
       {kConnect, kClouds, kStatus, R"("password":"from-env")"}, "cloud lab2: stored"},
      // A flag beats the environment.
      {{"cloud", "add", "lab2", "--url=vc", "--user=u", "--datacenter=dc", "--password=typed"}, 0,
       "warning: --password can be read by other users of this machine; use --password-file or "
       "KYV_VCENTER_PASSWORD",
       {kConnect, kClouds, kStatus, R"("password":"typed")"}, ""},
      {{"vcenter", "login", "--url=vc", "--user=u"}, 0, "",
       {kConnect, kStatus, R"(password: "from-env")"}, "u at vc: login ok"},
  });
  // Cleared so that tests run later in the same process see no password in the environment.
  // Otherwise the case expecting "a password is needed" would find one. Check uses only EXPECT
  // macros, so this line is reached even when a case fails.
  unsetenv("KYV_VCENTER_PASSWORD");
}

// The three strings are substrings of the calls that read the host, network and VM tables. A case
// expects a table read only when the command needs that table, for example dump hosts or host
// accessible.
TEST(CommandLineTest, DumpHostsAndNetworks) {
  const std::string hosts = "table: CORVELHOST";
  const std::string networks = "table: CORVELNW";
  const std::string vms = "table: CORVELVM";
  Check({
      {{"dump", "tables"}, 2,
       "unknown table 'tables'; tables: vcenters, datacenters, clusters, hosts, networks, vms, "
       "sevms",
       {kConnect}, ""},
      {{"dump", "hosts", "--filter=name"}, 2,
       "--filter: 'name' is not FIELD=VALUE or FIELD~TEXT", {kConnect}, ""},
      {{"dump", "hosts", "--cloud=lab", "--filter=name~ESX,quarantined=no"}, 0, "",
       {kConnect, kClouds, hosts}, "esx-01  host-10-cloud-lab"},
      // 64-bit numbers are numbers.
      {{"dump", "hosts", "--json"}, 0, "", {kConnect, hosts}, "\"mem\": 1099511627776"},
      {{"dump", "vcenters", "--json"}, 0, "", {kConnect, "table: CORVELVCENTER"},
       "\"num_vms\": 1099511627776"},
      {{"hosts", "resources", "--cloud=lab"}, 0, "",
       {kConnect, kClouds, hosts, "Read obj_type: VIHOSTRESOURCES uuid: \"cloud-lab\""}, "HOST"},
      {{"host", "accessible", "esx-01"}, 0, "",
       {kConnect, hosts, "Makeaccessible uuid: \"host-10-cloud-lab\""},
       "host host-10-cloud-lab: accessible, not quarantined\n"},
      {{"host", "accessible", "esx-09"}, 3, "no host named or with uuid 'esx-09'",
       {kConnect, hosts}, ""},
      {{"network", "tenant", "dvpg-web", "t", "vrf", "--cloud=lab"}, 0, "",
       {kConnect, kClouds, networks,
        R"(VIModifyNetworkTenant network_uuid: "dvportgroup-21-cloud-lab" tenant_uuid: "t")"},
       "port group dvportgroup-21-cloud-lab: tenant t, VRF vrf\n"},
      {{"network", "delete", "dvpg-web", "--cloud=lab"}, 0, "",
       {kConnect, kClouds, kStatus, networks,
        R"(Deletenetwork action_params { vi_delete_network_filter { cloud_uuid: "cloud-lab" )"
        R"(network_uuid: "dvportgroup-21-cloud-lab" } })"},
       "sent to the vCenter manager (one way"},
      {{"network", "vms", "10.20.1.7"}, 2,
       "SUBNET must be an address and a prefix length, e.g. 10.10.0.0/24, not '10.20.1.7'",
       {kConnect}, ""},
      // The host bits are dropped; the port group with the subnet is asked about.
      {{"network", "vms", "10.20.1.7/24"}, 0, "",
       {kConnect, networks, vms,
        R"(Read obj_type: VINETWORKSUBNETVMS uuid: "cloud-lab" filter { vi_network_subnet_filter )"
        R"({ network_name: "dvpg-web" ip_subnet: "10.20.1.0" mask: 24 } })"},
       "VM"},
      {{"network", "vms", "10.30.0.0/16"}, 3,
       "no port group has the subnet 10.30.0.0/16 (see dump networks)", {kConnect, networks}, ""},
  });
}

// SE roads and the raw debug actions. The cases show defaults of num_cpu 1, memory 2048 and
// step_timeout 60. An SE can be named by uuid or name: "se-one" resolves to "se-1" through the
// List call. Without --cloud, that List is sent with an empty cloud_uuid.
TEST(CommandLineTest, SeVmsAndTheirRawActions) {
  const std::string hosts = "table: CORVELHOST";
  const std::string networks = "table: CORVELNW";
  // The List call for cloud lab, sent to resolve an SE name or uuid when --cloud=lab is given.
  const std::string ses = "List cloud_uuid: \"cloud-lab\"";
  Check({
      {{"se", "capacity", "--cloud=lab", "--cpu=2", "--memory=4096", "--se-group=g1"}, 0, "",
       {kConnect, kClouds, kStatus,
        R"(Capacity cloud_uuid: "cloud-lab" se_grp_uuid: "g1" num_cpu: 2 memory: 4096)"},
       "road done\n"},
      {{"se", "capacity", "--cloud=lab", "--json"}, 0, "", {kConnect, kClouds, kStatus, "Capacity"},
       "[]"},
      {{"se", "deploy", "--cloud=cloud-lab", "--se-name=se1", "--mgmt-ip=10.0.0.5/24",
        "--gateway=10.0.0.1", "--data-networks=a,,b", "--step-timeout=9"},
       0, "",
       {kConnect, kClouds, kStatus, ses,
        R"(Deploy cloud_uuid: "cloud-lab" se_grp_uuid: "" name: "se1" num_cpu: 1 memory: 2048 )"
        R"(mgmt_ip: "10.0.0.5/24" gateway: "10.0.0.1" data_networks: "a" data_networks: "b" )"
        R"(step_timeout: 9)"},
       "  [ok]     capacity: 1 of 1 hosts\nroad done\n"},
      // An SE by its uuid or its name.
      {{"se", "delete", "se-one"}, 0, "",
       {kConnect, kStatus, "List cloud_uuid: \"\"",
        R"(Delete se_uuid: "se-1" se_grp_uuid: "" step_timeout: 60)"},
       ""},
      {{"se", "delete", "se-9"}, 3, "no SE VM named or with uuid 'se-9' (see corvel-cli se list)",
       {kConnect, kStatus, "List"}, ""},
      {{"se", "power", "sideways", "se-1"}, 2, "se power takes on or off, not 'sideways'",
       {kConnect, kStatus}, ""},
      {{"se", "power", "off", "se-1", "--cloud=lab"}, 0, "",
       {kConnect, kClouds, kStatus, ses, R"(Power se_uuid: "se-1" action: "off" step_timeout: 60)"},
       ""},
      {{"se", "list", "--cloud=lab"}, 0, "", {kConnect, kClouds, ses}, "se-1  se-one"},
      {{"se", "list", "--cloud=far", "--json"}, 0, "", {kConnect, kClouds, "List"}, "[]\n"},
      // The raw actions say that they do not wait, and how to follow them.
      {{"debug", "se", "spawn", "esx-01", "--cloud=lab", "--se-name=se1", "--memory=0"}, 2,
       "--cpu and --memory must be positive", {kConnect, kClouds, kStatus}, ""},
      {{"debug", "se", "spawn", "esx-01", "--cloud=lab", "--se-name=se1",
        "--data-networks=dvpg-web", "--cpu=2"},
       0, "",
       {kConnect, kClouds, kStatus, hosts, networks,
        R"(Spawn cloud_uuid: "cloud-lab" cookie: "cli-se1" se_grp_uuid: "" tenant_uuid: "admin" )"
        R"(se_params { sevm_name: "se1" vcenter_host: "host-10" vcenter_num_se_cores: 2 )"
        R"(vcenter_num_mem: 2048 } vcenter_vnic_portgroups: "dvportgroup-21-cloud-lab")"},
       "creation on host-10-cloud-lab sent to the connector; it does not wait for vCenter. Follow "
       "the outcome with: corvel-cli events --follow --cloud=lab"},
      {{"debug", "se", "spawn", "esx-09", "--cloud=lab", "--se-name=se1"}, 3,
       "cloud lab (cloud-lab): no host named or with uuid 'esx-09'", {kConnect, kClouds, kStatus, hosts},
       ""},
      {{"debug", "se", "setvnic", "se-1", "00:50:56:00:00:01", "--cloud=lab"}, 2,
       "'00:50:56:00:00:01' is not MAC=PG", {kConnect, kClouds, kStatus}, ""},
      {{"debug", "se", "setvnic", "se-1", "00:50:56:00:00:01=dvportgroup-21", "--cloud=lab"}, 0,
       "",
       {kConnect, kClouds, kStatus, ses, networks,
        R"(Setvnic cloud_uuid: "cloud-lab" sevm_uuid: "se-1" vcenter_vnic_info { )"
        R"(mac_addr: "00:50:56:00:00:01" network_uuid: "dvportgroup-21-cloud-lab" )"},
       "SE se-1: vNIC change sent to the connector"},
      {{"debug", "se", "setmgmtip", "se-1", "--cloud=lab", "--mgmt-ip=10.0.0.5"}, 2,
       "--mgmt-ip must be A.B.C.D/LEN, not '10.0.0.5'", {kConnect, kClouds, kStatus}, ""},
      {{"debug", "se", "setmgmtip", "se-1", "--cloud=lab", "--gateway=10.0.0.1"}, 2,
       "--gateway needs --mgmt-ip", {kConnect, kClouds, kStatus}, ""},
      {{"debug", "se", "setmgmtip", "se-one", "--cloud=lab"}, 0, "",
       {kConnect, kClouds, kStatus, ses,
        "Setmgmtip cloud_uuid: \"cloud-lab\" sevm_uuid: \"se-1\" ip_params { dhcp_enabled: true }"},
       "SE se-1: management address DHCP sent to the connector"},
      {{"debug", "se", "modifymgmtip", "se-1", "--cloud=lab", "--mgmt-ip=10.0.0.5/24"}, 0, "",
       {kConnect, kClouds, kStatus, ses, "Modifymgmtip cloud_uuid: \"cloud-lab\" sevm_uuid: \"se-1\""},
       "SE se-1: management address 10.0.0.5/24 sent"},
      {{"debug", "se", "remove", "se-1", "--cloud=lab", "--se-group=g1"}, 0, "",
       {kConnect, kClouds, kStatus, ses,
        R"(Remove sevm_uuid: "se-1" segroup_uuid: "g1" cloud_uuid: "cloud-lab")"},
       "SE se-1: deletion sent to the connector"},
  });
}

// vcenter login takes either --cloud, which uses the stored password, or --url with --user; mixing
// the two forms is refused. Fault API and STATUS names are matched regardless of case. COUNT must
// be 1 to 999999. Events can be narrowed by cloud, kind, time and count.
TEST(CommandLineTest, VcenterQueriesFaultsAndEvents) {
  Check({
      {{"vcenter", "folders", "/vm", "--cloud=lab"}, 0, "",
       {kConnect, kClouds, kStatus,
        R"(Read obj_type: VISUBFOLDERS uuid: "cloud-lab" filter { vi_subfolder_filtler { )"
        R"(folder: "/vm" } })"},
       "FOLDER"},
      {{"vcenter", "login", "--cloud=lab"}, 0, "",
       {kConnect, kClouds, kStatus,
        R"(Verifylogin action_params { vcenter_login { cloud_uuid: "cloud-lab" } })"},
       "cloud lab (cloud-lab): login ok\n"},
      {{"vcenter", "login"}, 2, "vcenter login needs --cloud=CLOUD, or --url and --user",
       {kConnect, kStatus}, ""},
      {{"vcenter", "login", "--cloud=lab", "--url=vc"}, 2,
       "vcenter login needs --cloud=CLOUD, or --url and --user", {kConnect, kClouds, kStatus}, ""},
      {{"vcenter", "login", "--cloud=lab", "--password=x"}, 2,
       "vcenter login --cloud uses the cloud's stored password", {kConnect, kClouds, kStatus}, ""},
      {{"vcenter", "login", "--url=vc", "--user=u", "--password=pw", "--password-file=/x"}, 2,
       "give --password or --password-file, not both", {kConnect, kStatus}, ""},
      {{"vcenter", "networks", "--url=vc", "--datacenter=dc"}, 0, "",
       {kConnect, kStatus,
        R"(Retrievevcenterdcnws action_params { vi_retrieve_pg_names { vcenter_url: "vc" )"
        R"(username: "" datacenter: "dc" } })"},
       "PORT GROUP"},
      {{"vcenter", "counters", "vm-12"}, 0, "",
       {kConnect, kStatus, R"(Read obj_type: ENTITYCOUNTERS uuid: "vm-12")"}, "ID"},
      {{"fault", "clear"}, 0, "", {kConnect, kStatus, "Faultinject api: CLEAR_ALL_FAULTS count: 0"},
       "every fault cleared in the connector; the clearing was sent to the vCenter manager (one "
       "way: it does not answer)\n"},
      {{"fault", "inject", "nonsense", "1"}, 2, "unknown fault API 'nonsense'", {kConnect}, ""},
      {{"fault", "inject", "clear_all_faults", "1"}, 2,
       "unknown fault API 'clear_all_faults' (use fault clear)", {kConnect}, ""},
      // A count of 0 arms nothing: refused.
      {{"fault", "inject", "create_se", "0"}, 2,
       "COUNT must be a number from 1 to 999999, not '0' (a count of 0 arms nothing)", {kConnect},
       ""},
      {{"fault", "inject", "create_se", "1000000"}, 2,
       "COUNT must be a number from 1 to 999999, not '1000000' (a count of 0 arms nothing)",
       {kConnect}, ""},
      {{"fault", "inject", "create_se", "2", "nope"}, 2, "unknown STATUS 'nope'", {kConnect}, ""},
      {{"fault", "inject", "Create_SE", "2", "sevm_create_fail_no_cpu"}, 0, "",
       {kConnect, kStatus, "Faultinject api: CREATE_SE count: 2 status: SEVM_CREATE_FAIL_NO_CPU"},
       ": the next 2 checks report SEVM_CREATE_FAIL_NO_CPU; sent to the vCenter manager (one "
       "way: it does not answer)\n"},
      // A fault only the connector acts on does not need the manager.
      {{"fault", "inject", "46", "1"}, 0, "", {kConnect, "Faultinject api: CREATE_SE_CORVEL"},
       "; armed in the connector\n"},
      {{"events"}, 0, "", {kConnect, kClouds, "GetEvents max: 0"},
       "2026-01-01T00:00:00Z  VINFRA_DISC_HOST         lab    Discovered 4 host(s) in vCenter "
       "cloud-lab\n"},
      {{"events", "--cloud=far"}, 0, "", {kConnect, kClouds, kClouds, "GetEvents"},
       "TIME                  KIND                     CLOUD  DESCRIPTION\n"
       "2026-01-01T01:00:00Z  VCENTER_BAD_CREDENTIALS  far    refused\n"},
      {{"events", "--type=vcenter_bad_credentials", "--max=1", "--json"}, 0, "",
       {kConnect, kClouds, "GetEvents"}, "\"cloud_name\": \"far\""},
      {{"events", "--since=2026-01-01T00:30:00Z"}, 0, "", {kConnect, kClouds, "GetEvents"},
       "refused"},
      {{"events", "--type=nothing"}, 2, "--type: no event kind is named 'NOTHING' (kinds are "
                                        "EventId names, e.g. VINFRA_DISC_COMPLETE)",
       {kConnect}, ""},
  });
}

// The events --since and --type keep, and nothing else.
TEST(CommandLineTest, EventFiltersKeepOnlyWhatTheyName) {
  // `first` is whether the lab VINFRA_DISC_HOST event at 00:00 is printed. `second` is whether the
  // far VCENTER_BAD_CREDENTIALS event at 01:00 is. --since 00:30 drops only the earlier event;
  // --type and --cloud=lab drop the other one. --max=1 keeps only the later of the two.
  const struct {
    std::vector<std::string> args;
    bool first, second;
  } cases[] = {
      {{"events"}, true, true},
      {{"events", "--since=2026-01-01T00:30:00Z"}, false, true},
      {{"events", "--type=vinfra_disc_host"}, true, false},
      {{"events", "--cloud=lab"}, true, false},
      {{"events", "--max=1"}, false, true},
  };
  // Each line must succeed. Only the presence of each event kind in stdout is compared, not the
  // order or the columns.
  for (const auto& c : cases) {
    SCOPED_TRACE(Joined(c.args, " "));
    const Outcome o = RunCli(c.args);
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.out.find("VINFRA_DISC_HOST") != std::string::npos, c.first) << o.out;
    EXPECT_EQ(o.out.find("VCENTER_BAD_CREDENTIALS") != std::string::npos, c.second) << o.out;
  }
}

// A road waits as long as its steps may take at the connector: capacity and power calls are held
// up to 1200 s there, each asynchronous step up to --step-timeout. --timeout overrides.
TEST(CommandLineTest, RoadsWaitAsLongAsTheConnectorMay) {
  // `call` must appear in the last recorded call. The bracket shows the wait the client allows for
  // that call. Each figure exceeds what the connector may take: capacity's 1260 s is over the 1200
  // s it may be held. With --timeout=7 the bracket is exactly 7 s, whatever the step timeout.
  const struct {
    std::vector<std::string> args;
    std::string call;
  } cases[] = {
      {{"se", "capacity", "--cloud=lab"}, "memory: 2048 [1260 s]"},
      {{"se", "deploy", "--cloud=lab", "--step-timeout=100"}, "step_timeout: 100 [2960 s]"},
      {{"se", "power", "on", "se-1"}, "step_timeout: 60 [1320 s]"},
      {{"se", "delete", "se-1", "--step-timeout=600"}, "step_timeout: 600 [1260 s]"},
      {{"se", "deploy", "--cloud=lab", "--timeout=7"}, "step_timeout: 60 [7 s]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Joined(c.args, " "));
    const Outcome o = RunCli(c.args);
    ASSERT_EQ(o.status, 0);
    // The road's own request is the last call. The ones before it are lookups made with the
    // ordinary wait, as kClouds' 30 s shows.
    EXPECT_NE(o.calls.back().find(c.call), std::string::npos) << o.calls.back();
  }
}

// ---------------------------------------------------------------------------------------------
// Sweeps over the command table

// A command line that each command takes, and the status it ends with against the stand-in.
struct Sample {
  // Arguments appended after the command's path words, e.g. {"lab"} after "cloud show".
  std::vector<std::string> args;
  // The exit status this line gives against the default HostSetup. It is non-zero where that host
  // lacks the data, as for cloud show, cloud progress and config get.
  int status;
};

// Built once, on the first call, as a function-local static. Keys must equal Command::Name() for
// every entry of the command table. Every sweep below reaches its samples through Samples().at,
// which throws for a missing name.
const std::map<std::string, Sample>& Samples() {
  static const std::map<std::string, Sample> samples = {
      {"status", {{}, 0}},
      {"cloud list", {{}, 0}},
      {"cloud show", {{"lab"}, 1}},  // the stand-in holds no vCenter record
      {"cloud add", {{"new", "--url=vc", "--user=u", "--datacenter=dc", "--password=pw"}, 0}},
      {"cloud update", {{"lab", "--user=u2"}, 0}},
      {"cloud delete", {{"lab"}, 0}},
      {"cloud progress", {{"lab"}, 1}},
      {"cloud rediscover", {{"lab"}, 0}},
      {"cloud apic", {{"lab", "on"}, 0}},
      {"cloud status", {{"lab"}, 0}},
      {"dump", {{"hosts", "--cloud=lab"}, 0}},
      {"hosts resources", {{"--cloud=lab"}, 0}},
      {"host accessible", {{"esx-01", "--cloud=lab"}, 0}},
      {"network tenant", {{"dvpg-web", "t", "v", "--cloud=lab"}, 0}},
      {"network delete", {{"dvpg-web", "--cloud=lab"}, 0}},
      {"network vms", {{"10.20.1.0/24", "--cloud=lab"}, 0}},
      {"se capacity", {{"--cloud=lab"}, 0}},
      {"se deploy", {{"--cloud=lab"}, 0}},
      {"se delete", {{"se-1", "--cloud=lab"}, 0}},
      {"se power", {{"off", "se-1", "--cloud=lab"}, 0}},
      {"se list", {{"--cloud=lab"}, 0}},
      {"debug se spawn", {{"esx-01", "--cloud=lab", "--se-name=x"}, 0}},
      {"debug se setmgmtip", {{"se-1", "--cloud=lab"}, 0}},
      {"debug se modifymgmtip", {{"se-1", "--cloud=lab"}, 0}},
      {"debug se remove", {{"se-1", "--cloud=lab"}, 0}},
      {"debug se setvnic", {{"se-1", "aa:bb=dvpg-web", "--cloud=lab"}, 0}},
      {"vcenter folders", {{"--cloud=lab"}, 0}},
      {"vcenter datastores", {{"--cloud=lab"}, 0}},
      {"vcenter login", {{"--cloud=lab"}, 0}},
      {"vcenter networks", {{"--cloud=lab"}, 0}},
      {"vcenter interested-vms", {{}, 0}},
      {"vcenter interested-hosts", {{}, 0}},
      {"vcenter counters", {{}, 0}},
      {"vcenter sevm-progress", {{}, 0}},
      {"fault inject", {{"create_se", "1"}, 0}},
      {"fault clear", {{}, 0}},
      {"config put", {{"Image", "{}"}, 0}},
      {"config get", {{"Cloud", "cloud-lab"}, 3}},  // the stand-in finds no record
      {"config list", {{"Cloud"}, 0}},
      {"config delete", {{"Image", "x"}, 0}},
      {"events", {{"--cloud=lab"}, 0}},
      {"completion", {{"bash"}, 0}},
  };
  return samples;
}

// Returns `words` with `more` appended. `words` is taken by value, so a command's path is never
// changed in place.
std::vector<std::string> With(std::vector<std::string> words, const std::vector<std::string>& more) {
  words.insert(words.end(), more.begin(), more.end());
  return words;
}

// Each command must have a sample that gives its status. Every table name is found in the map, and
// map keys are unique, so the size check after the loop proves there is no sample for a name the
// table lacks.
TEST(CommandTableTest, EveryCommandHasASampleThatRunsAsExpected) {
  for (const Command& cmd : Commands()) {
    SCOPED_TRACE(cmd.Name());
    auto it = Samples().find(cmd.Name());
    ASSERT_NE(it, Samples().end()) << "no sample line for " << cmd.Name();
    const Outcome o = RunCli(With(cmd.path, it->second.args));
    EXPECT_EQ(o.status, it->second.status) << o.err;
  }
  EXPECT_EQ(Samples().size(), Commands().size());
}

// Appending a flag no command knows, once as a switch and once with a value, must exit 2. The
// error must say "unknown flag" and print this command's usage, and no call may be recorded, not
// even the connect.
TEST(CommandTableTest, AFlagTheCommandDoesNotTakeIsAUsageError) {
  for (const Command& cmd : Commands()) {
    SCOPED_TRACE(cmd.Name());
    for (const char* flag : {"--bogus-flag", "--no-such=1"}) {
      const Outcome o = RunCli(With(With(cmd.path, Samples().at(cmd.Name()).args), {flag}));
      EXPECT_EQ(o.status, 2);
      EXPECT_NE(o.err.find("unknown flag"), std::string::npos) << o.err;
      EXPECT_NE(o.err.find("Usage: corvel-cli " + cmd.Name()), std::string::npos) << o.err;
      EXPECT_TRUE(o.calls.empty());
    }
    // A real flag of another command is refused by name.
    const std::string other = cmd.Takes("filter") ? "--follow" : "--filter=x=1";
    const Outcome o = RunCli(With(With(cmd.path, Samples().at(cmd.Name()).args), {other}));
    EXPECT_EQ(o.status, 2);
    EXPECT_NE(o.err.find(cmd.Name() + " does not take " + other.substr(0, other.find('='))),
              std::string::npos)
        << o.err;
  }
}

// The words that name a cloud in a command's sample: "lab" as an argument or in --cloud=lab.
std::vector<std::string> Renamed(const Command& cmd, const std::string& to) {
  // Replaces "--cloud=lab", and "lab" only where the table says that argument position holds a
  // cloud. So a "lab" meant as another kind of word would stay. ArgKind is indexed by position
  // among the sample's arguments, after the path words.
  std::vector<std::string> args = Samples().at(cmd.Name()).args;
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--cloud=lab") args[i] = "--cloud=" + to;
    if (args[i] == "lab" && cmd.ArgKind(i) == WordKind::kCloud) args[i] = to;
  }
  return args;
}

// Checks --cloud=lab anywhere, but a positional cloud only as the first argument, matching the
// samples such as `cloud show lab`.
bool NamesACloud(const Command& cmd) {
  const auto& args = Samples().at(cmd.Name()).args;
  return std::find(args.begin(), args.end(), "--cloud=lab") != args.end() ||
         (!args.empty() && args[0] == "lab" && cmd.ArgKind(0) == WordKind::kCloud);
}

// A cloud given by name or by uuid must give the same status and the very same calls. An unknown
// one must stop after listing the clouds, exit 3, and name the known clouds.
TEST(CommandTableTest, ACloudIsNamedByNameOrUuidAndAnUnknownOneIsNotFound) {
  int naming = 0;
  for (const Command& cmd : Commands()) {
    if (!NamesACloud(cmd)) continue;
    ++naming;
    SCOPED_TRACE(cmd.Name());
    const Outcome by_name = RunCli(With(cmd.path, Renamed(cmd, "lab")));
    const Outcome by_uuid = RunCli(With(cmd.path, Renamed(cmd, "cloud-lab")));
    EXPECT_EQ(by_name.status, by_uuid.status);
    EXPECT_EQ(by_name.calls, by_uuid.calls);
    const Outcome unknown = RunCli(With(cmd.path, Renamed(cmd, "nowhere")));
    EXPECT_EQ(unknown.status, 3) << unknown.err;
    EXPECT_EQ(FirstLine(unknown.err),
              "corvel-cli: no cloud named or with uuid 'nowhere' (clouds: lab (cloud-lab), far "
              "(cloud-far))");
    EXPECT_EQ(unknown.calls, (std::vector<std::string>{kConnect, kClouds}));
  }
  // Every command that works on a cloud, not only a few.
  EXPECT_GE(naming, 24);
}

// With the manager down, each command flagged kNeedsManager, and four whose handlers check the
// link themselves, must exit 4 with the same message. The exact count of 22 breaks if a flag is
// added to or dropped from the table without this test changing.
TEST(CommandTableTest, EveryCommandThatNeedsTheManagerFailsWithFourWhileItIsDown) {
  HostSetup down;
  down.manager_connected = false;
  const std::set<std::string> checked_by_handler = {"cloud add", "cloud update", "fault inject",
                                                    "fault clear"};
  int needing = 0;
  for (const Command& cmd : Commands()) {
    if (!cmd.Has(kNeedsManager) && !checked_by_handler.count(cmd.Name())) continue;
    ++needing;
    SCOPED_TRACE(cmd.Name());
    const Outcome o = RunCli(With(cmd.path, Samples().at(cmd.Name()).args), down);
    EXPECT_EQ(o.status, 4) << o.err;
    EXPECT_NE(o.err.find("the vCenter manager is not connected to the host"), std::string::npos)
        << o.err;
    // Nothing was sent but the questions about the host (fault clear clears the connector's).
    for (const std::string& call : o.calls) {
      // fault clear still sends its Faultinject because it clears the connector's faults as well.
      // Any other call must be a connect, a listing or GetStatus.
      if (cmd.Name() == "fault clear" && call.find("Faultinject") == 0) continue;
      EXPECT_TRUE(call.find("connect") == 0 || call.find("ListObjects") == 0 ||
                  call.find("GetStatus") == 0)
          << call;
    }
  }
  EXPECT_EQ(needing, 22);
  // A host that runs no connector has no link to check: its own answer tells.
  HostSetup plain = down;
  plain.runs_connector = false;
  const Outcome o = RunCli({"cloud", "add", "n", "--url=vc", "--user=u", "--datacenter=d",
                         "--password=p"}, plain);
  EXPECT_EQ(o.status, 0) << o.err;
}

// Each call made to the host fails with the given CliError. Every command not flagged kNoHost must
// then exit with that error's code, 4 or 5, and pass its text through to stderr.
TEST(CommandTableTest, AHostThatCannotBeReachedOrDoesNotAnswerGivesFourOrFive) {
  for (const CliError& failure : {CliError(kExitUnreachable, "cannot connect to 127.0.0.1:5090"),
                                  CliError(kExitTimedOut, "no answer from 127.0.0.1:5090 within 30 s")}) {
    HostSetup setup;
    setup.fail_calls = true;
    setup.failure = failure;
    for (const Command& cmd : Commands()) {
      if (cmd.Has(kNoHost)) continue;
      SCOPED_TRACE(cmd.Name() + " " + failure.text);
      const Outcome o = RunCli(With(cmd.path, Samples().at(cmd.Name()).args), setup);
      EXPECT_EQ(o.status, failure.code) << o.err;
      EXPECT_NE(o.err.find(failure.text), std::string::npos) << o.err;
    }
  }
}

// Runs each command that takes --json and whose sample succeeds. Its stdout must parse as a
// google.protobuf.Value whose top level is a list or an object, not a bare number or string. The
// floor of 20 keeps the sweep from passing empty.
TEST(CommandTableTest, EveryReadCommandPrintsJsonThatParses) {
  int reads = 0;
  for (const Command& cmd : Commands()) {
    if (!cmd.Has(kTakesJson)) continue;
    const Sample& sample = Samples().at(cmd.Name());
    if (sample.status != 0) continue;
    ++reads;
    SCOPED_TRACE(cmd.Name());
    const Outcome o = RunCli(With(With(cmd.path, sample.args), {"--json"}));
    ASSERT_EQ(o.status, 0) << o.err;
    google::protobuf::Value parsed;
    EXPECT_TRUE(google::protobuf::util::JsonStringToMessage(o.out, &parsed).ok()) << o.out;
    EXPECT_TRUE(parsed.has_list_value() || parsed.has_struct_value()) << o.out;
  }
  EXPECT_GE(reads, 20);
}

// --help after the path must exit 0 without calls. Help must start with "corvel-cli NAME: ";
// rfind(prefix, 0) == 0 tests for a prefix. It must hold the usage indented by two spaces, and
// have each table flag start its own indented line.
TEST(CommandTableTest, EveryCommandHasHelpThatNamesItsFlags) {
  for (const Command& cmd : Commands()) {
    SCOPED_TRACE(cmd.Name());
    const Outcome o = RunCli(With(cmd.path, {"--help"}));
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.out.rfind("corvel-cli " + cmd.Name() + ": ", 0), 0u) << o.out;
    EXPECT_NE(o.out.find("  " + cmd.Usage()), std::string::npos);
    for (const std::string& flag : cmd.flags) {
      EXPECT_NE(o.out.find("\n  --" + flag), std::string::npos) << flag;
      // The synopsis shows only flags the command takes.
    }
    // Walks each "--" in the synopsis. The flag name runs to the first of "=[] |\n": in
    // "[--cloud=CLOUD]" the name is "cloud". If none follows, end is npos and substr keeps the
    // rest. at + 2 steps past the dashes, so the search resumes after them.
    for (size_t at = cmd.synopsis.find("--"); at != std::string::npos;
         at = cmd.synopsis.find("--", at + 2)) {
      const size_t end = cmd.synopsis.find_first_of("=[] |\n", at);
      EXPECT_TRUE(cmd.Takes(cmd.synopsis.substr(at + 2, end - at - 2))) << cmd.synopsis;
    }
    EXPECT_TRUE(o.calls.empty());
  }
}

}  // namespace
