/*
 * Exercises the banner functions against the real directory named by BRANDING_DIR, checking return
 * values, the files left behind and the exact log lines. The helpers plant files directly, which
 * sets up states that save_staging would not leave, such as two staged banners at once. The cases
 * count on finding no earlier banner files when they begin.
 */
#include "branding/branding.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "log_capture.h"

namespace quillet::branding {
namespace {

namespace fs = std::filesystem;

const std::string DIR = BRANDING_DIR;

void put(const std::string& name, const std::string& content) {
  fs::create_directories(DIR);
  std::ofstream(DIR + "/" + name, std::ios::binary) << content;
}

// Stream buffer iterators keep white space and line ends, so the comparison is byte for byte. A
// file that cannot be opened reads as an empty string.
std::string content_of(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A set makes the comparison independent of directory order, and a missing directory gives an
// empty set.
std::set<std::string> files() {
  std::set<std::string> out;
  if (fs::exists(DIR))
    for (const auto& e : fs::directory_iterator(DIR)) out.insert(e.path().filename().string());
  return out;
}

TEST(Branding, MissingDirectoryMeansNoBanner) {
  EXPECT_EQ(active_banner_path(), std::nullopt);
  EXPECT_EQ(active_banner_ext(), std::nullopt);
  EXPECT_FALSE(has_active_banner());
  EXPECT_EQ(active_staging_path(), std::nullopt);
  EXPECT_FALSE(has_staged_banner());
  EXPECT_FALSE(delete_active_banner());
  EXPECT_FALSE(delete_staging());
  EXPECT_EQ(confirm_staging(), std::nullopt);
  // Lookups, deletions and a confirm with nothing staged must not create the directory as a side
  // effect.
  EXPECT_FALSE(fs::exists(DIR));
  EXPECT_EQ(staging_path("gif"), DIR + "/staging.gif");
}

TEST(Branding, PngBeatsJpgAndDeleteRemovesBoth) {
  put("banner.jpg", "J");
  EXPECT_EQ(active_banner_ext(), "jpg");
  put("banner.png", "P");
  EXPECT_EQ(active_banner_path(), DIR + "/banner.png");
  EXPECT_EQ(active_banner_ext(), "png");
  testkit::LogCapture log;
  EXPECT_TRUE(delete_active_banner());
  EXPECT_FALSE(has_active_banner());
  // The order of the lines follows ACTIVE_EXTS, png before jpg, not the order in which the files
  // were created.
  EXPECT_EQ(log.lines(), (std::vector<std::string>{"INFO deleted active banner " + DIR + "/banner.png",
                                                   "INFO deleted active banner " + DIR + "/banner.jpg"}));
  EXPECT_FALSE(delete_active_banner());
}

TEST(Branding, UnsupportedExtensionChangesNothing) {
  // Near misses are refused too: there is no case folding, no dropping of a leading dot and no
  // alias for jpg.
  for (const char* ext : {"jpeg", "PNG", ".png", "gif", ""}) {
    try {
      save_staging("data", ext);
      FAIL() << ext;
    } catch (const ValueError& e) {
      EXPECT_EQ(std::string(e.what()), std::string("unsupported banner extension: '") + ext + "'");
    }
  }
  EXPECT_FALSE(fs::exists(DIR));
  // With a file already staged, the refusal must come before the clearing step, or staging.png
  // would be gone.
  put("staging.png", "old");
  EXPECT_THROW(save_staging("data", "jpeg"), ValueError);
  EXPECT_EQ(files(), (std::set<std::string>{"staging.png"}));
}

TEST(Branding, SaveStagingReplacesEveryEarlierStagedFile) {
  testkit::LogCapture log;
  const std::string png = save_staging("PNGDATA", "png");
  EXPECT_EQ(png, DIR + "/staging.png");
  EXPECT_EQ(content_of(png), "PNGDATA");
  struct stat st {};
  ASSERT_EQ(stat(png.c_str(), &st), 0);
  // The mask drops the file type bits and keeps the permission, setuid, setgid and sticky bits, so
  // the mode must be exactly 0644.
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  EXPECT_EQ(log.lines(), (std::vector<std::string>{"INFO staged banner " + png + " (7 bytes)"}));

  // Staging a jpg replaces the staged png but must leave the active banner alone, although both
  // share the directory.
  put("banner.png", "ACTIVE");
  EXPECT_EQ(save_staging("JPGDATA", "jpg"), DIR + "/staging.jpg");
  EXPECT_EQ(active_staging_ext(), "jpg");
  EXPECT_EQ(files(), (std::set<std::string>{"banner.png", "staging.jpg"}));
  EXPECT_EQ(content_of(DIR + "/banner.png"), "ACTIVE");

  // Empty content is accepted: a file of zero bytes still counts as staged.
  EXPECT_EQ(content_of(save_staging("", "jpg")), "");
  EXPECT_TRUE(has_staged_banner());
}

TEST(Branding, ConfirmReplacesTheActiveBannerOfEitherType) {
  put("banner.png", "OLD");
  save_staging("NEWJPG", "jpg");
  // Capturing starts after save_staging, so its own message is not among the expected lines.
  testkit::LogCapture log;
  EXPECT_EQ(confirm_staging(), DIR + "/banner.jpg");
  EXPECT_EQ(files(), (std::set<std::string>{"banner.jpg"}));
  EXPECT_EQ(content_of(DIR + "/banner.jpg"), "NEWJPG");
  EXPECT_EQ(log.lines(), (std::vector<std::string>{"INFO deleted active banner " + DIR + "/banner.png",
                                                   "INFO promoted staged banner \u2192 " + DIR + "/banner.jpg"}));
  EXPECT_FALSE(has_staged_banner());

  // A second confirm finds nothing staged and returns before deletion, so the active banner
  // survives.
  EXPECT_EQ(confirm_staging(), std::nullopt);
  EXPECT_EQ(files(), (std::set<std::string>{"banner.jpg"}));
}

TEST(Branding, BothStagedPromotesThePng) {
  put("staging.png", "P");
  put("staging.jpg", "J");
  EXPECT_EQ(confirm_staging(), DIR + "/banner.png");
  // Only the chosen file is renamed; the staged jpg stays until delete_staging removes it.
  EXPECT_EQ(files(), (std::set<std::string>{"banner.png", "staging.jpg"}));
  EXPECT_TRUE(delete_staging());
  EXPECT_FALSE(delete_staging());
  EXPECT_EQ(files(), (std::set<std::string>{"banner.png"}));
}

TEST(Branding, EntriesThatAreNotFilesAreNoBannersAndFailRemovalWithAWarning) {
  // A directory under a banner name is seen by lstat but is no regular file, and unlink refuses
  // it, which gives a removal failure without changing permissions.
  fs::create_directories(DIR + "/banner.png");
  fs::create_directories(DIR + "/staging.png");
  put("banner.jpg", "J");
  EXPECT_EQ(active_banner_ext(), "jpg");
  EXPECT_FALSE(has_staged_banner());

  testkit::LogCapture log;
  // The result is true because banner.jpg went, even though the directory banner.png could not be
  // removed.
  EXPECT_TRUE(delete_active_banner());
  EXPECT_TRUE(fs::is_directory(DIR + "/banner.png"));
  // rfind with position 0 tests for a prefix, which leaves the system's own error text unchecked.
  EXPECT_EQ(log.lines().at(0).rfind("WARNING delete_active_banner: failed on " + DIR + "/banner.png: ", 0), 0u);

  EXPECT_FALSE(delete_staging());
  // Index 2 because delete_active_banner logged two lines before: the warning for the png and the
  // info line for the jpg.
  EXPECT_EQ(log.lines().at(2).rfind("WARNING delete_staging: failed on " + DIR + "/staging.png: ", 0), 0u);

  // The staged directory cannot be cleared; the new file is still written.
  EXPECT_EQ(save_staging("J", "jpg"), DIR + "/staging.jpg");
  EXPECT_EQ(log.lines().at(3).rfind("WARNING save_staging: could not clear prior " + DIR + "/staging.png: ", 0), 0u);
  EXPECT_EQ(active_staging_ext(), "jpg");
}

TEST(Branding, LeftoverIncomingFileIsRewritten) {
  // This is the temporary name used when saving a png. The save overwrites the leftover and
  // renames it, so only staging.png remains.
  put("staging.png.incoming", "half-written leftover");
  EXPECT_EQ(content_of(save_staging("NEW", "png")), "NEW");
  EXPECT_EQ(files(), (std::set<std::string>{"staging.png"}));
}

}  // namespace
}  // namespace quillet::branding
