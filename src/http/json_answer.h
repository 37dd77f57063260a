// The one writer of JSON answers, for every layer that answers in JSON (the API key
// layer, the public file API, the admin console): Content-Type "application/json"
// (replacing any earlier value), the head sent with the status, then the compact JSON
// with `<` `>` `&` escaped and one line feed. A failure while writing the body (the
// client went away) is ignored. Stateless free functions.
#pragma once

#include <concepts>
#include <functional>
#include <string_view>

#include "http/response.h"
#include "util/json.h"

namespace parcelry::http {

// Writes one JSON value into the writer it is given.
using JSONEncoder = std::function<void(json::Writer&)>;

void WriteJSON(ResponseWriter& w, int statusCode, const JSONEncoder& encode);

// A record that encodes itself: `v.Encode(writer)` writes exactly one JSON value.
template <class T>
concept JSONRecord = requires(const T& v, json::Writer& w) {
  { v.Encode(w) } -> std::same_as<void>;
};

template <JSONRecord T>
void WriteJSON(ResponseWriter& w, int statusCode, const T& v) {
  WriteJSON(w, statusCode, [&v](json::Writer& out) { v.Encode(out); });
}

// The error answer of the public API: {"error":message,"request_id":requestID}, both
// members always written, in this order, also when empty.
void WriteJSONError(ResponseWriter& w, int statusCode, std::string_view message, std::string_view requestID);

}  // namespace parcelry::http
