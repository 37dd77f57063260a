// Raw requests of the public file API and the console for end-to-end tests against the
// real binary: a multipart upload carrying one archive, a download, an admin GET, each
// with the test API key; and the JSON log records of a process picked by message.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/service_process.h"

namespace parcelry::testing {

inline constexpr const char* kUploadBoundary = "fileApiBoundary5";

// POST /upload?cache_key=<key> with `archive` as the "file" part, Content-Length given.
inline std::string UploadRequest(const std::string& key, const std::string& archive) {
  const std::string body = "--" + std::string(kUploadBoundary) +
                           "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.zip\"\r\n\r\n" + archive +
                           "\r\n--" + kUploadBoundary + "--\r\n";
  return "POST /upload?cache_key=" + key + " HTTP/1.1\r\nHost: localhost\r\nX-API-Key: " + kTestAPIKey +
         "\r\nContent-Type: multipart/form-data; boundary=" + kUploadBoundary +
         "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// GET `target` with the API key (public routes and console calls alike).
inline std::string GetRequest(const std::string& target) {
  return "GET " + target + " HTTP/1.1\r\nHost: localhost\r\nX-API-Key: " + kTestAPIKey + "\r\n\r\n";
}

// The JSON records on the process's standard error whose message is `msg`.
inline std::vector<nlohmann::json> RecordsOf(const ServiceProcess& proc, const std::string& msg) {
  std::vector<nlohmann::json> out;
  for (const auto& line : proc.StderrLines()) {
    if (!line.starts_with("{")) continue;
    auto record = nlohmann::json::parse(line, nullptr, false);
    if (!record.is_discarded() && record["msg"] == msg) out.push_back(std::move(record));
  }
  return out;
}

}  // namespace parcelry::testing
