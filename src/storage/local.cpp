#include "storage/local.h"

#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

#include "storage/verify.h"
#include "util/file.h"
#include "util/path.h"
#include "util/telemetry.h"
#include "util/timefmt.h"

namespace parcelry::storage {
namespace {

constexpr mode_t kDirMode = 0755;
constexpr mode_t kFileMode = 0666;
constexpr size_t kCopyBufferSize = 1 << 20;  // one buffer per upload; archives are streamed
constexpr const char* kProbePrefix = ".write-check-";
constexpr std::string_view kTempNameSuffix = ".tmp";  // after the object name

// Creates a new probe file exclusively in `dir`, retrying on a name already taken.
// Returns the path of the created file.
Result<std::string> createProbe(const std::string& dir) {
  std::string prefix = dir;
  if (!prefix.empty() && prefix.back() != '/') prefix += '/';
  prefix += kProbePrefix;
  auto probe = CreateFreshFile(AT_FDCWD, prefix, prefix, O_RDWR, 0600);
  if (!probe) return Fail(probe.error());
  return std::move(probe->path);  // closed here; only its creation mattered
}

// Copies `reader` to its end into `fd`. A read error is returned as the reader gave it.
// A reader that lends out its own blocks is written from them, with no buffer here.
Result<> copyInto(int fd, const std::string& path, Reader& reader) {
  if (auto* blocks = dynamic_cast<BlockReader*>(&reader)) {
    for (;;) {
      auto block = blocks->NextBlock();
      if (!block) return Fail(block.error());
      if (block->empty()) return {};
      if (auto written = WriteAll(fd, block->data(), block->size(), path); !written) return written;
    }
  }
  std::unique_ptr<char[]> buffer(new char[kCopyBufferSize]);
  std::span<char> buf(buffer.get(), kCopyBufferSize);
  for (;;) {
    auto n = reader.Read(buf);
    if (!n) return Fail(n.error());
    if (*n == 0) return {};
    if (auto written = WriteAll(fd, buf.data(), *n, path); !written) return written;
  }
}

// How long a waiting upload sleeps between looks at its context while another upload
// in this process holds the key's lock: short enough that a client that left stops
// waiting promptly, long enough that a long wait costs next to nothing.
constexpr auto kKeyLockPollInterval = std::chrono::milliseconds(50);
// flock(2) cannot wait with a time limit, so a held file lock is polled with LOCK_NB:
// first soon (the holder is usually just finishing), then less and less often.
constexpr auto kFileLockFirstPoll = std::chrono::milliseconds(5);
constexpr auto kFileLockMaxPoll = std::chrono::milliseconds(100);

bool sameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

int64_t nanosOf(const struct timespec& ts) { return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec; }

ObjectVersion versionOf(const struct stat& st) {
  return ObjectVersion{static_cast<int64_t>(st.st_size), nanosOf(st.st_mtim), nanosOf(st.st_atim)};
}

// How often a link or FIFO planted under a temporary name is removed before the upload
// gives up (someone keeps planting them).
constexpr int kPlantedTempRetries = 8;

// Opens the temporary file `path` (creating it, mode 0666) and takes an exclusive
// advisory lock on it, waiting for a holder in another process; then empties it. The
// lock is taken before truncating, or a waiting upload would cut the data of the one
// writing. A file that the previous holder renamed into place or removed while this one
// waited is no longer the temporary file, so the lock on it is worthless: start over.
// While waiting, returns the context's error itself as soon as `ctx` reports one; the
// descriptor is closed and the file, which its holder is writing, is left alone.
Result<UniqueFd> openLockedTemp(const Context& ctx, const std::string& path) {
  auto pause = kFileLockFirstPoll;
  int planted = 0;
  for (;;) {
    // Never written through whatever someone planted under the temporary name: a link
    // (ELOOP) or a FIFO (ENXIO, as nobody reads it) is removed and the name created
    // afresh; our own temporary files are only ever regular files.
    auto fd = UniqueFd::Open(path, O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK, kFileMode);
    if (!fd) {
      const int err = ErrnoOf(fd.error());
      if ((err == ELOOP || err == ENXIO) && ++planted <= kPlantedTempRetries && ::unlink(path.c_str()) == 0) continue;
      return fd;
    }
    int locked;
    while ((locked = ::flock(fd->get(), LOCK_EX | LOCK_NB)) != 0) {
      if (errno == EINTR) continue;
      if (errno != EWOULDBLOCK) return Fail(PathError("flock", path, errno));
      if (auto err = ctx.err()) return Fail(*err);
      std::this_thread::sleep_for(pause);
      pause = std::min(pause * 2, kFileLockMaxPoll);
    }
    struct stat held, current;
    if (::fstat(fd->get(), &held) != 0) return Fail(PathError("stat", path, errno));
    if (!S_ISREG(held.st_mode)) return Fail(PathError("open", path, EINVAL));
    if (::lstat(path.c_str(), &current) != 0) {
      if (errno == ENOENT) continue;
      return Fail(PathError("stat", path, errno));
    }
    if (!sameFile(held, current)) continue;
    if (::ftruncate(fd->get(), 0) != 0) return Fail(PathError("truncate", path, errno));
    return fd;
  }
}

// The one mapping of a failed operation on an object to the contract's errors: a missing
// file (ENOENT) is ErrNotFound itself, anything else "storage: failed to <action> for
// cache_key %q: %w".
Error objectError(std::string_view action, const CacheKey& key, const Error& cause) {
  if (ErrnoOf(cause) == ENOENT) return ErrNotFound;
  return Wrap("storage: failed to " + std::string(action) + " for cache_key " + Quote(key.shown()), cause);
}

// Whether `err` is, or wraps, one of the errors a Context reports.
bool isContextError(const Error& err) { return Is(err, ErrCanceled) || Is(err, ErrDeadlineExceeded); }

// Opening an object whose name is a symbolic link follows the link, so an operator can
// alias one key to another. A link that leads out of the upload directory, though, was
// planted by someone who can write there and must not hand out a file of the host: this
// resolves the link at `path` and returns the resolved path when it lies inside
// `uploadDir`. A link leading outside gives ErrNotFound wrapped with the reason; other
// failures are "realpath <path>: <reason>" (ENOENT when the link or its target is gone).
Result<std::string> linkTargetInside(const std::string& uploadDir, const std::string& path, const CacheKey& key) {
  std::unique_ptr<char, decltype(&std::free)> root(::realpath(uploadDir.c_str(), nullptr), &std::free);
  if (!root) return Fail(PathError("realpath", uploadDir, errno));
  std::unique_ptr<char, decltype(&std::free)> target(::realpath(path.c_str(), nullptr), &std::free);
  if (!target) return Fail(PathError("realpath", path, errno));
  // The directory itself is not an object inside it.
  const std::string_view inside(target.get());
  if (inside == root.get() || !path::IsWithin(inside, root.get())) {
    return Fail(
        Wrap("storage: file for cache_key " + Quote(key.shown()) + " leads outside the upload directory", ErrNotFound));
  }
  return std::string(inside);
}

// Opening can race with an upload renaming a new object into place; after this many
// rounds in which the name kept changing under the check, the open fails.
constexpr int kOpenAttempts = 16;

}  // namespace

Result<size_t> ObjectFile::Read(std::span<char> buf) {
  for (;;) {
    ssize_t n = ::read(fd_.get(), buf.data(), buf.size());
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return Fail(PathError("read", path_, errno));
  }
}

Result<int64_t> ObjectFile::Size() const {
  if (size_ >= 0) return size_;
  struct stat st;
  if (::fstat(fd_.get(), &st) != 0) return Fail(PathError("stat", path_, errno));
  return static_cast<int64_t>(st.st_size);
}

std::optional<std::string> ObjectFile::StoredDigest() const {
  auto stored = ReadStoredDigest(fd_.get(), path_);
  if (!stored || stored->state != DigestState::kPresent) return std::nullopt;
  return std::move(stored->hex);
}

Result<ObjectVersion> ObjectFile::MarkAccessed() {
  const struct timespec times[2] = {{.tv_sec = 0, .tv_nsec = UTIME_NOW}, {.tv_sec = 0, .tv_nsec = UTIME_OMIT}};
  if (::futimens(fd_.get(), times) != 0) return Fail(PathError("utimens", path_, errno));
  struct stat st;
  if (::fstat(fd_.get(), &st) != 0) return Fail(PathError("stat", path_, errno));
  return versionOf(st);
}

Result<> ObjectFile::SeekTo(int64_t offset) {
  if (::lseek(fd_.get(), offset, SEEK_SET) != offset) return Fail(PathError("seek", path_, errno));
  return {};
}

Result<> ObjectFile::Close() {
  if (auto closed = fd_.Close(); !closed) return Fail(PathError("close", path_, ErrnoOf(closed.error())));
  return {};
}

Result<std::unique_ptr<LocalBackend>> NewLocalBackend(std::string uploadDir) {
  std::unique_ptr<LocalBackend> backend(new LocalBackend(std::move(uploadDir), false));
  if (auto ready = backend->Ready(); !ready) return Fail(ready.error());
  return backend;
}

std::unique_ptr<LocalBackend> NewLocalStore(std::string uploadDir) {
  // Prepared by the first Ready(), and by every later one until that succeeds.
  return std::unique_ptr<LocalBackend>(new LocalBackend(std::move(uploadDir), false));
}

std::unique_ptr<LocalBackend> OpenLocalBackend(std::string uploadDir) {
  return std::unique_ptr<LocalBackend>(new LocalBackend(std::move(uploadDir), true));
}

namespace {

// The name limit less what an object name adds to a key of `ns`, and the temporary
// suffix.
size_t keyRoom(size_t nameMax, const Namespace& ns) {
  const size_t reserved = (ns.native() ? ObjectPathOverhead(ns) : 0) + kTempNameSuffix.size();
  return nameMax > reserved ? nameMax - reserved : 0;
}

// The file system's name limit for `dir` (NAME_MAX when it tells none).
size_t nameMaxOf(const std::string& dir) {
  long limit = ::pathconf(dir.c_str(), _PC_NAME_MAX);
  if (limit <= 0) limit = NAME_MAX;  // not told (or no limit): the limit of nearly every file system
  return static_cast<size_t>(limit);
}

}  // namespace

LocalBackend::LocalBackend(std::string uploadDir, bool ready)
    : uploadDir_(std::move(uploadDir)),
      tree_(uploadDir_),
      ready_(ready),
      // Read by Ready() once the directory exists; a store ready from the start has it.
      nameMax_(ready ? nameMaxOf(uploadDir_) : NAME_MAX) {}

size_t LocalBackend::MaxKeyBytes(const Namespace& ns) const {
  return keyRoom(nameMax_.load(std::memory_order_relaxed), ns);
}

Result<> LocalBackend::Ready() {
  if (ready_.load(std::memory_order_acquire)) return {};
  // Callers that find the directory unprepared prepare it one after another.
  MutexLock lock(prepareMu_);
  if (ready_.load(std::memory_order_relaxed)) return {};
  if (auto prepared = prepare(); !prepared) return prepared;
  nameMax_.store(nameMaxOf(uploadDir_), std::memory_order_relaxed);
  ready_.store(true, std::memory_order_release);
  return {};
}

Result<> LocalBackend::prepare() {
  if (auto made = MkdirAll(uploadDir_, kDirMode); !made) {
    return Fail(Wrap("storage: failed to create upload directory " + Quote(uploadDir_), made.error()));
  }
  auto probe = createProbe(uploadDir_);
  if (!probe) return Fail(Wrap("storage: upload directory " + Quote(uploadDir_) + " is not writable", probe.error()));
  ::unlink(probe->c_str());  // a leftover probe is harmless and hidden from listings
  return {};
}

std::string LocalBackend::diskPath(const CacheKey& key) const { return path::Join(uploadDir_, ObjectPath(key)); }

ObjectCheck LocalBackend::Verify(const ListedObject& listed) { return CheckObject(*this, listed); }

LocalBackend::LockEntry* LocalBackend::enterLock(const std::string& name) {
  MutexLock table(tableMu_);
  auto& slot = locks_[name];
  if (!slot) slot = std::make_unique<LockEntry>();
  // Counted before waiting, so the holder that leaves meanwhile cannot retire the
  // entry and let a later upload of the key take a fresh, different lock.
  ++slot->users;
  return slot.get();
}

Result<LocalBackend::KeyLock> LocalBackend::getLock(const Context& ctx, const std::string& name) {
  LockEntry* entry = enterLock(name);
  {
    MutexLock lock(entry->mu);
    while (entry->held) {
      // The context is asked without the key's mutex: for a request it is a system call.
      lock.Unlock();
      std::optional<Error> err = ctx.err();
      lock.Lock();
      if (!entry->held) break;
      if (err) {
        lock.Unlock();
        leaveLock(name, entry);
        return Fail(*err);
      }
      entry->released.WaitFor(entry->mu, kKeyLockPollInterval);
    }
    entry->held = true;
  }
  return KeyLock(*this, name, entry);
}

std::optional<LocalBackend::KeyLock> LocalBackend::tryLock(const std::string& name) {
  LockEntry* entry = enterLock(name);
  bool taken = false;
  {
    MutexLock lock(entry->mu);
    if (!entry->held) taken = entry->held = true;
  }
  if (!taken) {
    leaveLock(name, entry);
    return std::nullopt;
  }
  return KeyLock(*this, name, entry);
}

void LocalBackend::leaveLock(const std::string& name, LockEntry* entry) {
  MutexLock table(tableMu_);
  if (--entry->users == 0) locks_.erase(name);
}

LocalBackend::KeyLock::~KeyLock() {
  if (entry_ == nullptr) return;
  {
    MutexLock lock(entry_->mu);
    entry_->held = false;
  }
  // Still counted as a user here, so the entry outlives the notification.
  entry_->released.Signal();
  backend_->leaveLock(key_, entry_);
}

size_t LocalBackend::lockTableSizeForTesting() const {
  MutexLock table(tableMu_);
  return locks_.size();
}

int LocalBackend::lockUsersForTesting(const CacheKey& key) const {
  MutexLock table(tableMu_);
  auto it = locks_.find(ObjectPath(key));
  return it == locks_.end() ? 0 : it->second->users;
}

Result<ObjectVersion> LocalBackend::Upload(const Context& ctx, const CacheKey& key, Reader& reader,
                                           const std::function<Result<std::string>()>& digest) {
  if (auto err = ctx.err()) return Fail(Wrap("storage: upload cancelled", *err));

  const auto waitStart = std::chrono::steady_clock::now();
  auto held = getLock(ctx, ObjectPath(key));  // released on every way out, after the temp file
  if (!held) return Fail(Wrap("storage: upload cancelled", held.error()));
  if (auto err = ctx.err()) return Fail(Wrap("storage: upload cancelled", *err));

  const std::string quotedKey = Quote(key.shown());
  const std::string finalPath = diskPath(key);
  const std::string dir = path::Dir(finalPath);
  // The upload directory (or the namespace's folder): recreated here if it was removed
  // while running.
  if (auto made = MkdirAll(dir, kDirMode); !made) {
    return Fail(Wrap("storage: failed to create directory " + Quote(dir), made.error()));
  }

  const std::string tmpPath = finalPath + std::string(kTempNameSuffix);
  // The key's lock above excludes uploads in this process; the advisory lock on the
  // temporary file also excludes another process serving the same directory.
  auto tmp = openLockedTemp(ctx, tmpPath);
  if (auto* sink = telemetry::Current()) {
    sink->LockWaited(telemetry::LockKind::kKey, std::chrono::steady_clock::now() - waitStart);
  }
  if (!tmp) {
    if (isContextError(tmp.error())) return Fail(Wrap("storage: upload cancelled", tmp.error()));
    return Fail(Wrap("storage: failed to create temp file for cache_key " + quotedKey, tmp.error()));
  }
  // The file lock belongs to the open file: a duplicate keeps it held past the close
  // that reports write errors, until the rename or the removal is done. Declared before
  // the guard, so that it is released after the removal.
  UniqueFd lockHolder;
  ScopeGuard removeTmp([&] { ::unlink(tmpPath.c_str()); });
  {
    MutexLock lock(inFlightMu_);
    inFlight_.insert(tmpPath);
  }
  ScopeGuard forget([&] {
    MutexLock lock(inFlightMu_);
    inFlight_.erase(tmpPath);
  });
  lockHolder.reset(::fcntl(tmp->get(), F_DUPFD_CLOEXEC, 0));
  if (!lockHolder) {
    const int err = errno;
    return Fail(Wrap("storage: failed to create temp file for cache_key " + quotedKey, PathError("dup", tmpPath, err)));
  }

  auto copied = copyInto(tmp->get(), tmpPath, reader);
  auto closed = tmp->Close();
  if (!copied) return Fail(Wrap("storage: failed to write data for cache_key " + quotedKey, copied.error()));
  if (!closed) {
    return Fail(Wrap("storage: failed to close temp file for cache_key " + quotedKey,
                     PathError("close", tmpPath, ErrnoOf(closed.error()))));
  }

  if (digest) {
    auto sum = digest();
    if (!sum) return Fail(Wrap("storage: failed to write data for cache_key " + quotedKey, sum.error()));
    // Best effort: where extended attributes are not kept, objects simply have no digest.
    (void)::fsetxattr(lockHolder.get(), kDigestAttribute, sum->data(), sum->size(), 0);
  }
  if (auto err = ctx.err()) {
    return Fail(Wrap("storage: upload cancelled after write for cache_key " + quotedKey, *err));
  }
  if (::rename(tmpPath.c_str(), finalPath.c_str()) != 0) {
    return Fail(Wrap("storage: failed to rename temp file for cache_key " + quotedKey,
                     Wrap("rename " + tmpPath + " " + finalPath, Error::FromErrno(errno))));
  }
  removeTmp.Dismiss();  // renamed into place: it is the object now
  // The descriptor still holds the file, now the object, whatever happens to its name.
  struct stat st {};
  if (::fstat(lockHolder.get(), &st) != 0) return ObjectVersion{};
  return versionOf(st);
}

Result<std::unique_ptr<Object>> LocalBackend::Open(const Context& ctx, const CacheKey& key) {
  auto file = Download(ctx, key);
  if (!file) return Fail(file.error());
  return std::unique_ptr<Object>(std::make_unique<ObjectFile>(std::move(*file)));
}

Result<ObjectFile> LocalBackend::Download(const Context& ctx, const CacheKey& key) {
  if (auto err = ctx.err()) return Fail(Wrap("storage: download cancelled", *err));
  const std::string path = diskPath(key);
  auto openFailed = [&](const Error& err) -> Result<ObjectFile> { return Fail(objectError("open file", key, err)); };
  // Only a regular file is an object. O_NONBLOCK keeps a FIFO planted under the name
  // from blocking the open (it has no effect on regular files); a FIFO, a directory or
  // a device is answered as a missing object.
  auto regular = [&](UniqueFd fd) -> Result<ObjectFile> {
    struct stat st;
    if (::fstat(fd.get(), &st) != 0) return openFailed(PathError("stat", path, errno));
    if (!S_ISREG(st.st_mode)) return Fail(ErrNotFound);
    return ObjectFile(std::move(fd), path, static_cast<int64_t>(st.st_size));
  };
  for (int attempt = 0; attempt < kOpenAttempts; ++attempt) {
    // The usual case: the object is a plain file, opened as the entry itself.
    auto fd = UniqueFd::Open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
    if (fd) return regular(std::move(*fd));
    if (ErrnoOf(fd.error()) != ELOOP) return openFailed(fd.error());

    // The name is a link: follow it, then make sure the opened file is what the link
    // leads to inside the upload directory. If the name changed meanwhile, look again.
    fd = UniqueFd::Open(path, O_RDONLY | O_NONBLOCK);
    if (!fd) return openFailed(fd.error());
    auto resolved = linkTargetInside(uploadDir_, path, key);
    if (!resolved) {
      if (Is(resolved.error(), ErrNotFound)) return Fail(resolved.error());
      if (ErrnoOf(resolved.error()) == ENOENT) continue;
      return openFailed(resolved.error());
    }
    struct stat opened, target;
    if (::fstat(fd->get(), &opened) == 0 && ::stat(resolved->c_str(), &target) == 0 && sameFile(opened, target)) {
      return regular(std::move(*fd));
    }
  }
  return Fail(objectError("open file", key, Error::New("open " + path + ": replaced while being opened")));
}

Result<ObjectStat> LocalBackend::Stat(const Context& ctx, const CacheKey& key) {
  if (auto err = ctx.err()) return Fail(Wrap("storage: stat cancelled", *err));
  const std::string path = diskPath(key);
  auto failed = [&](int err) -> Result<ObjectStat> {
    return Fail(objectError("stat file", key, PathError("stat", path, err)));
  };
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return failed(errno);
  if (S_ISLNK(st.st_mode)) {
    // Links are followed as downloads follow them: only to a file inside the directory.
    auto resolved = linkTargetInside(uploadDir_, path, key);
    if (!resolved) {
      if (Is(resolved.error(), ErrNotFound)) return Fail(resolved.error());
      return failed(ErrnoOf(resolved.error()));
    }
    if (::stat(resolved->c_str(), &st) != 0) return failed(errno);
  }
  return ObjectStat{static_cast<int64_t>(st.st_size), FormatRFC3339UTC(st.st_mtim.tv_sec)};
}

namespace {

// The object of `ns` that the file `name` of the namespace's folder is, read back by
// KeyOfObjectPath; nullopt for a name that no object has.
std::optional<CacheKey> keyOfFile(const Namespace& ns, std::string_view name) {
  if (ns.native()) return KeyOfObjectPath(name);
  return KeyOfObjectPath(NamespaceDir(ns) + "/" + std::string(name));
}

// The regular files of the directory `dirFd` (at `dirPath`, the folder of `ns`) whose
// names are object names of `ns`.
Result<> listObjectsIn(int dirFd, const std::string& dirPath, const Namespace& ns, std::vector<ListedObject>& out) {
  auto names = ReadDirNames(dirFd, dirPath);
  if (!names) return Fail(names.error());
  for (const auto& name : *names) {
    auto key = keyOfFile(ns, name);
    if (!key) continue;
    struct stat st;
    if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    out.push_back(ListedObject{std::move(*key), versionOf(st)});
  }
  return {};
}

// The namespaces that have a folder under `uploadDir`, with the folder's path.
std::vector<std::pair<Namespace, std::string>> namespaceFolders(const std::string& uploadDir) {
  const std::string root = path::Join(uploadDir, std::string(kNamespacesDir));
  auto dir = UniqueFd::Open(root, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (!dir) return {};
  auto names = ReadDirNames(dir->get(), root);
  if (!names) return {};
  std::vector<std::pair<Namespace, std::string>> folders;
  for (const auto& name : *names) {
    if (auto ns = Namespace::FromFolder(name)) folders.emplace_back(*ns, path::Join(root, name));
  }
  return folders;
}

}  // namespace

Result<std::vector<ListedObject>> LocalBackend::ListObjects() const {
  auto failed = [&](const Error& err) -> Result<std::vector<ListedObject>> {
    return Fail(Wrap("storage: failed to list upload directory " + Quote(uploadDir_), err));
  };
  auto dir = UniqueFd::Open(uploadDir_, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (!dir) return failed(dir.error());
  std::vector<ListedObject> objects;
  if (auto listed = listObjectsIn(dir->get(), uploadDir_, Namespace(), objects); !listed) return failed(listed.error());
  for (const auto& [ns, folder] : namespaceFolders(uploadDir_)) {
    auto fd = UniqueFd::Open(folder, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd) (void)listObjectsIn(fd->get(), folder, ns, objects);
  }
  return objects;
}

Result<EvictResult> LocalBackend::Evict(const CacheKey& key, const ObjectVersion& expected) {
  auto failed = [&](const Error& err) -> Result<EvictResult> {
    return Fail(Wrap("storage: failed to evict cache_key " + Quote(key.shown()), err));
  };
  auto held = tryLock(ObjectPath(key));
  if (!held) return EvictResult{EvictOutcome::kBusy, {}};

  // Another process uploading the key holds the flock of its temporary file from before
  // emptying it until the rename: take it the way an upload does, without waiting. An
  // upload that opens the name meanwhile waits, then finds the name gone and starts over.
  const std::string finalPath = diskPath(key);
  const std::string tmpPath = finalPath + std::string(kTempNameSuffix);
  auto tmp = UniqueFd::Open(tmpPath, O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, kFileMode);
  if (!tmp) {
    // A full disk may have no room for even an empty file, and that is when eviction
    // matters most: go on under the key's lock and the version check alone.
    const int err = ErrnoOf(tmp.error());
    if (err != ENOSPC && err != EDQUOT) return failed(tmp.error());
  } else {
    if (::flock(tmp->get(), LOCK_EX | LOCK_NB) != 0) {
      if (errno == EWOULDBLOCK || errno == EINTR) return EvictResult{EvictOutcome::kBusy, {}};
      return failed(PathError("flock", tmpPath, errno));
    }
    // An upload that renamed the file into place after it was opened here has left the
    // lock on what is now the object: the temporary name belongs to nobody then.
    struct stat locked, named;
    if (::fstat(tmp->get(), &locked) != 0) return failed(PathError("stat", tmpPath, errno));
    if (::lstat(tmpPath.c_str(), &named) != 0 || !sameFile(locked, named)) return EvictResult{EvictOutcome::kBusy, {}};
  }
  // Removed while the flock is still held (declared after `tmp`, so it runs first).
  ScopeGuard removeTmp([&] {
    if (tmp) ::unlink(tmpPath.c_str());
  });

  struct stat st;
  if (::lstat(finalPath.c_str(), &st) != 0) {
    if (errno == ENOENT) return EvictResult{EvictOutcome::kGone, {}};
    return failed(PathError("stat", finalPath, errno));
  }
  if (!S_ISREG(st.st_mode)) return EvictResult{EvictOutcome::kGone, {}};
  if (const ObjectVersion current = versionOf(st); current != expected) {
    return EvictResult{EvictOutcome::kChanged, current};
  }
  if (::unlink(finalPath.c_str()) != 0) {
    if (errno == ENOENT) return EvictResult{EvictOutcome::kGone, {}};
    return failed(PathError("remove", finalPath, errno));
  }
  return EvictResult{EvictOutcome::kEvicted, expected};
}

size_t LocalBackend::RemoveInFlightTemporaries() {
  MutexLock lock(inFlightMu_);
  size_t removed = 0;
  for (const auto& path : inFlight_) {
    if (::unlink(path.c_str()) == 0) ++removed;
  }
  return removed;
}

namespace {

// Removes the temporary files of objects of `ns` (an object name and ".tmp") in its
// folder `dirPath` that nobody holds the flock of (LocalBackend::RemoveStaleTemporaries);
// returns how many.
size_t removeStaleIn(const std::string& dirPath, const Namespace& ns) {
  auto dir = UniqueFd::Open(dirPath, O_RDONLY | O_DIRECTORY);
  if (!dir) return 0;
  auto names = ReadDirNames(dir->get(), dirPath);
  if (!names) return 0;
  size_t removed = 0;
  for (const auto& name : *names) {
    if (!name.ends_with(kTempNameSuffix) ||
        !keyOfFile(ns, std::string_view(name).substr(0, name.size() - kTempNameSuffix.size()))) {
      continue;
    }
    const std::string path = path::Join(dirPath, name);
    // O_NOFOLLOW and O_NONBLOCK: a link is never followed and a FIFO never blocks.
    auto fd = UniqueFd::Open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (!fd) continue;
    struct stat held, current;
    if (::fstat(fd->get(), &held) != 0 || !S_ISREG(held.st_mode)) continue;
    // A live upload holds the lock from before it empties the file until it renames or
    // removes it, so a file whose lock is free belongs to nobody.
    if (::flock(fd->get(), LOCK_EX | LOCK_NB) != 0) continue;
    // The name may have been renamed into place or recreated since it was opened; only
    // the very file whose lock is held here is removed. An upload that opens the name
    // meanwhile finds it gone once it gets the lock, and starts over.
    if (::lstat(path.c_str(), &current) != 0 || !sameFile(held, current)) continue;
    if (::unlink(path.c_str()) == 0) ++removed;
  }
  return removed;
}

}  // namespace

size_t LocalBackend::RemoveStaleTemporaries() {
  if (!ready_.load(std::memory_order_acquire)) return 0;
  size_t removed = removeStaleIn(uploadDir_, Namespace());
  for (const auto& [ns, folder] : namespaceFolders(uploadDir_)) removed += removeStaleIn(folder, ns);
  return removed;
}

Result<> LocalBackend::Delete(const Context& ctx, const CacheKey& key) {
  if (auto err = ctx.err()) return Fail(Wrap("storage: delete cancelled", *err));
  const std::string path = diskPath(key);
  if (::unlink(path.c_str()) == 0) return {};
  int err = errno;
  // Removal works like remove(3): an empty directory under the object's name goes too,
  // and its error is reported when it says more than "not a directory".
  if (::rmdir(path.c_str()) == 0) return {};
  if (errno != ENOTDIR) err = errno;
  return Fail(objectError("delete file", key, PathError("remove", path, err)));
}

}  // namespace parcelry::storage
