// The process logger: one JSON record per event, one line each, on one file descriptor
// (standard error in the service). Records below the minimum level are dropped, the
// rest pass per-message sampling and are written with a single write(2) under a lock,
// so concurrent records never interleave and nothing is buffered. Thread-safe; built
// once by the entry and passed by reference to every component that logs.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <source_location>
#include <string>
#include <string_view>
#include <variant>

#include "util/error.h"
#include "util/mutex.h"

namespace parcelry::log {

enum class Level { kDebug = 0, kInfo = 1, kWarn = 2, kError = 3 };

// One typed field of a record: a string, a signed 64-bit integer, or an error written as
// its message text.
struct Field {
  std::string key;
  std::variant<std::string, int64_t, Error> value;
};

inline Field String(std::string key, std::string value) { return {std::move(key), std::move(value)}; }
inline Field Int(std::string key, int64_t value) { return {std::move(key), value}; }
// The error under the key "error".
inline Field Err(const Error& err) { return {"error", err}; }
inline Field NamedErr(std::string key, const Error& err) { return {std::move(key), err}; }

// Wall-clock time source; tests inject a fixed or stepping clock.
using Clock = std::function<std::chrono::system_clock::time_point()>;

class Logger {
 public:
  // Writes to `fd` (not owned) records at `minLevel` and above.
  Logger(Level minLevel, int fd, Clock clock = nullptr);
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  void Info(std::string_view msg, std::initializer_list<Field> fields = {},
            std::source_location loc = std::source_location::current());
  void Warn(std::string_view msg, std::initializer_list<Field> fields = {},
            std::source_location loc = std::source_location::current());
  void Error(std::string_view msg, std::initializer_list<Field> fields = {},
             std::source_location loc = std::source_location::current());
  void Log(Level level, std::string_view msg, std::initializer_list<Field> fields, std::source_location loc);
  // Log, for the failure of a transfer whose client went away: the same record, but one
  // at error level is reported to telemetry as the client's doing, not as a fault of
  // the service (telemetry::Sink::ErrorRecord).
  void LogClientGone(Level level, std::string_view msg, std::initializer_list<Field> fields, std::source_location loc);
  // An info record that sampling never drops: for events an operator counts one by one
  // (each evicted archive), which come in bursts that sampling would thin out.
  void InfoUnsampled(std::string_view msg, std::initializer_list<Field> fields = {},
                     std::source_location loc = std::source_location::current());

  // Flushes the output (fsync is not attempted on pipes and terminals); errors ignored.
  void Sync();

 private:
  struct Counter {
    std::atomic<int64_t> resetAt{0};  // window end, nanoseconds since the epoch
    std::atomic<uint64_t> count{0};
  };
  static constexpr size_t kCounters = 4096;

  bool sampled(Level level, std::string_view msg, int64_t nowNanos);
  // Writes one record. `entry` is the return address of the public function that was
  // called: an error record's stack starts at that frame.
  // `clientGone`: the record is of a failure the client caused by leaving (LogClientGone).
  void write(Level level, std::string_view msg, std::initializer_list<Field> fields, std::source_location loc,
             const void* entry, bool sample = true, bool clientGone = false);

  Level minLevel_;
  int fd_;
  Clock clock_;
  Mutex writeMu_;                        // one record's write(2) calls at a time
  std::unique_ptr<Counter[]> counters_;  // kCounters per level
};

// The level a configured text selects: lower-cased, "debug", "warn"/"warning", "error";
// anything else (including "info", "" and unknown words) is info.
Level ParseLevel(std::string_view text);

// The service's logger on standard error, or the error that prevented building it.
[[nodiscard]] Result<std::unique_ptr<Logger>> buildLogger(std::string_view level);

}  // namespace parcelry::log
