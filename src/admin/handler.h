// The admin console's front: the access guard, login and logout, the dashboard page and
// the JSON calls behind it. Built once at start-up and shared read-only by all request
// threads; it owns none of the objects it references (sessions live in the process-wide
// session store).
#pragma once

#include <memory>
#include <string>

#include "handler/handler.h"
#include "http/handler.h"
#include "http/mux.h"
#include "log/logger.h"
#include "service/parcelry.h"

namespace parcelry::admin {

class Handler {
 public:
  Handler(std::string username, std::string password, std::string apiKey, std::string serverID,
          service::ParcelryService& svc, handler::Handler& fileHandler, log::Logger& logger);
  Handler(const Handler&) = delete;
  Handler& operator=(const Handler&) = delete;

  // Registers, in this order: /admin/login, /admin/logout, /admin/ (guarded dashboard),
  // /admin/api/health, /admin/api/files/, /admin/api/browse, /admin/api/delete (guarded).
  void RegisterRoutes(http::ServeMux& mux);

  // The guard: a valid session cookie, else the API key in X-API-Key (constant time).
  http::Handler requireAuth(http::Handler next) const;

  void handleLogin(http::ResponseWriter& w, http::Request& r);
  void handleLogout(http::ResponseWriter& w, http::Request& r);
  void handleDashboard(http::ResponseWriter& w, http::Request& r);
  void apiHealth(http::ResponseWriter& w, http::Request& r);
  void apiFiles(http::ResponseWriter& w, http::Request& r);
  void apiBrowse(http::ResponseWriter& w, http::Request& r);
  void apiDelete(http::ResponseWriter& w, http::Request& r);

 private:
  const std::string username_;
  const std::string password_;
  const std::string apiKey_;
  const std::string serverID_;
  service::ParcelryService& svc_;
  handler::Handler& fileHandler_;
  log::Logger& logger_;
};

std::unique_ptr<Handler> NewHandler(std::string username, std::string password, std::string apiKey,
                                    std::string serverID, service::ParcelryService& svc,
                                    handler::Handler& fileHandler, log::Logger& logger);

}  // namespace parcelry::admin
