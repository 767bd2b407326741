/*
 * Fetches one web page through an injected HTTP transport. open_following_redirects sends GETs and
 * follows Location headers within one shared deadline and a hop cap, moving each redirect target
 * to https unless it is loopback. get then streams the body up to max_body_bytes_, records whether
 * the body was cut, and returns valid UTF-8. build_web_client makes a curl transport that uses the
 * settings' single timeout for the connect, idle and total limits.
 */
#include "tools/web_client.h"

#include <algorithm>

#include "platform/text.h"
#include "platform/utf8.h"

namespace velk::tools {
namespace {

std::string visible_ascii_or_empty(std::string_view value) {
  for (const char c : value) {
    // Tab is the only control byte allowed. Any other byte outside space through tilde, including
    // every non-ASCII byte, empties the whole value.
    if (c != '\t' && (c < ' ' || c > '~')) return {};
  }
  return std::string(value);
}

// Keeps a cut body from ending in half a character: an incomplete sequence
// at the very end is dropped rather than shown as U+FFFD.
void drop_partial_tail(std::string& bytes) {
  std::size_t start = bytes.size();
  // The loop looks back at most four bytes for a lead byte. A body ending in E2 82 finds E2, which
  // needs 3 bytes but has only 2, so both bytes are cut. An ASCII ending needs 1 byte and has 1,
  // so it is unchanged.
  for (int back = 0; back < 4 && start > 0; ++back) {
    const auto c = static_cast<unsigned char>(bytes[start - 1]);
    --start;
    if ((c & 0xC0) != 0x80) {
      const std::size_t need = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
      if (bytes.size() - start < need) bytes.resize(start);
      return;
    }
  }
}

}  // namespace

std::expected<void, std::string> upgrade_to_https(platform::Url& url) {
  // Only http URLs to non-loopback hosts change. https and loopback http pass through as they are,
  // and a failed scheme change is an error.
  if (url.scheme() == "http" && !platform::is_loopback_host(url.host()) &&
      !url.set_scheme("https")) {
    return std::unexpected("failed to upgrade URL to https");
  }
  return {};
}

std::expected<std::pair<platform::HttpStreamResponse, platform::Url>, std::string>
WebClient::open_following_redirects(platform::Url url) const {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point deadline = Clock::now() + timeout_;
  for (long hops = 0;; ++hops) {
    platform::HttpRequest request;
    request.method = "GET";
    request.url = url.text();
    // What the earlier hops left of the time-out; at least a moment, so an
    // exhausted budget fails as the transport's own time-out.
    request.total_timeout = std::max(
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()),
        std::chrono::milliseconds(1));
    auto opened = transport_->open(request);
    if (!opened) return std::unexpected(std::move(opened.error().message));
    const auto location = platform::find_header(opened->headers, "location");
    // A 3xx response without Location, or any response when max_redirects_ <= 0, is returned as
    // the page itself.
    if (opened->status < 300 || opened->status >= 400 || !location || max_redirects_ <= 0) {
      return std::pair{std::move(*opened), std::move(url)};
    }
    // With max_redirects_ 3, hops 0 to 2 follow redirects and a fourth redirect fails, so at most
    // max_redirects_ redirects are followed.
    if (hops == max_redirects_) {
      return std::unexpected("request failed: Maximum (" + std::to_string(max_redirects_) +
                             ") redirects followed");
    }
    // A relative Location is resolved against the current URL before the https upgrade.
    auto next = url.resolve(*location);
    if (!next) return std::unexpected(std::move(next.error()));
    if (auto upgraded = upgrade_to_https(*next); !upgraded) return std::unexpected(upgraded.error());
    url = std::move(*next);
  }
}

std::expected<WebPage, std::string> WebClient::get(const platform::Url& url) const {
  auto reply = open_following_redirects(url);
  if (!reply) return std::unexpected(std::move(reply.error()));
  platform::HttpStreamResponse* opened = &reply->first;

  WebPage page;
  page.status = static_cast<std::uint16_t>(opened->status);
  page.url = reply->second.text();
  if (auto type = platform::find_header(opened->headers, "content-type")) {
    page.content_type = visible_ascii_or_empty(*type);
  }

  std::string bytes;
  while (opened->body) {
    auto piece = opened->body->next_piece();
    if (!piece) return std::unexpected(std::move(piece.error().message));
    // An empty optional marks the normal end of the stream.
    if (!*piece) break;
    bytes += **piece;
    // With a cap of 10: pieces of 6 and 6 make 12, so the body is cut to 10. Pieces of 4 and 6
    // make exactly 10, so one more piece is read to decide.
    if (bytes.size() < max_body_bytes_) continue;
    if (bytes.size() == max_body_bytes_) {
      // Exactly at the cap: cut only if the body goes on.
      auto more = opened->body->next_piece();
      if (!more) return std::unexpected(std::move(more.error().message));
      page.truncated = more->has_value();
    } else {
      page.truncated = true;
      bytes.resize(max_body_bytes_);
    }
    if (page.truncated) drop_partial_tail(bytes);
    break;  // dropping the stream closes the connection
  }
  // Valid bytes are moved without a copy; only invalid input is decoded lossily.
  page.body = platform::is_valid_utf8(bytes) ? std::move(bytes) : platform::decode_utf8_lossy(bytes);
  return page;
}

std::expected<WebClient, std::string> build_web_client(const WebClientSettings& settings) {
  // A curl load failure is reported before any transport is built.
  if (auto error = platform::curl_load_error()) return std::unexpected(std::move(*error));
  platform::HttpTransportOptions options;
  options.connect_timeout = settings.timeout;
  options.idle_timeout = settings.timeout;
  options.total_timeout = settings.timeout;
  options.user_agent = std::string(k_web_user_agent);
  options.trusted_ca_pem = settings.trusted_ca_pem;
  return WebClient(platform::make_curl_transport(std::move(options)), settings);
}

std::string truncated_body_marker(std::size_t max_body_bytes) {
  return "[body truncated at " + platform::format_byte_size(max_body_bytes) + "]";
}

}  // namespace velk::tools
