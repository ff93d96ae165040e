#pragma once

// The web layer's own request and answer: what a handler reads and writes,
// independent of the server underneath. Member names follow the ones the
// handlers have always used.

#include <cstddef>
#include <functional>
#include <memory>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quillet::web {

// Fields in the order they came, names and values decoded.
using FieldList = std::vector<std::pair<std::string, std::string>>;

// Header names compare without regard to case.
struct HeaderNameLess {
  bool operator()(const std::string& a, const std::string& b) const;
};
using Headers = std::multimap<std::string, std::string, HeaderNameLess>;

// A part of a multipart body: its name in the form, filename (empty when
// the browser sent none), content type and content.
struct UploadedFile {
  std::string name;
  std::string content;
  std::string filename;
  std::string content_type;
};

class Request {
 public:
  std::string method;
  // Percent-decoded, without the query.
  std::string path;
  // As the client sent it: path and query, still encoded.
  std::string target;
  std::string version;
  Headers headers;
  std::string body;
  std::string remote_addr;
  int remote_port = -1;
  // The box's address and port the connection arrived at (after any
  // address translation); empty and -1 when unknown.
  std::string local_addr;
  int local_port = -1;
  // The parts of a multipart body by name.
  std::multimap<std::string, UploadedFile> files;
  // Set by the server while the request is being answered: whether the
  // client has closed its connection since.
  std::function<bool()> gone_check;

  // Whether the client has left, so work done for it would be wasted;
  // false for a request that came without a connection.
  bool client_gone() const { return gone_check && gone_check(); }

  // Wakes a parked request, handing it what it waited for (held while its
  // handler runs again, as kept). Called once, from any thread.
  using Wake = std::function<void(std::shared_ptr<void> kept)>;
  // Set by the server while a worker runs the handler: a handler that must
  // wait for what another request holds parks its request rather than its
  // thread. The wake to keep, or none when the server has no room for
  // another parked request. Once the handler returns, what it answered is
  // dropped; the request waits, its connection suspended and no thread
  // held, until woken, and then its handler runs again on a worker.
  std::function<Wake()> park;
  std::shared_ptr<void> kept;

  bool has_header(const std::string& name) const;
  // The first value of that header, fallback when absent.
  std::string get_header_value(const std::string& name, const char* fallback = "") const;
  void set_header(const std::string& name, const std::string& value);
  bool is_multipart_form_data() const;
  bool has_file(const std::string& name) const;
  // The first part of that name; an empty part when there is none.
  UploadedFile get_file_value(const std::string& name) const;

  // The fields of the query, and of a form body (none for a body of
  // another type), each parsed once, on first use.
  const FieldList& query_fields() const;
  const FieldList& form_fields() const;
  bool is_form_urlencoded() const;

 private:
  mutable std::optional<FieldList> query_fields_;
  mutable std::optional<FieldList> form_fields_;
};

// Where a streamed answer writes: write gives false once the client has
// left; done ends the answer.
struct DataSink {
  std::function<bool(const char* data, std::size_t size)> write;
  std::function<void()> done;
  std::function<bool()> is_writable;
};

// Called until it calls sink.done() or gives false (the answer breaks off);
// offset is what it has written so far.
using ContentProvider = std::function<bool(std::size_t offset, std::size_t length, DataSink& sink)>;
using ChunkedContentProvider = std::function<bool(std::size_t offset, DataSink& sink)>;

class Response {
 public:
  // -1 until set: the server answers 200.
  int status = -1;
  Headers headers;
  std::string body;
  // A streamed answer: the body comes from here, sent chunked.
  ContentProvider content_provider_;

  bool has_header(const std::string& name) const;
  std::string get_header_value(const std::string& name, const char* fallback = "") const;
  // Adds the header; a name or value holding a line break is dropped, so no
  // value can start a header of its own.
  void set_header(const std::string& name, const std::string& value);
  void set_content(std::string content, const std::string& content_type);
  void set_content(const char* data, std::size_t size, const std::string& content_type);
  void set_chunked_content_provider(const std::string& content_type, ChunkedContentProvider provider);
};

// "%41+b" → "A+b": percent escapes only; a bad escape stays as it is.
std::string percent_decode(std::string_view text);
// The fields of "a=1&b=%20" in order, names and values decoded, "+" as a
// space.
FieldList parse_query(std::string_view text);
// How many fields parse_query would find, without decoding any.
std::size_t count_fields(std::string_view text);
// The query part of a request target; empty when it has none.
std::string_view query_of(std::string_view target);
// The parts of a multipart/form-data body of that Content-Type; none when
// the body is not well formed.
std::optional<std::multimap<std::string, UploadedFile>> parse_multipart(std::string_view body,
                                                                        std::string_view content_type);

}  // namespace quillet::web
