// The portal preview: the portal's real templates rendered with the stored
// settings and the query's values, scripts removed, and the fallback page
// when a template cannot be rendered.

#include "admin/customization/preview.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "admin_fixture.h"
#include "branding/branding.h"
#include "log_capture.h"
#include "served_app.h"
#include "platform/read_file.h"
#include "platform/version.h"

namespace quillet::quillet_admin {
namespace {

using PreviewTest = testing::AdminRequestTest;

// The login check comes before anything in the query counts: page choice, banner switch and title
// override each give the same 302 to /login. The missing h1 shows that no part of the portal page
// was rendered into the redirect's body.
TEST_F(PreviewTest, WithoutALoginItSendsToLoginWhateverTheQuery) {
  for (const std::string target : {"/customization/preview", "/customization/preview?page=status",
                                   "/customization/preview?nobanner=1&title=x"}) {
    const auto res = get(target, false);
    EXPECT_EQ(res.status, 302) << target;
    EXPECT_EQ(location(res), "/login") << target;
    EXPECT_FALSE(contains(res.body, "<h1>")) << target;
  }
}

// The name holds <, > and & so that the h1 check also proves the stored text is escaped on its way
// into the page.
TEST_F(PreviewTest, RendersThePortalsOwnLoginPageWithTheStoredSettings) {
  set_config("portal_business_name", "Aling <Nena> & Co");
  set_config("portal_welcome_message", "Hulog na!");
  set_config("portal_theme_color", "#123456");
  set_config("portal_bg_color", "#abcdef");
  set_config("portal_insert_coin_label", "Drop it");
  set_config("portal_coin_countdown_secs", "45");
  set_config("device_role", "vendo");
  const auto res = get("/customization/preview");
  ASSERT_EQ(res.status, 200);
  // This is a prefix check, so a charset after text/html is accepted.
  EXPECT_EQ(res.get_header_value("Content-Type").rfind("text/html", 0), 0u);
  const std::string& page = res.body;
  // For a vendo, data-sub and data-ready are empty; the server test below expects 1 in both.
  EXPECT_TRUE(contains(page, "<body data-page=\"login\" data-countdown=\"45\" data-sub=\"\" data-ready=\"\">")) << page;
  EXPECT_TRUE(contains(page, "<h1>Aling &lt;Nena&gt; &amp; Co</h1>"));
  EXPECT_TRUE(contains(page, "<p class=\"lead\">Hulog na!</p>"));
  // The accent and background come from the rows set above. No card colour was set, so #111827 is
  // that setting's default.
  EXPECT_TRUE(contains(page, ":root{--accent:#123456;--bg:#abcdef;--card:#111827;"));
  // A vendo previews its own coin slot with the sample rates.
  EXPECT_TRUE(contains(page, ">Drop it</button>"));
  EXPECT_TRUE(contains(page, "data-coins=\"1\" data-minutes=\"5\""));
  EXPECT_TRUE(contains(page, "data-coins=\"5\" data-minutes=\"30\""));
  EXPECT_TRUE(contains(page, "data-coins=\"10\" data-minutes=\"90\""));
  // The sample rates carry no validity, and the card names none.
  EXPECT_TRUE(contains(page, "<span class=\"r-price\">₱10</span><span class=\"r-main\"><span class=\"r-time\">90 min</span>"));
  EXPECT_FALSE(contains(page, " min · valid"));
  // The portal's script is gone; the rest of its head stays.
  EXPECT_FALSE(contains(page, "<script"));
  EXPECT_TRUE(contains(page, "<link rel=\"stylesheet\" href=\"/static/portal.css\">"));
  // A preview is a read and must leave no audit row.
  EXPECT_TRUE(audit_rows().empty());
}

// The same page under the other role. Both sentences are checked, the expected one present and the
// slot wording absent, so a page that showed the two together would fail.
TEST_F(PreviewTest, AServerIsPreviewedAsARemoteUnitsSegmentSeesIt) {
  set_config("device_role", "server");
  const std::string page = get("/customization/preview").body;
  EXPECT_TRUE(contains(page, "data-sub=\"1\" data-ready=\"1\"")) << page;
  EXPECT_TRUE(contains(page, "Tap the button, then drop your coins into the coin machine."));
  EXPECT_FALSE(contains(page, "drop your coins into the slot."));
}

// Each row pins one rule of the query. The page name is matched exactly, so Status gives the login
// page. An empty title falls back to the stored name, but a single space is a value and is kept.
// Values are percent-decoded and then escaped: %3Cb%3E becomes &lt;b&gt;. The countdown abc comes
// through unchanged, so the ranges that apply to stored settings do not apply here.
TEST_F(PreviewTest, PageChoiceAndOverridesTakeTheQueryAsGiven) {
  set_config("portal_business_name", "Stored Name");
  const struct {
    std::string query, expected;
  } cases[] = {
      {"page=status", "<body data-page=\"status\""},
      {"page=Status", "<body data-page=\"login\""},
      {"page=", "<body data-page=\"login\""},
      {"title=", "<h1>Stored Name</h1>"},
      {"title=%20", "<title> </title>"},
      {"title=%3Cb%3E", "<h1>&lt;b&gt;</h1>"},
      {"countdown=abc", "data-countdown=\"abc\""},
      {"accent=red", "--accent:red;"},
      {"bg=%23000000&card=%23111111&text=%23222222&cardborder=%23333333",
       "--bg:#000000;--card:#111111;--text:#222222;--line:#333333}"},
      {"welcome=Hello%20there", "<p class=\"lead\">Hello there</p>"},
      {"label=Coins%21&countdown=12", ">Coins!</button>"},
  };
  // The vendo page is the one shown above to carry the coin button, which the label row looks for.
  set_config("device_role", "vendo");
  for (const auto& c : cases) {
    const auto res = get("/customization/preview?" + c.query);
    EXPECT_EQ(res.status, 200) << c.query;
    EXPECT_TRUE(contains(res.body, c.expected)) << c.query;
  }
  // An override lasts for one request; the title rows must not have reached the store.
  EXPECT_EQ(config("portal_business_name"), "Stored Name");
}

// The test walks through three states: no banner gives the default picture, an active one replaces
// it, and a staged one hides the active one. In the table 1 is the value that switches banners
// off; true and an empty value leave them on.
TEST_F(PreviewTest, AStagedBannerWinsOverTheActiveOneUnlessTheQueryTurnsBannersOff) {
  const std::string art = "<img class=\"art\" src=\"/static/hotspot.svg\"";
  auto banner = [](const std::string& which) { return "<img class=\"banner\" src=\"/customization/banner/" + which + "\""; };
  EXPECT_TRUE(contains(get("/customization/preview").body, art));

  // The bytes are a PNG signature followed by plain text. That is enough here because the checks
  // look at the banner's URL in the page, not at a decoded picture.
  branding::save_staging("\x89PNG\r\n\x1a\nactive", "png");
  branding::confirm_staging();
  EXPECT_TRUE(contains(get("/customization/preview").body, banner("active")));

  // Staging again after the confirm leaves an active and a staged banner side by side, the state
  // in which precedence shows. The length 10 is three marker bytes, a space and the six letters of
  // "staged".
  branding::save_staging(std::string("\xff\xd8\xff staged", 10), "jpg");
  const struct {
    std::string query, expected;
  } cases[] = {
      {"", banner("staging")},
      {"?nobanner=true", banner("staging")},
      {"?nobanner=", banner("staging")},
      {"?nobanner=1", art},
      {"?page=status", banner("staging")},
  };
  for (const auto& c : cases) EXPECT_TRUE(contains(get("/customization/preview" + c.query).body, c.expected)) << c.query;
  // Finding the default picture would not rule out a banner beside it, so the URL prefix shared by
  // both kinds must be absent too.
  EXPECT_FALSE(contains(get("/customization/preview?nobanner=1").body, "/customization/banner/"));
}

// The rows fix where a match begins and ends. It ignores case, spans lines and stops at the
// nearest closing tag, or "between" would vanish as well. An element goes when it is both opened
// and closed; an unclosed one stays as text. Names that merely contain "script", such as noscript,
// are left alone. The version is filled in where the text is v?, so v1 stays.
TEST(InertPage, RemovesEachScriptElementAndFillsEveryVersionPlaceholder) {
  // The text starts at the id attribute so that it serves both the p and the b rows, and it
  // follows SBC_VERSION without an edit here.
  const std::string filled = std::string("id=\"ver\">v") + SBC_VERSION;
  const struct {
    std::string html, expected;
  } cases[] = {
      {"a<SCRIPT type=\"module\" data-x=\"1\">\nlet a = 1;\nrun(a);\n</Script>b", "ab"},
      {"a<script>one()</script>between<script src=\"/x.js\"></script>b", "abetweenb"},
      {"<script>a</script></script>", "</script>"},
      {"<script\n>x</script>y", "y"},
      {"keep<script>never closed", "keep<script>never closed"},
      {"<p>a</p><script src=x.js", "<p>a</p><script src=x.js"},
      {"<noscript>Turn it on</noscript>", "<noscript>Turn it on</noscript>"},
      {"<scripts>x</script>", "<scripts>x</script>"},
      {"<p id=\"ver\">v?</p><b id=\"ver\">v?</b>", "<p " + filled + "</p><b " + filled + "</b>"},
      {"<p id=\"ver\">v1</p>", "<p id=\"ver\">v1</p>"},
      {"<script>x</script><p id=\"ver\">v?</p>", "<p " + filled + "</p>"},
  };
  for (const auto& c : cases) EXPECT_EQ(_inert_page(c.html), c.expected) << c.html;
}

// These tests write their own templates, so one can be absent or malformed while the portal's real
// ones stay untouched.
class PortalTemplatesTest : public PreviewTest {
 protected:
  // An ofstream does not create directories, and a name such as broken/login.html needs one.
  void write(const std::string& name, const std::string& text) {
    std::filesystem::create_directories((dir_ / name).parent_path());
    std::ofstream(dir_ / name) << text;
  }
  // Building the request by hand lets customization_preview_html run with a chosen set of
  // templates. The query goes into target, while path stays bare.
  web::Request request(const std::string& query) const {
    web::Request req;
    req.method = "GET";
    req.target = "/customization/preview" + query;
    req.path = "/customization/preview";
    return req;
  }
  const std::filesystem::path dir_ = "/run/portal-templates";
};

TEST_F(PortalTemplatesTest, AMissingOrBrokenTemplateGivesTheFallbackPageAndOneLogLine) {
  // The version enters twice, through the v? placeholder and through the sbc_version variable. No
  // status.html is written, which is what makes the page=status case below fail.
  write("login.html", "<h1>{{title}}</h1><p id=\"ver\">v?</p><SCRIPT>\nx()\n</SCRIPT>v{{sbc_version}}");
  write("broken/login.html", "{{#open}}never closed");
  const web::Templates portal_env(dir_);

  EXPECT_EQ(customization_preview_html(portal_env, request("?title=Shop")),
            std::string("<h1>Shop</h1><p id=\"ver\">v") + SBC_VERSION + "</p>v" + SBC_VERSION);

  const web::Templates broken_env(dir_ / "broken");
  const struct {
    const web::Templates& env;
    std::string query;
  } cases[] = {{portal_env, "?page=status"}, {broken_env, ""}};
  for (const auto& c : cases) {
    // A new capture for each case keeps the count of one line from including the previous case's
    // warning.
    testkit::LogCapture log;
    EXPECT_EQ(customization_preview_html(c.env, request(c.query)), PREVIEW_UNAVAILABLE) << c.query;
    const auto lines = log.lines();
    ASSERT_EQ(lines.size(), 1u) << log.text();
    EXPECT_EQ(lines[0].rfind("WARNING portal preview render failed: ", 0), 0u) << lines[0];
  }
  // The comparison above would pass whatever the constant held. The size pins its text: 61
  // characters of opening tag, 20 of message and 4 of closing tag.
  EXPECT_EQ(std::string(PREVIEW_UNAVAILABLE).size(), 85u);
}

TEST(PortalServiceDir, IsThePortalsDirectoryBesideTheAdmins) {
  const struct {
    std::string admin, portal;
  } cases[] = {
      {"/opt/quillet_sbc/services/admin/templates", "/opt/quillet_sbc/services/portal"},
      {"/opt/quillet_sbc/services/admin/templates/", "/opt/quillet_sbc/services/portal"},
      {"/src/services/admin/wizard/../templates", "/src/services/portal"},
  };
  // Paths compare element by element without resolving "..", so the third row passes when
  // admin/wizard/../templates has been reduced to admin/templates before the portal's directory is
  // derived.
  for (const auto& c : cases) EXPECT_EQ(portal_service_dir(c.admin), c.portal) << c.admin;
}

TEST_F(PreviewTest, ThePortalsStylesAndPicturesAreServedBesideTheAdminsOwnFiles) {
  // Static files are served by the server itself, before any route.
  auto& admin = testing::test_admin();
  const testkit::ServedApp served(admin.app);
  auto client = served.client();
  const auto portal = portal_service_dir(admin.dirs.templates_dir);
  const struct {
    std::string name;
    std::filesystem::path file;
  } cases[] = {{"portal.css", portal / "static" / "portal.css"},
               {"hotspot.svg", portal / "static" / "hotspot.svg"},
               {"favicon.svg", admin.dirs.static_dir / "favicon.svg"}};  // the admin's own, not the portal's
  for (const auto& c : cases) {
    const auto res = client.Get("/static/" + c.name);
    // A failed request gives an empty result, which the next lines would dereference, so the test
    // stops here.
    ASSERT_TRUE(res) << c.name;
    EXPECT_EQ(res->status, 200) << c.name;
    EXPECT_EQ(res->body, read_file(c.file)) << c.name;
  }
}

}  // namespace
}  // namespace quillet::quillet_admin
