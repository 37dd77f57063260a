#include "log/logger.h"

#include <backtrace.h>
#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <boost/core/demangle.hpp>
#include <boost/stacktrace/stacktrace.hpp>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <span>
#include <unordered_map>

#include "util/json.h"
#include "util/mutex.h"
#include "util/telemetry.h"
#include "util/thread_annotations.h"

namespace parcelry::log {

namespace {

constexpr uint64_t kSampleFirst = 100;          // records written per counter and window
constexpr uint64_t kSampleThereafter = 100;     // then every 100th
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

// Names return addresses of this process: function, source file and line. One
// libbacktrace state serves every thread, created on first use and never freed
// (libbacktrace cannot free one): a state reads the binary's debug information on its
// first lookup, tens of MiB and a sizeable fraction of a CPU second, so a state per
// thread would cost that again on every connection that logs an error. The names of
// the addresses seen are kept, since a few call sites write nearly all error records;
// at most kCachedFrames of them, so memory stays bounded whatever the stacks. Thread-safe:
// lookups hold mu_.
class Symbolizer {
 public:
  // The process's one instance. It is never destroyed: threads still logging while the
  // process exits must not find it gone.
  static Symbolizer& Instance() {
    static auto* instance = new Symbolizer();
    return *instance;
  }

  // Appends `frames`, one per two lines ("function\n\tfile:line"), "??" for
  // an unknown part; frames with neither a name nor a file are left out.
  void AppendFrames(std::string& out, std::span<const boost::stacktrace::frame> frames) {
    MutexLock lock(mu_);
    for (const auto& frame : frames) {
      const Frame& info = describe(reinterpret_cast<uintptr_t>(frame.address()));
      if (info.function.empty() && info.file.empty()) continue;
      if (!out.empty()) out += '\n';
      out += info.function.empty() ? "??" : info.function;
      out += "\n\t";
      if (info.file.empty()) {
        out += "??";
      } else {
        out += info.file;
        out += ':';
        out += std::to_string(info.line);
      }
    }
  }

 private:
  struct Frame {
    std::string function;  // demangled; empty when unknown
    std::string file;      // empty when unknown
    size_t line = 0;
  };
  // Distinct return addresses remembered; the whole table is dropped when it is full.
  static constexpr size_t kCachedFrames = 4096;

  // Callbacks of libbacktrace. A lookup of an inlined call reports the inlined functions
  // first and the function they were inlined into last; the last report wins, as it
  // names the frame that is really on the stack.
  static int onLine(void* data, uintptr_t, const char* file, int line, const char* function) {
    auto* frame = static_cast<Frame*>(data);
    if (file) frame->file = file;
    if (function) frame->function = function;
    frame->line = static_cast<size_t>(line);
    return 0;
  }
  static void onSymbol(void* data, uintptr_t, const char* symbol, uintptr_t, uintptr_t) {
    if (symbol) static_cast<Frame*>(data)->function = symbol;
  }
  // A failed lookup (no debug information, an address outside every loaded object)
  // leaves the parts it did not find empty; the layout prints them as "??".
  static void onError(void*, const char*, int) {}

  // The name of the frame at `pc`, looked up once. The function is the dynamic symbol
  // when there is one (shared libraries), else the symbol table's or the debug
  // information's name; the file and line come from the debug information.
  const Frame& describe(uintptr_t pc) REQUIRES(mu_) {
    if (auto it = cache_.find(pc); it != cache_.end()) return it->second;
    if (cache_.size() >= kCachedFrames) cache_.clear();
    Frame frame;
    Dl_info dl;
    // dladdr takes the code address as a pointer; the cast is the point.
    // NOLINTNEXTLINE(performance-no-int-to-ptr)
    const bool dynamic = ::dladdr(reinterpret_cast<void*>(pc), &dl) != 0 && dl.dli_sname != nullptr;
    if (!stateTried_) {
      stateTried_ = true;
      // Null: libbacktrace finds the executable itself (/proc/self/exe).
      state_ = ::backtrace_create_state(nullptr, /*threaded=*/1, onError, nullptr);
    }
    if (state_ != nullptr) {
      ::backtrace_pcinfo(state_, pc, onLine, onError, &frame);
      if (!dynamic) ::backtrace_syminfo(state_, pc, onSymbol, onError, &frame);
    }
    if (dynamic) frame.function = dl.dli_sname;
    if (!frame.function.empty()) frame.function = boost::core::demangle(frame.function.c_str());
    return cache_.emplace(pc, std::move(frame)).first->second;
  }

  Mutex mu_;
  bool stateTried_ GUARDED_BY(mu_) = false;
  ::backtrace_state* state_ GUARDED_BY(mu_) = nullptr;
  std::unordered_map<uintptr_t, Frame> cache_ GUARDED_BY(mu_);
};

// The calling thread's stack from `entry` on, one frame per two lines
// ("function\n\tfile:line"): `entry` is the address a public Logger function returns to,
// so the logger's own frames are left out whatever the compiler inlined. When `entry`
// is not among the collected frames, the whole stack is kept rather than guessed at.
std::string stackTrace(const void* entry) {
  // At most this many frames from the entry on; the logger's own frames, below it, are
  // collected as well.
  constexpr size_t kMaxFrames = 64;
  constexpr size_t kOwnFrames = 8;
  // Collecting the return addresses is cheap; naming them is the symbolizer's.
  boost::stacktrace::stacktrace trace(0, kMaxFrames + kOwnFrames);
  std::span<const boost::stacktrace::frame> frames = trace.as_vector();
  for (size_t i = 0; i < frames.size(); ++i) {
    if (frames[i].address() == entry) {
      frames = frames.subspan(i);
      break;
    }
  }
  std::string out;
  Symbolizer::Instance().AppendFrames(out, frames.first(std::min(frames.size(), kMaxFrames)));
  return out;
}

// The record's time as a time stamp with nanoseconds and the time since the start of
// the process, for the plain-text fallback when a record cannot be written.
std::string plainTime(std::chrono::system_clock::time_point when) {
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(when.time_since_epoch()).count();
  auto seconds = static_cast<std::time_t>(nanos / 1'000'000'000);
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
  write(Level::kInfo, msg, fields, loc, __builtin_return_address(0));
}

void Logger::Warn(std::string_view msg, std::initializer_list<Field> fields, std::source_location loc) {
  write(Level::kWarn, msg, fields, loc, __builtin_return_address(0));
}

void Logger::Error(std::string_view msg, std::initializer_list<Field> fields, std::source_location loc) {
  write(Level::kError, msg, fields, loc, __builtin_return_address(0));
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
  write(level, msg, fields, loc, __builtin_return_address(0));
}

void Logger::LogClientGone(Level level, std::string_view msg, std::initializer_list<Field> fields,
                           std::source_location loc) {
  write(level, msg, fields, loc, __builtin_return_address(0), true, true);
}

void Logger::InfoUnsampled(std::string_view msg, std::initializer_list<Field> fields, std::source_location loc) {
  write(Level::kInfo, msg, fields, loc, __builtin_return_address(0), false);
}

void Logger::write(Level level, std::string_view msg, std::initializer_list<Field> fields, std::source_location loc,
                   const void* entry, bool sample, bool clientGone) {
  if (level < minLevel_) return;
  const auto now = clock_();
  const int64_t nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  if (sample && !sampled(level, msg, nanos)) return;

  std::string record;
  record.reserve(256);
  record += R"({"level":")";
  record += levelName(level);
  record += R"(","ts":)";
  json::AppendDouble(record, static_cast<double>(nanos) / 1e9);
  record += R"(,"caller":")";
  appendCaller(record, loc);
  record += R"(","msg":)";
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
    json::AppendString(record, stackTrace(entry), json::Escaping::kLog);
    if (auto* sink = telemetry::Current()) sink->ErrorRecord(clientGone);
  }
  record += "}\n";

  MutexLock lock(writeMu_);
  const char* data = record.data();
  size_t left = record.size();
  while (left > 0) {
    ssize_t n = ::write(fd_, data, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      std::string text = Error::FromErrno(n < 0 ? errno : EIO).Message();
      std::string line = plainTime(now) + " write error: write " +
                         (fd_ == 2 ? "/dev/stderr" : "fd " + std::to_string(fd_)) + ": " + text + "\n";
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
