// Structural checks of the OpenAPI document: it parses, names what the public API
// offers, and every reference, tag and security requirement points at something defined.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "web/assets.h"

namespace parcelry::web {
namespace {

using nlohmann::ordered_json;

// Returns a fresh copy on each call. With exceptions off, a syntax error gives a discarded value
// that the check reports as a failure; the check does not stop the test, so the caller still
// receives that value.
ordered_json document() {
  auto doc = ordered_json::parse(OpenAPIDocument(), nullptr, /*allow_exceptions=*/false);
  EXPECT_FALSE(doc.is_discarded()) << "the document is not JSON";
  return doc;
}

// ordered_json iterates in the order of the document, so comparing this list checks the order of
// the members as well as their names. Plain nlohmann::json would return them sorted.
std::vector<std::string> keys(const ordered_json& object) {
  std::vector<std::string> out;
  for (const auto& [key, _] : object.items()) out.push_back(key);
  return out;
}

// Every "$ref" anywhere below `node`, with the JSON pointer of where it was found.
void collectRefs(const ordered_json& node, const std::string& where,
                 std::vector<std::pair<std::string, std::string>>& out) {
  // Strings, numbers, booleans and nulls match neither branch, which ends the recursion.
  if (node.is_object()) {
    for (const auto& [key, value] : node.items()) {
      if (key == "$ref") out.emplace_back(where, value.get<std::string>());
      // Keys are appended unescaped, so "/upload" below "/paths" gives "/paths//upload". The
      // result only labels failures and is never used for a lookup.
      collectRefs(value, where + "/" + key, out);
    }
  } else if (node.is_array()) {
    for (size_t i = 0; i < node.size(); i++) collectRefs(node[i], where + "/" + std::to_string(i), out);
  }
}

TEST(OpenAPITest, TopLevelMembersInOrder) {
  auto doc = document();
  // The list is exact: a new, missing or moved top-level member fails here.
  EXPECT_EQ(keys(doc), (std::vector<std::string>{"openapi", "info", "servers", "tags", "components", "paths"}));
  EXPECT_EQ(doc["openapi"], "3.0.3");
  EXPECT_EQ(doc["info"]["title"], "User Parcelry Service API");
  EXPECT_EQ(doc["info"]["version"], "1.0.1");
  EXPECT_EQ(doc["info"]["description"],
            "Self-hosted ZIP upload/download service. Public APIs use X-API-Key authentication. Files are "
            "always stored on the local server under storage.upload_dir. This build exposes only upload, "
            "download, admin, and Swagger documentation.");
  EXPECT_EQ(doc["servers"], ordered_json::parse(R"([{"url":"/","description":"Current server"}])"));
  // The expected text is parsed before comparing, so line breaks in the raw string do not count,
  // while the order of tags and of their members does.
  EXPECT_EQ(doc["tags"], ordered_json::parse(R"([{"name":"Files","description":"Upload and download ZIP files"},
      {"name":"System","description":"Health and admin endpoints"}])"));
  EXPECT_EQ(doc["components"]["securitySchemes"],
            ordered_json::parse(R"({"ApiKeyAuth":{"type":"apiKey","in":"header","name":"X-API-Key"}})"));
}

TEST(OpenAPITest, SchemasListTheirProperties) {
  // auto makes a copy here, which is needed because document() returns a temporary. A reference
  // would dangle once this statement ends.
  auto schemas = document()["components"]["schemas"];
  EXPECT_EQ(keys(schemas), (std::vector<std::string>{"ErrorResponse", "UploadResponse", "HealthResponse"}));
  struct Case {
    const char* name;
    const char* want;
  } cases[] = {
      {"ErrorResponse", R"({"type":"object","properties":{"error":{"type":"string"},"request_id":{"type":"string"}}})"},
      {"UploadResponse", R"({"type":"object","properties":{
          "cache_key":{"type":"string","example":"abcdef1234567890"},
          "object_path":{"type":"string","example":"abcdef1234567890.zip"},
          "size_bytes":{"type":"integer","example":123456},
          "sha256":{"type":"string"},
          "updated_at":{"type":"string","format":"date-time"}}})"},
      {"HealthResponse", R"({"type":"object","properties":{
          "status":{"type":"string","example":"ok"},"uptime_sec":{"type":"integer"},
          "os":{"type":"string"},"disk":{"type":"object"},"upload_dir":{"type":"object"}}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each schema is compared whole, so an added property, a changed example or a different type
    // fails just as a missing property does.
    auto want = ordered_json::parse(c.want);
    EXPECT_EQ(schemas[c.name], want);  // ordered_json compares member order too
    EXPECT_FALSE(schemas[c.name].contains("required"));
  }
}

TEST(OpenAPITest, OperationsOnlyThePublicAPI) {
  auto paths = document()["paths"];
  // Adding a path to the document means extending both this list and the table below, since the
  // loop visits only the paths in the table.
  EXPECT_EQ(keys(paths), (std::vector<std::string>{"/upload", "/download/{cache_key}", "/health"}));
  struct Case {
    const char* path;
    const char* method;
    const char* tag;
    const char* summary;
    bool secured;
    std::vector<std::string> statuses;
  } cases[] = {
      {"/upload", "post", "Files", "Upload ZIP", true, {"200", "400", "401", "403"}},
      {"/download/{cache_key}", "get", "Files", "Download ZIP", true, {"200", "404"}},
      {"/health", "get", "System", "Health check", false, {"200"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // Requires exactly one method per path. It has to stop the test on a mismatch, because the
    // next line would otherwise insert a null for the missing method and the later checks would
    // run on that.
    ASSERT_EQ(keys(paths[c.path]), std::vector<std::string>{c.method});
    const auto& op = paths[c.path][c.method];
    EXPECT_EQ(op["tags"], ordered_json::array({c.tag}));
    EXPECT_EQ(op["summary"], c.summary);
    // An open operation is expected to carry an explicit empty array: /health must have
    // "security": [].
    EXPECT_EQ(op["security"], c.secured ? ordered_json::parse(R"([{"ApiKeyAuth":[]}])") : ordered_json::array());
    // Statuses are compared in document order, so "200" has to come before the error answers.
    EXPECT_EQ(keys(op["responses"]), c.statuses);
    for (const auto& [status, response] : op["responses"].items()) {
      SCOPED_TRACE(status);
      // response is const here, and nlohmann's operator[] on a const object requires the key to
      // exist, so this check must stop the test before the description is read.
      ASSERT_TRUE(response.contains("description"));
      EXPECT_FALSE(response["description"].get<std::string>().empty());
      ASSERT_TRUE(response.contains("content"));
    }
  }
}

TEST(OpenAPITest, InputsAndResponseBodies) {
  auto paths = document()["paths"];
  const auto& upload = paths["/upload"]["post"];
  // The whole body is compared, which fixes multipart/form-data as the only content type and both
  // "file" and "cache_key" as required.
  EXPECT_EQ(upload["requestBody"], ordered_json::parse(R"({"required":true,"content":{"multipart/form-data":{
      "schema":{"type":"object","required":["file","cache_key"],"properties":{
        "file":{"type":"string","format":"binary"},
        "cache_key":{"type":"string","example":"abcdef1234567890"}}}}}})"));
  // Only the text of the reference is compared here; EveryReferenceTagAndSchemeResolves checks
  // that its target exists.
  EXPECT_EQ(upload["responses"]["200"]["content"]["application/json"]["schema"]["$ref"],
            "#/components/schemas/UploadResponse");
  EXPECT_EQ(upload["responses"]["401"]["description"], "Missing API key");
  EXPECT_EQ(upload["responses"]["403"]["description"], "Invalid API key");

  const auto& download = paths["/download/{cache_key}"]["get"];
  EXPECT_EQ(download["parameters"],
            ordered_json::parse(R"([{"name":"cache_key","in":"path","required":true,"schema":{"type":"string"}}])"));
  // The ZIP answer describes its schema inline as binary, so it adds nothing to the references
  // counted in the next test.
  EXPECT_EQ(download["responses"]["200"], ordered_json::parse(R"({"description":"ZIP stream","content":{
      "application/octet-stream":{"schema":{"type":"string","format":"binary"}}}})"));
  EXPECT_EQ(paths["/health"]["get"]["responses"]["200"]["content"]["application/json"]["schema"]["$ref"],
            "#/components/schemas/HealthResponse");
  EXPECT_FALSE(paths["/health"]["get"].contains("requestBody"));
  EXPECT_FALSE(paths["/health"]["get"].contains("parameters"));
}

TEST(OpenAPITest, EveryReferenceTagAndSchemeResolves) {
  auto doc = document();
  std::vector<std::pair<std::string, std::string>> refs;
  collectRefs(doc, "", refs);
  // The exact count also keeps the loop below from passing on an empty list, should collectRefs
  // find nothing. A new "$ref" in the document means raising it.
  EXPECT_EQ(refs.size(), 6u);  // four upload answers, the download 404, the health 200
  for (const auto& [where, ref] : refs) {
    SCOPED_TRACE(where + " -> " + ref);
    // Checked first because json_pointer throws on non-empty text that does not begin with a
    // slash.
    ASSERT_TRUE(ref.starts_with("#/"));
    // Dropping the "#" turns "#/components/schemas/UploadResponse" into
    // "/components/schemas/UploadResponse", the form json_pointer takes.
    EXPECT_TRUE(doc.contains(ordered_json::json_pointer(ref.substr(1))));
  }
  // Operations refer to tags by name alone, so the declared names are gathered before the
  // operations are walked.
  std::vector<std::string> tags;
  for (const auto& tag : doc["tags"]) tags.push_back(tag["name"]);
  for (const auto& [path, item] : doc["paths"].items()) {
    for (const auto& [method, op] : item.items()) {
      SCOPED_TRACE(path + " " + method);
      for (const auto& tag : op["tags"]) EXPECT_NE(std::find(tags.begin(), tags.end(), tag), tags.end());
      // An empty security array, as on /health, runs this loop zero times and passes.
      for (const auto& requirement : op["security"])
        for (const auto& [scheme, _] : requirement.items())
          EXPECT_TRUE(doc["components"]["securitySchemes"].contains(scheme));
    }
  }
}

// Works on the raw text, because parsing drops the whitespace and the other tests cannot notice a
// change of layout.
TEST(OpenAPITest, PrettyPrintedWithTwoSpaces) {
  std::string_view text = OpenAPIDocument();
  // The prefix reaches two levels deep: two spaces before "openapi" and four before "title".
  EXPECT_TRUE(text.starts_with("{\n  \"openapi\": \"3.0.3\",\n  \"info\": {\n    \"title\""));
  EXPECT_FALSE(text.contains('\t'));
  EXPECT_FALSE(text.contains("\r"));
  EXPECT_FALSE(text.contains(" \n"));  // no trailing blanks
  // The last brace stands at the start of its line and is followed by exactly one newline; an
  // extra blank line at the end would fail.
  EXPECT_TRUE(text.ends_with("\n}\n"));
}

}  // namespace
}  // namespace parcelry::web
