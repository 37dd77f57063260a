// S3Config: the settings of one S3-compatible bucket that holds the archives instead of
// the upload directory (storage.backend "s3"); its objects are named
// "<prefix><cache_key>.zip". One struct serves both ends: the
// configuration loader fills it from the storage.s3.* keys (config::StorageConfig::S3),
// and the S3 client and backend take it as it is (storage::NewS3Backend), so no copy
// from one record into another stands between them.
//
// It lives in util/, a header of plain values that includes nothing of ours, because
// that is the one folder both may use: storage/ depends on util/ alone, and config/
// must not need storage/. Members are named as the storage code names them; the
// configuration keys each fills are noted beside them. The transfer limits at the end
// are not configurable: the loader leaves their defaults.
//
// A plain value: copy it freely; no synchronisation needed.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace parcelry {

// Members all have initialisers, so that a designated initialiser may name any few.
struct S3Config {
  std::string endpoint{};            // storage.s3.endpoint: "http://host:port" or "https://host"; no path, no user
  std::string region = "us-east-1";  // storage.s3.region
  std::string bucket{};              // storage.s3.bucket
  std::string prefix{};              // storage.s3.prefix: put before every key ("cache/"); may be empty
  std::string accessKey{};           // storage.s3.access_key
  std::string secretKey{};           // storage.s3.secret_key: never logged
  // storage.s3.path_style. true: endpoint/bucket/key (what RGW and MinIO serve without
  // DNS set-up); false: bucket.host/key (virtual-hosted style).
  bool pathStyle = true;
  // storage.s3.max_buffer_bytes: the memory all uploads' part buffers may hold at once;
  // 0: a quarter of physical memory. The backend's options carry it
  // (storage::S3BackendOptions::maxBufferBytes); the client does not read it.
  int64_t maxBufferBytes = 0;
  std::chrono::milliseconds connectTimeout{10'000};
  // A transfer that moves fewer than lowSpeedLimitBytes per second for lowSpeedTime
  // fails: bounds a stalled gateway without bounding a large transfer.
  long lowSpeedLimitBytes = 1024;
  std::chrono::seconds lowSpeedTime{60};

  friend bool operator==(const S3Config&, const S3Config&) = default;
};

}  // namespace parcelry
