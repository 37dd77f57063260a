/*
 * Turns one configuration file plus the environment into a checked Config record. The path's
 * extension picks a parser, whose result is a tree of values; a table of known keys then drives
 * the rest. For a key outside a malformed section the first source with a value wins: two possible
 * environment names, the file's tree, then a built-in default. A decoder converts that value
 * leniently to the field's type and collects its errors, so that one run reports them together.
 * Only when decoding raised no error does validate check ranges and combinations, and it stops at
 * the first problem.
 */
#include "config/loader.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <span>

#include "config/parsers.h"
#include "config/value.h"
#include "util/file.h"
#include "util/parse_int.h"
#include "util/unique_fd.h"
#include "util/utf8.h"

namespace parcelry::config {

namespace {

using Parser = Result<Value> (*)(std::string_view);

struct Format {
  std::string_view extension;
  Parser parse;
  // The type name that the decoding messages give the format's integers: TOML integers
  // are explicitly 64-bit, the other formats decode them as plain ints.
  std::string_view intType;
};

// Extensions are compared exactly, so "JSON" is not found. Each appears once; several may share a
// parser.
constexpr Format kFormats[] = {
    {"yaml", ParseYAML, "int"},        {"yml", ParseYAML, "int"},
    {"json", ParseJSON, "int"},        {"toml", ParseTOML, "int64"},
    {"hcl", ParseHCL, "int"},          {"tfvars", ParseHCL, "int"},
    {"ini", ParseINI, "int"},          {"properties", ParseProperties, "int"},
    {"props", ParseProperties, "int"}, {"prop", ParseProperties, "int"},
    {"dotenv", ParseDotenv, "int"},    {"env", ParseDotenv, "int"},
};

// The values index kSectionKeys and sectionBroken, so the order here must match kSectionKeys, and
// a new section goes into both.
enum class Section { kServer, kAuth, kStorage, kLog, kCORS, kMetrics, kDownload };

// The S3 backend's part size (storage::S3BackendOptions): storage.s3.max_buffer_bytes
// must allow one part.
constexpr int64_t kS3PartBytes = int64_t{16} << 20;

// Settings in seconds and days are turned into nanosecond durations (64-bit counts):
// the largest values whose nanoseconds still fit, about 292 years either way.
constexpr int64_t kMaxSeconds = std::numeric_limits<int64_t>::max() / 1'000'000'000;  // 9223372036
// Rounding down keeps the limit inside the range: 106751 days are 9223286400 seconds, below
// kMaxSeconds, while one more day gives 9223372800, which is above it.
constexpr int64_t kMaxDays = kMaxSeconds / 86'400;                                    // 106751

constexpr std::string_view kSectionKeys[] = {"server", "auth", "storage", "log", "cors", "metrics", "download"};

// Every key the record is filled from, with its default and explicit binding.
struct KeySpec {
  std::string_view key;
  // Ties the key to its section, so that Load can skip it when the file gives that section as
  // something other than a map.
  Section section;
  // A second environment name, tried after the one envNameOf derives.
  const char* binding;  // envBindings, or nullptr
};

// A new setting needs a row here, a branch in Load that stores it, and a line in defaultOf unless
// the empty text is a fitting default. A row without a branch would be resolved and then dropped.
constexpr KeySpec kKeys[] = {
    {"server.port", Section::kServer, "SERVER_PORT"},
    {"server.server_id", Section::kServer, "SERVER_ID"},
    {"server.max_connections", Section::kServer, nullptr},
    {"server.max_workers", Section::kServer, nullptr},
    {"server.read_header_timeout_sec", Section::kServer, nullptr},
    {"server.body_stall_timeout_sec", Section::kServer, nullptr},
    {"auth.api_key", Section::kAuth, "AUTH_API_KEY"},
    {"auth.admin_username", Section::kAuth, "ADMIN_USERNAME"},
    {"auth.admin_password", Section::kAuth, "ADMIN_PASSWORD"},
    {"auth.login_failures_per_minute", Section::kAuth, nullptr},
    {"auth.read_only_api_keys", Section::kAuth, nullptr},
    {"storage.upload_dir", Section::kStorage, "STORAGE_UPLOAD_DIR"},
    {"storage.max_size_bytes", Section::kStorage, nullptr},
    {"storage.max_unused_days", Section::kStorage, nullptr},
    {"storage.min_free_bytes", Section::kStorage, nullptr},
    {"storage.rescan_interval_sec", Section::kStorage, nullptr},
    {"storage.backend", Section::kStorage, nullptr},
    {"storage.s3.endpoint", Section::kStorage, nullptr},
    {"storage.s3.region", Section::kStorage, nullptr},
    {"storage.s3.bucket", Section::kStorage, nullptr},
    {"storage.s3.prefix", Section::kStorage, nullptr},
    {"storage.s3.access_key", Section::kStorage, nullptr},
    {"storage.s3.secret_key", Section::kStorage, nullptr},
    {"storage.s3.path_style", Section::kStorage, nullptr},
    {"storage.s3.max_buffer_bytes", Section::kStorage, nullptr},
    {"log.level", Section::kLog, "LOG_LEVEL"},
    {"cors.allowed_origins", Section::kCORS, nullptr},
    {"metrics.enabled", Section::kMetrics, nullptr},
    {"metrics.token", Section::kMetrics, nullptr},
    {"download.resumable", Section::kDownload, nullptr},
};

// Used when neither the environment nor the file has the key. The default passes through the same
// Decoder as other values, so its type should suit the field. Keys not listed get the empty text;
// for auth.api_key this means that validate rejects a configuration which does not set it.
Value defaultOf(std::string_view key) {
  if (key == "server.port") return Value(int64_t{8080});
  if (key == "server.server_id") return Value("self-hosted");
  if (key == "server.max_connections" || key == "server.max_workers") return Value(int64_t{0});
  if (key == "server.read_header_timeout_sec") return Value(int64_t{60});
  if (key == "server.body_stall_timeout_sec") return Value(int64_t{120});
  if (key == "auth.login_failures_per_minute") return Value(int64_t{30});
  if (key == "storage.upload_dir") return Value("./uploads");
  if (key == "storage.max_size_bytes" || key == "storage.max_unused_days" || key == "storage.min_free_bytes") {
    return Value(int64_t{0});
  }
  if (key == "storage.rescan_interval_sec") return Value(int64_t{60});
  if (key == "storage.s3.max_buffer_bytes") return Value(int64_t{0});
  if (key == "log.level") return Value("info");
  if (key == "cors.allowed_origins") return Value(Value::List{});
  if (key == "metrics.enabled" || key == "download.resumable") return Value(false);
  if (key == "storage.backend") return Value("local");
  if (key == "storage.s3.region") return Value("us-east-1");
  if (key == "storage.s3.path_style") return Value(true);
  if (key == "auth.read_only_api_keys") return Value(Value::List{});
  return Value("");  // auth.*: none
}

// For example, storage.s3.path_style becomes STORAGE_S3_PATH_STYLE. Digits and underscores stay as
// they are, so a dot and an underscore look the same in the result.
std::string envNameOf(std::string_view key) {
  std::string name;
  for (char c : key) {
    if (c == '.') {
      name += '_';
    } else if (c >= 'a' && c <= 'z') {
      name += static_cast<char>(c - 'a' + 'A');
    } else {
      name += c;
    }
  }
  return name;
}

std::optional<std::string> processEnv(const std::string& name) {
  // A missing variable gives nullopt and a set but empty one gives "". The text is copied because
  // the pointer from getenv may not survive a later change of the environment.
  const char* value = std::getenv(name.c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

// The extension as the reader sees it: the text after the last "." of the last path
// element; "" when there is none or nothing follows the dot.
std::string_view extensionOf(std::string_view path) {
  // The condition lowers i before the body uses it, so the scan runs from the last character down
  // to index 0 and stops at a slash. "conf.d/app" gives "", and "dir/.env" gives "env".
  for (size_t i = path.size(); i-- > 0 && path[i] != '/';) {
    if (path[i] == '.') return path.substr(i + 1);
  }
  return {};
}

// Looks `path` up in the file's tree the way nested keys are read: the longest prefix
// of the path that is itself a key (a literal "server.port" member) wins, and the rest
// of the path is looked up below it. nullptr when absent or null.
const Value* lookup(const Value::Map& map, std::span<const std::string> path) {
  // For server and port, i = 2 tries the member "server.port", then i = 1 tries "server" and looks
  // for "port" inside it. A null or a miss below does not end the search; shorter prefixes follow.
  // The result points into map, so it is valid only as long as the tree.
  for (size_t i = path.size(); i > 0; --i) {
    std::string prefix = path[0];
    for (size_t j = 1; j < i; ++j) prefix += "." + path[j];
    auto it = map.find(prefix);
    if (it == map.end()) continue;
    if (i == path.size()) {
      if (!it->second.IsNull()) return &it->second;
      continue;
    }
    if (it->second.IsMap()) {
      if (const Value* found = lookup(it->second.AsMap(), path.subspan(i))) return found;
    }
  }
  return nullptr;
}

std::vector<std::string> splitKey(std::string_view key) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    size_t dot = key.find('.', start);
    parts.emplace_back(key.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) return parts;
    start = dot + 1;
  }
}

// --- Numbers ---------------------------------------------------------------------------

// Go's int64(f): truncation toward zero; NaN and values outside the range give the
// minimum, as the conversion does on amd64.
int64_t truncateFloat(double f) {
  // The bounds differ because 2^63 is one past the largest int64, while -2^63 is the smallest and
  // fits. The test must precede the cast, which is undefined in C++ for values out of range. 2.9
  // gives 2 and -2.9 gives -2.
  if (std::isnan(f) || f >= 9223372036854775808.0 || f < -9223372036854775808.0) {
    return std::numeric_limits<int64_t>::min();
  }
  return static_cast<int64_t>(f);
}

// --- Lenient conversion into the record ------------------------------------------------

class Decoder {
 public:
  // The conversions do not fail at once: a problem is noted in errors_ and a zero or empty value
  // stands in, and Finish turns the notes into one error. Finish must therefore be checked before
  // the values are used.
  explicit Decoder(std::string_view intType) : intType_(intType) {}

  int64_t ToInt(const Value& v, const std::string& name) {
    if (v.IsInt()) return v.AsInt();
    if (v.IsDouble()) return truncateFloat(v.AsDouble());
    if (v.IsBool()) return v.AsBool() ? 1 : 0;
    if (v.IsString()) {
      std::string_view text = v.AsString();
      // Empty text reads as 0, so a setting left empty in the file gives zero and not an error.
      auto n = ParseInt(text.empty() ? "0" : text, 0);
      if (n) return *n;
      errors_.push_back("cannot parse '" + name + "' as int: " + n.error().Message());
      return 0;
    }
    if (v.IsNull()) return 0;
    unconvertible(v, name, "int64");
    return 0;
  }

  // Booleans: a boolean as it is, a number as "not zero", text as the literals 1, t, T,
  // TRUE, true, True and 0, f, F, FALSE, false, False (the empty text is false).
  bool ToBool(const Value& v, const std::string& name) {
    if (v.IsBool()) return v.AsBool();
    if (v.IsInt()) return v.AsInt() != 0;
    if (v.IsDouble()) return v.AsDouble() != 0;
    if (v.IsString()) {
      // The match is exact, so "yes" or "tRUE" is an error. The empty text is in the false list,
      // in line with ToInt, which reads it as 0.
      const std::string_view text = v.AsString();
      static constexpr std::string_view kTrue[] = {"1", "t", "T", "TRUE", "true", "True"};
      static constexpr std::string_view kFalse[] = {"", "0", "f", "F", "FALSE", "false", "False"};
      if (std::ranges::find(kTrue, text) != std::end(kTrue)) return true;
      if (std::ranges::find(kFalse, text) != std::end(kFalse)) return false;
      errors_.push_back("cannot parse '" + name + "' as bool: strconv.ParseBool: parsing " + Quote(text) +
                        ": invalid syntax");
      return false;
    }
    if (v.IsNull()) return false;
    unconvertible(v, name, "bool");
    return false;
  }

  // Scalars are accepted as text, so an unquoted number in the file can fill a text setting: the
  // integer 123 becomes "123". Booleans become "1" or "0", not the words. Lists and maps are
  // errors.
  std::string ToString(const Value& v, const std::string& name) {
    if (v.IsString()) return v.AsString();
    if (v.IsInt()) return std::to_string(v.AsInt());
    if (v.IsDouble()) return FormatFloatF(v.AsDouble());
    if (v.IsBool()) return v.AsBool() ? "1" : "0";
    if (v.IsNull()) return "";
    unconvertible(v, name, "string");
    return "";
  }

  // Splitting text lets one environment variable carry a whole list. A number or boolean becomes a
  // list of one, so 5 gives "5". A map with members goes the same way, and ToString then records
  // the error under name[0].
  std::vector<std::string> ToStringList(const Value& v, const std::string& name) {
    std::vector<std::string> out;
    if (v.IsString()) {
      // Text splits at every ",", nothing trimmed; the empty text is the empty list.
      std::string_view text = v.AsString();
      if (text.empty()) return out;
      for (;;) {
        size_t comma = text.find(',');
        // Without a comma, find gives npos and substr takes the rest. "a, b," yields "a", " b" and
        // a last empty element.
        out.emplace_back(text.substr(0, comma));
        if (comma == std::string_view::npos) return out;
        text.remove_prefix(comma + 1);
      }
    }
    if (v.IsList()) {
      const auto& list = v.AsList();
      for (size_t i = 0; i < list.size(); ++i) {
        out.push_back(ToString(list[i], name + "[" + std::to_string(i) + "]"));
      }
      return out;
    }
    if (v.IsMap() && v.AsMap().empty()) return out;
    if (v.IsNull()) return out;
    out.push_back(ToString(v, name + "[0]"));
    return out;
  }

  // A section of the record given as something other than a mapping.
  void NotAMap(const Value& v, std::string_view name) {
    errors_.push_back("'" + std::string(name) + "' expected a map, got '" + std::string(kindOf(v)) + "'");
  }

  Result<> Finish() const {
    if (errors_.empty()) return {};
    std::vector<std::string> points;
    points.reserve(errors_.size());
    for (const auto& e : errors_) points.push_back("* " + e);
    // Sorting makes the text independent of the order in which the keys were decoded.
    std::sort(points.begin(), points.end());
    std::string text = std::to_string(errors_.size()) + " error(s) decoding:\n\n";
    for (size_t i = 0; i < points.size(); ++i) {
      if (i > 0) text += '\n';
      text += points[i];
    }
    return Fail(Wrap("failed to unmarshal config", Error::New(std::move(text))));
  }

 private:
  // Names the type for the message of NotAMap. Only integers depend on the file format, through
  // intType_.
  std::string_view kindOf(const Value& v) const {
    if (v.IsInt()) return intType_;
    if (v.IsDouble()) return "float64";
    if (v.IsBool()) return "bool";
    if (v.IsString()) return "string";
    if (v.IsList()) return "slice";
    if (v.IsMap()) return "map";
    return "invalid";
  }

  void unconvertible(const Value& v, const std::string& name, std::string_view want) {
    std::string_view type = v.IsList() ? "[]interface {}" : "map[string]interface {}";
    errors_.push_back("'" + name + "' expected type '" + std::string(want) + "', got unconvertible type '" +
                      std::string(type) + "', value: '" + GoFormat(v) + "'");
  }

  std::string_view intType_;
  std::vector<std::string> errors_;
};

}  // namespace

Result<Config> Load(const std::string& configPath) { return Load(configPath, processEnv); }

// lookupEnv is the only way to the environment here, so a caller can supply its own source of
// variables. The order is fixed: choose the format, read, parse, decode, validate. An unknown
// extension fails before the file is read.
Result<Config> Load(const std::string& configPath, const EnvLookup& lookupEnv) {
  auto readFailure = [&](const Error& cause) {
    return Fail(Wrap("failed to read config file " + Quote(configPath), cause));
  };
  if (configPath.empty()) {
    return readFailure(Error::New("Config File " + Quote("config") + " Not Found in " + Quote("[]")));
  }
  std::string_view extension = extensionOf(configPath);
  const Format* format = nullptr;
  for (const auto& f : kFormats) {
    if (f.extension == extension) format = &f;
  }
  if (format == nullptr) {
    return readFailure(Error::New("Unsupported Config Type " + Quote(extension)));
  }
  auto text = ReadFile(configPath);
  if (!text) return readFailure(text.error());
  auto tree = format->parse(*text);
  if (!tree) return readFailure(Wrap("While parsing config", tree.error()));
  // file, and the pointers that lookup returns, refer into tree, which has to live until decoding
  // is done.
  const Value::Map& file = tree->AsMap();

  auto fromEnv = [&](const std::string& name) -> std::optional<std::string> {
    auto value = lookupEnv(name);
    if (!value || value->empty()) return std::nullopt;  // empty counts as unset
    return value;
  };

  Decoder decoder(format->intType);
  bool sectionBroken[std::size(kSectionKeys)] = {};
  for (size_t i = 0; i < std::size(kSectionKeys); ++i) {
    std::string name(kSectionKeys[i]);
    // A section that is absent or null gives nullptr and is not an error; its keys may still come
    // from the environment or the defaults.
    const Value* section = lookup(file, std::span<const std::string>(&name, 1));
    if (section != nullptr && !section->IsMap()) {
      decoder.NotAMap(*section, kSectionKeys[i]);
      sectionBroken[i] = true;
    }
  }

  Config cfg;
  for (const auto& spec : kKeys) {
    // The section has been reported already; its keys keep their initial values in cfg, which is
    // not returned because Finish fails.
    if (sectionBroken[static_cast<size_t>(spec.section)]) continue;
    Value resolved;
    // First match wins. For server.server_id the order is SERVER_SERVER_ID, then the binding
    // SERVER_ID, then the file, then "self-hosted". An empty variable falls through to the next
    // source, but an empty text in the file is taken as the value.
    if (auto v = fromEnv(envNameOf(spec.key))) {
      resolved = Value(std::move(*v));
    } else if (auto b = spec.binding ? fromEnv(spec.binding) : std::nullopt) {
      resolved = Value(std::move(*b));
    } else if (const Value* inFile = lookup(file, splitKey(spec.key))) {
      resolved = *inFile;
    } else {
      resolved = defaultOf(spec.key);
    }
    std::string name(spec.key);
    if (spec.key == "server.port") {
      cfg.Server.Port = decoder.ToInt(resolved, name);
    } else if (spec.key == "server.server_id") {
      cfg.Server.ServerID = decoder.ToString(resolved, name);
    } else if (spec.key == "server.max_connections") {
      cfg.Server.MaxConnections = decoder.ToInt(resolved, name);
    } else if (spec.key == "server.max_workers") {
      cfg.Server.MaxWorkers = decoder.ToInt(resolved, name);
    } else if (spec.key == "server.read_header_timeout_sec") {
      cfg.Server.ReadHeaderTimeoutSec = decoder.ToInt(resolved, name);
    } else if (spec.key == "server.body_stall_timeout_sec") {
      cfg.Server.BodyStallTimeoutSec = decoder.ToInt(resolved, name);
    } else if (spec.key == "auth.api_key") {
      cfg.Auth.APIKey = decoder.ToString(resolved, name);
    } else if (spec.key == "auth.admin_username") {
      cfg.Auth.AdminUsername = decoder.ToString(resolved, name);
    } else if (spec.key == "auth.admin_password") {
      cfg.Auth.AdminPassword = decoder.ToString(resolved, name);
    } else if (spec.key == "auth.login_failures_per_minute") {
      cfg.Auth.LoginFailuresPerMinute = decoder.ToInt(resolved, name);
    } else if (spec.key == "storage.upload_dir") {
      cfg.Storage.UploadDir = decoder.ToString(resolved, name);
    } else if (spec.key == "storage.max_size_bytes") {
      cfg.Storage.MaxSizeBytes = decoder.ToInt(resolved, name);
    } else if (spec.key == "storage.max_unused_days") {
      cfg.Storage.MaxUnusedDays = decoder.ToInt(resolved, name);
    } else if (spec.key == "storage.min_free_bytes") {
      cfg.Storage.MinFreeBytes = decoder.ToInt(resolved, name);
    } else if (spec.key == "storage.rescan_interval_sec") {
      cfg.Storage.RescanIntervalSec = decoder.ToInt(resolved, name);
    } else if (spec.key == "storage.backend") {
      cfg.Storage.Backend = decoder.ToString(resolved, name);
    } else if (spec.key == "storage.s3.endpoint") {
      cfg.Storage.S3.endpoint = decoder.ToString(resolved, name);
    } else if (spec.key == "storage.s3.region") {
      cfg.Storage.S3.region = decoder.ToString(resolved, name);
    } else if (spec.key == "storage.s3.bucket") {
      cfg.Storage.S3.bucket = decoder.ToString(resolved, name);
    } else if (spec.key == "storage.s3.prefix") {
      cfg.Storage.S3.prefix = decoder.ToString(resolved, name);
    } else if (spec.key == "storage.s3.access_key") {
      cfg.Storage.S3.accessKey = decoder.ToString(resolved, name);
    } else if (spec.key == "storage.s3.secret_key") {
      cfg.Storage.S3.secretKey = decoder.ToString(resolved, name);
    } else if (spec.key == "storage.s3.path_style") {
      cfg.Storage.S3.pathStyle = decoder.ToBool(resolved, name);
    } else if (spec.key == "storage.s3.max_buffer_bytes") {
      cfg.Storage.S3.maxBufferBytes = decoder.ToInt(resolved, name);
    } else if (spec.key == "log.level") {
      cfg.Log.Level = decoder.ToString(resolved, name);
    } else if (spec.key == "cors.allowed_origins") {
      cfg.CORS.AllowedOrigins = decoder.ToStringList(resolved, name);
    } else if (spec.key == "auth.read_only_api_keys") {
      cfg.Auth.ReadOnlyAPIKeys = decoder.ToStringList(resolved, name);
    } else if (spec.key == "download.resumable") {
      cfg.Download.Resumable = decoder.ToBool(resolved, name);
    } else if (spec.key == "metrics.enabled") {
      cfg.Metrics.Enabled = decoder.ToBool(resolved, name);
    } else if (spec.key == "metrics.token") {
      cfg.Metrics.Token = decoder.ToString(resolved, name);
    }
  }
  // Decoding errors go first: a failed conversion leaves 0 or an empty text, which validate could
  // report as a bad setting and so hide the cause.
  if (auto r = decoder.Finish(); !r) return Fail(r.error());
  if (auto r = validate(cfg); !r) return Fail(r.error());
  return cfg;
}

// Returns the first violation found, so later checks may rely on earlier ones. cfg is only read,
// never corrected.
Result<> validate(const Config& cfg) {
  if (cfg.Server.Port <= 0) {
    return Fail(
        Error::New("invalid config: server.port must be greater than 0, got " + std::to_string(cfg.Server.Port)));
  }
  // Unlike the checks on numbers, the message does not show the value, which is a secret.
  if (cfg.Auth.APIKey.size() < 16) {
    return Fail(Error::New("invalid config: auth.api_key must be at least 16 characters long"));
  }
  if (utf8::TrimSpace(cfg.Storage.UploadDir).empty()) {
    return Fail(Error::New("invalid config: storage.upload_dir must not be empty"));
  }
  const std::pair<const char*, int64_t> bounds[] = {{"server.max_connections", cfg.Server.MaxConnections},
                                                    {"server.max_workers", cfg.Server.MaxWorkers},
                                                    {"storage.max_size_bytes", cfg.Storage.MaxSizeBytes},
                                                    {"storage.max_unused_days", cfg.Storage.MaxUnusedDays},
                                                    {"storage.min_free_bytes", cfg.Storage.MinFreeBytes},
                                                    {"storage.s3.max_buffer_bytes", cfg.Storage.S3.maxBufferBytes}};
  // Zero passes for all of these, and it is the default of each.
  for (const auto& [key, value] : bounds) {
    if (value < 0) {
      return Fail(
          Error::New(std::string("invalid config: ") + key + " must not be negative, got " + std::to_string(value)));
    }
  }
  // Negative values were refused above, so one upper limit is enough to keep the days within a
  // 64-bit nanosecond count.
  if (cfg.Storage.MaxUnusedDays > kMaxDays) {
    return Fail(Error::New("invalid config: storage.max_unused_days must be at most " + std::to_string(kMaxDays) +
                           " (about 292 years), got " + std::to_string(cfg.Storage.MaxUnusedDays)));
  }
  const std::pair<const char*, int64_t> timeouts[] = {
      {"server.read_header_timeout_sec", cfg.Server.ReadHeaderTimeoutSec},
      {"server.body_stall_timeout_sec", cfg.Server.BodyStallTimeoutSec},
      {"storage.rescan_interval_sec", cfg.Storage.RescanIntervalSec}};
  for (const auto& [key, value] : timeouts) {
    // Zero is refused here, unlike in the group above, so it cannot be used to switch one of these
    // off.
    if (value < 1) {
      return Fail(
          Error::New(std::string("invalid config: ") + key + " must be at least 1, got " + std::to_string(value)));
    }
    if (value > kMaxSeconds) {
      return Fail(Error::New(std::string("invalid config: ") + key + " must be at most " + std::to_string(kMaxSeconds) +
                             " (about 292 years), got " + std::to_string(value)));
    }
  }
  // With parts of 16777216 bytes, 0 and 16777216 pass and 16777215 fails.
  if (cfg.Storage.S3.maxBufferBytes > 0 && cfg.Storage.S3.maxBufferBytes < kS3PartBytes) {
    return Fail(Error::New("invalid config: storage.s3.max_buffer_bytes must be 0 or at least " +
                           std::to_string(kS3PartBytes) + " (one part), got " +
                           std::to_string(cfg.Storage.S3.maxBufferBytes)));
  }
  if (cfg.Auth.LoginFailuresPerMinute < 0) {
    return Fail(Error::New("invalid config: auth.login_failures_per_minute must not be negative, got " +
                           std::to_string(cfg.Auth.LoginFailuresPerMinute)));
  }
  if (cfg.Storage.Backend != "local" && cfg.Storage.Backend != "s3") {
    return Fail(
        Error::New(R"(invalid config: storage.backend must be "local" or "s3", got )" + Quote(cfg.Storage.Backend)));
  }
  // With the local backend these settings may stay empty. The region has a default, so it is empty
  // only if the file sets it so.
  if (cfg.Storage.Backend == "s3") {
    const std::pair<const char*, const std::string*> required[] = {
        {"storage.s3.endpoint", &cfg.Storage.S3.endpoint},
        {"storage.s3.region", &cfg.Storage.S3.region},
        {"storage.s3.bucket", &cfg.Storage.S3.bucket},
        {"storage.s3.access_key", &cfg.Storage.S3.accessKey},
        {"storage.s3.secret_key", &cfg.Storage.S3.secretKey}};
    for (const auto& [key, value] : required) {
      if (value->empty()) {
        return Fail(Error::New(std::string("invalid config: ") + key + " must be set when storage.backend is \"s3\""));
      }
    }
    const std::string& endpoint = cfg.Storage.S3.endpoint;
    // The scheme is matched in lower case only, and it has to be written out: a bare host name is
    // refused.
    if (!endpoint.starts_with("http://") && !endpoint.starts_with("https://")) {
      return Fail(Error::New("invalid config: storage.s3.endpoint must start with http:// or https://, got " +
                             Quote(endpoint)));
    }
  }
  // An empty list passes. The message gives the index instead of the key. A trailing comma in the
  // text form yields an empty last element, which fails here.
  for (size_t i = 0; i < cfg.Auth.ReadOnlyAPIKeys.size(); ++i) {
    if (cfg.Auth.ReadOnlyAPIKeys[i].size() < 16) {
      return Fail(Error::New("invalid config: auth.read_only_api_keys[" + std::to_string(i) +
                             "] must be at least 16 characters long"));
    }
  }
  return {};
}

}  // namespace parcelry::config
