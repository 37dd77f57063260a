// The files of web/ (the login page, the dashboard page, the documentation page and
// the OpenAPI document), compiled into the program byte for byte at build time, so the
// binary serves them without reading the disk. Each accessor returns a view of static,
// immutable storage that lives as long as the process; safe from any thread.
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

// The place of the error box in the login page.
inline constexpr std::string_view kLoginErrorMarker = "<!--ERROR-->";
// The box shown after a failed login; styled by the page's "error-box" class.
inline constexpr std::string_view kLoginErrorBox =
    "<div class=\"error-box\"><span>⚠️</span> 用户名或密码错误</div>";

}  // namespace parcelry::web
