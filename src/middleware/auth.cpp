#include "middleware/auth.h"

#include <string>
#include <utility>

#include "http/json_answer.h"
#include "middleware/requestid.h"
#include "util/json.h"
#include "util/secret_compare.h"

namespace parcelry::middleware {

namespace {

// The one key object; its address is the key. Its value is set only for read-only keys.
const contextKey kReadOnlyKey{"read_only"};

}  // namespace

bool IsReadOnly(const Context& ctx) { return ctx.Value(&kReadOnlyKey).has_value(); }

void writeJSONError(http::ResponseWriter& w, int statusCode, std::string_view message, std::string_view requestID) {
  // The client may have gone away; the refusal has nothing more to do either way.
  http::WriteJSONError(w, statusCode, message, requestID);
}

http::Middleware AuthMiddleware(std::string apiKey, log::Logger& logger, std::vector<std::string> readOnlyKeys) {
  return [apiKey = std::move(apiKey), logger = &logger,
          readOnlyKeys = std::move(readOnlyKeys)](http::Handler next) -> http::Handler {
    return [apiKey, logger, readOnlyKeys, next = std::move(next)](http::ResponseWriter& w, http::Request& r) {
      const std::string requestID = GetRequestID(r.ctx());
      const std::string clientKey = r.header.Get("X-API-Key");
      if (clientKey.empty()) {
        logger->Warn("missing API key",
                     {log::String("request_id", requestID), log::String("remote_addr", r.remoteAddr)});
        writeJSONError(w, 401, "missing API key", requestID);
        return;
      }
      const bool full = ConstantTimeEqual(clientKey, apiKey);
      // Every read-only key is compared, so the time taken tells nothing about which
      // matched.
      bool readOnly = false;
      for (const auto& key : readOnlyKeys) readOnly = ConstantTimeEqual(clientKey, key) || readOnly;
      if (!full && !readOnly) {
        logger->Warn("invalid API key",
                     {log::String("request_id", requestID), log::String("remote_addr", r.remoteAddr)});
        writeJSONError(w, 403, "invalid API key", requestID);
        return;
      }
      if (!full) r.ctx().SetValue(&kReadOnlyKey, "1");
      next(w, r);
    };
  };
}

}  // namespace parcelry::middleware
