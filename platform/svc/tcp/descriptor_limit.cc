/*
 * Raises the process's soft limit on open descriptors as far as the hard limit lets it and reports
 * what happened. When the hard limit is unlimited, the target is read from the kernel instead.
 * Every path returns the soft limit then in force and fills `note` when one is given.
 */
#include "platform/svc/tcp/descriptor_limit.h"

#include <sys/resource.h>

#include <cerrno>
#include <cstring>
#include <fstream>

namespace kyv {

namespace {

// The kernel's ceiling on a process's descriptors, for a hard limit of "unlimited".
rlim_t KernelCeiling() {
  std::ifstream in("/proc/sys/fs/nr_open");
  rlim_t n = 0;
  if (in >> n && n > 0) return n;
  // Used when the file cannot be read or holds 0: 1u << 20 is 1,048,576 descriptors.
  return 1u << 20;
}

}  // namespace

uint64_t RaiseDescriptorLimit(std::string* note) {
  struct rlimit limit {};
  // 0 is returned only here, when the limit cannot even be read.
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) {
    if (note != nullptr) {
      *note = std::string("cannot read the descriptor limit: ") + strerror(errno);
    }
    return 0;
  }
  const rlim_t was = limit.rlim_cur;
  // An unlimited hard limit is swapped for the kernel's ceiling, so the soft limit asked for is a
  // finite number.
  const rlim_t target = limit.rlim_max == RLIM_INFINITY ? KernelCeiling() : limit.rlim_max;
  // Nothing changes when the soft limit is already unlimited or already at the target. For
  // example, soft 1024 and hard 524288 is raised to 524288.
  if (was != RLIM_INFINITY && was < target) {
    struct rlimit raised = limit;
    raised.rlim_cur = target;
    if (setrlimit(RLIMIT_NOFILE, &raised) != 0) {
      if (note != nullptr) {
        *note = "descriptor limit " + std::to_string(was) + " kept, cannot raise it to " +
                std::to_string(target) + ": " + strerror(errno);
      }
      return was;
    }
    if (note != nullptr) {
      *note = "descriptor limit raised from " + std::to_string(was) + " to " +
              std::to_string(target);
    }
    return target;
  }
  if (note != nullptr) *note = "descriptor limit " + std::to_string(was) + " (the hard limit)";
  return was;
}

}  // namespace kyv
