// ParcelryService: the file service between the HTTP handlers and the storage backend.
// It takes cache keys as the handlers parsed them (storage::CacheKey), refuses keys
// longer than the store can name and uploads whose file name has an extension other
// than .zip, hashes and counts every upload while it streams to the store (the archive
// is read once), shapes the records the handlers return and logs completed operations.
// It reaches the store through storage::Backend only and never learns which backend it
// has; the upload directory it is given is where the process keeps its own files
// (upload buffers, the verification report) and whose file system health reports.
//
// Ownership: the entry builds one service per process and shares it with every
// handler; the service owns its backend and borrows the logger, which must outlive it.
// Download hands the caller an Object that the caller owns.
//
// Thread-safety: every operation may run on any number of threads at once. Nothing
// changes after construction but what the backend and the capacity keeper keep.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "log/logger.h"
#include "service/browse.h"
#include "service/capacity.h"
#include "service/health.h"
#include "service/verify_report.h"
#include "storage/backend.h"
#include "storage/cache_key.h"
#include "storage/tree.h"
#include "util/context.h"
#include "util/error.h"
#include "util/io.h"

namespace parcelry::service {

// The key is empty after trimming (storage::CacheKey::Parse).
inline const Error& ErrMissingCacheKey = storage::ErrMissingCacheKey;
// The key breaks a safety rule (see isSafeCacheKey), or is longer than the store can
// name.
inline const Error& ErrInvalidCacheKey = storage::ErrInvalidCacheKey;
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

// The key rules, where a request brings a key in: trims Unicode white space (U+0085 and
// U+00A0 included) from both ends of the key and checks it (storage::CacheKey::Parse).
// Returns the key, ErrMissingCacheKey or ErrInvalidCacheKey.
[[nodiscard]] inline Result<storage::CacheKey> validateStorageRequest(const StorageRequest& req) {
  return storage::CacheKey::Parse(req.CacheKey);
}

// storage::isSafeCacheKey: false for "." and "..", for a key containing any of
// < > : " / \ | ? *, and for one containing (decoded as UTF-8) a character below
// U+0020 or U+007F.
inline bool isSafeCacheKey(std::string_view key) { return storage::isSafeCacheKey(key); }

// The file-type rule: an empty name passes; otherwise the extension of its last
// "/"-separated element (from the last ".", or none), lower-cased, must be empty or
// ".zip". Only the name is examined.
bool isAcceptedFileName(std::string_view filename);

class ParcelryService;

// Builds the service over `backend` (the upload directory's store, storage::NewLocalStore,
// or a bucket's) and asks the backend to get ready. Never fails: when the store is not
// ready it logs "failed to initialize local backend" (warning, with the upload
// directory) and every operation asks again until it is. With a capacity limit set, the
// object index's rescan thread starts here.
// With `storeDigests`, every upload stores its SHA-256 with the object.
// A backend without a directory tree (Backend::Tree null, a bucket) shows in the health
// report as the object index's totals (the store's listing, again at most every rescan
// interval) under its Location; the file browser shows it as an empty tree and removes
// nothing through it.
std::unique_ptr<ParcelryService> NewParcelryService(std::string uploadDir, log::Logger& logger,
                                                    std::unique_ptr<storage::Backend> backend,
                                                    CapacityLimits limits = {}, bool storeDigests = false);

class ParcelryService {
 public:
  ParcelryService(std::string uploadDir, log::Logger& logger, std::unique_ptr<storage::Backend> backend,
                  CapacityLimits limits = {}, bool storeDigests = false);
  ParcelryService(const ParcelryService&) = delete;
  ParcelryService& operator=(const ParcelryService&) = delete;

  // Stores `reader` (read to its end) under `key`, hashing and counting it on the way,
  // and logs "upload completed". Errors, checked in this order and before touching
  // storage: ErrInvalidCacheKey for a key longer than the store can name (see
  // MaxKeyBytes), ErrInvalidFileType (for a non-empty `filename`); then "failed to
  // initialize storage backend: %w"; then the backend's errors unchanged.
  // With a size cap set, a stream that passes it fails with ErrArchiveTooLarge (the
  // temporary file is removed), and a stored upload that takes the total past the cap
  // evicts the least recently used other objects (service/capacity.h).
  [[nodiscard]] Result<UploadResult> Upload(const Context& ctx, Reader& reader, const std::string& filename,
                                            const storage::CacheKey& key);

  // Before an upload's body is read (Capacity::Admit): ErrArchiveTooLarge or
  // ErrInsufficientStorage when the capacity limits refuse an upload of
  // `declaredBytes` (-1: unknown). Always succeeds with no limit set.
  [[nodiscard]] Result<> AdmitUpload(int64_t declaredBytes);
  // While an archive that arrived before its key is buffered (Capacity::AdmitBuffered):
  // ErrArchiveTooLarge or ErrInsufficientStorage when the capacity limits refuse to let
  // the buffer grow from `bufferedBytes` by `moreBytes`. Always succeeds with no limit
  // set.
  [[nodiscard]] Result<> AdmitBufferedUpload(int64_t bufferedBytes, int64_t moreBytes);

  // Opens the object of `key` and logs "download started". Errors: the key's length,
  // the backend's readiness, and the backend's errors unchanged (ErrNotFound itself for
  // a missing object). The caller reads and closes the returned file.
  [[nodiscard]] Result<std::unique_ptr<storage::Object>> Download(const Context& ctx, const storage::CacheKey& key);

  // A download of `file` (opened by Download for `key`) went through to its end: the
  // file's access time becomes now, the object's last use. Best effort: a file this
  // process may not change keeps its time.
  void DownloadCompleted(const storage::CacheKey& key, storage::Object& file);

  // One page of the stored objects and their totals (the object index; scanned first
  // when it is stale).
  ObjectPage ListObjects(const ObjectQuery& query);
  // The stored objects' count and bytes (the object index; scanned first when stale).
  ObjectIndex::Totals StoredTotals();
  // The report of the last verification pass over the store
  // (service/verify_report.h), read again only when the file changes; null when no
  // pass has left one (or it cannot be read).
  std::shared_ptr<const VerifyReport> LastVerifyReport() { return verifyReport_.Current(); }
  // The configured capacity limits.
  const CapacityLimits& Limits() const { return capacity_.limits(); }

  // The object of one key as a list of zero (no object) or one FileInfo. Errors: the
  // key's length, the backend's readiness, "failed to stat file for cache_key %q: %w".
  [[nodiscard]] Result<std::vector<FileInfo>> ListFiles(const Context& ctx, const storage::CacheKey& key);

  // Removes the object of `key` and logs "file deleted". Errors as Download.
  [[nodiscard]] Result<> DeleteFile(const Context& ctx, const storage::CacheKey& key);

  // One level of a directory of the store's tree (service/browse.h); an empty listing
  // for a store without one. Works while the store is not ready.
  [[nodiscard]] Result<BrowseResult> BrowseDir(const std::string& relPath) const;

  // The health report: uptime, the file system of the upload directory and the totals
  // of the files under the store's tree (a walk shared by the callers that arrive
  // while it runs), or the object index's for a store without one. Never fails.
  HealthReport Health();

  // Looks up a file or directory of the store's tree for RemovePath
  // (storage::FindTreeTarget: its sentinels and errors); storage::ErrPathNotFound for a
  // store without one.
  [[nodiscard]] Result<storage::TreeTarget> FindPath(const std::string& relPath) const;
  // Removes what FindPath found, a whole directory tree included (storage::RemoveTree).
  // Objects removed so are gone as DeleteFile would remove them; nothing is logged here.
  // The object index is rescanned afterwards, if it was ever scanned.
  [[nodiscard]] Result<> RemovePath(const storage::TreeTarget& target);

  // Removes the temporary files of uploads that a forced exit or a crash cut short
  // (Backend::RemoveStaleTemporaries) and returns how many.
  size_t RemoveStaleTemporaries() { return backend_->RemoveStaleTemporaries(); }
  // For a forced exit: removes the temporary files of the uploads still running
  // (Backend::RemoveInFlightTemporaries) and returns how many.
  size_t RemoveInFlightTemporaries() { return backend_->RemoveInFlightTemporaries(); }

  // The upload directory exactly as configured.
  const std::string& LocalUploadDir() const { return uploadDir_; }

  // The longest native key, in bytes, that the store can name
  // (storage::Backend::MaxKeyBytes). Every operation on a key refuses a longer one
  // with ErrInvalidCacheKey.
  size_t MaxKeyBytes() const { return backend_->MaxKeyBytes(); }

  // Test hooks: the backend; the capacity keeper.
  storage::Backend* backendForTesting() const { return backend_.get(); }
  Capacity& capacityForTesting() { return capacity_; }

 private:
  // The backend once it is ready, else "failed to initialize storage backend: %w".
  [[nodiscard]] Result<storage::Backend*> readyBackend();
  // ErrInvalidCacheKey for a key longer than the store can name in its namespace.
  [[nodiscard]] Result<> checkLength(const storage::CacheKey& key) const;

  const std::string uploadDir_;
  log::Logger& logger_;
  const bool storeDigests_;
  const std::unique_ptr<storage::Backend> backend_;  // never null
  SharedDirWalk uploadDirWalk_;
  VerifyReportCache verifyReport_;
  Capacity capacity_;  // last: its rescan thread uses the backend
};

}  // namespace parcelry::service
