/*
 * Checks how a client's key is taken from its request headers, and the base64 decoding that the
 * Basic form needs. X-API-Key is preferred when it is not empty; otherwise Authorization is read
 * as Bearer, where the rest of the value is the key, or as Basic, where the key is what follows
 * the first colon. Anything unusable gives nullopt, never an empty key.
 */
#include "middleware/credentials.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace parcelry::middleware {
namespace {

TEST(CredentialsTest, TheKeyInEachFormAClientSends) {
  struct Case {
    const char* name;
    // Kept as an ordered list so that a case can put Authorization first and show that X-API-Key
    // wins by its name, not by its position.
    std::vector<std::pair<std::string, std::string>> headers;
    std::optional<std::string> want;
  } cases[] = {
      {"none", {}, std::nullopt},
      {"X-API-Key", {{"X-API-Key", "k-1"}}, "k-1"},
      {"X-API-Key wins over Authorization", {{"Authorization", "Bearer other"}, {"X-API-Key", "k-1"}}, "k-1"},
      {"an empty X-API-Key is none", {{"X-API-Key", ""}, {"Authorization", "Bearer t"}}, "t"},
      {"Bearer", {{"Authorization", "Bearer tok en"}}, "tok en"},
      {"bearer in any case, blanks after the scheme", {{"Authorization", "bEaReR \t tok"}}, "tok"},
      {"Bearer without a token", {{"Authorization", "Bearer "}}, std::nullopt},
      {"a scheme glued to its value", {{"Authorization", "Bearertok"}}, std::nullopt},
      // "ci:KEY" and "ci:k?>~" (whose encoding holds "+" or "/" in the standard alphabet)
      {"Basic", {{"Authorization", "Basic Y2k6S0VZ"}}, "KEY"},
      {"Basic, any user, a colon in the key", {{"Authorization", "basic dTpwOnE="}}, "p:q"},
      {"Basic, standard alphabet", {{"Authorization", "Basic Y2k6az8+fg=="}}, "k?>~"},
      {"Basic, URL-safe alphabet, unpadded", {{"Authorization", "Basic Y2k6az8-fg"}}, "k?>~"},
      {"Basic, empty user", {{"Authorization", "Basic OktFWQ=="}}, "KEY"},
      {"Basic without a colon", {{"Authorization", "Basic S0VZ"}}, std::nullopt},
      {"Basic that does not decode", {{"Authorization", "Basic !!!!"}}, std::nullopt},
      {"another scheme", {{"Authorization", "Digest x"}}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    http::Header header;
    for (const auto& [name, value] : c.headers) header.Add(name, value);
    EXPECT_EQ(PresentedKey(header), c.want);
  }
}

// Leftover bits must be zero: in "YQ" the last four bits are 0000, in "YR" they are 0001, so the
// second is refused though both would give "a". A single character holds 6 bits, too few for a
// byte. Empty text is a valid encoding of nothing, so it gives "" and not nullopt.
TEST(CredentialsTest, Base64BothAlphabetsPaddedOrNot) {
  struct Case {
    std::string text;
    std::optional<std::string> want;
  } cases[] = {
      {"", ""},
      {"YQ==", "a"},
      {"YQ", "a"},
      {"YWI=", "ab"},
      {"YWJj", "abc"},
      {"-_8", "\xfb\xff"},
      {"+/8", "\xfb\xff"},
      {"+_8", std::nullopt},   // the two alphabets mixed
      {"Y", std::nullopt},     // a length no encoding has
      {"YR==", std::nullopt},  // bits left over
      {"Y Q==", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(DecodeBase64(c.text), c.want);
  }
}

}  // namespace
}  // namespace parcelry::middleware
