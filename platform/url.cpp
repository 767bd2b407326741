#include "platform/url.h"

#include <arpa/inet.h>

#include <array>

#include "platform/curl_lib.h"
#include "platform/utf8.h"

namespace velk::platform {
namespace {

using detail::curl_lib;

constexpr char k_hex_upper[] = "0123456789ABCDEF";

bool is_ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

std::string_view default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return "80";
  if (scheme == "https" || scheme == "wss") return "443";
  if (scheme == "ftp") return "21";
  return {};
}

bool is_special(std::string_view scheme) { return !default_port(scheme).empty() || scheme == "file"; }

void append_percent(std::string& out, unsigned char byte) {
  out.push_back('%');
  out.push_back(k_hex_upper[byte >> 4]);
  out.push_back(k_hex_upper[byte & 0xF]);
}

// The standard's percent-encode sets, beyond C0 controls and non-ASCII.
enum class Component { Path, Query, SpecialQuery, Fragment };

bool must_encode(unsigned char c, Component component) {
  if (c < 0x20 || c >= 0x7F) return true;
  switch (c) {
    case ' ':
    case '"':
    case '<':
    case '>':
      return true;
    case '`':
      return component == Component::Path || component == Component::Fragment;
    case '{':
    case '}':
      return component == Component::Path;
    case '\'':
      return component == Component::SpecialQuery;
    default:
      return false;
  }
}

void append_encoded(std::string& out, std::string_view text, Component component) {
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (must_encode(c, component)) {
      append_percent(out, c);
    } else {
      out.push_back(ch);
    }
  }
}

// What curl is handed: the input in the shape curl's parser expects, with
// the standard's clean-up and encoding already done.
std::expected<std::string, std::string> prepare(std::string_view text) {
  while (!text.empty() && static_cast<unsigned char>(text.front()) <= 0x20) text.remove_prefix(1);
  while (!text.empty() && static_cast<unsigned char>(text.back()) <= 0x20) text.remove_suffix(1);
  std::string input;
  input.reserve(text.size());
  for (const char c : text) {
    if (c != '\t' && c != '\n' && c != '\r') input.push_back(c);
  }

  std::size_t colon = 0;
  if (input.empty() || !is_ascii_alpha(input[0])) return std::unexpected("relative URL without a base");
  while (colon < input.size() && (is_ascii_alpha(input[colon]) || is_ascii_digit(input[colon]) ||
                                  input[colon] == '+' || input[colon] == '-' ||
                                  input[colon] == '.')) {
    ++colon;
  }
  if (colon == input.size() || input[colon] != ':') {
    return std::unexpected("relative URL without a base");
  }
  const std::string scheme = ascii_lower(std::string_view(input).substr(0, colon));
  std::string_view rest = std::string_view(input).substr(colon + 1);
  const bool special = is_special(scheme);

  std::string out = scheme + ":";
  if (special && scheme != "file") {
    while (!rest.empty() && (rest.front() == '/' || rest.front() == '\\')) rest.remove_prefix(1);
    out += "//";
  } else if (rest.starts_with("//")) {
    out += "//";
    rest.remove_prefix(2);
  } else {
    out += rest;  // curl refuses these; its message says why
    return out;
  }
  // Authority: up to the first "/", "?" or "#" (a backslash too when special).
  std::size_t end_authority = 0;
  while (end_authority < rest.size()) {
    const char c = rest[end_authority];
    if (c == '/' || c == '?' || c == '#' || (special && c == '\\')) break;
    ++end_authority;
  }
  out += rest.substr(0, end_authority);
  rest.remove_prefix(end_authority);

  const std::size_t hash = rest.find('#');
  std::string_view fragment;
  bool has_fragment = false;
  if (hash != std::string_view::npos) {
    fragment = rest.substr(hash + 1);
    has_fragment = true;
    rest = rest.substr(0, hash);
  }
  const std::size_t question = rest.find('?');
  std::string_view query;
  bool has_query = false;
  if (question != std::string_view::npos) {
    query = rest.substr(question + 1);
    has_query = true;
    rest = rest.substr(0, question);
  }
  std::string path(rest);
  if (special) {
    for (char& c : path) {
      if (c == '\\') c = '/';
    }
  }
  append_encoded(out, path, Component::Path);
  if (has_query) {
    out.push_back('?');
    append_encoded(out, query, special ? Component::SpecialQuery : Component::Query);
  }
  if (has_fragment) {
    out.push_back('#');
    append_encoded(out, fragment, Component::Fragment);
  }
  return out;
}

// The standard's IPv6 serialisation: lower-case hex pieces without leading
// zeros, the first longest run of two or more zero pieces as "::".
std::optional<std::string> compress_ipv6(std::string_view bracketed) {
  if (bracketed.size() < 2 || bracketed.front() != '[' || bracketed.back() != ']') {
    return std::nullopt;
  }
  const std::string inner(bracketed.substr(1, bracketed.size() - 2));
  std::array<unsigned char, 16> bytes{};
  if (::inet_pton(AF_INET6, inner.c_str(), bytes.data()) != 1) return std::nullopt;
  std::array<unsigned, 8> pieces{};
  for (std::size_t i = 0; i < 8; ++i) pieces[i] = (bytes[2 * i] << 8) | bytes[2 * i + 1];
  std::size_t best_start = 8;
  std::size_t best_len = 1;
  for (std::size_t i = 0; i < 8;) {
    if (pieces[i] != 0) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < 8 && pieces[j] == 0) ++j;
    if (j - i > best_len) {
      best_start = i;
      best_len = j - i;
    }
    i = j;
  }
  std::string out = "[";
  static constexpr char k_hex_lower[] = "0123456789abcdef";
  for (std::size_t i = 0; i < 8; ++i) {
    if (i == best_start) {
      out += i == 0 ? "::" : ":";
      i += best_len - 1;
      continue;
    }
    char buf[4];
    int n = 0;
    for (int shift = 12; shift >= 0; shift -= 4) {
      const unsigned digit = (pieces[i] >> shift) & 0xF;
      if (n == 0 && digit == 0 && shift > 0) continue;
      buf[n++] = k_hex_lower[digit];
    }
    out.append(buf, static_cast<std::size_t>(n));
    if (i < 7) out.push_back(':');
  }
  out.push_back(']');
  return out;
}

std::expected<std::string, std::string> normalise_host(const std::string& host) {
  if (host.starts_with('[')) {
    auto compressed = compress_ipv6(host);
    if (!compressed) return std::unexpected("invalid URL: Bad IPv6 address");
    return *compressed;
  }
  bool ascii = true;
  for (const char c : host) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
  if (ascii) return ascii_lower(host);
  const auto& idn = detail::idn2_lib();
  if (idn.to_ascii == nullptr) return std::unexpected("invalid URL: " + idn.error);
  char* converted = nullptr;
  // UTS #46 non-transitional processing of NFC input, as browsers do.
  constexpr int k_nfc_input = 1;
  constexpr int k_nontransitional = 8;
  if (idn.to_ascii(host.c_str(), &converted, k_nfc_input | k_nontransitional) != 0 ||
      converted == nullptr) {
    return std::unexpected("invalid URL: invalid international domain name");
  }
  std::string out = ascii_lower(converted);
  idn.free(converted);
  return out;
}

}  // namespace

std::expected<Url, std::string> Url::parse(std::string_view text) {
  auto prepared = prepare(text);
  if (!prepared) return std::unexpected(std::move(prepared.error()));
  const auto& lib = curl_lib();
  if (!lib.usable()) return std::unexpected(lib.error);
  detail::CurlUrlHandle handle;
  if (handle.get() == nullptr) return std::unexpected("invalid URL: out of memory");
  const CURLUcode rc =
      lib.url_set(handle.get(), CURLUPART_URL, prepared->c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK) return std::unexpected("invalid URL: " + std::string(lib.url_strerror(rc)));

  Url url;
  std::string zone;
  if (detail::curl_url_part(handle.get(), CURLUPART_ZONEID, 0, zone)) {
    return std::unexpected("invalid URL: Bad IPv6 address");
  }
  detail::curl_url_part(handle.get(), CURLUPART_SCHEME, 0, url.scheme_);
  url.scheme_ = ascii_lower(url.scheme_);
  detail::curl_url_part(handle.get(), CURLUPART_USER, 0, url.username_);
  detail::curl_url_part(handle.get(), CURLUPART_PASSWORD, 0, url.password_);
  std::string host;
  if (detail::curl_url_part(handle.get(), CURLUPART_HOST, 0, host)) {
    auto normal = normalise_host(host);
    if (!normal) return std::unexpected(normal.error());
    url.host_ = *normal;
  }
  detail::curl_url_part(handle.get(), CURLUPART_PORT, CURLU_NO_DEFAULT_PORT, url.port_);
  detail::curl_url_part(handle.get(), CURLUPART_PATH, 0, url.path_);
  if (url.path_.empty() && is_special(url.scheme_)) url.path_ = "/";
  std::string part;
  if (detail::curl_url_part(handle.get(), CURLUPART_QUERY, 0, part)) url.query_ = part;
  if (detail::curl_url_part(handle.get(), CURLUPART_FRAGMENT, 0, part)) url.fragment_ = part;
  return url;
}

std::string Url::text() const {
  std::string out = scheme_ + ":";
  if (!host_.empty() || scheme_ == "file") {
    out += "//";
    if (!username_.empty() || !password_.empty()) {
      out += username_;
      if (!password_.empty()) out += ":" + password_;
      out += "@";
    }
    out += host_;
    if (!port_.empty()) out += ":" + port_;
  }
  out += path_;
  if (query_) out += "?" + *query_;
  if (fragment_) out += "#" + *fragment_;
  return out;
}

bool Url::set_scheme(std::string_view scheme) {
  const std::string lowered = ascii_lower(scheme);
  if (lowered.empty() || !is_ascii_alpha(lowered[0])) return false;
  for (const char c : lowered) {
    if (!is_ascii_alpha(c) && !is_ascii_digit(c) && c != '+' && c != '-' && c != '.') return false;
  }
  if (is_special(scheme_) != is_special(lowered)) return false;
  if (lowered == "file" && (!username_.empty() || !password_.empty() || !port_.empty())) {
    return false;
  }
  if (scheme_ == "file" && host_.empty()) return false;
  scheme_ = lowered;
  if (port_ == default_port(scheme_)) port_.clear();
  return true;
}

void Url::append_query_pair(std::string_view name, std::string_view value) {
  std::string pair = form_urlencode(name) + "=" + form_urlencode(value);
  if (!query_) {
    query_ = std::move(pair);
  } else if (query_->empty()) {
    *query_ = std::move(pair);
  } else {
    *query_ += "&" + pair;
  }
}

std::vector<std::pair<std::string, std::string>> Url::query_pairs() const {
  std::vector<std::pair<std::string, std::string>> pairs;
  if (!query_) return pairs;
  std::string_view rest = *query_;
  while (!rest.empty()) {
    const std::size_t amp = rest.find('&');
    const std::string_view piece = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    if (piece.empty()) continue;
    const std::size_t eq = piece.find('=');
    if (eq == std::string_view::npos) {
      pairs.emplace_back(form_urldecode(piece), std::string());
    } else {
      pairs.emplace_back(form_urldecode(piece.substr(0, eq)), form_urldecode(piece.substr(eq + 1)));
    }
  }
  return pairs;
}

bool is_loopback_host(std::string_view host) {
  return host == "localhost" || host == "127.0.0.1" || host == "[::1]";
}

std::string form_urlencode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (is_ascii_alpha(ch) || is_ascii_digit(ch) || c == '*' || c == '-' || c == '.' || c == '_') {
      out.push_back(ch);
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      append_percent(out, c);
    }
  }
  return out;
}

std::string form_urldecode(std::string_view text) {
  std::string bytes;
  bytes.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '+') {
      bytes.push_back(' ');
    } else if (c == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 &&
               hex_value(text[i + 2]) >= 0) {
      bytes.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
      i += 2;
    } else {
      bytes.push_back(c);
    }
  }
  return is_valid_utf8(bytes) ? bytes : decode_utf8_lossy(bytes);
}

}  // namespace velk::platform
