// TestServer: a real http::Server on 127.0.0.1 with a free port, serving on a thread of
// its own for the life of the object. The destructor stops it (Shutdown if the test has
// not) and joins the thread. For HTTP-level tests that talk to it with RawClient.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <thread>

#include "http/server.h"

namespace parcelry::testing {

class TestServer {
 public:
  explicit TestServer(http::Handler handler) : TestServer(Options(std::move(handler))) {}

  explicit TestServer(http::Server::Options options) : server_(std::make_unique<http::Server>(std::move(options))) {
    auto listened = server_->Listen("127.0.0.1:0");
    if (!listened) ADD_FAILURE() << "listen: " << listened.error().Message();
    thread_ = std::thread([this] { serveResult_ = server_->Serve(); });
  }

  ~TestServer() {
    if (!shutdownCalled_) (void)server_->Shutdown(std::chrono::steady_clock::now() + std::chrono::seconds(5));
    thread_.join();
    server_.reset();
  }

  static http::Server::Options Options(http::Handler handler) {
    http::Server::Options options;
    options.handler = std::move(handler);
    return options;
  }

  uint16_t port() const { return server_->port(); }
  http::Server& server() { return *server_; }

  // Shuts down with the given grace period and returns Shutdown's result.
  Result<> Shutdown(std::chrono::steady_clock::duration grace) {
    shutdownCalled_ = true;
    return server_->Shutdown(std::chrono::steady_clock::now() + grace);
  }

  // What Serve returned; waits for it.
  Error WaitServe() {
    thread_.join();
    thread_ = std::thread([] {});
    return *serveResult_;
  }

 private:
  std::unique_ptr<http::Server> server_;
  std::thread thread_;
  std::optional<Error> serveResult_;
  bool shutdownCalled_ = false;
};

}  // namespace parcelry::testing
