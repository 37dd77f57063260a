// HTTP header fields: an ordered list of (key, value) pairs with case-insensitive
// look-up. Keys are stored in canonical form ("x-api-key" -> "X-Api-Key"), as clients
// of the service see them on the wire. Not thread-safe; owned by one request/response.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace parcelry::http {

// "content-type" -> "Content-Type": the first letter and every letter after "-" upper
// case, the others lower case. A key holding a space or any byte that is not a token
// character is returned unchanged.
std::string CanonicalKey(std::string_view key);
// Whether `c` may appear in a header field name (an RFC 9110 token character).
bool IsTokenChar(unsigned char c);
// Whether `a` and `b` are equal but for ASCII letter case.
bool EqualFold(std::string_view a, std::string_view b);

class Header {
 public:
  using Entry = std::pair<std::string, std::string>;

  // First value of `key`, or "" when absent.
  std::string Get(std::string_view key) const;
  // All values of `key` in order.
  std::vector<std::string> Values(std::string_view key) const;
  bool Has(std::string_view key) const;
  // Replaces every value of `key` with `value`.
  void Set(std::string_view key, std::string value);
  void Add(std::string_view key, std::string value);
  void Del(std::string_view key);

  const std::vector<Entry>& entries() const { return entries_; }
  bool empty() const { return entries_.empty(); }

 private:
  std::vector<Entry> entries_;
};

}  // namespace parcelry::http
