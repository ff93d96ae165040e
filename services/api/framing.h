#pragma once

// The RouterOS API's framing: a word is a length prefix (one to five bytes)
// and that many bytes of UTF-8; a sentence is its words closed by the
// zero-length word. Reading takes exactly the bytes of each prefix and word,
// never more, so nothing is buffered between requests.

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace quillet::quillet_api {

using Sentence = std::vector<std::string>;

// Bounds on what a peer may send; past them the connection ends. No unit
// sends more than a few hundred bytes per request.
inline constexpr std::size_t MAX_WORD_BYTES = 64 * 1024;
inline constexpr std::size_t MAX_SENTENCE_WORDS = 1024;
inline constexpr std::size_t MAX_SENTENCE_BYTES = 1024 * 1024;

// Peer closed the socket (or sent an unsupported control byte).
class Disconnect : public std::runtime_error {
 public:
  Disconnect() : std::runtime_error("") {}
};
// A request past the bounds above; the text says which.
class Oversize : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
// The stream's time-out expired while waiting for bytes or for room to send.
class Timeout : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A connected byte stream.
class Stream {
 public:
  virtual ~Stream() = default;
  // Up to size bytes into buffer; 0 when the peer has closed. Throws
  // Timeout, or another error for a failed receive.
  virtual std::size_t receive(char* buffer, std::size_t size) = 0;
  // Every byte or an error (Timeout when the peer takes nothing for too long).
  virtual void send_all(std::string_view bytes) = 0;
};

// The shortest prefix of n. std::length_error above 0xFFFFFFFF.
std::string encode_length(std::uint64_t n);
// Exactly n bytes; Disconnect when the peer closes first.
std::string _recv_exact(Stream& stream, std::size_t n);
// Disconnect on a first byte from 0xF1 to 0xFF, after reading only that byte.
std::uint32_t read_length(Stream& stream);
// Empty text for the zero-length word; invalid UTF-8 becomes U+FFFD.
// Oversize above MAX_WORD_BYTES, before the word is read.
std::string read_word(Stream& stream);
// The next sentence without its terminator; Oversize past the bounds.
Sentence read_sentence(Stream& stream);
// Builds the whole sentence first and sends it with one send_all.
void write_sentence(Stream& stream, const Sentence& words);
// The bytes write_sentence sends.
std::string encode_sentence(const Sentence& words);

}  // namespace quillet::quillet_api
