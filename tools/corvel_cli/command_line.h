// corvel-cli's command line: the words and flags are checked against the command table, the help
// a --help asks for is printed, and the command runs. Kept apart from main() so that the whole
// command line can be run in a test against a stand-in for the host's admin port.
#pragma once

#include <string>
#include <vector>

#include "tools/corvel_cli/cli_util.h"

// One command line taken apart: its words (the command's words and arguments, in order), its
// flags as given, and whether help was asked for.
struct ParsedLine {
  struct Flag {
    std::string typed;  // as written, without the value: "--admin_port"
    std::string name;   // canonical (dashed), or the typed name when no flag has it
    std::string value;
    bool known = false;
  };
  std::vector<std::string> words;
  std::vector<Flag> flags;
  bool help = false;
  // The first problem met (a flag without its value), or empty.
  std::string error;
};

// Splits `args` (argv without the program's name): "--name=value", "--name value" (a value is
// taken from the next word unless the flag is a switch), "-h"/"--help", and after "--" only
// words. A switch given alone is "true".
ParsedLine ParseLine(const std::vector<std::string>& args);

// Runs corvel-cli with `argv` (argv[0] the program) through the clients that `connect` makes.
// Returns the exit status (see cli_error.h); answers go to standard output, failures to
// standard error, and nothing printed carries a raw control character.
int RunCommandLine(int argc, char** argv, const AdminConnector& connect);
