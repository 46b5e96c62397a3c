// The process's limit on open descriptors (each TCP connection takes one).
#pragma once

#include <cstdint>
#include <string>

namespace kyv {

// Raises the soft limit on open descriptors to the hard limit (the soft one is often 1024, far
// below what the hard one allows). Returns the soft limit in force afterwards; `*note`, when
// given, says what was done or why not.
uint64_t RaiseDescriptorLimit(std::string* note = nullptr);

}  // namespace kyv
