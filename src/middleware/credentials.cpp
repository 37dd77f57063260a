#include "middleware/credentials.h"

#include <cstdint>

namespace parcelry::middleware {
namespace {

// The value of one base64 character in `alphabet` (0: standard, 1: URL-safe), or -1.
int sextet(char c, int alphabet) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == (alphabet == 0 ? '+' : '-')) return 62;
  if (c == (alphabet == 0 ? '/' : '_')) return 63;
  return -1;
}

// `value` without its scheme when the scheme is `scheme` (any letter case) followed by
// at least one blank; nullopt otherwise.
std::optional<std::string_view> credentialsOf(std::string_view value, std::string_view scheme) {
  if (value.size() <= scheme.size() || !http::EqualFold(value.substr(0, scheme.size()), scheme)) return std::nullopt;
  std::string_view rest = value.substr(scheme.size());
  if (rest.front() != ' ' && rest.front() != '\t') return std::nullopt;
  while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
  return rest;
}

}  // namespace

std::optional<std::string> DecodeBase64(std::string_view text) {
  while (!text.empty() && text.back() == '=') text.remove_suffix(1);
  if (text.size() % 4 == 1) return std::nullopt;
  const bool urlSafe = text.find_first_of("-_") != std::string_view::npos;
  if (urlSafe && text.find_first_of("+/") != std::string_view::npos) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 4 * 3 + 2);
  uint32_t bits = 0;
  int count = 0;
  for (char c : text) {
    const int value = sextet(c, urlSafe ? 1 : 0);
    if (value < 0) return std::nullopt;
    bits = (bits << 6) | static_cast<uint32_t>(value);
    count += 6;
    if (count >= 8) {
      count -= 8;
      out.push_back(static_cast<char>((bits >> count) & 0xFF));
    }
  }
  // What a last partial group leaves must be zero bits, or the text was not base64.
  if ((bits & ((1u << count) - 1)) != 0) return std::nullopt;
  return out;
}

std::optional<std::string> PresentedKey(const http::Header& header) {
  if (std::string key = header.Get("X-API-Key"); !key.empty()) return key;
  const std::string authorization = header.Get("Authorization");
  if (auto token = credentialsOf(authorization, "Bearer")) {
    if (token->empty()) return std::nullopt;
    return std::string(*token);
  }
  if (auto encoded = credentialsOf(authorization, "Basic")) {
    auto decoded = DecodeBase64(*encoded);
    if (!decoded) return std::nullopt;
    const size_t colon = decoded->find(':');
    if (colon == std::string::npos) return std::nullopt;
    return decoded->substr(colon + 1);
  }
  return std::nullopt;
}

}  // namespace parcelry::middleware
