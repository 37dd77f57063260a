// HashingReader: passes a stream through unchanged while it computes the SHA-256 and
// the byte count of exactly the bytes handed on.
//
// Large streams are hashed on a thread of the reader's own, so that the digest of one
// block overlaps with storing it and with receiving the next: hashing costs about as
// much CPU as receiving and writing together, and done in line it would halve the
// throughput of an upload. Through NextBlock the blocks are read from the source into a
// ring of buffers owned here; a buffer is refilled only once the hasher is done with it.
// The first kInlineBytes are hashed in line, so small uploads never start a thread.
// Through Read (a plain Reader) every block is hashed in line, in order with the rest.
//
// Ownership: borrows the source, which must outlive it. The destructor stops and joins
// the hasher on every path, so no block is touched after the reader is gone.
//
// Thread-safety: one thread at a time uses a HashingReader (like any Reader); the
// hasher thread is private to it.
#pragma once

#include <openssl/evp.h>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "util/error.h"
#include "util/io.h"
#include "util/mutex.h"
#include "util/thread_annotations.h"

namespace parcelry::service {

class HashingReader final : public Reader, public BlockReader {
 public:
  // Blocks in flight: one being stored, the rest waiting for or in the digest.
  static constexpr size_t kSlots = 8;
  // The size of one block: as large as a socket read of an upload gets (256 KiB). The
  // ring takes 2 MiB.
  static constexpr size_t kSlotSize = size_t{256} << 10;
  // A side that had to sleep is woken only once the other has moved this many blocks
  // on (or the stream ends): receiving and hashing run at about the same speed, and
  // waking on every block would cost a pair of futex calls and a context switch per
  // 256 KiB on each side.
  static constexpr size_t kWakeBatch = kSlots / 2;
  // Streams up to this size are hashed in line: starting a thread would cost more.
  static constexpr int64_t kInlineBytes = int64_t{2} << 20;

  // Fails only when OpenSSL cannot set up a SHA-256 digest.
  [[nodiscard]] static Result<std::unique_ptr<HashingReader>> New(Reader& source);
  ~HashingReader() override;
  HashingReader(const HashingReader&) = delete;
  HashingReader& operator=(const HashingReader&) = delete;

  // The next block, read from the source into memory owned here; it stays valid until
  // the next call. Errors of the source are handed on as they are.
  Result<std::span<const char>> NextBlock() override;
  // Reads from the source straight into `buf` and hashes in line.
  Result<size_t> Read(std::span<char> buf) override;

  // Waits until every block handed out is in the digest, then returns the lower-case
  // hex SHA-256 of the whole stream. Call once, after the stream has ended.
  [[nodiscard]] Result<std::string> Finish();
  // Bytes handed on so far.
  int64_t Bytes() const { return bytes_; }

 private:
  struct MdCtxFree {
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
  };

  HashingReader(Reader& source, std::unique_ptr<EVP_MD_CTX, MdCtxFree> digest);
  [[nodiscard]] Result<> hashInline(const char* data, size_t size);
  // Blocks until at most `pending` blocks are still waiting for the hasher (once it has
  // to sleep, until kWakeBatch fewer than that, or none); then returns the hasher's
  // failure, if it had one.
  [[nodiscard]] Result<> waitPending(uint64_t pending);
  void startHasher();
  void stopHasher();
  void runHasher();

  Reader& source_;
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> digest_;
  int64_t bytes_ = 0;
  std::array<std::unique_ptr<char[]>, kSlots> slots_;
  std::optional<std::thread> hasher_;

  // Shared with the hasher. Block b lives in slot b % kSlots; blocks [hashed_, posted_)
  // wait for the digest. While the hasher runs, only it touches the digest.
  // Each side is woken only when it sleeps, which saves a futex call per block.
  // posted_ and hashed_ are changed under mu_ once the hasher runs; before, the reader
  // alone uses them, and it alone changes posted_, which it reads without the lock.
  Mutex mu_;
  CondVar blockPosted_;
  CondVar blockHashed_;
  bool hasherSleeps_ GUARDED_BY(mu_) = false;
  bool readerSleeps_ GUARDED_BY(mu_) = false;
  uint64_t readerWakeAt_ GUARDED_BY(mu_) = 0;  // the reader, asleep, wants at most this many pending
  uint64_t posted_ = 0;
  uint64_t hashed_ = 0;
  std::array<size_t, kSlots> sizes_ GUARDED_BY(mu_){};
  bool stop_ GUARDED_BY(mu_) = false;
  std::optional<Error> err_ GUARDED_BY(mu_);
};

}  // namespace parcelry::service
