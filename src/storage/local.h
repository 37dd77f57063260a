// LocalBackend: the only component that reads and writes stored archives. Each object
// is one plain file named ObjectPath(key) (storage/cache_key.h) under the upload
// directory: <cache_key>.zip directly in it for a native archive, a file of the
// namespace's folder for any other. An upload is written to the object name plus
// ".tmp" beside it and renamed into place, so an object only
// ever appears whole under its final name, and uploads of one key are serialised by a
// per-key lock. Several processes may serve one directory (a shared file system behind
// a load balancer): an exclusive flock(2) on the temporary file, held from before it is
// emptied until it is renamed or removed, keeps their uploads of one key from
// interleaving in it. An upload waiting for either lock gives up when its context
// reports an error (the client left, its time ran out). Keys arrive checked (CacheKey:
// single safe file names).
//
// Ownership: the file service owns the one backend of the process. Download hands the
// caller an ObjectFile that the caller owns and closes.
//
// Thread-safety: all operations may run concurrently from any number of threads.
// Uploads of different keys run in parallel; uploads of one key are mutually
// exclusive. Download, Stat and Delete take no lock; a download that has opened an
// object keeps reading that content even if an upload replaces the object meanwhile.
//
// Durability: the temporary file is not flushed to stable storage before the rename.
// After a crash of the process the previous object is intact or the new one is whole;
// after a power loss the file system's own ordering decides (see bench/README.md).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "storage/backend.h"
#include "storage/tree.h"
#include "util/context.h"
#include "util/error.h"
#include "util/io.h"
#include "util/mutex.h"
#include "util/thread_annotations.h"
#include "util/unique_fd.h"

namespace parcelry::storage {

// The extended attribute that holds an object's SHA-256 (64 lower-case hex digits),
// written to the temporary file before the rename so that the object and its digest
// appear together.
inline constexpr const char* kDigestAttribute = "user.parcelry.sha256";

// An open stored object file: a Reader over its bytes from the start, and its
// descriptor for the sendfile fast path. Move-only; closes the file when destroyed.
class ObjectFile final : public Object {
 public:
  // `size`: the opened file's size when the opener already knows it (-1: ask fstat).
  ObjectFile(UniqueFd fd, std::string path, int64_t size = -1)
      : fd_(std::move(fd)), path_(std::move(path)), size_(size) {}

  // Reads from the current offset; errors are "read <path>: <reason>".
  Result<size_t> Read(std::span<char> buf) override;
  // The open descriptor (owned by this object), positioned where reading stopped.
  int fd() const override { return fd_.get(); }
  // The disk path the object was opened at.
  const std::string& path() const { return path_; }
  // The size of the opened file (fstat), which stays that of the opened content even
  // if the object is replaced meanwhile.
  [[nodiscard]] Result<int64_t> Size() const override;
  // Closes now, reporting the close error; the destructor closes silently otherwise.
  [[nodiscard]] Result<> Close() override;
  // The SHA-256 stored with the opened file (kDigestAttribute): 64 lower-case hex
  // digits, or nullopt when there is none, the file system keeps no extended
  // attributes, or the value is not such a digest.
  std::optional<std::string> StoredDigest() const override;
  // lseek(2) to `offset`: "seek <path>: <reason>".
  [[nodiscard]] Result<> SeekTo(int64_t offset) override;
  // Sets the opened file's access time to now, its modification time untouched, and
  // returns the file's version afterwards. Works on the opened file, so a download of
  // an object replaced or removed meanwhile never marks its successor. Errors are
  // "utimens <path>: <reason>" (a file of another owner gives EPERM) or "stat ...".
  [[nodiscard]] Result<ObjectVersion> MarkAccessed() override;

 private:
  UniqueFd fd_;
  std::string path_;
  int64_t size_ = -1;
};

class LocalBackend;

// Creates the upload directory (and parents, mode 0755) if missing and proves it
// writable by creating and removing a probe file ".write-check-<digits>". Errors:
//   "storage: failed to create upload directory %q: %w"
//   "storage: upload directory %q is not writable: %w"
// `uploadDir` is kept as given; a relative path is resolved at each use.
[[nodiscard]] Result<std::unique_ptr<LocalBackend>> NewLocalBackend(std::string uploadDir);

// A backend over `uploadDir` that prepares the directory itself, as NewLocalBackend
// does, in Ready(): at its first call and again at each one until that succeeds, so a
// service that starts while its directory is unusable begins to work as soon as the
// directory becomes creatable and writable. Never fails.
std::unique_ptr<LocalBackend> NewLocalStore(std::string uploadDir);

// A backend over an upload directory that is expected to exist already, for tools that
// examine a store (the -verify command): creates nothing and writes no probe, so it
// works on a read-only directory, and a missing one shows as ListObjects' error.
std::unique_ptr<LocalBackend> OpenLocalBackend(std::string uploadDir);

class LocalBackend final : public Backend {
 public:
  // Streams `reader` to its end into <key>.zip.tmp (mode 0666, truncating a leftover)
  // through one 1 MiB buffer, closes it and renames it over <key>.zip, all under the
  // key's lock and the temporary file's flock. On any failure the temporary file is
  // removed and the previous object is untouched. Errors (all "storage: ..." with the key quoted):
  //   "upload cancelled: %w" (cancelled before, while waiting for or right after taking
  //   the key's lock, or while waiting for the file lock; %w is the context's error),
  //   "failed to create directory %q: %w", "failed to create temp file for cache_key
  //   %q: %w", "failed to write data for cache_key %q: %w" (read or write failure),
  //   "failed to close temp file ...", "upload cancelled after write for cache_key
  //   %q: %w", "failed to rename temp file for cache_key %q: %w".
  // Returns the version of the object it put in place.
  // Both lock waits look at `ctx` at least every 100 ms; an upload that gives up leaves
  // the lock table and closes its temporary file without removing it (the file belongs
  // to whoever holds its lock).
  // With `digest`, it is called once the content is written and closed, before the
  // rename, and what it returns is stored as kDigestAttribute of the object; its
  // failure fails the upload. A file system without extended attributes (or one that
  // refuses this one) stores no digest and the upload goes on.
  [[nodiscard]] Result<ObjectVersion> Upload(const Context& ctx, const CacheKey& key, Reader& reader,
                                             const DigestSource& digest) override;
  [[nodiscard]] Result<ObjectVersion> Upload(const Context& ctx, const CacheKey& key, Reader& reader) {
    return Upload(ctx, key, reader, nullptr);
  }

  // Prepares the upload directory (creates it, proves it writable) unless that has
  // succeeded before: NewLocalBackend's errors. A backend of OpenLocalBackend is ready
  // from the start and prepares nothing.
  [[nodiscard]] Result<> Ready() override;

  // Opens the object for reading. An object name that is a symbolic link is followed
  // only to a file inside the upload directory (operators may alias keys so); a link
  // leading anywhere else, planted by whoever can write to the directory, gives
  // "storage: file for cache_key %q leads outside the upload directory: file not found"
  // (a wrap of ErrNotFound). ErrNotFound itself when the object does not exist or is
  // not a regular file (a FIFO or a directory under the name, which never blocks); else
  // "storage: download cancelled: %w" or "storage: failed to open file for cache_key
  // %q: %w". The caller owns (and closes) the returned file.
  [[nodiscard]] Result<ObjectFile> Download(const Context& ctx, const CacheKey& key);
  // Download, as the backend contract's Object.
  [[nodiscard]] Result<std::unique_ptr<Object>> Open(const Context& ctx, const CacheKey& key) override;

  // Size and modification time (symbolic links followed, within the upload directory
  // only, as Download follows them). ErrNotFound itself when the
  // object does not exist; else "storage: stat cancelled: %w" or "storage: failed to
  // stat file for cache_key %q: %w".
  [[nodiscard]] Result<ObjectStat> Stat(const Context& ctx, const CacheKey& key) override;

  // Removes the object. ErrNotFound itself when it does not exist; else "storage:
  // delete cancelled: %w" or "storage: failed to delete file for cache_key %q: %w".
  [[nodiscard]] Result<> Delete(const Context& ctx, const CacheKey& key) override;

  // The native objects directly in the upload directory (every regular file
  // "<key>.zip" with a non-empty key), then those of each namespace folder (every
  // regular file not ending in ".tmp"); links, directories and temporary files are not
  // objects. In the order the directories give them. A file that vanishes while listed
  // is skipped, and so is a namespace folder that cannot be read. Errors: "storage:
  // failed to list upload directory %q: %w".
  [[nodiscard]] Result<std::vector<ListedObject>> ListObjects() const override;

  // Removes the object of `cacheKey` if it is still exactly `expected`, for capacity
  // eviction. Never waits: an upload of the key that holds its lock in this process,
  // or the temporary file's flock in another one, makes it kBusy. While it works it
  // holds both, so no upload of the key can start or finish in between; a download
  // that has the object open keeps reading it. Errors (nothing removed): "storage:
  // failed to evict cache_key %q: %w".
  [[nodiscard]] Result<EvictResult> Evict(const CacheKey& key, const ObjectVersion& expected) override;

  // Checks the object against its kDigestAttribute (storage/verify.h: CheckObject).
  ObjectCheck Verify(const ListedObject& listed) override;

  // Removes the temporary files that uploads killed mid-way (a forced exit, a crash)
  // left behind: each "*.zip.tmp" directly in the upload directory that is a regular
  // file nobody holds the flock of. A temporary file locked by a live upload, in this
  // process or another one serving the directory, is left alone; links and anything
  // else that is not a regular file are never followed or removed. Best effort: a file
  // that cannot be examined or removed is skipped. The namespace folders are cleared
  // alike of their "*.tmp" files. Returns how many files were removed. Meant for
  // start-up, before serving; safe at any time all the same. Nothing while the
  // directory is not ready.
  size_t RemoveStaleTemporaries() override;

  // For a forced exit that abandons the uploads still running: removes the temporary
  // files they are writing, which will never be renamed into place, and returns how
  // many. Those uploads fail if they go on; objects and other files are untouched.
  size_t RemoveInFlightTemporaries() override;

  // The longest key of namespace `ns` whose temporary name ("<key>.zip.tmp" for a
  // native key, "<key>.tmp" in any other namespace) the upload directory's file system
  // accepts: its name limit (pathconf _PC_NAME_MAX, read when the directory was
  // prepared; NAME_MAX, 255, before that or when it reports none) less the suffixes.
  // 247 for native keys on the usual file systems.
  size_t MaxKeyBytes(const Namespace& ns) const override;
  using Backend::MaxKeyBytes;

  // The upload directory as configured.
  std::string Location() const override { return uploadDir_; }
  FileTree* Tree() override { return &tree_; }

  // The upload directory as configured.
  const std::string& uploadDir() const { return uploadDir_; }
  // The file of an object.
  std::string diskPath(const CacheKey& key) const;

  // Test hooks: the number of keys in the lock table, and how many uploads of `key`
  // hold or wait for its lock.
  size_t lockTableSizeForTesting() const;
  int lockUsersForTesting(const CacheKey& key) const;

 private:
  friend Result<std::unique_ptr<LocalBackend>> NewLocalBackend(std::string uploadDir);
  friend std::unique_ptr<LocalBackend> OpenLocalBackend(std::string uploadDir);
  friend std::unique_ptr<LocalBackend> NewLocalStore(std::string uploadDir);
  LocalBackend(std::string uploadDir, bool ready);
  // Creates the upload directory and proves it writable (NewLocalBackend's errors).
  [[nodiscard]] Result<> prepare();

  // One key's lock: `held` under `mu`, with `released` signalled when it is cleared. A
  // plain mutex would do, but a wait on it cannot be given up. `users` counts the
  // uploads that hold or wait for the lock; it changes only under tableMu_, so an entry
  // is erased only when nobody can still reach it.
  struct LockEntry {
    Mutex mu;
    CondVar released;
    bool held GUARDED_BY(mu) = false;
    int users = 0;  // guarded by the backend's tableMu_, which a nested type cannot name
  };
  // Holds a key's lock; on destruction releases it and retires the entry if this was
  // its last user. Move-only.
  class KeyLock {
   public:
    KeyLock(LocalBackend& backend, std::string key, LockEntry* entry)
        : backend_(&backend), key_(std::move(key)), entry_(entry) {}
    KeyLock(KeyLock&& other) noexcept
        : backend_(other.backend_), key_(std::move(other.key_)), entry_(std::exchange(other.entry_, nullptr)) {}
    KeyLock& operator=(KeyLock&&) = delete;
    KeyLock(const KeyLock&) = delete;
    KeyLock& operator=(const KeyLock&) = delete;
    ~KeyLock();

   private:
    LocalBackend* backend_;
    std::string key_;
    LockEntry* entry_;  // null once moved from
  };

  // Registers this upload with the key's entry (creating it) and waits for its lock.
  // Returns the context's error itself when `ctx` reports one while the lock is held by
  // another upload; the registration is undone then.
  // The lock table is keyed by object name (ObjectPath), one entry per stored object.
  [[nodiscard]] Result<KeyLock> getLock(const Context& ctx, const std::string& name);
  // Registers one more user of the key's entry (creating it) and returns it.
  LockEntry* enterLock(const std::string& name) EXCLUDES(tableMu_);
  // Takes the key's lock if nobody holds it; nullopt otherwise.
  std::optional<KeyLock> tryLock(const std::string& name) EXCLUDES(tableMu_);
  // Drops one user of `entry`, retiring it from the table if that was the last.
  void leaveLock(const std::string& name, LockEntry* entry) EXCLUDES(tableMu_);

  const std::string uploadDir_;
  FileTree tree_;
  std::atomic<bool> ready_;
  Mutex prepareMu_;              // one preparation at a time
  std::atomic<size_t> nameMax_;  // of the upload directory's file system, read when prepared
  Mutex inFlightMu_;
  std::set<std::string> inFlight_ GUARDED_BY(inFlightMu_);  // temporary paths of the running uploads
  mutable Mutex tableMu_;
  std::unordered_map<std::string, std::unique_ptr<LockEntry>> locks_ GUARDED_BY(tableMu_);
};

}  // namespace parcelry::storage
