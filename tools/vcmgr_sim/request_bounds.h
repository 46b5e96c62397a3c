// Bounds on what one request to the simulator may carry, so that no request makes it build
// answers or queue notifications far larger than the request itself.
#pragma once

#include <google/protobuf/message.h>

#include <cstddef>
#include <string>

namespace vcmgr_sim {

// Largest request frame the simulator reads (its peer's requests are far smaller; the largest,
// a performance monitor's VM list at vCenter scale, takes a few MiB).
constexpr size_t kMaxRequestFrameBytes = 16u << 20;
// Longest `cloud_uuid`: every uuid answered for a cloud ends with it.
constexpr size_t kMaxCloudUuidBytes = 256;
// Longest text of any other string field of a request.
constexpr size_t kMaxRequestStringBytes = 4096;

// Empty when every string of `request` (nested messages and lists included) is within the
// bounds; otherwise names the first field over its bound.
std::string CheckRequestBounds(const google::protobuf::Message& request);

}  // namespace vcmgr_sim
