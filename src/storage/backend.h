// The storage layer's contract: what every backend (the local upload directory, an
// S3-compatible bucket) offers the file service, and the not-found sentinel that every
// operation returns for a missing object. Objects are named by CacheKey
// (storage/cache_key.h), which also derives their names in the store; the layers above
// reach stored objects through this contract only, and never learn which backend
// they have. What only some stores can offer (a directory tree to browse) is an
// optional capability: Tree() is null where there is none.
//
// Ownership: the file service owns the one backend of the process. Open hands the
// caller an Object that the caller owns and closes.
//
// Thread-safety: every Backend operation may run concurrently from any number of
// threads. Uploads of one key never interleave: readers see the previous object or
// the new one whole, never a mixture. An Object is used by one thread at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "storage/cache_key.h"
#include "util/context.h"
#include "util/error.h"
#include "util/io.h"

namespace parcelry::storage {

// Returned, unwrapped, by Open, Stat and Delete when the key has no object.
inline const Error ErrNotFound = Error::New("file not found");

// Whether `value` has the form of a stored SHA-256: 64 lower-case hex digits. A stored
// value of any other form is no digest.
bool IsDigestHex(std::string_view value);

// One version of a stored object. Times are nanoseconds since the epoch.
struct ObjectVersion {
  int64_t sizeBytes = 0;
  int64_t modifiedNs = 0;  // the upload's completion
  int64_t accessedNs = 0;  // the last completed download, or the upload

  friend bool operator==(const ObjectVersion&, const ObjectVersion&) = default;
};

// When the object was last used: uploaded or downloaded, whichever came later.
inline int64_t LastUseNs(const ObjectVersion& v) { return v.accessedNs > v.modifiedNs ? v.accessedNs : v.modifiedNs; }

// A stored object found by a listing.
struct ListedObject {
  CacheKey key;
  ObjectVersion version;
};

// What checking one object against its stored digest found (Backend::Verify).
enum class ObjectCondition {
  kOk,             // the content hashes to the recorded digest
  kMismatch,       // it does not: the object is damaged
  kMissingDigest,  // nothing to compare with (not hashed)
  kInvalidDigest,  // the recorded digest is malformed (not hashed)
  kUnreadable,     // the object could not be opened, examined or read
  kVanished,       // the object was removed (or stopped being an object) since it was listed
};

struct ObjectCheck {
  ObjectCondition condition = ObjectCondition::kVanished;
  // The version that was opened and hashed: what a repair passes to Backend::Evict, so
  // that a replaced object is never removed. For an object that could not be opened,
  // the version it was listed with.
  ObjectVersion version;
  std::string storedSha256;    // kOk and kMismatch
  std::string actualSha256;    // kOk and kMismatch
  std::optional<Error> error;  // kUnreadable: "open <path>: ...", "read <path>: ...", ...
};

class FileTree;

// What Evict did.
enum class EvictOutcome {
  kEvicted,  // the object was removed
  kBusy,     // an upload of the key holds its lock (here or in another process): left alone
  kChanged,  // the object is not the version asked for (replaced or used since): left alone
  kGone,     // there was no object to remove
};

struct EvictResult {
  EvictOutcome outcome = EvictOutcome::kGone;
  ObjectVersion current;  // the version found, for kChanged
};

// Size and modification time of a stored object.
struct ObjectStat {
  int64_t sizeBytes = 0;
  std::string modTime;  // UTC, RFC 3339 to whole seconds with Z: "2024-03-05T14:07:09Z"
};

// An opened stored object: a Reader over one version's bytes, from the start unless
// SeekTo moved it. Whatever replaces the object meanwhile, an Object keeps reading the
// version it opened, or fails; it never mixes two.
class Object : public Reader {
 public:
  // A descriptor of the opened content for sendfile(2), positioned where reading
  // stands, or -1 when the bytes come from elsewhere and only Read gives them.
  virtual int fd() const { return -1; }
  // The size of the opened version.
  [[nodiscard]] virtual Result<int64_t> Size() const = 0;
  // The SHA-256 stored with the opened version (64 lower-case hex digits), or nullopt
  // when there is none.
  virtual std::optional<std::string> StoredDigest() const = 0;
  // Moves the read position to `offset` (0 <= offset <= Size()). Called before any Read.
  [[nodiscard]] virtual Result<> SeekTo(int64_t offset) = 0;
  // Records a completed download as the version's last use, as far as the backend keeps
  // one, and returns the version afterwards.
  [[nodiscard]] virtual Result<ObjectVersion> MarkAccessed() = 0;
  // Releases the object now, reporting the error; the destructor releases silently.
  [[nodiscard]] virtual Result<> Close() = 0;
};

// Called by Upload once the whole content has been read, before the object appears: the
// SHA-256 to store with it (see Backend::Upload).
using DigestSource = std::function<Result<std::string>()>;

class Backend {
 public:
  Backend() = default;
  Backend(const Backend&) = delete;
  Backend& operator=(const Backend&) = delete;
  virtual ~Backend() = default;

  // Makes the store usable where it is not yet (the local backend creates and probes its
  // directory, again at each call until that succeeds). Every operation below that
  // stores or reads objects fails with this error, wrapped as "failed to initialize
  // storage backend: %w", while the store is not ready.
  [[nodiscard]] virtual Result<> Ready() { return {}; }

  // Streams `reader` to its end into the object of `key`, replacing any previous
  // one only once the new content is whole; on any failure (the reader's, the store's,
  // `ctx` reporting an error) the previous object is untouched and nothing of the new
  // one is left behind. With `digest`, its value is stored with the object where the
  // backend can (an upload fails when `digest` fails). Returns the stored version.
  [[nodiscard]] virtual Result<ObjectVersion> Upload(const Context& ctx, const CacheKey& key, Reader& reader,
                                                     const DigestSource& digest) = 0;
  // Opens the object for reading. ErrNotFound itself when there is none.
  [[nodiscard]] virtual Result<std::unique_ptr<Object>> Open(const Context& ctx, const CacheKey& key) = 0;
  // Size and modification time. ErrNotFound itself when there is no object.
  [[nodiscard]] virtual Result<ObjectStat> Stat(const Context& ctx, const CacheKey& key) = 0;
  // Removes the object. ErrNotFound itself when there is none.
  [[nodiscard]] virtual Result<> Delete(const Context& ctx, const CacheKey& key) = 0;
  // Every stored object of every namespace with its version, in no particular order.
  [[nodiscard]] virtual Result<std::vector<ListedObject>> ListObjects() const = 0;
  // Removes the object if it is still exactly `expected` (capacity eviction), never
  // waiting for an upload of the key.
  [[nodiscard]] virtual Result<EvictResult> Evict(const CacheKey& key, const ObjectVersion& expected) = 0;
  // Checks the object `listed` against the digest stored with it, reading it without
  // counting as a use (the last use that eviction goes by stays as it was). Never
  // changes the object.
  virtual ObjectCheck Verify(const ListedObject& listed) = 0;
  // Clears what uploads cut short by a crash or a forced exit left behind; returns how
  // many were cleared. Best effort; meant for start-up.
  virtual size_t RemoveStaleTemporaries() = 0;
  // For a forced exit: abandons what the uploads still running have written so far;
  // returns how many.
  virtual size_t RemoveInFlightTemporaries() = 0;
  // The longest cache key of namespace `ns`, in bytes, whose object (and whatever the
  // backend names after it while uploading) the store can name. A longer key is the
  // client's mistake: the file service refuses it with its other key rules, before any
  // call here.
  virtual size_t MaxKeyBytes(const Namespace& ns) const = 0;
  size_t MaxKeyBytes() const { return MaxKeyBytes(Namespace()); }

  // Where the objects are kept, as the health report names it: the upload directory as
  // configured, or "s3://bucket/prefix".
  virtual std::string Location() const = 0;
  // The directory tree that holds the objects, for a store kept in one on a local file
  // system (the admin file browser, the totals of the health report); null otherwise.
  virtual FileTree* Tree() { return nullptr; }
};

}  // namespace parcelry::storage
