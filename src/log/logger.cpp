#include "log/logger.h"

#include <unistd.h>

#define BOOST_STACKTRACE_USE_BACKTRACE
#include <boost/stacktrace.hpp>

#include <cerrno>
#include <cstdio>
#include <ctime>

#include "util/json.h"

namespace parcelry::log {

namespace {

constexpr uint64_t kSampleFirst = 100;       // records written per counter and window
constexpr uint64_t kSampleThereafter = 100;  // then every 100th
constexpr int64_t kSampleTick = 1'000'000'000;  // window length, nanoseconds

const std::chrono::steady_clock::time_point kProcessStart = std::chrono::steady_clock::now();

const char* levelName(Level level) {
  switch (level) {
    case Level::kDebug: return "debug";
    case Level::kInfo: return "info";
    case Level::kWarn: return "warn";
    case Level::kError: return "error";
  }
  return "info";
}

uint32_t fnv32a(std::string_view text) {
  uint32_t hash = 2166136261u;
  for (unsigned char c : text) {
    hash ^= c;
    hash *= 16777619u;
  }
  return hash;
}

// "dir/file.cpp:42": the last directory and the file name of the source file.
void appendCaller(std::string& out, const std::source_location& loc) {
  std::string_view path = loc.file_name();
  size_t slash = path.rfind('/');
  if (slash != std::string_view::npos && slash > 0) {
    size_t prev = path.rfind('/', slash - 1);
    path.remove_prefix(prev == std::string_view::npos ? 0 : prev + 1);
  }
  out += path;
  out += ':';
  out += std::to_string(loc.line());
}

// The calling thread's stack, one frame per two lines ("function\n\tfile:line"), without
// the logger's own frames.
std::string stackTrace() {
  // Skip this function and Logger::Log.
  boost::stacktrace::stacktrace trace(2, 64);
  std::string out;
  for (const auto& frame : trace) {
    std::string name = frame.name();
    std::string file = frame.source_file();
    if (name.empty() && file.empty()) continue;
    if (!out.empty()) out += '\n';
    out += name.empty() ? "??" : name;
    out += "\n\t";
    if (file.empty()) {
      out += "??";
    } else {
      out += file;
      out += ':';
      out += std::to_string(frame.source_line());
    }
  }
  return out;
}

// The record's time as a time stamp with nanoseconds and the time since the start of
// the process, for the plain-text fallback when a record cannot be written.
std::string plainTime(std::chrono::system_clock::time_point when) {
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(when.time_since_epoch()).count();
  std::time_t seconds = static_cast<std::time_t>(nanos / 1'000'000'000);
  std::tm tm{};
  ::gmtime_r(&seconds, &tm);
  char buf[96];
  size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  std::string out(buf, n);
  if (long frac = static_cast<long>(nanos % 1'000'000'000); frac != 0) {
    std::snprintf(buf, sizeof buf, ".%09ld", frac);
    std::string digits(buf);
    while (digits.back() == '0') digits.pop_back();
    out += digits;
  }
  out += " +0000 UTC";
  double sinceStart = std::chrono::duration<double>(std::chrono::steady_clock::now() - kProcessStart).count();
  std::snprintf(buf, sizeof buf, " m=+%.9f", sinceStart);
  out += buf;
  return out;
}

}  // namespace

Level ParseLevel(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower == "debug") return Level::kDebug;
  if (lower == "warn" || lower == "warning") return Level::kWarn;
  if (lower == "error") return Level::kError;
  return Level::kInfo;
}

Logger::Logger(Level minLevel, int fd, Clock clock)
    : minLevel_(minLevel),
      fd_(fd),
      clock_(clock ? std::move(clock) : Clock([] { return std::chrono::system_clock::now(); })),
      counters_(new Counter[kCounters * 4]) {}

void Logger::Info(std::string_view msg, std::initializer_list<Field> fields, std::source_location loc) {
  Log(Level::kInfo, msg, fields, loc);
}

void Logger::Warn(std::string_view msg, std::initializer_list<Field> fields, std::source_location loc) {
  Log(Level::kWarn, msg, fields, loc);
}

void Logger::Error(std::string_view msg, std::initializer_list<Field> fields, std::source_location loc) {
  Log(Level::kError, msg, fields, loc);
}

bool Logger::sampled(Level level, std::string_view msg, int64_t nowNanos) {
  Counter& counter = counters_[static_cast<size_t>(level) * kCounters + (fnv32a(msg) % kCounters)];
  uint64_t n;
  int64_t resetAt = counter.resetAt.load();
  if (resetAt > nowNanos) {
    n = counter.count.fetch_add(1) + 1;
  } else {
    counter.count.store(1);
    // Another thread may have opened the window first; then it reset the count too and
    // this record is counted in that window.
    n = counter.resetAt.compare_exchange_strong(resetAt, nowNanos + kSampleTick) ? 1 : counter.count.fetch_add(1) + 1;
  }
  return n <= kSampleFirst || (n - kSampleFirst) % kSampleThereafter == 0;
}

void Logger::Log(Level level, std::string_view msg, std::initializer_list<Field> fields, std::source_location loc) {
  if (level < minLevel_) return;
  const auto now = clock_();
  const int64_t nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  if (!sampled(level, msg, nanos)) return;

  std::string record;
  record.reserve(256);
  record += "{\"level\":\"";
  record += levelName(level);
  record += "\",\"ts\":";
  json::AppendDouble(record, static_cast<double>(nanos) / 1e9);
  record += ",\"caller\":\"";
  appendCaller(record, loc);
  record += "\",\"msg\":";
  json::AppendString(record, msg, json::Escaping::kLog);
  for (const Field& field : fields) {
    record += ',';
    json::AppendString(record, field.key, json::Escaping::kLog);
    record += ':';
    if (const auto* s = std::get_if<std::string>(&field.value)) {
      json::AppendString(record, *s, json::Escaping::kLog);
    } else if (const auto* i = std::get_if<int64_t>(&field.value)) {
      record += std::to_string(*i);
    } else {
      json::AppendString(record, std::get<parcelry::Error>(field.value).Message(), json::Escaping::kLog);
    }
  }
  if (level >= Level::kError) {
    record += ",\"stacktrace\":";
    json::AppendString(record, stackTrace(), json::Escaping::kLog);
  }
  record += "}\n";

  std::lock_guard lock(writeMu_);
  const char* data = record.data();
  size_t left = record.size();
  while (left > 0) {
    ssize_t n = ::write(fd_, data, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      std::string text = Error::FromErrno(n < 0 ? errno : EIO).Message();
      std::string line = plainTime(now) + " write error: write " + (fd_ == 2 ? "/dev/stderr" : "fd " + std::to_string(fd_)) +
                         ": " + text + "\n";
      [[maybe_unused]] ssize_t ignored = ::write(STDERR_FILENO, line.data(), line.size());
      return;
    }
    data += n;
    left -= static_cast<size_t>(n);
  }
}

void Logger::Sync() { ::fsync(fd_); }

Result<std::unique_ptr<Logger>> buildLogger(std::string_view level) {
  if (::fcntl(STDERR_FILENO, F_GETFD) < 0) return Fail(Wrap("open stderr", Error::FromErrno(errno)));
  return std::make_unique<Logger>(ParseLevel(level), STDERR_FILENO);
}

}  // namespace parcelry::log
