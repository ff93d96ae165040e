/*
 * Turns a byte stream into sentences and back. Reading goes from sentence to word to length
 * prefix, and every byte passes through one exact-count read, so a peer closing midway surfaces as
 * an exception and not as a short word. Writing assembles the prefixes and words in memory first.
 */
#include "api/framing.h"

#include "platform/text.h"

namespace quillet::quillet_api {
namespace {

// Invalid sequences become U+FFFD, one per malformed byte.
std::string utf8_or_replacement(const std::string& bytes) {
  if (text::is_valid_utf8(bytes)) return bytes;
  std::string out;
  out.reserve(bytes.size() + 8);
  for (std::size_t i = 0; i < bytes.size();) {
    const auto c = text::decode_utf8(bytes, i);
    if (c.valid)
      out.append(bytes, i, c.length);
    else
      out += "\xEF\xBF\xBD";
    i += c.length;
  }
  return out;
}

// The cast keeps bytes from 0x80 up positive where char is signed; otherwise sign extension would
// corrupt the masks and shifts in read_length.
std::uint8_t byte_at(const std::string& bytes, std::size_t i) { return static_cast<std::uint8_t>(bytes[i]); }

}  // namespace

std::string encode_length(std::uint64_t n) {
  std::string out;
  // Keeps the low eight bits, so callers pass shifted values unmasked: 300 gives 0x81, then 0x2C.
  auto put = [&](std::uint64_t b) { out.push_back(static_cast<char>(b & 0xFF)); };
  if (n < 0x80) {
    put(n);
  } else if (n < 0x4000) {
    put((n >> 8) | 0x80), put(n);
  } else if (n < 0x200000) {
    put((n >> 16) | 0xC0), put(n >> 8), put(n);
  } else if (n < 0x10000000) {
    put((n >> 24) | 0xE0), put(n >> 16), put(n >> 8), put(n);
  } else if (n <= 0xFFFFFFFF) {
    put(0xF0), put(n >> 24), put(n >> 16), put(n >> 8), put(n);
  } else {
    throw std::length_error("word length " + std::to_string(n) + " does not fit a length prefix");
  }
  return out;
}

std::string _recv_exact(Stream& stream, std::size_t n) {
  std::string buffer(n, '\0');
  std::size_t have = 0;
  while (have < n) {
    // A receive may deliver only part of the request, so each pass asks for the remainder.
    const std::size_t got = stream.receive(buffer.data() + have, n - have);
    if (got == 0) throw Disconnect();
    have += got;
  }
  return buffer;
}

std::uint32_t read_length(Stream& stream) {
  const std::uint32_t b = byte_at(_recv_exact(stream, 1), 0);
  int more = 0;
  std::uint32_t length = 0;
  if ((b & 0x80) == 0) return b;
  if ((b & 0xC0) == 0x80) {
    more = 1, length = b & 0x3F;
  } else if ((b & 0xE0) == 0xC0) {
    more = 2, length = b & 0x1F;
  } else if ((b & 0xF0) == 0xE0) {
    more = 3, length = b & 0x0F;
  } else if (b == 0xF0) {
    // This first byte carries no length bits; length stays 0 and the next four bytes fill all 32.
    more = 4;
  } else {
    throw Disconnect();
  }
  const std::string rest = _recv_exact(stream, more);
  // Most significant byte first: 0x81 0x2C starts at 1 and becomes (1 << 8) | 0x2C = 300.
  for (int i = 0; i < more; ++i) length = (length << 8) | byte_at(rest, i);
  return length;
}

std::string read_word(Stream& stream) {
  const std::uint32_t n = read_length(stream);
  if (n == 0) return {};
  // Must precede _recv_exact, which allocates the full count before any byte arrives.
  if (n > MAX_WORD_BYTES) throw Oversize("word of " + std::to_string(n) + " bytes");
  return utf8_or_replacement(_recv_exact(stream, n));
}

Sentence read_sentence(Stream& stream) {
  Sentence words;
  std::size_t bytes = 0;
  for (;;) {
    std::string word = read_word(stream);
    if (word.empty()) return words;
    // Counts the text after replacement, where one malformed byte has become three.
    bytes += word.size();
    // Tested after the terminator check, so exactly MAX_SENTENCE_WORDS words still pass.
    if (words.size() == MAX_SENTENCE_WORDS)
      throw Oversize("sentence of more than " + std::to_string(MAX_SENTENCE_WORDS) + " words");
    if (bytes > MAX_SENTENCE_BYTES)
      throw Oversize("sentence of more than " + std::to_string(MAX_SENTENCE_BYTES) + " bytes");
    words.push_back(std::move(word));
  }
}

std::string encode_sentence(const Sentence& words) {
  std::string out;
  for (const auto& word : words) {
    out += encode_length(word.size());
    out += word;
  }
  // A single zero byte. An empty word in the list would encode the same and end the sentence early
  // for the reader.
  out += encode_length(0);
  return out;
}

void write_sentence(Stream& stream, const Sentence& words) { stream.send_all(encode_sentence(words)); }

}  // namespace quillet::quillet_api
