/*
 * Runs the configuration loader over files written to throwaway directories and compares the
 * loaded record, or the exact text of the refusal. A case writes its file, calls Load with a
 * lookup function built from a map in place of the process environment, and checks the result. The
 * tables cover file formats, defaults, overrides by variables, lenient conversion of values and
 * the limits of numbers. One test sets a real variable to cover Load without a lookup, and the
 * last one calls validate directly on records made by hand.
 */
#include "config/loader.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>

namespace parcelry::config {
namespace {

// A fresh directory per test, removed with everything in it.
class TempDir {
 public:
  // mkdtemp replaces the six X characters in the buffer it is given, so the template has to be a
  // writable string and not a literal. It creates the directory under a name not yet in use, which
  // keeps tests that run at the same time apart.
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "parcelry-config-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    // The overload with an error code reports a failed removal without throwing, which matters in
    // a destructor.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  // Not copyable, because the first of two copies to be destroyed would delete the directory under
  // the other.
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  // Binary mode puts exactly the given bytes on disk. The stream is a temporary, closed at the end
  // of its statement, so the file is complete before its path is returned and can be passed
  // straight to Load.
  std::string Write(const std::string& name, const std::string& text) const {
    std::string file = path_ + "/" + name;
    std::ofstream(file, std::ios::binary) << text;
    return file;
  }
  // Names a path without creating anything there, for the cases that need a missing file or make a
  // directory of that name.
  std::string Path(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

using Env = std::map<std::string, std::string>;

// The map is captured by value, so the lookup stays usable after a temporary map, as in envOf({}),
// is gone. A variable set to empty text is returned as an empty string and not as nullopt: that an
// empty variable counts as unset is decided by the loader, and the tests below rely on being able
// to tell the two apart here.
EnvLookup envOf(const Env& env) {
  return [env](const std::string& name) -> std::optional<std::string> {
    auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
}

// Twenty characters, four more than the minimum that validation asks for.
constexpr const char* kKey = "0123456789abcdef-key";

// The record that each file in the format table has to produce. Fields not set here keep the
// initialisers of Config, so comparing whole records also shows that a file changed nothing
// besides these settings.
Config wantFull() {
  Config cfg;
  // The braces fill the first members in the order of their declaration and leave the later ones
  // at their initialisers. Reordering the members of the struct would change what this line and
  // the next one set.
  cfg.Server = {9000, "edge-1"};
  cfg.Auth = {kKey, "admin", "s3cret"};
  cfg.Storage.UploadDir = "/srv/archives";
  cfg.Log.Level = "debug";
  cfg.CORS.AllowedOrigins = {"https://a.example", "https://b.example"};
  return cfg;
}

// Each file states the same settings in its own syntax, and the extension alone tells the loader
// which parser to use. Peculiarities of the formats are spread over the cases: keys in mixed case,
// comments, both kinds of quotes, trailing commas, dotted keys and unknown keys that must be
// ignored.
TEST(LoadTest, EveryFormatLoadsTheSameRecord) {
  // Two cases need working out. The port 0x2328 is 8192 + 768 + 32 + 8 = 9000. In the properties
  // file the backslash at the line end joins s3 and cret, and the blanks that open the second line
  // are dropped; the same file separates key and value by an equals sign, a colon or just a blank.
  struct Case {
    const char* file;
    // The INI, properties and dotenv cases give the origins as one text with a comma, which has to
    // be split into the same two entries that the other formats can write as a list. One of the
    // YAML cases does so too, which shows that the splitting does not depend on the format.
    const char* text;
  } cases[] = {
      {"config.yaml", R"(# mixed case keys match, unknown keys are ignored
Server:
  Port: 9000
  server_id: edge-1
auth:
  api_key: "0123456789abcdef-key"
  admin_username: admin
  ADMIN_PASSWORD: 's3cret'
storage:
  upload_dir: /srv/archives
log: {level: debug}
cors:
  allowed_origins:
    - https://a.example
    - https://b.example
unknown:
  nested: [1, 2]
)"},
      {"config.yml", "server: {port: 0x2328, server_id: edge-1}\n"
                     "auth: {api_key: 0123456789abcdef-key, admin_username: admin, admin_password: s3cret}\n"
                     "storage: {upload_dir: /srv/archives}\nlog: {level: debug}\n"
                     "cors: {allowed_origins: \"https://a.example,https://b.example\"}\n"},
      {"config.json", R"({"server": {"port": 9000, "server_id": "edge-1"},
 "Auth": {"API_Key": "0123456789abcdef-key", "admin_username": "admin", "admin_password": "s3cret"},
 "storage": {"upload_dir": "/srv/archives"}, "log": {"level": "debug"},
 "cors": {"allowed_origins": ["https://a.example", "https://b.example"]}, "extra": null})"},
      {"config.toml", R"(# TOML tables
[server]
port = 9000
server_id = "edge-1"

[auth]
api_key = "0123456789abcdef-key"
admin_username = "admin"
admin_password = 's3cret'

[storage]
upload_dir = "/srv/archives"

[log]
level = "debug"

[cors]
allowed_origins = ["https://a.example", "https://b.example"]
)"},
      {"config.hcl", R"(// HCL blocks
server {
  port      = 9000
  server_id = "edge-1"
}
auth {
  api_key        = "0123456789abcdef-key" # inline comment
  admin_username = "admin"
  admin_password = "s3cret"
}
/* block
   comment */
storage { upload_dir = "/srv/archives" }
log { level = "debug" }
cors {
  allowed_origins = ["https://a.example", "https://b.example",]
}
)"},
      {"config.tfvars", "server = { port = 9000, server_id = \"edge-1\" }\n"
                        "auth = {\n  api_key = \"0123456789abcdef-key\"\n  admin_username = \"admin\"\n"
                        "  admin_password = \"s3cret\"\n}\nstorage = { upload_dir = \"/srv/archives\" }\n"
                        "log = { level = \"debug\" }\ncors = { allowed_origins = [\"https://a.example\", "
                        "\"https://b.example\"] }\n"},
      {"config.ini", R"(; INI sections
[server]
port = 9000
server_id = edge-1

[auth]
api_key = 0123456789abcdef-key
admin_username = admin
admin_password = "s3cret"

[storage]
upload_dir = /srv/archives   ; trailing comment

[log]
level: debug

[cors]
allowed_origins = https://a.example,https://b.example
)"},
      {"config.properties", R"(# properties
server.port=9000
server.server_id : edge-1
auth.api_key = 0123456789abcdef-key
auth.admin_username admin
! another comment
auth.admin_password=s3\
    cret
storage.upload_dir=/srv/archives
log.level=debug
cors.allowed_origins=https://a.example,https://b.example
)"},
      {"config.props", "server.port=9000\nserver.server_id=edge-1\nauth.api_key=0123456789abcdef-key\n"
                       "auth.admin_username=admin\nauth.admin_password=s3cret\nstorage.upload_dir=/srv/archives\n"
                       "log.level=debug\ncors.allowed_origins=https://a.example,https://b.example\n"},
      {"config.prop", "SERVER.PORT=9000\nserver.server_id=edge-1\nauth.api_key=0123456789abcdef-key\n"
                      "auth.admin_username=admin\nauth.admin_password=s3cret\nstorage.upload_dir=/srv/archives\n"
                      "log.level=debug\ncors.allowed_origins=https://a.example,https://b.example\n"},
      {"config.env", R"(# dotenv
server.port=9000
export server.server_id=edge-1
auth.api_key="0123456789abcdef-key"
auth.admin_username='admin'
auth.admin_password=s3cret # comment
storage.upload_dir=/srv/archives
log.level=debug
cors.allowed_origins=https://a.example,https://b.example
)"},
      {"settings.dotenv", "server.port=9000\nserver.server_id=edge-1\nauth.api_key=0123456789abcdef-key\n"
                          "auth.admin_username=admin\nauth.admin_password=s3cret\n"
                          "storage.upload_dir=/srv/archives\nlog.level=debug\n"
                          "cors.allowed_origins=https://a.example,https://b.example\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    // A new directory for each case, so that no file of an earlier format is around when the next
    // one is loaded.
    TempDir dir;
    auto cfg = Load(dir.Write(c.file, c.text), envOf({}));
    // The part after << is evaluated only when the assertion fails, so error() is not called on a
    // result that holds a configuration.
    ASSERT_TRUE(cfg.has_value()) << cfg.error().Message();
    EXPECT_EQ(cfg->Server.Port, 9000);
    EXPECT_EQ(cfg->Server.ServerID, "edge-1");
    EXPECT_EQ(cfg->Auth.APIKey, kKey);
    EXPECT_EQ(cfg->Auth.AdminUsername, "admin");
    EXPECT_EQ(cfg->Auth.AdminPassword, "s3cret");
    EXPECT_EQ(cfg->Storage.UploadDir, "/srv/archives");
    EXPECT_EQ(cfg->Log.Level, "debug");
    EXPECT_EQ(cfg->CORS.AllowedOrigins, wantFull().CORS.AllowedOrigins);
    // The comparisons above print both values when they differ. This one only says true or false,
    // but it also covers the fields that they leave out.
    EXPECT_TRUE(*cfg == wantFull());
  }
}

// The API key is the one setting without a usable default, so a file that holds only the key is
// the smallest one that loads.
TEST(LoadTest, DefaultsFillEverythingButTheKey) {
  TempDir dir;
  auto cfg = Load(dir.Write("config.yaml", "auth:\n  api_key: 0123456789abcdef\n"), envOf({}));
  ASSERT_TRUE(cfg.has_value()) << cfg.error().Message();
  // Only the settings named below are written out; the rest of this record comes from the
  // initialisers of Config. The comparison therefore shows that loading leaves those fields alone,
  // while the next test pins their actual values.
  Config want;
  want.Server = {8080, "self-hosted"};
  want.Auth.APIKey = "0123456789abcdef";  // exactly 16 bytes passes
  want.Storage.UploadDir = "./uploads";
  want.Log.Level = "info";
  EXPECT_TRUE(*cfg == want);
  EXPECT_TRUE(cfg->CORS.AllowedOrigins.empty());
  EXPECT_EQ(cfg->Auth.LoginFailuresPerMinute, 30);
}

// Every value a file leaves out, each against the number or text written here rather
// than against the record's own initialisers, so that a changed default (a limit, a
// timeout, the worker and connection bounds) fails here and nowhere silently.
TEST(LoadTest, EachDefaultOfAFileThatSetsOnlyTheKey) {
  TempDir dir;
  auto cfg = Load(dir.Write("config.yaml", "auth:\n  api_key: 0123456789abcdef\n"), envOf({}));
  ASSERT_TRUE(cfg.has_value()) << cfg.error().Message();
  // The two switches take part as 0 or 1, so that one table and one loop serve numbers and
  // booleans alike.
  struct Number {
    const char* key;
    int64_t got;
    int64_t want;
  } numbers[] = {
      {"server.port", cfg->Server.Port, 8080},
      {"server.max_connections (0: from the process limits)", cfg->Server.MaxConnections, 0},
      {"server.max_workers (0: from the process limits)", cfg->Server.MaxWorkers, 0},
      {"server.read_header_timeout_sec", cfg->Server.ReadHeaderTimeoutSec, 60},
      {"server.body_stall_timeout_sec", cfg->Server.BodyStallTimeoutSec, 120},
      {"auth.login_failures_per_minute", cfg->Auth.LoginFailuresPerMinute, 30},
      {"storage.max_size_bytes (0: off)", cfg->Storage.MaxSizeBytes, 0},
      {"storage.max_unused_days (0: off)", cfg->Storage.MaxUnusedDays, 0},
      {"storage.min_free_bytes (0: off)", cfg->Storage.MinFreeBytes, 0},
      {"storage.rescan_interval_sec", cfg->Storage.RescanIntervalSec, 60},
      {"storage.s3.max_buffer_bytes (0: a quarter of physical memory)", cfg->Storage.S3.maxBufferBytes, 0},
      {"storage.s3.path_style", cfg->Storage.S3.pathStyle, 1},
      {"metrics.enabled", cfg->Metrics.Enabled, 0},
      {"download.resumable", cfg->Download.Resumable, 0},
  };
  for (const auto& n : numbers) {
    SCOPED_TRACE(n.key);
    EXPECT_EQ(n.got, n.want);
  }
  // Texts have a table of their own, so that a mismatch prints the two strings.
  struct Text {
    const char* key;
    std::string got;
    std::string want;
  } texts[] = {
      {"server.server_id", cfg->Server.ServerID, "self-hosted"},
      {"auth.admin_username", cfg->Auth.AdminUsername, ""},
      {"auth.admin_password", cfg->Auth.AdminPassword, ""},
      {"storage.upload_dir", cfg->Storage.UploadDir, "./uploads"},
      {"storage.backend", cfg->Storage.Backend, "local"},
      {"storage.s3.endpoint", cfg->Storage.S3.endpoint, ""},
      {"storage.s3.region", cfg->Storage.S3.region, "us-east-1"},
      {"storage.s3.bucket", cfg->Storage.S3.bucket, ""},
      {"storage.s3.prefix", cfg->Storage.S3.prefix, ""},
      {"storage.s3.access_key", cfg->Storage.S3.accessKey, ""},
      {"storage.s3.secret_key", cfg->Storage.S3.secretKey, ""},
      {"log.level", cfg->Log.Level, "info"},
      {"metrics.token", cfg->Metrics.Token, ""},
  };
  for (const auto& t : texts) {
    SCOPED_TRACE(t.key);
    EXPECT_EQ(t.got, t.want);
  }
  EXPECT_TRUE(cfg->Auth.ReadOnlyAPIKeys.empty());
  EXPECT_TRUE(cfg->CORS.AllowedOrigins.empty());
}

// A refusal comes from one of three stages, told apart by how the message begins: reading and
// parsing the file, decoding the values into the record, and checking the finished record. A case
// reaches a later stage only if the earlier ones pass. That is why a case aimed at the last stage
// has to be valid up to the setting it is about.
TEST(LoadTest, FailuresCarryTheirExactMessages) {
  // Holds a key of exactly 16 characters, so the key check passes. It ends inside the auth
  // section: text appended without indentation opens a new section, while text indented by two
  // spaces, as in the login failure and read-only key cases, adds to auth.
  const std::string okAuth = "auth:\n  api_key: 0123456789abcdef\n";
  struct Case {
    const char* name;
    const char* file;  // nullptr: the empty path; "" in text with missing=true: not created
    std::string text;
    // What the lookup returns for this case. A bad value from here must give the same message as
    // one from the file, which names the setting and not the variable.
    Env env;
    std::string want;  // "%p" stands for the file's path
    // False where no regular file may be written: for the missing file, and for the directory,
    // which the loop makes itself.
    bool create = true;
  } cases[] = {
      {"missing file",
       "config.yaml",
       "",
       {},
       "failed to read config file \"%p\": open %p: no such file or directory",
       false},
      {"directory", "dir.yaml", "", {}, "failed to read config file \"%p\": read %p: is a directory", false},
      {"unsupported extension",
       "settings.txt",
       okAuth,
       {},
       "failed to read config file \"%p\": Unsupported Config Type \"txt\""},
      {"extension is case sensitive",
       "config.YAML",
       okAuth,
       {},
       "failed to read config file \"%p\": Unsupported Config Type \"YAML\""},
      {"no extension", "config", okAuth, {}, "failed to read config file \"%p\": Unsupported Config Type \"\""},
      {"empty path", nullptr, "", {}, "failed to read config file \"\": Config File \"config\" Not Found in \"[]\""},
      {"yaml syntax",
       "config.yaml",
       "server:\n  port: [9000\n",
       {},
       "failed to read config file \"%p\": While parsing config: yaml: line 3: end of sequence flow not found"},
      {"yaml root not a mapping",
       "config.yaml",
       "- a\n- b\n",
       {},
       "failed to read config file \"%p\": While parsing config: yaml: line 1: the document is not a mapping "
       "of keys to values"},
      {"json syntax",
       "config.json",
       "{\"server\": {\"port\": 9000,}}",
       {},
       "failed to read config file \"%p\": While parsing config: json: parse error at line 1, column 26: syntax "
       "error while parsing object key - unexpected '}'; expected string literal"},
      {"toml syntax",
       "config.toml",
       "[server]\nport = = 9000\n",
       {},
       "failed to read config file \"%p\": While parsing config: toml: line 2: Error while parsing value: "
       "could not determine value type"},
      {"hcl syntax",
       "config.hcl",
       "server {\n  port = 9000\n",
       {},
       "failed to read config file \"%p\": While parsing config: hcl: line 3: expected \"}\", got end of file"},
      {"ini syntax",
       "config.ini",
       "[server\nport = 9000\n",
       {},
       "failed to read config file \"%p\": While parsing config: ini: line 1: unclosed section: [server"},
      {"ini line without value",
       "config.ini",
       "[server]\n\nport 9000\n",
       {},
       "failed to read config file \"%p\": While parsing config: ini: line 3: missing \"=\" in \"port 9000\""},
      {"properties escape",
       "config.properties",
       "a=1\nb=\\u12G4\n",
       {},
       "failed to read config file \"%p\": While parsing config: properties: line 2: malformed \\uxxxx encoding"},
      {"dotenv syntax",
       "config.env",
       "A=1\nnot a pair\n",
       {},
       "failed to read config file \"%p\": While parsing config: dotenv: line 2: expected \"=\" after key \"not\""},
      {"SERVER_PORT not a number",
       "config.yaml",
       okAuth,
       {{"SERVER_PORT", "abc"}},
       "failed to unmarshal config: 1 error(s) decoding:\n\n* cannot parse 'server.port' as int: "
       "strconv.ParseInt: parsing \"abc\": invalid syntax"},
      {"port out of range",
       "config.yaml",
       okAuth + "server:\n  port: \"99999999999999999999\"\n",
       {},
       "failed to unmarshal config: 1 error(s) decoding:\n\n* cannot parse 'server.port' as int: "
       "strconv.ParseInt: parsing \"99999999999999999999\": value out of range"},
      {"errors are counted and sorted",
       "config.yaml",
       okAuth + "server:\n  port: x1\n  server_id: {a: 1, b: [x, 2.5]}\ncors:\n  allowed_origins: [a, [b, c]]\n",
       {},
       "failed to unmarshal config: 3 error(s) decoding:\n\n"
       "* 'cors.allowed_origins[1]' expected type 'string', got unconvertible type '[]interface {}', value: "
       "'[b c]'\n"
       "* 'server.server_id' expected type 'string', got unconvertible type 'map[string]interface {}', value: "
       "'map[a:1 b:[x 2.5]]'\n"
       "* cannot parse 'server.port' as int: strconv.ParseInt: parsing \"x1\": invalid syntax"},
      {"list for the port",
       "config.json",
       R"({"auth": {"api_key": "0123456789abcdef"}, "server": {"port": [1]}})",
       {},
       "failed to unmarshal config: 1 error(s) decoding:\n\n* 'server.port' expected type 'int64', got "
       "unconvertible type '[]interface {}', value: '[1]'"},
      {"section given as a scalar",
       "config.yaml",
       okAuth + "log: 5\n",
       {},
       "failed to unmarshal config: 1 error(s) decoding:\n\n* 'log' expected a map, got 'int'"},
      {"toml integers are 64-bit",
       "config.toml",
       "server = 5\n[auth]\napi_key = \"0123456789abcdef\"\n",
       {},
       "failed to unmarshal config: 1 error(s) decoding:\n\n* 'server' expected a map, got 'int64'"},
      {"json section as a list",
       "config.json",
       R"({"auth": {"api_key": "0123456789abcdef"}, "cors": []})",
       {},
       "failed to unmarshal config: 1 error(s) decoding:\n\n* 'cors' expected a map, got 'slice'"},
      {"port zero",
       "config.yaml",
       okAuth + "server:\n  port: 0\n",
       {},
       "invalid config: server.port must be greater than 0, got 0"},
      {"port negative",
       "config.yaml",
       okAuth,
       {{"SERVER_PORT", "-1"}},
       "invalid config: server.port must be greater than 0, got -1"},
      {"api key missing",
       "config.yaml",
       "server:\n  port: 8080\n",
       {},
       "invalid config: auth.api_key must be at least 16 characters long"},
      {"api key of 15 bytes",
       "config.yaml",
       "auth:\n  api_key: 0123456789abcde\n",
       {},
       "invalid config: auth.api_key must be at least 16 characters long"},
      {"upload dir blank",
       "config.yaml",
       okAuth + "storage:\n  upload_dir: \"   \"\n",
       {},
       "invalid config: storage.upload_dir must not be empty"},
      {"upload dir empty from env is unset, empty in file is empty",
       "config.yaml",
       okAuth + "storage:\n  upload_dir: ''\n",
       {{"STORAGE_UPLOAD_DIR", ""}},
       "invalid config: storage.upload_dir must not be empty"},
      {"port check comes first",
       "config.yaml",
       "server:\n  port: -5\n",
       {},
       "invalid config: server.port must be greater than 0, got -5"},
      {"connection bound negative",
       "config.yaml",
       okAuth + "server:\n  max_connections: -1\n",
       {},
       "invalid config: server.max_connections must not be negative, got -1"},
      {"worker bound negative from env",
       "config.yaml",
       okAuth,
       {{"SERVER_MAX_WORKERS", "-3"}},
       "invalid config: server.max_workers must not be negative, got -3"},
      {"worker bound not a number",
       "config.yaml",
       okAuth,
       {{"SERVER_MAX_WORKERS", "many"}},
       "failed to unmarshal config: 1 error(s) decoding:\n\n* cannot parse 'server.max_workers' as int: "
       "strconv.ParseInt: parsing \"many\": invalid syntax"},
      {"head timeout zero",
       "config.yaml",
       okAuth + "server:\n  read_header_timeout_sec: 0\n",
       {},
       "invalid config: server.read_header_timeout_sec must be at least 1, got 0"},
      {"stall timeout negative from env",
       "config.yaml",
       okAuth,
       {{"SERVER_BODY_STALL_TIMEOUT_SEC", "-120"}},
       "invalid config: server.body_stall_timeout_sec must be at least 1, got -120"},
      {"login failure budget negative",
       "config.yaml",
       okAuth + "  login_failures_per_minute: -2\n",
       {},
       "invalid config: auth.login_failures_per_minute must not be negative, got -2"},
      {"login failure budget negative from env",
       "config.yaml",
       okAuth,
       {{"AUTH_LOGIN_FAILURES_PER_MINUTE", "-1"}},
       "invalid config: auth.login_failures_per_minute must not be negative, got -1"},
      {"size cap negative",
       "config.yaml",
       okAuth + "storage:\n  max_size_bytes: -1\n",
       {},
       "invalid config: storage.max_size_bytes must not be negative, got -1"},
      {"age limit negative from env",
       "config.yaml",
       okAuth,
       {{"STORAGE_MAX_UNUSED_DAYS", "-7"}},
       "invalid config: storage.max_unused_days must not be negative, got -7"},
      {"free space floor negative",
       "config.yaml",
       okAuth + "storage:\n  min_free_bytes: -5\n",
       {},
       "invalid config: storage.min_free_bytes must not be negative, got -5"},
      {"size cap not a number",
       "config.yaml",
       okAuth,
       {{"STORAGE_MAX_SIZE_BYTES", "10GB"}},
       "failed to unmarshal config: 1 error(s) decoding:\n\n* cannot parse 'storage.max_size_bytes' as int: "
       "strconv.ParseInt: parsing \"10GB\": invalid syntax"},
      {"read-only key too short",
       "config.yaml",
       okAuth + "  read_only_api_keys: [\"long-enough-read-key\", \"short\"]\n",
       {},
       "invalid config: auth.read_only_api_keys[1] must be at least 16 characters long"},
      {"metrics switch not a boolean",
       "config.yaml",
       okAuth,
       {{"METRICS_ENABLED", "yes"}},
       "failed to unmarshal config: 1 error(s) decoding:\n\n* cannot parse 'metrics.enabled' as bool: "
       "strconv.ParseBool: parsing \"yes\": invalid syntax"},
      {"rescan interval zero",
       "config.yaml",
       okAuth + "storage:\n  rescan_interval_sec: 0\n",
       {},
       "invalid config: storage.rescan_interval_sec must be at least 1, got 0"},
      {"unknown storage backend",
       "config.yaml",
       okAuth,
       {{"STORAGE_BACKEND", "ftp"}},
       "invalid config: storage.backend must be \"local\" or \"s3\", got \"ftp\""},
      {"bucket missing for s3",
       "config.yaml",
       okAuth + "storage:\n  backend: s3\n  s3:\n    endpoint: http://127.0.0.1:7480\n    access_key: a\n",
       {{"STORAGE_S3_SECRET_KEY", "s"}},
       "invalid config: storage.s3.bucket must be set when storage.backend is \"s3\""},
      {"secret missing for s3",
       "config.yaml",
       okAuth + "storage:\n  backend: s3\n  s3: {endpoint: \"http://h:1\", bucket: b, access_key: a}\n",
       {},
       "invalid config: storage.s3.secret_key must be set when storage.backend is \"s3\""},
      {"s3 endpoint without a scheme",
       "config.yaml",
       okAuth + "storage:\n  backend: s3\n  s3: {endpoint: \"rgw:7480\", bucket: b, access_key: a, secret_key: s}\n",
       {},
       "invalid config: storage.s3.endpoint must start with http:// or https://, got \"rgw:7480\""},
      {"path style not a boolean",
       "config.yaml",
       okAuth,
       {{"STORAGE_S3_PATH_STYLE", "maybe"}},
       "failed to unmarshal config: 1 error(s) decoding:\n\n* cannot parse 'storage.s3.path_style' as bool: "
       "strconv.ParseBool: parsing \"maybe\": invalid syntax"},
      {"s3 part buffers below one part",
       "config.yaml",
       okAuth + "storage:\n  s3: {max_buffer_bytes: 1000000}\n",
       {},
       "invalid config: storage.s3.max_buffer_bytes must be 0 or at least 16777216 (one part), got 1000000"},
      {"s3 part buffers negative",
       "config.yaml",
       okAuth,
       {{"STORAGE_S3_MAX_BUFFER_BYTES", "-1"}},
       "invalid config: storage.s3.max_buffer_bytes must not be negative, got -1"},
      {"timeouts are checked before the login failure budget",
       "config.yaml",
       okAuth,
       {{"AUTH_LOGIN_FAILURES_PER_MINUTE", "-1"}, {"SERVER_READ_HEADER_TIMEOUT_SEC", "0"}},
       "invalid config: server.read_header_timeout_sec must be at least 1, got 0"},
  };
  // Decoding collects its errors: the case with three bad values lists them all, counted and
  // sorted as text, so the lines that begin with a quote come before those that begin with cannot.
  // Validation stops at the first failure instead. A file with port -5 and no key is refused for
  // the port, and a zero header timeout is reported ahead of a negative login failure budget.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    // Stays empty when the case names no file, which is how the empty path reaches Load.
    std::string path;
    if (c.file != nullptr) {
      path = dir.Path(c.file);
      // This case is recognised by its name. Renamed in the table alone, it would silently become
      // a second case of a missing file, because its create flag is false.
      if (std::string(c.name) == "directory") {
        ASSERT_EQ(::mkdir(path.c_str(), 0755), 0);
      } else if (c.create) {
        dir.Write(c.file, c.text);
      }
    }
    std::string want = c.want;
    // The temporary path is known only now, so it is put in for each %p; the messages about a
    // missing file and a directory contain it twice. The search starts from the front each time
    // and ends when no mark is left, which requires that the path itself does not contain one.
    for (size_t at; (at = want.find("%p")) != std::string::npos;) want.replace(at, 2, path);
    auto cfg = Load(path, envOf(c.env));
    // Ends the test if the configuration loads, because error() below needs a failed result.
    ASSERT_FALSE(cfg.has_value());
    EXPECT_EQ(cfg.error().Message(), want);
  }
}

// The variable for a setting is its dotted path in capitals with underscores, so server.port is
// SERVER_PORT. The admin user name, the admin password and the server id also answer to a shorter
// name, which counts only when the full one is unset or empty. An empty variable never blanks a
// value from the file: with SERVER_PORT set to empty text the port stays 8080.
TEST(LoadTest, EnvironmentOverridesTheFile) {
  const std::string file =
      "server:\n  port: 8080\n  server_id: from-file\nauth:\n  api_key: 0123456789abcdef\n"
      "  admin_username: file-user\nlog:\n  level: warn\ncors:\n  allowed_origins: [https://file.example]\n";
  struct Case {
    const char* name;
    Env env;
    // The whole record that is expected, not just the changed field, so a variable that also
    // touched some other setting would be noticed.
    Config want;
  };
  // What the file above gives when no variable is set. The upload directory is not in the file and
  // comes from the defaults, and the empty third member of Auth is the password, which the file
  // leaves out as well.
  Config base;
  base.Server = {8080, "from-file"};
  base.Auth = {"0123456789abcdef", "file-user", ""};
  base.Storage.UploadDir = "./uploads";
  base.Log.Level = "warn";
  base.CORS.AllowedOrigins = {"https://file.example"};
  // Applies the edit to a copy of base, so a case states only how it differs from the file and no
  // case affects the next one.
  auto with = [&](auto edit) {
    Config c = base;
    edit(c);
    return c;
  };
  Case cases[] = {
      {"SERVER_PORT overrides", {{"SERVER_PORT", "9000"}}, with([](Config& c) { c.Server.Port = 9000; })},
      {"empty SERVER_PORT is unset", {{"SERVER_PORT", ""}}, base},
      {"key variable beats binding",
       {{"AUTH_ADMIN_USERNAME", "primary"}, {"ADMIN_USERNAME", "secondary"}},
       with([](Config& c) { c.Auth.AdminUsername = "primary"; })},
      {"binding alone", {{"ADMIN_USERNAME", "secondary"}}, with([](Config& c) { c.Auth.AdminUsername = "secondary"; })},
      {"empty key variable falls to binding",
       {{"AUTH_ADMIN_PASSWORD", ""}, {"ADMIN_PASSWORD", "pw"}},
       with([](Config& c) { c.Auth.AdminPassword = "pw"; })},
      {"SERVER_ID alone", {{"SERVER_ID", "edge-9"}}, with([](Config& c) { c.Server.ServerID = "edge-9"; })},
      {"connection engine keys",
       {{"SERVER_MAX_CONNECTIONS", "5000"},
        {"SERVER_MAX_WORKERS", "0x40"},
        {"SERVER_READ_HEADER_TIMEOUT_SEC", "5"},
        {"SERVER_BODY_STALL_TIMEOUT_SEC", "30"}},
       with([](Config& c) {
         c.Server.MaxConnections = 5000;
         // 0x40 is 4 times 16, so 64: variables accept the same number prefixes as text in a file.
         c.Server.MaxWorkers = 64;
         c.Server.ReadHeaderTimeoutSec = 5;
         c.Server.BodyStallTimeoutSec = 30;
       })},
      {"SERVER_SERVER_ID beats SERVER_ID", {{"SERVER_SERVER_ID", "one"}, {"SERVER_ID", "two"}}, with([](Config& c) {
         c.Server.ServerID = "one";
       })},
      {"origins split untrimmed",
       {{"CORS_ALLOWED_ORIGINS", "https://a.example, https://b.example"}},
       with([](Config& c) {
         // The text is split at the comma and nowhere trimmed, so the blank after the comma stays
         // at the front of the second origin.
         c.CORS.AllowedOrigins = {"https://a.example", " https://b.example"};
       })},
      {"api key, level and upload dir",
       {{"AUTH_API_KEY", "fedcba9876543210"}, {"LOG_LEVEL", "error"}, {"STORAGE_UPLOAD_DIR", "/data"}},
       with([](Config& c) {
         // Sixteen characters again, the shortest key that passes. The key in the file is just as
         // long, so only the content shows which of the two was taken.
         c.Auth.APIKey = "fedcba9876543210";
         c.Log.Level = "error";
         c.Storage.UploadDir = "/data";
       })},
      {"an S3 store from the environment alone",
       {{"STORAGE_BACKEND", "s3"},
        {"STORAGE_S3_ENDPOINT", "https://rgw.example:7480"},
        {"STORAGE_S3_REGION", "eu-1"},
        {"STORAGE_S3_BUCKET", "cache"},
        {"STORAGE_S3_PREFIX", "ci/"},
        {"STORAGE_S3_ACCESS_KEY", "AK"},
        {"STORAGE_S3_SECRET_KEY", "SK"},
        {"STORAGE_S3_PATH_STYLE", "false"},
        {"STORAGE_S3_MAX_BUFFER_BYTES", "1073741824"}},
       with([](Config& c) {
         c.Storage.Backend = "s3";
         // Designated initialisers have to follow the declaration order of the members. A member
         // left out here would get its initialiser, so the case names each one that its variables
         // set.
         c.Storage.S3 = {.endpoint = "https://rgw.example:7480",
                         .region = "eu-1",
                         .bucket = "cache",
                         .prefix = "ci/",
                         .accessKey = "AK",
                         .secretKey = "SK",
                         .pathStyle = false,
                         .maxBufferBytes = 1073741824};
       })},
      {"capacity limits",
       {{"STORAGE_MAX_SIZE_BYTES", "10_000_000_000"},
        {"STORAGE_MAX_UNUSED_DAYS", "30"},
        {"STORAGE_MIN_FREE_BYTES", "0x40000000"},
        {"STORAGE_RESCAN_INTERVAL_SEC", "15"}},
       with([](Config& c) {
         // The underscores in 10_000_000_000 are dropped as digit separators. The value is beyond
         // 32 bits, so it also shows that the setting is held as a 64-bit number.
         c.Storage.MaxSizeBytes = 10'000'000'000;
         c.Storage.MaxUnusedDays = 30;
         // 0x40000000 is 1073741824, the same as 1 shifted left by 30, which still fits a 32-bit
         // int.
         c.Storage.MinFreeBytes = 1 << 30;
         c.Storage.RescanIntervalSec = 15;
       })},
      {"metrics", {{"METRICS_ENABLED", "true"}, {"METRICS_TOKEN", "scrape-token"}}, with([](Config& c) {
         // Booleans accept true, 1 and False in this table, while the table of failures has yes
         // refused: text for a switch is more restricted here than in YAML 1.1.
         c.Metrics.Enabled = true;
         c.Metrics.Token = "scrape-token";
       })},
      {"metrics as a number", {{"METRICS_ENABLED", "1"}}, with([](Config& c) { c.Metrics.Enabled = true; })},
      {"read-only keys and resumable downloads",
       {{"AUTH_READ_ONLY_API_KEYS", "ci-read-only-key-000,ci-read-only-key-111"}, {"DOWNLOAD_RESUMABLE", "true"}},
       with([](Config& c) {
         // One variable carries a list of keys, split at the comma like the origins. Each key has
         // 20 characters, because read-only keys must meet the same minimum of 16 as the main one.
         c.Auth.ReadOnlyAPIKeys = {"ci-read-only-key-000", "ci-read-only-key-111"};
         c.Download.Resumable = true;
       })},
      {"metrics off", {{"METRICS_ENABLED", "False"}}, base},
      {"login failure budget", {{"AUTH_LOGIN_FAILURES_PER_MINUTE", "5"}}, with([](Config& c) {
         c.Auth.LoginFailuresPerMinute = 5;
       })},
      {"login failure brake off", {{"AUTH_LOGIN_FAILURES_PER_MINUTE", "0"}}, with([](Config& c) {
         // Zero is a valid budget and turns the brake off; only negative numbers are refused. For
         // the timeouts zero is refused as well, so the two kinds of setting must not be checked
         // by the same rule.
         c.Auth.LoginFailuresPerMinute = 0;
       })},
      {"unrelated variables ignored", {{"PORT", "1"}, {"ORIGINS", "x"}, {"server.port", "2"}}, base},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    // The file is the same each time and only the environment varies, so a difference from base
    // can come from the variables alone.
    auto cfg = Load(dir.Write("config.yaml", file), envOf(c.env));
    ASSERT_TRUE(cfg.has_value()) << cfg.error().Message();
    EXPECT_EQ(cfg->Server.Port, c.want.Server.Port);
    EXPECT_EQ(cfg->Server.ServerID, c.want.Server.ServerID);
    EXPECT_EQ(cfg->Auth.AdminUsername, c.want.Auth.AdminUsername);
    EXPECT_EQ(cfg->CORS.AllowedOrigins, c.want.CORS.AllowedOrigins);
    EXPECT_TRUE(*cfg == c.want);
  }
}

// Values of another type are converted where a meaning is plain, and the cases pin what each
// conversion gives. None of them may end in a refusal; the conversions that fail are in the table
// of failures and in the octal test below.
TEST(LoadTest, ValuesConvertLeniently) {
  struct Case {
    const char* name;
    std::string yaml;  // appended to a file that holds a valid API key
    // Filled in one case only, to show that a sign, a prefix and underscores may stand together in
    // a variable: +0x_1F_90 is read as 8080.
    Env env;
    // Text follows its prefix: 0x1F90 is 4096 + 3840 + 144 = 8080, 0o17 is 15, 0b1010 is 10, and a
    // bare leading zero means octal, so 010 is 8. A fraction is cut off and not rounded, so 9000.9
    // gives 9000, and true counts as 1. Since 8080 is also the default, the hex cases show
    // acceptance more than the value; the octal and binary ones prove the arithmetic.
    int64_t port;
    // Numbers turn into their decimal text, a large float without an exponent, so 1e21 becomes a 1
    // with 21 zeros. A boolean turns into a digit: false becomes 0 and not the word.
    std::string serverID;
    // Splitting keeps empty pieces and blanks, so the text "a,,b " gives three entries, the second
    // one empty. Empty text is the exception and gives no entry at all, not one empty entry. A
    // single number becomes a list of one, and a null inside a list becomes an empty string.
    std::vector<std::string> origins;
    // Placed last and given the default, so that only the case about blanks has to name it. Blanks
    // around a directory are kept as written; a directory made of nothing but blanks is refused
    // elsewhere.
    std::string uploadDir = "./uploads";
  } cases[] = {
      {"hex text", "server:\n  port: \"0x1F90\"\n", {}, 8080, "self-hosted", {}},
      {"plain hex", "server:\n  port: 0x1F90\n", {}, 8080, "self-hosted", {}},
      {"octal text", "server:\n  port: \"0o17\"\n", {}, 15, "self-hosted", {}},
      {"leading zero text is octal", "server:\n  port: \"010\"\n", {}, 8, "self-hosted", {}},
      {"binary text", "server:\n  port: \"0b1010\"\n", {}, 10, "self-hosted", {}},
      {"underscores", "server:\n  port: 1_000\n", {}, 1000, "self-hosted", {}},
      {"env underscores and sign", "", {{"SERVER_PORT", "+0x_1F_90"}}, 8080, "self-hosted", {}},
      {"float truncated", "server:\n  port: 9000.9\n", {}, 9000, "self-hosted", {}},
      {"bool true is 1", "server:\n  port: true\n", {}, 1, "self-hosted", {}},
      {"null falls back to the default", "server:\n  port: ~\n  server_id:\n", {}, 8080, "self-hosted", {}},
      {"int as string", "server:\n  server_id: 42\n", {}, 8080, "42", {}},
      {"float as string", "server:\n  server_id: 1.5\n", {}, 8080, "1.5", {}},
      {"large float as string", "server:\n  server_id: 1e21\n", {}, 8080, "1000000000000000000000", {}},
      {"bool as string", "server:\n  server_id: false\n", {}, 8080, "0", {}},
      {"upload dir keeps its spaces",
       "storage:\n  upload_dir: \" ./data \"\n",
       {},
       8080,
       "self-hosted",
       {},
       " ./data "},
      {"origins text splits", "cors:\n  allowed_origins: \"a,,b \"\n", {}, 8080, "self-hosted", {"a", "", "b "}},
      {"origins empty text", "cors:\n  allowed_origins: \"\"\n", {}, 8080, "self-hosted", {}},
      {"origins single value", "cors:\n  allowed_origins: 5\n", {}, 8080, "self-hosted", {"5"}},
      {"origins entries converted",
       "cors:\n  allowed_origins: [1, true, 2.5, ~]\n",
       {},
       8080,
       "self-hosted",
       {"1", "1", "2.5", ""}},
      {"origins empty map", "cors:\n  allowed_origins: {}\n", {}, 8080, "self-hosted", {}},
      {"dotted key in a nested format", "server.port: 7000\n", {}, 7000, "self-hosted", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    // The case's text comes after a complete auth section, so it has to start a section of its own
    // or be empty.
    auto cfg = Load(dir.Write("config.yaml", "auth:\n  api_key: 0123456789abcdef\n" + c.yaml), envOf(c.env));
    ASSERT_TRUE(cfg.has_value()) << cfg.error().Message();
    EXPECT_EQ(cfg->Server.Port, c.port);
    EXPECT_EQ(cfg->Server.ServerID, c.serverID);
    EXPECT_EQ(cfg->CORS.AllowedOrigins, c.origins);
    EXPECT_EQ(cfg->Storage.UploadDir, c.uploadDir);
  }
}

// Seconds and days become 64-bit nanosecond counts, byte sizes stay 64-bit counts: each
// setting's largest value that fits loads, the next is refused at start-up, in the file
// and through the environment alike.
TEST(LoadTest, NumbersAreRefusedWhereTheirArithmeticWouldOverflow) {
  using Field = int64_t (*)(const Config&);
  struct Setting {
    // The same setting under its two names: the dotted path used in the file and in messages, and
    // the variable.
    std::string key, env;
    // A plain function pointer is enough, because the lambdas in the table capture nothing. Each
    // one reads back the field that its key is meant to fill.
    Field field;
    // Held as text because 9223372036854775808, the refused byte size, is 2 to the power of 63 and
    // does not fit the signed 64-bit type that the setting has.
    std::string largest, oneMore, refusal;  // the refusal of `oneMore`
  };
  // The bound comes from nanoseconds in a signed 64-bit count, which ends at 9223372036854775807.
  // 9223372036 seconds still fit and one more does not. For days, 106751 times 86400 is 9223286400
  // seconds, which fits, while 106752 days are 9223372800 seconds, which is too much.
  const auto atMost = [](const std::string& key, const std::string& bound, const std::string& got) {
    return "invalid config: " + key + " must be at most " + bound + " (about 292 years), got " + got;
  };
  // A byte size is not multiplied, so its bound is that of the 64-bit integer itself. One more
  // already fails when the text is converted, before validation sees the record, which is why this
  // message belongs to decoding and names no maximum.
  const auto outOfRange = [](const std::string& key) {
    return "failed to unmarshal config: 1 error(s) decoding:\n\n* cannot parse '" + key +
           "' as int: strconv.ParseInt: parsing \"9223372036854775808\": value out of range";
  };
  const Setting settings[] = {
      {"server.read_header_timeout_sec", "SERVER_READ_HEADER_TIMEOUT_SEC",
       [](const Config& c) { return c.Server.ReadHeaderTimeoutSec; }, "9223372036", "9223372037",
       atMost("server.read_header_timeout_sec", "9223372036", "9223372037")},
      {"server.body_stall_timeout_sec", "SERVER_BODY_STALL_TIMEOUT_SEC",
       [](const Config& c) { return c.Server.BodyStallTimeoutSec; }, "9223372036", "9223372037",
       atMost("server.body_stall_timeout_sec", "9223372036", "9223372037")},
      {"storage.rescan_interval_sec", "STORAGE_RESCAN_INTERVAL_SEC",
       [](const Config& c) { return c.Storage.RescanIntervalSec; }, "9223372036", "9223372037",
       atMost("storage.rescan_interval_sec", "9223372036", "9223372037")},
      {"storage.max_unused_days", "STORAGE_MAX_UNUSED_DAYS", [](const Config& c) { return c.Storage.MaxUnusedDays; },
       "106751", "106752", atMost("storage.max_unused_days", "106751", "106752")},
      {"storage.min_free_bytes", "STORAGE_MIN_FREE_BYTES", [](const Config& c) { return c.Storage.MinFreeBytes; },
       "9223372036854775807", "9223372036854775808", outOfRange("storage.min_free_bytes")},
      {"storage.max_size_bytes", "STORAGE_MAX_SIZE_BYTES", [](const Config& c) { return c.Storage.MaxSizeBytes; },
       "9223372036854775807", "9223372036854775808", outOfRange("storage.max_size_bytes")},
  };
  for (const auto& setting : settings) {
    // Cuts the key at its first dot into section and field, to build a nested YAML entry. This
    // suits settings that lie directly in a section; one under storage.s3 would need another
    // level.
    const std::string section = setting.key.substr(0, setting.key.find('.'));
    const std::string field = setting.key.substr(setting.key.find('.') + 1);
    struct Case {
      std::string name;
      std::string yaml;  // appended to a file that holds a valid API key
      Env env;
      std::string want;  // the refusal; "" when `value` loads
      // Compared as text with the field that was loaded; left empty in the refused case, where
      // nothing is loaded.
      std::string value;
    } cases[] = {
        {"largest in the file", section + ":\n  " + field + ": " + setting.largest + "\n", {}, "", setting.largest},
        {"largest from the environment", "", {{setting.env, setting.largest}}, "", setting.largest},
        {"one more from the environment", "", {{setting.env, setting.oneMore}}, setting.refusal, ""},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(setting.key + ": " + c.name);
      TempDir dir;
      auto cfg = Load(dir.Write("config.yaml", "auth:\n  api_key: 0123456789abcdef\n" + c.yaml), envOf(c.env));
      if (c.want.empty()) {
        ASSERT_TRUE(cfg.has_value()) << cfg.error().Message();
        // Turned into text for the comparison, which also shows that the largest value arrives
        // digit for digit and was not passed through a double.
        EXPECT_EQ(std::to_string(setting.field(*cfg)), c.value);
      } else {
        ASSERT_FALSE(cfg.has_value());
        EXPECT_EQ(cfg.error().Message(), c.want);
      }
    }
  }
  // The file form of the first refused value, and the age that evicted every archive a
  // second after its upload.
  const std::pair<std::string, std::string> refusedInTheFile[] = {
      {"server:\n  read_header_timeout_sec: 9223372037\n",
       atMost("server.read_header_timeout_sec", "9223372036", "9223372037")},
      {"storage:\n  max_unused_days: 106752\n", atMost("storage.max_unused_days", "106751", "106752")},
      {"storage:\n  max_unused_days: 200000\n", atMost("storage.max_unused_days", "106751", "200000")},
  };
  // Goes through the file what the loop above sends through the environment. The 200000 days lie
  // far beyond the bound, which shows that the check is on size and not only on the first value
  // past the limit.
  for (const auto& [yaml, want] : refusedInTheFile) {
    SCOPED_TRACE(yaml);
    TempDir dir;
    auto cfg = Load(dir.Write("config.yaml", "auth:\n  api_key: 0123456789abcdef\n" + yaml), envOf({}));
    ASSERT_FALSE(cfg.has_value());
    EXPECT_EQ(cfg.error().Message(), want);
  }
}

// Text with a leading zero is taken as octal, so 010 became 8 in the table of conversions. 08080
// contains an 8, which is no octal digit, and is therefore refused instead of being read as the
// decimal port it resembles.
TEST(LoadTest, LeadingZeroPortTextIsRefusedAsOctal) {
  TempDir dir;
  auto cfg =
      Load(dir.Write("config.yaml", "auth:\n  api_key: 0123456789abcdef\nserver:\n  port: \"08080\"\n"), envOf({}));
  ASSERT_FALSE(cfg.has_value());
  EXPECT_EQ(cfg.error().Message(),
            "failed to unmarshal config: 1 error(s) decoding:\n\n* cannot parse 'server.port' as int: "
            "strconv.ParseInt: parsing \"08080\": invalid syntax");
}

// The one test in which Load gets no lookup function and so has to read the environment of the
// process.
TEST(LoadTest, ReadsTheProcessEnvironment) {
  TempDir dir;
  std::string path = dir.Write("config.yaml", "auth:\n  api_key: 0123456789abcdef\n");
  ::setenv("SERVER_PORT", "9123", 1);
  // The variable is removed directly after this call and before the first assertion. A failed
  // ASSERT returns from the test at once, and a SERVER_PORT left behind would reach whatever runs
  // later in the same process.
  auto cfg = Load(path);
  ::unsetenv("SERVER_PORT");
  ASSERT_TRUE(cfg.has_value()) << cfg.error().Message();
  EXPECT_EQ(cfg->Server.Port, 9123);
}

// Checks records directly, without a file or decoding in between, so a case can hold exactly the
// bytes it is about. The order is port, key, directory: the record that fails all three is refused
// for its port.
TEST(ValidateTest, ChecksInOrder) {
  struct Case {
    const char* name;
    Config cfg;
    std::string want;  // "" for success
  };
  // Sets the three fields that the cases vary. The other fields keep their initialisers, which
  // must pass validation themselves, or the valid case would fail.
  auto make = [](int64_t port, std::string key, std::string dir) {
    Config c;
    c.Server.Port = port;
    c.Auth.APIKey = std::move(key);
    c.Storage.UploadDir = std::move(dir);
    return c;
  };
  // The length of a key is counted in bytes: eight times é in UTF-8 is 16 bytes, enough to pass,
  // so that record is refused for its blank directory instead. Blanks in a key count as well. The
  // directory check treats the no-break space like a tab or a newline. Port 70000 passes, since
  // only the lower end is checked here; a number too high for TCP is refused when the server tries
  // to listen.
  Case cases[] = {
      {"valid", make(1, "0123456789abcdef", "d"), ""},
      {"port above 65535 passes", make(70000, "0123456789abcdef", "d"), ""},
      {"port first", make(0, "", ""), "invalid config: server.port must be greater than 0, got 0"},
      {"key counts bytes", make(80, "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9", " "),
       "invalid config: storage.upload_dir must not be empty"},
      {"key with spaces is not trimmed", make(80, "               x", "d"), ""},
      {"unicode blank dir", make(80, "0123456789abcdef", "\t\xC2\xA0\n"),
       "invalid config: storage.upload_dir must not be empty"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = validate(c.cfg);
    if (c.want.empty()) {
      EXPECT_TRUE(r.has_value()) << r.error().Message();
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().Message(), c.want);
    }
  }
}

}  // namespace
}  // namespace parcelry::config
