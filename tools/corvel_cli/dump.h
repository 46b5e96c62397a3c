// corvel-cli's `dump` command: the connector's runtime tables as aligned tables (columns chosen
// for each record type, cut to the terminal's width) or as JSON (whole records, credentials
// cleared), narrowed to a cloud and by field filters.
#pragma once

#include <string>
#include <vector>

#include "tools/corvel_cli/cli_util.h"

// Runs `dump TABLE` (`args` starts with the table); returns the exit status.
int DumpCommand(AdminClient* admin, const std::vector<std::string>& args);

// The help text of `dump`.
const char* DumpHelp();
