#include "middleware/auth.h"

#include <string>
#include <utility>

#include "http/json_answer.h"
#include "middleware/requestid.h"
#include "util/json.h"
#include "util/secret_compare.h"

namespace parcelry::middleware {

namespace {}  // namespace

void writeJSONError(http::ResponseWriter& w, int statusCode, std::string_view message, std::string_view requestID) {
  // The client may have gone away; the refusal has nothing more to do either way.
  http::WriteJSONError(w, statusCode, message, requestID);
}

http::Middleware AuthMiddleware(std::string apiKey, log::Logger& logger) {
  return [apiKey = std::move(apiKey), logger = &logger](http::Handler next) -> http::Handler {
    return [apiKey, logger, next = std::move(next)](http::ResponseWriter& w, http::Request& r) {
      const std::string requestID = GetRequestID(r.ctx());
      const std::string clientKey = r.header.Get("X-API-Key");
      if (clientKey.empty()) {
        logger->Warn("missing API key",
                     {log::String("request_id", requestID), log::String("remote_addr", r.remoteAddr)});
        writeJSONError(w, 401, "missing API key", requestID);
        return;
      }
      if (!ConstantTimeEqual(clientKey, apiKey)) {
        logger->Warn("invalid API key",
                     {log::String("request_id", requestID), log::String("remote_addr", r.remoteAddr)});
        writeJSONError(w, 403, "invalid API key", requestID);
        return;
      }
      next(w, r);
    };
  };
}

}  // namespace parcelry::middleware
