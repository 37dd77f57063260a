/*
 * Turns Cookie header lines into owned Cookie records. ReadCookies narrows string views over each
 * line, tests them with the small byte predicates and copies only the parts that pass. GetCookie
 * makes the same full pass with a filter, so both apply one set of rules.
 */
#include "http/cookie.h"

namespace parcelry::http {

namespace {

std::string_view trim(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

bool isTokenByte(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  static constexpr std::string_view kOthers = "!#$%&'*+-.^_`|~";
  return kOthers.find(static_cast<char>(c)) != std::string_view::npos;
}

bool isValidName(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    if (!isTokenByte(c)) return false;
  }
  return true;
}

bool isValidValueByte(unsigned char c) { return c >= 0x20 && c < 0x7F && c != '"' && c != ';' && c != '\\'; }

}  // namespace

std::vector<Cookie> ReadCookies(const Header& header, std::string_view filter) {
  std::vector<Cookie> cookies;
  for (const std::string& full : header.Values("Cookie")) {
    std::string_view line = trim(full);
    while (!line.empty()) {
      size_t semicolon = line.find(';');
      std::string_view part = trim(line.substr(0, semicolon));
      // The line advances before any check, so each continue below still makes progress: "a=1;
      // b=2" leaves " b=2", and a last part leaves nothing.
      line = semicolon == std::string_view::npos ? std::string_view() : line.substr(semicolon + 1);
      if (part.empty()) continue;
      size_t equals = part.find('=');
      std::string_view name = trim(part.substr(0, equals));
      // Later "=" bytes and a space after the first stay in the value: "a = b=c" gives name "a"
      // and value " b=c".
      std::string_view value = equals == std::string_view::npos ? std::string_view() : part.substr(equals + 1);
      if (!isValidName(name)) continue;
      if (!filter.empty() && filter != name) continue;
      bool quoted = false;
      // The size test keeps a lone '"' from counting as both quotes; it then fails the byte check.
      if (value.size() > 1 && value.front() == '"' && value.back() == '"') {
        value = value.substr(1, value.size() - 2);
        quoted = true;
      }
      bool valid = true;
      for (unsigned char c : value) valid = valid && isValidValueByte(c);
      if (!valid) continue;
      cookies.push_back(Cookie{std::string(name), std::string(value), quoted});
    }
  }
  return cookies;
}

std::optional<Cookie> GetCookie(const Header& header, std::string_view name) {
  auto cookies = ReadCookies(header, name);
  if (cookies.empty()) return std::nullopt;
  // Among duplicates the earliest valid one wins: "a=1; a=2" gives "1".
  return cookies.front();
}

}  // namespace parcelry::http
