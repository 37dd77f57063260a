#include "service/hashing_reader.h"

#include <system_error>

#include "util/hex.h"

namespace parcelry::service {
namespace {

const Error ErrDigestUpdate = Error::New("sha256: digest update failed");

}  // namespace

Result<std::unique_ptr<HashingReader>> HashingReader::New(Reader& source) {
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> digest(EVP_MD_CTX_new());
  if (!digest || EVP_DigestInit_ex(digest.get(), EVP_sha256(), nullptr) != 1) {
    return Fail(Error::New("sha256: digest initialisation failed"));
  }
  return std::unique_ptr<HashingReader>(new HashingReader(source, std::move(digest)));
}

HashingReader::HashingReader(Reader& source, std::unique_ptr<EVP_MD_CTX, MdCtxFree> digest)
    : source_(source), digest_(std::move(digest)) {}

HashingReader::~HashingReader() { stopHasher(); }

Result<> HashingReader::hashInline(const char* data, size_t size) {
  if (EVP_DigestUpdate(digest_.get(), data, size) != 1) return Fail(ErrDigestUpdate);
  return {};
}

Result<> HashingReader::waitPending(uint64_t pending) {
  MutexLock lock(mu_);
  if (posted_ - hashed_ > pending) {
    // Asleep anyway: sleep until a batch is free, so the next blocks need no wait.
    readerWakeAt_ = pending >= kWakeBatch ? pending - kWakeBatch : 0;
    readerSleeps_ = true;
    // A hasher waiting for a full batch must not wait for blocks that will never come.
    if (hasherSleeps_) blockPosted_.Signal();
    while (posted_ - hashed_ > readerWakeAt_ && !err_.has_value()) blockHashed_.Wait(mu_);
    readerSleeps_ = false;
  }
  if (err_) return Fail(*err_);
  return {};
}

Result<std::span<const char>> HashingReader::NextBlock() {
  const uint64_t block = posted_;  // only this thread changes posted_
  const size_t slot = block % kSlots;
  // The block that last used this slot must be in the digest before it is refilled.
  if (hasher_) {
    if (auto ready = waitPending(kSlots - 1); !ready) return Fail(ready.error());
  }
  if (!slots_[slot]) slots_[slot] = std::make_unique_for_overwrite<char[]>(kSlotSize);
  char* data = slots_[slot].get();

  auto n = source_.Read(std::span<char>(data, kSlotSize));
  if (!n) return Fail(n.error());
  if (*n == 0) return std::span<const char>();
  bytes_ += static_cast<int64_t>(*n);

  if (!hasher_ && bytes_ > kInlineBytes) startHasher();
  if (!hasher_) {
    if (auto hashed = hashInline(data, *n); !hashed) return Fail(hashed.error());
    ++posted_;
    ++hashed_;
  } else {
    MutexLock lock(mu_);
    sizes_[slot] = *n;
    ++posted_;
    if (hasherSleeps_ && posted_ - hashed_ >= kWakeBatch) blockPosted_.Signal();
  }
  return std::span<const char>(data, *n);
}

Result<size_t> HashingReader::Read(std::span<char> buf) {
  // Every block handed out through NextBlock goes into the digest first: it is ours again.
  if (hasher_) {
    if (auto ready = waitPending(0); !ready) return Fail(ready.error());
  }
  auto n = source_.Read(buf);
  if (!n || *n == 0) return n;
  if (auto hashed = hashInline(buf.data(), *n); !hashed) return Fail(hashed.error());
  bytes_ += static_cast<int64_t>(*n);
  return n;
}

Result<std::string> HashingReader::Finish() {
  stopHasher();  // the hasher drains every posted block before it ends
  {
    MutexLock lock(mu_);
    if (err_) return Fail(*err_);
  }
  unsigned char sum[EVP_MAX_MD_SIZE];
  unsigned int sumSize = 0;
  if (EVP_DigestFinal_ex(digest_.get(), sum, &sumSize) != 1) {
    return Fail(Error::New("sha256: digest finalisation failed"));
  }
  return HexLower(std::span<const unsigned char>(sum, sumSize));
}

void HashingReader::startHasher() {
  try {
    hasher_.emplace([this] { runHasher(); });
  } catch (const std::system_error&) {
    // No thread to be had (a process at its thread limit): hash in line instead.
    hasher_.reset();
  }
}

void HashingReader::stopHasher() {
  if (!hasher_) return;
  {
    MutexLock lock(mu_);
    stop_ = true;
    blockPosted_.Signal();
  }
  hasher_->join();
  hasher_.reset();
}

void HashingReader::runHasher() {
  MutexLock lock(mu_);
  for (;;) {
    if (!stop_ && hashed_ == posted_) {
      // Wakes for a batch, for the end, or for a reader that waits on what is posted.
      hasherSleeps_ = true;
      while (!stop_ && posted_ - hashed_ < kWakeBatch && !(readerSleeps_ && posted_ != hashed_)) {
        blockPosted_.Wait(mu_);
      }
      hasherSleeps_ = false;
    }
    if (hashed_ == posted_) return;  // stopped, and every block is in
    const size_t slot = hashed_ % kSlots;
    const size_t size = sizes_[slot];
    const bool failed = err_.has_value();
    lock.Unlock();
    bool ok = failed || EVP_DigestUpdate(digest_.get(), slots_[slot].get(), size) == 1;
    lock.Lock();
    if (!ok) err_ = ErrDigestUpdate;
    ++hashed_;
    if (readerSleeps_ && (posted_ - hashed_ <= readerWakeAt_ || err_)) blockHashed_.Signal();
  }
}

}  // namespace parcelry::service
