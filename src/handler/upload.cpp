#include "handler/upload.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>

#include "handler/errors.h"
#include "handler/handler.h"
#include "handler/response.h"
#include "http/multipart.h"
#include "http/query.h"
#include "middleware/auth.h"
#include "middleware/requestid.h"
#include "util/file.h"
#include "util/path.h"
#include "util/telemetry.h"
#include "util/unique_fd.h"
#include "util/utf8.h"

namespace parcelry::handler {

namespace {

// One buffer of this size carries an archive part to its temporary file.
constexpr size_t kCopyBufferSize = 1 << 20;

std::string trimmed(std::string_view text) { return std::string(utf8::TrimSpace(text)); }

// Reads and drops what is left of a part; its errors do not matter here (a broken body
// shows up again at the next part).
void discardRest(Reader& part) {
  auto scratch = std::make_unique_for_overwrite<char[]>(64 * 1024);
  for (;;) {
    auto n = part.Read(std::span<char>(scratch.get(), 64 * 1024));
    if (!n || *n == 0) return;
  }
}

// An archive part on its way to a buffer: each read's bytes are handed on only when the
// capacity limits let the buffer grow by them, so the buffer stops at the size cap and
// at the free-space floor as a streamed archive would, long before the body ends.
class AdmittedPart final : public Reader {
 public:
  AdmittedPart(Reader& part, service::ParcelryService& service) : part_(part), service_(service) {}

  Result<size_t> Read(std::span<char> buf) override {
    auto n = part_.Read(buf);
    if (!n || *n == 0) return n;
    const auto more = static_cast<int64_t>(*n);
    if (auto admitted = service_.AdmitBufferedUpload(bytes_, more); !admitted) return Fail(admitted.error());
    bytes_ += more;
    return n;
  }

  // The bytes handed on so far.
  int64_t bytes() const { return bytes_; }

 private:
  Reader& part_;
  service::ParcelryService& service_;
  int64_t bytes_ = 0;
};

}  // namespace

uploadResponse uploadResponse::From(const service::UploadResult& result) {
  return {result.CacheKey, result.ObjectPath, result.SizeBytes, result.SHA256, result.UpdatedAt};
}

void uploadResponse::Encode(json::Writer& w) const {
  // clang-format off
  w.BeginObject()
      .Key("cache_key").String(CacheKey)
      .Key("object_path").String(ObjectPath)
      .Key("size_bytes").Int(SizeBytes)
      .Key("sha256").String(SHA256)
      .Key("updated_at").String(UpdatedAt)
      .EndObject();
  // clang-format on
}

Result<std::string> readPartString(Reader& part, size_t max) {
  std::string out;
  out.resize(std::min<size_t>(max + 1, 64 * 1024));
  size_t got = 0;
  while (got <= max) {
    if (got == out.size()) out.resize(std::min(max + 1, out.size() * 2));
    auto n = part.Read(std::span<char>(out.data() + got, out.size() - got));
    if (!n) return Fail(n.error());
    if (*n == 0) {
      out.resize(got);
      return out;
    }
    got += *n;
  }
  return Fail(ErrFieldTooLarge);
}

BufferedUpload& BufferedUpload::operator=(BufferedUpload&& other) noexcept {
  if (this != &other) {
    discard();
    fd_ = std::move(other.fd_);
    path_ = std::move(other.path_);
  }
  return *this;
}

void BufferedUpload::discard() {
  if (!fd_) return;
  fd_.reset();
  ::unlink(path_.c_str());
}

Result<size_t> BufferedUpload::Read(std::span<char> buf) {
  for (;;) {
    ssize_t n = ::read(fd_.get(), buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(PathError("read", path_, errno));
    return static_cast<size_t>(n);
  }
}

Result<> BufferedUpload::Rewind() {
  if (::lseek(fd_.get(), 0, SEEK_SET) != 0) return Fail(PathError("seek", path_, errno));
  return {};
}

std::string multipartBufferDir(const std::string& uploadDir) {
  std::string base = uploadDir;
  if (base.empty()) {
    const char* tmp = std::getenv("TMPDIR");
    base = tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
  }
  return path::Join(base, kMultipartBufferDir);
}

Result<BufferedUpload> bufferUploadPart(Reader& part, const std::string& uploadDir) {
  const std::string dir = multipartBufferDir(uploadDir);
  if (auto made = MkdirAll(dir, 0755); !made) return Fail(made.error());
  // Buffer files go only into a real directory: a link planted under the directory's
  // name (to anywhere) is refused, and the files are created relative to the directory
  // opened, so it cannot be swapped meanwhile. O_EXCL never follows a link either.
  auto dirFd = UniqueFd::Open(dir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
  if (!dirFd) return Fail(dirFd.error());

  auto created = CreateFreshFile(dirFd->get(), "upload-", dir + "/upload-", O_RDWR, 0600);
  if (!created) return Fail(created.error());
  std::optional<BufferedUpload> file(std::in_place, std::move(created->fd), std::move(created->path));

  // From here the file removes itself on every failure.
  auto buf = std::make_unique_for_overwrite<char[]>(kCopyBufferSize);
  for (;;) {
    auto n = part.Read(std::span<char>(buf.get(), kCopyBufferSize));
    if (!n) return Fail(n.error());
    if (*n == 0) break;
    if (auto w = WriteAll(file->fd(), buf.get(), *n, file->path()); !w) return Fail(w.error());
  }
  return std::move(*file);
}

size_t removeStaleBuffers(const std::string& uploadDir, std::chrono::system_clock::time_point now) {
  auto dirFd = UniqueFd::Open(multipartBufferDir(uploadDir), O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
  if (!dirFd) return 0;
  // Listed and removed through the directory opened here, whatever its name leads to
  // later.
  auto names = ReadDirNames(dirFd->get(), multipartBufferDir(uploadDir));
  if (!names) return 0;
  const auto cutoff = now - kStaleBufferAge;
  size_t removed = 0;
  for (const auto& name : *names) {
    struct stat st;
    if (::fstatat(dirFd->get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    const auto modified =
        std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
    if (modified >= cutoff) continue;
    if (::unlinkat(dirFd->get(), name.c_str(), 0) == 0) ++removed;
  }
  return removed;
}

void Handler::failUpload(http::ResponseWriter& w, http::Request& r, ErrorRoute route, const std::string& requestID,
                         const std::string& key, std::chrono::steady_clock::time_point start, int64_t waitMs,
                         const Error& err) {
  const int64_t durationMs = wholeMillis(std::chrono::steady_clock::now() - start);
  const ErrorAnswer answer = AnswerFor(route, err);
  // A body that stopped coming because its client left fails the store as a broken disk
  // would; the answer and the record stay so, only the metrics tell the two apart.
  const bool clientGone = answer.status == 500 && markIfClientLeft(r);
  const auto record = clientGone ? &log::Logger::LogClientGone : &log::Logger::Log;
  (logger_.*record)(answer.clientFault ? log::Level::kInfo : log::Level::kError, "upload failed",
                    {log::String("request_id", requestID), log::String("cache_key", key),
                     log::Int("duration_ms", durationMs), log::Int("wait_ms", waitMs), log::Err(err)},
                    std::source_location::current());
  WriteError(w, answer.status, answer.message, requestID);
}

// What the walk over an upload's body found. Members are declared in the reverse of
// their release order: when the handler ends, after the answer, the parts go first (the
// streamed one included), then the buffered file.
struct Handler::UploadForm {
  UploadForm(Reader& body, std::string_view boundary, std::string key)
      : multipart(body, boundary), key(std::move(key)) {}

  std::optional<BufferedUpload> buffered;  // a "file" part that came before its key
  http::MultipartReader multipart;
  http::Part* streamed = nullptr;  // the "file" part that streams: its key was known
  std::string key;                 // from the query, the header or a "cache_key" field
  std::string fileName;            // of the "file" part that wins
  int64_t bufferedBytes = 0;       // in `buffered`
};

std::optional<std::string> Handler::uploadBoundary(http::ResponseWriter& w, http::Request& r,
                                                   const std::string& requestID) {
  // A read-only key may restore archives, never store one; the body is not read.
  if (middleware::IsReadOnly(r.ctx())) {
    logger_.Warn("read-only API key", {log::String("request_id", requestID), log::String("remote_addr", r.remoteAddr)});
    WriteError(w, 403, "read-only API key", requestID);
    return std::nullopt;
  }
  auto boundary = http::BoundaryFromContentType(r.header.Get("Content-Type"));
  if (!boundary) {
    WriteError(w, 400, "request must be multipart/form-data", requestID);
    return std::nullopt;
  }
  return std::move(*boundary);
}

// Several "file" parts in one body: the last one seen is the one stored, whichever way
// it arrives. A part buffered earlier is closed and removed as soon as a later "file"
// part replaces it, and a part that is streamed (its key known) ends the walk and wins
// over anything buffered before it. So every request stores exactly one part's bytes
// under that part's own file name, and no temporary file outlives the request.
bool Handler::readUploadForm(http::ResponseWriter& w, http::Request& r, const std::string& requestID,
                             std::chrono::steady_clock::time_point start, UploadForm& form) {
  for (;;) {
    auto next = form.multipart.NextPart();
    if (!next) {
      WriteError(w, 400, "malformed multipart body", requestID);
      return false;
    }
    http::Part* part = *next;
    if (part == nullptr) return true;
    const std::string formName = part->FormName();
    if (formName == "file") {
      form.fileName = part->FileName();
      form.buffered.reset();
      if (!form.key.empty()) {
        form.streamed = part;
        return true;
      }
      AdmittedPart admitted(*part, service_);
      auto file = bufferUploadPart(admitted, service_.LocalUploadDir());
      if (!file) {
        // The rest of the part stays unread: a refusal at a limit is answered while the
        // client is still sending, and the server gives the connection up.
        failUpload(w, r, ErrorRoute::kBufferUpload, requestID, form.key, start, 0, file.error());
        return false;
      }
      discardRest(*part);
      form.buffered.emplace(std::move(*file));
      form.bufferedBytes = admitted.bytes();
      continue;
    }
    auto value = readPartString(*part, kMaxFieldBytes);
    discardRest(*part);
    if (!value) {
      WriteError(w, 400, "field " + formName + " too large or unreadable", requestID);
      return false;
    }
    if (formName == "cache_key") form.key = trimmed(*value);
  }
}

Reader* Handler::archiveOf(http::ResponseWriter& w, http::Request& r, const std::string& requestID,
                           std::chrono::steady_clock::time_point start, UploadForm& form) {
  if (form.streamed != nullptr) return form.streamed;
  if (!form.buffered) {
    WriteError(w, 400, "missing file field", requestID);
    return nullptr;
  }
  if (auto rewound = form.buffered->Rewind(); !rewound) {
    failUpload(w, r, ErrorRoute::kReadBuffered, requestID, form.key, start, 0, rewound.error());
    return nullptr;
  }
  // Storing makes a second copy beside the buffer: it must fit above the free-space
  // floor as a streamed archive of this declared length would.
  if (auto admitted = service_.AdmitUpload(form.bufferedBytes); !admitted) {
    failUpload(w, r, ErrorRoute::kUpload, requestID, form.key, start, 0, admitted.error());
    return nullptr;
  }
  return &*form.buffered;
}

void Handler::storeUpload(http::ResponseWriter& w, http::Request& r, const std::string& requestID,
                          std::chrono::steady_clock::time_point start, const UploadForm& form, Reader& archive) {
  auto [slot, waited] = AcquireTimed(ioLimiter_, r.ctx());
  const int64_t waitMs = wholeMillis(waited);
  auto* sink = telemetry::Current();

  // A wait for a slot that the client gave up ends the request as a cancelled upload
  // does: through the failure below.
  const std::string& key = form.key;
  const std::string& fileName = form.fileName;
  const auto parsed = service::validateStorageRequest(service::StorageRequest{key});
  auto result = !slot     ? Result<service::UploadResult>(Fail(slot.error()))
                : !parsed ? Result<service::UploadResult>(Fail(parsed.error()))
                          : service_.Upload(r.ctx(), archive,
                                            fileName.empty() ? std::string(kDefaultUploadName) : fileName, *parsed);
  if (!result) {
    failUpload(w, r, ErrorRoute::kUpload, requestID, key, start, waitMs, result.error());
    return;
  }

  const auto took = std::chrono::steady_clock::now() - start;
  if (sink != nullptr) sink->UploadStored(result->SizeBytes, took);
  const int64_t durationMs = wholeMillis(took);
  // The second "upload completed" of an upload, and meant so: the service's record has
  // the stored size and digest, this one ties the upload to its request and its timing.
  logger_.Info("upload completed", {log::String("request_id", requestID), log::String("cache_key", key),
                                    log::String("object_path", result->ObjectPath), log::Int("duration_ms", durationMs),
                                    log::Int("wait_ms", waitMs)});
  WriteJSON(w, 200, uploadResponse::From(*result));
}

void Handler::HandleUpload(http::ResponseWriter& w, http::Request& r) {
  const auto start = std::chrono::steady_clock::now();
  const std::string requestID = middleware::GetRequestID(r.ctx());
  const auto boundary = uploadBoundary(w, r, requestID);
  if (!boundary) return;

  std::string key = trimmed(http::Query(r).Get("cache_key"));
  if (key.empty()) key = trimmed(r.header.Get("X-Cache-Key"));
  // Capacity limits refuse an upload before its body is read; with none set this
  // always passes.
  if (auto admitted = service_.AdmitUpload(r.contentLength); !admitted) {
    failUpload(w, r, ErrorRoute::kUpload, requestID, key, start, 0, admitted.error());
    return;
  }

  // Outlives the store below: the limiter slot taken there goes first, after the answer.
  UploadForm form(r.body(), *boundary, std::move(key));
  if (!readUploadForm(w, r, requestID, start, form)) return;
  Reader* archive = archiveOf(w, r, requestID, start, form);
  if (archive == nullptr) return;
  storeUpload(w, r, requestID, start, form, *archive);
}

}  // namespace parcelry::handler
