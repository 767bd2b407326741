#pragma once
// The blocking HTTP client of the web tools, built afresh for every tool
// call: GET only, a whole-request time-out, a bounded number of redirects
// (never from https to plain http off this machine), one fixed User-Agent,
// peers checked against the system's root certificates, and a cap on the
// body kept in memory.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include "platform/http.h"
#include "platform/url.h"

namespace velk::tools {

inline constexpr std::string_view k_web_user_agent = "velk/0.1";

struct WebClientSettings {
  // The whole request: connection, head and body.
  std::chrono::milliseconds timeout{20'000};
  long max_redirects = 10;
  // A body is read up to this many bytes; the rest is never fetched.
  std::size_t max_body_bytes = 10 * 1024 * 1024;
  // Tests that serve TLS trust their own certificate through this.
  std::string trusted_ca_pem;
};

struct WebPage {
  std::uint16_t status = 0;
  // The URL the reply finally came from, in the URL parser's form.
  std::string url;
  // The first Content-Type header when it is all visible ASCII or tabs,
  // else empty.
  std::string content_type;
  // The body as UTF-8, malformed sequences replaced by U+FFFD.
  std::string body;
  // The body went on past the cap and only its start was kept.
  bool truncated = false;
};

class WebClient {
 public:
  WebClient(std::shared_ptr<platform::HttpTransport> transport, std::size_t max_body_bytes)
      : transport_(std::move(transport)), max_body_bytes_(max_body_bytes) {}

  // The reply of any status, or the HTTP client's error text.
  [[nodiscard]] std::expected<WebPage, std::string> get(const platform::Url& url) const;

  [[nodiscard]] std::size_t max_body_bytes() const { return max_body_bytes_; }

 private:
  std::shared_ptr<platform::HttpTransport> transport_;
  std::size_t max_body_bytes_;
};

// The client, or the HTTP library's reason it cannot be used.
[[nodiscard]] std::expected<WebClient, std::string> build_web_client(
    const WebClientSettings& settings = {});

// The note that follows a result built from a cut body: "[body truncated at
// 10 MiB]".
[[nodiscard]] std::string truncated_body_marker(std::size_t max_body_bytes);

}  // namespace velk::tools
