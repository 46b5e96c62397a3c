// corvel-cli's `fault` commands: arm a test fault in the connector or the vCenter manager, or
// clear them all.
#pragma once

#include <string>

#include "tools/corvel_cli/cli_util.h"

int RunFaultInject(Invocation& inv);
int RunFaultClear(Invocation& inv);

// The fault API and STATUS names, for the help.
std::string FaultNamesHelp();
