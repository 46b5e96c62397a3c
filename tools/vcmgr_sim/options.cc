/*
 * Turns the arguments of vcmgr-sim into an Options value and renders the --help text, both driven
 * by one static table of flags. Each table entry pairs a flag name and value hint with a setter
 * closure built by IntFlag, BoolFlag or TextFlag, or written inline. ParseOptions finds the entry
 * by name, takes the value from "--name=value", from the next argument, or as "true" for a flag
 * with no value hint, and hands it to the setter, which writes into a local Options. Only after
 * every argument parses and the cross-flag checks pass is the result copied to the caller.
 * UsageText walks the same table, in the same order, to print the flags.
 */
#include "tools/vcmgr_sim/options.h"

#include <algorithm>
#include <functional>
#include <sstream>

namespace vcmgr_sim {

namespace {

// One flag: its name, what its value looks like ("" for a boolean), its help line, and how it
// is stored (false with a message for a bad value).
struct Flag {
  // Matched against the text between "--" and the first '='.
  const char* name;
  // An empty hint makes the flag boolean: ParseOptions then supplies "true" when no '=' is given,
  // and UsageText prints no "=VALUE" after the name.
  const char* value;
  const char* help;
  // The setter's message does not name the flag; ParseOptions prefixes "--name " unless the
  // message already starts with "--".
  std::function<bool(const std::string&, Options*, std::string*)> set;
};

// Accepts an optional leading '-' followed by decimal digits only, so "+5", " 5" and "0x10" all
// fail. The length cap limits the value built by the loop to at most twelve characters before the
// range check. For example, "12ab" fails in the loop, "-" alone fails on the empty digit check,
// and "70000" with max 65535 fails the range check.
bool ParseInt(const std::string& text, long min, long max, long* out) {
  if (text.empty() || text.size() > 12) return false;
  size_t i = text[0] == '-' ? 1 : 0;
  if (i == text.size()) return false;
  long v = 0;
  for (; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    v = v * 10 + (text[i] - '0');
  }
  if (text[0] == '-') v = -v;
  if (v < min || v > max) return false;
  *out = v;
  return true;
}

// A setter for an integer field within [min, max].
std::function<bool(const std::string&, Options*, std::string*)> IntFlag(int Options::*field, long min, long max) {
  // The pointer-to-member lets one helper serve every int field; the cast to int relies on [min,
  // max] fitting in int, as every range in the table does.
  return [field, min, max](const std::string& v, Options* o, std::string* err) {
    long n = 0;
    if (!ParseInt(v, min, max, &n)) {
      *err = "needs a whole number from " + std::to_string(min) + " to " + std::to_string(max) + ", not '" + v + "'";
      return false;
    }
    o->*field = static_cast<int>(n);
    return true;
  };
}

std::function<bool(const std::string&, Options*, std::string*)> BoolFlag(bool Options::*field) {
  return [field](const std::string& v, Options* o, std::string* err) {
    // Case-sensitive, so "True" or "yes" is refused; a bare "--no_answer" reaches here as "true"
    // from ParseOptions.
    if (v == "true" || v == "1") {
      o->*field = true;
    } else if (v == "false" || v == "0") {
      o->*field = false;
    } else {
      *err = "takes true or false, not '" + v + "'";
      return false;
    }
    return true;
  };
}

std::function<bool(const std::string&, Options*, std::string*)> TextFlag(std::string Options::*field,
                                                                         bool allow_empty) {
  // allow_empty decides whether "--name=" is accepted; every use in the table passes false.
  return [field, allow_empty](const std::string& v, Options* o, std::string* err) {
    if (v.empty() && !allow_empty) {
      *err = "needs a value";
      return false;
    }
    o->*field = v;
    return true;
  };
}

// API:COUNT[:STATUS] with enum value names (or numbers) of FAULT_API_TYPE and
// VCENTER_MGR_STATUS.
bool ParseFault(const std::string& text, std::vector<VIFaultInjection>* out, std::string* err) {
  std::vector<std::string> parts;
  std::stringstream in(text);
  // getline yields no trailing empty part, so "RESYNC_ERROR:1:" splits into two parts and is
  // accepted with no status, while "RESYNC_ERROR" gives one part and is refused.
  for (std::string part; std::getline(in, part, ':');) parts.push_back(part);
  FAULT_API_TYPE api;
  long count = 0;
  if (parts.size() < 2 || parts.size() > 3 || !FAULT_API_TYPE_Parse(parts[0], &api) ||
      !ParseInt(parts[1], 0, 1000000, &count)) {
    *err = "needs API:COUNT[:STATUS] with a fault name such as RESYNC_ERROR, not '" + text + "'";
    return false;
  }
  VIFaultInjection fault;
  fault.set_api(api);
  fault.set_count(static_cast<int>(count));
  // With no third part the status stays unset on the fault.
  if (parts.size() == 3) {
    VCENTER_MGR_STATUS status;
    if (!VCENTER_MGR_STATUS_Parse(parts[2], &status)) {
      *err = "has an unknown status '" + parts[2] + "'";
      return false;
    }
    fault.set_status(status);
  }
  out->push_back(fault);
  return true;
}

const std::vector<Flag>& Flags() {
  // Built once on first call; this order is the order of the flags in --help, and ParseOptions
  // searches it linearly.
  static const std::vector<Flag> flags = {
      {"port", "N", "TCP port to serve on, on 127.0.0.1 (0 picks a free one). Default 5007.",
       IntFlag(&Options::port, 0, 65535)},
      {"inventory", "PATH",
       "Inventory file (JSON) to serve: one datacenter of the vCenter it names. Repeat for several "
       "datacenters and vCenters. SIGUSR1 reads every file again and reports the differences.",
       [](const std::string& v, Options* o, std::string* err) {
         if (v.empty()) {
           *err = "needs a value";
           return false;
         }
         // Repeatable: each occurrence appends, whereas other flags overwrite, so the last one
         // given wins.
         o->inventory_paths.push_back(v);
         return true;
       }},
      {"generate", "SIZES",
       "Serve a generated inventory instead: hosts=N,clusters=N,vms=N,pgs=N,nics=N,seed=N, any subset "
       "(defaults 4, one per 32 hosts, 10, 4, 1, 1).",
       [](const std::string& v, Options* o, std::string* err) {
         // Set before the sizes parse, so "--generate=" with nothing after it still selects
         // generation, with every size at its default.
         o->generate = true;
         return ParseGenerateSizes(v, &o->generate_sizes, err);
       }},
      {"notify_host", "HOST", "Host of the connector's notification port. Default 127.0.0.1.",
       TextFlag(&Options::notify_host, false)},
      {"notify_port", "N", "The connector's notification port. Default 5008.", IntFlag(&Options::notify_port, 1, 65535)},
      {"batch_size", "N", "Objects per resynchronisation batch. Default 500.", IntFlag(&Options::batch_size, 1, 100000)},
      {"notify_window", "N", "Notification calls awaiting their answer at most. Default 8.",
       IntFlag(&Options::notify_window, 1, 1024)},
      {"latency_ms", "N", "Delay before each call is served, in milliseconds. Default 0.",
       IntFlag(&Options::latency_ms, 0, 3600000)},
      {"drop_after", "N",
       "Close the connection after every N calls served; the next call is lost (0: never). Default 0.",
       IntFlag(&Options::drop_after, 0, 1000000000)},
      {"no_answer", "", "Serve calls but never send their answers.", BoolFlag(&Options::no_answer)},
      {"vcenter_url", "URL", "Replace the inventory's vCenter address (empty: accept any). A single inventory only.",
       [](const std::string& v, Options* o, std::string*) {
         // Records that the flag was given separately from its value, so "--vcenter_url=" (empty,
         // meaning accept any address) differs from the flag's absence.
         o->set_vcenter_url = true;
         o->vcenter_url = v;
         return true;
       }},
      {"vcenter_user", "NAME", "Replace the inventory's vCenter user name. A single inventory only.", TextFlag(&Options::vcenter_user, false)},
      {"vcenter_password", "TEXT", "Replace the inventory's vCenter password. A single inventory only.",
       TextFlag(&Options::vcenter_password, false)},
      {"print_stats", "", "Print the inventory's object counts and the time taken to build it.",
       BoolFlag(&Options::print_stats)},
      {"dry_run", "", "Build and check the inventory, print its statistics, and exit without serving.",
       BoolFlag(&Options::dry_run)},
      {"dump_inventory", "PATH", "Write the inventory as JSON to PATH (e.g. a generated one). A single inventory only.",
       TextFlag(&Options::dump_inventory, false)},
      {"fault", "API:COUNT[:STATUS]",
       "Arm a fault before serving, as InjectFault does (e.g. RESYNC_ERROR:1 or "
       "CREATE_SE:2:SEVM_CREATE_FAILURE). May be given more than once.",
       [](const std::string& v, Options* o, std::string* err) {
         // Each --fault appends one armed fault, kept in command-line order.
         return ParseFault(v, &o->faults, err);
       }},
      {"v", "N", "Verbose log level (log lines go to stderr). Default 0.", IntFlag(&Options::verbosity, 0, 9)},
  };
  return flags;
}

}  // namespace

ParseResult ParseOptions(const std::vector<std::string>& args, Options* out, std::string* error) {
  // Parsed into a local copy starting from the defaults; *out is written only on success, so a
  // failed parse leaves the caller's Options unchanged.
  Options opts;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // Returns before any cross-flag check, so "--port=1 --help" gives kHelp with neither
    // --inventory nor --generate.
    if (arg == "--help" || arg == "-h" || arg == "-help") return ParseResult::kHelp;
    // Requires "--" plus at least one character: "-x", "--" and bare words are refused here.
    if (arg.size() < 3 || arg.compare(0, 2, "--") != 0) {
      *error = "unexpected argument '" + arg + "'";
      return ParseResult::kError;
    }
    const size_t eq = arg.find('=');
    // The first '=' splits name from value: "--generate=hosts=7" gives name "generate" and value
    // "hosts=7".
    const std::string name = arg.substr(2, eq == std::string::npos ? std::string::npos : eq - 2);
    const Flag* flag = nullptr;
    for (const Flag& f : Flags()) {
      if (name == f.name) flag = &f;
    }
    if (!flag) {
      *error = "unknown flag --" + name;
      return ParseResult::kError;
    }
    std::string value;
    if (eq != std::string::npos) {
      value = arg.substr(eq + 1);
    } else if (*flag->value == '\0') {
      value = "true";
    } else if (i + 1 < args.size()) {
      // Takes the next argument whatever it looks like: "--notify_host --port=1" sets the host to
      // "--port=1".
      value = args[++i];
    } else {
      *error = "--" + name + " needs a value";
      return ParseResult::kError;
    }
    std::string why;
    if (!flag->set(value, &opts, &why)) {
      // The generator's messages already name their flag.
      *error = why.compare(0, 2, "--") == 0 ? why : "--" + name + " " + why;
      return ParseResult::kError;
    }
  }
  // Both given and neither given compare equal here: generate true with a path, or generate false
  // with no path.
  if (opts.generate == !opts.inventory_paths.empty()) {
    *error = opts.generate ? "give --inventory or --generate, not both"
                           : "give --inventory=PATH or --generate=SIZES (see --help)";
    return ParseResult::kError;
  }
  // These flags are checked only against several inventories; with --generate or a single
  // --inventory they are allowed.
  if (opts.inventory_paths.size() > 1) {
    // Each file has its own account; these would blur which vCenter is which.
    const char* single = opts.set_vcenter_url            ? "--vcenter_url"
                         : !opts.vcenter_user.empty()     ? "--vcenter_user"
                         : !opts.vcenter_password.empty() ? "--vcenter_password"
                         : !opts.dump_inventory.empty()   ? "--dump_inventory"
                                                          : nullptr;
    if (single) {
      *error = std::string(single) + " needs a single --inventory (each file names its own vCenter)";
      return ParseResult::kError;
    }
  }
  *out = opts;
  return ParseResult::kRun;
}

std::string UsageText() {
  std::ostringstream out;
  out << "Usage: vcmgr-sim (--inventory=PATH... | --generate=SIZES) [flags]\n\n"
         "Simulates the vCenter manager: serves vCenterMgrService on a TCP port from an inventory,\n"
         "sends VM, resource and connection notifications to the connector's notification port,\n"
         "and acts on SE VM requests and injected faults. Prints \"vcmgr-sim ready port=N\" once\n"
         "listening; exits 0 on SIGINT or SIGTERM; SIGUSR1 reloads every --inventory file; SIGUSR2\n"
         "closes every connection (service port and notification link) as a network failure would.\n\n"
         "Flags:\n";
  const size_t indent = 26, width = 100;
  for (const Flag& f : Flags()) {
    std::string line = std::string("  --") + f.name + (*f.value ? std::string("=") + f.value : "");
    // Pads the flag to column 26, or to one space past a longer flag: "
    // --fault=API:COUNT[:STATUS]" is 28 characters and is padded to 29.
    line.resize(std::max(line.size() + 1, indent), ' ');
    // Word-wrap the help text into the column.
    std::istringstream words(f.help);
    std::string word;
    bool first = true;
    while (words >> word) {
      // The first word on a line is always placed, even past the width, so an overlong word cannot
      // cause an endless wrap.
      if (!first && line.size() + 1 + word.size() > width) {
        out << line << "\n";
        // Continuation lines start blank up to the help column.
        line = std::string(indent, ' ');
        first = true;
      }
      line += (first ? "" : " ") + word;
      first = false;
    }
    out << line << "\n";
  }
  out << "  --help                  This text.\n";
  return out.str();
}

}  // namespace vcmgr_sim
