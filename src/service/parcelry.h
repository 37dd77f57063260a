// ParcelryService: the file service between the HTTP handlers and the storage backend.
// It trims and checks cache keys, refuses uploads whose file name has an extension
// other than .zip, hashes and counts every upload while it streams to disk (the archive
// is read once), shapes the records the handlers return and logs completed operations.
//
// Ownership: the entry builds one service per process and shares it with every
// handler; the service owns its backend (the upload directory's LocalBackend unless it
// is given another) and borrows the logger, which must outlive it. Download hands
// the caller an Object that the caller owns.
//
// Thread-safety: every operation may run on any number of threads at once. The only
// state that changes after construction is the backend, created lazily at most once
// under a lock when construction could not create it.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "log/logger.h"
#include "service/browse.h"
#include "service/capacity.h"
#include "service/health.h"
#include "service/verify_report.h"
#include "storage/backend.h"
#include "storage/local.h"
#include "storage/tree.h"
#include "util/context.h"
#include "util/error.h"
#include "util/io.h"

namespace parcelry::service {

// The key is empty after trimming.
inline const Error ErrMissingCacheKey = Error::New("missing required parameter: cache_key");
// The key breaks a safety rule (see isSafeCacheKey).
inline const Error ErrInvalidCacheKey =
    Error::New("invalid cache_key: use a filename-safe key without path separators");
// The upload's file name has an extension other than .zip.
inline const Error ErrInvalidFileType = Error::New("invalid file type: only .zip files are accepted");

// A key as the client sent it.
struct StorageRequest {
  std::string CacheKey;
};

// A completed upload. JSON keys: cache_key, object_path, size_bytes, sha256, updated_at.
struct UploadResult {
  std::string CacheKey;    // the trimmed key
  std::string ObjectPath;  // "<key>.zip"
  int64_t SizeBytes = 0;   // bytes stored
  std::string SHA256;      // of the stored bytes, 64 lower-case hex digits
  std::string UpdatedAt;   // completion time, "2024-03-05T14:07:09Z"
};

// One stored object. JSON keys: cache_key, object_path, size_bytes, updated_at.
struct FileInfo {
  std::string CacheKey;
  std::string ObjectPath;
  int64_t SizeBytes = 0;
  std::string UpdatedAt;  // modification time, UTC, whole seconds
};

// Trims Unicode white space (U+0085 and U+00A0 included) from both ends of the key and
// checks it. Returns the trimmed key, ErrMissingCacheKey or ErrInvalidCacheKey.
[[nodiscard]] Result<std::string> validateStorageRequest(const StorageRequest& req);

// False for "." and "..", for a key containing any of < > : " / \ | ? *, and for one
// containing (decoded as UTF-8) a character below U+0020 or U+007F. Invalid UTF-8 is
// accepted; there is no length limit.
bool isSafeCacheKey(std::string_view key);

// The file-type rule: an empty name passes; otherwise the extension of its last
// "/"-separated element (from the last ".", or none), lower-cased, must be empty or
// ".zip". Only the name is examined.
bool isAcceptedFileName(std::string_view filename);

class ParcelryService;

// Builds the service and tries to create its backend. Never fails: when the backend
// cannot be created it logs "failed to initialize local backend" (warning) and every
// operation retries the creation until it succeeds. With a capacity limit set, the
// object index's rescan thread starts here.
// With `storeDigests`, every upload stores its SHA-256 with the object
// (storage::kDigestAttribute).
// A store elsewhere than the upload directory (a bucket), which then keeps only the
// buffers of uploads that need one. The caller makes and checks its backend; the health
// report's upload_dir figures are the object index's totals (the store's listing, again
// at most every rescan interval) under the name `label`; the file browser shows it as
// an empty tree (its objects are top-level files, which the browser never lists) and
// removes nothing through it.
struct RemoteStore {
  std::unique_ptr<storage::Backend> backend;  // null: the upload directory's LocalBackend
  std::string label;                          // "s3://bucket/prefix"; never empty
};
std::unique_ptr<ParcelryService> NewParcelryService(std::string uploadDir, log::Logger& logger,
                                                    CapacityLimits limits = {}, bool storeDigests = false,
                                                    RemoteStore remote = {});

class ParcelryService {
 public:
  ParcelryService(std::string uploadDir, log::Logger& logger, CapacityLimits limits = {}, bool storeDigests = false,
                  RemoteStore remote = {});
  ParcelryService(const ParcelryService&) = delete;
  ParcelryService& operator=(const ParcelryService&) = delete;

  // Stores `reader` (read to its end) under the trimmed key of `req`, hashing and
  // counting it on the way, and logs "upload completed". Errors, checked in this
  // order and before touching storage: ErrMissingCacheKey, ErrInvalidCacheKey (also
  // for a key longer than the store can name, see MaxKeyBytes), ErrInvalidFileType
  // (for a non-empty `filename`); then "failed to initialize storage backend: %w"; then
  // the backend's errors unchanged.
  // With a size cap set, a stream that passes it fails with ErrArchiveTooLarge (the
  // temporary file is removed), and a stored upload that takes the total past the cap
  // evicts the least recently used other objects (service/capacity.h).
  [[nodiscard]] Result<UploadResult> Upload(const Context& ctx, Reader& reader, const std::string& filename,
                                            const StorageRequest& req);

  // Before an upload's body is read (Capacity::Admit): ErrArchiveTooLarge or
  // ErrInsufficientStorage when the capacity limits refuse an upload of
  // `declaredBytes` (-1: unknown). Always succeeds with no limit set.
  [[nodiscard]] Result<> AdmitUpload(int64_t declaredBytes);
  // While an archive that arrived before its key is buffered (Capacity::AdmitBuffered):
  // ErrArchiveTooLarge or ErrInsufficientStorage when the capacity limits refuse to let
  // the buffer grow from `bufferedBytes` by `moreBytes`. Always succeeds with no limit
  // set.
  [[nodiscard]] Result<> AdmitBufferedUpload(int64_t bufferedBytes, int64_t moreBytes);

  // Opens the object of the trimmed key and logs "download started". Errors: the key
  // errors, the backend creation error, and the backend's unchanged (ErrNotFound itself
  // for a missing object). The caller reads and closes the returned file.
  [[nodiscard]] Result<std::unique_ptr<storage::Object>> Download(const Context& ctx, const std::string& cacheKey);

  // A download of `file` (opened by Download for `cacheKey`) went through to its end:
  // the file's access time becomes now, the object's last use. Best effort: a file
  // this process may not change keeps its time.
  void DownloadCompleted(const std::string& cacheKey, storage::Object& file);

  // One page of the stored objects and their totals (the object index; scanned first
  // when it is stale).
  ObjectPage ListObjects(const ObjectQuery& query);
  // The stored objects' count and bytes (the object index; scanned first when stale).
  ObjectIndex::Totals StoredTotals();
  // The report of the last verification pass over the upload directory
  // (service/verify_report.h), read again only when the file changes; null when no
  // pass has left one (or it cannot be read).
  std::shared_ptr<const VerifyReport> LastVerifyReport() { return verifyReport_.Current(); }
  // The configured capacity limits.
  const CapacityLimits& Limits() const { return capacity_.limits(); }

  // The object of one key as a list of zero (no object) or one FileInfo. Errors: the
  // key errors, the backend creation error, "failed to stat file for cache_key %q: %w".
  [[nodiscard]] Result<std::vector<FileInfo>> ListFiles(const Context& ctx, const std::string& cacheKey);

  // Removes the object of the trimmed key and logs "file deleted". Errors as Download.
  [[nodiscard]] Result<> DeleteFile(const Context& ctx, const std::string& cacheKey);

  // One level of a directory inside the upload directory (service/browse.h). Works
  // without a backend.
  [[nodiscard]] Result<BrowseResult> BrowseDir(const std::string& relPath) const;

  // The health report: uptime, the file system of the upload directory and the totals
  // of the files under it (a walk shared by the callers that arrive while it runs).
  // Works without a backend; never fails.
  HealthReport Health();

  // Looks up a file or directory below the upload directory for RemovePath
  // (storage::FindTreeTarget: its sentinels and errors). Works without a backend.
  [[nodiscard]] Result<storage::TreeTarget> FindPath(const std::string& relPath) const;
  // Removes what FindPath found, a whole directory tree included (storage::RemoveTree).
  // Objects removed so are gone as DeleteFile would remove them; nothing is logged here.
  // The object index is rescanned afterwards, if it was ever scanned.
  [[nodiscard]] Result<> RemovePath(const storage::TreeTarget& target);

  // Removes the temporary files of uploads that a forced exit or a crash cut short
  // (LocalBackend::RemoveStaleTemporaries) and returns how many; 0 while there is no
  // backend (it could not be created).
  size_t RemoveStaleTemporaries();
  // For a forced exit: removes the temporary files of the uploads still running
  // (LocalBackend::RemoveInFlightTemporaries) and returns how many.
  size_t RemoveInFlightTemporaries();

  // The upload directory exactly as configured.
  const std::string& LocalUploadDir() const { return uploadDir_; }

  // The longest key, in bytes, that the store can name (storage::Backend::MaxKeyBytes;
  // while the local backend could not be created, the upload directory's own limit).
  // Every operation on a key refuses a longer one with ErrInvalidCacheKey.
  size_t MaxKeyBytes() const;

  // Test hooks: the backend, or null while none could be created; the capacity keeper.
  storage::Backend* backendForTesting() const { return backendView_.load(std::memory_order_acquire); }
  Capacity& capacityForTesting() { return capacity_; }

 private:
  // The backend, created now if there is none yet.
  [[nodiscard]] Result<storage::Backend*> currentBackend();
  // validateStorageRequest, and a key no longer than MaxKeyBytes: the trimmed key, or
  // ErrMissingCacheKey or ErrInvalidCacheKey. Creates no backend.
  [[nodiscard]] Result<std::string> checkedKey(const StorageRequest& req) const;

  const std::string uploadDir_;
  log::Logger& logger_;
  const bool storeDigests_;
  const std::string remoteLabel_;                        // empty: the store is the upload directory
  std::mutex backendMu_;                                 // serialises creation of backend_
  std::unique_ptr<storage::Backend> backend_;            // set once, under backendMu_
  std::atomic<storage::Backend*> backendView_{nullptr};  // lock-free read of backend_
  SharedDirWalk uploadDirWalk_;
  VerifyReportCache verifyReport_;
  Capacity capacity_;  // last: its rescan thread uses the backend
};

}  // namespace parcelry::service
