#include "web/assets.h"

#include <cstddef>

// Defined in the sources that cmake/embed_file.cmake generates from web/.
namespace parcelry::web::embedded {
extern const unsigned char login_html[];
extern const std::size_t login_html_size;
extern const unsigned char dashboard_html[];
extern const std::size_t dashboard_html_size;
extern const unsigned char docs_html[];
extern const std::size_t docs_html_size;
extern const unsigned char openapi_json[];
extern const std::size_t openapi_json_size;
}  // namespace parcelry::web::embedded

namespace parcelry::web {
namespace {

std::string_view view(const unsigned char* bytes, std::size_t size) {
  return {reinterpret_cast<const char*>(bytes), size};
}

}  // namespace

std::string_view LoginPage() { return view(embedded::login_html, embedded::login_html_size); }

std::string_view DashboardPage() {
  return view(embedded::dashboard_html, embedded::dashboard_html_size);
}

std::string_view DocsPage() { return view(embedded::docs_html, embedded::docs_html_size); }

std::string_view OpenAPIDocument() {
  return view(embedded::openapi_json, embedded::openapi_json_size);
}

}  // namespace parcelry::web
