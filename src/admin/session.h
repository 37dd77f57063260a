// Admin console sessions: an in-memory table from session token to expiry instant. A
// token is 32 lower-case hexadecimal characters (16 random bytes); a session lives
// sessionTTL (8 hours) from its creation, whether used or not, and ends earlier by
// DeleteSession. Nothing is written to disk: a restart ends every session. An expired
// entry is removed when its token is presented; there is no sweep.
//
// The process has one SessionStore, `store`; the free functions work on it. Every
// operation holds the store's mutex `mu` only around its own map work and is safe to
// call from any number of request threads. Expiry uses a monotonic clock, so a step of
// the wall clock neither ends nor extends sessions; tests inject their own clock.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "http/request.h"
#include "util/error.h"
#include "util/mutex.h"
#include "util/thread_annotations.h"

namespace parcelry::admin {

inline constexpr std::chrono::hours sessionTTL{8};

// The name of the cookie that carries the session token.
inline constexpr std::string_view kSessionCookie = "admin_session";

class SessionStore {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  explicit SessionStore(Clock now = [] { return std::chrono::steady_clock::now(); });

  // Starts a session and returns its token, or the random source's error (and then no
  // session exists).
  [[nodiscard]] Result<std::string> CreateSession();
  // True when `token` names a live session. A session is valid up to and including its
  // expiry instant; presented later, it is removed and refused.
  bool ValidSession(std::string_view token);
  // Ends the session `token`; an empty or unknown token changes nothing.
  void DeleteSession(std::string_view token);

  // Replaces the clock (tests).
  void SetClock(Clock now);
  // The number of entries, expired ones included (tests).
  size_t Size();

 private:
  Mutex mu;
  std::unordered_map<std::string, std::chrono::steady_clock::time_point> sessions GUARDED_BY(mu);
  Clock now_ GUARDED_BY(mu);
};

// The process-wide session table, empty at start-up.
extern SessionStore store;

// The same operations on `store`.
[[nodiscard]] Result<std::string> CreateSession();
bool ValidSession(std::string_view token);
void DeleteSession(std::string_view token);

// The value of the first cookie named "admin_session" in the request, or "" when the
// request has none.
std::string getSessionToken(const http::Request& request);

}  // namespace parcelry::admin
