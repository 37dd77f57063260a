// The HTTP side of metrics: GET /metrics (the Prometheus text exposition, behind an
// optional bearer token) and the layer that reports every answered request to the
// telemetry sink with its route pattern, method, status and duration.
//
// Stateless apart from what they are given; thread-safe.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "http/handler.h"
#include "http/request.h"
#include "metrics/recorder.h"

namespace parcelry::metrics {

// GET (or HEAD) /metrics: 200 with `recorder`'s exposition as "text/plain;
// version=0.0.4; charset=utf-8". With a non-empty `token`, a request without
// "Authorization: Bearer <token>" (compared in constant time) gets 401
// {"error":"unauthorized"} with "WWW-Authenticate: Bearer" and nothing else; other
// methods get 405 {"error":"method not allowed"}. `recorder` must outlive the handler.
http::Handler NewScrapeHandler(Recorder& recorder, std::string token);

// Wraps `next` so that each request it answers is reported (telemetry::Sink::Request)
// once the answer is complete, labelled with `routeOf(request)`: a view of a string
// that outlives the request (a router's pattern), or "" for none ("other").
http::Handler Instrument(http::Handler next, std::function<std::string_view(const http::Request&)> routeOf);

}  // namespace parcelry::metrics
