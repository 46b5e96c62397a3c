// corvel-cli's `se` commands: SE VMs driven through the host's SE resource manager (its SE road
// service on the admin port). Each waits for the road's end, shows the step it is at while it
// waits, then prints every step and the outcome.
#pragma once

#include <string>

#include "proto/se_road.pb.h"
#include "tools/corvel_cli/cli_util.h"

int RunSeCapacity(Invocation& inv);
int RunSeDeploy(Invocation& inv);
int RunSeDelete(Invocation& inv);
int RunSePower(Invocation& inv);
int RunSeList(Invocation& inv);

// The SE VMs the datastore holds (of `cloud_uuid` only unless empty); waits `timeout_sec`.
bool ListSes(AdminClient* admin, const std::string& cloud_uuid, int timeout_sec, SeListRsp* out,
             CliError* err);
// The SE VM that `key` names: its uuid as se list shows it, else its unique name. Status 3 when
// none is, 2 when several are named so.
bool ResolveSe(AdminClient* admin, const std::string& key, const std::string& cloud_uuid,
               SeListEntry* out, CliError* err);
