#pragma once

// A web application served on a free loopback port on its own thread, for
// tests that need the real HTTP server between client and routes (multipart
// bodies, connection handling).

#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "web/web.h"

namespace quillet::testkit {

// One part of a multipart form: a file part when filename is set (empty
// for a browser's empty file input), else a plain field.
struct FormPart {
  std::string name;
  std::optional<std::string> filename;
  std::string content;
  std::string content_type = "application/octet-stream";
};

inline constexpr const char* MULTIPART_TYPE = "multipart/form-data; boundary=quillet-test-boundary";

// The body a browser sends for these parts, CRLF line ends, for MULTIPART_TYPE.
inline std::string multipart_body(const std::vector<FormPart>& parts) {
  std::string body;
  for (const auto& part : parts) {
    body += "--quillet-test-boundary\r\nContent-Disposition: form-data; name=\"" + part.name + "\"";
    if (part.filename) body += "; filename=\"" + *part.filename + "\"\r\nContent-Type: " + part.content_type;
    body += "\r\n\r\n" + part.content + "\r\n";
  }
  return body + "--quillet-test-boundary--\r\n";
}

class ServedApp {
 public:
  explicit ServedApp(web::App& app) : app_(app) {
    port_ = app_.bind("127.0.0.1", 0);
    EXPECT_GT(port_, 0);
    thread_ = std::thread([this] { app_.serve(); });
    while (!app_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~ServedApp() {
    app_.stop();
    thread_.join();
  }
  ServedApp(const ServedApp&) = delete;
  ServedApp& operator=(const ServedApp&) = delete;

  httplib::Client client() const {
    httplib::Client c("127.0.0.1", port_);
    c.set_read_timeout(10, 0);
    return c;
  }
  int port() const { return port_; }

 private:
  web::App& app_;
  int port_ = -1;
  std::thread thread_;
};

}  // namespace quillet::testkit
