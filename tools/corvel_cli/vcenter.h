// corvel-cli's `vcenter` commands: questions the connector puts to the vCenter manager for the
// operator (folders, datastores, a login check, a datacenter's networks, the manager's
// interested VMs and hosts, performance counters and SE VM creation progress).
#pragma once

#include <string>
#include <vector>

#include "tools/corvel_cli/cli_util.h"

// Runs `vcenter SUBCOMMAND ARGS...` (`args` starts with the subcommand); returns the exit status.
int VcenterCommand(AdminClient* admin, const std::vector<std::string>& args);

// The help text of `vcenter` (sub empty) or of `vcenter SUB`; nullptr for an unknown one.
const char* VcenterHelp(const std::string& sub);
