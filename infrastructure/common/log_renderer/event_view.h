// How an event reads to an operator: its description (the text the log indexer writes) and the
// cloud it is about. Shared by corvel-cli's events and the HTTP API's.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "proto/log.pb.h"

namespace kyv::infra::log {

// The event's own description, else the indexer's text for it, else its object's type and uuid.
std::string EventDescription(const EventLog& event);

// The index in `clouds` ((uuid, name) pairs) of the cloud `event` is about, -1 when none: the
// event's object is the cloud; else a field of its details names the cloud (cloud_uuid, cloud,
// cloud_name, or vcenter, the key of the cloud's vCenter record, which is the cloud's uuid);
// else its object or a related object is a runtime record of the cloud ("<reference>-<cloud
// uuid>", the longest such cloud uuid).
int EventCloud(const EventLog& event, const std::vector<std::pair<std::string, std::string>>& clouds);

}  // namespace kyv::infra::log
