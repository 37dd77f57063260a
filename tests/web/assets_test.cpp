#include "web/assets.h"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "util/utf8.h"

namespace parcelry::web {
namespace {

// `name` is relative to web/.
std::string readSource(const std::string& name) {
  std::ifstream in(std::string(PARCELRY_SOURCE_DIR) + "/web/" + name, std::ios::binary);
  EXPECT_TRUE(in) << "cannot open web/" << name;
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

struct Asset {
  const char* file;
  std::string_view (*view)();
};

constexpr Asset kAssets[] = {
    {"login.html", LoginPage},
    {"dashboard.html", DashboardPage},
    {"docs.html", DocsPage},
    {"openapi.json", OpenAPIDocument},
    // The viewer, as npm ci installs it from web/vendor/package-lock.json.
    {"vendor/node_modules/swagger-ui-dist/swagger-ui.css", DocsViewerStyle},
    {"vendor/node_modules/swagger-ui-dist/swagger-ui-bundle.js", DocsViewerBundle},
    {"vendor/node_modules/swagger-ui-dist/swagger-ui-standalone-preset.js", DocsViewerPreset},
};

TEST(AssetsTest, EmbeddedBytesEqualTheFiles) {
  for (const auto& asset : kAssets) {
    SCOPED_TRACE(asset.file);
    std::string want = readSource(asset.file);
    ASSERT_FALSE(want.empty());
    std::string_view got = asset.view();
    EXPECT_EQ(got.size(), want.size());
    EXPECT_TRUE(got == want) << "embedded bytes differ from web/" << asset.file;
    EXPECT_TRUE(utf8::Valid(got));
  }
}

TEST(AssetsTest, PagesEndAsServed) {
  struct Case {
    const char* name;
    std::string_view page;
    std::string_view ending;
  } cases[] = {
      {"docs page ends with the closing tag and no newline", DocsPage(), "</html>"},
      {"openapi document ends with a newline", OpenAPIDocument(), "}\n"},
      {"dashboard closes its document", DashboardPage(), "</html>\n"},
      {"login page closes its document", LoginPage(), "</html>\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(c.page.ends_with(c.ending));
  }
}

TEST(AssetsTest, LoginPageHasOneMarkerOnItsOwnLine) {
  std::string_view page = LoginPage();
  auto at = page.find(kLoginErrorMarker);
  ASSERT_NE(at, std::string_view::npos);
  EXPECT_EQ(page.find(kLoginErrorMarker, at + 1), std::string_view::npos);
  EXPECT_EQ(page[at - 1], '\n');
  EXPECT_EQ(page[at + kLoginErrorMarker.size()], '\n');
  // The marker sits after the heading and before the form, where the box belongs.
  EXPECT_LT(page.find("Parcelry Service"), at);
  EXPECT_GT(page.find("<form method=\"POST\" action=\"/admin/login\">"), at);
}

// The box's text is checked where users see it (tests/browser); here, that the class
// the box carries has a rule in the page, so a renamed class cannot leave it unstyled.
TEST(AssetsTest, LoginErrorBoxIsStyledByThePage) {
  const std::string_view open = "class=\"";
  const size_t start = kLoginErrorBox.find(open);
  ASSERT_NE(start, std::string_view::npos);
  const size_t end = kLoginErrorBox.find('"', start + open.size());
  ASSERT_NE(end, std::string_view::npos);
  const std::string rule =
      "." + std::string(kLoginErrorBox.substr(start + open.size(), end - start - open.size())) + "{";
  EXPECT_TRUE(LoginPage().contains(rule)) << rule;
  EXPECT_FALSE(LoginPage().contains("<script"));
}

TEST(AssetsTest, PagesNeedNoOtherSite) {
  // Every page works offline: the documentation page's viewer is compiled in as well.
  for (const auto& served : {LoginPage(), DashboardPage(), DocsPage()}) {
    // The SVG namespace of the console's charts is a name, not a place to fetch from.
    std::string page(served);
    static constexpr std::string_view kSVGNamespace = "'http://www.w3.org/2000/svg'";
    for (size_t at; (at = page.find(kSVGNamespace)) != std::string::npos;) page.erase(at, kSVGNamespace.size());
    EXPECT_FALSE(page.contains("http://"));
    EXPECT_FALSE(page.contains("https://"));
    EXPECT_FALSE(page.contains("innerHTML"));
  }
}

TEST(AssetsTest, DocsViewerIsThePinnedPackage) {
  auto lock = nlohmann::json::parse(readSource("vendor/package-lock.json"));
  const auto& pinned = lock["packages"]["node_modules/swagger-ui-dist"];
  EXPECT_EQ(DocsViewerPackage(), "swagger-ui-dist@" + pinned["version"].get<std::string>());
  EXPECT_TRUE(pinned["integrity"].get<std::string>().starts_with("sha512-"));
  // The page names the same package and version.
  EXPECT_TRUE(DocsPage().contains(std::string(DocsViewerPackage()) + "/swagger-ui-bundle.js"));
}

}  // namespace
}  // namespace parcelry::web
