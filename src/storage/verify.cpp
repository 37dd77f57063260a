#include "storage/verify.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <span>
#include <vector>

#include "storage/backend.h"
#include "util/hex.h"
#include "util/path.h"
#include "util/unique_fd.h"

namespace parcelry::storage {
namespace {

constexpr size_t kDigestHexLength = 64;
constexpr size_t kHashBufferSize = 1 << 20;  // one buffer per check; archives are streamed

int64_t nanosOf(const struct timespec& ts) { return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec; }

struct MdCtxFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

// The lower-case hex SHA-256 of everything `reader` gives.
Result<std::string> hashReader(Reader& reader) {
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> digest(EVP_MD_CTX_new());
  if (!digest || EVP_DigestInit_ex(digest.get(), EVP_sha256(), nullptr) != 1) {
    return Fail(Error::New("sha256: digest initialisation failed"));
  }
  std::vector<char> buf(kHashBufferSize);
  for (;;) {
    auto n = reader.Read(buf);
    if (!n) return Fail(n.error());
    if (*n == 0) break;
    if (EVP_DigestUpdate(digest.get(), buf.data(), *n) != 1) return Fail(Error::New("sha256: digest update failed"));
  }
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(digest.get(), out, &len) != 1) return Fail(Error::New("sha256: digest finalisation failed"));
  return HexLower(std::span<const unsigned char>(out, len));
}

// Hashes `content` to its end and compares it with `stored`, filling in the check:
// kOk or kMismatch with both digests, or kUnreadable with the read error.
ObjectCheck& compareWithStored(ObjectCheck& check, Reader& content, std::string stored) {
  auto actual = hashReader(content);
  if (!actual) {
    check.condition = ObjectCondition::kUnreadable;
    check.error = actual.error();
    return check;
  }
  check.condition = *actual == stored ? ObjectCondition::kOk : ObjectCondition::kMismatch;
  check.storedSha256 = std::move(stored);
  check.actualSha256 = std::move(*actual);
  return check;
}

// Opens an object for checking: never through a link, never blocking on a FIFO planted
// under the name, and without touching its access time where that is allowed.
Result<UniqueFd> openForCheck(const std::string& path) {
  constexpr int kFlags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK;
  auto fd = UniqueFd::Open(path, kFlags | O_NOATIME);
  // O_NOATIME is refused with EPERM to whoever neither owns the file nor is privileged.
  if (!fd && ErrnoOf(fd.error()) == EPERM) fd = UniqueFd::Open(path, kFlags);
  return fd;
}

}  // namespace

Result<StoredDigest> ReadStoredDigest(int fd, std::string_view shownPath) {
  // One byte more than a digest: a longer value fails with ERANGE or reads too long.
  char value[kDigestHexLength + 1];
  ssize_t n;
  do n = ::fgetxattr(fd, kDigestAttribute, value, sizeof value);
  while (n < 0 && errno == EINTR);
  if (n < 0) {
    if (errno == ENODATA || errno == ENOTSUP || errno == EOPNOTSUPP) return StoredDigest{DigestState::kMissing, {}};
    if (errno == ERANGE) return StoredDigest{DigestState::kInvalid, {}};
    return Fail(PathError("getxattr", shownPath, errno));
  }
  std::string_view text(value, static_cast<size_t>(n));
  if (!IsDigestHex(text)) return StoredDigest{DigestState::kInvalid, {}};
  return StoredDigest{DigestState::kPresent, std::string(text)};
}

ObjectCheck CheckObject(const LocalBackend& backend, const ListedObject& listed) {
  const std::string path = backend.diskPath(listed.key);
  ObjectCheck check;
  check.version = listed.version;
  auto unreadable = [&](Error err) {
    check.condition = ObjectCondition::kUnreadable;
    check.error = std::move(err);
    return check;
  };

  auto fd = openForCheck(path);
  if (!fd) {
    // Removed since the listing, or a link put in its place: no longer an object.
    const int err = ErrnoOf(fd.error());
    if (err == ENOENT || err == ELOOP) return check;
    return unreadable(fd.error());
  }
  struct stat st;
  if (::fstat(fd->get(), &st) != 0) return unreadable(PathError("stat", path, errno));
  if (!S_ISREG(st.st_mode)) return check;
  check.version = ObjectVersion{static_cast<int64_t>(st.st_size), nanosOf(st.st_mtim), nanosOf(st.st_atim)};

  auto stored = ReadStoredDigest(fd->get(), path);
  if (!stored) return unreadable(stored.error());
  switch (stored->state) {
    case DigestState::kMissing: check.condition = ObjectCondition::kMissingDigest; return check;
    case DigestState::kInvalid: check.condition = ObjectCondition::kInvalidDigest; return check;
    case DigestState::kPresent: break;
  }
  ObjectFile content(std::move(*fd), path, static_cast<int64_t>(st.st_size));
  return compareWithStored(check, content, std::move(stored->hex));
}

ObjectCheck CheckOpened(Object& object, const ObjectVersion& version) {
  ObjectCheck check;
  check.version = version;
  auto stored = object.StoredDigest();
  if (!stored) {
    check.condition = ObjectCondition::kMissingDigest;
    return check;
  }
  return compareWithStored(check, object, std::move(*stored));
}

}  // namespace parcelry::storage
