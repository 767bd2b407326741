#pragma once
// The blocking HTTP client of the web tools, built afresh for every tool
// call: GET only, a whole-request time-out, a bounded number of redirects
// (each hop's plain http moved to https off this machine), one fixed
// User-Agent, peers checked against the system's root certificates, and a
// cap on the body kept in memory.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <utility>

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

// Plain http to a host other than this machine (localhost, 127.0.0.1,
// [::1]) moves to https; "failed to upgrade URL to https" when the URL
// cannot take the change.
[[nodiscard]] std::expected<void, std::string> upgrade_to_https(platform::Url& url);

class WebClient {
 public:
  // `transport` must not follow redirects itself: the client follows them,
  // up to the settings' limit, so that each hop passes upgrade_to_https;
  // the settings' time-out bounds all the hops together.
  WebClient(std::shared_ptr<platform::HttpTransport> transport, const WebClientSettings& settings)
      : transport_(std::move(transport)),
        max_body_bytes_(settings.max_body_bytes),
        max_redirects_(settings.max_redirects),
        timeout_(settings.timeout) {}

  // The reply of any status, or the HTTP client's error text.
  [[nodiscard]] std::expected<WebPage, std::string> get(const platform::Url& url) const;

  [[nodiscard]] std::size_t max_body_bytes() const { return max_body_bytes_; }

 private:
  // The first reply that is no redirect to follow, and the URL it came from.
  [[nodiscard]] std::expected<std::pair<platform::HttpStreamResponse, platform::Url>, std::string>
  open_following_redirects(platform::Url url) const;

  std::shared_ptr<platform::HttpTransport> transport_;
  std::size_t max_body_bytes_;
  long max_redirects_;
  std::chrono::milliseconds timeout_;
};

// The client, or the HTTP library's reason it cannot be used.
[[nodiscard]] std::expected<WebClient, std::string> build_web_client(
    const WebClientSettings& settings = {});

// The note that follows a result built from a cut body: "[body truncated at
// 10 MiB]".
[[nodiscard]] std::string truncated_body_marker(std::size_t max_body_bytes);

}  // namespace velk::tools
