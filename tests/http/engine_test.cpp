// The connection engine under clients that would exhaust a server: idle and silent
// connections, heads and bodies that trickle or stall, more requests than workers and
// more connections than allowed. A real server on 127.0.0.1:0 with short limits.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "http/server.h"
#include "support/raw_client.h"
#include "support/test_server.h"

namespace parcelry::http {
namespace {

using testing::RawClient;
using testing::TestServer;

constexpr auto kSafety = std::chrono::seconds(20);

std::string get(std::string_view path = "/") { return "GET " + std::string(path) + " HTTP/1.1\r\nHost: t\r\n\r\n"; }

size_t threadCount() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// Whether bytes (or the end of the stream) arrive on `client` within `wait`.
bool answeredWithin(RawClient& client, std::chrono::milliseconds wait) {
  pollfd p{client.fd(), POLLIN, 0};
  return ::poll(&p, 1, static_cast<int>(wait.count())) > 0;
}

template <class F>
bool eventually(F done) {
  for (auto until = std::chrono::steady_clock::now() + kSafety; std::chrono::steady_clock::now() < until;) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return done();
}

// Keeps sending one byte every 20 ms until the server cuts the connection.
bool trickleUntilClosed(RawClient& client) {
  for (auto until = std::chrono::steady_clock::now() + kSafety; std::chrono::steady_clock::now() < until;) {
    if (!client.Send("X")) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

TEST(EngineTest, IdleAndSilentConnectionsHoldNoThread) {
  auto options = TestServer::Options([](ResponseWriter& w, Request&) { (void)w.write("ok"); });
  options.maxWorkers = 4;
  // The most worker threads the pool ever runs: its slots and the one thread beyond them
  // that reads heads while every slot is busy. Which of them run at a moment depends on
  // scheduling; none is held by the 300 connections themselves.
  const size_t pool = options.maxWorkers + options.reserveWorkers + 1;
  TestServer server(std::move(options));
  const size_t before = threadCount();
  std::vector<std::unique_ptr<RawClient>> clients;
  for (int i = 0; i < 150; ++i) {
    auto kept = std::make_unique<RawClient>(server.port());
    ASSERT_TRUE(kept->Send(get()));
    auto answer = kept->ReadResponse();
    ASSERT_TRUE(answer);
    ASSERT_EQ(answer->status, 200);
    clients.push_back(std::move(kept));
    clients.push_back(std::make_unique<RawClient>(server.port()));  // never sends
  }
  EXPECT_LE(threadCount(), before + pool);
  RawClient other(server.port());
  ASSERT_TRUE(other.Send(get()));
  auto answer = other.ReadResponse();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->body, "ok");
}

TEST(EngineTest, SlowHeadsAreCutAtTheHeadDeadlineWhileOthersAreServed) {
  auto options = TestServer::Options([](ResponseWriter& w, Request&) { (void)w.write("ok"); });
  options.readHeaderTimeout = std::chrono::milliseconds(300);
  TestServer server(std::move(options));

  RawClient silent(server.port());
  RawClient trickled(server.port());
  ASSERT_TRUE(trickled.Send("GET / HTTP/1.1\r\n"));
  // A kept-alive connection: the limit counts from the first byte of the next head.
  RawClient kept(server.port());
  ASSERT_TRUE(kept.Send(get()));
  ASSERT_TRUE(kept.ReadResponse());
  ASSERT_TRUE(kept.Send("G"));

  RawClient other(server.port());
  ASSERT_TRUE(other.Send(get()));
  auto answer = other.ReadResponse();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200);

  EXPECT_TRUE(trickleUntilClosed(trickled));
  std::string extra;
  EXPECT_TRUE(silent.ServerClosed(&extra));
  EXPECT_EQ(extra, "");
  EXPECT_TRUE(kept.ServerClosed(&extra));
  EXPECT_EQ(extra, "");
}

TEST(EngineTest, BodiesThatStallAreCutInEitherDirection) {
  std::promise<std::string> readResult;
  std::promise<std::string> writeResult;
  auto options = TestServer::Options([&](ResponseWriter& w, Request& r) {
    if (r.path == "/upload") {
      char buf[64];
      std::string outcome = "completed";
      for (;;) {
        auto n = r.body().Read(buf);
        if (!n) {
          outcome = n.error().Message();
          break;
        }
        if (*n == 0) break;
      }
      readResult.set_value(outcome);
      return;
    }
    // An answer far larger than the socket buffers, to a client that never reads.
    const std::string block(1 << 20, 'z');
    std::string outcome = "completed";
    for (int i = 0; i < 256; ++i) {
      if (auto sent = w.write(block); !sent) {
        outcome = sent.error().Message();
        break;
      }
    }
    writeResult.set_value(outcome);
  });
  options.bodyStallTimeout = std::chrono::milliseconds(300);
  TestServer server(std::move(options));
  const std::regex timedOut(R"(^(read|write) tcp 127\.0\.0\.1:\d+->127\.0\.0\.1:\d+: i/o timeout$)");

  RawClient uploader(server.port());
  ASSERT_TRUE(uploader.Send("POST /upload HTTP/1.1\r\nHost: t\r\nContent-Length: 100\r\n\r\n0123456789"));
  auto readFuture = readResult.get_future();
  ASSERT_EQ(readFuture.wait_for(kSafety), std::future_status::ready);
  EXPECT_TRUE(std::regex_match(readFuture.get(), timedOut));

  RawClient downloader(server.port());
  int small = 4096;
  ::setsockopt(downloader.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  ASSERT_TRUE(downloader.Send(get("/download")));
  auto writeFuture = writeResult.get_future();
  ASSERT_EQ(writeFuture.wait_for(kSafety), std::future_status::ready);
  EXPECT_TRUE(std::regex_match(writeFuture.get(), timedOut));
}

TEST(EngineTest, RequestsBeyondTheWorkerBoundWaitForAWorker) {
  std::atomic<int> running{0};
  std::promise<void> release;
  auto released = release.get_future().share();
  auto options = TestServer::Options([&](ResponseWriter& w, Request&) {
    ++running;
    released.wait();
    (void)w.write("done");
  });
  options.maxWorkers = 2;
  TestServer server(std::move(options));
  std::vector<std::unique_ptr<RawClient>> clients;
  for (int i = 0; i < 3; ++i) {
    clients.push_back(std::make_unique<RawClient>(server.port()));
    ASSERT_TRUE(clients.back()->Send(get()));
  }
  ASSERT_TRUE(eventually([&] { return running.load() == 2; }));
  EXPECT_FALSE(answeredWithin(*clients[2], std::chrono::milliseconds(100)));
  EXPECT_EQ(running.load(), 2);
  release.set_value();
  for (auto& client : clients) {
    auto answer = client->ReadResponse();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->body, "done");
  }
  EXPECT_EQ(running.load(), 3);
}

TEST(EngineTest, AcceptingPausesAtTheConnectionBound) {
  auto options = TestServer::Options([](ResponseWriter& w, Request&) { (void)w.write("ok"); });
  options.maxConnections = 2;
  TestServer server(std::move(options));
  {
    SCOPED_TRACE("two heads in progress hold the bound");
    auto first = std::make_unique<RawClient>(server.port());
    RawClient second(server.port());
    ASSERT_TRUE(first->Send("GET / HTTP/1.1\r\n"));
    ASSERT_TRUE(second.Send("GET / HTTP/1.1\r\n"));
    // Connected by the kernel's backlog, but not served while two are open.
    RawClient third(server.port());
    ASSERT_TRUE(third.connected());
    ASSERT_TRUE(third.Send(get()));
    EXPECT_FALSE(answeredWithin(third, std::chrono::milliseconds(100)));
    first.reset();
    auto answer = third.ReadResponse();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->body, "ok");
  }
  {
    SCOPED_TRACE("heads that stay incomplete give way, the oldest first");
    RawClient first(server.port());
    ASSERT_TRUE(first.Send("GET / HTTP/1.1\r\n"));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    RawClient second(server.port());
    ASSERT_TRUE(second.Send("GET / HTTP/1.1\r\n"));
    RawClient third(server.port());
    ASSERT_TRUE(third.Send(get()));
    auto answer = third.ReadResponse();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->body, "ok");
    EXPECT_TRUE(first.ServerClosed());
    ASSERT_TRUE(second.Send("Host: t\r\n\r\n"));
    auto rest = second.ReadResponse();
    ASSERT_TRUE(rest);
    EXPECT_EQ(rest->body, "ok");
  }
  {
    SCOPED_TRACE("kept-alive connections between requests make room");
    RawClient first(server.port());
    RawClient second(server.port());
    for (RawClient* client : {&first, &second}) {
      ASSERT_TRUE(client->Send(get()));
      ASSERT_TRUE(client->ReadResponse());
    }
    RawClient third(server.port());
    ASSERT_TRUE(third.Send(get()));
    auto answer = third.ReadResponse();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->body, "ok");
    EXPECT_TRUE(first.ServerClosed() || second.ServerClosed());
  }
}

// At the connection bound, with every connection busy or waiting for a worker, the
// oldest request waiting for a worker is told to come back (503) long before its wait
// would run out, so that a newcomer gets in.
TEST(EngineTest, RequestsWaitingForAWorkerGiveWayAtTheConnectionBound) {
  std::promise<void> release;
  auto released = release.get_future().share();
  std::promise<void> holding;
  auto options = TestServer::Options([&](ResponseWriter& w, Request& r) {
    if (r.path == "/hold") {
      holding.set_value();
      released.wait();
    }
    (void)w.write("ok");
  });
  options.maxConnections = 2;
  options.maxWorkers = 1;
  options.reserveWorkers = 0;
  options.maxWorkerWait = std::chrono::minutes(5);
  TestServer server(std::move(options));
  RawClient holder(server.port());
  ASSERT_TRUE(holder.Send(get("/hold")));
  // The one worker is taken before the next request arrives, so that one waits.
  holding.get_future().wait();
  RawClient waiting(server.port());
  ASSERT_TRUE(waiting.Send(get()));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  RawClient newcomer(server.port());
  ASSERT_TRUE(newcomer.Send(get()));
  auto refused = waiting.ReadResponse();
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 503);
  release.set_value();
  auto answer = newcomer.ReadResponse();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->body, "ok");
}

}  // namespace
}  // namespace parcelry::http
