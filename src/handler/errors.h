// The one table from errors to answers: for each sentinel a caller may meet, the status
// and message every route answers it with. Routes differ only where their answers are
// fixed differently (the admin file API answers an invalid key 500 with the error's
// text, the public API 400), and the table records each such difference in one place.
// Stateless; the error is recognised by identity through any number of wraps.
#pragma once

#include <string>

#include "util/error.h"

namespace parcelry::handler {

// The call whose failure is being answered.
enum class ErrorRoute {
  kUpload,             // POST /upload
  kDownload,           // GET /download/<key>
  kAdminDeleteObject,  // DELETE /admin/api/files/<key>
};

struct ErrorAnswer {
  int status;
  std::string message;
  // Whether the failure was the client's (logged at info level) rather than the
  // service's (error level).
  bool clientFault;
};

ErrorAnswer AnswerFor(ErrorRoute route, const Error& err);

}  // namespace parcelry::handler
