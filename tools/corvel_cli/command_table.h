// corvel-cli's commands in one table: their words, arguments, flags, help and handler. The
// command line is checked against it, --help is printed from it and shell completion offers
// what it lists, so that the three never disagree.
#pragma once

#include <string>
#include <vector>

#include "tools/corvel_cli/cli_util.h"

// What a word on the command line names, for completion.
enum class WordKind {
  kNone,
  kCloud,        // a configured cloud (name), asked of a live host
  kDumpTable,    // a runtime table of `dump`
  kRecordType,   // a configuration or runtime record type
  kOnOff,        // on or off
  kFaultApi,     // a fault API name
  kFaultStatus,  // a fault status name
  kShell,        // bash or zsh
  kEventType,    // an event kind
  kFile,         // a file name (left to the shell)
};

// Properties of a command.
enum CommandTrait : unsigned {
  kTakesJson = 1u << 0,     // --json prints the answer as JSON
  kNeedsManager = 1u << 1,  // asks the vCenter manager: refused at once while it is not connected
  kHidden = 1u << 2,        // not listed in the help
  kNoHost = 1u << 3,        // runs without asking a host
  kFreeText = 1u << 4,      // its last argument may span lines (inline JSON)
};

using Handler = int (*)(Invocation& inv);

struct Command {
  std::vector<std::string> path;  // the command's words: {"cloud", "add"}
  std::string synopsis;           // what follows the words in the usage line
  int min_args;                   // positional arguments after the words
  int max_args;                   // -1: no limit
  std::vector<std::string> flags;     // the flags it takes besides the global ones (no "--")
  std::vector<std::string> required;  // flags it cannot go without
  unsigned traits;
  std::string summary;  // one line, for lists
  std::string help;     // paragraphs, for --help
  Handler run;
  std::vector<WordKind> arg_kinds;  // per argument; the last one repeats

  bool Has(CommandTrait t) const { return (traits & t) != 0; }
  // "cloud add".
  std::string Name() const;
  // "corvel-cli cloud add NAME --url=ADDR ...".
  std::string Usage() const;
  // True when it takes `flag` (global flags and --json where it applies included).
  bool Takes(const std::string& flag) const;
  // What argument `index` names.
  WordKind ArgKind(size_t index) const;
};

// A flag of any command: its canonical (dashed) name, the placeholder of its value ("" for a
// switch) and what its value names.
struct FlagSpec {
  std::string name;
  std::string value;
  WordKind kind;
  std::string gflag;  // the name it is stored under (dashes as underscores)
};

// Every command, in the order of the help.
const std::vector<Command>& Commands();
// The flags every command takes.
const std::vector<std::string>& GlobalFlags();
// The flag spelled `name` (dashes or underscores, without "--"), or nullptr.
const FlagSpec* FindFlag(const std::string& name);

// The command whose words start `words`, the longest such; *used is how many words it took.
// nullptr when none does.
const Command* FindCommand(const std::vector<std::string>& words, size_t* used);
// The commands under the words `prefix` (a group such as {"cloud"} or {"debug", "se"}).
std::vector<const Command*> CommandsUnder(const std::vector<std::string>& prefix);

// Help texts: of the whole program, of a group of commands, of one command.
std::string MainHelp();
std::string GroupHelp(const std::vector<std::string>& prefix);
std::string CommandHelp(const Command& cmd);
