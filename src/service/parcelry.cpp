/*
 * Carries file operations through to the storage backend. Upload, Download, ListFiles and
 * DeleteFile first check the key's length, then ask whether the backend is ready, and only then
 * touch the store; uploads, deletions and completed downloads are afterwards reported to the
 * capacity keeper. The backend pulls an upload through a chain of readers that caps and hashes it
 * in one pass. Browsing, path lookup and health use the backend's directory tree and have a
 * separate answer for a store that has none.
 */
#include "service/parcelry.h"

#include <chrono>

#include "service/hashing_reader.h"
#include "util/timefmt.h"
#include "util/utf8.h"

namespace parcelry::service {
namespace {

// Simple lower-case mapping of the runes that can lower to an ASCII letter: ASCII
// capitals, U+0130 (capital I with dot, lowers to "i") and U+212A (Kelvin sign, "k").
// Other runes never equal a letter of ".zip" whatever their lower case.
char32_t lowerForExtension(char32_t rune) {
  if (rune >= 'A' && rune <= 'Z') return rune + ('a' - 'A');
  if (rune == 0x130) return 'i';
  if (rune == 0x212A) return 'k';
  return rune;
}

// Hands a stream on unchanged until it has passed `limit` bytes (0: no limit), then
// fails with ErrArchiveTooLarge.
class CappedReader final : public Reader {
 public:
  CappedReader(Reader& source, int64_t limit) : source_(source), limit_(limit) {}
  Result<size_t> Read(std::span<char> buf) override {
    auto n = source_.Read(buf);
    if (!n) return n;
    seen_ += static_cast<int64_t>(*n);
    // Checked after the bytes are counted: with a limit of 1000, a stream of exactly 1000 bytes
    // passes and the read that brings byte 1001 fails.
    if (limit_ > 0 && seen_ > limit_) return Fail(ErrArchiveTooLarge);
    return n;
  }

 private:
  Reader& source_;
  const int64_t limit_;
  int64_t seen_ = 0;
};

}  // namespace

// Examples: "dir.v1/archive" passes, since its dot lies before the last slash; "a.tar.ZIP" passes
// on its last extension; "a." fails, since a lone dot is an extension other than ".zip".
bool isAcceptedFileName(std::string_view filename) {
  if (filename.empty()) return true;
  size_t slash = filename.rfind('/');
  std::string_view base = slash == std::string_view::npos ? filename : filename.substr(slash + 1);
  size_t dot = base.rfind('.');
  if (dot == std::string_view::npos) return true;
  std::string_view ext = base.substr(dot);
  static constexpr std::u32string_view kZip = U".zip";
  size_t matched = 0;
  for (size_t i = 0; i < ext.size();) {
    auto [rune, width] = utf8::Decode(ext.substr(i));
    if (width == 1 && rune == utf8::kRuneError) return false;  // an invalid byte matches nothing
    // The length test comes first, so that a longer extension such as ".zipx" is refused at the x
    // without indexing past the end of kZip.
    if (matched == kZip.size() || lowerForExtension(rune) != kZip[matched]) return false;
    ++matched;
    i += width;
  }
  // A shorter extension such as ".zi" runs out with three runes matched and fails here.
  return matched == kZip.size();
}

std::unique_ptr<ParcelryService> NewParcelryService(std::string uploadDir, log::Logger& logger,
                                                    std::unique_ptr<storage::Backend> backend, CapacityLimits limits,
                                                    bool storeDigests) {
  return std::make_unique<ParcelryService>(std::move(uploadDir), logger, std::move(backend), limits, storeDigests);
}

// Members are initialised in the order the class declares them, so verifyReport_ and capacity_ are
// built from the members uploadDir_ and backend_; the parameters of those values have been moved
// from by then.
ParcelryService::ParcelryService(std::string uploadDir, log::Logger& logger, std::unique_ptr<storage::Backend> backend,
                                 CapacityLimits limits, bool storeDigests)
    : uploadDir_(std::move(uploadDir)),
      logger_(logger),
      storeDigests_(storeDigests),
      backend_(std::move(backend)),
      verifyReport_(uploadDir_),
      capacity_(limits, uploadDir_, logger_, *backend_) {
  if (auto ready = backend_->Ready(); !ready) {
    logger_.Warn("failed to initialize local backend",
                 {log::String("upload_dir", uploadDir_), log::Err(ready.error())});
  }
  capacity_.Start();
}

Result<storage::Backend*> ParcelryService::readyBackend() {
  if (auto ready = backend_->Ready(); !ready) return Fail(Wrap("failed to initialize storage backend", ready.error()));
  return backend_.get();
}

Result<> ParcelryService::checkLength(const storage::CacheKey& key) const {
  // A key the store cannot name would fail deep in storage (a file name past the file
  // system's limit); it is refused here like any other key no upload could store.
  if (key.str().size() > backend_->MaxKeyBytes(key.ns())) return Fail(ErrInvalidCacheKey);
  return {};
}

// The backend pulls from the hashing reader, which pulls from the capped reader if a size limit is
// set and from `reader` directly otherwise. The length and name checks come before any read here,
// so an upload they refuse consumes nothing of the body.
Result<UploadResult> ParcelryService::Upload(const Context& ctx, Reader& reader, const std::string& filename,
                                             const storage::CacheKey& key) {
  if (auto fits = checkLength(key); !fits) return Fail(fits.error());
  if (!isAcceptedFileName(filename)) return Fail(ErrInvalidFileType);
  auto backend = readyBackend();
  if (!backend) return Fail(backend.error());

  CappedReader capped(reader, capacity_.limits().maxSizeBytes);
  auto hashing = HashingReader::New(capacity_.limits().maxSizeBytes > 0 ? static_cast<Reader&>(capped) : reader);
  if (!hashing) return Fail(hashing.error());
  // The digest is finished before the rename when it is stored with the object, after
  // it otherwise; Finish may be called once.
  std::optional<Result<std::string>> finished;
  // Remembers its first outcome, failure included, so that the backend and the code below can both
  // ask for the digest. It refers to locals of this call and must not be kept beyond it.
  auto finish = [&]() -> Result<std::string> {
    if (!finished) finished = (*hashing)->Finish();
    return *finished;
  };
  auto stored =
      (*backend)->Upload(ctx, key, **hashing, storeDigests_ ? finish : std::function<Result<std::string>()>());
  if (!stored) return Fail(stored.error());
  auto sum = finish();
  if (!sum) return Fail(sum.error());

  // The size is what passed through the hashing reader, and the time is the clock now, not the
  // file's modification time, so ListFiles may show a slightly different one.
  UploadResult result{
      .CacheKey = key.str(),
      .ObjectPath = storage::ObjectPath(key),
      .SizeBytes = (*hashing)->Bytes(),
      .SHA256 = std::move(*sum),
      .UpdatedAt = FormatRFC3339UTC(std::chrono::system_clock::to_time_t(std::chrono::system_clock::now())),
  };
  logger_.Info("upload completed",
               {log::String("cache_key", result.CacheKey), log::String("object_path", result.ObjectPath),
                log::Int("size_bytes", result.SizeBytes), log::String("sha256", result.SHA256)});
  capacity_.Committed(key, *stored);
  return result;
}

Result<> ParcelryService::AdmitUpload(int64_t declaredBytes) { return capacity_.Admit(declaredBytes); }

Result<> ParcelryService::AdmitBufferedUpload(int64_t bufferedBytes, int64_t moreBytes) {
  return capacity_.AdmitBuffered(bufferedBytes, moreBytes);
}

void ParcelryService::DownloadCompleted(const storage::CacheKey& key, storage::Object& file) {
  // If the mark fails, nothing is reported, so the capacity keeper is not told of a use that the
  // store did not record.
  if (auto marked = file.MarkAccessed()) capacity_.Accessed(key, *marked);
}

ObjectPage ParcelryService::ListObjects(const ObjectQuery& query) { return capacity_.Query(query); }

ObjectIndex::Totals ParcelryService::StoredTotals() {
  capacity_.Refresh();
  return capacity_.index().totals();
}

Result<std::unique_ptr<storage::Object>> ParcelryService::Download(const Context& ctx, const storage::CacheKey& key) {
  if (auto fits = checkLength(key); !fits) return Fail(fits.error());
  auto backend = readyBackend();
  if (!backend) return Fail(backend.error());
  auto file = (*backend)->Open(ctx, key);
  if (!file) return Fail(file.error());
  // Logged only once Open has succeeded, so a missing object leaves no such line.
  logger_.Info("download started", {log::String("cache_key", key.shown())});
  return file;
}

Result<std::vector<FileInfo>> ParcelryService::ListFiles(const Context& ctx, const storage::CacheKey& key) {
  if (auto fits = checkLength(key); !fits) return Fail(fits.error());
  auto backend = readyBackend();
  if (!backend) return Fail(backend.error());
  std::vector<FileInfo> files;
  auto stat = (*backend)->Stat(ctx, key);
  if (!stat) {
    // A missing object is an answer here, the empty list; other failures become errors that name
    // the key.
    if (Is(stat.error(), storage::ErrNotFound)) return files;
    return Fail(Wrap("failed to stat file for cache_key " + Quote(key.shown()), stat.error()));
  }
  files.push_back(FileInfo{.CacheKey = key.str(),
                           .ObjectPath = storage::ObjectPath(key),
                           .SizeBytes = stat->sizeBytes,
                           .UpdatedAt = stat->modTime});
  return files;
}

Result<> ParcelryService::DeleteFile(const Context& ctx, const storage::CacheKey& key) {
  if (auto fits = checkLength(key); !fits) return Fail(fits.error());
  auto backend = readyBackend();
  if (!backend) return Fail(backend.error());
  if (auto deleted = (*backend)->Delete(ctx, key); !deleted) return Fail(deleted.error());
  // Reported only after the store has deleted the object, so a failed deletion does not drop it
  // from the accounts.
  capacity_.Removed(key);
  logger_.Info("file deleted", {log::String("cache_key", key.shown())});
  return {};
}

Result<BrowseResult> ParcelryService::BrowseDir(const std::string& relPath) const {
  const storage::FileTree* tree = backend_->Tree();
  if (tree == nullptr) return BrowseResult{.RelPath = cleanRelPath(relPath), .Entries = {}};
  // Qualified because the plain name would find this member function instead of the free one.
  return service::BrowseDir(*tree, relPath);
}

HealthReport ParcelryService::Health() {
  HealthReport report;
  // The steady clock keeps the uptime unaffected by changes to the wall clock, and the cast drops
  // fractions: 59.9 seconds reads 59.
  report.UptimeSec =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - startTime).count();
  report.Disk = storage::getDiskInfo(uploadDir_);
  if (const storage::FileTree* tree = backend_->Tree()) {
    report.UploadDir = uploadDirWalk_.Get(tree->root());
  } else {
    // A store without a tree to walk: its figures are the object index's, which lists it.
    const auto stored = StoredTotals();
    report.UploadDir = {.Path = backend_->Location(), .SizeBytes = stored.bytes, .FileCount = stored.objects};
  }
  return report;
}

Result<storage::TreeTarget> ParcelryService::FindPath(const std::string& relPath) const {
  const storage::FileTree* tree = backend_->Tree();
  // RemovePath relies on this refusal, as it uses the tree without a null check.
  if (tree == nullptr) return Fail(storage::ErrPathNotFound);
  return tree->Find(relPath);
}

Result<> ParcelryService::RemovePath(const storage::TreeTarget& target) {
  // Only a target that FindPath found, so the store has a tree.
  auto removed = backend_->Tree()->Remove(target);
  // Whatever went, objects included, the index learns from the directory itself.
  capacity_.RescanIfIndexed();
  // The removal's own outcome is returned after the rescan, which runs on failure too: a directory
  // removal that stops partway may already have taken objects with it.
  return removed;
}

}  // namespace parcelry::service
