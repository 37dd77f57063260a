#include "middleware/auth.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <array>
#include <string>
#include <utility>

#include "http/json_answer.h"
#include "middleware/requestid.h"
#include "util/json.h"

namespace parcelry::middleware {

namespace {


}  // namespace

bool constantTimeEqual(std::string_view a, std::string_view b) {
  // Fetched once: an implicit fetch (EVP_sha256()) looks the algorithm up again on
  // every call, which costs more than hashing a key. Freed with the process.
  static EVP_MD* const sha256 = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  if (sha256 == nullptr) return false;
  // Every caller passes the configured secret as `b`, the same on every request: its
  // digest is kept per thread. Recognising it compares the secret with its own kept
  // copy, so the time taken depends on nothing the client sent.
  thread_local std::string keptSecret;
  thread_local std::array<unsigned char, EVP_MAX_MD_SIZE> keptDigest{};
  thread_local unsigned int keptLength = 0;
  if (keptLength == 0 || keptSecret != b) {
    keptLength = 0;
    if (EVP_Digest(b.data(), b.size(), keptDigest.data(), &keptLength, sha256, nullptr) != 1) return false;
    keptSecret.assign(b);
  }
  std::array<unsigned char, EVP_MAX_MD_SIZE> da{};
  unsigned int la = 0;
  const bool hashedA = EVP_Digest(a.data(), a.size(), da.data(), &la, sha256, nullptr) == 1;
  const bool digestsEqual = CRYPTO_memcmp(da.data(), keptDigest.data(), da.size()) == 0;
  return hashedA && la == keptLength && digestsEqual;
}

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
        logger->Warn("missing API key", {log::String("request_id", requestID), log::String("remote_addr", r.remoteAddr)});
        writeJSONError(w, 401, "missing API key", requestID);
        return;
      }
      if (!constantTimeEqual(clientKey, apiKey)) {
        logger->Warn("invalid API key", {log::String("request_id", requestID), log::String("remote_addr", r.remoteAddr)});
        writeJSONError(w, 403, "invalid API key", requestID);
        return;
      }
      next(w, r);
    };
  };
}

}  // namespace parcelry::middleware
