// corvel-cli's diagnostic commands over the connector's diagnostic service: host resources and
// host access, a cloud's status, network deletion and the VMs of a subnet, and the SE VM actions
// sent straight to the connector.
#pragma once

#include <string>
#include <vector>

#include "tools/corvel_cli/cli_util.h"

// `hosts resources CLOUD`, `host accessible HOST`; `args` starts after the command word.
int HostsCommand(AdminClient* admin, const std::vector<std::string>& args);
int HostCommand(AdminClient* admin, const std::vector<std::string>& args);
// `cloud status CLOUD`; `args` starts after "status".
int CloudStatusCommand(AdminClient* admin, const std::vector<std::string>& args);
// `network delete CLOUD NETWORK`, `network vms SUBNET`; `args` starts with the subcommand.
int NetworkDiagCommand(AdminClient* admin, const std::vector<std::string>& args);
// `se spawn|setmgmtip|modifymgmtip|remove|setvnic ...`; `args` starts with the subcommand.
int SeActionCommand(AdminClient* admin, const std::vector<std::string>& args);

// Help texts by "COMMAND SUBCOMMAND" ("hosts resources", "cloud status", "se spawn", ...) or
// "COMMAND" for the diagnostic commands' own words ("hosts", "host"); nullptr when unknown.
const char* DiagHelp(const std::string& words);
// The subcommands of `se` that are diagnostic actions.
bool IsSeAction(const std::string& sub);
