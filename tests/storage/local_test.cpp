#include "storage/local.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "support/cancel_context.h"
#include "support/keys.h"
#include "support/result.h"

// A seam for one race: a download opens a link's target and then resolves the link
// with realpath(3) to check where it leads. This definition takes the place of the C
// library's for the whole test binary and, once armed, runs an action just before
// resolving one chosen path, so a test can change the link in exactly that gap with no
// timing. Unarmed, it is the C library's realpath.
namespace {
struct RealpathHook {
  std::mutex mu;
  std::string path;
  std::function<void()> action;  // run once, then disarmed
};
RealpathHook& realpathHook() {
  static RealpathHook hook;
  return hook;
}
}  // namespace

extern "C" char* realpath(const char* path, char* resolved) noexcept {
  using Realpath = char* (*)(const char*, char*);
  static const auto next = reinterpret_cast<Realpath>(::dlsym(RTLD_NEXT, "realpath"));
  std::function<void()> action;
  {
    auto& hook = realpathHook();
    std::lock_guard lock(hook.mu);
    if (hook.action && hook.path == path) action = std::exchange(hook.action, nullptr);
  }
  if (action) action();
  return next(path, resolved);
}

namespace parcelry::storage {
namespace {

namespace fs = std::filesystem;
using parcelry::testing::CancelContext;
using ::testing::HasSubstr;
using ::testing::StartsWith;

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

void writeFile(const fs::path& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << data;
}

std::vector<std::string> names(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& entry : fs::directory_iterator(dir)) out.push_back(entry.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// Hands out `data` in pieces of `chunk` bytes, then fails with `failure` if set, or
// calls `onEnd` just before reporting the end.
class ScriptedReader final : public Reader {
 public:
  ScriptedReader(std::string data, size_t chunk) : data_(std::move(data)), chunk_(chunk) {}
  std::optional<Error> failure;
  std::function<void()> onEnd;
  std::function<void()> onRead;

  Result<size_t> Read(std::span<char> buf) override {
    if (onRead) onRead();
    if (pos_ == data_.size()) {
      if (failure) return Fail(*failure);
      if (onEnd) onEnd();
      return 0;
    }
    size_t n = std::min({buf.size(), chunk_, data_.size() - pos_});
    data_.copy(buf.data(), n, pos_);
    pos_ += n;
    return n;
  }

 private:
  std::string data_;
  size_t chunk_;
  size_t pos_ = 0;
};

class LocalBackendTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "local-test-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root = pattern;
    dir = (root / "uploads").string();
    auto made = NewLocalBackend(dir);
    ASSERT_TRUE(made) << made.error().Message();
    backend = std::move(*made);
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(root, ignored);
  }

  Result<ObjectVersion> upload(const std::string& key, const std::string& data) {
    StringReader reader(data);
    return backend->Upload(ctx, Key(key), reader);
  }

  fs::path root;
  std::string dir;
  BackgroundContext ctx;
  std::unique_ptr<LocalBackend> backend;
};

TEST_F(LocalBackendTest, ConstructionCreatesNestedDirectoryWithMode0755AndLeavesNoProbe) {
  fs::path nested = root / "a" / "b" / "c";
  mode_t old = ::umask(0);
  auto made = NewLocalBackend(nested.string());
  ::umask(old);
  ASSERT_TRUE(made) << made.error().Message();
  EXPECT_EQ((*made)->uploadDir(), nested.string());
  for (const fs::path& p : {root / "a", root / "a" / "b", nested}) {
    struct stat st;
    ASSERT_EQ(::stat(p.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u) << p;
  }
  EXPECT_TRUE(names(nested).empty());
  // An existing directory is fine, and keeps the probe away too.
  ASSERT_TRUE(NewLocalBackend(nested.string()));
  EXPECT_TRUE(names(nested).empty());
}

TEST_F(LocalBackendTest, ConstructionErrors) {
  writeFile(root / "file", "x");
  std::string under = (root / "file" / "sub").string();
  auto made = NewLocalBackend(under);
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().Message(), "storage: failed to create upload directory \"" + under + "\": mkdir " +
                                        (root / "file").string() + ": not a directory");

  auto empty = NewLocalBackend("");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Message(),
            "storage: failed to create upload directory \"\": mkdir : no such file or directory");

  // An existing directory in which nobody may create files, even root.
  struct stat st;
  if (::stat("/sys", &st) != 0 || !S_ISDIR(st.st_mode)) GTEST_SKIP() << "no /sys";
  auto readOnly = NewLocalBackend("/sys");
  ASSERT_FALSE(readOnly);
  EXPECT_THAT(readOnly.error().Message(),
              StartsWith("storage: upload directory \"/sys\" is not writable: open /sys/.write-check-"));
  EXPECT_EQ(std::count_if(fs::directory_iterator("/sys"), fs::directory_iterator(),
                          [](const auto& e) { return e.path().filename().string().starts_with(".write-check-"); }),
            0);
}

TEST_F(LocalBackendTest, UploadStoresObjectWithMode0666AndDownloadReadsIt) {
  std::string data(3 * (1 << 20) + 17, '\0');  // several copy buffers
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 131 + i / 7);
  mode_t old = ::umask(0);
  auto up = upload("abc", data);
  ::umask(old);
  ASSERT_TRUE(up) << up.error().Message();
  EXPECT_EQ(names(dir), std::vector<std::string>{"abc.zip"});
  struct stat st;
  ASSERT_EQ(::stat((fs::path(dir) / "abc.zip").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0666u);

  auto file = backend->Download(ctx, Key("abc"));
  ASSERT_TRUE(file) << file.error().Message();
  EXPECT_EQ(file->Size().value(), static_cast<int64_t>(data.size()));
  auto content = ReadAll(*file, data.size());
  ASSERT_TRUE(content);
  EXPECT_TRUE(*content == data);
  EXPECT_TRUE(file->Close());
}

TEST_F(LocalBackendTest, EmptyStreamStoresEmptyObject) {
  ASSERT_TRUE(upload("empty", ""));
  auto stat = backend->Stat(ctx, Key("empty"));
  ASSERT_TRUE(stat);
  EXPECT_EQ(stat->sizeBytes, 0);
}

TEST_F(LocalBackendTest, ReplacementLeavesAnOpenDownloadReadingTheOldContent) {
  std::string oldData(2 << 20, 'o');
  ASSERT_TRUE(upload("k", oldData));
  auto opened = backend->Download(ctx, Key("k"));
  ASSERT_TRUE(opened);
  ASSERT_TRUE(upload("k", "new content"));

  EXPECT_EQ(readFile(fs::path(dir) / "k.zip"), "new content");
  auto content = ReadAll(*opened, oldData.size());
  ASSERT_TRUE(content);
  EXPECT_TRUE(*content == oldData);
  EXPECT_EQ(names(dir), std::vector<std::string>{"k.zip"});
}

// Only regular files are objects: a FIFO under an object's name neither blocks the
// download nor is served, nor is a directory; both are answered as missing, also
// behind a link inside the directory.
TEST_F(LocalBackendTest, OnlyRegularFilesAreServed) {
  ASSERT_EQ(::mkfifo((fs::path(dir) / "fifo.zip").c_str(), 0644), 0);
  fs::create_directory(fs::path(dir) / "folder.zip");
  fs::create_symlink("fifo.zip", fs::path(dir) / "alias.zip");
  for (const char* key : {"fifo", "folder", "alias"}) {
    SCOPED_TRACE(key);
    auto opened = backend->Download(ctx, Key(key));
    ASSERT_FALSE(opened);
    EXPECT_TRUE(Is(opened.error(), ErrNotFound)) << opened.error().Message();
  }
}

// Whatever someone planted under a temporary name is never written through: a link to
// a file outside the directory (the file stays as it was, to the byte and the second)
// and a FIFO (which would block the open) are replaced by the upload's own file.
TEST_F(LocalBackendTest, PlantedTemporaryNamesAreNeverWrittenThrough) {
  const std::string victim = (root / "victim").string();
  writeFile(victim, "outside content");
  struct timespec old[2] = {{1709647629, 0}, {1709647629, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, victim.c_str(), old, 0), 0);
  fs::create_symlink(victim, fs::path(dir) / "linked.zip.tmp");
  ASSERT_EQ(::mkfifo((fs::path(dir) / "piped.zip.tmp").c_str(), 0644), 0);
  for (const char* key : {"linked", "piped"}) {
    SCOPED_TRACE(key);
    ASSERT_TRUE(upload(key, "uploaded"));
    const fs::path object = fs::path(dir) / (std::string(key) + ".zip");
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(object)));
    EXPECT_EQ(readFile(object), "uploaded");
  }
  EXPECT_EQ(readFile(victim), "outside content");
  struct stat st;
  ASSERT_EQ(::stat(victim.c_str(), &st), 0);
  EXPECT_EQ(st.st_mtim.tv_sec, 1709647629);
  EXPECT_EQ(names(dir), (std::vector<std::string>{"linked.zip", "piped.zip"}));
}

TEST_F(LocalBackendTest, LeftoverTempFileIsTruncatedAndReused) {
  writeFile(fs::path(dir) / "k.zip.tmp", std::string(10000, 'x'));
  ASSERT_TRUE(upload("k", "short"));
  EXPECT_EQ(readFile(fs::path(dir) / "k.zip"), "short");
  EXPECT_EQ(names(dir), std::vector<std::string>{"k.zip"});
}

TEST_F(LocalBackendTest, StatReportsSizeAndUtcModificationTime) {
  ASSERT_TRUE(upload("k", "12345"));
  // 2024-03-05T14:07:09.75Z: the fraction is dropped, not rounded.
  struct timespec times[2] = {{1709647629, 750000000}, {1709647629, 750000000}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (fs::path(dir) / "k.zip").c_str(), times, 0), 0);
  auto stat = backend->Stat(ctx, Key("k"));
  ASSERT_TRUE(stat) << stat.error().Message();
  EXPECT_EQ(stat->sizeBytes, 5);
  EXPECT_EQ(stat->modTime, "2024-03-05T14:07:09Z");
}

TEST_F(LocalBackendTest, DeleteRemovesTheObject) {
  ASSERT_TRUE(upload("k", "x"));
  ASSERT_TRUE(backend->Delete(ctx, Key("k")));
  EXPECT_TRUE(names(dir).empty());
}

TEST_F(LocalBackendTest, MissingObjectGivesErrNotFoundItself) {
  auto download = backend->Download(ctx, Key("nope"));
  auto stat = backend->Stat(ctx, Key("nope"));
  auto del = backend->Delete(ctx, Key("nope"));
  struct Case {
    const char* name;
    std::optional<Error> err;
  } cases[] = {
      {"download", testing::ErrorOf(download)},
      {"stat", testing::ErrorOf(stat)},
      {"delete", testing::ErrorOf(del)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(c.err.has_value());
    // Is(ErrNotFound, err) holds only when err is the sentinel, not a wrap of it.
    EXPECT_TRUE(Is(ErrNotFound, *c.err));
    EXPECT_EQ(c.err->Message(), "file not found");
  }
}

TEST_F(LocalBackendTest, FailureMessages) {
  const std::string loopPath = (fs::path(dir) / "loop.zip").string();
  fs::create_symlink("loop.zip", loopPath);
  const std::string busyPath = (fs::path(dir) / "busy.zip").string();
  fs::create_directories(fs::path(busyPath) / "inside");
  const std::string longKey(251, 'k');  // "<key>.zip" fits in 255 bytes, "<key>.zip.tmp" does not

  std::string longUpload = upload(longKey, "x").error().Message();
  std::string busyUpload = upload("busy", "x").error().Message();
  std::string loopDownload = backend->Download(ctx, Key("loop")).error().Message();
  std::string loopStat = backend->Stat(ctx, Key("loop")).error().Message();
  std::string busyDelete = backend->Delete(ctx, Key("busy")).error().Message();

  struct Case {
    const char* name;
    std::string got;
    std::string want;
  } cases[] = {
      {"temp file name too long", longUpload,
       "storage: failed to create temp file for cache_key \"" + longKey + "\": open " + dir + "/" + longKey +
           ".zip.tmp: file name too long"},
      {"rename over a directory", busyUpload,
       "storage: failed to rename temp file for cache_key \"busy\": rename " + busyPath + ".tmp " + busyPath +
           ": is a directory"},
      {"open failure", loopDownload,
       "storage: failed to open file for cache_key \"loop\": open " + loopPath + ": too many levels of symbolic links"},
      {"stat failure", loopStat,
       "storage: failed to stat file for cache_key \"loop\": stat " + loopPath + ": too many levels of symbolic links"},
      {"delete failure", busyDelete,
       "storage: failed to delete file for cache_key \"busy\": remove " + busyPath + ": directory not empty"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.got, c.want);
  }
  EXPECT_EQ(names(dir), (std::vector<std::string>{"busy.zip", "loop.zip"}));  // no temp file left
}

// An object name that is a link is followed, so operators can alias keys, but only to
// a file inside the upload directory: a planted link must not hand out a file of the
// host, whichever way it points there. Also through an upload directory that is itself
// reached through a link.
TEST_F(LocalBackendTest, LinksAreFollowedOnlyInsideTheUploadDirectory) {
  writeFile(root / "secret", "host secret");
  writeFile(fs::path(dir) / "v1.zip", "archive v1");
  fs::create_directories(fs::path(dir) / "sub");
  writeFile(fs::path(dir) / "sub" / "inner.zip", "inner");
  const std::map<std::string, fs::path> links = {
      {"alias", "v1.zip"},          {"chain", "alias.zip"},
      {"nested", "sub/inner.zip"},  {"absolute", fs::path(dir) / "v1.zip"},
      {"outside", root / "secret"}, {"dotdot", "../secret"},
      {"hop", "outside.zip"},       {"subdir-escape", "sub/../../secret"},
      {"dangling", "missing.zip"},
  };
  for (const auto& [key, target] : links) fs::create_symlink(target, fs::path(dir) / (key + ".zip"));
  fs::create_directory_symlink(dir, root / "via-link");
  auto viaLink = NewLocalBackend((root / "via-link").string());
  ASSERT_TRUE(viaLink) << viaLink.error().Message();

  struct Case {
    const char* key;
    std::string want;  // the content, or empty for a refusal with ErrNotFound
    bool outside;      // refused with the reason in the message
  } cases[] = {
      {"v1", "archive v1", false},
      {"alias", "archive v1", false},
      {"chain", "archive v1", false},
      {"nested", "inner", false},
      {"absolute", "archive v1", false},
      {"outside", "", true},
      {"dotdot", "", true},
      {"hop", "", true},
      {"subdir-escape", "", true},
      {"dangling", "", false},
  };
  for (LocalBackend* b : {backend.get(), viaLink->get()}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(b->uploadDir() + " " + c.key);
      auto file = b->Download(ctx, Key(c.key));
      auto stat = b->Stat(ctx, Key(c.key));
      if (c.want.empty()) {
        ASSERT_FALSE(file);
        ASSERT_FALSE(stat);
        EXPECT_TRUE(Is(file.error(), ErrNotFound));
        EXPECT_TRUE(Is(stat.error(), ErrNotFound));
        const std::string reason = c.outside ? "storage: file for cache_key \"" + std::string(c.key) +
                                                   "\" leads outside the upload directory: file not found"
                                             : "file not found";
        EXPECT_EQ(file.error().Message(), reason);
        EXPECT_EQ(stat.error().Message(), reason);
        continue;
      }
      ASSERT_TRUE(file) << file.error().Message();
      std::string got(64, '\0');
      auto n = file->Read(got);
      ASSERT_TRUE(n);
      got.resize(*n);
      EXPECT_EQ(got, c.want);
      ASSERT_TRUE(stat) << stat.error().Message();
      EXPECT_EQ(stat->sizeBytes, static_cast<int64_t>(c.want.size()));
    }
  }
  EXPECT_EQ(readFile(root / "secret"), "host secret");
}

// Someone who can write to the upload directory points an object's link outside for
// the download's open and back inside for the check of where it leads. The download
// must see that the file it opened is not the one the link leads to and look again:
// it serves the file inside, never the one opened outside.
TEST_F(LocalBackendTest, LinkSwappedBetweenOpenAndCheckNeverServesTheFileOpenedOutside) {
  writeFile(root / "secret", "host secret");
  writeFile(fs::path(dir) / "v1.zip", "archive v1");
  const fs::path link = fs::path(dir) / "swap.zip";
  fs::create_symlink(root / "secret", link);
  bool swapped = false;
  {
    auto& hook = realpathHook();
    std::lock_guard lock(hook.mu);
    hook.path = link.string();
    hook.action = [&] {
      const fs::path next = fs::path(dir) / "swap.next";
      fs::create_symlink("v1.zip", next);
      fs::rename(next, link);
      swapped = true;
    };
  }
  auto file = backend->Download(ctx, Key("swap"));
  {
    auto& hook = realpathHook();
    std::lock_guard lock(hook.mu);
    hook.action = nullptr;
  }
  ASSERT_TRUE(swapped) << "the download never resolved the link after opening it";
  ASSERT_TRUE(file) << file.error().Message();
  auto content = ReadAll(*file, 64);
  ASSERT_TRUE(content);
  EXPECT_EQ(*content, "archive v1");
  EXPECT_EQ(file->Size().value_or(-1), 10);
}

TEST_F(LocalBackendTest, KeysAreQuotedInMessages) {
  const std::string key = "a\"b\\c\x01";
  ScriptedReader failing("abc", 1);
  failing.failure = Error::New("boom");
  auto failed = backend->Upload(ctx, Key(key), failing);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), R"(storage: failed to write data for cache_key "a\"b\\c\x01": boom)");
}

TEST_F(LocalBackendTest, ReaderFailingMidStreamKeepsPreviousObjectAndRemovesTemp) {
  ASSERT_TRUE(upload("k", "previous"));
  const Error cause = Error::New("unexpected EOF");
  ScriptedReader reader(std::string(3 << 20, 'n'), 1 << 20);  // fails after the file has data
  reader.failure = cause;
  auto up = backend->Upload(ctx, Key("k"), reader);
  ASSERT_FALSE(up);
  EXPECT_EQ(up.error().Message(), "storage: failed to write data for cache_key \"k\": unexpected EOF");
  EXPECT_TRUE(Is(up.error(), cause));
  EXPECT_EQ(readFile(fs::path(dir) / "k.zip"), "previous");
  EXPECT_EQ(names(dir), std::vector<std::string>{"k.zip"});
  EXPECT_EQ(backend->lockTableSizeForTesting(), 0u);
}

TEST_F(LocalBackendTest, RemovedUploadDirectoryIsRecreatedByTheNextUpload) {
  fs::remove_all(dir);
  mode_t old = ::umask(0);
  auto up = upload("k", "data");
  ::umask(old);
  ASSERT_TRUE(up) << up.error().Message();
  struct stat st;
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_EQ(readFile(fs::path(dir) / "k.zip"), "data");

  // Replaced by a file, the directory cannot be made again.
  fs::remove_all(dir);
  writeFile(dir, "");
  auto blocked = upload("k", "data");
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().Message(),
            "storage: failed to create directory \"" + dir + "\": mkdir " + dir + ": not a directory");
}

TEST_F(LocalBackendTest, RelativeUploadDirectoryIsCleanedIntoDiskPaths) {
  fs::path cwd = fs::current_path();
  fs::current_path(root);
  auto made = NewLocalBackend("./rel//uploads/");
  ASSERT_TRUE(made) << made.error().Message();
  StringReader reader("r");
  auto up = (*made)->Upload(ctx, Key("k"), reader);
  auto file = (*made)->Download(ctx, Key("k"));
  fs::current_path(cwd);
  ASSERT_TRUE(up) << up.error().Message();
  ASSERT_TRUE(file);
  EXPECT_EQ(file->path(), "rel/uploads/k.zip");
  EXPECT_EQ((*made)->uploadDir(), "./rel//uploads/");
  EXPECT_EQ(readFile(root / "rel" / "uploads" / "k.zip"), "r");
}

TEST_F(LocalBackendTest, CancelledOperationsTouchNothing) {
  ASSERT_TRUE(upload("k", "kept"));
  CancelContext cancelled(true);
  StringReader reader("new");
  auto up = backend->Upload(cancelled, Key("k"), reader);
  auto download = backend->Download(cancelled, Key("k"));
  auto stat = backend->Stat(cancelled, Key("k"));
  auto del = backend->Delete(cancelled, Key("k"));
  struct Case {
    const char* name;
    Error err;
    const char* want;
  } cases[] = {
      {"upload", up.error(), "storage: upload cancelled: context canceled"},
      {"download", download.error(), "storage: download cancelled: context canceled"},
      {"stat", stat.error(), "storage: stat cancelled: context canceled"},
      {"delete", del.error(), "storage: delete cancelled: context canceled"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.err.Message(), c.want);
    EXPECT_TRUE(Is(c.err, ErrCanceled));
  }
  EXPECT_EQ(readFile(fs::path(dir) / "k.zip"), "kept");
  EXPECT_EQ(names(dir), std::vector<std::string>{"k.zip"});
  EXPECT_EQ(backend->lockTableSizeForTesting(), 0u);
}

// An upload waiting for the key's lock held by another upload (whose client stalls)
// gives up as soon as its context reports an error, without waiting for the holder: it
// leaves the lock table and never touches the temporary file. The holder goes on.
TEST_F(LocalBackendTest, UploadWaitingForTheKeyLockGivesUpWhenItsContextEnds) {
  struct Case {
    const char* name;
    Error cause;
    const char* want;
  } cases[] = {
      {"client gone", ErrCanceled, "storage: upload cancelled: context canceled"},
      {"time ran out", ErrDeadlineExceeded, "storage: upload cancelled: context deadline exceeded"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(upload("k", "old"));
    std::atomic<bool> firstStarted{false}, releaseFirst{false};
    ScriptedReader first("first", 5);
    first.onRead = [&] {
      firstStarted = true;
      while (!releaseFirst) std::this_thread::yield();
    };
    Result<ObjectVersion> firstResult;
    std::thread holder([&] { firstResult = backend->Upload(ctx, Key("k"), first); });
    while (!firstStarted) std::this_thread::yield();

    CancelContext waiting(false, c.cause);
    StringReader second("second");
    Result<ObjectVersion> secondResult;
    std::thread waiter([&] { secondResult = backend->Upload(waiting, Key("k"), second); });
    while (backend->lockUsersForTesting(Key("k")) < 2) std::this_thread::yield();  // it waits now
    waiting.Cancel();
    waiter.join();  // returns while the first upload still holds the lock

    ASSERT_FALSE(secondResult);
    EXPECT_EQ(secondResult.error().Message(), c.want);
    EXPECT_TRUE(Is(secondResult.error(), c.cause));
    EXPECT_EQ(backend->lockUsersForTesting(Key("k")), 1);
    EXPECT_EQ(readFile(fs::path(dir) / "k.zip"), "old");

    releaseFirst = true;
    holder.join();
    ASSERT_TRUE(firstResult) << firstResult.error().Message();
    EXPECT_EQ(readFile(fs::path(dir) / "k.zip"), "first");
    EXPECT_EQ(names(dir), std::vector<std::string>{"k.zip"});
    EXPECT_EQ(backend->lockTableSizeForTesting(), 0u);
  }
}

TEST_F(LocalBackendTest, CancelledAfterWriteRemovesTempAndKeepsPreviousObject) {
  ASSERT_TRUE(upload("k", "old"));
  CancelContext cancelling;
  ScriptedReader reader("written but not committed", 4);
  reader.onEnd = [&] { cancelling.Cancel(); };
  auto up = backend->Upload(cancelling, Key("k"), reader);
  ASSERT_FALSE(up);
  EXPECT_EQ(up.error().Message(), "storage: upload cancelled after write for cache_key \"k\": context canceled");
  EXPECT_TRUE(Is(up.error(), ErrCanceled));
  EXPECT_EQ(readFile(fs::path(dir) / "k.zip"), "old");
  EXPECT_EQ(names(dir), std::vector<std::string>{"k.zip"});
}

// Many uploads of few keys at once: each key ends with exactly one uploaded content,
// uploads of one key never overlap, no temporary file remains and the lock table is
// empty again.
TEST_F(LocalBackendTest, ConcurrentUploadsOfFewKeys) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 6;
  const std::vector<std::string> keys = {"alpha", "beta", "gamma"};
  constexpr size_t kSize = (1 << 20) + (1 << 19);  // more than one copy buffer

  auto contentOf = [&](int thread, int round) {
    std::string data(kSize, static_cast<char>('A' + thread));
    std::string tag = "thread " + std::to_string(thread) + " round " + std::to_string(round);
    data.replace(0, tag.size(), tag);
    data.replace(kSize - tag.size(), tag.size(), tag);
    return data;
  };

  std::map<std::string, std::atomic<int>> active;
  for (const auto& k : keys) active[k] = 0;
  std::atomic<int> overlaps{0};
  std::atomic<int> failures{0};

  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int r = 0; r < kRounds; ++r) {
        const std::string& key = keys[(t + r) % keys.size()];
        ScriptedReader reader(contentOf(t, r), 64 * 1024);
        bool started = false;
        reader.onRead = [&] {
          if (!started) {
            started = true;
            if (active[key].fetch_add(1) != 0) ++overlaps;
          }
          std::this_thread::yield();
        };
        reader.onEnd = [&] { active[key].fetch_sub(1); };
        if (!backend->Upload(ctx, Key(key), reader)) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();

  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(overlaps.load(), 0);
  std::vector<std::string> wantNames;
  for (const auto& key : keys) {
    SCOPED_TRACE(key);
    std::set<std::string> candidates;
    for (int t = 0; t < kThreads; ++t)
      for (int r = 0; r < kRounds; ++r)
        if (keys[(t + r) % keys.size()] == key) candidates.insert(contentOf(t, r));
    EXPECT_EQ(candidates.count(readFile(fs::path(dir) / (key + ".zip"))), 1u);
    wantNames.push_back(key + ".zip");
  }
  EXPECT_EQ(names(dir), wantNames);
  EXPECT_EQ(backend->lockTableSizeForTesting(), 0u);
}

// Another process serving the same directory (a second instance behind a load
// balancer): two processes, each with its own backend, upload one key at once, many
// times. The flock on the temporary file keeps them from writing into it together: every
// upload succeeds, the object is always one whole content, and no temporary file
// remains.
TEST_F(LocalBackendTest, TwoProcessesUploadingOneKeyNeverInterleave) {
  constexpr int kRounds = 6;
  constexpr size_t kSize = (1 << 20) + (1 << 19);
  auto contentOf = [&](char who, int round) {
    std::string data(kSize, who);
    std::string tag = std::string(1, who) + " round " + std::to_string(round);
    data.replace(0, tag.size(), tag);
    data.replace(kSize - tag.size(), tag.size(), tag);
    return data;
  };
  std::set<std::string> candidates;
  for (int r = 0; r < kRounds; ++r) {
    candidates.insert(contentOf('P', r));
    candidates.insert(contentOf('C', r));
  }
  // Uploads the rounds of `who` in 64 KiB pieces, yielding between them so that the two
  // processes overlap; returns the number of failed uploads.
  auto uploadRounds = [&](LocalBackend& through, char who, std::vector<std::string>* seen) {
    int failed = 0;
    for (int r = 0; r < kRounds; ++r) {
      ScriptedReader reader(contentOf(who, r), 64 * 1024);
      reader.onRead = [] { std::this_thread::yield(); };
      if (!through.Upload(ctx, Key("shared"), reader)) ++failed;
      if (seen) seen->push_back(readFile(fs::path(dir) / "shared.zip"));
    }
    return failed;
  };

  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The child: its own backend on the same directory, started together with the parent.
    char go;
    ::close(ready[1]);
    if (::read(ready[0], &go, 1) != 0) ::_exit(100);
    auto own = NewLocalBackend(dir);
    if (!own) ::_exit(101);
    ::_exit(uploadRounds(**own, 'C', nullptr));
  }
  ::close(ready[0]);
  ::close(ready[1]);  // starts the child
  std::vector<std::string> seen;
  const int parentFailures = uploadRounds(*backend, 'P', &seen);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "failed uploads in the child";
  EXPECT_EQ(parentFailures, 0);
  for (size_t i = 0; i < seen.size(); ++i) {
    SCOPED_TRACE("after parent upload " + std::to_string(i));
    EXPECT_EQ(candidates.count(seen[i]), 1u) << "object holds mixed or cut content";
  }
  EXPECT_EQ(candidates.count(readFile(fs::path(dir) / "shared.zip")), 1u);
  EXPECT_EQ(names(dir), std::vector<std::string>{"shared.zip"});
}

// How many descriptors of this process are open on `path`: an upload waiting for
// another process's lock on its temporary file holds one while it retries.
int descriptorsOn(const fs::path& path) {
  const fs::path want = fs::weakly_canonical(path);  // as the kernel names open files
  int count = 0;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    std::error_code gone;  // a descriptor closed meanwhile
    if (fs::read_symlink(entry.path(), gone) == want) ++count;
  }
  return count;
}

// An upload running on a thread of its own: `result` is its outcome once `finished`.
struct UploadThread {
  explicit UploadThread(std::function<Result<ObjectVersion>()> run)
      : thread([this, run = std::move(run)] {
          result = run();
          finished = true;
        }) {}
  UploadThread(const UploadThread&) = delete;
  UploadThread& operator=(const UploadThread&) = delete;
  ~UploadThread() {
    if (thread.joinable()) thread.join();
  }
  void join() { thread.join(); }

  Result<ObjectVersion> result;
  std::atomic<bool> finished{false};
  std::thread thread;  // declared last: it starts once the members it sets exist
};

// Whether an upload running on another thread has come to wait for the flock on `tmp`:
// true once it holds the file open (no timing), false when it finished instead.
bool waitsForFileLock(const fs::path& tmp, const std::atomic<bool>& finished) {
  while (descriptorsOn(tmp) < 2 && !finished) std::this_thread::yield();
  return !finished;
}

// An upload that waited for another process's lock on <key>.zip.tmp while that process
// renamed the file into place must not write into what is now the object: it starts
// over on a fresh temporary file and replaces the object with its own content.
TEST_F(LocalBackendTest, UploadWaitingOnAFileLockStartsOverWhenTheHolderRenamedTheFile) {
  const fs::path tmp = fs::path(dir) / "k.zip.tmp";
  const fs::path object = fs::path(dir) / "k.zip";
  // The other process: holds the flock on the temporary file while it writes.
  auto other = UniqueFd::Open(tmp.string(), O_WRONLY | O_CREAT, 0666);
  ASSERT_TRUE(other);
  ASSERT_EQ(::flock(other->get(), LOCK_EX), 0);

  UploadThread uploader([&] { return upload("k", "mine"); });
  // Proceeds once the upload has opened the file, so waits for the lock (no timing). An
  // upload that finishes instead never took the lock.
  if (!waitsForFileLock(tmp, uploader.finished)) {
    uploader.join();
    FAIL() << "the upload did not wait for the file lock held by another process";
  }
  ASSERT_EQ(::write(other->get(), "theirs", 6), 6);
  ASSERT_EQ(::rename(tmp.c_str(), object.c_str()), 0);
  other->reset();  // releases the lock
  uploader.join();

  ASSERT_TRUE(uploader.result) << uploader.result.error().Message();
  EXPECT_EQ(readFile(object), "mine");
  EXPECT_EQ(names(dir), std::vector<std::string>{"k.zip"});
}

// While an upload waits for another process's lock on <key>.zip.tmp, that process
// finishes with the file (renames it into place, or removes it after a failure) and a
// third one at once creates the name afresh and locks it for its own upload. The lock
// the waiting upload then gets is on a file that is no longer the temporary file: it
// must wait for the new file's holder rather than write into the old file while the
// third process writes into the new one, and in the end store its own content.
TEST_F(LocalBackendTest, UploadWaitingOnAFileLockWaitsForTheHolderOfAReplacedTemporaryFile) {
  const fs::path tmp = fs::path(dir) / "k.zip.tmp";
  const fs::path object = fs::path(dir) / "k.zip";
  struct Case {
    const char* name;
    bool renamedIntoPlace;  // else removed
  } cases[] = {{"renamed into place", true}, {"removed", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto first = UniqueFd::Open(tmp.string(), O_WRONLY | O_CREAT | O_EXCL, 0666);
    ASSERT_TRUE(first);
    ASSERT_EQ(::flock(first->get(), LOCK_EX), 0);

    UploadThread uploader([&] { return upload("k", "mine"); });
    // descriptorsOn counts the files the name <key>.zip.tmp names now: once the first
    // file is renamed or removed, the upload's descriptor on it no longer counts.
    if (!waitsForFileLock(tmp, uploader.finished)) {
      uploader.join();
      ADD_FAILURE() << "the upload did not wait for the file lock held by another process";
      continue;
    }
    ASSERT_EQ(::write(first->get(), "first", 5), 5);
    if (c.renamedIntoPlace) {
      ASSERT_EQ(::rename(tmp.c_str(), object.c_str()), 0);
    } else {
      ASSERT_EQ(::unlink(tmp.c_str()), 0);
    }
    auto third = UniqueFd::Open(tmp.string(), O_WRONLY | O_CREAT | O_EXCL, 0666);
    ASSERT_TRUE(third);
    ASSERT_EQ(::flock(third->get(), LOCK_EX), 0);
    first->reset();  // the waiting upload gets the lock on the first file now

    if (!waitsForFileLock(tmp, uploader.finished)) {
      uploader.join();
      ADD_FAILURE() << "the upload went on with the lock of a file that is no longer the temporary file "
                    << "(result: " << (uploader.result ? std::string("ok") : uploader.result.error().Message())
                    << ", object: " << readFile(object) << ")";
      continue;
    }
    ASSERT_EQ(::write(third->get(), "third", 5), 5);
    ASSERT_EQ(::rename(tmp.c_str(), object.c_str()), 0);
    third->reset();
    uploader.join();

    ASSERT_TRUE(uploader.result) << uploader.result.error().Message();
    EXPECT_EQ(readFile(object), "mine");
    EXPECT_EQ(names(dir), std::vector<std::string>{"k.zip"});
  }
}

// An upload waiting for another process's lock on <key>.zip.tmp gives up when its
// context ends: it closes its descriptor and leaves the file, which the other process
// is writing, as it is.
TEST_F(LocalBackendTest, UploadWaitingForAFileLockGivesUpWhenItsContextEnds) {
  ASSERT_TRUE(upload("k", "old"));
  const fs::path tmp = fs::path(dir) / "k.zip.tmp";
  auto other = UniqueFd::Open(tmp.string(), O_WRONLY | O_CREAT, 0666);
  ASSERT_TRUE(other);
  ASSERT_EQ(::flock(other->get(), LOCK_EX), 0);
  ASSERT_EQ(::write(other->get(), "theirs", 6), 6);

  CancelContext waiting;
  UploadThread uploader([&] {
    StringReader reader("mine");
    return backend->Upload(waiting, Key("k"), reader);
  });
  EXPECT_TRUE(waitsForFileLock(tmp, uploader.finished)) << "the upload did not wait for the file lock";
  waiting.Cancel();
  uploader.join();

  ASSERT_FALSE(uploader.result);
  EXPECT_EQ(uploader.result.error().Message(), "storage: upload cancelled: context canceled");
  EXPECT_TRUE(Is(uploader.result.error(), ErrCanceled));
  EXPECT_EQ(descriptorsOn(tmp), 1);
  EXPECT_EQ(readFile(tmp), "theirs");
  EXPECT_EQ(readFile(fs::path(dir) / "k.zip"), "old");
  EXPECT_EQ(backend->lockTableSizeForTesting(), 0u);
}

// Leftovers of uploads cut short: an unlocked temporary file goes; one whose flock is
// held (as a live upload in another process holds it, through its own open file) stays;
// a link under a temporary name is neither followed nor removed; objects stay.
TEST_F(LocalBackendTest, RemoveStaleTemporariesTakesOnlyUnlockedTemporaryFiles) {
  const fs::path outside = root / "outside.zip";
  writeFile(outside, "host file");
  writeFile(fs::path(dir) / "a.zip.tmp", "left by a crash");
  writeFile(fs::path(dir) / "b.zip.tmp", "being written");
  fs::create_symlink(outside, fs::path(dir) / "c.zip.tmp");
  writeFile(fs::path(dir) / "k.zip", "object");
  writeFile(fs::path(dir) / "k.zip.tmp.keep", "not a temporary name");

  UniqueFd holder(::open((fs::path(dir) / "b.zip.tmp").c_str(), O_RDWR | O_CLOEXEC));
  ASSERT_TRUE(holder);
  ASSERT_EQ(::flock(holder.get(), LOCK_EX | LOCK_NB), 0);

  EXPECT_EQ(backend->RemoveStaleTemporaries(), 1u);

  struct Case {
    const char* name;
    bool wantPresent;
  };
  const Case cases[] = {
      {"a.zip.tmp", false}, {"b.zip.tmp", true}, {"c.zip.tmp", true}, {"k.zip", true}, {"k.zip.tmp.keep", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(fs::symlink_status(fs::path(dir) / c.name).type() != fs::file_type::not_found, c.wantPresent);
  }
  EXPECT_EQ(readFile(outside), "host file");
  EXPECT_EQ(readFile(fs::path(dir) / "b.zip.tmp"), "being written");
  EXPECT_EQ(readFile(fs::path(dir) / "k.zip"), "object");

  // Once its holder is gone, the file is a leftover like any other.
  holder.reset();
  EXPECT_EQ(backend->RemoveStaleTemporaries(), 1u);
  EXPECT_FALSE(fs::exists(fs::path(dir) / "b.zip.tmp"));
  EXPECT_EQ(backend->RemoveStaleTemporaries(), 0u);
}

// A namespace's objects are plain files of its folder, ".namespaces/<name>/<key>",
// listed with their namespace; their leftover temporary files are cleared at start-up
// like the native ones, and anything else in the folders is not an object.
TEST_F(LocalBackendTest, NamespacedObjectsLiveInTheirFolder) {
  const CacheKey key = *CacheKey::In(Namespace::Named("ccache"), "ab12");
  StringReader reader("entry");
  ASSERT_TRUE(backend->Upload(ctx, key, reader));
  const fs::path folder = fs::path(dir) / ".namespaces" / "ccache";
  EXPECT_EQ(readFile(folder / "ab12"), "entry");
  EXPECT_EQ(backend->diskPath(key), (folder / "ab12").string());
  writeFile(folder / "cd34.tmp", "left by a crash");
  fs::create_directories(folder / "sub");
  fs::create_directories(fs::path(dir) / ".namespaces" / "Not A Namespace");
  writeFile(fs::path(dir) / ".namespaces" / "Not A Namespace" / "x", "ignored");

  auto listed = backend->ListObjects();
  ASSERT_TRUE(listed) << listed.error().Message();
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].key, key);
  EXPECT_EQ(backend->RemoveStaleTemporaries(), 1u);
  EXPECT_FALSE(fs::exists(folder / "cd34.tmp"));
  // The name limit leaves more of a namespaced key than of a native one (no ".zip").
  EXPECT_EQ(backend->MaxKeyBytes(key.ns()), backend->MaxKeyBytes() + 4);
}

// The listing holds exactly the regular "<key>.zip" files at the top level, with the
// times and sizes a stat gives.
TEST_F(LocalBackendTest, ListObjectsFindsTheObjectFilesOnly) {
  ASSERT_TRUE(upload("kept", "12345"));
  fs::create_directories(fs::path(dir) / "dir.zip");
  fs::create_directories(fs::path(dir) / "sub");
  std::ofstream(fs::path(dir) / "sub" / "nested.zip") << "x";
  std::ofstream(fs::path(dir) / ".zip") << "no key";
  std::ofstream(fs::path(dir) / "notes.txt") << "x";
  std::ofstream(fs::path(dir) / "partial.zip.tmp") << "x";
  fs::create_symlink(fs::path(dir) / "kept.zip", fs::path(dir) / "alias.zip");

  auto listed = backend->ListObjects();
  ASSERT_TRUE(listed) << listed.error().Message();
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].key.str(), "kept");
  struct stat st;
  ASSERT_EQ(::stat((fs::path(dir) / "kept.zip").c_str(), &st), 0);
  EXPECT_EQ((*listed)[0].version.sizeBytes, 5);
  EXPECT_EQ((*listed)[0].version.modifiedNs, st.st_mtim.tv_sec * 1'000'000'000 + st.st_mtim.tv_nsec);
}

// A completed download marks the file it opened, even when the object was replaced
// meanwhile: its successor keeps its own time.
TEST_F(LocalBackendTest, MarkAccessedMovesTheOpenedFilesAccessTimeOnly) {
  auto stored = upload("k", "old");
  ASSERT_TRUE(stored);
  const fs::path object = fs::path(dir) / "k.zip";
  const struct timespec past[2] = {{1000, 0}, {1000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, object.c_str(), past, 0), 0);
  auto opened = backend->Download(ctx, Key("k"));
  ASSERT_TRUE(opened);
  ASSERT_TRUE(upload("k", "new"));
  ASSERT_EQ(::utimensat(AT_FDCWD, object.c_str(), past, 0), 0);

  auto marked = opened->MarkAccessed();
  ASSERT_TRUE(marked) << marked.error().Message();
  EXPECT_EQ(marked->modifiedNs, int64_t{1000} * 1'000'000'000);
  EXPECT_GT(marked->accessedNs, int64_t{1'600'000'000} * 1'000'000'000);
  struct stat st;
  ASSERT_EQ(::stat(object.c_str(), &st), 0);
  EXPECT_EQ(st.st_atim.tv_sec, 1000) << "the new object was marked";
}

// Eviction removes only the version it was asked for, and never one whose upload holds
// the key (in this process) or the temporary file's flock (in another one).
TEST_F(LocalBackendTest, EvictRemovesOnlyAnIdleObjectOfTheExpectedVersion) {
  const fs::path object = fs::path(dir) / "k.zip";
  const fs::path tmp = fs::path(dir) / "k.zip.tmp";
  auto version = [&] {
    auto listed = backend->ListObjects();
    EXPECT_TRUE(listed && listed->size() == 1u);
    return listed && !listed->empty() ? (*listed)[0].version : ObjectVersion{};
  };
  ASSERT_TRUE(upload("k", "content"));
  const ObjectVersion stored = version();

  // Another version: a download since, or a replacement.
  ObjectVersion other = stored;
  other.accessedNs -= 1;
  auto changed = backend->Evict(Key("k"), other);
  ASSERT_TRUE(changed) << changed.error().Message();
  EXPECT_EQ(changed->outcome, EvictOutcome::kChanged);
  EXPECT_EQ(changed->current, stored);

  // Another process writing the key.
  {
    auto holder = UniqueFd::Open(tmp.string(), O_WRONLY | O_CREAT, 0666);
    ASSERT_TRUE(holder);
    ASSERT_EQ(::flock(holder->get(), LOCK_EX), 0);
    auto busy = backend->Evict(Key("k"), stored);
    ASSERT_TRUE(busy);
    EXPECT_EQ(busy->outcome, EvictOutcome::kBusy);
    ::unlink(tmp.c_str());
  }

  // An upload of the key in this process, waiting on that other process's lock.
  {
    auto holder = UniqueFd::Open(tmp.string(), O_WRONLY | O_CREAT, 0666);
    ASSERT_TRUE(holder);
    ASSERT_EQ(::flock(holder->get(), LOCK_EX), 0);
    UploadThread uploader([&] { return upload("k", "replacement"); });
    ASSERT_TRUE(waitsForFileLock(tmp, uploader.finished));
    auto busy = backend->Evict(Key("k"), stored);
    ASSERT_TRUE(busy);
    EXPECT_EQ(busy->outcome, EvictOutcome::kBusy);
    ::unlink(tmp.c_str());
    holder->reset();
    uploader.join();
    ASSERT_TRUE(uploader.result);
  }
  EXPECT_EQ(readFile(object), "replacement");
  const ObjectVersion replaced = version();

  // A download that opened the object keeps reading it after the eviction.
  auto reading = backend->Download(ctx, Key("k"));
  ASSERT_TRUE(reading);
  auto evicted = backend->Evict(Key("k"), replaced);
  ASSERT_TRUE(evicted) << evicted.error().Message();
  EXPECT_EQ(evicted->outcome, EvictOutcome::kEvicted);
  EXPECT_TRUE(names(dir).empty()) << "the lock file stayed";
  std::string got(32, '\0');
  auto n = reading->Read(std::span<char>(got));
  ASSERT_TRUE(n);
  EXPECT_EQ(got.substr(0, *n), "replacement");

  auto gone = backend->Evict(Key("k"), replaced);
  ASSERT_TRUE(gone);
  EXPECT_EQ(gone->outcome, EvictOutcome::kGone);
  EXPECT_EQ(backend->lockTableSizeForTesting(), 0u);
}

}  // namespace
}  // namespace parcelry::storage
