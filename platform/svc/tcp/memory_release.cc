#include "platform/svc/tcp/memory_release.h"

#include <malloc.h>

#include <atomic>

// Defined by tcmalloc when the process links it; null otherwise.
extern "C" void MallocExtension_ReleaseFreeMemory(void) __attribute__((weak));

namespace kyv {

namespace {
std::atomic<uint64_t> g_releases{0};
}  // namespace

void ReleaseFreeMemory() {
  ++g_releases;
  if (MallocExtension_ReleaseFreeMemory != nullptr) {
    MallocExtension_ReleaseFreeMemory();
  } else {
    malloc_trim(0);
  }
}

uint64_t ReleaseFreeMemoryCount() { return g_releases.load(); }

}  // namespace kyv
