// The one time format of the service's answers and listings: UTC, RFC 3339 to whole
// seconds with the suffix Z ("2024-03-05T14:07:09Z"). Stateless; thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace parcelry {

// Seconds since the Unix epoch (fractions already dropped) as "YYYY-MM-DDTHH:MM:SSZ".
std::string FormatRFC3339(int64_t unixSeconds);

// A wall-clock time, truncated to the whole second.
std::string FormatRFC3339(std::chrono::system_clock::time_point when);

}  // namespace parcelry
