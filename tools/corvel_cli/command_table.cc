/*
 * Holds the command-line tool's table of commands and flags, and builds help text from it. Build
 * fills the command table once, on the first call to Commands(). Flags() builds the flag
 * descriptions once in the same way. Both live in function statics, so the pointers that
 * FindCommand, CommandsUnder and FindFlag return stay valid for the rest of the program.
 * FindCommand picks the command whose word path is the longest prefix of the line's words, and
 * Takes and ArgKind tell, per command, which flags and which kind of positional word it allows.
 * MainHelp, GroupHelp and CommandHelp put help screens together from the same entries, taking each
 * flag's description from its gflags registration.
 */
#include "tools/corvel_cli/command_table.h"

#include <gflags/gflags.h>

#include <algorithm>

#include "tools/corvel_cli/cloud.h"
#include "tools/corvel_cli/completion.h"
#include "tools/corvel_cli/config.h"
#include "tools/corvel_cli/debug_se.h"
#include "tools/corvel_cli/diag.h"
#include "tools/corvel_cli/dump.h"
#include "tools/corvel_cli/events.h"
#include "tools/corvel_cli/fault.h"
#include "tools/corvel_cli/se.h"
#include "tools/corvel_cli/vcenter.h"

namespace {

// Full exit-status table, printed only by MainHelp. CommandHelp ends with a one-line summary of
// the same codes instead, so the two texts describe the same numbers and change together.
const char kExitStatusHelp[] =
    "Exit status:\n"
    "  0  success\n"
    "  1  the operation failed (refused by the host, the connector or vCenter, or a step failed)\n"
    "  2  usage error: a wrong command, argument or flag; nothing was sent\n"
    "  3  not found: a cloud, SE, host, port group or record named on the line does not exist\n"
    "  4  the host or its vCenter manager cannot be reached, or the connection was lost; or\n"
    "     the admin token file cannot be read (nothing was sent) or the host refused its token\n"
    "  5  time-out: no answer within the time allowed (--timeout, --wait-timeout)\n";

// Shared password paragraph, appended to the help of cloud add and vcenter login. It is wrapped in
// std::string at each use because adding a string literal to a char array would add two pointers
// and not compile.
const char kPasswordHelp[] =
    "The password comes from --password-file (a regular file; its first line), else from\n"
    "--password (other users of the machine can read command lines: a warning says so), else\n"
    "from the environment variable KYV_VCENTER_PASSWORD, else, when standard input is a\n"
    "terminal, it is asked for without echo. --password and --password-file together are\n"
    "refused. The password is never printed.";

// Appended to the help of each of the five debug se commands, right after their own one-line
// description, which is why each of those descriptions ends in a newline.
const char kNoWaitHelp[] =
    "It is handed to the connector, which answers at once: the command does not wait for vCenter\n"
    "and exits 0 once the connector took it, even when vCenter then fails. The outcome reaches\n"
    "the connector's events and the SE resource manager: see corvel-cli events --follow\n"
    "--cloud=CLOUD and corvel-cli se list --cloud=CLOUD. For operators, the se commands wait\n"
    "and report each step.";

using WK = WordKind;

// Builds the command table by value. Commands() calls it once and keeps the result, so the help
// strings, including the ones made with DumpTableList() and FaultNamesHelp(), are put together
// only on that first call.
std::vector<Command> Build() {
  // Account and wait flags shared by cloud add and cloud update. Takes compares flag names exactly
  // as stored, so they are kept in the dashed spelling that Flags() uses.
  const std::vector<std::string> kAccount = {"url", "user", "password", "password-file",
                                             "datacenter", "mgmt-network", "se-template",
                                             "deactivate-vm-discovery", "wait", "wait-timeout"};
  // Takes the first list by value, so appending leaves kAccount unchanged: plus(kAccount,
  // {"uuid"}) yields the ten account names followed by uuid.
  auto plus = [](std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  // Each entry gives, in order: its word path, the synopsis printed after the name, and two
  // numbers matching the count of positional words its synopsis shows (setvnic's -1 leaves the top
  // open). Then come the flags it takes and the flags it requires (cloud add requires url, user
  // and datacenter, the unbracketed ones in its synopsis). After those: a bit set of kTakesJson,
  // kNeedsManager, kFreeText or kNoHost, the one-line summary, the long help, the run function and
  // the word kinds of its positional arguments. Listing and group help follow the table order. If
  // two entries shared a path, FindCommand would return the first.
  return {
      {{"status"}, "", 0, 0, {}, {}, kTakesJson,
       "controller identity, role and the vCenter manager link",
       "The controller's identity (cluster uuid, VM, addresses), the host's role in a controller\n"
       "cluster and whether the connector's link to the vCenter manager is up.",
       &RunStatus, {}},

      // Clouds: the cloud is the object, named by NAME or UUID in the argument.
      {{"cloud", "list"}, "", 0, 0, {}, {}, kTakesJson,
       "every cloud with its discovery state",
       "A table of every cloud: name, uuid, vCenter URL, datacenter, discovery state and\n"
       "progress.",
       &RunCloudList, {}},
      {{"cloud", "show"}, "CLOUD", 1, 1, {}, {}, kTakesJson,
       "the cloud's vCenter record, connector status and SE images",
       "The cloud's vCenter record: name, URL, datacenter, discovery state and phase, progress,\n"
       "counts of datacenters, hosts, clusters, VMs and networks, vCenter requests pending,\n"
       "connection; its connector status (connector and cloud state) and the state of its SE\n"
       "image per SE version. The counts and the progress are the connector's live figures when\n"
       "it answers, else the record's. --json prints the record's fields with \"cloud_name\",\n"
       "\"progress_shown\", \"connector_status\" and \"inventory_query\" (the connector's answer)\n"
       "beside them. Fails while the cloud has no vCenter record yet.",
       &RunCloudShow, {WK::kCloud}},
      {{"cloud", "add"}, "NAME --url=ADDR --user=USER --datacenter=DC [--password-file=PATH]\n"
                         "     [--mgmt-network=PG] [--se-template=NAME] [--uuid=UUID]\n"
                         "     [--deactivate-vm-discovery] [--wait [--wait-timeout=S]]",
       1, 1, plus(kAccount, {"uuid"}), {"url", "user", "datacenter"}, kTakesJson,
       "store a vCenter cloud and have the connector validate it",
       "Stores a new vCenter cloud (uuid \"cloud-NAME\" unless --uuid is given) and waits for the\n"
       "connector's answer: \"validated, discovery started\", or the vCenter manager's refusal\n"
       "(\"the vCenter manager refused the cloud: ...\", with a hint when vCenter could not be\n"
       "reached at all), or \"failed: ...\". Adding the same cloud again replaces its settings and\n"
       "validates it again (the way to retry after a refusal); another cloud of the same name or\n"
       "uuid is refused. Refused at once while the vCenter manager is not connected. Waits 90 s\n"
       "unless --timeout is given. --wait then follows discovery like cloud progress --wait.\n" +
           std::string(kPasswordHelp),
       &RunCloudAdd, {WK::kNone}},
      {{"cloud", "update"}, "CLOUD [--url=ADDR] [--user=USER] [--password-file=PATH]\n"
                            "     [--datacenter=DC] [--mgmt-network=PG] [--se-template=NAME]\n"
                            "     [--deactivate-vm-discovery[=false]] [--wait [--wait-timeout=S]]",
       1, 1, kAccount, {}, kTakesJson,
       "change some of a cloud's settings and validate it again",
       "Changes the settings given and keeps the others as stored (the password too, unless one\n"
       "is given), then waits for the connector's answer like cloud add. The password is taken\n"
       "as for cloud add, but never asked for.",
       &RunCloudUpdate, {WK::kCloud}},
      {{"cloud", "delete"}, "CLOUD", 1, 1, {}, {}, 0,
       "drop the cloud's inventory and delete it",
       "Has the connector drop the cloud's inventory, then deletes the cloud.",
       &RunCloudDelete, {WK::kCloud}},
      {{"cloud", "progress"}, "CLOUD [--wait [--wait-timeout=S]]", 1, 1, {"wait", "wait-timeout"},
       {}, kTakesJson,
       "discovery progress; --wait follows it to the end",
       "How far discovery of the cloud has come: a bar with the percent, the phase (\"Retrieving\n"
       "clusters\", ...), the counts so far and the inventory state. --wait asks again every\n"
       "0.2 s until discovery completes (VCENTER_DISCOVERY_COMPLETE, _COMPLETE_NO_MGMT_NW or\n"
       "_COMPLETE_PER_TENANT_IP_ROUTE) or fails for good (bad credentials, network object limit\n"
       "reached), or --wait-timeout seconds (default 300) pass (exit status 5). A failure the\n"
       "connector retries (VCENTER_DISCOVERY_FAILURE, _RESYNC_FAILED) is shown and waited out.\n"
       "On a terminal the bar is redrawn in place; otherwise one line is printed per phase\n"
       "change. Then the final state, the connector status and the counts are printed as by\n"
       "cloud show (with --json: only that, as JSON).",
       &RunCloudProgress, {WK::kCloud}},
      {{"cloud", "rediscover"}, "CLOUD [--wait [--wait-timeout=S]]", 1, 1,
       {"wait", "wait-timeout"}, {}, 0,
       "discover the cloud again from the start",
       "Has the connector discover the cloud again from the start (its records are refreshed,\n"
       "stale ones removed at the end). --wait follows it like cloud progress --wait.",
       &RunCloudRediscover, {WK::kCloud}},
      {{"cloud", "apic"}, "CLOUD on|off [--wait [--wait-timeout=S]]", 2, 2,
       {"wait", "wait-timeout"}, {}, 0,
       "switch the cloud's APIC mode",
       "Switches the cloud's APIC mode. On: the discovered networks other than the management\n"
       "network are removed. Off: the cloud is discovered again (--wait follows it).",
       &RunCloudApic, {WK::kCloud, WK::kOnOff}},
      {{"cloud", "status"}, "CLOUD", 1, 1, {}, {}, kTakesJson,
       "the cloud's state and reason, as the controller reports it",
       "The cloud's state as the controller reports it (CLOUD_STATE_...) and the reason. For a\n"
       "cloud whose discovery is complete it also counts the hosts the controller cannot reach\n"
       "and asks the network manager for its diagnostics, which may take up to 30 s (the wait is\n"
       "shown). Fails when the connector holds no vCenter record of the cloud.",
       &RunCloudStatus, {WK::kCloud}},

      // Diagnostics: a cloud is named by --cloud.
      {{"dump"}, "TABLE [--cloud=CLOUD] [--filter=FIELD=VALUE,FIELD~TEXT,...]", 1, 1,
       {"cloud", "filter"}, {}, kTakesJson,
       "the connector's runtime records of one table",
       "TABLE is one of " + DumpTableList() + ".\n"
       "The connector's runtime records of one table, read from the datastore: an aligned table\n"
       "with the columns that matter for the record type (values cut to the terminal's width;\n"
       "COLUMNS sets the width when the output is not a terminal), or with --json an array of\n"
       "the whole records. Credentials are never shown. --cloud keeps the objects of one cloud.\n"
       "--filter keeps records whose field (by its schema name, e.g. powerstate, name,\n"
       "quarantined) equals VALUE (=) or contains TEXT in any case (~); for a list field one\n"
       "entry must match; every term must match. Example: dump vms\n"
       "--filter=powerstate=poweredOn,name~web",
       &RunDump, {WK::kDumpTable}},
      {{"hosts", "resources"}, "--cloud=CLOUD", 0, 0, {"cloud"}, {"cloud"}, kTakesJson,
       "the hosts' load and SE counts, as placement weighs them",
       "Each host of the cloud as the connector weighs it for SE placement: its scale (three\n"
       "times the percent of its CPU threads plus the percent of its memory that its running VMs\n"
       "and SE VMs take), the SE VMs of this controller on it, the SE creations that succeeded\n"
       "and failed there, whether the controller reaches it and whether it is quarantined.",
       &RunHostsResources, {}},
      {{"host", "accessible"}, "HOST [--cloud=CLOUD]", 1, 1, {"cloud"}, {}, 0,
       "make a host usable for SE placement again",
       "The operator's override for a host (uuid, name or managed object reference; --cloud picks\n"
       "among hosts of several clouds): marks it reachable by the controller and lifts its\n"
       "quarantine, so that SE VMs may be placed on it again.",
       &RunHostAccessible, {}},
      {{"network", "tenant"}, "PG TENANT VRF [--cloud=CLOUD]", 3, 3, {"cloud"}, {}, 0,
       "assign a port group to a tenant and a VRF context",
       "Assigns the discovered port group PG (uuid, or name or reference with --cloud) to the\n"
       "tenant TENANT and the VRF context VRF (uuids). Kept across rediscoveries.",
       &RunNetworkTenant, {}},
      {{"network", "delete"}, "NETWORK --cloud=CLOUD", 1, 1, {"cloud"}, {"cloud"}, kNeedsManager,
       "have the vCenter manager delete a port group",
       "Has the vCenter manager delete the cloud's port group NETWORK (uuid, name or managed\n"
       "object reference); it refuses one that a vNIC uses. The request is sent one way: nothing\n"
       "is answered, and the removal reaches the inventory as a notification (see dump networks\n"
       "--cloud=CLOUD).",
       &RunNetworkDelete, {}},
      {{"network", "vms"}, "SUBNET [--cloud=CLOUD] [--network=NAME]", 1, 1, {"cloud", "network"},
       {}, kTakesJson,
       "the VMs with an address in a subnet",
       "The VMs with an address in SUBNET (a.b.c.d/len; host bits are ignored): for each port\n"
       "group whose subnets include it (or each port group named NAME), the VMs whose vNIC on it\n"
       "holds an address of that subnet with that prefix length.",
       &RunNetworkVms, {}},

      // SE VMs through the SE resource manager: each waits and reports its steps.
      {{"se", "capacity"}, "--cloud=CLOUD [--se-group=UUID] [--cpu=N] [--memory=MB]", 0, 0,
       {"cloud", "se-group", "cpu", "memory"}, {"cloud"}, kTakesJson | kNeedsManager,
       "which hosts can take an SE VM, and how many",
       "Asks the connector which of the cloud's hosts can take an SE VM of that size: a table of\n"
       "every host with its verdict, resource scale, room and reason. The connector may wait up\n"
       "to 1200 s for vCenter; the wait is shown.",
       &RunSeCapacity, {}},
      {{"se", "deploy"}, "--cloud=CLOUD [--se-name=NAME] [--se-group=UUID] [--cpu=N] [--memory=MB]\n"
                         "     [--mgmt-ip=A.B.C.D/LEN [--gateway=IP]] [--data-networks=PG,PG...]\n"
                         "     [--step-timeout=S]",
       0, 0,
       {"cloud", "se-name", "se-group", "cpu", "memory", "mgmt-ip", "gateway", "data-networks",
        "step-timeout"},
       {"cloud"}, kTakesJson | kNeedsManager,
       "place, create and configure an SE VM",
       "The SE resource manager's road: capacity, placement on the usable host with the lowest\n"
       "resource scale, creation (until the SE manager is told of it or the failure is\n"
       "reported), the SE VM record from vCenter's notification, the management address (DHCP\n"
       "unless --mgmt-ip), the data vNICs and, with data vNICs, power on. While it runs, the\n"
       "step it is at and the time spent are shown on standard error (redrawn on a terminal, a\n"
       "line per step otherwise); then every step and the outcome are printed. Each asynchronous\n"
       "step waits at most --step-timeout seconds; capacity and power calls may take up to\n"
       "1200 s at the connector, and the command waits as long unless --timeout is given.",
       &RunSeDeploy, {}},
      {{"se", "delete"}, "SE [--cloud=CLOUD] [--se-group=UUID] [--step-timeout=S]", 1, 1,
       {"cloud", "se-group", "step-timeout"}, {}, kTakesJson | kNeedsManager,
       "delete an SE VM",
       "Deletes the SE VM (SE: its uuid as se list shows it, or its name), waits for the\n"
       "connector's report and for its record to go, showing the step it is at.",
       &RunSeDelete, {}},
      {{"se", "power"}, "on|off SE [--cloud=CLOUD] [--step-timeout=S]", 2, 2,
       {"cloud", "step-timeout"}, {}, kTakesJson | kNeedsManager,
       "power an SE VM on or off",
       "Powers the SE VM on or off and waits until its record shows the new state, showing the\n"
       "step it is at. The connector may wait up to 1200 s for vCenter.",
       &RunSePower, {WK::kOnOff}},
      {{"se", "list"}, "[--cloud=CLOUD]", 0, 0, {"cloud"}, {}, kTakesJson,
       "the SE VMs the datastore holds",
       "A table of the SE VMs the datastore holds (of one cloud with --cloud): SE uuid, name,\n"
       "cloud, host, power state, management address and connected vNICs.",
       &RunSeList, {}},

      // Raw connector actions, for diagnostics.
      {{"debug", "se", "spawn"},
       "HOST --cloud=CLOUD --se-name=NAME [--se-group=UUID] [--cpu=N] [--memory=MB]\n"
       "     [--data-networks=PG,...]",
       1, 1, {"cloud", "se-name", "se-group", "cpu", "memory", "data-networks"},
       {"cloud", "se-name"}, kNeedsManager,
       "send an SE VM creation straight to the connector (does not wait)",
       "Sends an SE VM creation on HOST (name, uuid or managed object reference) straight to the\n"
       "connector, without the SE resource manager's placement.\n" + std::string(kNoWaitHelp),
       &RunDebugSeSpawn, {}},
      {{"debug", "se", "setmgmtip"}, "SE --cloud=CLOUD [--mgmt-ip=A.B.C.D/LEN [--gateway=IP]]", 1,
       1, {"cloud", "mgmt-ip", "gateway"}, {"cloud"}, kNeedsManager,
       "send an SE VM's management address straight to the connector (does not wait)",
       "Sends the SE VM's management address (DHCP unless --mgmt-ip) straight to the connector.\n" +
           std::string(kNoWaitHelp),
       &RunDebugSeSetMgmtIp, {}},
      {{"debug", "se", "modifymgmtip"}, "SE --cloud=CLOUD [--mgmt-ip=A.B.C.D/LEN [--gateway=IP]]",
       1, 1, {"cloud", "mgmt-ip", "gateway"}, {"cloud"}, kNeedsManager,
       "change an SE VM's management address through the connector (does not wait)",
       "Like debug se setmgmtip, for an SE VM whose address is set already.\n" +
           std::string(kNoWaitHelp),
       &RunDebugSeModifyMgmtIp, {}},
      {{"debug", "se", "remove"}, "SE --cloud=CLOUD [--se-group=UUID]", 1, 1,
       {"cloud", "se-group"}, {"cloud"}, kNeedsManager,
       "send an SE VM deletion straight to the connector (does not wait)",
       "Sends the SE VM's deletion straight to the connector.\n" + std::string(kNoWaitHelp),
       &RunDebugSeRemove, {}},
      {{"debug", "se", "setvnic"}, "SE MAC=PG [MAC=PG ...] --cloud=CLOUD", 2, -1, {"cloud"},
       {"cloud"}, kNeedsManager,
       "send an SE VM's vNIC connections straight to the connector (does not wait)",
       "Sends the connection of the SE VM's vNICs (by MAC address) to the port groups PG (uuid,\n"
       "name or managed object reference) straight to the connector.\n" +
           std::string(kNoWaitHelp),
       &RunDebugSeSetVnic, {}},

      // Questions to the vCenter manager.
      {{"vcenter", "folders"}, "[FOLDER] --cloud=CLOUD", 0, 1, {"cloud"}, {"cloud"},
       kTakesJson | kNeedsManager,
       "the VM folders under a folder",
       "The VM folders directly under FOLDER (a path or name; default: the top) in the cloud's\n"
       "datacenter, asked with the cloud's account. A failure says why: the connector holds no\n"
       "inventory of the cloud, vCenter refused the account, or the manager did not answer.",
       &RunVcenterFolders, {}},
      {{"vcenter", "datastores"}, "--cloud=CLOUD", 0, 0, {"cloud"}, {"cloud"},
       kTakesJson | kNeedsManager,
       "the datacenter's datastores",
       "The datastores of the cloud's datacenter: name, reference, capacity, free space, shared.",
       &RunVcenterDatastores, {}},
      {{"vcenter", "login"}, "--cloud=CLOUD | --url=ADDR --user=USER [--password-file=PATH]", 0,
       0, {"cloud", "url", "user", "password", "password-file"}, {}, kTakesJson | kNeedsManager,
       "check the cloud's stored account, or the one given",
       "Has the vCenter manager log in with the cloud's stored account, or with the one given,\n"
       "and lists the datacenters it sees. Fails with the reason: vCenter not reachable,\n"
       "incorrect user name or password, or version not supported (each also raises its event).\n"
       "A check slower than 10 s raises VCENTER_ACCESS_SLOW.\n" + std::string(kPasswordHelp),
       &RunVcenterLogin, {}},
      {{"vcenter", "networks"}, "--cloud=CLOUD | --url=ADDR --datacenter=DC [--user=USER]", 0, 0,
       {"cloud", "url", "datacenter", "user"}, {}, kTakesJson | kNeedsManager,
       "the datacenter's port groups, as vCenter lists them",
       "The port groups of the cloud's datacenter as vCenter lists them now (by cloud, or by the\n"
       "address and datacenter name of a configured cloud).",
       &RunVcenterNetworks, {}},
      {{"vcenter", "interested-vms"}, "", 0, 0, {}, {}, kTakesJson | kNeedsManager,
       "the VMs the manager's performance monitor follows",
       "The VMs whose performance the vCenter manager follows, of every cloud.",
       &RunVcenterInterestedVms, {}},
      {{"vcenter", "interested-hosts"}, "", 0, 0, {}, {}, kTakesJson | kNeedsManager,
       "the hosts it follows",
       "The hosts whose performance the vCenter manager follows.",
       &RunVcenterInterestedHosts, {}},
      {{"vcenter", "counters"}, "[MOR]", 0, 1, {}, {}, kTakesJson | kNeedsManager,
       "supported counters, or the values of one VM or host",
       "Without MOR the performance counters the vCenter supports; with the managed object\n"
       "reference of a VM or host (vm-12, host-10) that object's counter values.",
       &RunVcenterCounters, {}},
      {{"vcenter", "sevm-progress"}, "", 0, 0, {}, {}, kTakesJson | kNeedsManager,
       "the manager's recent SE VM creations",
       "The SE VM creations the vCenter manager ran lately, with their progress and state.",
       &RunVcenterSevmProgress, {}},

      {{"fault", "inject"}, "API COUNT [STATUS]", 2, 3, {}, {}, 0,
       "arm a test fault for the next COUNT checks",
       "Arms a test fault: the next COUNT (1 to 999999) checks of API report STATUS (default\n"
       "SEVM_CREATE_FAILURE). API and STATUS are names (any case) or numbers. Faults below 30,\n"
       "and 30 and 32, are acted on by the vCenter manager (sent one way: refused while it is not\n"
       "connected); 30 and above by the connector.\n" + FaultNamesHelp(),
       &RunFaultInject, {WK::kFaultApi, WK::kNone, WK::kFaultStatus}},
      {{"fault", "clear"}, "", 0, 0, {}, {}, 0,
       "clear every fault (connector) and send the clearing to the vCenter manager",
       "Clears every armed fault in the connector and sends the clearing to the vCenter manager.\n"
       "That send is one way: nothing tells whether the manager acted on it.",
       &RunFaultClear, {}},

      {{"config", "put"}, "TYPE JSON|@FILE", 2, 2, {}, {}, kFreeText,
       "write a configuration record",
       "Writes a record of message type TYPE (Cloud, Cluster, SystemConfiguration, ...) from\n"
       "JSON, given inline or read from FILE (a regular file of at most 16 MiB). Its key is its\n"
       "uuid field. A Cloud with a vCenter configuration is validated by the connector; cloud\n"
       "add is the friendlier way.",
       &RunConfigPut, {WK::kRecordType, WK::kFile}},
      {{"config", "get"}, "TYPE UUID", 2, 2, {}, {}, kTakesJson,
       "one record",
       "One record as JSON, credentials cleared.",
       &RunConfigGet, {WK::kRecordType}},
      {{"config", "list"}, "TYPE", 1, 1, {}, {}, kTakesJson,
       "every record of a type",
       "Every record of the type: its uuid and JSON, credentials cleared (with --json an array of\n"
       "the records).",
       &RunConfigList, {WK::kRecordType}},
      {{"config", "delete"}, "TYPE UUID", 2, 2, {}, {}, 0,
       "delete a record",
       "Deletes one record.",
       &RunConfigDelete, {WK::kRecordType}},

      {{"events"}, "[--type=KIND,...] [--cloud=CLOUD] [--since=DURATION|TIME] [--max=N] [--follow]",
       0, 0, {"type", "cloud", "since", "max", "follow"}, {}, kTakesJson,
       "the events the host raised",
       "The events the host raised, oldest first: time (UTC), kind, cloud and description (the\n"
       "description the event log indexer writes). --type keeps the given kinds, --cloud the\n"
       "events of one cloud, --since those since a time, --max the newest N. --follow then keeps\n"
       "printing new events until interrupted. --json prints the whole records (with \"time\",\n"
       "\"cloud\" and the description) as an array, or with --follow one record per line.",
       &RunEvents, {}},

      {{"completion"}, "bash|zsh", 1, 1, {}, {}, kNoHost,
       "print a shell completion script",
       "Prints the completion script for bash or zsh. It completes commands, flags, table names\n"
       "and, from the host named by --host and --admin-port when one answers, cloud names.\n"
       "  bash:  source <(corvel-cli completion bash)\n"
       "  zsh:   source <(corvel-cli completion zsh)     (after compinit)",
       &RunCompletion, {WK::kShell}},
  };
}

// Describes every flag that any command may take: its dashed name, the placeholder printed after
// '=', the kind of word its value is, and its gflags name, which starts empty and is filled in
// below.
const std::vector<FlagSpec>& Flags() {
  // Built by a lambda run on the first call. C++ initializes a function-local static exactly once,
  // even when several threads call in, so FindFlag's pointers into it never dangle.
  static const std::vector<FlagSpec> flags = [] {
    // An empty placeholder, as for json, wait, follow and deactivate-vm-discovery, makes FlagLine
    // print the flag bare, without "=VALUE".
    std::vector<FlagSpec> out = {
        {"host", "ADDR", WK::kNone, ""},          {"admin-port", "N", WK::kNone, ""},
        {"timeout", "S", WK::kNone, ""},          {"json", "", WK::kNone, ""},
        {"cloud", "CLOUD", WK::kCloud, ""},       {"url", "ADDR", WK::kNone, ""},
        {"user", "USER", WK::kNone, ""},          {"password", "PW", WK::kNone, ""},
        {"password-file", "PATH", WK::kFile, ""}, {"datacenter", "DC", WK::kNone, ""},
        {"mgmt-network", "PG", WK::kNone, ""},    {"se-template", "NAME", WK::kNone, ""},
        {"uuid", "UUID", WK::kNone, ""},          {"deactivate-vm-discovery", "", WK::kNone, ""},
        {"wait", "", WK::kNone, ""},              {"wait-timeout", "S", WK::kNone, ""},
        {"filter", "EXPR", WK::kNone, ""},        {"network", "NAME", WK::kNone, ""},
        {"se-group", "UUID", WK::kNone, ""},      {"cpu", "N", WK::kNone, ""},
        {"memory", "MB", WK::kNone, ""},          {"se-name", "NAME", WK::kNone, ""},
        {"mgmt-ip", "A.B.C.D/LEN", WK::kNone, ""}, {"gateway", "IP", WK::kNone, ""},
        {"data-networks", "PG,...", WK::kNone, ""}, {"step-timeout", "S", WK::kNone, ""},
        {"max", "N", WK::kNone, ""},              {"type", "KIND,...", WK::kEventType, ""},
        {"since", "WHEN", WK::kNone, ""},         {"follow", "", WK::kNone, ""},
        {"token-file", "PATH", WK::kFile, ""},
    };
    // Derives each gflags name from the dashed name, so "admin-port" becomes "admin_port" and
    // "deactivate-vm-discovery" becomes "deactivate_vm_discovery". Gflags names are C identifiers
    // and cannot hold dashes, and FlagLine looks descriptions up under this form.
    for (FlagSpec& f : out) {
      f.gflag = f.name;
      std::replace(f.gflag.begin(), f.gflag.end(), '-', '_');
    }
    return out;
  }();
  return flags;
}

// Joins words with sep between neighbours: {"cloud", "show"} with " " gives "cloud show", and an
// empty list gives an empty string.
std::string Joined(const std::vector<std::string>& words, const char* sep) {
  std::string out;
  // The separator is added only once out is non-empty, so an empty first word also drops the
  // separator in front of the second word.
  for (const auto& w : words) out += (out.empty() ? "" : sep) + w;
  return out;
}

// Formats one flag's help line. The left column is "  --" and the name, plus "=" and the
// placeholder when there is one, followed by the description gflags holds under the underscore
// name.
std::string FlagLine(const FlagSpec& f) {
  std::string left = "  --" + f.name + (f.value.empty() ? "" : "=" + f.value);
  gflags::CommandLineFlagInfo info;
  std::string desc;
  // When no gflags flag of that name is registered, the lookup returns false and the line carries
  // only the padded left column.
  if (gflags::GetCommandLineFlagInfo(f.gflag.c_str(), &info)) desc = info.description;
  // Pads the left column to 28 characters: "  --host=ADDR" has 13 and gets 15 spaces. A left
  // column of 28 or more is kept whole, and the description starts on the next line, indented 28
  // spaces.
  if (left.size() < 28) left += std::string(28 - left.size(), ' ');
  else left += "\n" + std::string(28, ' ');
  return left + desc + "\n";
}

// "  cloud add NAME ...  summary" lines of `cmds`.
std::string CommandList(const std::vector<const Command*>& cmds) {
  // Builds the name-and-summary lines for a list of commands, keeping the order of the list given.
  std::string out;
  for (const Command* c : cmds) {
    // Entries marked kHidden are left out of every listing; FindCommand still finds them, since it
    // does not check the bit.
    if (c->Has(kHidden)) continue;
    std::string left = "  " + c->Name();
    // Same 28-column layout as FlagLine, but an overlong name is followed by two spaces on the
    // same line rather than a line break. "  cloud rediscover" has 18 characters and gets 10
    // spaces.
    if (left.size() < 28) left += std::string(28 - left.size(), ' ');
    else left += "  ";
    out += left + c->summary + "\n";
  }
  return out;
}

}  // namespace

// Returns the table Build made on the first call. Every Command pointer from FindCommand and
// CommandsUnder points into this static vector, which is not changed after it is built.
const std::vector<Command>& Commands() {
  static const std::vector<Command> commands = Build();
  return commands;
}

const std::vector<std::string>& GlobalFlags() {
  // Flags that every command accepts, whatever its own list says (see Takes). Their order here is
  // the order they are printed under "Global flags".
  static const std::vector<std::string> flags = {"host", "admin-port", "token-file", "timeout"};
  return flags;
}

// Accepts either spelling: underscores become dashes first, so "admin_port" and "admin-port" both
// find the admin-port entry. It returns nullptr for an unknown name. MainHelp and CommandHelp
// dereference the result unchecked, so every name in GlobalFlags and in each command's flag list
// must be present in Flags().
const FlagSpec* FindFlag(const std::string& name) {
  std::string dashed = name;
  std::replace(dashed.begin(), dashed.end(), '_', '-');
  for (const FlagSpec& f : Flags()) {
    if (f.name == dashed) return &f;
  }
  return nullptr;
}

// Space-joined path: {"debug", "se", "spawn"} gives "debug se spawn".
std::string Command::Name() const { return Joined(path, " "); }

// Usage line for help; cloud show gives "corvel-cli cloud show CLOUD [--json]".
std::string Command::Usage() const {
  std::string line = "corvel-cli " + Name();
  // A command with an empty synopsis, such as status, gets no stray space before " [--json]".
  if (!synopsis.empty()) line += " " + synopsis;
  // No synopsis string in the table mentions --json; it comes only from the kTakesJson bit, here
  // and in CommandHelp's flag list.
  if (Has(kTakesJson)) line += " [--json]";
  return line;
}

// Tells whether this command accepts a flag. Global flags are always accepted. "json" is accepted
// only with kTakesJson, since it appears in no command's own list. Any other name must be in the
// command's own flags. All comparisons are exact, so the name must come in the dashed spelling.
bool Command::Takes(const std::string& flag) const {
  if (std::find(GlobalFlags().begin(), GlobalFlags().end(), flag) != GlobalFlags().end()) {
    return true;
  }
  if (flag == "json") return Has(kTakesJson);
  return std::find(flags.begin(), flags.end(), flag) != flags.end();
}

// Kind of the positional word at index. The index is clamped to the last entry, so the last kind
// repeats for every later word: for fault inject, index 0 is kFaultApi, 1 is kNone, and 2 or any
// higher index is kFaultStatus.
WordKind Command::ArgKind(size_t index) const {
  // Needed before the clamp: for an empty list, arg_kinds.size() - 1 would wrap round to the
  // largest size_t.
  if (arg_kinds.empty()) return WordKind::kNone;
  return arg_kinds[std::min(index, arg_kinds.size() - 1)];
}

// Returns the command whose path is the longest prefix of words and stores that path's length in
// *used, which must not be null; the words after it are the arguments. For {"cloud", "show",
// "web"} it returns cloud show with *used 2. For {"cloud"}, {"debug", "se"} or an empty list, no
// path matches, so it returns nullptr with *used 0.
const Command* FindCommand(const std::vector<std::string>& words, size_t* used) {
  const Command* best = nullptr;
  *used = 0;
  for (const Command& c : Commands()) {
    // Skips paths longer than the line, and paths no longer than the best match so far, so among
    // equal lengths the earlier entry stays.
    if (c.path.size() > words.size() || c.path.size() <= *used) continue;
    // std::equal reads only c.path.size() words, and the size test above ensures that many exist.
    if (std::equal(c.path.begin(), c.path.end(), words.begin())) {
      best = &c;
      *used = c.path.size();
    }
  }
  return best;
}

// Lists, in table order, the commands whose path starts with prefix and is strictly longer than
// it. A full command path yields nothing, and an empty prefix yields every command. {"se"} yields
// the five se commands but none under debug se, whose paths start with "debug".
std::vector<const Command*> CommandsUnder(const std::vector<std::string>& prefix) {
  std::vector<const Command*> out;
  for (const Command& c : Commands()) {
    // The length test comes first, so std::equal over prefix never reads past the end of c.path.
    if (c.path.size() > prefix.size() &&
        std::equal(prefix.begin(), prefix.end(), c.path.begin())) {
      out.push_back(&c);
    }
  }
  return out;
}

// Top-level help: the general usage, the non-hidden commands in table order, the rules for naming
// clouds and spelling flags, and where the admin token is read from. Then come the global flags
// with their gflags descriptions and the full exit-status table.
std::string MainHelp() {
  std::vector<const Command*> all;
  // Collects pointers to every entry so the whole table can go through the same CommandList as
  // GroupHelp's filtered list.
  for (const Command& c : Commands()) all.push_back(&c);
  std::string out =
      "corvel-cli: the operator's command line over a host's admin port\n\n"
      "Usage:\n"
      "  corvel-cli [--host=ADDR] [--admin-port=N] [--token-file=PATH] [--timeout=S] COMMAND\n"
      "             [ARGS] [FLAGS] [--json]\n\n"
      "Commands:\n" +
      CommandList(all) +
      "\nA cloud is named by its name or uuid: as the argument of the cloud commands, with\n"
      "--cloud=CLOUD everywhere else. Flags are spelled with dashes (--admin-port; the underscore\n"
      "spelling is taken too) and go anywhere on the line; a flag that the command does not take\n"
      "is refused. Every read command takes --json.\n\n"
      "The host serves only holders of its admin token: corvel-cli reads it from --token-file,\n"
      "else from the file $KYV_ADMIN_TOKEN_FILE names, else from var/admin.token (where hearthd\n"
      "started from this directory with its default flags keeps it).\n\nGlobal flags:\n";
  // Prints the global flags in GlobalFlags' order, each through the unchecked FindFlag lookup.
  for (const std::string& name : GlobalFlags()) out += FlagLine(*FindFlag(name));
  out += "\n" + std::string(kExitStatusHelp) +
         "\nRun 'corvel-cli COMMAND --help' for a command's arguments and flags.\n";
  return out;
}

// Help for a word prefix that is not itself a command, such as "cloud" or "vcenter", listing only
// the commands under it. A prefix with nothing under it still gets the heading and an empty list.
std::string GroupHelp(const std::vector<std::string>& prefix) {
  const std::string group = Joined(prefix, " ");
  std::string out = "corvel-cli " + group + ": its commands\n\nCommands:\n" +
                    CommandList(CommandsUnder(prefix)) + "\nRun 'corvel-cli " + group +
                    " COMMAND --help' for a command's arguments and flags.\n";
  // Only the exact prefix {"se"} gets the pointer to debug se, because CommandsUnder({"se"}) never
  // includes those commands.
  if (prefix == std::vector<std::string>{"se"}) {
    out += "The connector's raw SE VM actions, which do not wait, are under 'corvel-cli debug se'.\n";
  }
  return out;
}

// Per-command help: the name and summary, the usage line, and the long help. Then come the
// command's own flags in its list's order, with json last when kTakesJson is set. It ends with the
// global flags and a one-line exit-status summary.
std::string CommandHelp(const Command& cmd) {
  std::string out = "corvel-cli " + cmd.Name() + ": " + cmd.summary + "\n\nUsage:\n  " +
                    cmd.Usage() + "\n\n" + cmd.help + "\n";
  // Works on a copy, so json is added for printing without touching the command's flag list.
  std::vector<std::string> own = cmd.flags;
  if (cmd.Has(kTakesJson)) own.push_back("json");
  // The Flags heading is left out when there is nothing to list, as for cloud delete, which has no
  // flags and no kTakesJson.
  if (!own.empty()) {
    out += "\nFlags:\n";
    for (const std::string& name : own) out += FlagLine(*FindFlag(name));
  }
  out += "\nGlobal flags:\n";
  for (const std::string& name : GlobalFlags()) out += FlagLine(*FindFlag(name));
  // Shortened form of kExitStatusHelp, pointing to the main help for the full table.
  out += "\nExit status: 0 success, 1 failed, 2 usage error, 3 not found, 4 host or vCenter manager\n"
         "unreachable, 5 time-out (corvel-cli --help tells more).\n";
  return out;
}
