#include "admin/credentials.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string_view>
#include <tuple>

#include "admin/yamldoc.h"
#include "util/file.h"
#include "util/hex.h"
#include "util/unique_fd.h"

namespace parcelry::admin {

namespace {

// Replaces the content of the file at `path` with `data` through a temporary file in the
// same directory and a rename, so readers see the old or the new content, never a mix.
// An existing file keeps its permission bits (and its owner where the process may set
// it); a new file gets 0600, as it holds secrets. A symbolic link is kept and its target
// replaced. The temporary file is removed on every failure.
Result<> writeFileAtomically(const std::string& path, std::string_view data) {
  std::string target = path;
  struct stat linkStat {};
  if (::lstat(path.c_str(), &linkStat) == 0 && S_ISLNK(linkStat.st_mode)) {
    char* resolved = ::realpath(path.c_str(), nullptr);
    if (resolved == nullptr) return Fail(PathError("realpath", path, errno));
    target = resolved;
    std::free(resolved);
  }
  struct stat old {};
  bool exists = ::stat(target.c_str(), &old) == 0;
  if (!exists && errno != ENOENT) return Fail(PathError("stat", target, errno));

  size_t slash = target.rfind('/');
  std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : target.substr(0, slash);
  std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
  std::string prefix = (dir == "/" ? "/" : dir + "/") + "." + base + ".tmp-";

  std::string tmpPath;
  UniqueFd fd;
  for (int attempt = 0; attempt < 8 && !fd; ++attempt) {
    auto suffix = randomHex(6);
    if (!suffix) return Fail(suffix.error());
    tmpPath = prefix + *suffix;
    auto opened = UniqueFd::Open(tmpPath, O_WRONLY | O_CREAT | O_EXCL, 0600);
    if (opened) {
      fd = std::move(*opened);
    } else if (ErrnoOf(opened.error()) != EEXIST) {
      return Fail(opened.error());
    }
  }
  if (!fd) return Fail(PathError("open", tmpPath, EEXIST));
  ScopeGuard removeTmp([&tmpPath] { ::unlink(tmpPath.c_str()); });

  if (exists) {
    if (old.st_uid != ::geteuid() || old.st_gid != ::getegid()) {
      // Only a privileged process may give the file away; otherwise it becomes ours,
      // so a failure here is no error. (std::ignore: glibc's fortified fchown insists
      // on its result being used, which a cast to void does not satisfy.)
      std::ignore = ::fchown(fd.get(), old.st_uid, old.st_gid);
    }
    // After fchown, which may clear set-id bits.
    if (::fchmod(fd.get(), old.st_mode & 07777) != 0) return Fail(PathError("chmod", tmpPath, errno));
  }
  while (!data.empty()) {
    ssize_t n = ::write(fd.get(), data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(PathError("write", tmpPath, errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  if (::fsync(fd.get()) != 0) return Fail(PathError("sync", tmpPath, errno));
  if (auto closed = fd.Close(); !closed) return Fail(Wrap("close " + tmpPath, closed.error()));
  if (::rename(tmpPath.c_str(), target.c_str()) != 0) {
    return Fail(Wrap("rename " + tmpPath + " " + target, Error::FromErrno(errno)));
  }
  removeTmp.Dismiss();
  // Make the rename itself durable. The new content is in place at this point, so a
  // failure here is not reported: the caller must still hand out the new credentials.
  if (auto dirFd = UniqueFd::Open(dir, O_RDONLY | O_DIRECTORY)) (void)::fsync(dirFd->get());
  return {};
}

}  // namespace

Result<std::string> randomHex(size_t n) {
  std::string bytes(n, '\0');
  size_t filled = 0;
  while (filled < n) {
    ssize_t got = ::getrandom(bytes.data() + filled, n - filled, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return Fail(Error::FromErrno(errno));
    }
    filled += static_cast<size_t>(got);
  }
  return HexLower(std::span(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()));
}

Result<Credentials> GenerateCredentials(const std::string& configPath) {
  auto userSuffix = randomHex(4);
  if (!userSuffix) return Fail(userSuffix.error());
  auto password = randomHex(12);
  if (!password) return Fail(password.error());
  Credentials creds{"admin-" + *userSuffix, std::move(*password)};

  auto content = ReadFile(configPath);
  if (!content) return Fail(Wrap("failed to read config file", content.error()));
  auto config = ParseConfigDocument(*content);
  if (!config) return Fail(Wrap("failed to parse config file", config.error()));

  // An auth section that is not a mapping with string keys is replaced as a whole.
  YamlValue auth = YamlValue::Mapping();
  if (const YamlValue* existing = config->Find("auth");
      existing != nullptr && existing->isMapping() && existing->HasOnlyStringKeys()) {
    auth = *existing;
  }
  auth.Set("admin_username", YamlValue::String(creds.username));
  auth.Set("admin_password", YamlValue::String(creds.password));
  config->Set("auth", std::move(auth));

  auto out = MarshalYAML(*config);
  if (!out) return Fail(Wrap("failed to marshal config", out.error()));
  if (auto written = writeFileAtomically(configPath, *out); !written) {
    return Fail(Wrap("failed to write config file", written.error()));
  }
  return creds;
}

}  // namespace parcelry::admin
