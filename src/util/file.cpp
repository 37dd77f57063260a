#include "util/file.h"

#include "util/unique_fd.h"

namespace parcelry {

Result<std::string> ReadFile(const std::string& path) {
  auto fd = UniqueFd::Open(path, O_RDONLY);
  if (!fd) return Fail(fd.error());
  std::string content;
  char buf[64 * 1024];
  for (;;) {
    ssize_t n = ::read(fd->get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(PathError("read", path, errno));
    }
    if (n == 0) return content;
    content.append(buf, static_cast<size_t>(n));
  }
}

}  // namespace parcelry
