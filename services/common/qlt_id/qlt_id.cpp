/*
 * Gives a device a code derived from its hardware and keeps that code in a file. _resolve_identity
 * takes the first usable identifier, compute salts and hashes it, and _format_qlt_id shapes the
 * first twelve hex digits. read_or_generate joins this with the file: the computed code overrides
 * the stored one, and the stored or a random code counts only when no hardware source answers.
 */
#include "qlt_id/qlt_id.h"

#include <openssl/sha.h>
#include <sys/random.h>

#include <cerrno>
#include <filesystem>
#include <fmt/format.h>
#include <regex>
#include <system_error>

#include "platform/atomic_file.h"
#include "platform/logging.h"
#include "platform/read_file.h"
#include "platform/text.h"
#include "qlt_id/log.h"

namespace quillet::qlt_id {
namespace {

namespace fs = std::filesystem;

bool well_formed(const std::string& code) {
  static const std::regex RE(QLT_ID_REGEX, std::regex::icase);
  // 17 is "QLT-" plus six digits, a dash and six digits. Lower case passes too.
  return code.size() == 17 && std::regex_match(code, RE);
}

std::string hex(const unsigned char* bytes, std::size_t n) {
  std::string out;
  // Two digits for every byte, so 0x0a gives "0a" and the length is always 2n.
  for (std::size_t i = 0; i < n; ++i) out += fmt::format("{:02x}", bytes[i]);
  return out;
}

}  // namespace

std::optional<Identity> _resolve_identity(const Probe& probe) {
  using Reader = std::string (*)(const Probe&);
  const std::pair<const char*, Reader> chain[] = {
      {SRC_SMBIOS, _read_smbios_uuid},
      {SRC_BOOT_MEDIUM, _read_boot_medium_serial},
      {SRC_RPI_SERIAL, _read_rpi_serial},
      {SRC_NIC_MAC, _read_global_mac},
  };
  // The order is the priority, and readers after the first hit are not run. Reordering the chain
  // would change the code of a device that has several sources.
  for (const auto& [source, reader] : chain) {
    std::string value = reader(probe);
    if (!value.empty()) return Identity{source, std::move(value)};
  }
  return std::nullopt;
}

std::string _format_qlt_id(std::string_view twelve_hex) {
  const std::string up = text::to_upper(twelve_hex);
  // Needs at least six characters, or substr throws; "abcdef012345" becomes "QLT-ABCDEF-012345".
  return "QLT-" + up.substr(0, 6) + "-" + up.substr(6, 6);
}

std::string _random_qlt_id() {
  unsigned char bytes[6];
  std::size_t got = 0;
  // getrandom may be interrupted or deliver fewer bytes than asked, so the loop goes on until all
  // six are there.
  while (got < sizeof bytes) {
    const ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw std::system_error(errno, std::generic_category(), "getrandom");
    got += static_cast<std::size_t>(n);
  }
  return _format_qlt_id(hex(bytes, sizeof bytes));
}

std::string compute(const Probe& probe) {
  const auto identity = _resolve_identity(probe);
  if (!identity) throw NoIdentitySource("cannot compute QLT-ID: no usable hardware identity source");
  const std::string salted = identity->value + SALT;
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(salted.data()), salted.size(), digest);
  // Six of the 32 digest bytes give the twelve digits.
  return _format_qlt_id(hex(digest, 6));
}

std::string identity_source(const Probe& probe) {
  const auto identity = _resolve_identity(probe);
  return identity ? identity->source : SRC_RANDOM;
}

std::optional<std::string> read() {
  try {
    // A missing file is a normal state and is not logged.
    if (!fs::exists(QLT_ID_PATH)) return std::nullopt;
    const std::string content = read_file(QLT_ID_PATH);
    if (!text::is_valid_utf8(content)) throw std::runtime_error("identity file is not UTF-8 text");
    std::string code = text::strip(content);
    // Returned in its stored case, which matters for the exact comparison in read_or_generate.
    if (well_formed(code)) return code;
    log.warning("qlt_id file present but malformed: {}", text::quote(code));
  } catch (const std::exception& e) {
    log.warning("qlt_id read failed: {}", e.what());
  }
  return std::nullopt;
}

void _write_atomic(std::string_view code) {
  const std::string c(code);
  // Checked before the directory is created, so a refused code leaves no trace on disk.
  if (!well_formed(c)) throw ValueError("refusing to persist malformed QLT-ID: " + text::quote(c));
  fs::create_directories(fs::path(QLT_ID_PATH).parent_path());
  atomic_file::Options options;
  options.mode = 0644;
  options.mode_after_rename = true;
  options.keep_temp_on_failure = true;
  atomic_file::write(QLT_ID_PATH, c + "\n", options);
}

std::string read_or_generate(const Probe& probe) {
  std::string computed;
  try {
    computed = compute(probe);
  } catch (const NoIdentitySource&) {
    // Keeps a random code the same from one start to the next.
    if (auto stored = read()) return *stored;
    std::string code = _random_qlt_id();
    _write_atomic(code);
    log.info("no hardware identity source \u2014 generated random fallback QLT-ID {} and persisted", code);
    return code;
  }
  // True for a missing or malformed file and also for the right code in lower case; all of these
  // are rewritten.
  if (read() != computed) {
    try {
      _write_atomic(computed);
      log.info("QLT-ID {} (source={}) written to {}", computed, identity_source(probe), QLT_ID_PATH);
    } catch (const std::exception& e) {
      // Only logged, because this code can be computed again. The random code above cannot, so
      // there a failed write reaches the caller.
      log.warning("could not sync qlt_id file: {}", e.what());
    }
  }
  return computed;
}

}  // namespace quillet::qlt_id
