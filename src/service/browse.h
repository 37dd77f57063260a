// One level of a directory inside the upload directory, for the admin file browser:
// the storage layer's listing (storage::FileTree::List, which refuses any path that
// leads out of the upload directory) with the names the browser never shows
// left out. No context, no logging; reads only; safe to call from any number of threads.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "storage/tree.h"
#include "util/error.h"

namespace parcelry::service {

struct DirEntry {
  std::string Name;
  bool IsDir = false;     // a symbolic link is never a directory
  int64_t SizeBytes = 0;  // 0 for directories; a link's own size
  std::string UpdatedAt;  // RFC 3339 UTC, whole seconds
};

struct BrowseResult {
  std::string RelPath;            // the cleaned request path; "" for the upload directory
  std::vector<DirEntry> Entries;  // in ascending byte order of the names
};

// The cleaned form of a path relative to the upload directory: "." becomes "", a
// leading "/" is kept ("/../x" -> "/x", "/" -> "/").
std::string cleanRelPath(const std::string& relPath);

// Lists `relPath` of `tree` (the upload directory's). Hidden: names beginning with ".", containing
// "rename-" or ending in ".tmp"; at the top level (empty cleaned path) only directories
// are listed. A missing target gives an empty list. Errors: storage::ErrOutsideUploadDir,
// "failed to resolve upload dir: %w", "failed to resolve target path: %w",
// "failed to read directory: %w".
[[nodiscard]] Result<BrowseResult> BrowseDir(const storage::FileTree& tree, const std::string& relPath);

}  // namespace parcelry::service
