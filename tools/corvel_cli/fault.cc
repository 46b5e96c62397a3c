/*
 * Handles the fault inject and fault clear commands. RunFaultInject reads the API, COUNT and
 * optional STATUS arguments and checks each against its enumeration or range. If the API is one
 * the vCenter manager acts on, it first makes sure the manager is connected, then sends a
 * VIFaultInjection through Send and uses Where to tell where the fault takes effect. RunFaultClear
 * sends CLEAR_ALL_FAULTS and reports whether the manager's faults could be cleared too.
 * FaultNamesHelp builds the name lists for the help text.
 */
#include "tools/corvel_cli/fault.h"

#include <gflags/gflags.h>

#include <cctype>
#include <iostream>
#include <string>

#include "tools/corvel_cli/cli_service.h"

DECLARE_int32(timeout);

namespace {

// The names of an enumeration's values, as a help line.
std::string ValueNames(const google::protobuf::EnumDescriptor* e, int from, int to) {
  std::string out;
  for (int i = 0; i < e->value_count(); ++i) {
    const auto* v = e->value(i);
    if (v->number() < from || v->number() > to) continue;
    // Each value in the inclusive range from..to is written as NAME(number), in the enumeration's
    // declared order, separated by single spaces.
    out += (out.empty() ? "" : " ") + v->name() + "(" + std::to_string(v->number()) + ")";
  }
  return out;
}

// Breaks `text` into lines of at most `width` characters, each indented by `indent`.
std::string Wrapped(const std::string& text, size_t width, const std::string& indent) {
  std::string out;
  std::string line;
  size_t start = 0;
  // Words are split on single spaces, and a word longer than width still gets a line of its own. A
  // line is emitted when a space plus the next word would take it past width.
  while (start < text.size()) {
    size_t end = text.find(' ', start);
    if (end == std::string::npos) end = text.size();
    const std::string word = text.substr(start, end - start);
    if (!line.empty() && line.size() + 1 + word.size() > width) {
      out += indent + line + "\n";
      line.clear();
    }
    line += (line.empty() ? "" : " ") + word;
    start = end + 1;
  }
  return line.empty() ? out : out + indent + line + "\n";
}

std::string Upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// The value of `e` named (in any case) or numbered `text`; nullptr when none.
const google::protobuf::EnumValueDescriptor* EnumValue(const google::protobuf::EnumDescriptor* e,
                                                       const std::string& text) {
  // Text of digits only and at most five long is read as a number, which also keeps stoi from
  // overflowing; anything else is looked up by its upper-cased name.
  if (!text.empty() && text.find_first_not_of("0123456789") == std::string::npos && text.size() < 6) {
    return e->FindValueByNumber(std::stoi(text));
  }
  return e->FindValueByName(Upper(text));
}

// Whether the connector routes a fault to the vCenter manager (below 30, and 30 and 32).
bool ActsInManager(int api) {
  return api < DISC_PGNAME_ERR || api == DISC_PGNAME_ERR || api == DISC_DC_ERR;
}

// Where a fault takes effect, as the connector routes it; the send to the manager is one way.
std::string Where(int api) {
  const bool manager = ActsInManager(api);
  // APIs from DISC_PGNAME_ERR up are armed in the connector. Any of them that ActsInManager also
  // accepts gets the combined wording.
  const bool connector = api >= DISC_PGNAME_ERR;
  return manager && connector ? "armed in the connector and sent to the vCenter manager"
         : manager            ? "sent to the vCenter manager (one way: it does not answer)"
                              : "armed in the connector";
}

int Send(AdminClient* admin, const VIFaultInjection& fault) {
  RPCResponse rsp;
  CliError err;
  if (!CallCliService(admin, "Faultinject", fault, &rsp, FLAGS_timeout, &err)) return Fail(err);
  // A failed call and a nonzero rpc_status both yield a failing exit code; kExitOk tells the
  // caller to go on.
  if (rsp.rpc_status() != 0) return Fail("the connector refused the fault");
  return kExitOk;
}

}  // namespace

std::string FaultNamesHelp() {
  return "API:\n" + Wrapped(ValueNames(FAULT_API_TYPE_descriptor(), 1, 48), 86, "  ") +
         "STATUS:\n" + Wrapped(ValueNames(VCENTER_MGR_STATUS_descriptor(), 1, 1000), 86, "  ");
}

int RunFaultInject(Invocation& inv) {
  const std::vector<std::string>& args = inv.args;
  // args[0] and args[1] are read without a size check, so at least two arguments are a
  // precondition.
  const auto* api = EnumValue(FAULT_API_TYPE_descriptor(), args[0]);
  // INITIAL_VALUE and CLEAR_ALL_FAULTS are real values but not faults to arm; the latter also gets
  // a hint pointing to fault clear.
  if (api == nullptr || api->number() == INITIAL_VALUE || api->number() == CLEAR_ALL_FAULTS) {
    return Fail(CliError(kExitUsage,
                         "unknown fault API '" + args[0] + "'" +
                             (api != nullptr && api->number() == CLEAR_ALL_FAULTS
                                  ? " (use fault clear)"
                                  : "")));
  }
  const std::string& count = args[1];
  // Requiring a nonempty string of at most six digits that is not zero gives the range 1 to
  // 999999; the length limit also keeps stoi within int.
  if (count.empty() || count.size() > 6 || count.find_first_not_of("0123456789") != std::string::npos ||
      std::stoi(count) == 0) {
    return Fail(CliError(kExitUsage, "COUNT must be a number from 1 to 999999, not '" + count +
                                         "' (a count of 0 arms nothing)"));
  }
  // Without a third argument, the status defaults to SEVM_CREATE_FAILURE.
  const auto* status = args.size() > 2 ? EnumValue(VCENTER_MGR_STATUS_descriptor(), args[2])
                                       : VCENTER_MGR_STATUS_descriptor()->FindValueByNumber(
                                             SEVM_CREATE_FAILURE);
  if (status == nullptr) return Fail(CliError(kExitUsage, "unknown STATUS '" + args[2] + "'"));
  // A fault the vCenter manager acts on is sent to it one way: not while it cannot get there.
  CliError err;
  // Only the APIs the manager acts on need its connection; faults the connector alone handles are
  // sent either way.
  if (ActsInManager(api->number()) && !ManagerConnected(inv.admin, &err)) {
    err.text += "; the fault was not armed";
    return Fail(err);
  }
  VIFaultInjection fault;
  fault.set_api(static_cast<FAULT_API_TYPE>(api->number()));
  fault.set_count(std::stoi(count));
  fault.set_status(static_cast<VCENTER_MGR_STATUS>(status->number()));
  if (const int rc = Send(inv.admin, fault)) return rc;
  std::cout << "fault " << api->name() << " (" << api->number() << "): the next " << count
            << (fault.count() == 1 ? " check reports " : " checks report ") << status->name()
            << "; " << Where(api->number()) << "\n";
  return kExitOk;
}

int RunFaultClear(Invocation& inv) {
  CliError link;
  const bool manager = ManagerConnected(inv.admin, &link);
  // Any failure other than an unreachable manager stops before anything is sent. An unreachable
  // manager still lets the connector's faults be cleared, and the command then fails with a
  // message stating both.
  if (!manager && link.code != kExitUnreachable) return Fail(link);
  VIFaultInjection fault;
  fault.set_api(CLEAR_ALL_FAULTS);
  fault.set_count(0);
  if (const int rc = Send(inv.admin, fault)) return rc;
  if (!manager) {
    link.text = "every fault cleared in the connector, but " + link.text +
                ": the vCenter manager's faults were not cleared";
    return Fail(link);
  }
  std::cout << "every fault cleared in the connector; the clearing was sent to the vCenter manager "
               "(one way: it does not answer)\n";
  return kExitOk;
}
