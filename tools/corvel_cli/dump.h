// corvel-cli's `dump` command: the connector's runtime tables as aligned tables (columns chosen
// for each record type, cut to the terminal's width) or as JSON (whole records, credentials
// cleared), narrowed to a cloud and by field filters.
#pragma once

#include <string>
#include <vector>

#include "tools/corvel_cli/cli_util.h"

// `dump TABLE`.
int RunDump(Invocation& inv);

// The tables, for help ("vcenters, datacenters, ...") and completion.
std::string DumpTableList();
std::vector<std::string> DumpTableNames();
