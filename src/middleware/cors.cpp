#include "middleware/cors.h"

#include <utility>

#include "util/utf8.h"

namespace parcelry::middleware {

namespace {

// The representative of `r`'s simple case-folding orbit: two runes fold together
// exactly when their representatives are equal. Mostly the lower-case form; the odd
// members of an orbit (Kelvin sign, long s, final sigma, Greek symbol variants, ...)
// map to the same letter as the rest of their orbit. Dotted capital I and dotless i
// fold with nothing, as in Unicode's simple folding.
char32_t foldKey(char32_t r) {
  if (r < 0x80) return (r >= 'A' && r <= 'Z') ? r + 0x20 : r;
  switch (r) {
    case 0x212A: return 'k';     // Kelvin sign
    case 0x017F: return 's';     // long s
    case 0x00B5: return 0x03BC;  // micro sign -> mu
    case 0x212B: return 0x00E5;  // Angstrom sign -> a with ring
    case 0x1E9E: return 0x00DF;  // capital sharp s
    case 0x2126: return 0x03C9;  // Ohm sign -> omega
    case 0x0178: return 0x00FF;  // Y with diaeresis
    case 0x0130:
    case 0x0131:
    case 0x0138:
    case 0x0149: return r;
    // Greek
    case 0x0386: return 0x03AC;
    case 0x038C: return 0x03CC;
    case 0x038E: return 0x03CD;
    case 0x038F: return 0x03CE;
    case 0x03C2: return 0x03C3;  // final sigma
    case 0x0345:
    case 0x1FBE: return 0x03B9;
    case 0x03D0: return 0x03B2;
    case 0x03D1:
    case 0x03F4: return 0x03B8;
    case 0x03D5: return 0x03C6;
    case 0x03D6: return 0x03C0;
    case 0x03F0: return 0x03BA;
    case 0x03F1: return 0x03C1;
    case 0x03F5: return 0x03B5;
    case 0x03CF: return 0x03D7;
    case 0x037F: return 0x03F3;
    case 0x03F7: return 0x03F8;
    case 0x03F9: return 0x03F2;
    case 0x03FA: return 0x03FB;
    // Cyrillic
    case 0x04C0: return 0x04CF;
    case 0x1C80: return 0x0432;
    case 0x1C81: return 0x0434;
    case 0x1C82: return 0x043E;
    case 0x1C83: return 0x0441;
    case 0x1C84:
    case 0x1C85: return 0x0442;
    case 0x1C86: return 0x044A;
    case 0x1C87: return 0x0463;
    case 0x1C88: return 0xA64B;
    default: break;
  }
  // Latin-1 capitals (the multiplication sign excepted).
  if (r >= 0x00C0 && r <= 0x00DE && r != 0x00D7) return r + 0x20;
  // Latin Extended-A: capital/small pairs, capital first.
  if ((r >= 0x0100 && r <= 0x012F) || (r >= 0x0132 && r <= 0x0137) || (r >= 0x014A && r <= 0x0177)) {
    return r | 1;
  }
  if ((r >= 0x0139 && r <= 0x0148) || (r >= 0x0179 && r <= 0x017E)) return (r & 1) ? r + 1 : r;
  // Greek capitals.
  if ((r >= 0x0370 && r <= 0x0373) || r == 0x0376) return r | 1;
  if (r >= 0x0388 && r <= 0x038A) return r + 0x25;
  if (r >= 0x0391 && r <= 0x03AB && r != 0x03A2) return r + 0x20;
  if (r >= 0x03D8 && r <= 0x03EF) return r | 1;
  if (r >= 0x03FD && r <= 0x03FF) return r - 0x82;
  // Cyrillic capitals.
  if (r >= 0x0400 && r <= 0x040F) return r + 0x50;
  if (r >= 0x0410 && r <= 0x042F) return r + 0x20;
  if ((r >= 0x0460 && r <= 0x0481) || (r >= 0x048A && r <= 0x04BF) || (r >= 0x04D0 && r <= 0x052F)) return r | 1;
  if (r >= 0x04C1 && r <= 0x04CE) return (r & 1) ? r + 1 : r;
  return r;
}

std::string joinHeaders(const CORSConfig& cfg) {
  std::string out;
  auto append = [&out](std::string_view name) {
    if (!out.empty()) out += ", ";
    out += name;
  };
  if (cfg.allowedHeaders.empty()) {
    for (std::string_view name : kDefaultAllowedHeaders) append(name);
  } else {
    for (const std::string& name : cfg.allowedHeaders) append(name);
  }
  return out;
}

}  // namespace

bool equalFold(std::string_view a, std::string_view b) {
  while (!a.empty() && !b.empty()) {
    const auto ra = utf8::Decode(a);
    const auto rb = utf8::Decode(b);
    if (ra.rune != rb.rune && foldKey(ra.rune) != foldKey(rb.rune)) return false;
    a.remove_prefix(ra.width);
    b.remove_prefix(rb.width);
  }
  return a.empty() && b.empty();
}

std::string resolveAllowOrigin(std::string_view requestOrigin, const std::vector<std::string>& allowedOrigins) {
  if (allowedOrigins.empty()) return "*";
  for (const std::string& allowed : allowedOrigins) {
    if (allowed == "*") return "*";
    if (equalFold(allowed, requestOrigin)) return std::string(requestOrigin);
  }
  return requestOrigin.empty() ? "*" : "";
}

http::Middleware CORSMiddleware(CORSConfig cfg) {
  struct Settings {
    std::vector<std::string> allowedOrigins;
    std::string allowHeaders;
  };
  auto settings = std::make_shared<const Settings>(Settings{std::move(cfg.allowedOrigins), joinHeaders(cfg)});
  return [settings](http::Handler next) -> http::Handler {
    return [settings, next = std::move(next)](http::ResponseWriter& w, http::Request& r) {
      const std::string origin = r.header.Get("Origin");
      const std::string allowOrigin = resolveAllowOrigin(origin, settings->allowedOrigins);
      if (!allowOrigin.empty()) {
        http::Header& h = w.header();
        h.Set("Access-Control-Allow-Origin", allowOrigin);
        if (allowOrigin != "*") h.Add("Vary", "Origin");
        h.Set("Access-Control-Allow-Methods", std::string(kAllowMethods));
        h.Set("Access-Control-Allow-Headers", settings->allowHeaders);
        h.Set("Access-Control-Expose-Headers", std::string(kExposeHeaders));
        h.Set("Access-Control-Max-Age", std::string(kMaxAge));
      }
      // Every preflight stops here, permitted or not, whatever the path: it must never
      // meet the API key check or the admin guard.
      if (r.method == "OPTIONS") {
        w.writeHeader(204);
        return;
      }
      next(w, r);
    };
  };
}

}  // namespace parcelry::middleware
