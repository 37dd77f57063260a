#include "handler/handler.h"
#include "http/mux.h"

namespace parcelry::handler {

void Handler::HandleDownload(http::ResponseWriter& w, http::Request&) { http::PlainError(w, "not implemented", 501); }

}  // namespace parcelry::handler
