// Giving memory that the process has freed back to the system.
#pragma once

#include <cstdint>

namespace kyv {

// Asks the allocator in use to return its free memory to the system: tcmalloc's release when
// the process allocates through tcmalloc, glibc's malloc_trim otherwise. It walks the
// allocator's free lists: call it after a large buffer went, not on every call.
void ReleaseFreeMemory();

// Times ReleaseFreeMemory ran in this process.
uint64_t ReleaseFreeMemoryCount();

}  // namespace kyv
