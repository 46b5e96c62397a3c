// corvel-cli's `cloud` commands: vCenter clouds over the host's configuration service.
#pragma once

#include <string>
#include <vector>

#include "tools/corvel_cli/cli_util.h"

// Runs `cloud SUBCOMMAND ARGS...` (`args` starts with the subcommand); returns the exit status.
int CloudCommand(AdminClient* admin, const std::vector<std::string>& args);

// The help text of `cloud` (sub empty) or of `cloud SUB`; nullptr for an unknown subcommand.
const char* CloudHelp(const std::string& sub);
