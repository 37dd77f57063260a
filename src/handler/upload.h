// The pieces of the upload endpoint (Handler::HandleUpload, handler/upload.cpp) that
// stand on their own: the success body, the bounded read of a non-archive field, and
// the temporary file that holds an archive part while the rest of the body is searched
// for its cache key.
//
// An archive part whose key is already known streams straight into the file service;
// only one that arrives before its key is copied to a BufferedUpload under
// "<upload dir>/.multipart-buffer/upload-<random digits>". The archive is never held in
// memory: the copy goes through one 1 MiB buffer.
//
// Ownership: a BufferedUpload owns its descriptor and its file; destroying it closes
// the descriptor and removes the file, so no temporary file outlives the request that
// made it. Free functions are stateless; each object is used by one request thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "service/parcelry.h"
#include "util/error.h"
#include "util/io.h"
#include "util/json.h"
#include "util/unique_fd.h"

namespace parcelry::handler {

// The largest non-archive field the upload endpoint reads, in bytes.
inline constexpr size_t kMaxFieldBytes = 1048576;
// The directory, inside the upload directory, that holds buffered archive parts.
inline constexpr std::string_view kMultipartBufferDir = ".multipart-buffer";
// A buffered part this old belongs to no request: a request may read its body for the
// server's read timeout (2 hours) at most, and the 5 minutes cover the rest of its work.
inline constexpr std::chrono::minutes kStaleBufferAge = std::chrono::hours(2) + std::chrono::minutes(5);
// The file name passed to the file service for an archive part that names none.
inline constexpr std::string_view kDefaultUploadName = "upload.zip";

// Removes the buffered parts that requests killed mid-way (a forced exit, a crash) left
// behind: each regular file directly in the buffer directory of `uploadDir` (see
// multipartBufferDir) last modified before `now - kStaleBufferAge`. A buffer directory
// that is a link is not entered, and links inside it are neither followed nor removed.
// Best effort: what cannot be examined or removed is skipped. Returns how many files
// were removed.
size_t removeStaleBuffers(const std::string& uploadDir, std::chrono::system_clock::time_point now);

// readPartString's answer for a field longer than its limit.
inline const Error ErrFieldTooLarge = Error::New("field too large");

// The body of a successful upload: every member copied from the service's UploadResult.
// JSON keys, in this order: cache_key, object_path, size_bytes, sha256, updated_at.
struct uploadResponse {
  std::string CacheKey;
  std::string ObjectPath;
  int64_t SizeBytes = 0;
  std::string SHA256;
  std::string UpdatedAt;

  static uploadResponse From(const service::UploadResult& result);
  void Encode(json::Writer& w) const;
};

// The whole content of `part` when it holds at most `max` bytes. Reads at most
// `max` + 1 bytes; returns ErrFieldTooLarge when more than `max` came (the rest is
// left unread), a read error unchanged.
[[nodiscard]] Result<std::string> readPartString(Reader& part, size_t max);

// A buffered archive part: an open temporary file that reads back its content once
// rewound. Move-only; closes and removes the file when destroyed.
class BufferedUpload final : public Reader {
 public:
  BufferedUpload(UniqueFd fd, std::string path) : fd_(std::move(fd)), path_(std::move(path)) {}
  BufferedUpload(BufferedUpload&& other) noexcept = default;
  BufferedUpload& operator=(BufferedUpload&& other) noexcept;
  BufferedUpload(const BufferedUpload&) = delete;
  BufferedUpload& operator=(const BufferedUpload&) = delete;
  ~BufferedUpload() override { discard(); }

  // Reads from the current offset (the end, right after buffering).
  [[nodiscard]] Result<size_t> Read(std::span<char> buf) override;
  // Moves back to the first byte.
  [[nodiscard]] Result<> Rewind();

  int fd() const { return fd_.get(); }
  // The full path of the temporary file.
  const std::string& path() const { return path_; }

 private:
  void discard();

  UniqueFd fd_;
  std::string path_;
};

// Copies the rest of `part` into a new temporary file in the buffer directory of
// `uploadDir` (TMPDIR, else "/tmp", when `uploadDir` is empty): the directory is made
// with its parents (mode 0755 before the umask), the file "upload-<random digits>"
// created exclusively with mode 0600. Returns the file still open at its end. On any
// failure returns the error and leaves no file behind (the directory may stay).
[[nodiscard]] Result<BufferedUpload> bufferUploadPart(Reader& part, const std::string& uploadDir);

// The directory bufferUploadPart writes into for `uploadDir`.
std::string multipartBufferDir(const std::string& uploadDir);

}  // namespace parcelry::handler
