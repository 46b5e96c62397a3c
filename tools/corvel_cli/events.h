// corvel-cli's `events` command: the events the host raised, one line each (time, kind, cloud,
// description), filtered by kind, cloud and time, and followed as they come.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "proto/log.pb.h"
#include "tools/corvel_cli/cli_service.h"

int RunEvents(Invocation& inv);

// The time --since names, in seconds since the epoch: a duration back from `now_sec` ("90s",
// "10m", "2h", "1d", or several: "1h30m") or a UTC time ("2026-01-31T12:00:00Z", the "Z" may be
// left out, or a date). False with *err set when it is neither.
bool ParseSince(const std::string& text, int64_t now_sec, int64_t* since_sec, std::string* err);

// The cloud an event belongs to, among `clouds`: its object when that is a cloud, else a cloud
// that its details name (a cloud_uuid, cloud, cloud_name or vcenter field), else the cloud whose uuid ends the uuid
// of its object or of a related object. nullptr when none.
const CloudRef* EventCloud(const EventLog& event, const std::vector<CloudRef>& clouds);

// The event's description: its own, else the one the event log indexer writes for it, else its
// object ("CLOUD cloud-lab").
std::string EventDescription(const EventLog& event);

// Seconds since the epoch of an event's report_timestamp, and the UTC time they name.
int64_t EventSeconds(const EventLog& event);
std::string UtcTime(int64_t seconds);
