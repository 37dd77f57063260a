/*
 * Holds the admin sessions as a map from token to expiry instant, with each access made under the
 * store's mutex. CreateSession writes the expiry, ValidSession checks it and drops an entry found
 * too old, and the free functions forward to the one global store.
 */
#include "admin/session.h"

#include <utility>

#include "admin/credentials.h"
#include "http/cookie.h"

namespace parcelry::admin {

SessionStore store;

SessionStore::SessionStore(Clock now) : now_(std::move(now)) {}

Result<std::string> SessionStore::CreateSession() {
  // The random bytes are read before the lock is taken.
  auto token = randomHex(16);
  // Leaving here on an error keeps the map unchanged, so no session without a token can arise.
  if (!token) return Fail(token.error());
  MutexLock lock(mu);
  sessions[*token] = now_() + sessionTTL;
  return token;
}

bool SessionStore::ValidSession(std::string_view token) {
  if (token.empty()) return false;
  MutexLock lock(mu);
  auto it = sessions.find(std::string(token));
  if (it == sessions.end()) return false;
  if (now_() > it->second) {
    sessions.erase(it);
    return false;
  }
  return true;
}

void SessionStore::DeleteSession(std::string_view token) {
  MutexLock lock(mu);
  sessions.erase(std::string(token));
}

void SessionStore::SetClock(Clock now) {
  MutexLock lock(mu);
  now_ = std::move(now);
}

size_t SessionStore::Size() {
  MutexLock lock(mu);
  return sessions.size();
}

Result<std::string> CreateSession() { return store.CreateSession(); }
bool ValidSession(std::string_view token) { return store.ValidSession(token); }
void DeleteSession(std::string_view token) { store.DeleteSession(token); }

std::string getSessionToken(const http::Request& request) {
  auto cookie = http::GetCookie(request.header, kSessionCookie);
  // A missing cookie becomes the empty string, which ValidSession refuses without taking the lock.
  return cookie ? cookie->value : std::string();
}

}  // namespace parcelry::admin
