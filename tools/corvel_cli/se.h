// corvel-cli's `se` commands: SE VMs driven through the host's SE resource manager (its SE road
// service on the admin port), printing each step and the outcome.
#pragma once

#include <string>
#include <vector>

#include "tools/corvel_cli/cli_util.h"

// Runs `se SUBCOMMAND ARGS...` (`args` starts with the subcommand) over `admin`; returns the exit
// status.
int SeCommand(AdminClient* admin, const std::vector<std::string>& args);

// The help text of `se` (sub empty) or of `se SUB`; nullptr for an unknown subcommand.
const char* SeHelp(const std::string& sub);
