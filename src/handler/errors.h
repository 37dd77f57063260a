// The public file API's one table from errors to answers: for each sentinel a route may
// meet, the status and message it answers with. (The admin console keeps its own table:
// it shows operators the error's text where the public API says "internal server
// error".)
// Stateless; the error is recognised by identity through any number of wraps.
#pragma once

#include <string>

#include "util/error.h"

namespace parcelry::handler {

// The call whose failure is being answered.
enum class ErrorRoute {
  kUpload,        // POST /upload
  kBufferUpload,  // POST /upload: copying an archive that came before its key to a buffer
  kReadBuffered,  // POST /upload: reading that buffer back from its start
  kDownload,      // GET /download/<key>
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
