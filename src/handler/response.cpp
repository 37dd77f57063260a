#include "handler/response.h"

namespace parcelry::handler {

void errorBody::Encode(json::Writer& w) const {
  w.BeginObject().Key("error").String(error).Key("request_id").String(requestID).EndObject();
}

void WriteJSON(http::ResponseWriter& w, int statusCode, const JSONEncoder& encode) {
  json::Writer out(json::Escaping::kHTTP);
  encode(out);
  std::string body = out.Take();
  body += '\n';
  w.header().Set("Content-Type", "application/json");
  w.writeHeader(statusCode);
  // A failed write means the client is gone; the handler goes on as if it had succeeded.
  (void)w.write(body);
}

void WriteError(http::ResponseWriter& w, int statusCode, std::string_view message, std::string_view requestID) {
  WriteJSON(w, statusCode, errorBody{std::string(message), std::string(requestID)});
}

}  // namespace parcelry::handler
