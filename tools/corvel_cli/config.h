// corvel-cli's `status` and `config` commands: the host's identity and its configuration
// records, named by their message type.
#pragma once

#include "tools/corvel_cli/cli_util.h"

int RunStatus(Invocation& inv);
int RunConfigPut(Invocation& inv);
int RunConfigGet(Invocation& inv);
int RunConfigList(Invocation& inv);
int RunConfigDelete(Invocation& inv);

// The record types the host serves, for completion.
const std::vector<std::string>& RecordTypes();
