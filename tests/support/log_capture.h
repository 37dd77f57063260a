// A Logger whose records go to an in-memory file, for tests that check log output.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "log/logger.h"
#include "util/unique_fd.h"

namespace parcelry::testing {

class LogCapture {
 public:
  explicit LogCapture(log::Level level = log::Level::kInfo, log::Clock clock = nullptr)
      : fd_(::memfd_create("log", MFD_CLOEXEC)), logger_(level, fd_.get(), std::move(clock)) {}

  log::Logger& logger() { return logger_; }

  // Everything written so far.
  std::string Text() const {
    std::string out;
    char buf[8192];
    off_t offset = 0;
    ssize_t n;
    while ((n = ::pread(fd_.get(), buf, sizeof buf, offset)) > 0) {
      out.append(buf, n);
      offset += n;
    }
    return out;
  }

  // The records written so far, one string per line, without the line feed.
  std::vector<std::string> Lines() const {
    std::vector<std::string> lines;
    std::string text = Text();
    size_t start = 0;
    for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
      lines.push_back(text.substr(start, nl - start));
    }
    return lines;
  }

 private:
  UniqueFd fd_;
  log::Logger logger_;
};

}  // namespace parcelry::testing
