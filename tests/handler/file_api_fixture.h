// FileAPIServer: the public file API as it runs in the service, in-process: a real
// http::Server on 127.0.0.1:0 whose handler is the request-ID layer, the API key layer
// and the inner router (/upload, /download/, /download) in front of one Handler, one
// ParcelryService over a fresh upload directory and a log capture. Plus the helpers the
// upload and download tests share: multipart bodies, raw requests, log records
// normalised for exact comparison, and SHA-256.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "handler/handler.h"
#include "http/mux.h"
#include "middleware/auth.h"
#include "middleware/requestid.h"
#include "service/parcelry.h"
#include "support/cancel_context.h"
#include "support/keys.h"
#include "support/local_service.h"
#include "support/log_capture.h"
#include "support/raw_client.h"
#include "support/sha256.h"
#include "support/temp_dir.h"
#include "support/test_server.h"
#include "util/iolimit.h"

namespace parcelry::handler::testing {

using parcelry::testing::LogCapture;
using parcelry::testing::RawClient;
using parcelry::testing::RawResponse;
using parcelry::testing::TempDir;
using parcelry::testing::TestServer;

inline constexpr const char* kAPIKey = "0123456789abcdef0123456789abcdef";
inline constexpr const char* kBoundary = "XyZzyBoundary42";

// One part of a multipart body. `filename` nullopt leaves the parameter out;
// `headers` are extra header lines ("Name: value\r\n" each).
struct FormPart {
  std::string name;
  std::optional<std::string> filename;
  std::string content;
  std::string headers = {};
};

inline FormPart Field(std::string name, std::string value) { return {std::move(name), std::nullopt, std::move(value)}; }
inline FormPart File(std::string content, std::string filename = "a.zip") {
  return {"file", std::move(filename), std::move(content)};
}

inline std::string PartHead(const FormPart& part) {
  std::string out = "--" + std::string(kBoundary) + "\r\nContent-Disposition: form-data; name=\"" + part.name + "\"";
  if (part.filename) out += "; filename=\"" + *part.filename + "\"";
  out += "\r\n" + part.headers + "\r\n";
  return out;
}

inline std::string ClosingDelimiter() { return "\r\n--" + std::string(kBoundary) + "--\r\n"; }

// The parts in order; the close delimiter only when `close`.
inline std::string MultipartBody(const std::vector<FormPart>& parts, bool close = true) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += "\r\n";
    out += PartHead(parts[i]) + parts[i].content;
  }
  if (close) out += parts.empty() ? "--" + std::string(kBoundary) + "--\r\n" : ClosingDelimiter();
  return out;
}

inline std::string FormDataType() { return "multipart/form-data; boundary=" + std::string(kBoundary); }

// A whole request with Content-Length; `headers` are extra lines.
inline std::string RawRequest(std::string_view method, std::string_view target, std::string_view headers,
                              std::string_view body) {
  return std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: t\r\nX-API-Key: " + kAPIKey + "\r\n" +
         std::string(headers) + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
}

using parcelry::testing::Sha256;
using parcelry::testing::Sha256Hex;

inline std::string ReadFileText(const std::string& path) {
  std::string out;
  if (FILE* f = std::fopen(path.c_str(), "rb")) {
    char buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    std::fclose(f);
  }
  return out;
}

// A log record reduced to what the handlers fix: "<level> " + the record from its
// "msg" member on, with duration values as N and the stack trace of error records
// left out.
inline std::string Normalize(const std::string& line) {
  static const std::regex level(R"re("level":"(\w+)")re");
  std::smatch m;
  std::string lvl = std::regex_search(line, m, level) ? m[1].str() : "?";
  std::string rest = line.substr(std::min(line.find("\"msg\":"), line.size()));
  rest = std::regex_replace(rest, std::regex(R"re("duration_ms":\d+)re"), "\"duration_ms\":N");
  if (size_t st = rest.find(",\"stacktrace\":"); st != std::string::npos) rest = rest.substr(0, st) + "}";
  return lvl + " {" + rest;
}

class FileAPIServer {
 public:
  // `uploadDir` empty: a fresh temporary directory. `limiter` null: the handler's own
  // limiter without a bound.
  explicit FileAPIServer(IOLimiter* limiter = nullptr)
      : service_(parcelry::testing::NewLocalService(dir_.path(), logs_.logger())),
        handler_(NewHandler(*service_, logs_.logger(), limiter)),
        server_(chain()) {}

  uint16_t port() { return server_.port(); }
  const std::string& uploadDir() const { return dir_.path(); }
  std::string bufferDir() const { return dir_.path() + "/.multipart-buffer"; }
  service::ParcelryService& service() { return *service_; }
  LogCapture& logs() { return logs_; }

  // Sends `request` on a fresh connection and reads one answer.
  RawResponse Exchange(const std::string& request) {
    RawClient client(port());
    EXPECT_TRUE(client.Send(request));
    auto response = client.ReadResponse();
    EXPECT_TRUE(response.has_value()) << "no answer";
    return response.value_or(RawResponse{});
  }

  RawResponse Upload(std::string_view target, const std::vector<FormPart>& parts, std::string_view headers = "") {
    return Exchange(RawRequest("POST", target, "Content-Type: " + FormDataType() + "\r\n" + std::string(headers),
                               MultipartBody(parts)));
  }

  RawResponse Download(std::string_view target, std::string_view headers = "", std::string_view method = "GET") {
    return Exchange(std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: t\r\nX-API-Key: " + kAPIKey +
                    "\r\n" + std::string(headers) + "\r\n");
  }

  // Stores `content` under `key` through the service (no HTTP).
  void Store(const std::string& key, const std::string& content) {
    StringReader reader(content);
    BackgroundContext ctx;
    auto stored = service_->Upload(ctx, reader, "a.zip", storage::Key(key));
    ASSERT_TRUE(stored.has_value()) << stored.error().Message();
  }

  // Names of the files in the buffer directory (none when it does not exist).
  std::vector<std::string> BufferFiles() const {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(bufferDir(), ec)) {
      names.push_back(entry.path().filename().string());
    }
    return names;
  }

  // Names of the entries of the upload directory, the buffer directory left out.
  std::vector<std::string> UploadDirEntries() const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir_.path())) {
      std::string name = entry.path().filename().string();
      if (name != ".multipart-buffer") names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  // The records written by the handlers (not the service or the layers), normalised.
  std::vector<std::string> HandlerRecords() const {
    std::vector<std::string> out;
    for (const auto& line : logs_.Lines()) {
      if (line.find("\"caller\":\"handler/") != std::string::npos) out.push_back(Normalize(line));
    }
    return out;
  }

 private:
  http::Handler chain() {
    mux_.Handle("/upload", [this](http::ResponseWriter& w, http::Request& r) { handler_->HandleUpload(w, r); });
    auto download = [this](http::ResponseWriter& w, http::Request& r) { handler_->HandleDownload(w, r); };
    mux_.Handle("/download/", download);
    mux_.Handle("/download", download);
    return middleware::RequestIDMiddleware(middleware::AuthMiddleware(kAPIKey, logs_.logger())(mux_.AsHandler()));
  }

  TempDir dir_;
  LogCapture logs_;
  std::unique_ptr<service::ParcelryService> service_;
  std::unique_ptr<Handler> handler_;
  http::ServeMux mux_;
  TestServer server_;
};

// A handler called directly (no server) by a client that has already gone, with a
// limiter of `maxTransfers` slots (0: no bound) whose only slot, when it has a bound,
// is held: for showing that a cancelled wait for a slot ends as any cancellation does.
struct GoneClientRig {
  explicit GoneClientRig(int64_t maxTransfers)
      : service(parcelry::testing::NewLocalService(dir.path(), logs.logger())),
        limiter(NewIOLimiter(maxTransfers)),
        handler(NewHandler(*service, logs.logger(), limiter.get())),
        taken(limiter->Acquire()) {}

  // The records the handlers wrote, normalised, with wait times as N.
  std::vector<std::string> HandlerRecords() const {
    std::vector<std::string> out;
    for (const auto& line : logs.Lines()) {
      if (line.find("\"caller\":\"handler/") != std::string::npos) {
        out.push_back(std::regex_replace(Normalize(line), std::regex(R"re("wait_ms":\d+)re"), "\"wait_ms\":N"));
      }
    }
    return out;
  }

  // The slot count is intact: nobody waits, and the held slot, once given back, can be
  // taken again.
  void ExpectSlotsIntact() {
    EXPECT_EQ(limiter->Waiting(), 0);
    taken.Release();
    BackgroundContext background;
    EXPECT_TRUE(limiter->Acquire(background));
  }

  TempDir dir;
  LogCapture logs;
  std::unique_ptr<service::ParcelryService> service;
  std::unique_ptr<IOLimiter> limiter;
  std::unique_ptr<Handler> handler;
  IOLimiter::Slot taken;
  parcelry::testing::CancelContext gone{true};
};

}  // namespace parcelry::handler::testing
