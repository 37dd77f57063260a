#include "middleware/requestid.h"

#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "util/hex.h"

namespace parcelry::middleware {

namespace {

// The one key object; its address is the key.
const contextKey kRequestIDKey{"request_id"};

constexpr size_t kRandomBytes = 8;

}  // namespace

namespace {

bool fillFromKernel(std::span<unsigned char> out) {
  size_t done = 0;
  while (done < out.size()) {
    ssize_t n = ::getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

bool SystemRandom(std::span<unsigned char> out) {
  // Every request needs a few random bytes: each thread draws them from the kernel a
  // batch at a time and hands out each byte once, so most requests make no system
  // call for their identifier.
  constexpr size_t kBatch = 256;
  thread_local unsigned char batch[kBatch];
  thread_local size_t used = kBatch;
  if (out.size() > kBatch) return fillFromKernel(out);
  if (kBatch - used < out.size()) {
    if (!fillFromKernel(batch)) return false;
    used = 0;
  }
  std::copy_n(batch + used, out.size(), out.data());
  std::fill_n(batch + used, out.size(), 0);
  used += out.size();
  return true;
}

std::string generateRequestID(RandomSource source) {
  unsigned char bytes[kRandomBytes];
  if (source == nullptr || !source(std::span<unsigned char>(bytes))) return std::string(kFallbackRequestID);
  std::string id = "req-";
  AppendHexLower(id, bytes);
  return id;
}

http::Handler RequestIDMiddleware(http::Handler next) {
  return [next = std::move(next)](http::ResponseWriter& w, http::Request& r) {
    std::string requestID = generateRequestID();
    // The request's own context carries the value: it lives exactly as long as the
    // request, and every layer behind this one sees the same request.
    r.ctx().SetValue(&kRequestIDKey, requestID);
    w.header().Set("X-Request-ID", std::move(requestID));
    next(w, r);
  };
}

std::string GetRequestID(const Context& ctx) { return ctx.Value(&kRequestIDKey).value_or(""); }

}  // namespace parcelry::middleware
