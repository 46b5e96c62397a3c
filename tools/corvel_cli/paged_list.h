// corvel-cli's listings that the host answers a page at a time (the connector's runtime dumps,
// configuration records): every page is fetched in turn and the records put together, so that
// callers see the whole listing as one. On a terminal, a listing that takes more than a second
// shows how many records have come so far on standard error. Records the host left out because
// no answer can carry them are named in a warning; the listing still succeeds.
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "proto/corvel_cli.pb.h"
#include "tools/corvel_cli/cli_service.h"
#include "tools/corvel_cli/cli_util.h"

// Records asked for per page.
constexpr int kCliPageSize = 1000;

// One page of a listing: fetches the page after `token` and sets *next (empty after the last
// page) and *records (how many it held). False with *err set when the call failed.
using PageFetch = std::function<bool(const std::string& token, std::string* next, size_t* records,
                                     CliError* err)>;

// Fetches every page of the listing `what` names ("vms", "Cloud records"). Fails when a page
// fails or the host hands back a token it gave before (a listing that would never end).
bool FetchAllPages(const std::string& what, const PageFetch& fetch, CliError* err);

// Every record of a runtime table, as the connector dumps it (credentials cleared).
bool DumpRuntimeAll(AdminClient* admin, VIDatastoreObject table, VIDatastoreContents* out,
                    CliError* err);

// Every stored record of the type named `type`, as (uuid, JSON text) pairs.
bool ListAllRecordTexts(AdminClient* admin, const std::string& type,
                        std::vector<std::pair<std::string, std::string>>* out, CliError* err);
