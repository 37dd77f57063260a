// The files of web/ (the login page, the dashboard page, the documentation page, the
// OpenAPI document and the documentation page's viewer from web/vendor), compiled into
// the program byte for byte at build time, so the binary serves them without reading
// the disk. Each accessor returns a view of static, immutable storage that lives as
// long as the process; safe from any thread.
#pragma once

#include <string_view>

namespace parcelry::web {

// web/login.html: the admin login form. It holds kLoginErrorMarker once, on a line
// of its own, where the login handler inserts kLoginErrorBox or nothing.
std::string_view LoginPage();
// web/dashboard.html: the admin console page, served unchanged.
std::string_view DashboardPage();
// web/docs.html: the page that renders the OpenAPI document in the browser.
std::string_view DocsPage();
// web/openapi.json: the OpenAPI 3.0.3 document of the public API.
std::string_view OpenAPIDocument();

// The viewer that the documentation page loads, as "package@version": the npm package
// swagger-ui-dist at the version web/vendor/package-lock.json pins
// ("swagger-ui-dist@5.17.14").
std::string_view DocsViewerPackage();
// Its files, from web/vendor/node_modules/swagger-ui-dist/ (installed by npm ci):
// swagger-ui.css, swagger-ui-bundle.js and swagger-ui-standalone-preset.js.
std::string_view DocsViewerStyle();
std::string_view DocsViewerBundle();
std::string_view DocsViewerPreset();

// The place of the error box in the login page.
inline constexpr std::string_view kLoginErrorMarker = "<!--ERROR-->";
// The box shown after a failed login; styled by the page's "error-box" class.
inline constexpr std::string_view kLoginErrorBox = "<div class=\"error-box\"><span>⚠️</span> 用户名或密码错误</div>";

}  // namespace parcelry::web
