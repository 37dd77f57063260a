#include "util/timefmt.h"

#include <ctime>

#include <fmt/format.h>

namespace parcelry {

std::string FormatRFC3339(int64_t unixSeconds) {
  std::time_t t = static_cast<std::time_t>(unixSeconds);
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  return fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec);
}

std::string FormatRFC3339(std::chrono::system_clock::time_point when) {
  // floor, not truncation toward zero, so that times before 1970 keep their second.
  auto seconds = std::chrono::floor<std::chrono::seconds>(when.time_since_epoch()).count();
  return FormatRFC3339(static_cast<int64_t>(seconds));
}

}  // namespace parcelry
