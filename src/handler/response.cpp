/*
 * Passes error answers on to the shared JSON error writer, adding nothing.
 */
#include "handler/response.h"

namespace parcelry::handler {

void WriteError(http::ResponseWriter& w, int statusCode, std::string_view message, std::string_view requestID) {
  http::WriteJSONError(w, statusCode, message, requestID);
}

}  // namespace parcelry::handler
