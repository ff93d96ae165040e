/*
 * Exercises atomic file writing and whole-file reading against real files under /etc/quillet. The
 * write tests look at the result from outside: content, permission bits, and whether the temporary
 * name is still there. Failures are provoked by putting directories where a file has to go. The
 * last test runs several writers at once on one target behind a shared lock file.
 */
#include "platform/atomic_file.h"
#include "platform/read_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "log_capture.h"

namespace fs = std::filesystem;
using quillet::atomic_file::Options;
using quillet::atomic_file::write;

namespace {

// Gives an empty string for a file that cannot be opened, so a missing file fails the comparisons
// below instead of throwing.
std::string read(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The mask drops the file type bits and keeps the permission bits with setuid, setgid and sticky.
// A missing file gives 0, because st starts zeroed.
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
    // The target must already exist with mode 0644, so the second write shows that a replacement
    // takes its own mode.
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
  // Here the temporary can be written and only the move over the directory fails, so this reaches
  // the clean-up after a late failure.
  EXPECT_THROW(write(dir / "busy", "x"), std::system_error);
  EXPECT_FALSE(fs::exists(dir / "busy.tmp"));
  EXPECT_THROW(write(dir / "busy", "x", {.keep_temp_on_failure = true}), std::system_error);
  EXPECT_TRUE(fs::exists(dir / "busy.tmp"));
}

TEST(ReadFile, WholeContentOrAnErrorNamingThePath) {
  const std::string big(100'000, 'x');
  write(dir / "big", big + "\n\xff end");
  EXPECT_EQ(quillet::read_file(dir / "big"), big + "\n\xff end");
  try {
    quillet::read_file(dir / "absent");
    FAIL();
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code().value(), ENOENT);
    // Searching backwards from position 0 can match only at the start, so the message has to begin
    // with the path.
    EXPECT_EQ(std::string(e.what()).rfind("/etc/quillet/absent: ", 0), 0u) << e.what();
  }
  EXPECT_THROW(quillet::read_file(dir), std::system_error);  // a directory cannot be read
}

TEST(AtomicFile, MissingDirectoryIsAnErrorNamingThePath) {
  try {
    write("/etc/quillet/absent/x.conf", "x");
    FAIL();
  } catch (const std::system_error& e) {
    EXPECT_NE(std::string(e.what()).find("/etc/quillet/absent/x.conf.tmp"), std::string::npos) << e.what();
  }
}

TEST(AtomicFile, LockedWritersTakeTurnsAndAMissingLockDoesNotStopTheWrite) {
  const fs::path target = dir / "shared.conf";
  const std::string lock = "/run/quillet/shared.conf.lock";
  std::vector<std::thread> writers;
  // Each writer fills 1 MiB with its own letter, so any mixing shows up as a second letter in the
  // file.
  for (char c : std::string("abcdefgh"))
    writers.emplace_back([&, c] { write(target, std::string(1 << 20, c), {.lock_path = lock}); });
  for (auto& w : writers) w.join();
  const std::string content = read(target);
  ASSERT_EQ(content.size(), 1u << 20);
  EXPECT_EQ(content.find_first_not_of(content[0]), std::string::npos) << "writers mixed their content";
  EXPECT_TRUE(fs::exists(lock));

  fs::create_directories("/run/quillet/dir.lock");
  quillet::testkit::LogCapture log;
  write(target, "still written\n", {.lock_path = "/run/quillet/dir.lock"});
  EXPECT_EQ(read(target), "still written\n");
  EXPECT_TRUE(log.contains("WARNING cannot open /run/quillet/dir.lock (writing unlocked)")) << log.text();
}
