/*
 * Counts freed large buffers in a shared atomic tally and returns free heap memory to the system
 * once enough has piled up, through tcmalloc's release when it is linked in and glibc's
 * malloc_trim otherwise.
 */
#include "platform/svc/tcp/memory_release.h"

#include <malloc.h>

#include <atomic>

// Defined by tcmalloc when the process links it; null otherwise.
extern "C" void MallocExtension_ReleaseFreeMemory(void) __attribute__((weak));

namespace kyv {

namespace {
std::atomic<uint64_t> g_releases{0};
std::atomic<size_t> g_freed_since_release{0};
constexpr size_t kCountedBufferBytes = 1u << 20;
}  // namespace

void ReleaseFreeMemory() {
  ++g_releases;
  g_freed_since_release = 0;
  if (MallocExtension_ReleaseFreeMemory != nullptr) {
    MallocExtension_ReleaseFreeMemory();
  } else {
    malloc_trim(0);
  }
}

void NoteFreedBuffer(size_t bytes) {
  if (bytes < kCountedBufferBytes) return;
  // fetch_add returns the tally before this buffer, so `bytes` is added again: with 30 MiB
  // tallied, a 2 MiB buffer reaches 32 MiB and triggers a release.
  if (g_freed_since_release.fetch_add(bytes) + bytes < kReleaseAfterFreedBytes) return;
  g_freed_since_release = 0;
  ReleaseFreeMemory();
}

uint64_t ReleaseFreeMemoryCount() { return g_releases.load(); }

}  // namespace kyv
