// The configuration loader: builds the one Config record of the process from defaults,
// one configuration file (its format chosen by the file name's extension) and
// environment variables, converts the values leniently into the record's field types
// and validates the result. Called at start-up only (and once more after the admin
// credential bootstrap rewrites the file); nothing re-reads the configuration while the
// service runs. Load keeps no state: concurrent calls are safe, as long as nobody
// changes the process environment meanwhile.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "util/error.h"
#include "util/s3_config.h"

namespace parcelry::config {

struct ServerConfig {
  int64_t Port = 0;      // server.port
  std::string ServerID;  // server.server_id
  // Connection engine bounds; 0 (unset) derives them from the process limits.
  int64_t MaxConnections = 0;         // server.max_connections
  int64_t MaxWorkers = 0;             // server.max_workers
  int64_t ReadHeaderTimeoutSec = 60;  // server.read_header_timeout_sec
  int64_t BodyStallTimeoutSec = 120;  // server.body_stall_timeout_sec

  friend bool operator==(const ServerConfig&, const ServerConfig&) = default;
};

struct AuthConfig {
  std::string APIKey;         // auth.api_key
  std::string AdminUsername;  // auth.admin_username
  std::string AdminPassword;  // auth.admin_password
  // Failed admin logins allowed per client address and minute; 0 turns the brake off.
  int64_t LoginFailuresPerMinute = 30;  // auth.login_failures_per_minute
  // Keys that may download but not upload (each at least 16 bytes, like APIKey).
  std::vector<std::string> ReadOnlyAPIKeys;  // auth.read_only_api_keys

  friend bool operator==(const AuthConfig&, const AuthConfig&) = default;
};

struct StorageConfig {
  std::string UploadDir;          // storage.upload_dir, used as given (not trimmed)
  std::string Backend = "local";  // storage.backend: "local" or "s3"
  S3Config S3;                    // storage.s3.*: the bucket of backend "s3" (util/s3_config.h)
  // Capacity limits; 0 (unset) leaves each off.
  int64_t MaxSizeBytes = 0;        // storage.max_size_bytes
  int64_t MaxUnusedDays = 0;       // storage.max_unused_days
  int64_t MinFreeBytes = 0;        // storage.min_free_bytes
  int64_t RescanIntervalSec = 60;  // storage.rescan_interval_sec

  friend bool operator==(const StorageConfig&, const StorageConfig&) = default;
};

struct LogConfig {
  std::string Level;  // log.level

  friend bool operator==(const LogConfig&, const LogConfig&) = default;
};

struct CORSConfig {
  std::vector<std::string> AllowedOrigins;  // cors.allowed_origins

  friend bool operator==(const CORSConfig&, const CORSConfig&) = default;
};

// What downloads offer beyond the whole archive: validators from the stored digest
// (ETag, X-Checksum-SHA256, If-None-Match), single byte ranges and HEAD. Uploads store
// their digest with the object while it is on.
struct DownloadConfig {
  bool Resumable = false;  // download.resumable

  friend bool operator==(const DownloadConfig&, const DownloadConfig&) = default;
};

// The Prometheus endpoint GET /metrics: absent unless enabled; with a token, scrapes
// must send "Authorization: Bearer <token>".
struct MetricsConfig {
  bool Enabled = false;  // metrics.enabled
  std::string Token;     // metrics.token

  friend bool operator==(const MetricsConfig&, const MetricsConfig&) = default;
};

struct Config {
  ServerConfig Server;
  AuthConfig Auth;
  StorageConfig Storage;
  LogConfig Log;
  CORSConfig CORS;
  MetricsConfig Metrics;
  DownloadConfig Download;

  friend bool operator==(const Config&, const Config&) = default;
};

// Looks up one environment variable: its value, or nullopt when it is not set.
using EnvLookup = std::function<std::optional<std::string>(const std::string& name)>;

// Loads the configuration from the file `configPath` (used unchanged, relative to the
// working directory) and the process environment, and validates it.
//
// Precedence for every key, first match wins: the variable named by the key in upper
// case with "." replaced by "_" (SERVER_PORT), then the key's explicit binding
// (ADMIN_USERNAME for auth.admin_username, SERVER_ID for server.server_id, ...), then
// the file, then the default. A variable set to the empty text counts as unset.
//
// Errors (the texts are the system's own and stable):
//   "failed to read config file %q: %w" when the path is empty, the extension is not
//     an accepted one, the file cannot be read, or the parser rejects it
//     ("While parsing config: %s");
//   "failed to unmarshal config: %w" when a value cannot be converted to its field;
//   the "invalid config: ..." errors of validate.
[[nodiscard]] Result<Config> Load(const std::string& configPath);

// As Load, with the environment read through `lookupEnv` instead of the process
// environment.
[[nodiscard]] Result<Config> Load(const std::string& configPath, const EnvLookup& lookupEnv);

// Checks, in this order, that the port is greater than 0, that the API key is at least
// 16 bytes long, that the upload directory is not blank, that the connection and worker
// bounds and the capacity limits are not negative, that the two timeouts and the
// rescan interval are at least one second and that the failed-login budget is not
// negative, then that every read-only API key is at least 16 bytes long; returns the
// first failure ("invalid config: ...").
[[nodiscard]] Result<> validate(const Config& cfg);

}  // namespace parcelry::config
