// The banner picture check over real files made by a browser's encoders,
// and the ways a file can pretend to be one.
#include "admin/customization/image_header.h"

#include <gtest/gtest.h>

#include "platform/read_file.h"
#include "tree_paths.h"

namespace quillet::quillet_admin {
namespace {

std::string fixture(const std::string& name) {
  return read_file(testkit::source_path(QUILLET_BANNER_FIXTURES) + "/" + name);
}

// Works on its own copy of s, so the fixture stays as read and calls can nest, as in the palette
// case that patches bytes 25 and 24 together. The index is unchecked, so at must lie inside the
// string.
std::string with_byte(std::string s, std::size_t at, char value) {
  s[at] = value;
  return s;
}

TEST(ImageHeader, RealPicturesAndPretenders) {
  const std::string png = fixture("banner-5x3.png");
  const std::string jpg = fixture("banner-5x3.jpg");
  // The offsets below point into these exact files. A re-encoded fixture has to stop the test
  // here, before a patch lands on some unrelated byte.
  ASSERT_EQ(png.size(), 126u);
  ASSERT_EQ(jpg.size(), 810u);
  // Points at the 0xff byte, so the marker code sits at +1, the length at +2 and +3, the height at
  // +5 and +6. With three components the length is 8 + 3 * 3 = 17, so 2 + 17 bytes from here end
  // exactly with the segment.
  constexpr std::size_t JPG_SOF = 632;  // the frame header's marker
  // Joining the bytes before JPG_SOF to those from here on drops the frame header, so the parser
  // meets the scan first.
  constexpr std::size_t JPG_SOS = 754;  // the first scan's marker
  // An empty header means the content must be refused. The PNG patches rely on big-endian fields:
  // width 5 occupies bytes 16 to 19, so clearing byte 19 makes it 0 and setting byte 16 to 0x80
  // makes it 0x80000005.
  const struct {
    std::string what, content;
    std::optional<ImageHeader> header;
  } cases[] = {
      {"png", png, ImageHeader{"png", 5, 3}},
      {"jpeg", jpg, ImageHeader{"jpg", 5, 3}},
      {"png header alone", png.substr(0, 33), ImageHeader{"png", 5, 3}},
      {"jpeg cut after its frame header", jpg.substr(0, JPG_SOF + 2 + 17), ImageHeader{"jpg", 5, 3}},
      {"progressive jpeg", with_byte(jpg, JPG_SOF + 1, '\xc2'), ImageHeader{"jpg", 5, 3}},
      {"jpeg with fill bytes", jpg.substr(0, 2) + "\xff\xff" + jpg.substr(2), ImageHeader{"jpg", 5, 3}},
      {"zero bytes", "", std::nullopt},
      {"png signature only", png.substr(0, 8), std::nullopt},
      {"png cut inside IHDR", png.substr(0, 32), std::nullopt},
      {"png with a wrong signature byte", with_byte(png, 1, 'Q'), std::nullopt},
      {"png whose first chunk is not IHDR", with_byte(png, 12, 'i'), std::nullopt},
      {"png with a zero width", with_byte(png, 19, '\0'), std::nullopt},
      {"png with a width past 2^31-1", with_byte(png, 16, '\x80'), std::nullopt},
      {"png with depth 16 on a palette", with_byte(with_byte(png, 25, 3), 24, 16), std::nullopt},
      {"png with colour type 5", with_byte(png, 25, 5), std::nullopt},
      {"png with interlace method 2", with_byte(png, 28, 2), std::nullopt},
      {"jpeg magic only", "\xff\xd8\xff", std::nullopt},
      {"jpeg cut before its frame header", jpg.substr(0, JPG_SOF), std::nullopt},
      {"jpeg cut inside its frame header", jpg.substr(0, JPG_SOF + 8), std::nullopt},
      {"jpeg whose scan comes before any frame", jpg.substr(0, JPG_SOF) + jpg.substr(JPG_SOS), std::nullopt},
      {"jpeg with a zero height", with_byte(with_byte(jpg, JPG_SOF + 5, 0), JPG_SOF + 6, 0), std::nullopt},
      {"jpeg frame with a wrong length", with_byte(jpg, JPG_SOF + 3, 18), std::nullopt},
      {"jpeg with a segment running past the end", jpg.substr(0, 22), std::nullopt},
      {"jpeg with garbage between segments", jpg.substr(0, 20) + "x" + jpg.substr(20), std::nullopt},
      {"gif", "GIF89a\x05\0\x03\0\x80\0\0", std::nullopt},
      {"text", "<svg xmlns='http://www.w3.org/2000/svg'/>", std::nullopt},
  };
  // EXPECT rather than ASSERT lets one run report each failing row, named by what.
  for (const auto& c : cases) {
    EXPECT_EQ(read_image_header(c.content), c.header) << c.what;
    EXPECT_EQ(_detect_banner_ext(c.content), c.header ? std::optional(c.header->ext) : std::nullopt) << c.what;
  }
}

}  // namespace
}  // namespace quillet::quillet_admin
