/*
 * Converts between bytes and Base64 by packing three bytes into 24 bits and cutting those into
 * four 6-bit values, and draws random bytes from OpenSSL. The URL-safe encoder reworks the
 * standard one's output. The decoder knows the standard alphabet only, so text from
 * base64url_encode is not meant to be read back with it.
 */
#include "admin/base64.h"

#include <openssl/rand.h>

#include <algorithm>
#include <cstdint>
#include <stdexcept>

namespace quillet::quillet_admin {
namespace {

constexpr char STANDARD[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int sextet(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

std::string base64_encode(std::string_view bytes) {
  std::string out;
  // Rounds up to whole groups: 4 bytes give (4 + 2) / 3 * 4 = 8 characters.
  out.reserve((bytes.size() + 2) / 3 * 4);
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    const std::size_t n = std::min<std::size_t>(3, bytes.size() - i);
    std::uint32_t group = 0;
    for (std::size_t k = 0; k < 3; ++k)
      group = group << 8 | (k < n ? static_cast<unsigned char>(bytes[i + k]) : 0);
    // n input bytes fill n + 1 characters and "=" takes the rest. The single byte "A" (0x41) makes
    // the group 0x410000, whose first two sextets are both 16, giving "QQ==".
    for (std::size_t k = 0; k < 4; ++k) out += k <= n ? STANDARD[(group >> (18 - 6 * k)) & 63] : '=';
  }
  return out;
}

std::string base64url_encode(std::string_view bytes) {
  std::string out = base64_encode(bytes);
  while (!out.empty() && out.back() == '=') out.pop_back();
  for (char& c : out) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return out;
}

std::optional<std::string> base64_decode(std::string_view text) {
  std::string out;
  std::uint32_t group = 0;
  int filled = 0;
  int pads = 0;
  for (char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) return std::nullopt;
    if (c == '=') {
      // Padding only counts once at least two characters of the group
      // are in; it ends the text when it completes the group.
      if (filled >= 2 && filled + ++pads >= 4) {
        // Supplies the missing characters as zero bits. For "QQ==" filled is 2 and group is 0x410;
        // shifted by 12 it becomes 0x410000, and the one byte written is 0x41, "A".
        group <<= 6 * (4 - filled);
        for (int k = 0; k < filled - 1; ++k) out += static_cast<char>(group >> (16 - 8 * k) & 0xff);
        return out;
      }
      continue;
    }
    const int value = sextet(c);
    if (value < 0) continue;
    // An alphabet character after a "=" cancels the padding seen so far, so only the "=" signs
    // that follow the group's last character count.
    pads = 0;
    group = group << 6 | static_cast<std::uint32_t>(value);
    if (++filled == 4) {
      for (int k = 0; k < 3; ++k) out += static_cast<char>(group >> (16 - 8 * k) & 0xff);
      group = 0;
      filled = 0;
    }
  }
  if (filled != 0) return std::nullopt;
  return out;
}

std::string random_bytes(std::size_t count) {
  std::string out(count, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(count)) != 1)
    throw std::runtime_error("the random source failed");
  return out;
}

}  // namespace quillet::quillet_admin
