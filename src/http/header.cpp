/*
 * Keeps fields in one flat vector that each look-up scans from the front, so repeated keys stay
 * separate entries in the order they were added. Set and Add pass new keys through CanonicalKey;
 * matching goes through EqualFold, so callers may spell a key in any letter case. A table built at
 * compile time tells which bytes a key may hold.
 */
#include "http/header.h"

#include <algorithm>
#include <array>
#include <cctype>

namespace parcelry::http {

namespace {

// Every header name is compared and canonicalised on every request: ASCII case
// folding by arithmetic, not through the C locale.
constexpr char lowerASCII(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c; }
constexpr char upperASCII(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - ('a' - 'A')) : c; }

constexpr std::array<bool, 256> kTokenChars = [] {
  std::array<bool, 256> table{};
  constexpr std::string_view kSeparators = "()<>@,;:\\\"/[]?={}";
  // Controls, space, DEL and bytes from 0x80 up lie outside the loop and stay false.
  for (int c = 0x21; c < 0x7F; ++c) table[c] = kSeparators.find(static_cast<char>(c)) == std::string_view::npos;
  return table;
}();

}  // namespace

bool IsTokenChar(unsigned char c) { return kTokenChars[c]; }

bool EqualFold(std::string_view a, std::string_view b) {
  // The size test must come first: std::equal would read past a shorter `b`.
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return lowerASCII(x) == lowerASCII(y); });
}

std::string CanonicalKey(std::string_view key) {
  // Unsigned, since a negative char would index outside the table.
  for (unsigned char c : key) {
    if (!kTokenChars[c]) return std::string(key);
  }
  std::string out(key);
  // "x-API-key": 'x' is raised, each '-' raises the letter after it, the rest is lowered, giving
  // "X-Api-Key".
  bool upper = true;
  for (char& c : out) {
    c = upper ? upperASCII(c) : lowerASCII(c);
    upper = c == '-';
  }
  return out;
}

// An empty result may also be a present but empty value; Has tells them apart.
std::string Header::Get(std::string_view key) const {
  for (const auto& [k, v] : entries_) {
    if (EqualFold(k, key)) return v;
  }
  return {};
}

std::vector<std::string> Header::Values(std::string_view key) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : entries_) {
    if (EqualFold(k, key)) out.push_back(v);
  }
  return out;
}

bool Header::Has(std::string_view key) const {
  return std::any_of(entries_.begin(), entries_.end(), [&](const Entry& e) { return EqualFold(e.first, key); });
}

void Header::Set(std::string_view key, std::string value) {
  auto it = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return EqualFold(e.first, key); });
  if (it == entries_.end()) {
    entries_.emplace_back(CanonicalKey(key), std::move(value));
    return;
  }
  // The first match keeps its place and stored key; only later duplicates are erased.
  it->second = std::move(value);
  entries_.erase(std::remove_if(it + 1, entries_.end(), [&](const Entry& e) { return EqualFold(e.first, key); }),
                 entries_.end());
}

void Header::Add(std::string_view key, std::string value) {
  entries_.emplace_back(CanonicalKey(key), std::move(value));
}

void Header::Del(std::string_view key) {
  entries_.erase(
      std::remove_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return EqualFold(e.first, key); }),
      entries_.end());
}

}  // namespace parcelry::http
