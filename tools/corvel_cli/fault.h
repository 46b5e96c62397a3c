// corvel-cli's `fault` commands: arm a test fault in the connector and the vCenter manager, or
// clear them all.
#pragma once

#include <string>
#include <vector>

#include "tools/corvel_cli/cli_util.h"

// Runs `fault inject|clear ...` (`args` starts with the subcommand); returns the exit status.
int FaultCommand(AdminClient* admin, const std::vector<std::string>& args);

// The help text of `fault` (sub empty) or of `fault SUB`; nullptr for an unknown one.
const char* FaultHelp(const std::string& sub);
