#include "log/logger.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <regex>
#include <thread>

#include "support/log_capture.h"
#include "util/unique_fd.h"

namespace parcelry::log {
namespace {

using testing::LogCapture;

// A clock fixed at 2024-03-05T14:07:09.25Z, movable by tests. Records made at that time
// carry ts 1709647629.2499998: the nanosecond count divided by 1e9 as a double.
struct FakeClock {
  std::chrono::system_clock::time_point now{std::chrono::nanoseconds(1709647629250000000)};
  Clock clock() {
    return [this] { return now; };
  }
};

TEST(LoggerTest, ParseLevel) {
  struct Case {
    const char* input;
    Level want;
  } cases[] = {
      {"debug", Level::kDebug},  {"DEBUG", Level::kDebug}, {"info", Level::kInfo},  {"warn", Level::kWarn},
      {"Warning", Level::kWarn}, {"ERROR", Level::kError}, {"fatal", Level::kInfo}, {"trace", Level::kInfo},
      {" debug", Level::kInfo},  {"", Level::kInfo},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(ParseLevel(c.input), c.want);
  }
}

TEST(LoggerTest, RecordBytesPerLevel) {
  FakeClock clock;
  LogCapture capture(Level::kDebug, clock.clock());
  auto& logger = capture.logger();
  const int line = __LINE__ + 1;
  logger.Info("upload completed", {String("cache_key", "k"), Int("size_bytes", 42), Err(Error::New("boom"))});
  logger.Warn("missing API key", {String("remote_addr", "127.0.0.1:5")});
  logger.Log(Level::kDebug, "debug record", {}, std::source_location::current());
  logger.Error("server failed to start", {Err(Error::New("listen tcp :1: bind: permission denied"))});

  auto lines = capture.Lines();
  ASSERT_EQ(lines.size(), 4u);
  const std::string caller = "log/logger_test.cpp:" + std::to_string(line);
  EXPECT_EQ(lines[0], R"({"level":"info","ts":1709647629.2499998,"caller":")" + caller +
                          R"(","msg":"upload completed","cache_key":"k","size_bytes":42,"error":"boom"})");
  EXPECT_EQ(lines[1], R"({"level":"warn","ts":1709647629.2499998,"caller":"log/logger_test.cpp:)" +
                          std::to_string(line + 1) + R"(","msg":"missing API key","remote_addr":"127.0.0.1:5"})");
  EXPECT_NE(lines[2].find(R"("level":"debug")"), std::string::npos);

  // An error record carries the stack as its last member, and it names this test.
  auto record = nlohmann::json::parse(lines[3]);
  std::vector<std::string> keys;
  for (auto it = record.begin(); it != record.end(); ++it) keys.push_back(it.key());
  // nlohmann sorts keys; check presence here and the order on the raw text.
  EXPECT_EQ(record["level"], "error");
  EXPECT_EQ(record["error"], "listen tcp :1: bind: permission denied");
  ASSERT_TRUE(record.contains("stacktrace"));
  EXPECT_NE(record["stacktrace"].get<std::string>().find("RecordBytesPerLevel"), std::string::npos);
  EXPECT_NE(lines[3].find(R"("error":"listen tcp :1: bind: permission denied","stacktrace":")"), std::string::npos);
  EXPECT_EQ(lines[3].back(), '}');
  EXPECT_EQ(lines[1].find("stacktrace"), std::string::npos);
}

TEST(LoggerTest, MinimumLevelDropsLowerRecords) {
  LogCapture capture(Level::kWarn);
  capture.logger().Info("dropped");
  capture.logger().Warn("kept");
  capture.logger().Error("kept too");
  auto lines = capture.Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find(R"("msg":"kept")"), std::string::npos);
}

TEST(LoggerTest, EscapingKeepsOneRecordPerLine) {
  FakeClock clock;
  LogCapture capture(Level::kInfo, clock.clock());
  capture.logger().Info("line\nbreak", {String("value", std::string("a\"b\\c\r\t\x01<&>\xff\xe4\xb8\xad", 15))});
  auto lines = capture.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(R"("msg":"line\nbreak","value":"a\"b\\c\r\t\u0001<&>\ufffd)"
                          "\xe4\xb8\xad\"}"),
            std::string::npos)
      << lines[0];
}

TEST(LoggerTest, SamplingPerMessageWithinOneSecond) {
  FakeClock clock;
  LogCapture capture(Level::kInfo, clock.clock());
  auto& logger = capture.logger();
  for (int i = 1; i <= 150; ++i) logger.Info("same", {Int("i", i)});
  logger.Info("other message");
  EXPECT_EQ(capture.Lines().size(), 101u);
  for (int i = 151; i <= 200; ++i) logger.Info("same", {Int("i", i)});
  auto lines = capture.Lines();
  ASSERT_EQ(lines.size(), 102u);
  EXPECT_NE(lines[99].find(R"("i":100})"), std::string::npos);
  EXPECT_NE(lines[101].find(R"("i":200})"), std::string::npos);
  // Another level has counters of its own.
  logger.Warn("same");
  EXPECT_EQ(capture.Lines().size(), 103u);

  // A new window starts exactly one second after the first record.
  clock.now += std::chrono::seconds(1);
  logger.Info("same", {Int("i", 1)});
  EXPECT_EQ(capture.Lines().size(), 104u);

  // Records meant to be counted one by one pass whatever the window holds, and do not
  // use up the sampled records' budget.
  for (int i = 0; i < 300; ++i) logger.InfoUnsampled("same", {Int("i", i)});
  EXPECT_EQ(capture.Lines().size(), 404u);
  logger.Info("same");
  EXPECT_EQ(capture.Lines().size(), 405u);
}

TEST(LoggerTest, ConcurrentRecordsNeverInterleave) {
  LogCapture capture(Level::kInfo);
  std::vector<std::jthread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i)
        capture.logger().Info("thread " + std::to_string(t), {String("pad", std::string(500, 'x'))});
    });
  }
  threads.clear();
  auto lines = capture.Lines();
  ASSERT_EQ(lines.size(), 200u);
  for (const auto& line : lines) EXPECT_TRUE(nlohmann::json::accept(line)) << line;
}

// Writes an error record through Log from a frame of its own, which the record's stack
// must start with.
[[gnu::noinline]] void failInWorker(Logger& logger, int worker) {
  logger.Log(Level::kError, "worker " + std::to_string(worker) + " failed", {}, std::source_location::current());
}

size_t openDescriptors() {
  return static_cast<size_t>(
      std::distance(std::filesystem::directory_iterator("/proc/self/fd"), std::filesystem::directory_iterator()));
}

// The service runs each connection on a thread of its own: error records from many
// short-lived threads all carry their stack, starting at the caller of the logger, and
// naming them does not hold on to a descriptor per thread.
TEST(LoggerTest, ErrorRecordsFromManyThreads) {
  LogCapture capture(Level::kInfo);
  failInWorker(capture.logger(), -1);  // the first record pays for reading the binary once
  const size_t descriptorsBefore = openDescriptors();

  constexpr int kThreads = 200;
  std::vector<std::jthread> threads;
  for (int t = 0; t < kThreads; ++t) threads.emplace_back([&, t] { failInWorker(capture.logger(), t); });
  threads.clear();

  EXPECT_LE(openDescriptors(), descriptorsBefore);
  // Each worker's message is its own, so sampling keeps every record.
  auto lines = capture.Lines();
  ASSERT_EQ(lines.size(), kThreads + 1u);
  for (const auto& line : lines) {
    SCOPED_TRACE(line.substr(0, 80));
    auto record = nlohmann::json::parse(line);
    ASSERT_TRUE(record.contains("stacktrace"));
    EXPECT_TRUE(
        record["stacktrace"].get<std::string>().starts_with("parcelry::log::(anonymous namespace)::failInWorker("));
  }
}

// What `run` writes to standard error (file descriptor 2) while it runs.
std::string standardErrorOf(const std::function<void()>& run) {
  UniqueFd capture(::memfd_create("stderr", MFD_CLOEXEC));
  UniqueFd saved(::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 0));
  EXPECT_TRUE(capture && saved);
  EXPECT_GE(::dup2(capture.get(), STDERR_FILENO), 0);
  run();
  EXPECT_GE(::dup2(saved.get(), STDERR_FILENO), 0);
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::pread(capture.get(), buf, sizeof buf, static_cast<off_t>(out.size()))) > 0) out.append(buf, n);
  return out;
}

// A record that cannot be written is dropped: the failure is told on standard error as
// one plain line (time, descriptor, reason) per record, and the logger goes on.
TEST(LoggerTest, WriteFailureIsReportedOnStandardErrorAndIgnored) {
  struct Case {
    const char* name;
    const char* device;
    int flags;
    std::string reason;
  } cases[] = {
      {"device full", "/dev/full", O_WRONLY, "no space left on device"},
      {"not open for writing", "/dev/null", O_RDONLY, "bad file descriptor"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UniqueFd out(::open(c.device, c.flags | O_CLOEXEC));
    ASSERT_TRUE(out);
    FakeClock clock;
    Logger logger(Level::kInfo, out.get(), clock.clock());
    const std::string reported = standardErrorOf([&] {
      logger.Info("first");
      clock.now += std::chrono::seconds(1);
      logger.Warn("second");
    });
    // The time as the clock gives it, then the time since the process started.
    const std::string where = R"( \+0000 UTC m=\+[0-9]+\.[0-9]{9} write error: write fd )" + std::to_string(out.get()) +
                              ": " + c.reason + "\n";
    EXPECT_TRUE(
        std::regex_match(reported, std::regex("2024-03-05 14:07:09\\.25" + where + "2024-03-05 14:07:10\\.25" + where)))
        << reported;
  }
}

}  // namespace
}  // namespace parcelry::log
