#include "handler/errors.h"

#include <cerrno>

#include "service/parcelry.h"
#include "storage/backend.h"

namespace parcelry::handler {

// Rows in the order they are tried: an error that carries two sentinels is answered by
// the first row that names one of them.
ErrorAnswer AnswerFor(ErrorRoute route, const Error& err) {
  const bool keyError = Is(err, service::ErrMissingCacheKey) || Is(err, service::ErrInvalidCacheKey);
  // The service refuses keys longer than the store can name; should a name still be too
  // long for the file system (one mounted over the upload directory since the limit was
  // read), the key is as invalid as those, and answered alike.
  if (!keyError && ErrnoOf(err) == ENAMETOOLONG) return {400, service::ErrInvalidCacheKey.Message(), true};
  switch (route) {
    case ErrorRoute::kUpload:
      if (Is(err, service::ErrInvalidFileType) || keyError) return {400, err.Message(), true};
      // The limits answer with their own text, the same whether the request was refused
      // before its body was read or its archive passed the cap while it was stored.
      if (Is(err, service::ErrArchiveTooLarge)) return {413, service::ErrArchiveTooLarge.Message(), true};
      if (Is(err, service::ErrInsufficientStorage)) return {507, service::ErrInsufficientStorage.Message(), false};
      return {500, "internal server error", false};
    case ErrorRoute::kBufferUpload:
      // The capacity limits apply while the buffer grows, with the upload's own answers.
      if (Is(err, service::ErrArchiveTooLarge)) return {413, service::ErrArchiveTooLarge.Message(), true};
      if (Is(err, service::ErrInsufficientStorage)) return {507, service::ErrInsufficientStorage.Message(), false};
      return {500, "failed to buffer upload", false};
    case ErrorRoute::kReadBuffered: return {500, "failed to read buffered upload", false};
    case ErrorRoute::kDownload:
      if (Is(err, storage::ErrNotFound)) return {404, "file not found", true};
      if (keyError) return {400, err.Message(), true};
      return {500, "internal server error", false};
  }
  return {500, "internal server error", false};
}

}  // namespace parcelry::handler
