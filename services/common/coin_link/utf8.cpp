/*
 * Walks the bytes once: the lead byte fixes how many bytes must follow and the range of the
 * second, and the sequence is then copied whole or replaced.
 */
#include "coin_link/utf8.h"

namespace quillet::coin_link {

std::string decode_utf8_lossy(std::string_view bytes) {
  static constexpr std::string_view REPLACEMENT = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(bytes[k]); };
  while (i < bytes.size()) {
    const unsigned char b = byte(i);
    std::size_t need = 0;
    unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    if (b < 0x80) {
      out.push_back(static_cast<char>(b));
      ++i;
      continue;
    } else if (b >= 0xC2 && b <= 0xDF) {
      need = 1;
    } else if (b >= 0xE0 && b <= 0xEF) {
      need = 2;
      // A smaller second byte would be an overlong form of a character below U+0800.
      if (b == 0xE0) lo = 0xA0;
      if (b == 0xED) hi = 0x9F;  // no surrogates
    } else if (b >= 0xF0 && b <= 0xF4) {
      need = 3;
      // The same for characters below U+10000; the F4 bound keeps the result at or below U+10FFFF.
      if (b == 0xF0) lo = 0x90;
      if (b == 0xF4) hi = 0x8F;
    } else {
      out += REPLACEMENT;
      ++i;
      continue;
    }
    std::size_t n = 1;
    bool ok = true;
    for (; n <= need; ++n) {
      if (i + n >= bytes.size()) {
        ok = false;
        break;
      }
      const unsigned char c = byte(i + n);
      const unsigned char min = n == 1 ? lo : 0x80, max = n == 1 ? hi : 0xBF;
      if (c < min || c > max) {
        ok = false;
        break;
      }
    }
    if (ok) {
      out.append(bytes.substr(i, need + 1));
      i += need + 1;
    } else {
      // The valid prefix read so far is one invalid sequence.
      out += REPLACEMENT;
      // The byte that failed is not skipped but read again as a possible lead: E2 82 x gives n =
      // 2, one replacement, then x.
      i += n;
    }
  }
  return out;
}

}  // namespace quillet::coin_link
