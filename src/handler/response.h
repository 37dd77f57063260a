// JSON answers of the public file API. Every JSON body of the upload, download and
// health handlers goes through WriteJSON (the service's one JSON writer,
// http::WriteJSON), and every error answer of upload and download is written by
// WriteError, so that all of them answer alike.
//
// Stateless free functions; each call works on the one response it is given.
#pragma once

#include <string>
#include <string_view>

#include "http/json_answer.h"
#include "http/response.h"
#include "util/json.h"

namespace parcelry::handler {

// Sets Content-Type to "application/json", sends the head with `statusCode`, then the
// value (an encoder function or a record with Encode), compact with HTTP escaping, and a
// line feed.
using http::WriteJSON;

// The error answer of upload and download: {"error":message,"request_id":requestID}
// (http::WriteJSONError).
void WriteError(http::ResponseWriter& w, int statusCode, std::string_view message, std::string_view requestID);

}  // namespace parcelry::handler
