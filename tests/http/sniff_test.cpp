/*
 * Runs a table of byte strings through DetectContentType and compares each whole result, charset
 * parameter included.
 */
#include "http/sniff.h"

#include <gtest/gtest.h>

#include <string>

namespace parcelry::http {
namespace {

TEST(DetectContentTypeTest, CommonSignatures) {
  struct Case {
    std::string name;
    // Held as std::string because rows may contain NUL: built without its length of 5, the
    // "binary" row would shrink to "ab".
    std::string data;
    std::string want;
  };
  // That row's literal is split since \x00cd would parse as one hex escape. In the last row \x01
  // sits at index 512, just past the first 512 bytes.
  const Case cases[] = {
      {"empty", "", "text/plain; charset=utf-8"},
      {"text", "hello world\n", "text/plain; charset=utf-8"},
      {"json reads as text", "{\"a\":[1,2]}", "text/plain; charset=utf-8"},
      {"html after blanks", "\n\t <!DOCTYPE html><html>", "text/html; charset=utf-8"},
      {"html tag needs a terminator", "<htmlx", "text/plain; charset=utf-8"},
      {"lower-case tag", "<p>hi</p>", "text/html; charset=utf-8"},
      {"xml", "<?xml version=\"1.0\"?>", "text/xml; charset=utf-8"},
      {"zip", std::string("PK\x03\x04\x14\x00", 6), "application/zip"},
      {"gzip", std::string("\x1F\x8B\x08\x00", 4), "application/x-gzip"},
      {"png", std::string("\x89PNG\r\n\x1A\n", 8), "image/png"},
      {"pdf", "%PDF-1.7", "application/pdf"},
      {"utf-8 bom", "\xEF\xBB\xBFtext", "text/plain; charset=utf-8"},
      {"binary",
       std::string("ab\x00"
                   "cd",
                   5),
       "application/octet-stream"},
      {"binary byte after 512 is not seen", std::string(512, 'a') + std::string(1, '\x01'),
       "text/plain; charset=utf-8"},
  };
  for (const auto& c : cases) {
    // EXPECT_EQ doesn't stop the loop, so the trace tells which rows failed.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(DetectContentType(c.data), c.want);
  }
}

}  // namespace
}  // namespace parcelry::http
