/*
 * Checks the board profile against made-up platforms. The fixture builds an empty tree in the
 * scratch directory, a test writes the /sys and /proc files it needs there, and a Probe pointing
 * at that tree with an injected machine name replaces the running system. Absent files are thus a
 * case of their own, and rewriting a file between two calls shows that answers are read afresh.
 */
#include "hardware/hardware.h"

#include <gtest/gtest.h>
#include <sys/utsname.h>

#include <filesystem>
#include <fstream>

#include "sandbox.h"

namespace quillet::hardware {
namespace {

namespace fs = std::filesystem;

class BoardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::path(testkit::scratch_dir()) / "board";
    // Model files left by an earlier test would otherwise answer for sources this test means to be
    // absent.
    fs::remove_all(root_);
    fs::create_directories(root_);
  }
  void put(const std::string& absolute, const std::string& content) {
    // Without cutting the slash, the join would drop root_ and write to the real /sys or /proc.
    const fs::path p = root_ / absolute.substr(1);
    fs::create_directories(p.parent_path());
    // Replaces earlier content. Binary mode and the string's own length let NUL bytes through to
    // the file.
    std::ofstream(p, std::ios::binary) << content;
  }
  Probe probe(const std::string& machine) const { return Probe{root_.string(), machine}; }

  fs::path root_;
};

TEST_F(BoardTest, ArchitectureFromMachineName) {
  // "AMD64" needs the lower-casing, "arm64" must not fall to the "arm" prefix, and the empty name
  // stands for a failing uname.
  const std::pair<const char*, const char*> cases[] = {
      {"x86_64", "x86_64"}, {"AMD64", "x86_64"}, {"aarch64", "arm64"}, {"arm64", "arm64"},
      {"armv7l", "armhf"},  {"armv6l", "armhf"}, {"riscv64", "unknown"}, {"i686", "unknown"},
      {"", "unknown"},
  };
  for (const auto& [machine, expected] : cases) EXPECT_EQ(arch(probe(machine)), expected) << machine;
}

TEST_F(BoardTest, RealMachineNameIsReadWhenNotInjected) {
  struct utsname u {};
  ASSERT_EQ(uname(&u), 0);
  // Compared with the injected form of the same name rather than a fixed answer, so it holds on
  // whatever machine runs the tests.
  EXPECT_EQ(arch(Probe{root_.string(), std::nullopt}), arch(probe(u.machine)));
}

struct BoardCase {
  const char* model;
  const char* key;
  const char* role;
  bool validated;
};

TEST_F(BoardTest, DeviceTreeModelsMapToBoards) {
  // Vendor prefixes, upper case and trailing revisions are all there to be ignored. The "5 Plus"
  // rows would give "orangepi-5" if the table tried the shorter needle first.
  const BoardCase cases[] = {
      {"Xunlong Orange Pi One", "orangepi-one", "vendo", true},
      {"XUNLONG ORANGEPI ONE", "orangepi-one", "vendo", true},
      {"Xunlong Orange Pi PC Plus", "orangepi-pc", "vendo", false},
      {"OrangePi PC", "orangepi-pc", "vendo", false},
      {"OrangePi Zero3", "orangepi-zero3", "vendo", false},
      {"Orange Pi Zero3", "orangepi-zero3", "vendo", false},
      {"Orange Pi Zero 3", "orangepi-zero3", "vendo", false},
      {"Orange Pi 3B", "orangepi-3b", "vendo", false},
      {"Rockchip RK3566 OPi OrangePi 3B", "orangepi-3b", "vendo", false},
      {"Orange Pi 5 Plus", "orangepi-5plus", "server", false},
      {"OrangePi 5 Plus", "orangepi-5plus", "server", false},
      {"Orange Pi 5", "orangepi-5", "server", false},
      {"Rockchip RK3588S OrangePi 5", "orangepi-5", "server", false},
      {"Raspberry Pi 4 Model B Rev 1.4", "rpi4", "vendo", false},
      {"Raspberry Pi 5 Model B Rev 1.0", "rpi5", "server", false},
      {"Raspberry Pi 3 Model B Plus Rev 1.3", "rpi3", "vendo", false},
      {"Some Other Board", "unknown", "vendo", false},
  };
  for (const auto& c : cases) {
    // Ends in a NUL as the kernel's file does; the model must come back without it.
    put("/sys/firmware/devicetree/base/model", std::string(c.model) + '\0');
    const Summary s = summary(probe("aarch64"));
    EXPECT_EQ(s.board_model, c.model);
    EXPECT_EQ(s.board_key, c.key) << c.model;
    EXPECT_EQ(s.default_role, c.role) << c.model;
    EXPECT_EQ(s.gpio_validated, c.validated) << c.model;
    // Checked boards and fallback share these lines, so only gpio_validated tells them apart.
    EXPECT_EQ(s.gpio_defaults, (GpioDefaults{12, 11})) << c.model;
    EXPECT_TRUE(s.supports_vendo);
    EXPECT_EQ(s.expected_identity_source, std::string(c.key) == "unknown" ? "" : "boot-medium-serial") << c.model;
  }
}

TEST_F(BoardTest, BlankDeviceTreeModelFallsThroughToNextSource) {
  // The length is given because a string built from the bare literal would stop at the first NUL
  // and be empty. The four bytes strip to nothing, so the second path is read.
  put("/sys/firmware/devicetree/base/model", std::string("\0\0 \n", 4));
  // 22 characters and one NUL.
  put("/proc/device-tree/model", std::string("Raspberry Pi 4 Model B\0", 23));
  EXPECT_EQ(board_model(probe("aarch64")), "Raspberry Pi 4 Model B");

  // Now both device-tree files are blank and DMI answers, even on an ARM machine. No vendor file
  // exists, so the product alone is the model.
  put("/proc/device-tree/model", std::string(" \0", 2));
  put("/sys/class/dmi/id/product_name", "Orange Pi 5\n");
  EXPECT_EQ(board_key(probe("aarch64")), "orangepi-5");
}

TEST_F(BoardTest, InvalidUtf8BytesAreDropped) {
  // The byte 0xFF occurs in no UTF-8 sequence; it goes and its neighbours stay.
  put("/sys/firmware/devicetree/base/model", "Orange\xff Pi One\0");
  EXPECT_EQ(board_model(probe("armv7l")), "Orange Pi One");
}

TEST_F(BoardTest, DmiModelJoinsVendorAndProduct) {
  put("/sys/class/dmi/id/product_name", "OptiPlex 3050\n");
  put("/sys/class/dmi/id/sys_vendor", "Dell Inc.\n");
  EXPECT_EQ(board_model(probe("x86_64")), "Dell Inc. OptiPlex 3050");

  fs::remove(root_ / "sys/class/dmi/id/sys_vendor");
  // No leading space may remain from the join with an absent vendor.
  EXPECT_EQ(board_model(probe("x86_64")), "OptiPlex 3050");

  put("/sys/class/dmi/id/sys_vendor", "Dell Inc.\n");
  fs::remove(root_ / "sys/class/dmi/id/product_name");
  EXPECT_EQ(board_model(probe("x86_64")), "");
  // A directory in the file's place makes the read fail even for root, which file permissions
  // would not.
  fs::create_directory(root_ / "sys/class/dmi/id/product_name");  // unreadable
  EXPECT_EQ(board_model(probe("x86_64")), "");
}

TEST_F(BoardTest, X86BoxIsAServerWhateverItsModel) {
  // A name the table would match, to show that the architecture decides first.
  put("/sys/class/dmi/id/product_name", "Orange Pi One\n");
  const Summary s = summary(probe("x86_64"));
  EXPECT_EQ(s.arch, "x86_64");
  EXPECT_EQ(s.board_key, "x86_64");
  EXPECT_EQ(s.default_role, "server");
  EXPECT_FALSE(s.supports_vendo);
  EXPECT_FALSE(s.gpio_validated);
  EXPECT_EQ(s.gpio_defaults, (GpioDefaults{12, 11}));
  EXPECT_EQ(s.expected_identity_source, "smbios-uuid");
}

TEST_F(BoardTest, X86WithoutDmiHasEmptyModel) {
  // "amd64" is another spelling of the same architecture, so board and role follow without any
  // model.
  const Summary s = summary(probe("amd64"));
  EXPECT_EQ(s.board_model, "");
  EXPECT_EQ(s.board_key, "x86_64");
  EXPECT_EQ(s.default_role, "server");
}

TEST_F(BoardTest, UnreadableArmBoxIsAnUnknownVendo) {
  // Nothing was written to the tree, so no source gives a model.
  const Summary s = summary(probe("aarch64"));
  EXPECT_EQ(s.board_model, "");
  EXPECT_EQ(s.board_key, "unknown");
  EXPECT_EQ(s.default_role, "vendo");
  EXPECT_TRUE(s.supports_vendo);
  EXPECT_EQ(s.expected_identity_source, "");
}

TEST_F(BoardTest, UnknownArchitectureFollowsItsModel) {
  // Only x86_64 is ruled out as a vendo; an unknown architecture still goes by its model, here
  // absent and then a server board.
  EXPECT_EQ(default_role(probe("riscv64")), "vendo");
  EXPECT_TRUE(supports_vendo(probe("riscv64")));
  put("/sys/firmware/devicetree/base/model", "Raspberry Pi 5\0");
  EXPECT_EQ(default_role(probe("riscv64")), "server");
}

TEST_F(BoardTest, GpioDefaultsAreAFreshCopy) {
  put("/sys/firmware/devicetree/base/model", "Orange Pi One\0");
  GpioDefaults first = gpio_defaults(probe("armv7l"));
  // Changing the returned value must not reach the table that the next call reads.
  first.pulse_line = 99;
  EXPECT_EQ(first.pulse_line, 99);
  EXPECT_EQ(gpio_defaults(probe("armv7l")), (GpioDefaults{12, 11}));
}

TEST_F(BoardTest, NothingIsCached) {
  put("/sys/firmware/devicetree/base/model", "Orange Pi One\0");
  EXPECT_EQ(board_key(probe("armv7l")), "orangepi-one");
  // Same path, new content: the second call has to see it.
  put("/sys/firmware/devicetree/base/model", "Orange Pi 5\0");
  EXPECT_EQ(board_key(probe("armv7l")), "orangepi-5");
}

}  // namespace
}  // namespace quillet::hardware
