// Archives written straight into an upload directory, with or without a stored digest,
// the way the service leaves them: for the tests of digests and verification.
#pragma once

#include <gtest/gtest.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <fstream>
#include <optional>
#include <string>

namespace parcelry::testing {

// The extended attribute that holds an archive's SHA-256 (part of the stored files'
// format, spelled out here so that tests check the name on disk).
inline constexpr const char* kStoredDigestAttribute = "user.parcelry.sha256";

// Whether the file system of `dir` keeps user extended attributes.
inline bool SupportsUserXattrs(const std::string& dir) {
  const std::string probe = dir + "/.xattr-probe";
  std::ofstream(probe) << "";
  const bool ok = ::setxattr(probe.c_str(), "user.probe", "1", 1, 0) == 0;
  ::unlink(probe.c_str());
  return ok;
}

// Writes <key>.zip in `dir` with `content` and, unless nullopt, `digest` as its stored
// digest (the raw attribute value, written as given).
inline void PlantObject(const std::string& dir, const std::string& key, const std::string& content,
                        const std::optional<std::string>& digest) {
  const std::string path = dir + "/" + key + ".zip";
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
  if (digest) {
    ASSERT_EQ(::setxattr(path.c_str(), kStoredDigestAttribute, digest->data(), digest->size(), 0), 0) << path;
  }
}

}  // namespace parcelry::testing
