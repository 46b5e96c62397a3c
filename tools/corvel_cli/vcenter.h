// corvel-cli's `vcenter` commands: questions the connector puts to the vCenter manager for the
// operator (folders, datastores, a login check, a datacenter's networks, the manager's
// interested VMs and hosts, performance counters and SE VM creation progress). A failure says
// why: no inventory of the cloud in the connector, vCenter's refusal, no answer in time, or the
// manager not connected (status 4).
#pragma once

#include "tools/corvel_cli/cli_util.h"

int RunVcenterFolders(Invocation& inv);
int RunVcenterDatastores(Invocation& inv);
int RunVcenterLogin(Invocation& inv);
int RunVcenterNetworks(Invocation& inv);
int RunVcenterInterestedVms(Invocation& inv);
int RunVcenterInterestedHosts(Invocation& inv);
int RunVcenterCounters(Invocation& inv);
int RunVcenterSevmProgress(Invocation& inv);

// The failure a diagnostic-service answer with `rpc_status` and `error_message` tells of
// (`what` says what was asked, "the folders of cloud lab"); status 0 when it tells of none.
CliError ManagerAnswerFailure(uint64_t rpc_status, const std::string& error_message,
                              const std::string& what);
