// corvel-cli's `cloud` commands: vCenter clouds over the host's configuration service. The
// cloud is the object here, named by its name or uuid in the first argument.
#pragma once

#include "tools/corvel_cli/cli_util.h"

int RunCloudList(Invocation& inv);
int RunCloudShow(Invocation& inv);
int RunCloudAdd(Invocation& inv);
int RunCloudUpdate(Invocation& inv);
int RunCloudDelete(Invocation& inv);
int RunCloudProgress(Invocation& inv);
int RunCloudRediscover(Invocation& inv);
int RunCloudApic(Invocation& inv);

// True when a vCenter manager's refusal text tells of a connection that failed (vCenter not
// reached) rather than of a login that was refused.
bool IsConnectionFailure(const std::string& text);
