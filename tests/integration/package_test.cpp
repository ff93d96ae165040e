// The box's Debian package: built by scripts/package from this build tree,
// checked with dpkg-deb, installed with dpkg into a scratch root, and its
// programs and units tried from the installed tree.
#include <gtest/gtest.h>
#include <sys/mount.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "fake_commands.h"
#include "platform/command.h"
#include "platform/read_file.h"
#include "platform/text.h"
#include "platform/version.h"
#include "running_program.h"
#include "sandbox.h"
#include "state_db/state_db.h"
#include "tree_paths.h"

namespace quillet {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::vector<std::string> UNITS = {"quillet-coin", "quillet-portal", "quillet-session",
                                        "quillet-api",  "quillet-pppoe",  "quillet-admin"};

// The parts of text between sep, empty parts dropped.
std::vector<std::string> split(const std::string& text, char sep) {
  std::vector<std::string> parts;
  std::istringstream in(text);
  for (std::string part; std::getline(in, part, sep);)
    if (!part.empty()) parts.push_back(part);
  return parts;
}

std::string run_ok(const command::Argv& argv, std::chrono::seconds timeout = 60s) {
  const auto r = command::run(argv, timeout);
  EXPECT_TRUE(r.ok()) << argv[0] << ": " << r.err << r.error;
  return r.out;
}

class Package : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testkit::sandbox_active()) GTEST_SKIP() << testkit::sandbox_skip_reason();
    const std::string out_dir = testkit::scratch_dir() + "/deb";
    // A guard against a hung tool, not a speed check: on a machine busy with
    // other builds, dpkg-shlibdeps and the compression take minutes.
    deb_ = text::strip(run_ok({testkit::source_path("scripts/package"), testkit::build_dir(), out_dir}, 240s));
    arch_ = text::strip(run_ok({"dpkg", "--print-architecture"}));
  }

  // dpkg itself on a scratch root; the maintainer scripts run here, in the
  // sandbox, where systemctl is a recording fake and /run/systemd/system
  // is absent (no systemd running).
  void dpkg(const std::vector<std::string>& action) {
    fs::create_directories(root_ + "/var/lib/dpkg/info");
    fs::create_directories(root_ + "/var/lib/dpkg/updates");
    if (!fs::exists(root_ + "/var/lib/dpkg/status")) std::ofstream(root_ + "/var/lib/dpkg/status");
    command::Argv argv{"dpkg", "--root=" + root_, "--force-script-chrootless", "--force-depends", "--log=/dev/null"};
    argv.insert(argv.end(), action.begin(), action.end());
    run_ok(argv, 120s);
  }

  static std::vector<std::string> with_units(const std::string& verb) {
    std::vector<std::string> argv{verb};
    argv.insert(argv.end(), UNITS.begin(), UNITS.end());
    return argv;
  }

  std::string deb_, arch_;
  const std::string root_ = testkit::scratch_dir() + "/root";
};

TEST_F(Package, IsNamedAndDescribedForTheBox) {
  EXPECT_EQ(fs::path(deb_).filename(), std::string("quillet-sbc_") + SBC_VERSION + "_" + arch_ + ".deb");
  const std::string info = run_ok({"dpkg-deb", "-f", deb_, "Package", "Version", "Architecture"});
  EXPECT_EQ(info, std::string("Package: quillet-sbc\nVersion: ") + SBC_VERSION + "\nArchitecture: " + arch_ + "\n");

  // Every run-time tool of the box, beside the libraries the programs link.
  std::set<std::string> depends;
  for (const auto& item : split(text::strip(run_ok({"dpkg-deb", "-f", deb_, "Depends"})), ','))
    depends.insert(split(text::strip(item), ' ').front());
  for (const char* tool :
       {"dnsmasq", "nftables", "iproute2", "network-manager", "pppoe", "ppp", "iputils-ping", "libgpiod2"})
    EXPECT_TRUE(depends.count(tool)) << tool;

  const std::string control = run_ok({"dpkg-deb", "-I", deb_});
  for (const char* script : {"postinst", "prerm", "postrm"}) EXPECT_NE(control.find(script), std::string::npos);
}

TEST_F(Package, HoldsProgramsTheirFilesUnitsAndHooks) {
  const std::string listing = run_ok({"dpkg-deb", "-c", deb_});
  // Entry mode and owner, then the path at the end of its line.
  const auto entry = [&](const std::string& path) {
    for (const auto& line : split(listing, '\n'))
      if (line.ends_with(" ./" + path)) return split(line, ' ')[0] + " " + split(line, ' ')[1];
    return std::string("missing");
  };
  const std::string exe = "-rwxr-xr-x root/root", file = "-rw-r--r-- root/root";
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"opt/quillet_sbc/services/coin/quillet_coin", exe},
      {"opt/quillet_sbc/services/portal/quillet_portal", exe},
      {"opt/quillet_sbc/services/portal/templates/login.html", file},
      {"opt/quillet_sbc/services/portal/static/portal.js", file},
      {"opt/quillet_sbc/services/session/quillet_session", exe},
      {"opt/quillet_sbc/services/api/quillet_api", exe},
      {"opt/quillet_sbc/services/pppoe/quillet_pppoe", exe},
      {"opt/quillet_sbc/services/admin/quillet_admin", exe},
      {"opt/quillet_sbc/services/admin/quillet-lan-iface-step", exe},
      {"opt/quillet_sbc/services/admin/templates/login.html", file},
      {"opt/quillet_sbc/services/admin/static/admin.css", file},
      {"usr/lib/quillet/quillet_lan_reconcile", exe},
      {"usr/lib/quillet/quillet_pppoe_hook", exe},
      {"etc/NetworkManager/dispatcher.d/50-quillet-lan", exe},
      {"etc/ppp/ip-up.d/quillet-pppoe", exe},
      {"etc/ppp/ip-down.d/quillet-pppoe", exe},
  };
  for (const auto& [path, mode] : expected) EXPECT_EQ(entry(path), mode) << path;
  for (const auto& unit : UNITS) EXPECT_EQ(entry("lib/systemd/system/" + unit + ".service"), file) << unit;
  // Nothing of the lab or the tests is installed.
  EXPECT_EQ(listing.find("lab"), std::string::npos);
  EXPECT_EQ(listing.find("_test"), std::string::npos);
}

TEST_F(Package, InstallsEnablesItsUnitsAndRunsFromTheInstalledTree) {
  dpkg({"-i", deb_});
  EXPECT_TRUE(fs::is_directory("/var/lib/quillet"));
  EXPECT_EQ(testkit::fake_calls("systemctl"), std::vector<std::vector<std::string>>{with_units("enable")});

  // The installed tree at its real place, in this sandbox's mounts only;
  // the rest of /opt (a checkout may live there) stays in sight.
  testkit::overlay_dir("/opt");
  fs::remove_all("/opt/quillet_sbc");
  fs::create_directories("/opt/quillet_sbc");
  ASSERT_EQ(::mount((root_ + "/opt/quillet_sbc").c_str(), "/opt/quillet_sbc", nullptr, MS_BIND, nullptr), 0);

  const std::string units = root_ + "/lib/systemd/system/";
  if (fs::exists("/usr/bin/systemd-analyze")) {
    command::Argv verify{"systemd-analyze", "verify"};
    for (const auto& unit : UNITS) verify.push_back(units + unit + ".service");
    const auto r = command::run(verify, 60s);
    EXPECT_TRUE(r.ok()) << r.err;
    EXPECT_EQ(r.err, "");
  }

  // The installed admin serves the static files installed beside it.
  state_db::init_db();
  testkit::RunningProgram admin("/opt/quillet_sbc/services/admin/quillet_admin");
  const std::string css = read_file(testkit::source_path("services/admin/static/admin.css"));
  EXPECT_TRUE(testkit::wait_until([&] {
    return command::run({"curl", "-sf", "-m", "2", "http://127.0.0.1:8080/static/admin.css"}, 5s).out == css;
  })) << admin.output();
  EXPECT_NE(admin.output().find("templates: /opt/quillet_sbc/services/admin/templates"), std::string::npos);
}

TEST_F(Package, AnUpgradeKeepsTheOperatorsChoicesAndARemovalDisables) {
  dpkg({"-i", deb_});
  testkit::fake_reset();
  // The same version again stands for an upgrade: postinst is told the
  // version configured before and leaves enabled and disabled units alone.
  dpkg({"-i", deb_});
  EXPECT_TRUE(testkit::fake_calls("systemctl").empty());

  testkit::fake_reset();
  dpkg({"-r", "quillet-sbc"});
  EXPECT_EQ(testkit::fake_calls("systemctl"), std::vector<std::vector<std::string>>{with_units("disable")});
  EXPECT_FALSE(fs::exists(root_ + "/opt/quillet_sbc/services/portal/quillet_portal"));
  EXPECT_FALSE(fs::exists(root_ + "/lib/systemd/system/quillet-portal.service"));
}

}  // namespace
}  // namespace quillet
