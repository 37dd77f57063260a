#include "http/json_answer.h"

#include <string>

namespace parcelry::http {

void WriteJSON(ResponseWriter& w, int statusCode, const JSONEncoder& encode) {
  json::Writer out(json::Escaping::kHTTP);
  encode(out);
  std::string body = out.Take();
  body += '\n';
  w.header().Set("Content-Type", "application/json");
  w.writeHeader(statusCode);
  // A failed write means the client is gone; the caller goes on as if it had succeeded.
  (void)w.write(body);
}

void WriteJSONError(ResponseWriter& w, int statusCode, std::string_view message, std::string_view requestID) {
  WriteJSON(w, statusCode, [&](json::Writer& out) {
    out.BeginObject().Key("error").String(message).Key("request_id").String(requestID).EndObject();
  });
}

}  // namespace parcelry::http
