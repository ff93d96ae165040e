/*
 * Holds the parsing and the header access behind the request and answer types handlers use. Header
 * lookups go through a multimap ordered without regard to case, so any spelling of a name finds
 * its entry. Query strings and urlencoded bodies share one path: split at each ampersand, then at
 * the first equals sign, then decode. Requests run it on first use and keep the result. Multipart
 * bodies are parsed by a separate function that takes its boundary from the Content-Type and gives
 * back either all parts or nothing.
 */
#include "web/http.h"

#include <algorithm>

namespace quillet::web {
namespace {

// ASCII only, as header names and media types are; inline, since every
// header name of every request is compared with it.
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool starts_with_nocase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() &&
         std::equal(prefix.begin(), prefix.end(), text.begin(), [](char a, char b) { return lower(a) == lower(b); });
}

// The fallback becomes a std::string when the header is absent, so it must not be null.
std::string first_value(const Headers& headers, const std::string& name, const char* fallback) {
  const auto it = headers.find(name);
  return it == headers.end() ? fallback : it->second;
}

bool has_line_break(const std::string& text) { return text.find_first_of("\r\n") != std::string::npos; }

// Gives -1 for anything but a hex digit, which percent_decode tests before it combines two digits.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The result is a view into the same storage, so it lives no longer than the text passed in.
std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// The value of name="..." (or name=token) among a header's "; " parameters.
std::optional<std::string> header_parameter(std::string_view header, std::string_view name) {
  std::size_t at = header.find(';');
  while (at != std::string_view::npos) {
    ++at;
    while (at < header.size() && (header[at] == ' ' || header[at] == '\t')) ++at;
    const std::size_t eq = header.find('=', at);
    if (eq == std::string_view::npos) return std::nullopt;
    const auto key = trim(header.substr(at, eq - at));
    std::string_view value;
    std::size_t next;
    // A quoted value ends at the next quote and the search for the following parameter resumes
    // from there, so a semicolon inside the quotes does not split it: name="a;b" gives a;b.
    if (eq + 1 < header.size() && header[eq + 1] == '"') {
      const std::size_t close = header.find('"', eq + 2);
      if (close == std::string_view::npos) return std::nullopt;
      value = header.substr(eq + 2, close - eq - 2);
      next = header.find(';', close);
    } else {
      next = header.find(';', eq);
      value = trim(header.substr(eq + 1, next == std::string_view::npos ? next : next - eq - 1));
    }
    // Equal sizes turn the prefix test into a whole comparison, so looking for name does not match
    // filename.
    if (key.size() == name.size() && starts_with_nocase(key, name)) return std::string(value);
    at = next;
  }
  return std::nullopt;
}

}  // namespace

// Lowercases both sides, which makes Content-Type and content-type equivalent keys for find, count
// and erase alike.
bool HeaderNameLess::operator()(const std::string& a, const std::string& b) const {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                      [](char x, char y) { return lower(x) < lower(y); });
}

bool Request::has_header(const std::string& name) const { return headers.count(name) > 0; }

std::string Request::get_header_value(const std::string& name, const char* fallback) const {
  return first_value(headers, name, fallback);
}

void Request::set_header(const std::string& name, const std::string& value) { headers.emplace(name, value); }

// A prefix test, because the boundary parameter follows the media type in the same header.
bool Request::is_multipart_form_data() const {
  return starts_with_nocase(get_header_value("Content-Type"), "multipart/form-data");
}

bool Request::has_file(const std::string& name) const { return files.count(name) > 0; }

UploadedFile Request::get_file_value(const std::string& name) const {
  const auto it = files.find(name);
  return it == files.end() ? UploadedFile{} : it->second;
}

// The reference points into this request and is valid as long as it is. A target changed after the
// first call is not parsed again.
const FieldList& Request::query_fields() const {
  if (!query_fields_) query_fields_ = parse_query(query_of(target));
  return *query_fields_;
}

const FieldList& Request::form_fields() const {
  if (!form_fields_) form_fields_ = is_form_urlencoded() ? parse_query(body) : FieldList{};
  return *form_fields_;
}

bool Request::is_form_urlencoded() const {
  return starts_with_nocase(get_header_value("Content-Type"), "application/x-www-form-urlencoded");
}

bool Response::has_header(const std::string& name) const { return headers.count(name) > 0; }

std::string Response::get_header_value(const std::string& name, const char* fallback) const {
  return first_value(headers, name, fallback);
}

void Response::set_header(const std::string& name, const std::string& value) {
  if (has_line_break(name) || has_line_break(value)) return;
  headers.emplace(name, value);
}

void Response::set_content(std::string content, const std::string& content_type) {
  body = std::move(content);
  // set_header adds to a multimap rather than replacing, so without the erase a second call would
  // leave two Content-Type headers.
  headers.erase("Content-Type");
  set_header("Content-Type", content_type);
}

void Response::set_content(const char* data, std::size_t size, const std::string& content_type) {
  set_content(std::string(data, size), content_type);
}

void Response::set_chunked_content_provider(const std::string& content_type, ChunkedContentProvider provider) {
  headers.erase("Content-Type");
  set_header("Content-Type", content_type);
  // Adapts the provider to the general signature by dropping the length argument, which a chunked
  // answer has no use for.
  content_provider_ = [provider = std::move(provider)](std::size_t offset, std::size_t, DataSink& sink) {
    return provider(offset, sink);
  };
}

std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Both digits must lie within the text, so a trailing "%4" is copied as it stands.
    if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      // Skips the digits just used, so decoded output is never decoded again: "%2541" gives "%41".
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

std::string_view query_of(std::string_view target) {
  const auto mark = target.find('?');
  return mark == std::string_view::npos ? std::string_view() : target.substr(mark + 1);
}

std::size_t count_fields(std::string_view text) {
  std::size_t fields = 0;
  std::size_t at = 0;
  // Position and end may both equal the size, where the piece is empty; the next step goes past it
  // and ends the loop. "a&&b" counts 2, as empty pieces are skipped here and in parse_query.
  while (at <= text.size()) {
    const std::size_t end = std::min(text.find('&', at), text.size());
    if (end > at) ++fields;
    at = end + 1;
  }
  return fields;
}

FieldList parse_query(std::string_view text) {
  FieldList fields;
  const auto decode = [](std::string_view part) {
    std::string plain(part);
    // Plus signs must go before the percent escapes are decoded, or an encoded plus would turn
    // into a space: "a%2Bb+c" gives "a+b c".
    std::replace(plain.begin(), plain.end(), '+', ' ');
    return percent_decode(plain);
  };
  std::size_t at = 0;
  while (at <= text.size()) {
    const std::size_t end = std::min(text.find('&', at), text.size());
    const auto pair = text.substr(at, end - at);
    if (!pair.empty()) {
      // Only the first equals sign splits, so "a=1=2" is the field a with the value "1=2".
      const auto eq = pair.find('=');
      if (eq == std::string_view::npos)
        fields.emplace_back(decode(pair), "");
      else
        fields.emplace_back(decode(pair.substr(0, eq)), decode(pair.substr(eq + 1)));
    }
    at = end + 1;
  }
  return fields;
}

std::optional<std::multimap<std::string, UploadedFile>> parse_multipart(std::string_view body,
                                                                        std::string_view content_type) {
  const auto boundary = header_parameter(content_type, "boundary");
  if (!boundary || boundary->empty()) return std::nullopt;
  const std::string opening = "--" + *boundary;
  // The line break before a boundary belongs to the separator, so it is not counted as part's
  // content.
  const std::string separator = "\r\n" + opening;

  std::multimap<std::string, UploadedFile> parts;
  // The first boundary may open the body with no line break before it; text ahead of it is
  // skipped.
  std::size_t at = body.find(opening);
  if (at == std::string_view::npos) return std::nullopt;
  at += opening.size();
  while (true) {
    // Two dashes after a boundary close the body, and what follows is ignored. With boundary X,
    // "--X--" alone gives an empty map, not a failure.
    if (body.substr(at, 2) == "--") return parts;
    if (body.substr(at, 2) != "\r\n") return std::nullopt;
    at += 2;
    const std::size_t head_end = body.find("\r\n\r\n", at);
    if (head_end == std::string_view::npos) return std::nullopt;
    UploadedFile part;
    bool has_name = false;
    for (std::size_t line = at; line < head_end;) {
      const std::size_t eol = std::min(body.find("\r\n", line), head_end);
      const auto header = body.substr(line, eol - line);
      const auto colon = header.find(':');
      if (colon != std::string_view::npos) {
        const auto name = trim(header.substr(0, colon));
        const auto value = trim(header.substr(colon + 1));
        if (starts_with_nocase(name, "Content-Disposition") && name.size() == 19) {
          if (auto field = header_parameter(value, "name")) {
            part.name = *field;
            has_name = true;
          }
          part.filename = header_parameter(value, "filename").value_or("");
        } else if (starts_with_nocase(name, "Content-Type") && name.size() == 12) {
          part.content_type = value;
        }
      }
      line = eol + 2;
    }
    // A part without a name parameter rejects the whole body, including parts already read.
    if (!has_name) return std::nullopt;
    const std::size_t content_start = head_end + 4;
    // The search starts after the blank line that ends the part's headers, so blank lines inside
    // the content are kept.
    const std::size_t content_end = body.find(separator, content_start);
    if (content_end == std::string_view::npos) return std::nullopt;
    part.content = body.substr(content_start, content_end - content_start);
    // The key is copied from part.name before the part is moved from, since the pair builds its
    // first member first. Parts sharing a name are all kept.
    parts.emplace(part.name, std::move(part));
    at = content_end + separator.size();
  }
}

}  // namespace quillet::web
