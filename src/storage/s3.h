// S3Backend: stored archives as objects of an S3-compatible bucket (a Ceph RADOS
// Gateway, AWS S3, MinIO), each "<prefix><cache_key>.zip". The store makes every write
// atomic: an object only ever appears whole under its name, and a replaced object is
// swapped in one step, so uploads need no lock of their own.
//
// Uploads stream: the first part (16 MiB) is read into memory; an archive that ends
// within it is stored with one PutObject, which also carries the upload's SHA-256 as
// user metadata (x-amz-meta-sha256). A longer one becomes a multipart upload of 16 MiB
// parts, two parts sent by workers while the next is read, so an upload holds at most
// three part buffers (48 MiB) whatever the archive's size. All uploads together hold no
// more part buffers than the options' maxBufferBytes allows: an upload waits for its
// first buffer (as long as its context lets it) and takes the others only when free,
// sending its parts one at a time with a single buffer if it must, so many uploads at
// once slow down instead of exhausting memory. Its SHA-256 is only known once
// the last part is read, after the object's metadata was fixed, so it is not stored:
// such objects report no StoredDigest. (Putting it on afterwards takes a copy of the
// object onto itself on the condition that it is still this upload's; libcurl 7.88
// cannot sign that condition, and an unconditional copy could label a concurrent
// upload's content with this one's digest.) A multipart upload that fails or is cancelled is
// aborted; one cut short by a crash is left in the store until RemoveStaleTemporaries
// aborts it.
//
// Reads: Open starts a GET; the object reads the body as it arrives (memory bounded by
// the client's reader). SeekTo re-issues the GET from the offset on the condition that
// the ETag is still the one opened (If-Match), so a download never mixes two versions:
// a replaced object makes it fail instead. There is no descriptor (fd() is -1), and no
// access time is kept: an object's last use is its upload (accessedNs = modifiedNs).
// Times have the store's resolution, whole seconds.
//
// Ownership: the file service owns the backend; the backend owns its S3Client. Open
// hands the caller an Object that the caller owns; it must not outlive the backend.
//
// Thread-safety: all operations may run concurrently from any number of threads.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <string>

#include "storage/backend.h"
#include "storage/s3_client.h"
#include "util/iolimit.h"
#include "util/mutex.h"
#include "util/thread_annotations.h"

namespace parcelry::storage {

// The longest object key S3 accepts, in bytes of its UTF-8 form.
inline constexpr size_t kS3MaxObjectKeyBytes = 1024;

struct S3BackendOptions {
  // The size of every part but the last, and of the largest single PutObject. The
  // store wants at least 5 MiB; S3 allows 10000 parts, so 16 MiB parts carry archives
  // of up to about 156 GiB.
  size_t partSizeBytes = 16 << 20;
  // RemoveStaleTemporaries aborts multipart uploads begun longer ago than this. It must
  // exceed the longest upload of any process sharing the bucket and prefix.
  std::chrono::seconds staleUploadAge{std::chrono::hours(1)};
  // The memory all uploads' part buffers may take together, in whole parts (at least
  // one). Zero: a quarter of the machine's physical memory.
  size_t maxBufferBytes = 0;
};

class S3Backend;

// Makes the client and checks, before anything is served, that the endpoint answers,
// the bucket exists and the credentials may list it (see S3Backend::Check).
[[nodiscard]] Result<std::unique_ptr<S3Backend>> NewS3Backend(S3Config config, S3BackendOptions options = {});

class S3Backend final : public Backend {
 public:
  // Streams `reader` into the object, as the header comment says. Errors (all
  // "storage: ..." with the key quoted): "upload cancelled: %w" (ctx's error, looked at
  // before each part and before the object is made to appear), "failed to read data
  // for cache_key %q: %w", "failed to store cache_key %q: %w" (the store's error, or
  // more than 10000 parts); the digest's own error unwrapped. On failure a multipart
  // upload is aborted and the previous object is untouched.
  [[nodiscard]] Result<ObjectVersion> Upload(const Context& ctx, const CacheKey& key, Reader& reader,
                                             const DigestSource& digest) override;
  // Starts the GET. ErrNotFound itself when there is no object; else "storage: download
  // cancelled: %w" or "storage: failed to open cache_key %q: %w".
  [[nodiscard]] Result<std::unique_ptr<Object>> Open(const Context& ctx, const CacheKey& key) override;
  // HeadObject. ErrNotFound itself when there is no object; else "storage: stat
  // cancelled: %w" or "storage: failed to stat cache_key %q: %w".
  [[nodiscard]] Result<ObjectStat> Stat(const Context& ctx, const CacheKey& key) override;
  // HeadObject, then DeleteObject (the store itself deletes a missing object happily).
  // ErrNotFound itself when there is no object; else "storage: delete cancelled: %w" or
  // "storage: failed to delete cache_key %q: %w".
  [[nodiscard]] Result<> Delete(const Context& ctx, const CacheKey& key) override;
  // Every "<key>.zip" directly under the prefix (nothing below a further '/'), then
  // every object of a namespace folder (KeyOfObjectPath), from ListObjectsV2 page by
  // page. Errors: "storage: failed to list bucket %q: %w".
  [[nodiscard]] Result<std::vector<ListedObject>> ListObjects() const override;
  // kBusy while an upload of the key runs in this process (uploads of other processes
  // are invisible until complete); else HeadObject and, when size and modification time
  // are still `expected`'s, DeleteObject. An upload completing between the two is
  // removed with it: the store offers no conditional delete.
  [[nodiscard]] Result<EvictResult> Evict(const CacheKey& key, const ObjectVersion& expected) override;
  // Aborts the multipart uploads under the prefix (of objects of ours) begun longer
  // ago than the options' staleUploadAge and not running in this process; returns how
  // many. Best effort: a failed listing or abort is skipped.
  size_t RemoveStaleTemporaries() override;
  // Aborts the multipart uploads running in this process; those uploads then fail.
  size_t RemoveInFlightTemporaries() override;
  // S3 names an object with at most kS3MaxObjectKeyBytes bytes, the configured prefix
  // and what ObjectPath adds included: what is left of them for the key (0 when nothing
  // is).
  size_t MaxKeyBytes(const Namespace& ns) const override;
  using Backend::MaxKeyBytes;
  // "s3://bucket/prefix".
  std::string Location() const override;
  // GETs the object and hashes it against the digest in its metadata (CheckOpened); a
  // GET is no use here, so nothing is marked. The version is the listed one.
  ObjectCheck Verify(const ListedObject& listed) override;

  // Whether the store can be used: HeadBucket, then a listing of one key under the
  // prefix. Errors name the cause, with the client's sentinel reachable:
  //   "s3: endpoint %q unreachable: %w"                    (ErrS3Unreachable)
  //   "s3: bucket %q does not exist at %q"                 (ErrS3NoSuchBucket)
  //   "s3: credentials refused by %q for bucket %q: %w"    (ErrS3AccessDenied)
  //   "s3: bucket %q at %q cannot be used: %w"             (anything else)
  [[nodiscard]] Result<> Check();

  S3Client& client() { return *client_; }

 private:
  friend Result<std::unique_ptr<S3Backend>> NewS3Backend(S3Config config, S3BackendOptions options);
  S3Backend(std::unique_ptr<S3Client> client, S3BackendOptions options, size_t partBuffers)
      : client_(std::move(client)), options_(options), partSlots_(static_cast<int64_t>(partBuffers)) {}
  // The steps of one Upload (s3.cpp): the single PutObject and the multipart pipeline.
  class UploadRun;
  // The version of what an upload stored, from a HEAD whose ETag is the upload's; if the
  // object was replaced meanwhile, the upload's size and the present time.
  ObjectVersion storedVersion(const std::string& name, const std::string& etag, int64_t sizeBytes);

  std::unique_ptr<S3Client> client_;
  const S3BackendOptions options_;
  // One slot per part buffer that uploads may hold at once.
  IOLimiter partSlots_;
  // Multipart uploads running in this process: upload id -> object name.
  Mutex inFlightMu_;
  std::map<std::string, std::string> inFlight_ GUARDED_BY(inFlightMu_);
  std::map<std::string, int> uploadingKeys_ GUARDED_BY(inFlightMu_);  // object name -> running uploads
};

}  // namespace parcelry::storage
