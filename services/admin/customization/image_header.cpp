#include "admin/customization/image_header.h"

namespace quillet::quillet_admin {
namespace {

constexpr std::string_view PNG_MAGIC("\x89PNG\r\n\x1a\n", 8);
constexpr std::string_view JPG_MAGIC("\xff\xd8\xff", 3);

std::uint32_t byte_at(std::string_view s, std::size_t at) { return static_cast<unsigned char>(s[at]); }

std::uint32_t be16(std::string_view s, std::size_t at) { return byte_at(s, at) << 8 | byte_at(s, at + 1); }

std::uint32_t be32(std::string_view s, std::size_t at) { return be16(s, at) << 16 | be16(s, at + 2); }

// Bit depths allowed for each PNG colour type.
bool valid_png_depth(std::uint32_t colour_type, std::uint32_t depth) {
  switch (colour_type) {
    case 0: return depth == 1 || depth == 2 || depth == 4 || depth == 8 || depth == 16;
    case 3: return depth == 1 || depth == 2 || depth == 4 || depth == 8;
    case 2: case 4: case 6: return depth == 8 || depth == 16;
    default: return false;
  }
}

std::optional<ImageHeader> png_header(std::string_view s) {
  // Signature, then IHDR: length 13, type, width, height, depth, colour
  // type, compression, filter, interlace, CRC.
  constexpr std::size_t IHDR_END = 8 + 4 + 4 + 13 + 4;
  if (s.size() < IHDR_END || be32(s, 8) != 13 || s.substr(12, 4) != "IHDR") return std::nullopt;
  const std::uint32_t width = be32(s, 16), height = be32(s, 20);
  constexpr std::uint32_t MAX_SIDE = 0x7fffffff;
  if (width == 0 || height == 0 || width > MAX_SIDE || height > MAX_SIDE) return std::nullopt;
  if (!valid_png_depth(byte_at(s, 25), byte_at(s, 24))) return std::nullopt;
  if (byte_at(s, 26) != 0 || byte_at(s, 27) != 0 || byte_at(s, 28) > 1) return std::nullopt;
  return ImageHeader{"png", width, height};
}

// Start-of-frame markers: C0–CF except DHT (C4), JPG (C8) and DAC (CC).
bool is_frame_marker(std::uint32_t m) { return m >= 0xc0 && m <= 0xcf && m != 0xc4 && m != 0xc8 && m != 0xcc; }

std::optional<ImageHeader> jpeg_header(std::string_view s) {
  std::size_t at = 2;  // after SOI
  while (at < s.size()) {
    if (byte_at(s, at) != 0xff) return std::nullopt;
    while (at < s.size() && byte_at(s, at) == 0xff) ++at;  // fill bytes
    if (at >= s.size()) return std::nullopt;
    const std::uint32_t marker = byte_at(s, at++);
    if (marker == 0x01 || (marker >= 0xd0 && marker <= 0xd7)) continue;  // no segment body
    // A second SOI, an escaped zero, the end or a scan before any frame.
    if (marker == 0x00 || marker == 0xd8 || marker == 0xd9 || marker == 0xda) return std::nullopt;
    if (at + 2 > s.size()) return std::nullopt;
    const std::size_t length = be16(s, at);
    if (length < 2 || at + length > s.size()) return std::nullopt;
    if (is_frame_marker(marker)) {
      // Length, precision, height, width, component count, 3 bytes each.
      if (length < 8) return std::nullopt;
      const std::uint32_t height = be16(s, at + 3), width = be16(s, at + 5), components = byte_at(s, at + 7);
      if (components == 0 || length != 8 + 3 * components || width == 0 || height == 0) return std::nullopt;
      return ImageHeader{"jpg", width, height};
    }
    at += length;
  }
  return std::nullopt;
}

}  // namespace

std::optional<ImageHeader> read_image_header(std::string_view content) {
  if (content.substr(0, PNG_MAGIC.size()) == PNG_MAGIC) return png_header(content);
  if (content.substr(0, JPG_MAGIC.size()) == JPG_MAGIC) return jpeg_header(content);
  return std::nullopt;
}

std::optional<std::string> _detect_banner_ext(std::string_view content) {
  const auto header = read_image_header(content);
  return header ? std::optional(header->ext) : std::nullopt;
}

}  // namespace quillet::quillet_admin
