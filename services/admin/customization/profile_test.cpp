// Portal profile export and import over real multipart uploads: the file's
// exact text, a round trip onto a fresh box, and every way an import can
// refuse a file or apply only part of it.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "admin/base64.h"
#include "admin/customization/profile.h"
#include "admin/customization/customization.h"
#include "admin/customization/upload_test.h"
#include "branding/branding.h"
#include "log_capture.h"
#include "running_program.h"

namespace quillet::quillet_admin {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

constexpr const char* IMPORT = "/customization/import";

// What a box with no stored settings exports, down to the spaces. The keys stand in the order of
// _PROFILE_KEYS and there is no final line break. Changing a setting's default or the key order
// means changing this text; it also serves as the valid base for the refused-values test.
const char* const DEFAULT_PROFILE = R"({
  "quillet_portal_profile": true,
  "version": 1,
  "settings": {
    "portal_business_name": "Quillet WiFi",
    "portal_welcome_message": "Insert coin or enter voucher code",
    "portal_insert_coin_label": "Insert Coin",
    "portal_coin_countdown_secs": 30,
    "portal_theme_color": "#38bdf8",
    "portal_bg_color": "#0a0f1c",
    "portal_card_color": "#111827",
    "portal_text_color": "#e2e8f0",
    "portal_card_border_color": "#1e2d4a",
    "portal_mac_auto_reconnect": true
  }
})";

// Where an import sent the browser.
std::string import_answer(const httplib::Result& res) {
  // An empty result must not be dereferenced; the words make the comparison fail with a readable
  // message.
  if (!res) return "no answer";
  // Status and target are joined so that one comparison covers both, as in "303
  // /customization?flash=profile_loaded".
  return std::to_string(res->status) + " " + res->get_header_value("Location");
}

class ProfileRoutes : public testing::UploadTest {
 protected:
  // The profile's ten config rows as stored, "<none>" where missing.
  static std::vector<std::string> profile_rows() {
    std::vector<std::string> out;
    // The rows follow _PROFILE_KEYS, so two such lists can be compared position by position.
    for (const char* key : _PROFILE_KEYS) out.push_back(config(key));
    return out;
  }
};

// Turns the box into a fresh one in the middle of a test: no stored settings, no live banner, no
// staged one. Audit rows are left in place, so a test that calls this still sees the entries of
// its earlier requests.
void forget_box() {
  auto conn = db::open_db(false);
  conn->execute("DELETE FROM config");
  conn->commit();
  branding::delete_active_banner();
  branding::delete_staging();
}

TEST_F(ProfileRoutes, ExportWritesTheFileExactly) {
  const auto plain = get("/customization/export");
  EXPECT_EQ(plain.status, 200);
  // The whole text is compared, so a changed indent, key order or an added line break fails here.
  EXPECT_EQ(plain.body, DEFAULT_PROFILE);
  EXPECT_EQ(plain.get_header_value("Content-Type"), "application/json");
  EXPECT_EQ(plain.get_header_value("Content-Disposition"), "attachment; filename=\"quillet-portal-profile.json\"");
  EXPECT_EQ(audit_rows(), std::vector<std::string>{"customization.profile_export settings_store NULL NULL"});

  // Non-ASCII text leaves as escapes; the live banner rides along.
  set_config("portal_business_name", "Caf\xc3\xa9 \xf0\x9f\x98\x80");
  // The store holds the text False, while the file must carry the JSON value false.
  set_config("portal_mac_auto_reconnect", "False");
  const std::string jpg = fixture("banner-5x3.jpg");
  branding::save_staging(jpg, "jpg");
  branding::confirm_staging();
  const std::string with_banner = get("/customization/export").body;
  EXPECT_NE(with_banner.find(R"("portal_business_name": "Caf\u00e9 \ud83d\ude00",)"), std::string::npos) << with_banner;
  // The banner has to follow the settings as the last member, with the kind before the data.
  EXPECT_NE(with_banner.find("\"portal_mac_auto_reconnect\": false\n  },\n  \"banner\": {\n    \"ext\": \"jpg\",\n"
                             "    \"data_base64\": \"" + base64_encode(jpg) + "\"\n  }\n}"),
            std::string::npos)
      << with_banner;
  // The loop variable is unsigned on purpose: where plain char is signed, a byte such as 0xC3
  // would be negative and pass the check.
  for (unsigned char c : with_banner) EXPECT_LT(c, 0x80);

  // A live banner over the limit is left out.
  std::ofstream(*branding::active_banner_path(), std::ios::binary) << jpg << std::string(MAX_BANNER_BYTES, '\0');
  EXPECT_EQ(json::parse(get("/customization/export").body).contains("banner"), false);
}

// The values differ from the defaults, so a setting lost on the way would show up as its default
// on the second box.
TEST_F(ProfileRoutes, AnExportLoadsWholeOnAFreshBox) {
  set_config("portal_business_name", "Shop \xe2\x98\x95");
  set_config("portal_coin_countdown_secs", "45");
  set_config("portal_theme_color", "#aabbcc");
  set_config("portal_mac_auto_reconnect", "False");
  const std::string png = fixture("banner-5x3.png");
  branding::save_staging(png, "png");
  branding::confirm_staging();
  const std::string file = get("/customization/export").body;
  // The first box's values in their stored form, defaults included.
  std::vector<std::string> first_box;
  // These come from the store with defaults filled in, not from the rows, because the export
  // writes all ten settings. After the import each of them is a stored row, and the two lists must
  // agree.
  for (const char* key : _PROFILE_KEYS) first_box.push_back(settings_store::get(key)->to_text());

  forget_box();
  EXPECT_EQ(import_answer(send_file(IMPORT, "profile", "quillet-portal-profile.json", file)),
            "303 /customization?flash=profile_loaded");
  EXPECT_EQ(profile_rows(), first_box);
  EXPECT_EQ(config("portal_business_name"), "Shop \xe2\x98\x95");
  // The last row is read because the export earlier in this test has left one too. All ten
  // settings count as applied, including those that equal their default.
  EXPECT_EQ(audit_rows().back(), "customization.profile_import settings_store NULL {\"applied\": 10}");
  // A second export has to carry the same content as the first, banner included.
  EXPECT_EQ(json::parse(get("/customization/export").body), json::parse(file));
  EXPECT_EQ(read_file(*branding::active_banner_path()), png);
  // Confirming the imported banner must leave nothing staged behind.
  EXPECT_EQ(staged_files(), "");
}

// The logged column tells apart the two ways to refuse: a file that parse_profile cannot read
// leaves a warning, while one that is too large, or parses but has the wrong marker or settings,
// is refused without that line.
TEST_F(ProfileRoutes, FilesThatAreNoProfileChangeNothing) {
  set_config("portal_business_name", "Kept");
  // A profile that would load by itself, so the size and byte-order mark cases can fail for no
  // other reason. Spaces after the object are legal JSON; padding to MAX_PROFILE_BYTES + 1 makes
  // the file one byte too long and changes nothing else.
  const std::string padded_ok = "{\"quillet_portal_profile\": 1, \"settings\": {\"portal_business_name\": \"New\"}}";
  const struct {
    std::string what, content, answer;
    bool logged;
  } cases[] = {
      {"over the size limit", padded_ok + std::string(MAX_PROFILE_BYTES + 1 - padded_ok.size(), ' '),
       "/customization?error=import_too_large", false},
      {"empty", "", "/customization?error=import_bad_file", true},
      {"byte-order mark", "\xef\xbb\xbf" + padded_ok, "/customization?error=import_bad_file", true},
      {"not UTF-8", "{\"quillet_portal_profile\": \"\xff\"}", "/customization?error=import_bad_file", true},
      {"not JSON", "{\"quillet_portal_profile\": tru}", "/customization?error=import_bad_file", true},
      {"a list", "[{\"quillet_portal_profile\": true}]", "/customization?error=import_bad_file", false},
      {"marker false", "{\"quillet_portal_profile\": false, \"settings\": {\"portal_business_name\": \"New\"}}",
       "/customization?error=import_bad_file", false},
      {"marker 0", "{\"quillet_portal_profile\": 0}", "/customization?error=import_bad_file", false},
      {"marker empty text", "{\"quillet_portal_profile\": \"\"}", "/customization?error=import_bad_file", false},
      {"marker null", "{\"quillet_portal_profile\": null}", "/customization?error=import_bad_file", false},
      {"marker empty object", "{\"quillet_portal_profile\": {}}", "/customization?error=import_bad_file", false},
      {"no marker", "{\"settings\": {\"portal_business_name\": \"New\"}}", "/customization?error=import_bad_file", false},
      {"settings a text", "{\"quillet_portal_profile\": true, \"settings\": \"portal_business_name\"}",
       "/customization?error=import_bad_file", false},
      {"settings a list", "{\"quillet_portal_profile\": true, \"settings\": [[\"portal_business_name\", \"New\"]]}",
       "/customization?error=import_bad_file", false},
  };
  for (const auto& c : cases) {
    // Each case has its own capture, or an earlier parse warning would satisfy a later check.
    testkit::LogCapture log;
    EXPECT_EQ(import_answer(send_file(IMPORT, "profile", "p.json", c.content)), "303 " + c.answer) << c.what;
    EXPECT_EQ(log.contains("WARNING profile import: parse failed: "), c.logged) << c.what << "\n" << log.text();
  }
  EXPECT_EQ(config("portal_business_name"), "Kept");
  // A refused file is not recorded as an import.
  EXPECT_TRUE(audit_rows().empty());

  // Exactly at the limit is read; the marker only has to be there and not empty.
  for (const std::string marker : {"1", "\"yes\"", "[0]"}) {
    // The version is 2 here although exports write 1: the import does not look at it.
    std::string content = "{\"quillet_portal_profile\": " + marker + ", \"version\": 2, \"settings\": {\"portal_business_name\": \"New\"}}";
    content += std::string(MAX_PROFILE_BYTES - content.size(), ' ');
    EXPECT_EQ(import_answer(send_file(IMPORT, "profile", "p.json", content)),
              "303 /customization?flash=profile_loaded") << marker;
  }
  EXPECT_EQ(config("portal_business_name"), "New");
  // A marker without settings or banner is a valid profile that applies nothing, hence the success
  // answer and the count of 0.
  const auto marker_only = send_file(IMPORT, "profile", "p.json", "{\"quillet_portal_profile\": true}");
  EXPECT_EQ(import_answer(marker_only), "303 /customization?flash=profile_loaded");
  EXPECT_EQ(audit_rows().back(), "customization.profile_import settings_store NULL {\"applied\": 0}");
}

// Of eleven settings in the file, ten are profile keys. The countdown of 5 is below the minimum of
// 10 and is skipped, which gives 9 applied and 1 skipped. The bandwidth key is outside the profile
// and appears in neither count.
TEST_F(ProfileRoutes, RefusedValuesAreSkippedAndReported) {
  json profile = json::parse(DEFAULT_PROFILE);
  // Accepted, but stored in the setting's own form: trimmed to "Shop", as the colour below is
  // stored in lower case.
  profile["settings"]["portal_business_name"] = " Shop ";
  profile["settings"]["portal_coin_countdown_secs"] = 5;
  profile["settings"]["portal_theme_color"] = "#ABCDEF";
  profile["settings"]["portal_bandwidth_per_client_down_kbps"] = 64;
  testkit::LogCapture log;
  const std::string target = send_file(IMPORT, "profile", "p.json", profile.dump())->get_header_value("Location");
  EXPECT_EQ(target, "/customization?error=import_partial&applied=9&skipped=1");
  EXPECT_TRUE(log.contains("WARNING profile import: skipping portal_coin_countdown_secs (must be between 10 and 300)"))
      << log.text();
  // Exactly one warning shows that the bandwidth key was passed over without a log line.
  EXPECT_EQ(testkit::occurrences(log.text(), "WARNING"), 1u) << log.text();
  EXPECT_EQ(config("portal_business_name"), "Shop");
  EXPECT_EQ(config("portal_theme_color"), "#abcdef");
  // No row at all: a skipped value is not replaced by the default in the store.
  EXPECT_EQ(config("portal_coin_countdown_secs"), "<none>");
  EXPECT_EQ(config("portal_bandwidth_per_client_down_kbps"), "<none>");
  EXPECT_EQ(audit_rows(), std::vector<std::string>{"customization.profile_import settings_store NULL {\"applied\": 9}"});
  // Following the redirect checks that the page takes both counts from its query.
  const auto page = get(target);
  EXPECT_TRUE(contains(page.body, "Profile loaded in part: settings the file got wrong kept their old values."));
  EXPECT_TRUE(contains(page.body, "9 settings applied, 1 skipped.")) << page.body;
  // The success message must not stand beside the partial one.
  EXPECT_FALSE(contains(page.body, "Profile loaded —"));

  // Values of other JSON types go through the same rules.
  const struct {
    json value;
    std::string stored;
  } typed[] = {{30.9, "30"}, {true, "<none>"}, {nullptr, "<none>"}, {"45", "45"}, {json::array({45}), "<none>"}};
  for (const auto& t : typed) {
    forget_box();
    const std::string file = json{{"quillet_portal_profile", true}, {"settings", {{"portal_coin_countdown_secs", t.value}}}}.dump();
    send_file(IMPORT, "profile", "p.json", file);
    EXPECT_EQ(config("portal_coin_countdown_secs"), t.stored) << t.value;
  }
}

TEST_F(ProfileRoutes, BannerOfTheFileIsCheckedByContent) {
  const std::string png = fixture("banner-5x3.png");
  const std::string jpg = fixture("banner-5x3.jpg");
  // A null banner leaves the member out of the file, which the staged-banner steps at the end rely
  // on.
  const auto file_with = [](const json& banner) {
    json profile = {{"quillet_portal_profile", true}, {"settings", {{"portal_business_name", "Shop"}}}};
    if (!banner.is_null()) profile["banner"] = banner;
    return profile.dump();
  };
  // The live column names the kind found in the content, so a PNG labelled JPG goes live as png.
  // Cutting one character from the base64 breaks its groups of four and is logged as a failure.
  // The oversized picture still begins as a PNG, so its size is what refuses it. A banner without
  // data, or one that is no object, counts as not given and the import succeeds.
  const struct {
    std::string what;
    json banner;
    std::string answer, live;
    bool logged;
  } cases[] = {
      {"a png named jpg", {{"ext", "JPG"}, {"data_base64", base64_encode(png)}}, "flash=profile_loaded", "png", false},
      {"no ext", {{"data_base64", base64_encode(jpg)}}, "flash=profile_loaded", "jpg", false},
      {"line breaks in the base64", {{"data_base64", base64_encode(jpg).insert(8, "\n")}}, "flash=profile_loaded", "jpg", false},
      {"broken padding", {{"ext", "png"}, {"data_base64", base64_encode(png).substr(1)}},
       "error=import_banner_failed&applied=1&skipped=0", "", true},
      {"a gif", {{"ext", "gif"}, {"data_base64", base64_encode("GIF89a\x05\0\x03\0\x80\0\0")}},
       "error=import_banner_failed&applied=1&skipped=0", "", false},
      {"a png over the limit", {{"ext", "png"}, {"data_base64", base64_encode(png + std::string(MAX_BANNER_BYTES, '\0'))}},
       "error=import_banner_failed&applied=1&skipped=0", "", false},
      {"no data", {{"ext", "png"}, {"data_base64", ""}}, "flash=profile_loaded", "", false},
      {"banner not an object", "x", "flash=profile_loaded", "", false},
  };
  for (const auto& c : cases) {
    forget_box();
    testkit::LogCapture log;
    EXPECT_EQ(import_answer(send_file(IMPORT, "profile", "p.json", file_with(c.banner))), "303 /customization?" + c.answer)
        << c.what;
    EXPECT_EQ(live_files(), c.live) << c.what;
    // The setting must be stored in every case, whatever became of the banner.
    EXPECT_EQ(config("portal_business_name"), "Shop") << c.what;
    EXPECT_EQ(log.contains("WARNING profile import: banner failed: "), c.logged) << c.what << "\n" << log.text();
  }

  // Without a banner a staged one waits; with one, the staged one goes.
  forget_box();
  branding::save_staging(jpg, "jpg");
  send_file(IMPORT, "profile", "p.json", file_with(nullptr));
  EXPECT_EQ(staged_files(), "jpg");
  EXPECT_EQ(live_files(), "");
  // An imported banner goes live by way of the staging area, so it takes the place of the staged
  // JPEG and the confirm then clears the staging.
  send_file(IMPORT, "profile", "p.json", file_with({{"ext", "png"}, {"data_base64", base64_encode(png)}}));
  EXPECT_EQ(staged_files(), "");
  EXPECT_EQ(read_file(*branding::active_banner_path()), png);
}

// The save breaks partway. The business name comes before the colour in _PROFILE_KEYS, so finding
// "Kept" afterwards shows that both values stand or fall together.
TEST_F(ProfileRoutes, AFailedWriteLeavesEverythingAsItWas) {
  set_config("portal_business_name", "Kept");
  // The trigger refuses the colour's row alone, with a message the test can look for in the log.
  db::open_db(false)->executescript(
      "CREATE TRIGGER refuse_color BEFORE INSERT ON config WHEN NEW.key = 'portal_theme_color' "
      "BEGIN SELECT RAISE(ABORT, 'disk is full'); END;");
  // The banner is a good one, so its absence at the end is due to the failed save and not to its
  // content.
  const std::string file = json{{"quillet_portal_profile", true},
                                {"settings", {{"portal_business_name", "New"}, {"portal_theme_color", "#000000"}}},
                                {"banner", {{"ext", "png"}, {"data_base64", base64_encode(fixture("banner-5x3.png"))}}}}
                               .dump();
  testkit::LogCapture log;
  EXPECT_EQ(import_answer(send_file(IMPORT, "profile", "p.json", file)), "303 /customization?error=server");
  // The database's own message goes to the log, while the browser is told no more than
  // error=server.
  EXPECT_TRUE(log.contains("ERROR profile import: save failed: disk is full")) << log.text();
  EXPECT_EQ(config("portal_business_name"), "Kept");
  EXPECT_EQ(live_files(), "");
  // Nothing may be staged either: the import saves the settings before it starts on the banner.
  EXPECT_EQ(staged_files(), "");
  EXPECT_TRUE(audit_rows().empty());
}

}  // namespace
}  // namespace quillet::quillet_admin
