#pragma once

// What a banner picture is, read from its own bytes: the PNG or JPEG
// signature and a header that decodes to a width and a height. Names and
// declared types are never trusted.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quillet::quillet_admin {

struct ImageHeader {
  std::string ext;  // "png" or "jpg"
  std::uint32_t width;
  std::uint32_t height;
  bool operator==(const ImageHeader&) const = default;
};

// The picture's kind and size; none unless content starts with a PNG
// signature and a valid IHDR chunk, or is a JPEG whose markers lead to a
// frame header before any scan.
std::optional<ImageHeader> read_image_header(std::string_view content);

// "png" or "jpg" for content that read_image_header accepts, else none.
std::optional<std::string> _detect_banner_ext(std::string_view content);

}  // namespace quillet::quillet_admin
