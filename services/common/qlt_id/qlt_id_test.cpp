/*
 * Checks how a device code is found, computed and stored. Hardware readers run against a fake tree
 * of kernel files that the fixture builds under a scratch directory, with the machine name passed
 * in through the probe. The identity file is the real QLT_ID_PATH, so those tests write under
 * /etc/quillet and some of them mount or unmount that directory. Captured log lines matter as much
 * as results, since many readers return an empty text both for "not present" and for "failed" and
 * only the log tells them apart.
 */
#include "qlt_id/qlt_id.h"

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include "log_capture.h"
#include "sandbox.h"

namespace quillet::qlt_id {
namespace {

namespace fs = std::filesystem;

// Builds the hardware of each test piece by piece; a fresh tree offers no identity source at all.
class IdentityTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::path(testkit::scratch_dir()) / "hw";
    // Removes hardware left by an earlier test, which could otherwise answer first.
    fs::remove_all(root_);
    fs::create_directories(root_ / "sys/class/net");
    // A mount table without a root entry makes the boot medium reader find nothing quietly; a
    // missing table would log a warning.
    put("/proc/mounts", "proc /proc proc rw 0 0\n");
  }
  void put(const std::string& absolute, const std::string& content) {
    // The leading slash has to go, because joining a path with an absolute one would discard
    // root_.
    const fs::path p = root_ / absolute.substr(1);
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
  }
  void link(const std::string& absolute, const std::string& target) {
    const fs::path p = root_ / absolute.substr(1);
    fs::create_directories(p.parent_path());
    // The target is stored as given, so a relative one is resolved from the directory of the link
    // and stays inside the tree.
    fs::create_symlink(target, p);
  }
  // A partition as sysfs shows it: /sys/class/block/<part> links into the
  // disk's directory and carries a "partition" entry.
  void partition(const std::string& disk, const std::string& part) {
    put("/sys/devices/blk/" + disk + "/" + part + "/partition", "2\n");
    link("/sys/class/block/" + part, "../../devices/blk/" + disk + "/" + part);
  }
  // A physical interface: a device entry and an address.
  void nic(const std::string& name, const std::string& mac) {
    // The content is irrelevant; the file only brings the device directory into being for the link
    // below.
    put("/sys/devices/net/" + name + "/uevent", "");
    link("/sys/class/net/" + name + "/device", "../../../devices/net/" + name);
    put("/sys/class/net/" + name + "/address", mac + "\n");
  }
  // The default machine is an ARM one, which keeps the SMBIOS reader out unless a test asks for
  // x86. Passing a name also keeps the host's own uname out of the results.
  Probe probe(const std::string& machine = "aarch64") const { return Probe{root_.string(), machine}; }
  static std::string file_content() {
    std::ifstream in(QLT_ID_PATH, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  fs::path root_;
};

TEST(Serials, Plausibility) {
  // Seven characters are too few and eight are enough. A value of zeros and blanks only is refused
  // at any length, but a single other digit, as in "00000001", is sufficient.
  const std::pair<const char*, bool> cases[] = {
      {"abcdefg", false}, {"00000000", false}, {"0000 0000 00", false}, {" 0000000 ", false},
      {"00000001", true}, {" ABCDEFGH\n", true}, {"", false},
  };
  for (const auto& [v, expected] : cases) EXPECT_EQ(_plausible_serial(v), expected) << v;
}

TEST_F(IdentityTest, SmbiosUuid) {
  testkit::LogCapture log;
  put("/sys/class/dmi/id/product_uuid", "0123ABCD-0000-1111-2222-333344445555\n");
  // The value is returned in lower case, so the case used by the firmware does not affect the
  // code.
  EXPECT_EQ(_read_smbios_uuid(probe("x86_64")), "0123abcd-0000-1111-2222-333344445555");
  // On ARM machines the file is ignored even though it exists, and without a warning.
  EXPECT_EQ(_read_smbios_uuid(probe("aarch64")), "");
  EXPECT_EQ(_read_smbios_uuid(probe("armv7l")), "");
  EXPECT_TRUE(log.lines().empty());

  put("/sys/class/dmi/id/product_uuid", "FFFFFFFF-FFFF-FFFF-FFFF-FFFFFFFFFFFF\n");
  EXPECT_EQ(_read_smbios_uuid(probe("amd64")), "");
  EXPECT_EQ(_read_smbios_uuid(probe("aarch64")), "");  // not read: no second warning
  EXPECT_EQ(log.lines(), (std::vector<std::string>{
                             "WARNING SMBIOS product_uuid present but unusable: 'ffffffff-ffff-ffff-ffff-ffffffffffff'"}));

  // An empty value counts as absent: no result and no second warning.
  put("/sys/class/dmi/id/product_uuid", "\n");
  EXPECT_EQ(_read_smbios_uuid(probe("x86_64")), "");
  EXPECT_EQ(log.lines().size(), 1u);

  // The first three have the right form and are refused for their value; the others fail on form:
  // no dashes, braces around it, and a letter that is no hex digit.
  for (const char* unusable : {"00000000-0000-0000-0000-000000000000", "03000200-0400-0500-0006-000700080009",
                               "00020003-0004-0005-0006-000700080009", "0123abcd00001111222233334444555566",
                               "{0123abcd-0000-1111-2222-333344445555}", "0123abcd-0000-1111-2222-33334444555g"}) {
    put("/sys/class/dmi/id/product_uuid", std::string(unusable) + "\n");
    // A capture of its own for each value, so that exactly one warning can be checked per round.
    testkit::LogCapture one;
    EXPECT_EQ(_read_smbios_uuid(probe("x86_64")), "") << unusable;
    EXPECT_EQ(one.lines(), (std::vector<std::string>{"WARNING SMBIOS product_uuid present but unusable: '" +
                                                     std::string(unusable) + "'"}));
  }
  fs::remove(root_ / "sys/class/dmi/id/product_uuid");
  EXPECT_EQ(_read_smbios_uuid(probe("x86_64")), "");
  // Still one: the warnings of the loop went to the inner captures, and the missing file logged
  // nothing.
  EXPECT_EQ(log.lines().size(), 1u);
}

TEST_F(IdentityTest, SdCardCidFromRootPartition) {
  // The second line must not matter: only the device mounted on "/" decides, here partition 2 of
  // the card.
  put("/proc/mounts", "/dev/mmcblk0p2 / ext4 rw 0 0\n/dev/mmcblk0p1 /boot vfat rw 0 0\n");
  partition("mmcblk0", "mmcblk0p2");
  put("/sys/block/mmcblk0/device/cid", " 1B534D3030303030109A8B7C6D00E4FF\n");
  // Present as well, but for an mmc disk the CID is used and this serial is not.
  put("/sys/block/mmcblk0/device/serial", "0x12345678\n");
  // The partition entry leads from mmcblk0p2 to the disk that contains it.
  EXPECT_EQ(_root_block_device(probe()), "mmcblk0");
  EXPECT_EQ(_read_boot_medium_serial(probe()), "1b534d3030303030109a8b7c6d00e4ff");

  testkit::LogCapture log;
  // All zeros, and 15 characters, which is one short of the shortest accepted CID. Both are
  // dropped without a log line.
  for (const char* bad : {"00000000000000000000000000000000", "1b534d303030303"}) {
    put("/sys/block/mmcblk0/device/cid", bad);
    EXPECT_EQ(_read_boot_medium_serial(probe()), "") << bad;
  }
  EXPECT_TRUE(log.lines().empty());
  // Only zeros make a CID unusable; blanks count as characters.
  put("/sys/block/mmcblk0/device/cid", "0000 0000 0000 0000\n");
  EXPECT_EQ(_read_boot_medium_serial(probe()), "0000 0000 0000 0000");
  // A CID file that cannot be read is logged, in contrast to one with a useless value.
  fs::remove(root_ / "sys/block/mmcblk0/device/cid");
  EXPECT_EQ(_read_boot_medium_serial(probe()), "");
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_EQ(log.lines()[0].rfind("WARNING read mmc CID failed for mmcblk0: ", 0), 0u) << log.text();
}

TEST_F(IdentityTest, OtherDisksUseTheirSerial) {
  put("/proc/mounts", "/dev/nvme0n1p2 / ext4 rw 0 0\n");
  partition("nvme0n1", "nvme0n1p2");
  // Blanks around the serial are removed and letters lowered, as with the CID.
  put("/sys/block/nvme0n1/device/serial", "  S4EWNX0R123456  \n");
  EXPECT_EQ(_read_boot_medium_serial(probe()), "s4ewnx0r123456");

  // The file system lies directly on the disk. There is no partition entry, so the name itself is
  // the result.
  put("/proc/mounts", "/dev/sda / ext4 rw 0 0\n");
  put("/sys/devices/blk/sda/size", "1\n");
  link("/sys/class/block/sda", "../../devices/blk/sda");
  // Long enough, but only zeros and blanks, hence not a plausible serial.
  put("/sys/block/sda/device/serial", "0000 0000\n");
  EXPECT_EQ(_root_block_device(probe()), "sda");
  EXPECT_EQ(_read_boot_medium_serial(probe()), "");
}

TEST_F(IdentityTest, RootMountThatIsNoDeviceGivesNothing) {
  testkit::LogCapture log;
  // The first entry for "/" settles it. It names no device under /dev, and the later /dev/sda1
  // line is not considered.
  put("/proc/mounts", "rootfs / rootfs rw 0 0\n/dev/sda1 / ext4 rw 0 0\n");
  EXPECT_EQ(_root_block_device(probe()), "");
  // Blank and short lines are passed over, and a mount on another directory is no root.
  put("/proc/mounts", "\nshort\n/dev/sda1 /home ext4 rw 0 0\n");
  EXPECT_EQ(_root_block_device(probe()), "");
  EXPECT_TRUE(log.lines().empty());

  // Without the mount table the search itself fails, which is logged.
  fs::remove(root_ / "proc/mounts");
  EXPECT_EQ(_root_block_device(probe()), "");
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_EQ(log.lines()[0].rfind("WARNING root block device detection failed: ", 0), 0u);
}

TEST_F(IdentityTest, DevRootWithoutSysfsEntry) {
  put("/proc/mounts", "/dev/root / ext4 rw 0 0\n");
  testkit::LogCapture log;
  // With no sysfs entry to follow, the name after /dev/ is taken as it is; the serial lookup below
  // then fails on it and logs one warning.
  EXPECT_EQ(_root_block_device(probe()), "root");
  EXPECT_EQ(_read_boot_medium_serial(probe()), "");
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_EQ(log.lines()[0].rfind("WARNING read disk serial failed for root: ", 0), 0u) << log.text();
}

TEST_F(IdentityTest, RaspberryPiSerialOnlyOnARaspberryPi) {
  // A serial is there, but the board is not a Raspberry Pi, so it must not be used.
  put("/proc/cpuinfo", "processor\t: 0\nHardware\t: Allwinner sun8i Family\nSerial\t\t: 02c00081a3b4c5d6\n");
  // The explicit length of 22 keeps the closing NUL that device tree strings carry; without it the
  // literal would end before the NUL.
  put("/sys/firmware/devicetree/base/model", std::string("Xunlong Orange Pi One\0", 22));
  EXPECT_FALSE(_is_raspberry_pi(probe()));
  EXPECT_EQ(_read_rpi_serial(probe()), "");

  // With the device tree model gone, the Model line in cpuinfo has to identify the board.
  fs::remove(root_ / "sys/firmware/devicetree/base/model");
  // The first Serial line holds only zeros and is skipped in favour of the second.
  put("/proc/cpuinfo", "processor\t: 0\nSerial\t\t: 00000000\nSerial\t\t: 10000000ABCDEF12\nModel\t\t: Raspberry Pi 4 Model B Rev 1.4\n");
  EXPECT_TRUE(_is_raspberry_pi(probe()));
  EXPECT_EQ(_read_rpi_serial(probe()), "10000000abcdef12");

  testkit::LogCapture log;
  // Covers a serial of zeros and a Serial line without a colon; neither gives a value or a
  // warning.
  put("/proc/cpuinfo", "Serial\t\t: 0000000000000000\nSerial\nModel\t: Raspberry Pi 3\n");
  EXPECT_EQ(_read_rpi_serial(probe()), "");
  put("/sys/firmware/devicetree/base/model", std::string("Raspberry Pi 5 Model B\0", 23));
  // The device tree alone still identifies the board, but the serial can only come from cpuinfo,
  // so its absence is logged.
  fs::remove(root_ / "proc/cpuinfo");
  EXPECT_TRUE(_is_raspberry_pi(probe()));
  EXPECT_EQ(_read_rpi_serial(probe()), "");
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_EQ(log.lines()[0].rfind("WARNING read RPi serial failed: ", 0), 0u);
}

TEST_F(IdentityTest, GlobalMacPicksTheFirstBurnedInAddressByName) {
  testkit::LogCapture log;
  put("/sys/class/net/lo/address", "00:00:00:00:00:00\n");
  put("/sys/class/net/br0/address", "00:11:22:33:44:55\n");  // virtual: no device entry
  // The bit 0x02 of the first byte marks a locally administered address, which is not tied to the
  // hardware.
  nic("eth0", "02:42:ac:11:00:02");                           // locally administered
  nic("eth1", "00:1A:2B:3C:4D:5E");
  nic("eth2", "00:00:00:00:00:00");
  nic("wlan0", "01:aa:bb:cc:dd:ee");
  // eth0 is local and br0 has no device, so eth1 is the first that qualifies. Colons are removed
  // and letters lowered.
  EXPECT_EQ(_read_global_mac(probe()), "001a2b3c4d5e");

  // Interfaces go by name, not by order of creation: "end0" sorts before "eth1" and takes over.
  nic("end0", "b8:27:eb:00:00:01");
  EXPECT_EQ(_read_global_mac(probe()), "b827eb000001");

  // Interfaces without an address file are passed over silently. Of the rest, eth0 is local and
  // eth2 all zeros, which leaves wlan0.
  for (const char* n : {"end0", "eth1"}) fs::remove(root_ / "sys/class/net" / n / "address");
  EXPECT_EQ(_read_global_mac(probe()), "01aabbccddee");  // group bit alone is no reason to skip
  EXPECT_TRUE(log.lines().empty()) << log.text();
}

TEST_F(IdentityTest, GlobalMacScanFailureKeepsEarlierCandidates) {
  nic("eth0", "00:1a:2b:3c:4d:5e");
  nic("eth1", "00:1a:2b:3c:4d:5f");
  fs::create_directories(root_ / "sys/class/net/eth2");
  // The link points to itself, so following it ends in an error instead of a plain "does not
  // exist".
  link("/sys/class/net/eth2/device", "device");  // a loop: testing it fails
  testkit::LogCapture log;
  // The failure at eth2 ends the scan, yet the addresses found before it still count.
  EXPECT_EQ(_read_global_mac(probe()), "001a2b3c4d5e");
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_EQ(log.lines()[0].rfind("WARNING global MAC scan failed: ", 0), 0u) << log.text();

  // Now the directory itself is missing, which gives an empty result and the second warning.
  fs::remove_all(root_ / "sys/class/net");
  EXPECT_EQ(_read_global_mac(probe()), "");
  EXPECT_EQ(log.lines().size(), 2u);
}

// Sources are added from the lowest priority to the highest, so each new one must take over from
// those already there.
TEST_F(IdentityTest, ChainOrderAndCodes) {
  nic("eth0", "a8:bb:cc:dd:ee:ff");
  EXPECT_EQ(_resolve_identity(probe()), (Identity{"nic-mac", "a8bbccddeeff"}));
  EXPECT_EQ(identity_source(probe()), "nic-mac");
  // The fixed codes in this test pin down identifier form, salt, hash and layout together. A
  // change to any of them would give existing devices a new code.
  EXPECT_EQ(compute(probe()), "QLT-7D84FC-2AC1AF");
  EXPECT_EQ(compute(probe()), compute(probe()));

  put("/proc/cpuinfo", "Serial\t\t: 10000000ABCDEF12\nModel\t\t: Raspberry Pi 4 Model B Rev 1.4\n");
  EXPECT_EQ(_resolve_identity(probe()), (Identity{"rpi-soc-serial", "10000000abcdef12"}));

  put("/proc/mounts", "/dev/mmcblk0p2 / ext4 rw 0 0\n");
  partition("mmcblk0", "mmcblk0p2");
  put("/sys/block/mmcblk0/device/cid", "0123456789ABCDEF\n");
  EXPECT_EQ(_resolve_identity(probe()), (Identity{"boot-medium-serial", "0123456789abcdef"}));
  EXPECT_EQ(identity_source(probe()), "boot-medium-serial");
  EXPECT_EQ(compute(probe()), "QLT-2683DB-619436");

  // On x86 with a valid UUID nothing later is looked at: a missing mount
  // table would otherwise be logged.
  fs::remove(root_ / "proc/mounts");
  put("/sys/class/dmi/id/product_uuid", "0123abcd-0000-1111-2222-333344445555\n");
  testkit::LogCapture log;
  EXPECT_EQ(identity_source(probe("x86_64")), "smbios-uuid");
  EXPECT_EQ(compute(probe("x86_64")), "QLT-5474A4-4D3E67");
  EXPECT_TRUE(log.lines().empty()) << log.text();
}

TEST_F(IdentityTest, NoSourceMeansRandom) {
  EXPECT_EQ(identity_source(probe()), "random");
  try {
    compute(probe());
    // Reached only if compute returns instead of throwing.
    FAIL();
  } catch (const NoIdentitySource& e) {
    EXPECT_STREQ(e.what(), "cannot compute QLT-ID: no usable hardware identity source");
  }
  const std::regex upper("^QLT-[A-F0-9]{6}-[A-F0-9]{6}$");
  const std::string a = _random_qlt_id(), b = _random_qlt_id();
  EXPECT_TRUE(std::regex_match(a, upper)) << a;
  // Two codes of 48 random bits match by chance once in 2^48 times.
  EXPECT_NE(a, b);
  EXPECT_EQ(_format_qlt_id("abcdef012345"), "QLT-ABCDEF-012345");
}

TEST(IdentityFile, ReadForms) {
  // Blanks and breaks around the code are removed and its case is kept. The content has to be one
  // code as a whole, so two codes on two lines or any text after the code make it malformed.
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"QLT-ABCDEF-012345\n", "QLT-ABCDEF-012345"},
      {"  \tqlt-abcdef-012345 \n\n", "qlt-abcdef-012345"},
      {"QLT-ABCDE-012345\n", std::nullopt},
      {"QLT-ABCDEF-012345\nQLT-ABCDEF-012346\n", std::nullopt},
      {"QLT-ABCDEF-012345 extra", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [content, expected] : cases) {
    std::ofstream(QLT_ID_PATH, std::ios::binary) << content;
    testkit::LogCapture log;
    EXPECT_EQ(read(), expected) << content;
    if (!expected) {
      // Exactly one warning for each malformed content; the valid forms are not checked for log
      // lines.
      ASSERT_EQ(log.lines().size(), 1u);
      EXPECT_EQ(log.lines()[0].rfind("WARNING qlt_id file present but malformed: '", 0), 0u) << log.text();
    }
  }
  testkit::LogCapture log;
  std::ofstream(QLT_ID_PATH, std::ios::binary | std::ios::trunc) << "";
  EXPECT_EQ(read(), std::nullopt);
  EXPECT_EQ(log.lines(), (std::vector<std::string>{"WARNING qlt_id file present but malformed: ''"}));
}

TEST(IdentityFile, MissingOrUnreadable) {
  testkit::LogCapture log;
  // No file at all is the normal state before the first write and is not logged.
  EXPECT_EQ(read(), std::nullopt);
  EXPECT_TRUE(log.lines().empty());
  // A directory exists at the path but cannot be read as a file, so this takes the failing branch,
  // not the silent one.
  fs::create_directory(QLT_ID_PATH);
  EXPECT_EQ(read(), std::nullopt);
  fs::remove(QLT_ID_PATH);
  // The byte 0xff cannot occur in UTF-8, and ed a0 80 would encode a surrogate, which UTF-8
  // forbids. Both must be reported as read failures, not as malformed codes.
  for (const char* undecodable : {"QLT-ABCDEF-01234\xff\n", "QLT-ABCDEF-012345\xed\xa0\x80\n"}) {
    std::ofstream(QLT_ID_PATH, std::ios::binary | std::ios::trunc) << undecodable;
    EXPECT_EQ(read(), std::nullopt);
  }
  // One for the directory and one for each undecodable file; the missing file added none.
  ASSERT_EQ(log.lines().size(), 3u);
  for (const auto& line : log.lines()) EXPECT_EQ(line.rfind("WARNING qlt_id read failed: ", 0), 0u) << line;
}

TEST(IdentityFile, WriteIsExactAndRefusesMalformedCodes) {
  _write_atomic("QLT-ABCDEF-012345");
  std::ifstream in(QLT_ID_PATH, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "QLT-ABCDEF-012345\n");
  struct stat st {};
  ASSERT_EQ(stat(QLT_ID_PATH, &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  // The temporary file has been renamed to the final name, so none may remain.
  EXPECT_FALSE(fs::exists(std::string(QLT_ID_PATH) + ".tmp"));

  try {
    _write_atomic("QLT-ABC'-1");
    FAIL();
  } catch (const ValueError& e) {
    // The text contains a single quote, so it is shown in double quotes; other values are shown in
    // single ones.
    EXPECT_STREQ(e.what(), "refusing to persist malformed QLT-ID: \"QLT-ABC'-1\"");
  }
  // The code is refused before any file is opened, so there is no temporary file and the earlier
  // code is still in place.
  EXPECT_FALSE(fs::exists(std::string(QLT_ID_PATH) + ".tmp"));
  EXPECT_EQ(read(), "QLT-ABCDEF-012345");
}

TEST(IdentityFile, LeftoverTemporaryFileIsTruncatedAndTheModeSetOnTheFinalName) {
  const std::string temp = std::string(QLT_ID_PATH) + ".tmp";
  // Longer than the new content of 18 bytes, so a missing truncation would leave its tail in the
  // result.
  std::ofstream(temp, std::ios::binary) << "a much longer leftover from an earlier failed write\n";
  // Both the leftover and the old file get 0600, so the expected 0644 can only come from the write
  // under test.
  ASSERT_EQ(chmod(temp.c_str(), 0600), 0);
  std::ofstream(QLT_ID_PATH, std::ios::binary) << "QLT-000000-000000\n";
  ASSERT_EQ(chmod(QLT_ID_PATH, 0600), 0);

  _write_atomic("QLT-ABCDEF-012345");
  std::ifstream in(QLT_ID_PATH, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "QLT-ABCDEF-012345\n");
  struct stat st {};
  ASSERT_EQ(stat(QLT_ID_PATH, &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  EXPECT_FALSE(fs::exists(temp));
}

TEST(IdentityFile, FailedWriteLeavesTheTemporaryFileBehind) {
  const std::string temp = std::string(QLT_ID_PATH) + ".tmp";
  fs::create_directories(std::string(QLT_ID_PATH) + "/in-the-way");  // the move cannot replace a directory
  EXPECT_THROW(_write_atomic("QLT-ABCDEF-012345"), std::system_error);
  std::ifstream in(temp, std::ios::binary);
  // The temporary file is kept with its full content when the rename fails.
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "QLT-ABCDEF-012345\n");

  // Once the obstacle is gone, the next write reuses the leftover name and cleans it up by
  // renaming.
  fs::remove_all(QLT_ID_PATH);
  _write_atomic("QLT-123456-ABCDEF");
  EXPECT_EQ(read(), "QLT-123456-ABCDEF");
  EXPECT_FALSE(fs::exists(temp));
}

TEST(IdentityFile, DirectoryIsCreatedOnlyForAWellFormedCode) {
  // Uncover the directory below the sandbox's own mount so that it can go.
  ASSERT_EQ(umount("/etc/quillet"), 0);
  fs::remove_all("/etc/quillet");
  // "G" is no hex digit. The form is checked before the directory is made, so the directory must
  // still be missing afterwards.
  EXPECT_THROW(_write_atomic("QLT-ABCDEF-01234G"), ValueError);
  EXPECT_FALSE(fs::exists("/etc/quillet"));

  _write_atomic("QLT-ABCDEF-012345");
  EXPECT_EQ(read(), "QLT-ABCDEF-012345");
}

TEST_F(IdentityTest, ReadOrGenerateKeepsTheFileInLineWithTheHardware) {
  nic("eth0", "a8:bb:cc:dd:ee:ff");
  const std::string code = "QLT-7D84FC-2AC1AF";
  {
    testkit::LogCapture log;
    EXPECT_EQ(read_or_generate(probe()), code);
    EXPECT_EQ(file_content(), code + "\n");
    EXPECT_EQ(log.lines(), (std::vector<std::string>{"INFO QLT-ID " + code +
                                                     " (source=nic-mac) written to /etc/quillet/qlt_id"}));
  }
  {
    // The file already matches, so the second call neither writes nor logs.
    testkit::LogCapture log;
    EXPECT_EQ(read_or_generate(probe()), code);
    EXPECT_TRUE(log.lines().empty());
  }
  // read() accepts the lower-case form, but it is not equal to the computed code, so the file is
  // rewritten in upper case.
  std::ofstream(QLT_ID_PATH, std::ios::binary | std::ios::trunc) << "qlt-7d84fc-2ac1af\n";
  EXPECT_EQ(read(), "qlt-7d84fc-2ac1af");
  {
    testkit::LogCapture log;
    EXPECT_EQ(read_or_generate(probe()), code);
    EXPECT_EQ(file_content(), code + "\n");
    EXPECT_EQ(log.lines(), (std::vector<std::string>{"INFO QLT-ID " + code +
                                                     " (source=nic-mac) written to /etc/quillet/qlt_id"}));
  }
  // Well formed but belonging to other hardware: the computed code wins over it.
  std::ofstream(QLT_ID_PATH, std::ios::binary | std::ios::trunc) << "QLT-000000-000000\n";
  EXPECT_EQ(read_or_generate(probe()), code);
  EXPECT_EQ(file_content(), code + "\n");
}

TEST_F(IdentityTest, RandomFallbackIsKeptUntilHardwareAppears) {
  std::string first;
  {
    testkit::LogCapture log;
    first = read_or_generate(probe());
    EXPECT_EQ(file_content(), first + "\n");
    EXPECT_EQ(log.lines(), (std::vector<std::string>{
                               "INFO no hardware identity source \u2014 generated random fallback QLT-ID " + first +
                               " and persisted"}));
  }
  {
    // Without hardware the stored code is returned again, and the empty log shows that no new one
    // was made.
    testkit::LogCapture log;
    EXPECT_EQ(read_or_generate(probe()), first);
    EXPECT_TRUE(log.lines().empty());
  }
  // A malformed file cannot be kept: it is reported and then replaced by a new random code.
  std::ofstream(QLT_ID_PATH, std::ios::binary | std::ios::trunc) << "garbage\n";
  {
    testkit::LogCapture log;
    const std::string second = read_or_generate(probe());
    EXPECT_NE(second, first);
    EXPECT_EQ(file_content(), second + "\n");
    EXPECT_EQ(log.lines(), (std::vector<std::string>{
                               "WARNING qlt_id file present but malformed: 'garbage'",
                               "INFO no hardware identity source \u2014 generated random fallback QLT-ID " + second +
                                   " and persisted"}));
  }

  // As soon as a hardware source appears, its code replaces the stored random one.
  nic("eth0", "a8:bb:cc:dd:ee:ff");
  testkit::LogCapture log;
  EXPECT_EQ(read_or_generate(probe()), "QLT-7D84FC-2AC1AF");
  EXPECT_EQ(log.lines(), (std::vector<std::string>{
                             "INFO QLT-ID QLT-7D84FC-2AC1AF (source=nic-mac) written to /etc/quillet/qlt_id"}));
}

TEST_F(IdentityTest, UnwritableDirectory) {
  // A read-only mount stops writes even for root, which plain permission bits would not.
  ASSERT_EQ(mount("tmpfs", "/etc/quillet", "tmpfs", MS_RDONLY, nullptr), 0);
  // A random code that cannot be stored would be different on the next call, so the failure is
  // thrown.
  EXPECT_THROW(read_or_generate(probe()), std::system_error);

  nic("eth0", "a8:bb:cc:dd:ee:ff");
  testkit::LogCapture log;
  // A computed code is the same every time, so it is returned in spite of the failed write, with
  // one warning.
  EXPECT_EQ(read_or_generate(probe()), "QLT-7D84FC-2AC1AF");
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_EQ(log.lines()[0].rfind("WARNING could not sync qlt_id file: ", 0), 0u) << log.text();
}

}  // namespace
}  // namespace quillet::qlt_id
