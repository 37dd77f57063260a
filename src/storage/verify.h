// Integrity of stored objects. An upload records the SHA-256 of the archive on the
// object's file as the extended attribute user.parcelry.sha256: 64 lower-case hex
// characters, no terminating NUL, set on the temporary file before the rename, so the
// digest always describes the content that was renamed into place. Objects stored
// before digests were recorded, or on file systems without user extended attributes,
// have none. This component reads that digest and checks an object's content against
// it; it never changes an object (removing a damaged one is Backend::Evict's job).
//
// Thread-safety: stateless; every function may run concurrently with uploads,
// downloads and evictions. A check takes no lock: an upload that replaces the object
// while it runs leaves the check reading the file it opened, as a download would.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "storage/local.h"
#include "util/error.h"

namespace parcelry::storage {

// The attribute is storage::kDigestAttribute (storage/local.h).

// What an object's file records as its digest.
enum class DigestState {
  kPresent,  // 64 lower-case hex characters, in StoredDigest::hex
  kMissing,  // no attribute, or a file system without user extended attributes
  kInvalid,  // an attribute whose value is not 64 lower-case hex characters
};

struct StoredDigest {
  DigestState state = DigestState::kMissing;
  std::string hex;  // set for kPresent only
};

// Reads the digest recorded on the open file `fd`. ENODATA, ENOTSUP and EOPNOTSUPP give
// kMissing; a value of any other length or alphabet gives kInvalid. Other failures are
// errors "getxattr <shownPath>: <reason>".
[[nodiscard]] Result<StoredDigest> ReadStoredDigest(int fd, std::string_view shownPath);

// LocalBackend::Check: opens the object's file without following a link,
// reads its recorded digest and, when there is a valid one, hashes the content through
// one 1 MiB buffer and compares. The file is opened with O_NOATIME where the caller
// may (it owns the file, or is privileged), so that checking is not taken for a use
// by the least-recently-used eviction and leaves the version as it was; without that
// right a read may move the access time, and a later Evict with this version then
// finds the object changed and leaves it alone.
ObjectCheck CheckObject(const LocalBackend& backend, const ListedObject& listed);

// Checks an object opened through the contract (a backend without files of its own):
// its StoredDigest against the SHA-256 of what Read gives, from the start. No stored
// digest is kMissingDigest; a read error kUnreadable. `version` is the one reported.
ObjectCheck CheckOpened(Object& object, const ObjectVersion& version);

}  // namespace parcelry::storage
