/*
 * Guesses a media type from the leading bytes of some content. DetectContentType tries the
 * signature tables in a fixed order and returns the type of the first match; when none matches, a
 * scan for binary bytes decides between plain text and application/octet-stream. HTML and XML
 * markers may follow white space, while the other signatures must start at byte 0. There is no
 * shared mutable state, and the returned views point at string literals, so they outlive the
 * input.
 */
#include "http/sniff.h"

#include <array>

namespace parcelry::http {

namespace {

bool isWhiteSpace(unsigned char c) { return c == '\t' || c == '\n' || c == '\x0c' || c == '\r' || c == ' '; }

// Bytes that never occur in text (WHATWG "binary data byte").
bool isBinaryByte(unsigned char c) {
  // Tab, LF, FF, CR and ESC (0x1B) fall in the gaps, and everything from 0x20 up passes, so UTF-8
  // multibyte text is not taken for binary.
  return c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F);
}

bool isTagTerminator(unsigned char c) { return c == ' ' || c == '>'; }

// An HTML tag at the start of `data` (after white space), case-insensitive, followed by
// a space or ">".
bool matchHTML(std::string_view data, std::string_view sig) {
  // The extra byte is the terminator read at the end: "<p" alone does not match, "<p>" does.
  if (data.size() < sig.size() + 1) return false;
  for (size_t i = 0; i < sig.size(); ++i) {
    auto d = static_cast<unsigned char>(data[i]);
    auto s = static_cast<unsigned char>(sig[i]);
    // Clearing bit 0x20 folds lower case to upper, e.g. 'd' 0x64 becomes 'D' 0x44. It is done only
    // where the signature has a letter, so '<', '!' and digits must match exactly.
    if (s >= 'A' && s <= 'Z') d &= 0xDF;
    if (d != s) return false;
  }
  return isTagTerminator(static_cast<unsigned char>(data[sig.size()]));
}

// The mask must be at least as long as the pattern, and a pattern byte under a 0x00 mask must
// itself be 0x00, or nothing can match.
bool matchMasked(std::string_view data, std::string_view mask, std::string_view pattern) {
  if (data.size() < pattern.size()) return false;
  for (size_t i = 0; i < pattern.size(); ++i) {
    if ((static_cast<unsigned char>(data[i]) & static_cast<unsigned char>(mask[i])) !=
        static_cast<unsigned char>(pattern[i]))
      return false;
  }
  return true;
}

struct ExactSig {
  std::string_view prefix;
  std::string_view type;
};

struct MaskedSig {
  std::string_view mask;
  std::string_view pattern;
  std::string_view type;
};

using namespace std::string_view_literals;

// Letters must be upper case here, since matchHTML folds only the input.
constexpr std::array kHTMLSigs = {
    "<!DOCTYPE HTML"sv, "<HTML"sv, "<HEAD"sv,  "<SCRIPT"sv, "<IFRAME"sv, "<H1"sv,   "<DIV"sv, "<FONT"sv,
    "<TABLE"sv,         "<A"sv,    "<STYLE"sv, "<TITLE"sv,  "<B"sv,      "<BODY"sv, "<BR"sv,  "<P"sv,
    "<!--"sv,
};

// Signatures that follow the HTML/XML ones, in order; masked ones are marked by a mask.
constexpr std::array kMaskedSigs1 = {
    MaskedSig{"\xFF\xFF\x00\x00"sv, "\xFE\xFF\x00\x00"sv, "text/plain; charset=utf-16be"},
    MaskedSig{"\xFF\xFF\x00\x00"sv, "\xFF\xFE\x00\x00"sv, "text/plain; charset=utf-16le"},
    MaskedSig{"\xFF\xFF\xFF\x00"sv, "\xEF\xBB\xBF\x00"sv, "text/plain; charset=utf-8"},
};

// The sv suffix keeps embedded zero bytes. A plain literal would end at the first one, leaving an
// empty prefix that matches every input.
constexpr std::array kImageSigs = {
    ExactSig{"\x00\x00\x01\x00"sv, "image/x-icon"},
    ExactSig{"\x00\x00\x02\x00"sv, "image/x-icon"},
    ExactSig{"BM"sv, "image/bmp"},
    ExactSig{"GIF87a"sv, "image/gif"},
    ExactSig{"GIF89a"sv, "image/gif"},
};

constexpr std::array kMaskedSigs2 = {
    MaskedSig{"\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF"sv, "RIFF\x00\x00\x00\x00WEBPVP"sv,
              "image/webp"},
};

constexpr std::array kMoreExactSigs = {
    ExactSig{"\x89PNG\x0D\x0A\x1A\x0A"sv, "image/png"},
    ExactSig{"\xFF\xD8\xFF"sv, "image/jpeg"},
};

// 'A' is spelled \x41 after \x00 because a hex escape takes in every hex digit that follows it.
constexpr std::array kMediaSigs = {
    MaskedSig{"\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "FORM\x00\x00\x00\x00\x41IFF"sv, "audio/aiff"},
    MaskedSig{"\xFF\xFF\xFF"sv, "ID3"sv, "audio/mpeg"},
    MaskedSig{"\xFF\xFF\xFF\xFF\xFF"sv, "OggS\x00"sv, "application/ogg"},
    MaskedSig{"\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF"sv, "MThd\x00\x00\x00\x06"sv, "audio/midi"},
    MaskedSig{"\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "RIFF\x00\x00\x00\x00\x41VI "sv, "video/avi"},
    MaskedSig{"\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "RIFF\x00\x00\x00\x00WAVE"sv, "audio/wave"},
};

constexpr std::array kArchiveSigs = {
    ExactSig{"\x1A\x45\xDF\xA3"sv, "video/webm"},
    ExactSig{"wOFF"sv, "font/woff"},
    ExactSig{"wOF2"sv, "font/woff2"},
    ExactSig{"\x00\x01\x00\x00"sv, "font/ttf"},
    ExactSig{"OTTO"sv, "font/otf"},
    ExactSig{"ttcf"sv, "font/collection"},
    ExactSig{"\x1F\x8B\x08"sv, "application/x-gzip"},
    ExactSig{"PK\x03\x04"sv, "application/zip"},
    ExactSig{"Rar!\x1A\x07\x00"sv, "application/x-rar-compressed"},
    ExactSig{"Rar!\x1A\x07\x01\x00"sv, "application/x-rar-compressed"},
    ExactSig{"\x00\x61\x73\x6D"sv, "application/wasm"},
};

// An empty result means no match, so no table entry may have an empty type.
template <class Sigs>
std::string_view firstExact(std::string_view data, const Sigs& sigs) {
  for (const auto& sig : sigs) {
    if (data.starts_with(sig.prefix)) return sig.type;
  }
  return {};
}

template <class Sigs>
std::string_view firstMasked(std::string_view data, const Sigs& sigs) {
  for (const auto& sig : sigs) {
    if (matchMasked(data, sig.mask, sig.pattern)) return sig.type;
  }
  return {};
}

}  // namespace

std::string_view DetectContentType(std::string_view data) {
  if (data.size() > kSniffLen) data = data.substr(0, kSniffLen);
  size_t firstNonWS = 0;
  while (firstNonWS < data.size() && isWhiteSpace(static_cast<unsigned char>(data[firstNonWS]))) ++firstNonWS;
  std::string_view trimmed = data.substr(firstNonWS);

  for (auto sig : kHTMLSigs) {
    if (matchHTML(trimmed, sig)) return "text/html; charset=utf-8";
  }
  if (trimmed.starts_with("<?xml")) return "text/xml; charset=utf-8";
  if (data.starts_with("%PDF-")) return "application/pdf";
  if (data.starts_with("%!PS-Adobe-")) return "application/postscript";
  // Must precede the binary scan: ASCII text in UTF-16 contains zero bytes, which would make it
  // application/octet-stream.
  if (auto t = firstMasked(data, kMaskedSigs1); !t.empty()) return t;
  if (auto t = firstExact(data, kImageSigs); !t.empty()) return t;
  if (auto t = firstMasked(data, kMaskedSigs2); !t.empty()) return t;
  if (auto t = firstExact(data, kMoreExactSigs); !t.empty()) return t;
  if (auto t = firstMasked(data, kMediaSigs); !t.empty()) return t;
  if (auto t = firstExact(data, kArchiveSigs); !t.empty()) return t;

  // Empty or all-blank input skips the loop and is reported as text.
  for (unsigned char c : trimmed) {
    if (isBinaryByte(c)) return "application/octet-stream";
  }
  return "text/plain; charset=utf-8";
}

}  // namespace parcelry::http
