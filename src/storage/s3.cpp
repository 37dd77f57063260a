#include "storage/s3.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <future>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "storage/verify.h"
#include "util/timefmt.h"
#include "util/unique_fd.h"

namespace parcelry::storage {

namespace {

constexpr int64_t kNsPerSecond = 1'000'000'000;
// S3's most parts of one upload.
constexpr int kMaxParts = 10'000;
// The store's smallest part but the last.
constexpr size_t kMinPartSize = 5 << 20;
// Parts an upload sends at once: two keep the store busy while one is being answered.
constexpr size_t kPartsInFlight = 2;

int64_t nowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Reads into a buffer until it is full or the stream ends; never reads past the end.
class Filler {
 public:
  explicit Filler(Reader& reader) : reader_(reader) {}
  [[nodiscard]] Result<size_t> Fill(std::span<char> buf) {
    size_t filled = 0;
    while (filled < buf.size() && !eof_) {
      auto n = reader_.Read(buf.subspan(filled));
      if (!n) return Fail(n.error());
      if (*n == 0) eof_ = true;
      filled += *n;
    }
    return filled;
  }
  bool eof() const { return eof_; }

 private:
  Reader& reader_;
  bool eof_ = false;
};

// One part's memory, mapped on its own and unmapped when released, with the backend's
// slot that allows it, given back with it. The allocator would keep freed blocks of
// this size for reuse (per thread arena, as request threads come and go), so an
// upload's footprint would outlive it; a mapping is the part buffer and no more.
// Move-only.
class PartBuffer {
 public:
  PartBuffer() = default;
  PartBuffer(size_t size, IOLimiter::Slot slot) : size_(size), slot_(std::move(slot)) {
    void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    data_ = p == MAP_FAILED ? nullptr : static_cast<char*>(p);
  }
  PartBuffer(PartBuffer&& other) noexcept
      : data_(std::exchange(other.data_, nullptr)),
        size_(std::exchange(other.size_, 0)),
        slot_(std::move(other.slot_)) {}
  PartBuffer& operator=(PartBuffer&& other) noexcept {
    std::swap(data_, other.data_);
    std::swap(size_, other.size_);
    std::swap(slot_, other.slot_);
    return *this;
  }
  PartBuffer(const PartBuffer&) = delete;
  PartBuffer& operator=(const PartBuffer&) = delete;
  ~PartBuffer() {
    if (data_ != nullptr) ::munmap(data_, size_);
  }
  bool ok() const { return data_ != nullptr; }
  char* data() const { return data_; }
  std::span<char> span() const { return {data_, size_}; }

 private:
  char* data_ = nullptr;
  size_t size_ = 0;
  IOLimiter::Slot slot_;
};

// ETags compared without their quotes.
bool sameEtag(std::string_view a, std::string_view b) { return !a.empty() && UnquotedEtag(a) == UnquotedEtag(b); }

ObjectVersion versionOf(int64_t sizeBytes, int64_t modifiedNs) {
  return ObjectVersion{.sizeBytes = sizeBytes, .modifiedNs = modifiedNs, .accessedNs = modifiedNs};
}

// An opened object: the GET in progress, re-issued from an offset by SeekTo.
class S3Object final : public Object {
 public:
  S3Object(S3Client& client, std::string name, std::unique_ptr<S3ObjectReader> reader)
      : client_(client), name_(std::move(name)), reader_(std::move(reader)), info_(reader_->info()) {}

  Result<size_t> Read(std::span<char> buf) override {
    if (!reader_) return size_t{0};
    auto n = reader_->Read(buf);
    if (!n) return Fail(Wrap("storage: failed to read " + Quote(name_), n.error()));
    return n;
  }

  Result<int64_t> Size() const override { return info_.sizeBytes; }

  std::optional<std::string> StoredDigest() const override {
    auto it = info_.metadata.find("sha256");
    if (it == info_.metadata.end() || !IsDigestHex(it->second)) return std::nullopt;
    return it->second;
  }

  Result<> SeekTo(int64_t offset) override {
    if (offset < 0 || offset > info_.sizeBytes)
      return Fail(Error::New("storage: seek of " + Quote(name_) + " to " + std::to_string(offset) + " outside 0.." +
                             std::to_string(info_.sizeBytes)));
    if (offset == position_) return {};
    reader_.reset();  // ends the first GET before the next one starts
    position_ = offset;
    if (offset == info_.sizeBytes) return {};  // nothing left to read; a range there is unsatisfiable
    // Only the version opened: a replaced object fails the If-Match (412).
    auto reader = client_.GetObject(name_, {.offset = offset, .ifMatch = info_.etag});
    if (!reader) {
      if (Is(reader.error(), ErrS3PreconditionFailed) || Is(reader.error(), ErrS3NotFound))
        return Fail(Wrap("storage: " + Quote(name_) + " was replaced or removed while it was read", reader.error()));
      return Fail(Wrap("storage: failed to read " + Quote(name_), reader.error()));
    }
    reader_ = std::move(*reader);
    return {};
  }

  Result<ObjectVersion> MarkAccessed() override { return versionOf(info_.sizeBytes, info_.lastModifiedNs); }

  Result<> Close() override {
    reader_.reset();
    return {};
  }

 private:
  S3Client& client_;
  const std::string name_;
  std::unique_ptr<S3ObjectReader> reader_;  // null at the end (a seek to the size) or once closed
  const S3ObjectInfo info_;
  int64_t position_ = 0;
};

}  // namespace

Result<std::unique_ptr<S3Backend>> NewS3Backend(S3Config config, S3BackendOptions options) {
  if (options.partSizeBytes < kMinPartSize)
    return Fail(Error::New("s3: invalid configuration: part size " + std::to_string(options.partSizeBytes) +
                           " is below the store's minimum of 5 MiB"));
  size_t budget = options.maxBufferBytes;
  if (budget == 0) {
    const long pages = ::sysconf(_SC_PHYS_PAGES);
    const long pageSize = ::sysconf(_SC_PAGESIZE);
    budget = pages > 0 && pageSize > 0 ? static_cast<size_t>(pages) * static_cast<size_t>(pageSize) / 4 : 0;
  }
  const size_t partBuffers = std::max<size_t>(budget / options.partSizeBytes, 1);
  auto client = NewS3Client(std::move(config));
  if (!client) return Fail(client.error());
  std::unique_ptr<S3Backend> backend(new S3Backend(std::move(*client), options, partBuffers));
  if (auto ok = backend->Check(); !ok) return Fail(ok.error());
  return backend;
}

Result<> S3Backend::Check() {
  const S3Config& config = client_->config();
  auto verdict = [&](const Error& err) -> Error {
    if (Is(err, ErrS3Unreachable)) return Wrap("s3: endpoint " + Quote(config.endpoint) + " unreachable", err);
    if (Is(err, ErrS3NoSuchBucket))
      return WrapWithText("s3: bucket " + Quote(config.bucket) + " does not exist at " + Quote(config.endpoint), err);
    if (Is(err, ErrS3AccessDenied))
      return Wrap("s3: credentials refused by " + Quote(config.endpoint) + " for bucket " + Quote(config.bucket), err);
    return Wrap("s3: bucket " + Quote(config.bucket) + " at " + Quote(config.endpoint) + " cannot be used", err);
  };
  auto bucket = client_->HeadBucket();
  // A HEAD answer has no body, so a refusal does not say why; the listing's does
  // (InvalidAccessKeyId, SignatureDoesNotMatch, AccessDenied).
  if (!bucket && !Is(bucket.error(), ErrS3AccessDenied)) return Fail(verdict(bucket.error()));
  auto list = client_->ListObjectsV2({.maxKeys = 1});
  if (!list) return Fail(verdict(list.error()));
  if (!bucket) return Fail(verdict(bucket.error()));
  return {};
}

ObjectVersion S3Backend::storedVersion(const std::string& name, const std::string& etag, int64_t sizeBytes) {
  auto head = client_->HeadObject(name);
  if (head && sameEtag(head->etag, etag)) return versionOf(head->sizeBytes, head->lastModifiedNs);
  return versionOf(sizeBytes, nowNs() / kNsPerSecond * kNsPerSecond);
}

namespace {

// The parts of a multipart upload between reading and completion. Every buffer the
// upload holds is in exactly one place: read and waiting to be sent, being sent, or
// spare (sent, or read empty at the end).
struct Pipeline {
  struct Sending {
    int number = 0;
    size_t size = 0;
    PartBuffer buffer;
    std::future<Result<std::string>> etag;  // last: destroyed (waited for) first
  };
  std::deque<std::pair<PartBuffer, size_t>> readParts;
  std::vector<PartBuffer> spare;
  std::vector<S3CompletedPart> parts;  // sent and answered, in order
  size_t buffers = 0;                  // held in all
  int64_t total = 0;                   // bytes of the answered parts
  int number = 0;                      // of the last part handed to a worker
  std::deque<Sending> sending;         // last: its parts are waited for first
};

}  // namespace

// One call of Upload: the key, the stream and the steps that store it, with the texts
// of the upload's errors in one place. Lives on Upload's stack; the parts being sent
// refer to it, and are waited for before it goes.
class S3Backend::UploadRun {
 public:
  UploadRun(S3Backend& backend, const Context& ctx, const CacheKey& key, const std::string& name, Reader& reader,
            const DigestSource& digest)
      : backend_(backend), ctx_(ctx), cacheKey_(key.shown()), name_(name), filler_(reader), digest_(digest) {}

  // Reads the first part (and a second, to tell whether the first is all), then stores
  // the archive with one PutObject or as a multipart upload.
  Result<ObjectVersion> Run() {
    // The first buffer is waited for; more are taken only when free (partSlots_).
    auto firstSlot = backend_.partSlots_.Acquire(ctx_);
    if (!firstSlot) return cancelled(firstSlot.error());
    PartBuffer first(backend_.options_.partSizeBytes, std::move(*firstSlot));
    if (!first.ok()) return noMemory();
    auto firstSize = filler_.Fill(first.span());
    if (!firstSize) return readFailed(firstSize.error());
    // A full first part may be the whole archive: the second part's read tells. Without
    // a second buffer free the archive is taken for a longer one.
    PartBuffer second;
    size_t secondSize = 0;
    if (!filler_.eof()) {
      if (auto spare = spareBuffer()) {
        second = std::move(*spare);
        if (!second.ok()) return noMemory();
        auto n = filler_.Fill(second.span());
        if (!n) return readFailed(n.error());
        secondSize = *n;
      }
    }
    if (filler_.eof() && secondSize == 0) return putWhole(first, *firstSize);
    Pipeline pipeline;
    pipeline.readParts.emplace_back(std::move(first), *firstSize);
    pipeline.buffers = 1;
    if (secondSize > 0) {
      pipeline.readParts.emplace_back(std::move(second), secondSize);
      ++pipeline.buffers;
    }
    return uploadMultipart(std::move(pipeline));
  }

 private:
  std::unexpected<Error> cancelled(const Error& err) const { return Fail(Wrap("storage: upload cancelled", err)); }
  std::unexpected<Error> readFailed(const Error& err) const {
    return Fail(Wrap("storage: failed to read data for cache_key " + Quote(cacheKey_), err));
  }
  std::unexpected<Error> storeFailed(const Error& err) const {
    return Fail(Wrap("storage: failed to store cache_key " + Quote(cacheKey_), err));
  }
  std::unexpected<Error> noMemory() const {
    return Fail(Error::New("storage: failed to store cache_key " + Quote(cacheKey_) + ": no memory for a part of " +
                           std::to_string(backend_.options_.partSizeBytes) + " bytes"));
  }

  // A further part buffer if a slot is free now.
  std::optional<PartBuffer> spareBuffer() {
    auto slot = backend_.partSlots_.TryAcquire();
    if (!slot) return std::nullopt;
    return PartBuffer(backend_.options_.partSizeBytes, std::move(*slot));
  }

  // The single-request path: the whole archive, `size` bytes of `buffer`, in one
  // PutObject that also carries its digest.
  Result<ObjectVersion> putWhole(const PartBuffer& buffer, size_t size) {
    if (auto err = ctx_.err()) return cancelled(*err);
    S3Metadata metadata;
    if (digest_) {
      auto sum = digest_();
      if (!sum) return Fail(sum.error());
      metadata["sha256"] = *sum;
    }
    std::span<const char> body(buffer.data(), size);
    auto etag = backend_.client_->PutObject(name_, body, metadata);
    if (!etag) return storeFailed(etag.error());
    return backend_.storedVersion(name_, *etag, static_cast<int64_t>(body.size()));
  }

  // The multipart path: creates the upload, sends the parts already read and the rest
  // of the stream, and completes it. A failure or cancellation aborts the upload.
  Result<ObjectVersion> uploadMultipart(Pipeline read) {
    if (auto err = ctx_.err()) return cancelled(*err);
    S3Client& client = *backend_.client_;
    auto uploadId = client.CreateMultipartUpload(name_);
    if (!uploadId) return storeFailed(uploadId.error());
    {
      MutexLock lock(backend_.inFlightMu_);
      backend_.inFlight_[*uploadId] = name_;
    }
    ScopeGuard abort([&] {
      // Best effort: what an abort leaves, RemoveStaleTemporaries clears later.
      (void)client.AbortMultipartUpload(name_, *uploadId);
    });
    ScopeGuard forget([&] {
      MutexLock lock(backend_.inFlightMu_);
      backend_.inFlight_.erase(*uploadId);
    });
    // Declared after the guards: leaving early waits for the parts still being sent
    // before the abort.
    Pipeline pipeline = std::move(read);
    if (auto sent = sendAll(pipeline, *uploadId); !sent) return Fail(sent.error());

    if (digest_) {
      // Computed for its verdict only: the object's metadata was fixed when the upload
      // was created.
      auto sum = digest_();
      if (!sum) return Fail(sum.error());
    }
    if (auto err = ctx_.err()) return cancelled(*err);
    auto etag = client.CompleteMultipartUpload(name_, *uploadId, pipeline.parts);
    if (!etag) return storeFailed(etag.error());
    abort.Dismiss();
    return backend_.storedVersion(name_, *etag, pipeline.total);
  }

  // Up to kPartsInFlight parts are sent by workers while the next one is read, so an
  // upload holds at most kPartsInFlight + 1 part buffers; fewer when the backend's part
  // slots are taken (with one, each part is sent before the next is read). Returns
  // once every part is read and answered.
  Result<> sendAll(Pipeline& pipeline, const std::string& uploadId) {
    for (;;) {
      if (auto err = ctx_.err()) return cancelled(*err);
      if (auto handed = handReadPartsToWorkers(pipeline, uploadId); !handed) return handed;
      auto next = bufferForNextPart(pipeline);
      if (!next) return Fail(next.error());
      if (!*next) {
        // Everything read, or no buffer to read into: the oldest part sent is waited
        // for. Every buffer held is read, sent or spare, so with none sent all is read.
        if (pipeline.sending.empty()) return {};
        if (auto answered = awaitOldestPart(pipeline); !answered) return answered;
        continue;
      }
      auto n = filler_.Fill((*next)->span());
      if (!n) return readFailed(n.error());
      if (*n > 0) {
        pipeline.readParts.emplace_back(std::move(**next), *n);
      } else {
        pipeline.spare.push_back(std::move(**next));
      }
    }
  }

  // Hands the parts read to workers, as long as fewer than kPartsInFlight are being sent.
  Result<> handReadPartsToWorkers(Pipeline& pipeline, const std::string& uploadId) {
    while (!pipeline.readParts.empty() && pipeline.sending.size() < kPartsInFlight) {
      const int number = ++pipeline.number;
      if (number > kMaxParts) {
        return Fail(Error::New("storage: failed to store cache_key " + Quote(cacheKey_) + ": more than " +
                               std::to_string(kMaxParts) + " parts of " +
                               std::to_string(backend_.options_.partSizeBytes) + " bytes"));
      }
      auto [buffer, size] = std::move(pipeline.readParts.front());
      pipeline.readParts.pop_front();
      std::span<const char> body(buffer.data(), size);
      S3Client& client = *backend_.client_;
      auto etag = std::async(std::launch::async, [&client, this, &uploadId, number, body] {
        return client.UploadPart(name_, uploadId, number, body);
      });
      pipeline.sending.push_back(
          Pipeline::Sending{.number = number, .size = size, .buffer = std::move(buffer), .etag = std::move(etag)});
    }
    return {};
  }

  // The buffer the next part is read into while parts are sent: one back from a sent
  // part, or a further one if a slot is free. None when all is read or no buffer is
  // free.
  Result<std::optional<PartBuffer>> bufferForNextPart(Pipeline& pipeline) {
    std::optional<PartBuffer> next;
    if (!pipeline.readParts.empty() || filler_.eof()) return next;
    if (!pipeline.spare.empty()) {
      next = std::move(pipeline.spare.back());
      pipeline.spare.pop_back();
    } else if (pipeline.buffers <= kPartsInFlight) {
      next = spareBuffer();
      if (next && !next->ok()) return noMemory();
      if (next) ++pipeline.buffers;
    }
    return next;
  }

  // Waits for the answer to the oldest part being sent and notes it; its buffer becomes
  // spare.
  Result<> awaitOldestPart(Pipeline& pipeline) {
    Pipeline::Sending done = std::move(pipeline.sending.front());
    pipeline.sending.pop_front();
    auto etag = done.etag.get();
    if (!etag) return storeFailed(etag.error());
    pipeline.parts.push_back({done.number, *etag});
    pipeline.total += static_cast<int64_t>(done.size);
    pipeline.spare.push_back(std::move(done.buffer));
    return {};
  }

  S3Backend& backend_;
  const Context& ctx_;
  const std::string cacheKey_;  // as error texts show it
  const std::string& name_;
  Filler filler_;
  const DigestSource& digest_;
};

Result<ObjectVersion> S3Backend::Upload(const Context& ctx, const CacheKey& key, Reader& reader,
                                        const DigestSource& digest) {
  if (auto err = ctx.err()) return Fail(Wrap("storage: upload cancelled", *err));
  const std::string name = ObjectPath(key);
  {
    MutexLock lock(inFlightMu_);
    ++uploadingKeys_[name];
  }
  ScopeGuard leave([&] {
    MutexLock lock(inFlightMu_);
    if (--uploadingKeys_[name] == 0) uploadingKeys_.erase(name);
  });
  return UploadRun(*this, ctx, key, name, reader, digest).Run();
}

Result<std::unique_ptr<Object>> S3Backend::Open(const Context& ctx, const CacheKey& key) {
  if (auto err = ctx.err()) return Fail(Wrap("storage: download cancelled", *err));
  std::string name = ObjectPath(key);
  auto reader = client_->GetObject(name);
  if (!reader) {
    if (Is(reader.error(), ErrS3NotFound)) return Fail(ErrNotFound);
    return Fail(Wrap("storage: failed to open cache_key " + Quote(key.shown()), reader.error()));
  }
  return std::unique_ptr<Object>(new S3Object(*client_, std::move(name), std::move(*reader)));
}

Result<ObjectStat> S3Backend::Stat(const Context& ctx, const CacheKey& key) {
  if (auto err = ctx.err()) return Fail(Wrap("storage: stat cancelled", *err));
  auto head = client_->HeadObject(ObjectPath(key));
  if (!head) {
    if (Is(head.error(), ErrS3NotFound)) return Fail(ErrNotFound);
    return Fail(Wrap("storage: failed to stat cache_key " + Quote(key.shown()), head.error()));
  }
  return ObjectStat{.sizeBytes = head->sizeBytes,
                    .modTime = FormatRFC3339UTC(static_cast<std::time_t>(head->lastModifiedNs / kNsPerSecond))};
}

Result<> S3Backend::Delete(const Context& ctx, const CacheKey& key) {
  if (auto err = ctx.err()) return Fail(Wrap("storage: delete cancelled", *err));
  const std::string name = ObjectPath(key);
  auto head = client_->HeadObject(name);
  if (!head) {
    if (Is(head.error(), ErrS3NotFound)) return Fail(ErrNotFound);
    return Fail(Wrap("storage: failed to delete cache_key " + Quote(key.shown()), head.error()));
  }
  if (auto deleted = client_->DeleteObject(name); !deleted)
    return Fail(Wrap("storage: failed to delete cache_key " + Quote(key.shown()), deleted.error()));
  return {};
}

Result<std::vector<ListedObject>> S3Backend::ListObjects() const {
  std::vector<ListedObject> objects;
  // The native archives directly under the prefix, then every namespace's folder.
  for (S3ListRequest request :
       {S3ListRequest{.delimiter = "/"}, S3ListRequest{.prefix = std::string(kNamespacesDir) + "/"}}) {
    do {
      auto page = client_->ListObjectsV2(request);
      if (!page) return Fail(Wrap("storage: failed to list bucket " + Quote(client_->config().bucket), page.error()));
      for (const auto& object : page->objects) {
        if (auto key = KeyOfObjectPath(object.key)) {
          objects.push_back({std::move(*key), versionOf(object.sizeBytes, object.lastModifiedNs)});
        }
      }
      request.continuationToken = page->nextContinuationToken;
    } while (!request.continuationToken.empty());
  }
  return objects;
}

Result<EvictResult> S3Backend::Evict(const CacheKey& key, const ObjectVersion& expected) {
  const std::string name = ObjectPath(key);
  auto evictFailed = [&](const Error& err) {
    return Fail(Wrap("storage: failed to evict cache_key " + Quote(key.shown()), err));
  };
  {
    MutexLock lock(inFlightMu_);
    if (uploadingKeys_.contains(name)) return EvictResult{.outcome = EvictOutcome::kBusy, .current = {}};
  }
  auto head = client_->HeadObject(name);
  if (!head) {
    if (Is(head.error(), ErrS3NotFound)) return EvictResult{.outcome = EvictOutcome::kGone, .current = {}};
    return evictFailed(head.error());
  }
  ObjectVersion current = versionOf(head->sizeBytes, head->lastModifiedNs);
  // No access time is kept here: the size and the upload's time identify a version.
  if (current.sizeBytes != expected.sizeBytes || current.modifiedNs != expected.modifiedNs)
    return EvictResult{.outcome = EvictOutcome::kChanged, .current = current};
  if (auto deleted = client_->DeleteObject(name); !deleted) return evictFailed(deleted.error());
  return EvictResult{.outcome = EvictOutcome::kEvicted, .current = current};
}

size_t S3Backend::MaxKeyBytes(const Namespace& ns) const {
  const size_t taken = client_->config().prefix.size() + ObjectPathOverhead(ns);
  return taken < kS3MaxObjectKeyBytes ? kS3MaxObjectKeyBytes - taken : 0;
}

std::string S3Backend::Location() const { return "s3://" + client_->config().bucket + "/" + client_->config().prefix; }

ObjectCheck S3Backend::Verify(const ListedObject& listed) {
  ObjectCheck check;
  check.version = listed.version;
  BackgroundContext ctx;
  auto object = Open(ctx, listed.key);
  if (!object) {
    if (Is(object.error(), ErrNotFound)) return check;  // removed since the listing
    check.condition = ObjectCondition::kUnreadable;
    check.error = object.error();
    return check;
  }
  return CheckOpened(**object, listed.version);
}

size_t S3Backend::RemoveStaleTemporaries() {
  auto uploads = client_->ListMultipartUploads();
  if (!uploads) return 0;
  const int64_t cutoff =
      nowNs() - std::chrono::duration_cast<std::chrono::nanoseconds>(options_.staleUploadAge).count();
  size_t removed = 0;
  for (const auto& upload : *uploads) {
    const std::string& key = upload.key;
    if (!KeyOfObjectPath(key)) continue;  // not one of ours
    if (upload.initiatedNs == 0 || upload.initiatedNs > cutoff) continue;
    {
      MutexLock lock(inFlightMu_);
      if (inFlight_.contains(upload.uploadId)) continue;
    }
    if (client_->AbortMultipartUpload(key, upload.uploadId)) ++removed;
  }
  return removed;
}

size_t S3Backend::RemoveInFlightTemporaries() {
  std::map<std::string, std::string> running;
  {
    MutexLock lock(inFlightMu_);
    running = inFlight_;
  }
  size_t removed = 0;
  for (const auto& [uploadId, name] : running) {
    if (client_->AbortMultipartUpload(name, uploadId)) ++removed;
  }
  return removed;
}

}  // namespace parcelry::storage
