// The one JSON writer of the public file API. Every JSON body of the upload, download
// and health handlers goes through WriteJSON, and every error answer of upload and
// download has the shape errorBody, written by WriteError, so that all of them answer
// alike: Content-Type "application/json" (replacing any earlier value), the head sent
// with the status, then the compact JSON with `<` `>` `&` escaped and one line feed.
// Failures while writing the body (a client gone away) are ignored.
//
// Stateless free functions; each call works on the one response it is given.
#pragma once

#include <concepts>
#include <functional>
#include <string>
#include <string_view>

#include "http/response.h"
#include "util/json.h"

namespace parcelry::handler {

// Writes one JSON value (usually an object with its members in the record's declared
// order) into the writer it is given.
using JSONEncoder = std::function<void(json::Writer&)>;

// A record that encodes itself: `v.Encode(writer)` writes exactly one JSON value.
template <class T>
concept JSONRecord = requires(const T& v, json::Writer& w) {
  { v.Encode(w) } -> std::same_as<void>;
};

// The body of every error answer of the upload and download endpoints; both members
// are always written, in this order, also when empty.
struct errorBody {
  std::string error;      // "error": the message for the client
  std::string requestID;  // "request_id": the request's identifier, or ""

  void Encode(json::Writer& w) const;
};

// Sets Content-Type to "application/json", sends the head with `statusCode`, then the
// value `encode` writes, compact with HTTP escaping, and a line feed.
void WriteJSON(http::ResponseWriter& w, int statusCode, const JSONEncoder& encode);

template <JSONRecord T>
void WriteJSON(http::ResponseWriter& w, int statusCode, const T& v) {
  WriteJSON(w, statusCode, [&v](json::Writer& out) { v.Encode(out); });
}

// WriteJSON of the errorBody {message, requestID}.
void WriteError(http::ResponseWriter& w, int statusCode, std::string_view message, std::string_view requestID);

}  // namespace parcelry::handler
