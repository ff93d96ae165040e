// The update check against a real apt repository: a file: source in the
// sandbox's /etc/apt holding quillet-sbc packages, read by the real apt-get
// update, apt-cache policy and dpkg --compare-versions. The check reads only
// the repository's index, so each package holds its control file alone
// (the package scripts/package builds is package_test's). Faults that need
// an unreachable repository host stay with the recording fakes in
// system_test.cpp.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "admin/system/system.h"
#include "admin_fixture.h"
#include "fake_commands_internal.h"
#include "platform/command.h"
#include "platform/text.h"
#include "platform/version.h"

namespace quillet::quillet_admin {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class OtaRepository : public testing::AdminRequestTest {
 protected:
  void SetUp() override {
    AdminRequestTest::SetUp();
    if (IsSkipped()) return;
    // apt's own tools from here on; the other fakes stay.
    for (const char* tool : {"apt-get", "apt-cache"}) fs::remove(fs::path(testkit::FAKE_BIN_DIR) / tool);
    // Only the product's source, as on a box; the host's stay below the overlay.
    fs::remove("/etc/apt/sources.list");
    for (const auto& entry : fs::directory_iterator("/etc/apt/sources.list.d")) fs::remove(entry.path());
    repo_ = testkit::scratch_dir() + "/repo";
    fs::create_directories(repo_);
    std::ofstream(QUILLET_APT_SOURCES_PATH) << "Types: deb\nURIs: file:" << repo_ << "\nSuites: ./\nTrusted: yes\n";
  }

  // Adds the package at version to the repository and indexes it anew.
  void publish(const std::string& version) {
    const std::string stage = testkit::scratch_dir() + "/stage";
    fs::remove_all(stage);
    fs::create_directories(stage + "/DEBIAN");
    const auto arch = command::run({"dpkg", "--print-architecture"}, 30s);
    ASSERT_TRUE(arch.ok()) << arch.err << arch.error;
    std::ofstream(stage + "/DEBIAN/control") << "Package: quillet-sbc\nVersion: " << version
                                             << "\nArchitecture: " << text::strip(arch.out)
                                             << "\nMaintainer: Quillet developers <quillet@localhost>\n"
                                                "Description: coin-operated Wi-Fi hotspot box\n";
    const auto built = command::run({"dpkg-deb", "-Znone", "--root-owner-group", "--build", stage,
                                     repo_ + "/quillet-sbc_" + version + ".deb"},
                                    60s);
    ASSERT_TRUE(built.ok()) << version << built.out << built.err << built.error;
    const auto index =
        command::run({"sh", "-c", "cd '" + repo_ + "' && dpkg-scanpackages --multiversion . > Packages"}, 60s);
    ASSERT_TRUE(index.ok()) << index.err << index.error;
  }

  struct Step {
    std::string published;
    std::string result, version;
  };
  // Each step adds one version to the repository; apt offers the highest.
  void check_steps(const std::vector<Step>& steps) {
    for (const auto& step : steps) {
      ASSERT_NO_FATAL_FAILURE(publish(step.published));
      const OtaStatus status = _ota_check_updates();
      EXPECT_EQ(status.result, step.result) << step.published << " " << status.error;
      EXPECT_EQ(status.available_version, step.version) << step.published;
      EXPECT_EQ(_ota_load_status(), status) << "saved";
    }
  }

  std::string repo_;
};

TEST_F(OtaRepository, NoCandidateAnOlderOrTheRunningVersionIsNoUpdate) {
  std::ofstream(repo_ + "/Packages").flush();
  const OtaStatus status = _ota_check_updates();
  EXPECT_EQ(status.result, "up_to_date") << status.error;
  check_steps({{"1.0.0~rc1", "up_to_date", ""}, {SBC_VERSION, "up_to_date", ""}});
}

TEST_F(OtaRepository, NewerVersionsAreOfferedAnEpochAboveAll) {
  check_steps({{"1.0.0+fix1", "update_available", "1.0.0+fix1"}, {"1:0.2", "update_available", "1:0.2"}});
}

TEST_F(OtaRepository, CheckActionOffersTheInstallOfTheNewerPackage) {
  ASSERT_NO_FATAL_FAILURE(publish("1.0.1"));
  EXPECT_EQ(location(post("/system/check-updates")), "/system?flash=ota_update_available");
  const auto page = get("/system?flash=ota_update_available");
  EXPECT_TRUE(contains(page.body, "An update is available. Click Install Update Now to apply it."));
  EXPECT_TRUE(contains(page.body, R"(<span id="ota-result">update available</span> (1.0.1))"));
  EXPECT_TRUE(contains(page.body, R"(id="install-update")"));
}

}  // namespace
}  // namespace quillet::quillet_admin
