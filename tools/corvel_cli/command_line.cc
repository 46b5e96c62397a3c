/*
 * Turns an argv into a run of one command. ParseLine splits words from flags, and Run finds the
 * command, answers help, or reports usage errors with status 2. ApplyFlags then stores flag values
 * in gflags, which must happen before CheckLine reads them back to check argument counts and text,
 * required flags and numeric ranges. Only then is the admin client made, --cloud resolved, the
 * manager checked where the command needs it, and the handler run. RunCommandLine quiets library
 * logging and flushes standard output after the run.
 */
#include "tools/corvel_cli/command_line.h"

#include <gflags/gflags.h>
#include <glog/logging.h>

#include <algorithm>
#include <cstdint>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "tools/corvel_cli/cli_service.h"
#include "tools/corvel_cli/command_table.h"
#include "tools/corvel_cli/completion.h"

DECLARE_string(host);
DECLARE_int32(admin_port);
DECLARE_int32(timeout);

namespace {

bool IsHelp(const std::string& arg) { return arg == "--help" || arg == "-h" || arg == "-help"; }

// A flag whose spec has no value placeholder is a switch; an unknown flag (null spec) is not.
bool IsSwitch(const FlagSpec* spec) { return spec != nullptr && spec->value.empty(); }

// Prints a usage error: the problem, the command's usage and where its help is; status 2.
int UsageError(const std::string& problem, const Command* cmd) {
  std::cerr << "corvel-cli: " << Printable(problem) << "\n";
  if (cmd != nullptr) {
    std::cerr << "Usage: " << cmd->Usage() << "\n"
              << "Run 'corvel-cli " << cmd->Name() << " --help' for more.\n";
  } else {
    std::cerr << "Run 'corvel-cli --help' for the commands.\n";
  }
  return kExitUsage;
}

// The words of a command group that `words` start with ({"debug", "se"}, {"cloud"}), or empty.
std::vector<std::string> GroupOf(const std::vector<std::string>& words) {
  // Grows one word at a time and stops at the first word no command lies under, so "cloud lst"
  // gives {"cloud"} and "nope" gives {}.
  std::vector<std::string> group;
  for (const std::string& w : words) {
    std::vector<std::string> longer = group;
    longer.push_back(w);
    if (CommandsUnder(longer).empty()) break;
    group = std::move(longer);
  }
  return group;
}

std::string Subcommands(const std::vector<std::string>& group) {
  std::vector<std::string> next;
  for (const Command* c : CommandsUnder(group)) {
    // Takes the word after the group from each command, keeping the first-seen order without
    // repeats.
    const std::string& word = c->path[group.size()];
    if (std::find(next.begin(), next.end(), word) == next.end()) next.push_back(word);
  }
  std::string out;
  for (const std::string& w : next) out += (out.empty() ? "" : ", ") + w;
  return out;
}

// Checks the flags given against `cmd` and stores their values; the exit status of a usage
// error, or 0.
int ApplyFlags(const ParsedLine& line, const Command& cmd) {
  // Every flag is checked for being known and taken before any value is stored, so a rejected line
  // changes no flag.
  for (const ParsedLine::Flag& f : line.flags) {
    if (!f.known) return UsageError("unknown flag " + f.typed, &cmd);
    if (!cmd.Takes(f.name)) {
      return UsageError(cmd.Name() + " does not take --" + f.name, &cmd);
    }
  }
  for (const ParsedLine::Flag& f : line.flags) {
    const FlagSpec* spec = FindFlag(f.name);
    // gflags returns an empty string when the value cannot be parsed for the flag's type.
    if (gflags::SetCommandLineOption(spec->gflag.c_str(), f.value.c_str()).empty()) {
      // Placeholders S, N and MB mean integers, so "--timeout=abc" reports "a whole number
      // expected".
      const std::string kind = IsSwitch(spec) ? "true or false" : spec->value == "S" ||
                                       spec->value == "N" || spec->value == "MB"
                                   ? "a whole number"
                                   : "a value";
      return UsageError("bad value '" + f.value + "' for --" + f.name + ": " + kind + " expected",
                        &cmd);
    }
  }
  return 0;
}

// Checks what every command shares: the arguments' number and text, required flags, the
// time-out and the port. The exit status of a usage error, or 0.
int CheckLine(const Command& cmd, const std::vector<std::string>& args) {
  const int n = static_cast<int>(args.size());
  if (n < cmd.min_args) {
    return UsageError(cmd.Name() + (n == 0 ? " needs arguments" : " needs more arguments"), &cmd);
  }
  if (cmd.max_args >= 0 && n > cmd.max_args) {
    return UsageError(cmd.max_args == 0 ? cmd.Name() + " takes no arguments"
                                        : "too many arguments for " + cmd.Name() + ": '" +
                                              args[cmd.max_args] + "'",
                      &cmd);
  }
  for (size_t i = 0; i < args.size(); ++i) {
    // A free-text command's last argument is exempt from the printable-word check.
    if (cmd.Has(kFreeText) && i + 1 == args.size()) break;
    if (!IsPrintableWord(args[i])) {
      return UsageError("argument '" + args[i] + "' is not printable text", &cmd);
    }
  }
  for (const std::string& flag : cmd.required) {
    if (!FlagGiven(FindFlag(flag)->gflag.c_str())) {
      return UsageError(cmd.Name() + " needs --" + flag, &cmd);
    }
  }
  // Numbers each flag may take.
  static const struct {
    const char* flag;
    long long min;
    long long max;
  } kRanges[] = {{"timeout", 1, INT32_MAX},      {"admin-port", 1, 65535},
                 {"wait-timeout", 1, INT32_MAX}, {"step-timeout", 1, 600},
                 {"cpu", 0, INT32_MAX},          {"memory", 0, INT64_MAX},
                 {"max", 0, INT32_MAX}};
  // Ranges are checked on the stored value, so a default counts as well as a given value.
  for (const auto& r : kRanges) {
    if (!cmd.Takes(r.flag)) continue;
    std::string text;
    gflags::GetCommandLineOption(FindFlag(r.flag)->gflag.c_str(), &text);
    const long long v = std::stoll(text);
    if (v >= r.min && v <= r.max) continue;
    // Only ranges with a real upper bound name it: --admin-port 0 gives "must be 1 to 65535", and
    // --timeout 0 gives "must be at least 1".
    const std::string want = r.max == 65535 || r.max == 600
                                 ? " must be " + std::to_string(r.min) + " to " + std::to_string(r.max)
                                 : " must be at least " + std::to_string(r.min);
    return UsageError("--" + std::string(r.flag) + want, &cmd);
  }
  return 0;
}

int Run(const std::vector<std::string>& argv, const AdminConnector& connect) {
  // The completion entry is tested before parsing, so its words are never read as a command.
  if (!argv.empty() && argv[0] == "__complete") {
    return CompleteWords({argv.begin() + 1, argv.end()}, connect);
  }
  const ParsedLine line = ParseLine(argv);
  size_t used = 0;
  const Command* cmd = FindCommand(line.words, &used);
  // Help wins over everything else, including unknown flags and bad arguments.
  if (line.help) {
    const std::vector<std::string> group = GroupOf(line.words);
    if (cmd != nullptr) {
      std::cout << CommandHelp(*cmd);
    } else if (!group.empty()) {
      std::cout << GroupHelp(group);
    } else {
      std::cout << MainHelp();
    }
    return kExitOk;
  }
  if (cmd == nullptr) {
    if (line.words.empty()) return UsageError("no command", nullptr);
    const std::vector<std::string> group = GroupOf(line.words);
    if (group.empty()) return UsageError("unknown command '" + line.words[0] + "'", nullptr);
    const std::string name = group[0] + (group.size() > 1 ? " " + group[1] : "");
    // "cloud" alone lists the subcommands as missing; "cloud lst" names 'lst' as unknown.
    if (group.size() == line.words.size()) {
      return UsageError(name + " needs a command: " + Subcommands(group) + " (see corvel-cli " +
                            name + " --help)",
                        nullptr);
    }
    return UsageError("unknown " + name + " command '" + line.words[group.size()] + "': " +
                          Subcommands(group) + " (see corvel-cli " + name + " --help)",
                      nullptr);
  }
  // A missing flag value is reported only after the command is known, so its usage is shown too.
  if (!line.error.empty()) return UsageError(line.error, cmd);
  if (int rc = ApplyFlags(line, *cmd)) return rc;
  Invocation inv;
  inv.command = cmd;
  // The handler's arguments are the words after the command's own words.
  inv.args.assign(line.words.begin() + static_cast<long>(used), line.words.end());
  if (int rc = CheckLine(*cmd, inv.args)) return rc;
  inv.connect = connect;
  inv.host = FLAGS_host;
  inv.port = FLAGS_admin_port;
  // The client lives until Run returns; handlers get only the raw pointer through inv.admin.
  const std::unique_ptr<AdminClient> client = connect(inv.host, inv.port);
  inv.admin = client.get();
  // A cloud that does not exist is told before anything else is asked.
  if (CliError err; !CloudFlag(inv.admin, &inv.cloud, &err)) return Fail(err);
  if (cmd->Has(kNeedsManager)) {
    CliError err;
    if (!ManagerConnected(inv.admin, &err)) {
      // "nothing was sent" is added only when the host could not be reached.
      err.text += err.code == kExitUnreachable ? "; nothing was sent" : "";
      return Fail(err);
    }
  }
  const int status = cmd->run(inv);
  // A handler that returns the usage status gets the usage lines appended here.
  if (status == kExitUsage) {
    std::cerr << "Usage: " << cmd->Usage() << "\n"
              << "Run 'corvel-cli " << cmd->Name() << " --help' for more.\n";
  }
  return status;
}

}  // namespace

ParsedLine ParseLine(const std::vector<std::string>& args) {
  ParsedLine line;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // "--" ends flag parsing, and every later argument is a word.
    if (arg == "--") {
      line.words.insert(line.words.end(), args.begin() + static_cast<long>(i) + 1, args.end());
      break;
    }
    if (IsHelp(arg)) {
      line.help = true;
      continue;
    }
    // A lone "-" is a word; "-x" is a flag with one dash.
    if (arg.size() < 2 || arg[0] != '-') {
      line.words.push_back(arg);
      continue;
    }
    const size_t dashes = arg[1] == '-' ? 2 : 1;
    const size_t eq = arg.find('=');
    ParsedLine::Flag f;
    f.typed = arg.substr(0, eq);
    // For "--timeout=30", dashes is 2 and eq is 9, so the name is "timeout" and the value is "30".
    const std::string name = arg.substr(dashes, eq == std::string::npos ? eq : eq - dashes);
    const FlagSpec* spec = FindFlag(name);
    f.known = spec != nullptr;
    // Known flags take the spec's name, so later lookups use one spelling.
    f.name = f.known ? spec->name : name;
    if (eq != std::string::npos) {
      f.value = arg.substr(eq + 1);
    } else if (IsSwitch(spec) || !f.known) {
      f.value = "true";
    } else if (i + 1 < args.size()) {
      f.value = args[++i];
    } else if (line.error.empty()) {
      line.error = "--" + f.name + " needs a value";
    }
    line.flags.push_back(std::move(f));
  }
  return line;
}

int RunCommandLine(int argc, char** argv, const AdminConnector& connect) {
  // Library log lines stay quiet: every failure is told in the command's own words.
  FLAGS_logtostderr = true;
  FLAGS_minloglevel = google::GLOG_ERROR;
  // The guard keeps repeated runs in one process from initializing glog twice.
  if (!google::IsGoogleLoggingInitialized()) google::InitGoogleLogging(argv[0]);
  OutputGuard guard;
  const int status = Run({argv + 1, argv + argc}, connect);
  // Flushed so everything written is out before the status returns.
  std::cout.flush();
  return status;
}
