// corvel-cli's diagnostic commands over the connector's diagnostic service: a cloud's status,
// host resources and host access, port groups (tenant, deletion, the VMs of a subnet).
#pragma once

#include "tools/corvel_cli/cli_util.h"

int RunCloudStatus(Invocation& inv);
int RunHostsResources(Invocation& inv);
int RunHostAccessible(Invocation& inv);
int RunNetworkTenant(Invocation& inv);
int RunNetworkDelete(Invocation& inv);
int RunNetworkVms(Invocation& inv);
