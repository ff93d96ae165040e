// The managed block of the CHAP secrets file: one line per account that
// may log in, spliced in after every hand-written line.
#include <filesystem>

#include "platform/atomic_file.h"
#include "platform/read_file.h"
#include "platform/text.h"
#include "pppoe_users/internal.h"
#include "pppoe_users/pppoe_users.h"

namespace quillet::pppoe_users {
namespace {

// Line breaks as Python's str.splitlines() knows them; CR LF is one break.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0, at = 0;
  while (at < text.size()) {
    const auto c = text::decode_utf8(text, at);
    // An undecodable byte stands as U+FFFD, which is no line break, so it stays part of its line.
    const char32_t cp = c.valid ? c.code_point : 0xFFFD;
    const bool is_break = cp == '\n' || cp == '\r' || cp == 0x0B || cp == 0x0C || (cp >= 0x1C && cp <= 0x1E) ||
                          cp == 0x85 || cp == 0x2028 || cp == 0x2029;
    if (!is_break) {
      at += c.length;
      continue;
    }
    // The line is stored without its break, so the kind of break is lost to the caller.
    lines.push_back(text.substr(start, at - start));
    at += c.length;
    if (cp == '\r' && at < text.size() && text[at] == '\n') ++at;
    start = at;
  }
  // A final break adds no empty line: "a\n" gives one line, "a\n\n" gives "a" and "".
  if (start < text.size()) lines.push_back(text.substr(start));
  return lines;
}

}  // namespace

// Both markers are written even when no account qualifies, so the block can be found and replaced
// on the next write.
std::string render_secrets(std::optional<std::int64_t> now) {
  std::string block = std::string(MANAGED_BEGIN) + "\n" +
                      "# Managed by quillet \u2014 PPPoE subscriber accounts (ROV-0018).\n"
                      "# Regenerated on every account change; manual edits inside the markers are lost.\n"
                      "# client\tserver\tsecret\tIP\n";
  for (const auto& account : authorizable_accounts(now)) {
    // A row written behind the store's back must not break the file.
    if (breaks_secrets_line(account.username) || breaks_secrets_line(account.password)) {
      // Only the id is logged; the name or password would otherwise end up in the log.
      log.warning("chap-secrets: account id={} left out: its name or password cannot be written safely", account.id);
      continue;
    }
    block += "\"" + account.username + "\"\t*\t\"" + account.password + "\"\t*\n";
  }
  return block + MANAGED_END + "\n";
}

// Markers are compared with surrounding blanks removed. A begin marker without an end drops
// everything to the end of the text, and an end marker outside a block is kept as an ordinary
// line.
std::string _strip_managed_block(std::string_view text) {
  std::string kept;
  bool first = true, inside = false;
  for (const auto line : split_lines(text)) {
    const std::string bare = text::strip(line);
    if (inside) {
      if (bare == MANAGED_END) inside = false;
      continue;
    }
    if (bare == MANAGED_BEGIN) {
      inside = true;
      continue;
    }
    // The flag is needed because the first kept line may be empty: the lines "" and "a" must give
    // "\na", which a test for an empty result would miss.
    if (!first) kept += '\n';
    kept += line;
    first = false;
  }
  return kept;
}

// Failures while reading, stripping or writing are logged and returned as the result's error, not
// thrown.
OpResult write_secrets(const std::string& path, std::optional<std::int64_t> now) {
  const std::string block = render_secrets(now);
  try {
    std::string current;
    if (std::filesystem::exists(path)) current = read_file(path);
    // Refused before anything is written, so a file in another encoding stays as it was.
    if (!text::is_valid_utf8(current)) throw std::runtime_error(path + " is not UTF-8 text");
    std::string foreign = _strip_managed_block(current);
    while (!foreign.empty() && foreign.back() == '\n') foreign.pop_back();
    // Trailing line breaks were removed above, so each rewrite leaves exactly one blank line
    // before the block instead of adding another. Hand-written text made only of blanks is
    // dropped.
    const std::string content = text::strip(foreign).empty() ? block : foreign + "\n\n" + block;
    // Created 0600 before the first secret is written; renamed into place.
    atomic_file::write(path, content, {.mode = 0600});
    return OpResult::success();
  } catch (const std::exception& e) {
    log.error("pppoe write_secrets({}) failed: {}", path, e.what());
    return OpResult::failure(e.what());
  }
}

}  // namespace quillet::pppoe_users
