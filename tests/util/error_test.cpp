/*
 * Checks error values: how wrapping builds a message and keeps the identity of the cause, how an
 * errno is found through a chain, and how Quote escapes text. Messages are compared whole, so a
 * change in punctuation or in the form of an escape fails here.
 */
#include "util/error.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace parcelry {
namespace {

// Matched by identity and not by text: a second Error::New("sentinel") is a different error.
const Error ErrSentinel = Error::New("sentinel");

TEST(ErrorTest, WrapRendersContextAndKeepsIdentity) {
  Error err = Wrap("outer", Wrap("inner", ErrSentinel));
  EXPECT_EQ(err.Message(), "outer: inner: sentinel");
  EXPECT_TRUE(Is(err, ErrSentinel));
  Error copy = err;
  EXPECT_TRUE(Is(copy, ErrSentinel));
  // Same text, other identity.
  EXPECT_FALSE(Is(err, Error::New("sentinel")));
  // Is looks from its first argument down to the causes, so a cause does not match its own
  // wrapper.
  EXPECT_FALSE(Is(ErrSentinel, err));
}

TEST(ErrorTest, WrapWithTextHidesCauseTextButKeepsIdentity) {
  Error err = WrapWithText("failed", ErrSentinel);
  EXPECT_EQ(err.Message(), "failed");
  EXPECT_TRUE(Is(err, ErrSentinel));
}

TEST(ErrorTest, ErrnoErrorsUseLowerCaseTextAndKeepTheNumber) {
  Error err = PathError("open", "./config.yaml", ENOENT);
  EXPECT_EQ(err.Message(), "open ./config.yaml: no such file or directory");
  EXPECT_EQ(ErrnoOf(err), ENOENT);
  EXPECT_EQ(ErrnoOf(Wrap("x", err)), ENOENT);
  // An error without an errno in its chain gives 0.
  EXPECT_EQ(ErrnoOf(ErrSentinel), 0);
  EXPECT_EQ(Error::FromErrno(EACCES).Message(), "permission denied");
  EXPECT_EQ(Error::FromErrno(EISDIR).Message(), "is a directory");
}

TEST(ErrorTest, Quote) {
  struct Case {
    const char* name;
    std::string input;
    std::string want;
  } cases[] = {
      {"plain", "config", "\"config\""},
      {"empty", "", "\"\""},
      {"quotes and backslash", "a\"b\\c", R"("a\"b\\c")"},
      {"named controls", "\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {"other control", std::string("\x01\x1f\x7f", 3), R"("\x01\x1f\x7f")"},
      {"nul", std::string("a\0b", 3), R"("a\x00b")"},
      {"printable utf8", "caf\xc3\xa9 \xe4\xb8\xad", "\"caf\xc3\xa9 \xe4\xb8\xad\""},
      {"invalid byte",
       "a\xff"
       "b",
       R"("a\xffb")"},
      {"c1 control", "\xc2\x85", R"("\u0085")"},
      {"nbsp", "\xc2\xa0", R"("\u00a0")"},
      {"line separator", "\xe2\x80\xa8", R"("\u2028")"},
      {"supplementary private use", "\xf3\xb0\x80\x80", R"("\U000f0000")"},
      {"emoji", "\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Quote(c.input), c.want);
  }
}

}  // namespace
}  // namespace parcelry
