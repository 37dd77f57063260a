// The seam every handler sees. A Handler answers one request on one thread; a
// Middleware wraps a Handler and decides whether to call it (continue the chain) or
// answer itself (stop the chain). The connection model stays behind this seam.
#pragma once

#include <functional>

#include "http/request.h"
#include "http/response.h"

namespace parcelry::http {

using Handler = std::function<void(ResponseWriter&, Request&)>;
using Middleware = std::function<Handler(Handler)>;

}  // namespace parcelry::http
