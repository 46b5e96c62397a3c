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
    out += (out.empty() ? "" : " ") + v->name() + "(" + std::to_string(v->number()) + ")";
  }
  return out;
}

// Breaks `text` into lines of at most `width` characters, each indented by `indent`.
std::string Wrapped(const std::string& text, size_t width, const std::string& indent) {
  std::string out;
  std::string line;
  size_t start = 0;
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

const std::string& InjectHelp() {
  static const std::string help =
      "fault inject API COUNT [STATUS]\n"
      "  Arms a test fault: the next COUNT checks of API report STATUS (default\n"
      "  SEVM_CREATE_FAILURE). API and STATUS are names (any case) or numbers. Faults below 30,\n"
      "  and 30 and 32, are acted on by the vCenter manager; 30 and above by the connector.\n"
      "  API:\n" +
      Wrapped(ValueNames(FAULT_API_TYPE_descriptor(), 1, 48), 86, "    ") +
      "  STATUS:\n" + Wrapped(ValueNames(VCENTER_MGR_STATUS_descriptor(), 1, 1000), 86, "    ");
  return help;
}

std::string Upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// The value of `e` named (in any case) or numbered `text`; nullptr when none.
const google::protobuf::EnumValueDescriptor* EnumValue(const google::protobuf::EnumDescriptor* e,
                                                       const std::string& text) {
  if (!text.empty() && text.find_first_not_of("0123456789") == std::string::npos && text.size() < 6) {
    return e->FindValueByNumber(std::stoi(text));
  }
  return e->FindValueByName(Upper(text));
}

// Where a fault takes effect, as the connector routes it.
std::string Where(int api) {
  const bool manager = api < DISC_PGNAME_ERR || api == DISC_PGNAME_ERR || api == DISC_DC_ERR;
  const bool connector = api >= DISC_PGNAME_ERR;
  return manager && connector ? "the vCenter manager and the connector"
                              : manager ? "the vCenter manager" : "the connector";
}

int Send(AdminClient* admin, const VIFaultInjection& fault) {
  RPCResponse rsp;
  std::string err;
  if (!CallCliService(admin, "Faultinject", fault, &rsp, FLAGS_timeout, &err)) return Fail(err);
  if (rsp.rpc_status() != 0) return Fail("the connector refused the fault");
  return 0;
}

int Inject(AdminClient* admin, const std::vector<std::string>& args) {
  if (args.size() < 2 || args.size() > 3) {
    return Fail("fault inject needs API, COUNT and maybe STATUS; see corvel-cli fault inject --help");
  }
  const auto* api = EnumValue(FAULT_API_TYPE_descriptor(), args[0]);
  if (api == nullptr || api->number() == INITIAL_VALUE || api->number() == CLEAR_ALL_FAULTS) {
    return Fail("unknown fault API '" + Printable(args[0]) + "'; see corvel-cli fault inject --help" +
                (api != nullptr && api->number() == CLEAR_ALL_FAULTS ? " (or use fault clear)" : ""));
  }
  const std::string& count = args[1];
  if (count.empty() || count.size() > 6 || count.find_first_not_of("0123456789") != std::string::npos) {
    return Fail("COUNT must be a number from 0 to 999999, not '" + Printable(count) + "'");
  }
  const auto* status = args.size() > 2 ? EnumValue(VCENTER_MGR_STATUS_descriptor(), args[2])
                                       : VCENTER_MGR_STATUS_descriptor()->FindValueByNumber(
                                             SEVM_CREATE_FAILURE);
  if (status == nullptr) {
    return Fail("unknown STATUS '" + Printable(args[2]) + "'; see corvel-cli fault inject --help");
  }
  VIFaultInjection fault;
  fault.set_api(static_cast<FAULT_API_TYPE>(api->number()));
  fault.set_count(std::stoi(count));
  fault.set_status(static_cast<VCENTER_MGR_STATUS>(status->number()));
  if (const int rc = Send(admin, fault)) return rc;
  std::cout << "fault " << api->name() << " (" << api->number() << "): the next " << count
            << (fault.count() == 1 ? " check reports " : " checks report ") << status->name() << "; armed in " << Where(api->number())
            << "\n";
  return 0;
}

}  // namespace

const char* FaultHelp(const std::string& sub) {
  if (sub.empty()) {
    return "fault inject|clear: test faults in the connector and the vCenter manager.\n"
           "  fault inject API COUNT [STATUS]   arm a fault for the next COUNT checks\n"
           "  fault clear                       clear every fault on both sides\n"
           "See corvel-cli fault SUBCOMMAND --help.";
  }
  if (sub == "inject") return InjectHelp().c_str();
  if (sub == "clear") {
    return "fault clear\n  Clears every armed fault, in the connector and in the vCenter manager.";
  }
  return nullptr;
}

int FaultCommand(AdminClient* admin, const std::vector<std::string>& args) {
  if (args.empty()) return Fail("fault needs a subcommand; see corvel-cli fault --help");
  if (args[0] == "inject") return Inject(admin, {args.begin() + 1, args.end()});
  if (args[0] != "clear") {
    return Fail("unknown fault subcommand '" + Printable(args[0]) + "'; see corvel-cli fault --help");
  }
  if (args.size() != 1) return Fail("fault clear takes no argument");
  VIFaultInjection fault;
  fault.set_api(CLEAR_ALL_FAULTS);
  fault.set_count(0);
  if (const int rc = Send(admin, fault)) return rc;
  std::cout << "every fault cleared in the connector and the vCenter manager\n";
  return 0;
}
