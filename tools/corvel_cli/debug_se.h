// corvel-cli's `debug se` commands: the connector's raw SE VM actions (spawn, setmgmtip,
// modifymgmtip, remove, setvnic), handed straight to it for diagnostics. They do not wait: the
// connector takes the action at once and its outcome reaches only its events and the SE
// resource manager, which the command says how to follow.
#pragma once

#include "tools/corvel_cli/cli_util.h"

int RunDebugSeSpawn(Invocation& inv);
int RunDebugSeSetMgmtIp(Invocation& inv);
int RunDebugSeModifyMgmtIp(Invocation& inv);
int RunDebugSeRemove(Invocation& inv);
int RunDebugSeSetVnic(Invocation& inv);
