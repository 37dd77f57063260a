#include "admin/credentials.h"

#include <sys/random.h>

#include <cerrno>

#include "admin/yamldoc.h"
#include "util/file.h"
#include "util/hex.h"

namespace parcelry::admin {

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
  // An existing file keeps its permission bits (and its owner where the process may set
  // it); a new file gets 0600, as it holds secrets. A symbolic link is kept and its
  // target replaced.
  if (auto written = WriteFileAtomically(configPath, *out, {.mode = 0600, .keepExisting = true}); !written) {
    return Fail(Wrap("failed to write config file", written.error()));
  }
  return creds;
}

}  // namespace parcelry::admin
