#include "admin/handler.h"

namespace parcelry::admin {

Handler::Handler(std::string username, std::string password, std::string apiKey, std::string serverID,
                 service::ParcelryService& svc, handler::Handler& fileHandler, log::Logger& logger)
    : username_(std::move(username)),
      password_(std::move(password)),
      apiKey_(std::move(apiKey)),
      serverID_(std::move(serverID)),
      svc_(svc),
      fileHandler_(fileHandler),
      logger_(logger) {}

std::unique_ptr<Handler> NewHandler(std::string username, std::string password, std::string apiKey,
                                    std::string serverID, service::ParcelryService& svc,
                                    handler::Handler& fileHandler, log::Logger& logger) {
  return std::make_unique<Handler>(std::move(username), std::move(password), std::move(apiKey), std::move(serverID),
                                   svc, fileHandler, logger);
}

void Handler::RegisterRoutes(http::ServeMux& mux) {
  auto bind = [this](void (Handler::*method)(http::ResponseWriter&, http::Request&)) {
    return [this, method](http::ResponseWriter& w, http::Request& r) { (this->*method)(w, r); };
  };
  mux.Handle("/admin/login", bind(&Handler::handleLogin));
  mux.Handle("/admin/logout", bind(&Handler::handleLogout));
  mux.Handle("/admin/", requireAuth(bind(&Handler::handleDashboard)));
  mux.Handle("/admin/api/health", requireAuth(bind(&Handler::apiHealth)));
  mux.Handle("/admin/api/files/", requireAuth(bind(&Handler::apiFiles)));
  mux.Handle("/admin/api/browse", requireAuth(bind(&Handler::apiBrowse)));
  mux.Handle("/admin/api/delete", requireAuth(bind(&Handler::apiDelete)));
}

// Placeholders until the console lands: every admin route answers 501.
http::Handler Handler::requireAuth(http::Handler next) const { return next; }
void Handler::handleLogin(http::ResponseWriter& w, http::Request&) { http::PlainError(w, "not implemented", 501); }
void Handler::handleLogout(http::ResponseWriter& w, http::Request&) { http::PlainError(w, "not implemented", 501); }
void Handler::handleDashboard(http::ResponseWriter& w, http::Request&) { http::PlainError(w, "not implemented", 501); }
void Handler::apiHealth(http::ResponseWriter& w, http::Request& r) { fileHandler_.HandleHealth(w, r); }
void Handler::apiFiles(http::ResponseWriter& w, http::Request&) { http::PlainError(w, "not implemented", 501); }
void Handler::apiBrowse(http::ResponseWriter& w, http::Request&) { http::PlainError(w, "not implemented", 501); }
void Handler::apiDelete(http::ResponseWriter& w, http::Request&) { http::PlainError(w, "not implemented", 501); }

}  // namespace parcelry::admin
