#include "tools/web_client.h"

#include "platform/utf8.h"

namespace velk::tools {
namespace {

std::string visible_ascii_or_empty(std::string_view value) {
  for (const char c : value) {
    if (c != '\t' && (c < ' ' || c > '~')) return {};
  }
  return std::string(value);
}

// Keeps a cut body from ending in half a character: an incomplete sequence
// at the very end is dropped rather than shown as U+FFFD.
void drop_partial_tail(std::string& bytes) {
  std::size_t start = bytes.size();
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

std::expected<WebPage, std::string> WebClient::get(const platform::Url& url) const {
  platform::HttpRequest request;
  request.method = "GET";
  request.url = url.text();
  auto opened = transport_->open(request);
  if (!opened) return std::unexpected(std::move(opened.error().message));

  WebPage page;
  page.status = static_cast<std::uint16_t>(opened->status);
  auto final_url = platform::Url::parse(opened->url);
  page.url = final_url ? final_url->text() : opened->url;
  if (auto type = platform::find_header(opened->headers, "content-type")) {
    page.content_type = visible_ascii_or_empty(*type);
  }

  std::string bytes;
  while (opened->body) {
    auto piece = opened->body->next_piece();
    if (!piece) return std::unexpected(std::move(piece.error().message));
    if (!*piece) break;
    bytes += **piece;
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
  page.body = platform::is_valid_utf8(bytes) ? std::move(bytes) : platform::decode_utf8_lossy(bytes);
  return page;
}

std::expected<WebClient, std::string> build_web_client(const WebClientSettings& settings) {
  if (auto error = platform::curl_load_error()) return std::unexpected(std::move(*error));
  platform::HttpTransportOptions options;
  options.connect_timeout = settings.timeout;
  options.idle_timeout = settings.timeout;
  options.total_timeout = settings.timeout;
  options.max_redirects = settings.max_redirects;
  options.user_agent = std::string(k_web_user_agent);
  options.trusted_ca_pem = settings.trusted_ca_pem;
  return WebClient(platform::make_curl_transport(std::move(options)), settings.max_body_bytes);
}

std::string truncated_body_marker(std::size_t max_body_bytes) {
  constexpr std::size_t k_kib = 1024;
  std::string size;
  if (max_body_bytes >= k_kib * k_kib && max_body_bytes % (k_kib * k_kib) == 0) {
    size = std::to_string(max_body_bytes / (k_kib * k_kib)) + " MiB";
  } else if (max_body_bytes >= k_kib && max_body_bytes % k_kib == 0) {
    size = std::to_string(max_body_bytes / k_kib) + " KiB";
  } else {
    size = std::to_string(max_body_bytes) + " bytes";
  }
  return "[body truncated at " + size + "]";
}

}  // namespace velk::tools
