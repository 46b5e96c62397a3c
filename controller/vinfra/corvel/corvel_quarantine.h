// The quarantine start time of a host record: UTC in the compact ISO form YYYYMMDDTHHMMSS,
// followed by "." and six digits of microseconds when the fraction is not zero.
#pragma once

#include <cstdint>
#include <string>

// `micros` (since the epoch) as a quarantine start time.
std::string CorvelQuarantineTimestamp(int64_t micros);
// Reads a quarantine start time (a fraction of 1 to 6 digits is accepted) into *micros. False,
// with *micros untouched, for any other text.
bool CorvelParseQuarantineTimestamp(const std::string& text, int64_t* micros);
