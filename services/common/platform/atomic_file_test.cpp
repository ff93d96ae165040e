#include "platform/atomic_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace fs = std::filesystem;
using quillet::atomic_file::Options;
using quillet::atomic_file::write;

namespace {

std::string read(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  stat(p.c_str(), &st);
  return st.st_mode & 07777;
}

const fs::path dir = "/etc/quillet";

}  // namespace

TEST(AtomicFile, WritesContentAndModeAndLeavesNoTemporary) {
  struct Case {
    Options options;
    mode_t expected;
  } cases[] = {{{}, 0644}, {{.mode = 0600}, 0600}, {{.mode = 0600, .mode_after_rename = true}, 0600}};
  for (const auto& c : cases) {
    const fs::path target = dir / "file.conf";
    write(target, "old\n");
    write(target, "new content\n", c.options);
    EXPECT_EQ(read(target), "new content\n");
    EXPECT_EQ(mode_of(target), c.expected);
    EXPECT_FALSE(fs::exists(dir / "file.conf.tmp"));
  }
}

TEST(AtomicFile, FailureKeepsOldContentAndRemovesTemporary) {
  const fs::path target = dir / "keep.conf";
  write(target, "old\n");
  // A directory squatting on the temporary name makes the write fail.
  fs::create_directory(dir / "keep.conf.part");
  EXPECT_THROW(write(target, "new\n", {.temp_suffix = ".part"}), std::system_error);
  EXPECT_EQ(read(target), "old\n");

  // Replacing fails when the target is a non-empty directory: the temporary goes.
  fs::create_directories(dir / "busy" / "inner");
  EXPECT_THROW(write(dir / "busy", "x"), std::system_error);
  EXPECT_FALSE(fs::exists(dir / "busy.tmp"));
  EXPECT_THROW(write(dir / "busy", "x", {.keep_temp_on_failure = true}), std::system_error);
  EXPECT_TRUE(fs::exists(dir / "busy.tmp"));
}

TEST(AtomicFile, MissingDirectoryIsAnErrorNamingThePath) {
  try {
    write("/etc/quillet/absent/x.conf", "x");
    FAIL();
  } catch (const std::system_error& e) {
    EXPECT_NE(std::string(e.what()).find("/etc/quillet/absent/x.conf.tmp"), std::string::npos) << e.what();
  }
}
