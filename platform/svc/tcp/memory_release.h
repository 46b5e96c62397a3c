// Giving memory that the process has freed back to the system.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kyv {

// Asks the allocator in use to return its free memory to the system: tcmalloc's release when
// the process allocates through tcmalloc, glibc's malloc_trim otherwise. It walks the
// allocator's free lists: call it after a large buffer went, not on every call.
void ReleaseFreeMemory();

// Notes that a buffer of `bytes` was freed; once large buffers worth kReleaseAfterFreedBytes
// have been freed since the last release, calls ReleaseFreeMemory. Buffers under 1 MiB are not
// counted: the allocator keeps small blocks for reuse anyway.
void NoteFreedBuffer(size_t bytes);
constexpr size_t kReleaseAfterFreedBytes = 32u << 20;

// Times ReleaseFreeMemory ran in this process.
uint64_t ReleaseFreeMemoryCount();

}  // namespace kyv
