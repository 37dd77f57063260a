/*
 * Hands out the embedded web files as string views. Each file is a pair of symbols, a byte array
 * and its size, which view() joins without copying. The arrays are declared without a length, so
 * each accessor must pass the two symbols of the same file: a mixed pair would still compile and
 * give a view of the wrong length. The viewer's package name is a build macro instead.
 */
#include "web/assets.h"

#include <cstddef>

// Defined in the sources that cmake/embed_file.cmake generates from web/ and from
// web/vendor/node_modules/swagger-ui-dist/.
namespace parcelry::web::embedded {
// These names and their namespace must match the generated definitions, or linking fails.
extern const unsigned char login_html[];
extern const std::size_t login_html_size;
extern const unsigned char dashboard_html[];
extern const std::size_t dashboard_html_size;
extern const unsigned char docs_html[];
extern const std::size_t docs_html_size;
extern const unsigned char openapi_json[];
extern const std::size_t openapi_json_size;
extern const unsigned char swagger_ui_css[];
extern const std::size_t swagger_ui_css_size;
extern const unsigned char swagger_ui_bundle_js[];
extern const std::size_t swagger_ui_bundle_js_size;
extern const unsigned char swagger_ui_standalone_preset_js[];
extern const std::size_t swagger_ui_standalone_preset_js_size;
}  // namespace parcelry::web::embedded

namespace parcelry::web {
namespace {

// The explicit size means that the bytes need no terminator and may contain NUL.
std::string_view view(const unsigned char* bytes, std::size_t size) {
  return {reinterpret_cast<const char*>(bytes), size};
}

}  // namespace

std::string_view LoginPage() { return view(embedded::login_html, embedded::login_html_size); }

std::string_view DashboardPage() { return view(embedded::dashboard_html, embedded::dashboard_html_size); }

std::string_view DocsPage() { return view(embedded::docs_html, embedded::docs_html_size); }

std::string_view OpenAPIDocument() { return view(embedded::openapi_json, embedded::openapi_json_size); }

// src/CMakeLists.txt reads the version from web/vendor/package-lock.json.
std::string_view DocsViewerPackage() { return PARCELRY_DOCS_VIEWER; }

std::string_view DocsViewerStyle() { return view(embedded::swagger_ui_css, embedded::swagger_ui_css_size); }

std::string_view DocsViewerBundle() {
  return view(embedded::swagger_ui_bundle_js, embedded::swagger_ui_bundle_js_size);
}

std::string_view DocsViewerPreset() {
  return view(embedded::swagger_ui_standalone_preset_js, embedded::swagger_ui_standalone_preset_js_size);
}

}  // namespace parcelry::web
