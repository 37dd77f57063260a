// URL pieces of a request target: the query string decoded into ordered name/value
// pairs, and percent-decoding/encoding of paths. The rules are those of the form
// encoding browsers and HTTP clients use ("+" is a space in a query, "%XX" a byte);
// malformed query pairs are skipped rather than failing the whole query. Pure functions
// and a plain value type; not thread-safe for concurrent mutation.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/request.h"
#include "util/error.h"

namespace parcelry::http {

// Query parameters in the order they were sent; a name may occur more than once.
class Values {
 public:
  using Entry = std::pair<std::string, std::string>;

  // The first value of `key`, or "" when absent.
  std::string Get(std::string_view key) const;
  // All values of `key`, in order.
  std::vector<std::string> All(std::string_view key) const;
  bool Has(std::string_view key) const;
  void Add(std::string key, std::string value) { entries_.emplace_back(std::move(key), std::move(value)); }

  const std::vector<Entry>& entries() const { return entries_; }
  bool empty() const { return entries_.empty(); }

 private:
  std::vector<Entry> entries_;
};

// Splits `rawQuery` ("a=1&b=x+y&c=%2F") at "&", each pair at the first "=", and decodes
// both sides. Pairs with an empty name, a ";" in the name or an invalid escape are
// skipped; a pair without "=" has the value "".
Values ParseQuery(std::string_view rawQuery);

// The query of `request` (its rawQuery parsed).
inline Values Query(const Request& request) { return ParseQuery(request.rawQuery); }

// Query-component decoding: "+" is a space, "%XX" a byte. Fails with
// `invalid URL escape "%zz"` on a bad escape.
[[nodiscard]] Result<std::string> QueryUnescape(std::string_view text);

// Path decoding: "%XX" is a byte, "+" stays. Fails with `invalid URL escape "%zz"`.
[[nodiscard]] Result<std::string> PathUnescape(std::string_view text);

// Query-component encoding: letters, digits and "-_.~" kept, " " as "+", every other
// byte as "%XX".
std::string QueryEscape(std::string_view text);

// Encoding of a whole path for a URL: letters, digits, "-_.~", "/" and "$&+,:;=@" kept,
// every other byte as "%XX" ("/a b?" -> "/a%20b%3F").
std::string EscapePath(std::string_view path);

}  // namespace parcelry::http
