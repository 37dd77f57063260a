/*
 * Answers a health request with the service's own report as JSON.
 */
#include "handler/handler.h"
#include "handler/response.h"

namespace parcelry::handler {

void Handler::HandleHealth(http::ResponseWriter& w, http::Request&) { WriteJSON(w, 200, service_.Health()); }

}  // namespace parcelry::handler
