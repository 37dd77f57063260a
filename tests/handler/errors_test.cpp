// The error table: each route's answer to each sentinel, found through wraps.
#include "handler/errors.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "service/parcelry.h"
#include "storage/backend.h"

namespace parcelry::handler {
namespace {

// The same error may get a different answer on each route: storage::ErrNotFound is a 404 on
// download but a 500 on upload, where a missing file is not the client's doing.
TEST(ErrorTableTest, AnswersEachRouteAsItsCallersExpect) {
  // The wraps put text in front of the sentinel, so AnswerFor has to search the chain. For the two
  // key errors the client is sent the wrapped text, prefix included.
  const Error wrappedMissing = Wrap("lookup", service::ErrMissingCacheKey);
  const Error wrappedInvalid = Wrap("lookup", service::ErrInvalidCacheKey);
  const Error wrappedNotFound = Wrap("storage: open", storage::ErrNotFound);
  // Matches no sentinel, so it takes each route's fallback. Its own text must not appear in the
  // answer.
  const Error other = Error::New("disk on fire");
  // A name the file system refused as too long, however deep in the chain.
  const Error tempNameTooLong = Wrap("storage: failed to create temp file for cache_key \"k\"",
                                     PathError("open", "/srv/uploads/k.zip.tmp", ENAMETOOLONG));
  // Same errno as above but from opening the stored file, as a download does. Both must give the
  // plain ErrInvalidCacheKey text, which keeps the server's path out of the answer.
  const Error objectNameTooLong =
      Wrap("storage: failed to open file for cache_key \"k\"", PathError("open", "/srv/uploads/k.zip", ENAMETOOLONG));
  struct Case {
    const char* name;
    ErrorRoute route;
    Error err;
    ErrorAnswer want;
  };
  // Wrapping is treated differently by sentinel: a wrapped key error keeps its prefix, while
  // ErrArchiveTooLarge is answered with its own text alone. The buffering route shares the
  // upload's 413 and 507 answers and differs in its fallback message.
  const Case cases[] = {
      {"upload: wrong type",
       ErrorRoute::kUpload,
       service::ErrInvalidFileType,
       {400, service::ErrInvalidFileType.Message(), true}},
      {"upload: missing key, text as wrapped",
       ErrorRoute::kUpload,
       wrappedMissing,
       {400, wrappedMissing.Message(), true}},
      {"upload: invalid key", ErrorRoute::kUpload, wrappedInvalid, {400, wrappedInvalid.Message(), true}},
      {"upload: not found is the service's",
       ErrorRoute::kUpload,
       wrappedNotFound,
       {500, "internal server error", false}},
      {"upload: past the cap while stored, the cap's own text",
       ErrorRoute::kUpload,
       Wrap("storage: failed to write data for cache_key \"k\"", service::ErrArchiveTooLarge),
       {413, "archive larger than the storage limit", true}},
      {"upload: below the floor",
       ErrorRoute::kUpload,
       service::ErrInsufficientStorage,
       {507, "insufficient storage", false}},
      {"upload: other", ErrorRoute::kUpload, other, {500, "internal server error", false}},
      {"buffering: past the cap, as the upload answers it",
       ErrorRoute::kBufferUpload,
       Wrap("buffer", service::ErrArchiveTooLarge),
       {413, "archive larger than the storage limit", true}},
      {"buffering: below the floor",
       ErrorRoute::kBufferUpload,
       service::ErrInsufficientStorage,
       {507, "insufficient storage", false}},
      {"buffering: other", ErrorRoute::kBufferUpload, other, {500, "failed to buffer upload", false}},
      {"reading the buffer back", ErrorRoute::kReadBuffered, other, {500, "failed to read buffered upload", false}},
      {"upload: name too long is the key's",
       ErrorRoute::kUpload,
       tempNameTooLong,
       {400, service::ErrInvalidCacheKey.Message(), true}},
      {"download: not found", ErrorRoute::kDownload, wrappedNotFound, {404, "file not found", true}},
      {"download: invalid key", ErrorRoute::kDownload, wrappedInvalid, {400, wrappedInvalid.Message(), true}},
      {"download: wrong type is the service's",
       ErrorRoute::kDownload,
       service::ErrInvalidFileType,
       {500, "internal server error", false}},
      {"download: other", ErrorRoute::kDownload, other, {500, "internal server error", false}},
      {"download: name too long is the key's",
       ErrorRoute::kDownload,
       objectNameTooLong,
       {400, service::ErrInvalidCacheKey.Message(), true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Only the route and the error go in, so the rows are independent and their order does not
    // matter.
    const ErrorAnswer got = AnswerFor(c.route, c.err);
    EXPECT_EQ(got.status, c.want.status);
    EXPECT_EQ(got.message, c.want.message);
    // In this table clientFault is true for the 4xx answers and false for 500 and 507. A new row
    // for a full disk, for example, belongs on the false side although the upload triggered it.
    EXPECT_EQ(got.clientFault, c.want.clientFault);
  }
}

}  // namespace
}  // namespace parcelry::handler
