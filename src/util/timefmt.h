// Time stamps in the form the JSON bodies use: UTC, RFC 3339 to whole seconds with the
// suffix Z ("2024-03-05T14:07:09Z").
#pragma once

#include <ctime>
#include <string>

namespace parcelry {

inline std::string FormatRFC3339UTC(std::time_t seconds) {
  std::tm tm{};
  ::gmtime_r(&seconds, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

}  // namespace parcelry
