// File helpers: whole-file reads for small files (configuration; never for archives,
// which are always streamed), creating directory trees, listing a directory, complete
// writes, files created under a fresh temporary name, and the atomic replacement of a
// small file's content.
//
// All functions are stateless and may be called from any thread; a descriptor they
// return belongs to the caller.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"
#include "util/unique_fd.h"

namespace parcelry {

// The content of the file at `path`. Errors in the usual form: "open <path>: ..." or
// "read <path>: ..." (a directory gives "read <path>: is a directory").
[[nodiscard]] Result<std::string> ReadFile(const std::string& path);

// Creates `path` and any missing parents with `mode` (before the umask). An existing
// directory is success, an existing non-directory "mkdir <path>: not a directory";
// other failures are "mkdir <the path that failed>: <reason>". Safe against a
// concurrent creator of the same directory.
[[nodiscard]] Result<> MkdirAll(const std::string& path, mode_t mode);

// The names in the directory open at `dirFd` but "." and "..", in the order the file
// system gives them. `dirFd` stays open and is not moved (the listing reads through a
// descriptor of its own). Errors are "readdirent <shownPath>: <reason>".
[[nodiscard]] Result<std::vector<std::string>> ReadDirNames(int dirFd, std::string_view shownPath);

// write(2) of all of `data` to `fd`, retried on EINTR and short writes. Errors are
// "write <path>: <reason>".
[[nodiscard]] Result<> WriteAll(int fd, const char* data, size_t size, const std::string& path);

// The decimal digits of a random 32-bit number: the variable part of a temporary name.
// Names only have to be unlikely to collide (their creation is exclusive), so without
// entropy from the operating system any changing value does.
std::string RandomDigits();

// How often CreateFreshFile tries a new name when the one it drew is taken.
inline constexpr int kFreshNameAttempts = 10000;

// A file just created under a name that nobody held, with its path as shown.
struct FreshFile {
  UniqueFd fd;
  std::string path;
};

// Creates "<namePrefix><RandomDigits()>" relative to the directory open at `dirFd`
// (AT_FDCWD: the working directory, so `namePrefix` may be a whole path), exclusively:
// O_CREAT | O_EXCL | O_NOFOLLOW are added to `flags`, and `mode` applies before the
// umask. A name already taken is drawn again, kFreshNameAttempts times in all. The
// returned path, and the path in errors, is `shownPrefix` followed by the same digits.
// Errors are those of the last open: "open <shown path>: <reason>".
[[nodiscard]] Result<FreshFile> CreateFreshFile(int dirFd, std::string_view namePrefix, std::string_view shownPrefix,
                                                int flags, mode_t mode);

// How WriteFileAtomically names its temporary file: beside the target, the target's
// name made hidden (a dot put in front unless it starts with one), ".tmp-", and then
enum class TempNaming {
  kFresh,       // random digits, created exclusively (CreateFreshFile)
  kPerProcess,  // the process id, so two processes never share one; a file left under
                // it by an earlier process of that id is truncated and reused
};

struct AtomicWriteOptions {
  // The permission bits of a new file, before the umask.
  mode_t mode = 0600;
  // Whether what is at the path is kept: an existing file's permission bits and, where
  // the process may set it, its owner carry over to the new content, and a symbolic
  // link at the path stays, its target replaced. Without it the new file, with `mode`,
  // takes the place of whatever was at the path, a link included.
  bool keepExisting = false;
  TempNaming tempNaming = TempNaming::kFresh;
};

// Replaces the content of the file at `path` with `data`, so that readers see the old
// content or the new one, never a mix, and a crash leaves one of the two: `data` goes
// to a temporary file in the target's directory, which is flushed to disk (fsync),
// closed and renamed over the target; then the directory is flushed so that the rename
// itself lasts. The temporary file is removed on every failure, which leaves the target
// as it was. A failure to flush the directory is not reported: the new content is in
// place by then. For small files only (configuration, reports): `data` is held whole.
// Errors, in the order of the steps: "realpath <path>: ..." and "stat <target>: ..."
// (keepExisting only), "open <tmp>: ...", "chmod <tmp>: ...", "write <tmp>: ...",
// "sync <tmp>: ...", "close <tmp>: ...", "rename <tmp>: ...".
[[nodiscard]] Result<> WriteFileAtomically(const std::string& path, std::string_view data,
                                           const AtomicWriteOptions& options = {});

}  // namespace parcelry
