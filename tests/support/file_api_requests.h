// Raw requests of the public file API and the console for end-to-end tests against the
// real binary: the multipart forms of uploads (one boundary for every test), an upload
// carrying one archive, a download, an admin GET, each with the test API key; and the
// JSON log records of a process picked by message.
#pragma once

#include <cstddef>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/service_process.h"

namespace parcelry::testing {

inline constexpr const char* kUploadBoundary = "fileApiBoundary5";

// The Content-Type of every form below.
inline std::string FormDataType() { return "multipart/form-data; boundary=" + std::string(kUploadBoundary); }

// The delimiter and headers of the "file" part (file name "a.zip"), up to its content.
inline std::string FilePartHead() {
  return "--" + std::string(kUploadBoundary) +
         "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.zip\"\r\n\r\n";
}

// A form field part `name` holding `value`, with its closing line break.
inline std::string FieldPart(const std::string& name, const std::string& value) {
  return "--" + std::string(kUploadBoundary) + "\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" +
         value + "\r\n";
}

// The close delimiter that ends a form.
inline std::string FormEnd() { return "--" + std::string(kUploadBoundary) + "--\r\n"; }

// A whole form: the parts `before`, the "file" part holding `archive`, the parts `after`
// (each part built by FieldPart), the close delimiter.
inline std::string UploadBody(const std::string& archive, const std::string& before = "",
                              const std::string& after = "") {
  return before + FilePartHead() + archive + "\r\n" + after + FormEnd();
}

// The head of POST `target` with the API key and a form body of `bodySize` bytes;
// `extra` header lines ("Name: value\r\n") go before Content-Length.
inline std::string UploadHead(const std::string& target, size_t bodySize, const std::string& extra = "") {
  return "POST " + target + " HTTP/1.1\r\nHost: localhost\r\nX-API-Key: " + kTestAPIKey +
         "\r\nContent-Type: " + FormDataType() + "\r\n" + extra + "Content-Length: " + std::to_string(bodySize) +
         "\r\n\r\n";
}

// POST /upload?cache_key=<key> with `archive` as the "file" part, Content-Length given.
inline std::string UploadRequest(const std::string& key, const std::string& archive) {
  const std::string body = UploadBody(archive);
  return UploadHead("/upload?cache_key=" + key, body.size()) + body;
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
