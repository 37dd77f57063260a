// The admin console's front: the access guard, login and logout, the dashboard page and
// the JSON calls behind it. Built once at start-up and shared read-only by all request
// threads; it owns none of the objects it references (sessions live in the process-wide
// session store).
//
// POST /admin/login reads at most kMaxLoginBodyBytes of body: a larger body (by its
// Content-Length, or a chunked one that runs past the limit) is not parsed and is
// answered as a failed login. Failed logins feed a LoginBrake (see login_brake.h): an
// address over its budget gets 429 with Retry-After and its credentials are not checked.
// User names in the login records are cut to kMaxLoggedUsernameBytes bytes plus "...".
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "admin/login_brake.h"
#include "http/handler.h"
#include "http/mux.h"
#include "log/logger.h"
#include "metrics/recorder.h"
#include "service/parcelry.h"

namespace parcelry::admin {

// A login form is a few hundred bytes; this leaves ample room for long credentials
// while keeping a request with many form pairs cheap to refuse.
inline constexpr size_t kMaxLoginBodyBytes = 64 << 10;
// Longer user names are logged as their first kMaxLoggedUsernameBytes bytes and "...".
inline constexpr size_t kMaxLoggedUsernameBytes = 128;

class Handler {
 public:
  // `loginFailuresPerMinute`: failed logins allowed per client address and minute
  // before the login answers 429; 0 turns the brake off.
  // `stats`: the per-minute statistics the console's charts draw (the process's
  // telemetry recorder, which must outlive the handler); without one they stay empty.
  Handler(std::string username, std::string password, std::string apiKey, std::string serverID,
          service::ParcelryService& svc, log::Logger& logger, int64_t loginFailuresPerMinute,
          const metrics::Recorder* stats = nullptr);
  Handler(const Handler&) = delete;
  Handler& operator=(const Handler&) = delete;

  // Registers /admin/login, /admin/logout, and behind the guard /admin/ (the dashboard),
  // /admin/api/health, /admin/api/info, /admin/api/files/, /admin/api/browse and
  // /admin/api/delete.
  void RegisterRoutes(http::ServeMux& mux);

  // The guard: a valid session cookie, else the API key in X-API-Key (constant time).
  http::Handler requireAuth(http::Handler next) const;

  void handleLogin(http::ResponseWriter& w, http::Request& r);
  void handleLogout(http::ResponseWriter& w, http::Request& r);
  void handleDashboard(http::ResponseWriter& w, http::Request& r);
  // The service's health report, as GET /health answers it.
  void apiHealth(http::ResponseWriter& w, http::Request& r);
  // GET: {"server_id": the configured node identifier, "version": the program's}; other
  // methods 405.
  void apiInfo(http::ResponseWriter& w, http::Request& r);
  void apiFiles(http::ResponseWriter& w, http::Request& r);
  void apiObjects(http::ResponseWriter& w, http::Request& r);
  void apiStats(http::ResponseWriter& w, http::Request& r);
  void apiBrowse(http::ResponseWriter& w, http::Request& r);
  void apiDelete(http::ResponseWriter& w, http::Request& r);

  // Replaces the login brake's clock (tests).
  void SetBrakeClock(LoginBrake::Clock now) { brake_.SetClock(std::move(now)); }

 private:
  const std::string username_;
  const std::string password_;
  const std::string apiKey_;
  const std::string serverID_;
  service::ParcelryService& svc_;
  log::Logger& logger_;
  LoginBrake brake_;
  std::unique_ptr<metrics::Recorder> ownStats_;  // only when none was given
  const metrics::Recorder& stats_;
};

std::unique_ptr<Handler> NewHandler(std::string username, std::string password, std::string apiKey,
                                    std::string serverID, service::ParcelryService& svc, log::Logger& logger,
                                    int64_t loginFailuresPerMinute, const metrics::Recorder* stats = nullptr);

}  // namespace parcelry::admin
