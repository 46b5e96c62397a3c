// corvel-cli's command line: the flags, the help texts and the routing of a command to its
// subcommands. Kept apart from main() so that the whole command line can be run in a test
// against a stand-in for the host's admin port.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "tools/corvel_cli/cli_util.h"

// The usage text that --help prints above the flags; main() hands it to gflags once.
extern const char kCorvelCliUsage[];

// Makes the client of the admin port at host:port; it connects on its first call.
using AdminConnector =
    std::function<std::unique_ptr<AdminClient>(const std::string& host, int port)>;

// Runs corvel-cli with `argv` (argv[0] the program): reads the flags (gflags: an unknown flag or
// a bad value prints its error and exits 1), prints the help a --help asks for (the whole usage
// exits 0), checks the common flags, then runs the command through the client that `connect`
// makes. Returns the exit status; answers go to standard output, failures to standard error.
int RunCommandLine(int argc, char** argv, const AdminConnector& connect);
