// The banner routes over real multipart uploads: what the upload accepts
// and refuses, the two slots served back, confirm, cancel and delete, and
// the audit rows each leaves.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "admin/customization/customization.h"
#include "admin/customization/upload_test.h"
#include "branding/branding.h"
#include "log_capture.h"

namespace quillet::quillet_admin {
namespace {

namespace fs = std::filesystem;
using BannerRoutes = testing::UploadTest;

constexpr const char* UPLOAD = "/customization/banner/upload";

// Joins status and body so that one comparison covers both. A request that got no response becomes
// "no answer" and fails the comparison instead of dereferencing an empty result.
std::string answer(const httplib::Result& res) {
  return res ? std::to_string(res->status) + " " + res->body : "no answer";
}

// Several rows break more than one check at once, which pins the order: big.gif is too large and
// wrongly named, and must be refused for its size.
TEST_F(BannerRoutes, UploadChecksSizeThenNameThenContent) {
  const std::string png = fixture("banner-5x3.png");
  const std::string jpg = fixture("banner-5x3.jpg");
  // Trailing bytes after a PNG's end are never read by a viewer.
  const std::string png_at_limit = png + std::string(MAX_BANNER_BYTES - png.size(), '\0');
  // In a PNG the 8-byte signature, 4-byte chunk length and "IHDR" come first, so bytes 16 to 19
  // are the width. Zeroing them keeps the signature and the length of the file but gives a picture
  // of width 0.
  const std::string broken_ihdr = png.substr(0, 16) + std::string(4, '\0') + png.substr(20);
  const std::string too_large = R"({"ok":false,"error":"Image is too large (max 1024 KB)."})";
  const std::string bad_name = R"({"ok":false,"error":"Use a PNG or JPG image."})";
  const std::string bad_content = R"({"ok":false,"error":"That does not look like a valid PNG/JPG."})";
  const struct {
    // The staged column is the type expected in the slot afterwards; empty marks a refused upload.
    // For logo.jpg with PNG bytes it is png, since content outranks the name.
    std::string filename, content, answer, staged;
  } cases[] = {
      {"banner.png", png, R"(200 {"ok":true})", "png"},
      {"Photo.JPEG", jpg, R"(200 {"ok":true})", "jpg"},
      {"logo.jpg", png, R"(200 {"ok":true})", "png"},
      {"limit.png", png_at_limit, R"(200 {"ok":true})", "png"},
      {"big.png", png_at_limit + "x", "400 " + too_large, ""},
      {"big.gif", png_at_limit + "x", "400 " + too_large, ""},
      {"logo.gif", png, "400 " + bad_name, ""},
      {"logo", jpg, "400 " + bad_name, ""},
      {"logo.png", "just text", "400 " + bad_content, ""},
      {"logo.png", "GIF89a\x05\0\x03\0\x80\0\0", "400 " + bad_content, ""},
      {"logo.png", "", "400 " + bad_content, ""},
      {"logo.png", broken_ihdr, "400 " + bad_content, ""},
      {"", png, R"(400 {"ok":false,"error":"No file selected."})", ""},
  };
  std::vector<std::string> audits;
  for (const auto& c : cases) {
    // Empties the slot so that staged_files() reflects this row alone. It calls the library, not
    // the cancel route, so no audit row is added to the ones counted below.
    branding::delete_staging();
    testkit::LogCapture log;
    EXPECT_EQ(answer(send_file(UPLOAD, "banner", c.filename, c.content)), c.answer) << c.filename;
    EXPECT_EQ(staged_files(), c.staged) << c.filename;
    // A refusal is the uploader's mistake, not the box's, so it must not log a warning or an
    // error. The continue also keeps refused rows out of the expected audits.
    if (c.staged.empty()) {
      EXPECT_FALSE(log.contains("WARNING") || log.contains("ERROR")) << log.text();
      continue;
    }
    // The bytes are stored exactly as sent, padding included; nothing is re-encoded.
    EXPECT_EQ(read_file(*branding::active_staging_path()), c.content) << c.filename;
    audits.push_back("customization.banner_stage branding NULL {\"size_bytes\": " + std::to_string(c.content.size()) +
                     ", \"ext\": \"" + c.staged + "\"}");
  }
  // Compared once after the loop, so this proves both that accepted uploads are audited in order
  // and that refused ones leave no row.
  EXPECT_EQ(audit_rows(), audits);
  // No upload in the table, accepted or not, may reach the live slot.
  EXPECT_EQ(live_files(), "");

  // Without the file part the request never reaches the route.
  const auto no_part = send(UPLOAD, {{"note", {}, "x"}});
  ASSERT_TRUE(no_part);
  EXPECT_EQ(no_part->status, 422);
}

// One long story over both slots: each block starts from the files the previous one left, so the
// steps cannot be reordered. The audit rows of the whole story are compared at the end.
TEST_F(BannerRoutes, StagingNeverTouchesTheLiveBannerUntilConfirmed) {
  const std::string png = fixture("banner-5x3.png");
  const std::string jpg = fixture("banner-5x3.jpg");
  // Puts a JPEG live first, so that the PNG staged later differs from it in type and bytes and the
  // two slots cannot be mistaken for each other.
  ASSERT_EQ(answer(send_file(UPLOAD, "banner", "live.jpg", jpg)), R"(200 {"ok":true})");
  EXPECT_EQ(location(post("/customization/banner/confirm")), "/customization?flash=banner_applied");
  EXPECT_EQ(live_files(), "jpg");

  // A new upload replaces the staged file of either type; the live one stays.
  ASSERT_EQ(answer(send_file(UPLOAD, "banner", "a.jpg", jpg)), R"(200 {"ok":true})");
  ASSERT_EQ(answer(send_file(UPLOAD, "banner", "b.png", png)), R"(200 {"ok":true})");
  // One type only: the JPEG staged just before must be gone, or a confirm would have two
  // candidates.
  EXPECT_EQ(staged_files(), "png");
  EXPECT_EQ(live_files(), "jpg");
  const struct {
    std::string path;
    int status;
    std::string type, body;
  } served[] = {{"/customization/banner/active", 200, "image/jpeg", jpg},
                {"/customization/banner/staging", 200, "image/png", png}};
  for (const auto& s : served) {
    const auto res = get(s.path);
    EXPECT_EQ(res.status, s.status) << s.path;
    EXPECT_EQ(res.get_header_value("Content-Type"), s.type) << s.path;
    EXPECT_EQ(res.body, s.body) << s.path;
    EXPECT_FALSE(res.has_header("Cache-Control")) << s.path;
  }
  // The portal still serves the old banner.
  EXPECT_EQ(read_file(*branding::active_banner_path()), jpg);

  // The live file changes type here, so the old banner.jpg has to go as banner.png arrives;
  // live_files() must list png alone.
  EXPECT_EQ(location(post("/customization/banner/confirm")), "/customization?flash=banner_applied");
  EXPECT_EQ(live_files(), "png");
  EXPECT_EQ(staged_files(), "");
  EXPECT_EQ(read_file(*branding::active_banner_path()), png);
  // The confirm above emptied the staged slot, so this one has nothing to apply. It must answer
  // with an error and leave the live banner standing.
  EXPECT_EQ(location(post("/customization/banner/confirm")), "/customization?error=nothing_staged");
  EXPECT_EQ(live_files(), "png");

  // Delete keeps a staged banner; a later confirm makes it live.
  ASSERT_EQ(answer(send_file(UPLOAD, "banner", "c.jpg", jpg)), R"(200 {"ok":true})");
  // The second delete finds no file yet gives the same flash; the difference shows only in the
  // audit rows, where the pair leaves one.
  EXPECT_EQ(location(post("/customization/banner/delete")), "/customization?flash=banner_deleted");
  EXPECT_EQ(location(post("/customization/banner/delete")), "/customization?flash=banner_deleted");
  EXPECT_EQ(live_files(), "");
  EXPECT_EQ(staged_files(), "jpg");
  EXPECT_EQ(get("/customization/banner/active").status, 404);
  EXPECT_EQ(get("/customization/banner/active").body, "");
  // Cancelling twice follows the same rule: equal answers, one audit row.
  EXPECT_EQ(location(post("/customization/banner/cancel")), "/customization?flash=banner_cancelled");
  EXPECT_EQ(location(post("/customization/banner/cancel")), "/customization?flash=banner_cancelled");
  EXPECT_EQ(get("/customization/banner/staging").status, 404);
  EXPECT_EQ(get("/customization/banner/staging").body, "");

  const std::vector<std::string> rows = audit_rows();
  // Eight rows for eleven successful-looking or refused actions: the third confirm, the second
  // delete and the second cancel changed nothing and are absent. The sizes 810 and 126 are those
  // of the two fixtures, so replacing a fixture means changing them here.
  const std::vector<std::string> expected = {
      "customization.banner_stage branding NULL {\"size_bytes\": 810, \"ext\": \"jpg\"}",
      "customization.banner_apply branding banner.jpg NULL",
      "customization.banner_stage branding NULL {\"size_bytes\": 810, \"ext\": \"jpg\"}",
      "customization.banner_stage branding NULL {\"size_bytes\": 126, \"ext\": \"png\"}",
      "customization.banner_apply branding banner.png NULL",
      "customization.banner_stage branding NULL {\"size_bytes\": 810, \"ext\": \"jpg\"}",
      "customization.banner_delete branding NULL NULL",
      "customization.banner_cancel branding NULL NULL"};
  EXPECT_EQ(rows, expected);
}

// Covers the profile import and export as well as the banner routes. The requests are otherwise
// well formed, so the missing login is what turns them away.
TEST_F(BannerRoutes, WithoutALoginEveryRouteSendsToLogin) {
  const std::string png = fixture("banner-5x3.png");
  // Fills the slot through the library, so a confirm or cancel that got past the login check would
  // visibly move or remove the file.
  branding::save_staging(png, "png");
  const auto upload = send_file(UPLOAD, "banner", "b.png", png, false);
  ASSERT_TRUE(upload);
  EXPECT_EQ(upload->status, 302);
  EXPECT_EQ(upload->get_header_value("Location"), "/login");
  const auto import = send_file("/customization/import", "profile", "p.json", "{\"quillet_portal_profile\": 1}", false);
  ASSERT_TRUE(import);
  EXPECT_EQ(import->status, 302);
  for (const auto& [method, path] : std::vector<std::pair<std::string, std::string>>{
           {"GET", "/customization/banner/active"},
           {"GET", "/customization/banner/staging"},
           {"POST", "/customization/banner/confirm"},
           {"POST", "/customization/banner/cancel"},
           {"POST", "/customization/banner/delete"},
           {"GET", "/customization/export"}}) {
    const auto res = call(method, path, "", false);
    EXPECT_EQ(res.status, 302) << path;
    EXPECT_EQ(location(res), "/login") << path;
    EXPECT_EQ(res.body, "") << path;
  }
  // The redirect alone would not prove that nothing ran first; the untouched slot and the empty
  // audit table do.
  EXPECT_EQ(staged_files(), "png");
  EXPECT_EQ(read_file(*branding::active_staging_path()), png);
  EXPECT_TRUE(audit_rows().empty());
}

// Failures are produced by putting the wrong kind of thing at a path, which works for any user,
// whereas permission bits would not stop root.
TEST_F(BannerRoutes, FailuresOfTheFilesAreReportedNotHidden) {
  const std::string png = fixture("banner-5x3.png");
  {
    // The banner directory cannot be made: the upload says so.
    std::ofstream(branding::BRANDING_DIR) << "not a directory";
    testkit::LogCapture log;
    EXPECT_EQ(answer(send_file(UPLOAD, "banner", "b.png", png)),
              R"(500 {"ok":false,"error":"Server error saving the image."})");
    EXPECT_TRUE(log.contains("ERROR banner stage failed: ")) << log.text();
    // The blocking file must go before the next part, which needs a real directory at this path.
    fs::remove(branding::BRANDING_DIR);
  }
  // A live slot that cannot be replaced: confirm fails and the staged file stays.
  branding::save_staging(png, "png");
  // The inner x makes banner.png a directory that is not empty, so a file cannot be renamed over
  // it.
  fs::create_directories(std::string(branding::BRANDING_DIR) + "/banner.png/x");
  EXPECT_EQ(post("/customization/banner/confirm").status, 500);
  // The staged picture survives the failed confirm, so the owner can try again without uploading
  // it anew.
  EXPECT_EQ(staged_files(), "png");

  // A settings save whose banner step fails keeps the settings and says the
  // banner was not updated.
  const std::string portal = "portal_coin_countdown_secs=45&portal_welcome_message=Hi&portal_business_name=Shop"
                             "&portal_theme_color=%2338bdf8&portal_bg_color=%23000000&portal_card_color=%23111111"
                             "&portal_text_color=%23ffffff&portal_card_border_color=%23222222&portal_insert_coin_label=Coin";
  // The blocked slot and the staged PNG from above are still there, so this save stores its
  // settings and then fails on the banner. Both outcomes travel in one redirect, as flash and
  // error.
  const std::string target = location(post("/customization/portal-settings", portal));
  EXPECT_EQ(target, "/customization?flash=settings_saved&error=banner_not_updated");
  EXPECT_EQ(config("portal_business_name"), "Shop");
  const auto page = get(target);
  EXPECT_TRUE(contains(page.body, "Portal settings saved.")) << page.body;
  EXPECT_TRUE(contains(page.body, "The settings were saved, but the banner could not be updated.")) << page.body;
  // rfind with position 0 can match only at the start, so this checks a prefix. The row exists
  // although the banner step failed, because the settings did change.
  EXPECT_EQ(audit_rows().back().rfind("customization.portal_settings settings_store NULL {\"portal_coin_countdown_secs\": 45", 0), 0u)
      << audit_rows().back();
}

}  // namespace
}  // namespace quillet::quillet_admin
