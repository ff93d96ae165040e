#pragma once

// The admin's request fixture with the admin served on loopback, so that
// uploads reach the routes through the real HTTP server's multipart parsing.

#include <memory>
#include <string>
#include <vector>

#include "admin_fixture.h"
#include "platform/read_file.h"
#include "served_app.h"
#include "tree_paths.h"

namespace quillet::quillet_admin::testing {

class UploadTest : public AdminRequestTest {
 protected:
  void SetUp() override {
    AdminRequestTest::SetUp();
    if (IsSkipped()) return;
    served_ = std::make_unique<testkit::ServedApp>(test_admin().app);
  }
  void TearDown() override {
    served_.reset();
    AdminRequestTest::TearDown();
  }

  // A multipart POST with the operator's session or without one.
  httplib::Result send(const std::string& path, const std::vector<testkit::FormPart>& parts,
                       bool logged_in = true) const {
    httplib::Headers headers;
    if (logged_in) headers.emplace("Cookie", std::string(SESSION_COOKIE) + "=" + sid_);
    return served_->client().Post(path, headers, testkit::multipart_body(parts), testkit::MULTIPART_TYPE);
  }
  httplib::Result send_file(const std::string& path, const std::string& field, const std::string& filename,
                            const std::string& content, bool logged_in = true) const {
    return send(path, {{field, filename, content}}, logged_in);
  }

  static std::string fixture(const std::string& name) {
    return read_file(testkit::source_path(QUILLET_BANNER_FIXTURES) + "/" + name);
  }
  static std::string staged_files() { return files_in_branding("staging"); }
  static std::string live_files() { return files_in_branding("banner"); }

 private:
  // "png jpg" for the files of that stem present in the banner directory.
  static std::string files_in_branding(const std::string& stem) {
    std::string out;
    for (const char* ext : {"png", "jpg"})
      if (std::filesystem::exists("/var/lib/quillet/branding/" + stem + "." + ext)) out += std::string(out.empty() ? "" : " ") + ext;
    return out;
  }

  std::unique_ptr<testkit::ServedApp> served_;
};

}  // namespace quillet::quillet_admin::testing
