#include "service/browse.h"

#include "storage/tree.h"
#include "util/path.h"
#include "util/timefmt.h"

namespace parcelry::service {

namespace {

bool hidden(std::string_view name) {
  return name.starts_with('.') || name.find("rename-") != std::string_view::npos || name.ends_with(".tmp");
}

}  // namespace

std::string cleanRelPath(const std::string& relPath) {
  std::string cleaned = path::Clean(relPath);
  return cleaned == "." ? "" : cleaned;
}

Result<BrowseResult> BrowseDir(const storage::FileTree& tree, const std::string& relPath) {
  const std::string cleaned = cleanRelPath(relPath);
  auto entries = tree.List(cleaned);
  if (!entries) return Fail(entries.error());

  BrowseResult result{.RelPath = cleaned, .Entries = {}};
  result.Entries.reserve(entries->size());
  for (auto& entry : *entries) {
    if (hidden(entry.name)) continue;
    if (cleaned.empty() && !entry.isDir) continue;
    result.Entries.push_back(DirEntry{.Name = std::move(entry.name),
                                      .IsDir = entry.isDir,
                                      .SizeBytes = entry.isDir ? 0 : entry.sizeBytes,
                                      .UpdatedAt = FormatRFC3339UTC(entry.modTime)});
  }
  return result;
}

}  // namespace parcelry::service
