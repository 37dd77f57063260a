/*
 * Runs GenerateCredentials on real files in a fresh temporary directory and compares the rewritten
 * YAML with text built from the returned credentials, since these are random. The fixture makes
 * and removes the directory for each test, and its directory listing shows whether a temporary
 * file was left beside the config. The cases cover the layout of the rewritten file, strings that
 * look like other types, file mode and symbolic links, and failures that must keep the old
 * content. The last test checks randomHex by itself.
 */
#include "admin/credentials.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <regex>
#include <set>
#include <sstream>

#include "admin/yamldoc.h"
#include "support/file_size_limit.h"

namespace parcelry::admin {
namespace {

class CredentialsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the generated name over the X's, so this has to be a writable array and is
    // copied to dir_ afterwards.
    char tmpl[] = "/tmp/credentials-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    // The overload with an error code does not throw on a file system error, so a failed cleanup
    // cannot fail the test.
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  std::string path(const std::string& name) const { return dir_ + "/" + name; }

  // The temporary stream is closed at the end of its statement, so the content is on file before
  // chmod. The explicit chmod makes the mode exact, whatever the umask did at creation.
  void writeFile(const std::string& p, const std::string& content, mode_t mode = 0644) {
    std::ofstream(p, std::ios::binary) << content;
    ASSERT_EQ(::chmod(p.c_str(), mode), 0);
  }

  static std::string readFile(const std::string& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  // A set makes the result independent of the order in which readdir returns the entries.
  std::set<std::string> listDir() const {
    std::set<std::string> names;
    DIR* d = ::opendir(dir_.c_str());
    while (dirent* e = ::readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") names.insert(n);
    }
    ::closedir(d);
    return names;
  }

  std::string dir_;
};

// How the writer puts a string value after "key:".
std::string scalarText(const std::string& s) {
  auto out = MarshalYAML(YamlValue::Mapping({{YamlValue::String("k"), YamlValue::String(s)}}));
  // The marshalled text is "k: ", the value and a newline. For abc that is 7 bytes, and substr(3,
  // 3) leaves abc; quotes, if the writer added any, stay in.
  return out->substr(3, out->size() - 4);
}

// Follows the writer's sorted key order, with admin_password before admin_username. `more`
// continues the text, so it may hold further keys of auth, indented by four spaces, or the
// sections that sort after auth.
std::string authBlock(const Credentials& c, const std::string& more = "") {
  return "auth:\n    admin_password: " + scalarText(c.password) + "\n    admin_username: " + scalarText(c.username) +
         "\n" + more;
}

TEST_F(CredentialsTest, RewritesTheFile) {
  struct Case {
    const char* name;
    std::string input;
    // A function, because the expected text depends on credentials that exist only after the call.
    std::function<std::string(const Credentials&)> want;
  } cases[] = {
      {"api_key kept", "auth:\n  api_key: secret-key\n",
       [](const Credentials& c) { return authBlock(c, "    api_key: secret-key\n"); }},
      {"auth section added, others unchanged",
       "server:\n  port: 8080\n  server_id: \"007\"\nstorage:\n  upload_dir: ./uploads\n",
       [](const Credentials& c) {
         return authBlock(c) + "server:\n    port: 8080\n    server_id: \"007\"\nstorage:\n    upload_dir: ./uploads\n";
       }},
      {"both replaced when one is set", "auth:\n  admin_username: alice\n  admin_password: \"\"\n",
       [](const Credentials& c) { return authBlock(c); }},
      {"empty file", "", [](const Credentials& c) { return authBlock(c); }},
      {"blank file", "\n\n   \n", [](const Credentials& c) { return authBlock(c); }},
      {"comments dropped, keys sorted, four-space indent",
       "# parcelry\nstorage:\n  upload_dir: /srv/up   # where archives live\n\nlog:\n  level: info\n"
       "cors:\n  allowed_origins:\n  - https://a.example\nauth:\n  api_key: k # key\n",
       [](const Credentials& c) {
         return authBlock(c, "    api_key: k\n") +
                "cors:\n    allowed_origins:\n        - https://a.example\nlog:\n    level: info\n"
                "storage:\n    upload_dir: /srv/up\n";
       }},
      {"auth that is not a mapping is replaced", "auth: oops\nlog:\n  level: debug\n",
       [](const Credentials& c) { return authBlock(c, "log:\n    level: debug\n"); }},
      {"auth with a non-string key is replaced", "auth:\n  1: one\n  api_key: k\n",
       [](const Credentials& c) { return authBlock(c); }},
      {"second document dropped", "log:\n  level: warn\n---\nserver:\n  port: 1\n",
       [](const Credentials& c) { return authBlock(c, "log:\n    level: warn\n"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string file = path("config.yaml");
    // The cases share one path; opening the stream truncates the file, so nothing of the previous
    // case remains.
    writeFile(file, c.input);
    auto creds = GenerateCredentials(file);
    ASSERT_TRUE(creds.has_value()) << creds.error().Message();
    EXPECT_EQ(readFile(file), c.want(*creds));
    EXPECT_EQ(listDir(), std::set<std::string>{"config.yaml"});
  }
}

// The second call runs on the output of the first, so it also shows that an existing pair is
// replaced and not kept.
TEST_F(CredentialsTest, GeneratedValuesAreFreshLowerCaseHex) {
  std::string file = path("config.yaml");
  writeFile(file, "");
  auto first = GenerateCredentials(file);
  auto second = GenerateCredentials(file);
  ASSERT_TRUE(first.has_value());
  ASSERT_TRUE(second.has_value());
  for (const auto& c : {*first, *second}) {
    EXPECT_TRUE(std::regex_match(c.username, std::regex("admin-[0-9a-f]{8}"))) << c.username;
    EXPECT_TRUE(std::regex_match(c.password, std::regex("[0-9a-f]{24}"))) << c.password;
  }
  EXPECT_NE(first->username, second->username);
  EXPECT_NE(first->password, second->password);

  // The file holds the second pair, as strings.
  YAML::Node node = YAML::LoadFile(file);
  EXPECT_EQ(node["auth"]["admin_username"].Scalar(), second->username);
  EXPECT_EQ(node["auth"]["admin_password"].Scalar(), second->password);
}

// Each quoted value here would be read as a number, boolean, null or YAML syntax if it lost its
// quotes, except "-x". The plain values after them must stay plain in turn.
TEST_F(CredentialsTest, AmbiguousStringsStayStrings) {
  std::string file = path("config.yaml");
  writeFile(file, "auth:\n  api_key: \"123456789012345678901234\"\nserver:\n  server_id: 'true'\n  port: 8080\n"
                  "  tags: [\"1e5\", \"null\", \"~\", \"0x1F\", \"0o17\", \".inf\", \"-x\", \"- x\", \": x\", \"#x\", "
                  "\" pad \", \"\", \"yes\"]\n  ratio: 0.5\n  whole: 2.0\n  debug: false\n  nothing: null\n");
  auto creds = GenerateCredentials(file);
  ASSERT_TRUE(creds.has_value()) << creds.error().Message();
  std::string text = readFile(file);
  YAML::Node node = YAML::Load(text);
  auto isString = [&](const YAML::Node& n, const std::string& want) {
    // yaml-cpp reports the tag "!" for a quoted scalar and "?" for a plain one, which tells the
    // string "true" from the boolean.
    return n.IsScalar() && n.Scalar() == want && n.Tag() == "!";  // quoted, so never typed
  };
  EXPECT_TRUE(isString(node["auth"]["api_key"], "123456789012345678901234")) << text;
  EXPECT_TRUE(isString(node["server"]["server_id"], "true")) << text;
  std::vector<std::string> tags = {"1e5", "null", "~",  "0x1F",  "0o17", ".inf", "-x",
                                   "- x", ": x",  "#x", " pad ", "",     "yes"};
  ASSERT_EQ(node["server"]["tags"].size(), tags.size()) << text;
  for (size_t i = 0; i < tags.size(); ++i) {
    const YAML::Node& tag = node["server"]["tags"][i];
    EXPECT_EQ(tag.Scalar(), tags[i]) << text;
    // "-x" needs no quotes; every other one does.
    if (tags[i] != "-x") {
      EXPECT_EQ(tag.Tag(), "!") << tags[i] << "\n" << text;
    }
  }
  EXPECT_EQ(node["server"]["port"].Tag(), "?");
  EXPECT_EQ(node["server"]["port"].as<int>(), 8080);
  EXPECT_EQ(node["server"]["ratio"].as<double>(), 0.5);
  // Compared as text, because as numbers 2.0 and 2 are equal and a lost decimal point would go
  // unnoticed.
  EXPECT_EQ(node["server"]["whole"].Scalar(), "2.0");
  EXPECT_EQ(node["server"]["debug"].as<bool>(), false);
  EXPECT_TRUE(node["server"]["nothing"].IsNull());

  // Parsing the rewritten file gives back the original tree plus the credentials.
  auto back = ParseConfigDocument(text);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->Find("auth")->Find("admin_password")->stringValue(), creds->password);
}

// The input is parsed as YAML, which accepts this JSON, and the output is block-style YAML despite
// the file's extension.
TEST_F(CredentialsTest, JsonNamedFileIsRewrittenAsYaml) {
  std::string file = path("config.json");
  writeFile(file, "{\"server\": {\"port\": 9090}, \"auth\": {\"api_key\": \"k\"}}\n");
  auto creds = GenerateCredentials(file);
  ASSERT_TRUE(creds.has_value()) << creds.error().Message();
  EXPECT_EQ(readFile(file), authBlock(*creds, "    api_key: k\n") + "server:\n    port: 9090\n");
  EXPECT_EQ(listDir(), std::set<std::string>{"config.json"});
}

TEST_F(CredentialsTest, FileModeIsKept) {
  std::string file = path("config.yaml");
  writeFile(file, "auth:\n  api_key: k\n", 0640);
  ASSERT_TRUE(GenerateCredentials(file).has_value());
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also carries and keeps the permission, set-id
  // and sticky bits.
  EXPECT_EQ(st.st_mode & 07777, 0640u);
}

TEST_F(CredentialsTest, SymbolicLinkIsKeptAndItsTargetRewritten) {
  std::string target = path("real.yaml");
  std::string link = path("config.yaml");
  writeFile(target, "log:\n  level: info\n", 0600);
  // The link's target is relative, so it is resolved from the link's own directory and not from
  // the working directory of the test.
  ASSERT_EQ(::symlink("real.yaml", link.c_str()), 0);
  auto creds = GenerateCredentials(link);
  ASSERT_TRUE(creds.has_value()) << creds.error().Message();
  struct stat st {};
  // lstat describes the link itself; stat would follow it and report a regular file even if the
  // link were intact.
  ASSERT_EQ(::lstat(link.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(readFile(target), authBlock(*creds, "log:\n    level: info\n"));
  EXPECT_EQ(listDir(), (std::set<std::string>{"config.yaml", "real.yaml"}));
}

// Each case fails while reading or parsing. The file must keep its bytes, and where there was no
// file, none may be created.
TEST_F(CredentialsTest, FailuresLeaveTheFileUntouched) {
  struct Case {
    const char* name;
    std::string content;  // empty name: the file is not created
    bool create;
    std::string wantPrefix;
  } cases[] = {
      {"missing file", "", false,
       "failed to read config file: open " + path("config.yaml") + ": no such file or directory"},
      {"top-level sequence", "- a\n- b\n", true,
       "failed to parse config file: yaml: unmarshal errors:\n  line 1: cannot unmarshal !!seq"},
      {"top-level scalar", "just text\n", true, "failed to parse config file: yaml: unmarshal errors:"},
      {"syntax error", "auth: [unclosed\n", true, "failed to parse config file: yaml: line "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string file = path("config.yaml");
    ::unlink(file.c_str());
    if (c.create) writeFile(file, c.content);
    auto creds = GenerateCredentials(file);
    ASSERT_FALSE(creds.has_value());
    // Compared as a prefix, so the parser's wording after it is left open.
    EXPECT_TRUE(creds.error().Message().starts_with(c.wantPrefix)) << creds.error().Message();
    if (c.create) {
      EXPECT_EQ(readFile(file), c.content);
      EXPECT_EQ(listDir(), std::set<std::string>{"config.yaml"});
    } else {
      EXPECT_TRUE(listDir().empty());
    }
  }
}

TEST_F(CredentialsTest, FailedWriteKeepsTheOldContentAndRemovesTheTemporaryFile) {
  std::string file = path("config.yaml");
  std::string original = "auth:\n  api_key: a-key-long-enough-to-exceed-the-limit\n";
  writeFile(file, original);
  // Writes past 16 bytes fail with EFBIG.
  std::optional<testing::FileSizeLimit> limit(std::in_place, 16);
  ASSERT_TRUE(limit->set());
  auto creds = GenerateCredentials(file);
  limit.reset();

  ASSERT_FALSE(creds.has_value());
  EXPECT_TRUE(creds.error().Message().starts_with("failed to write config file: write ")) << creds.error().Message();
  EXPECT_EQ(ErrnoOf(creds.error()), EFBIG);
  // The old content survives because the failed write went to a temporary file, which the
  // directory listing shows to be gone.
  EXPECT_EQ(readFile(file), original);
  EXPECT_EQ(listDir(), std::set<std::string>{"config.yaml"});
}

// The argument counts bytes, and each byte gives two digits: 4 gives 8 digits and 12 gives 24, the
// lengths of the generated user name's suffix and password. Zero gives an empty string, not an
// error.
TEST(RandomHexTest, LengthAndAlphabet) {
  for (size_t n : {0u, 1u, 4u, 12u, 16u, 300u}) {
    auto hex = randomHex(n);
    ASSERT_TRUE(hex.has_value());
    EXPECT_EQ(hex->size(), 2 * n);
    EXPECT_EQ(hex->find_first_not_of("0123456789abcdef"), std::string::npos);
  }
}

}  // namespace
}  // namespace parcelry::admin
