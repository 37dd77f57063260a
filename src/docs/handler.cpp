/*
 * Answers the documentation routes and, when features are on, builds the OpenAPI document that
 * describes them. RegisterRoutes chooses between the compiled-in text and the result of
 * DocumentFor once, at registration, so a request never parses or builds JSON. Both choices end in
 * serveDocument; the page and the viewer's files have writers of their own. The file routes are
 * built from ViewerBase(), and the long cache lifetime set for them relies on that path changing
 * with the viewer's version.
 */
#include "docs/handler.h"

#include <nlohmann/json.hpp>

#include "web/assets.h"

namespace parcelry::docs {

// The trailing slash matters: RegisterRoutes appends file names with nothing in between.
std::string ViewerBase() { return "/docs/vendor/" + std::string(web::DocsViewerPackage()) + "/"; }

std::string DocumentFor(const DocumentedFeatures& features) {
  if (!features.readOnlyKeys && !features.resumable) return std::string(web::OpenAPIDocument());
  // ordered_json keeps members in the order of the source text, where plain json would sort them
  // by name.
  auto doc = nlohmann::ordered_json::parse(web::OpenAPIDocument());
  // In these initializer lists, a list of pairs that each start with a string becomes an object,
  // hence the doubled braces; a single pair alone would become a two-element array.
  auto error = [](const char* description) {
    return nlohmann::ordered_json{
        {"description", description},
        {"content", {{"application/json", {{"schema", {{"$ref", "#/components/schemas/ErrorResponse"}}}}}}}};
  };
  if (features.readOnlyKeys) {
    doc["paths"]["/upload"]["post"]["responses"]["403"] =
        error("Invalid API key, or a read-only API key (auth.read_only_api_keys), which may download but not upload");
  }
  if (features.resumable) {
    auto& get = doc["paths"]["/download/{cache_key}"]["get"];
    auto header = [](const char* name, const char* description) {
      return nlohmann::ordered_json{{"name", name},
                                    {"in", "header"},
                                    {"required", false},
                                    {"description", description},
                                    {"schema", {{"type", "string"}}}};
    };
    get["parameters"].push_back(
        header("If-None-Match", "Entity tags (\"<sha256>\") of copies the client has; the current one gives 304"));
    get["parameters"].push_back(
        header("Range", "One byte range: bytes=first-last, bytes=first- or bytes=-suffix; several ranges get 200"));
    get["parameters"].push_back(header("If-Range", "Serve the range only if the archive still has this entity tag"));
    const nlohmann::ordered_json validators = {
        {"ETag",
         {{"description", "\"<sha256>\" of the archive, when its digest is stored"}, {"schema", {{"type", "string"}}}}},
        {"X-Checksum-SHA256",
         {{"description", "SHA-256 of the archive, when its digest is stored"}, {"schema", {{"type", "string"}}}}},
        {"Accept-Ranges", {{"description", "bytes"}, {"schema", {{"type", "string"}}}}}};
    auto& responses = get["responses"];
    responses["200"]["headers"] = validators;
    responses["206"] = {
        {"description", "The byte range asked for"}, {"headers", validators}, {"content", responses["200"]["content"]}};
    // Added to the 206 entry's own copy of the validators, so the 200 and 304 entries do not list
    // it.
    responses["206"]["headers"]["Content-Range"] = {{"description", "bytes first-last/size"},
                                                    {"schema", {{"type", "string"}}}};
    responses["304"] = {{"description", "Not modified: If-None-Match holds the current digest"},
                        {"headers", validators}};
    responses["416"] = error("Range not satisfiable; Content-Range: bytes */size");
    // A full copy, taken after the additions above so that it has the new parameters too.
    // ordered_json keeps members in a vector, so adding "head" beside "get" below may move them
    // and leave the reference get dangling; it must not be used after that.
    auto head = get;
    head["summary"] = "Download headers only";
    head["responses"].erase("206");
    doc["paths"]["/download/{cache_key}"]["head"] = head;
  }
  return doc.dump(2) + "\n";
}

void RegisterRoutes(const RouteRegistrar& handle, const DocumentedFeatures& features) {
  // The same test stands in DocumentFor: a new feature flag has to be added to both, or its
  // document is not built or not served.
  if (!features.readOnlyKeys && !features.resumable) {
    handle("/docs/openapi.json", serveSpec);
  } else {
    handle("/docs/openapi.json",
           [document = DocumentFor(features)](http::ResponseWriter& w, http::Request&) { serveDocument(document, w); });
  }
  handle("/docs/", serveUI);

  struct ViewerFile {
    const char* name;
    std::string_view contentType;
    std::string_view body;
  };
  const ViewerFile files[] = {
      {"swagger-ui.css", "text/css; charset=utf-8", web::DocsViewerStyle()},
      {"swagger-ui-bundle.js", "text/javascript; charset=utf-8", web::DocsViewerBundle()},
      {"swagger-ui-standalone-preset.js", "text/javascript; charset=utf-8", web::DocsViewerPreset()},
  };
  for (const auto& file : files) {
    // The entry is captured by value because the array ends with this function while the handlers
    // run later; the copy holds only pointers and lengths, not the contents.
    handle(ViewerBase() + file.name,
           [file](http::ResponseWriter& w, http::Request& r) { serveViewerFile(file.contentType, file.body, w, r); });
  }
}

void serveSpec(http::ResponseWriter& w, http::Request&) { serveDocument(web::OpenAPIDocument(), w); }

void serveDocument(std::string_view document, http::ResponseWriter& w) {
  w.header().Set("Content-Type", "application/json; charset=utf-8");
  w.header().Set("Access-Control-Allow-Origin", "*");
  w.writeHeader(200);
  // A client that has gone away (or a HEAD request, which takes no body) is no
  // failure of ours: there is nobody left to tell.
  (void)w.write(document);
}

void serveUI(http::ResponseWriter& w, http::Request&) {
  w.header().Set("Content-Type", "text/html; charset=utf-8");
  w.writeHeader(200);
  (void)w.write(web::DocsPage());
}

void serveViewerFile(std::string_view contentType, std::string_view body, http::ResponseWriter& w, http::Request&) {
  w.header().Set("Content-Type", std::string(contentType));
  // The files are far larger than what the writer holds back to compute a length, so
  // the length is stated here: the answer goes out framed by it rather than chunked.
  w.header().Set("Content-Length", std::to_string(body.size()));
  // 31536000 seconds are 365 days (365 * 86400). Contents changed under an unchanged path could go
  // unseen by browsers for that long.
  w.header().Set("Cache-Control", "public, max-age=31536000, immutable");
  w.writeHeader(200);
  (void)w.write(body);
}

}  // namespace parcelry::docs
