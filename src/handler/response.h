// JSON answers of the public file API. Every JSON body of the upload, download and
// health handlers goes through WriteJSON (the service's one JSON writer,
// http::WriteJSON), and every error answer of upload and download is written by
// WriteError, so that all of them answer alike.
//
// Stateless free functions; each call works on the one response it is given.
#pragma once

#include <concepts>
#include <functional>
#include <string>
#include <string_view>

#include "http/json_answer.h"
#include "http/response.h"
#include "util/json.h"

namespace parcelry::handler {

// Writes one JSON value (usually an object with its members in the record's declared
// order) into the writer it is given.
using JSONEncoder = http::JSONEncoder;

// A record that encodes itself: `v.Encode(writer)` writes exactly one JSON value.
template <class T>
concept JSONRecord = requires(const T& v, json::Writer& w) {
  { v.Encode(w) } -> std::same_as<void>;
};

// Sets Content-Type to "application/json", sends the head with `statusCode`, then the
// value `encode` writes, compact with HTTP escaping, and a line feed.
using http::WriteJSON;

template <JSONRecord T>
void WriteJSON(http::ResponseWriter& w, int statusCode, const T& v) {
  http::WriteJSON(w, statusCode, [&v](json::Writer& out) { v.Encode(out); });
}

// The error answer of upload and download: {"error":message,"request_id":requestID}
// (http::WriteJSONError).
void WriteError(http::ResponseWriter& w, int statusCode, std::string_view message, std::string_view requestID);

}  // namespace parcelry::handler
