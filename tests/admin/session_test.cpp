/*
 * Drives the admin session store through creation, validation, expiry, deletion and concurrent
 * use, then checks how the session cookie is read from a request. The expiry tests hand the store
 * a clock they can set, create a token, move the clock forward and validate, so no test has to
 * wait for real time to pass. The remaining store tests use the default clock, and one goes
 * through the free functions, which share a single store for the process.
 */
#include "admin/session.h"

#include <gtest/gtest.h>

#include <regex>
#include <thread>
#include <vector>

#include "support/recorder.h"

namespace parcelry::admin {
namespace {

using std::chrono::seconds;
using std::chrono::steady_clock;

// A clock that moves only when told to.
struct FakeClock {
  // Starts 1000 hours past the epoch, so a default-constructed time point is never mistaken for
  // the present.
  steady_clock::time_point now = steady_clock::time_point{} + std::chrono::hours(1000);
  // The returned function holds a pointer to this object, so the clock must outlive the store and
  // stay where it is. Changing now takes effect at the store's next reading.
  SessionStore::Clock fn() {
    return [this] { return now; };
  }
};

TEST(SessionStoreTest, TokensAreFresh32HexDigits) {
  SessionStore sessions;
  auto a = sessions.CreateSession();
  auto b = sessions.CreateSession();
  ASSERT_TRUE(a.has_value());
  ASSERT_TRUE(b.has_value());
  EXPECT_TRUE(std::regex_match(*a, std::regex("[0-9a-f]{32}"))) << *a;
  EXPECT_NE(*a, *b);
  EXPECT_TRUE(sessions.ValidSession(*a));
  EXPECT_TRUE(sessions.ValidSession(*b));
}

TEST(SessionStoreTest, ExpiryIsFixedAtCreation) {
  struct Case {
    const char* name;
    steady_clock::duration elapsed;
    bool valid;
  } cases[] = {
      {"fresh", seconds(0), true},
      {"one second before expiry", sessionTTL - seconds(1), true},
      {"at the expiry instant", sessionTTL, true},
      {"one nanosecond after", sessionTTL + std::chrono::nanoseconds(1), false},
      {"8 hours and a second", sessionTTL + seconds(1), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared before the store, so that it is destroyed after it.
    FakeClock clock;
    SessionStore sessions(clock.fn());
    auto token = sessions.CreateSession();
    ASSERT_TRUE(token.has_value());
    clock.now += c.elapsed;
    // The limit itself still counts as valid: at exactly sessionTTL the token passes, one
    // nanosecond later it fails.
    EXPECT_EQ(sessions.ValidSession(*token), c.valid);
    // Use does not extend a session, and an expired one is gone for good.
    EXPECT_EQ(sessions.Size(), c.valid ? 1u : 0u);
    EXPECT_EQ(sessions.ValidSession(*token), c.valid);
  }
}

TEST(SessionStoreTest, ValidatingDoesNotExtend) {
  FakeClock clock;
  SessionStore sessions(clock.fn());
  auto token = sessions.CreateSession();
  ASSERT_TRUE(token.has_value());
  clock.now += sessionTTL - seconds(10);
  EXPECT_TRUE(sessions.ValidSession(*token));
  // Ten seconds short of the limit plus eleven is one second past the expiry set at creation. Had
  // the validation above renewed the session, it would still pass here.
  clock.now += seconds(11);
  EXPECT_FALSE(sessions.ValidSession(*token));
}

TEST(SessionStoreTest, DeleteEndsOnlyThatSession) {
  SessionStore sessions;
  auto a = sessions.CreateSession();
  auto b = sessions.CreateSession();
  ASSERT_TRUE(a.has_value() && b.has_value());
  sessions.DeleteSession(*a);
  EXPECT_FALSE(sessions.ValidSession(*a));
  EXPECT_TRUE(sessions.ValidSession(*b));
  // Deleting an empty or unknown token must change nothing, so the session b is still counted
  // below.
  sessions.DeleteSession("");
  sessions.DeleteSession("unknown");
  EXPECT_EQ(sessions.Size(), 1u);
}

TEST(SessionStoreTest, UnknownAndEmptyTokensAreInvalid) {
  SessionStore sessions;
  ASSERT_TRUE(sessions.CreateSession().has_value());
  EXPECT_FALSE(sessions.ValidSession(""));
  // This has the right shape for a token but was not issued, so it must be refused by lookup and
  // not by format.
  EXPECT_FALSE(sessions.ValidSession("0123456789abcdef0123456789abcdef"));
}

TEST(SessionStoreTest, ConcurrentUse) {
  SessionStore sessions;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&sessions] {
      for (int i = 0; i < 200; ++i) {
        auto token = sessions.CreateSession();
        // A failed ASSERT returns from the lambda, not from the test: this thread stops while the
        // others run on.
        ASSERT_TRUE(token.has_value());
        EXPECT_TRUE(sessions.ValidSession(*token));
        sessions.DeleteSession(*token);
        EXPECT_FALSE(sessions.ValidSession(*token));
      }
    });
  }
  // Joined before the size is read. Each thread deletes what it creates, so the 8 times 200
  // sessions leave an empty store.
  for (auto& th : threads) th.join();
  EXPECT_EQ(sessions.Size(), 0u);
}

TEST(SessionStoreTest, ProcessWideStore) {
  auto token = CreateSession();
  ASSERT_TRUE(token.has_value());
  EXPECT_TRUE(ValidSession(*token));
  DeleteSession(*token);
  EXPECT_FALSE(ValidSession(*token));
}

// Each line becomes a Cookie header of its own, and the first admin_session with a valid value
// wins across them in order. The backslash makes a\b invalid, so that case moves on to good; with
// no match the result is empty.
TEST(GetSessionTokenTest, FirstAdminSessionCookie) {
  struct Case {
    const char* name;
    std::vector<std::string> cookieLines;
    std::string want;
  } cases[] = {
      {"no cookie header", {}, ""},
      {"only other cookies", {"theme=dark; lang=en"}, ""},
      {"the session cookie", {"theme=dark; admin_session=abc123"}, "abc123"},
      {"first of two", {"admin_session=first; admin_session=second"}, "first"},
      {"first across header lines", {"a=1", "admin_session=one", "admin_session=two"}, "one"},
      {"quoted value", {"admin_session=\"abc\""}, "abc"},
      {"invalid value skipped", {"admin_session=a\\b; admin_session=good"}, "good"},
      {"name is case-sensitive", {"Admin_Session=x"}, ""},
      {"empty value", {"admin_session="}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TestRequest req("GET", "/admin/");
    for (const auto& line : c.cookieLines) req.request.header.Add("Cookie", line);
    EXPECT_EQ(getSessionToken(req.request), c.want);
  }
}

}  // namespace
}  // namespace parcelry::admin
