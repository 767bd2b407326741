/*
 * Builds the network-free pieces of an OAuth authorization-code login with PKCE. Outbound,
 * generate_random_token turns 32 secure random bytes into base64url text, which serves as both the
 * state and the PKCE verifier. The verifier's SHA-256 digest, also in base64url, is the challenge,
 * and build_authorization_url percent-encodes every query pair. Inbound, parse_callback_query
 * splits the query, percent-decodes each piece and requires the decoded text to be valid UTF-8.
 * load_user_oauth_config refuses any endpoint that is not https or loopback http. Apart from the
 * constant alphabet, nothing here holds state.
 */
#include "runtime/oauth.h"

#include <array>
#include <cstddef>

#include "platform/crypto.h"
#include "platform/text.h"
#include "platform/utf8.h"

namespace velk::runtime {
namespace {

// Indexed by a 6-bit value from 0 to 63, so every index produced by base64url_encode is in range.
constexpr std::string_view k_base64url_alphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// The RFC 3986 unreserved set; percent_encode copies these bytes unchanged.
bool is_unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

// The first UTF-8 fault of `bytes`, worded as the decoder reports it.
std::optional<std::string> utf8_fault(std::string_view bytes) {
  // Walks the text one sequence at a time. ASCII bytes advance by one; a lead byte sets the
  // sequence width and the allowed range of its first continuation byte.
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  while (i < n) {
    const auto b0 = static_cast<unsigned char>(bytes[i]);
    if (b0 < 0x80) {
      ++i;
      continue;
    }
    std::size_t width = 0;
    unsigned char lo = 0x80;
    unsigned char hi = 0xBF;
    // C0, C1 and F5..FF are never lead bytes, so they fall to the one-byte fault below.
    if (b0 >= 0xC2 && b0 <= 0xDF) {
      width = 2;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
      width = 3;
      // Narrowing the second byte rejects overlong forms after E0 and F0, and surrogates after ED.
      // After F4 it rejects anything above U+10FFFF.
      if (b0 == 0xE0) lo = 0xA0;
      if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
      width = 4;
      if (b0 == 0xF0) lo = 0x90;
      if (b0 == 0xF4) hi = 0x8F;
    } else {
      return "invalid utf-8 sequence of 1 bytes from index " + std::to_string(i);
    }
    for (std::size_t k = 1; k < width; ++k) {
      // The text ends before the sequence is complete, e.g. a lone trailing E2.
      if (i + k >= n) return "incomplete utf-8 byte sequence from index " + std::to_string(i);
      const auto b = static_cast<unsigned char>(bytes[i + k]);
      const unsigned char low = k == 1 ? lo : 0x80;
      const unsigned char high = k == 1 ? hi : 0xBF;
      if (b < low || b > high) {
        // k counts the bytes read before the bad one. E2 28 therefore reports "sequence of 1
        // bytes", and E2 82 28 reports "of 2 bytes".
        return "invalid utf-8 sequence of " + std::to_string(k) + " bytes from index " +
               std::to_string(i);
      }
    }
    i += width;
  }
  return std::nullopt;
}

bool is_loopback_host(std::string_view host) {
  // "localhost" matches in any case, but "[::1]" must match exactly, brackets included.
  if (platform::ascii_lower(host) == "localhost" || host == "[::1]") return true;
  // 127.0.0.0/8 in dotted decimal.
  if (!host.starts_with("127.")) return false;
  int parts = 0;
  std::size_t i = 0;
  // Runs once per dot-separated part. The last part sets i past the end, which stops the loop. A
  // trailing dot gives an empty final part, which fails.
  while (i <= host.size()) {
    std::size_t end = host.find('.', i);
    if (end == std::string_view::npos) end = host.size();
    const std::string_view part = host.substr(i, end - i);
    if (part.empty() || part.size() > 3) return false;
    int value = 0;
    for (const char c : part) {
      if (c < '0' || c > '9') return false;
      value = value * 10 + (c - '0');
    }
    if (value > 255) return false;
    ++parts;
    i = end + 1;
  }
  return parts == 4;
}

}  // namespace

bool is_secure_oauth_endpoint(std::string_view url) {
  // Without "://" there is no scheme, so the URL is refused.
  const std::size_t sep = url.find("://");
  if (sep == std::string_view::npos) return false;
  const std::string scheme = platform::ascii_lower(url.substr(0, sep));
  // Any https host is accepted; only plain http has to pass the loopback check.
  if (scheme == "https") return true;
  if (scheme != "http") return false;
  std::string_view authority = url.substr(sep + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos)
    authority.remove_prefix(at + 1);
  std::string_view host = authority;
  // A bracketed host keeps its brackets so it can match "[::1]"; any ":port" after the ']' is
  // dropped. An unclosed bracket is refused.
  if (host.starts_with('[')) {
    const std::size_t close = host.find(']');
    if (close == std::string_view::npos) return false;
    host = host.substr(0, close + 1);
  } else {
    host = host.substr(0, host.find(':'));
  }
  return is_loopback_host(host);
}

std::expected<std::optional<OAuthConfig>, SettingsError> load_user_oauth_config(
    const std::filesystem::path& config_home) {
  // A failure to load the settings is passed through unchanged, and a missing oauth section is not
  // an error.
  auto settings = load_user_settings(config_home);
  if (!settings) return std::unexpected(std::move(settings.error()));
  if (!settings->oauth) return std::nullopt;
  const std::pair<std::string_view, const std::string*> endpoints[] = {
      {"authorizeUrl", &settings->oauth->authorize_url}, {"tokenUrl", &settings->oauth->token_url}};
  for (const auto& [key, url] : endpoints) {
    // Both endpoints are checked, authorize first, and the first one that fails is reported as a
    // Parse error naming its key.
    if (!is_secure_oauth_endpoint(*url)) {
      return std::unexpected(SettingsError{
          SettingsError::Kind::Parse,
          "user settings.oauth." + std::string(key) + ": " + *url +
              " must use https unless its host is loopback (127.0.0.1, ::1 or localhost)"});
    }
  }
  return std::move(settings->oauth);
}

std::expected<std::string, platform::IoError> generate_random_token() {
  std::array<std::uint8_t, 32> bytes{};
  if (auto filled = platform::secure_random_bytes(bytes); !filled)
    return std::unexpected(std::move(filled.error()));
  // 32 bytes are ten full groups (40 characters) plus a 2-byte rest (3 characters), 43 in all.
  return base64url_encode(
      std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

std::expected<std::string, platform::IoError> generate_oauth_state() {
  // The state comes from the same generator as the verifier, so it has the same length and
  // alphabet.
  return generate_random_token();
}

std::expected<PkcePair, platform::IoError> generate_pkce_pair() {
  auto verifier = generate_random_token();
  if (!verifier) return std::unexpected(std::move(verifier.error()));
  // The challenge is derived from the verifier; keep the pair together, since the verifier is
  // later sent in the token exchange.
  std::string challenge = code_challenge_s256(*verifier);
  return PkcePair{std::move(*verifier), std::move(challenge)};
}

std::string code_challenge_s256(std::string_view verifier) {
  // The 32-byte digest encodes to 43 characters, just like the verifier.
  const platform::Sha256Digest digest = platform::sha256(verifier);
  return base64url_encode(
      std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
}

std::string base64url_encode(std::string_view bytes) {
  std::string out;
  // (n*4+2)/3 is exactly the unpadded length: 1 byte gives 2 characters, 2 give 3 and 3 give 4.
  out.reserve((bytes.size() * 4 + 2) / 3);
  std::size_t i = 0;
  auto byte = [&](std::size_t at) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at]));
  };
  for (; i + 3 <= bytes.size(); i += 3) {
    // Three bytes form 24 bits, which are emitted as four 6-bit indexes, high bits first.
    const std::uint32_t group = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
    out += k_base64url_alphabet[group >> 18 & 0x3F];
    out += k_base64url_alphabet[group >> 12 & 0x3F];
    out += k_base64url_alphabet[group >> 6 & 0x3F];
    out += k_base64url_alphabet[group & 0x3F];
  }
  const std::size_t rest = bytes.size() - i;
  // A partial group emits only the characters that carry data bits, with no '=' padding; the
  // unused low bits are zero.
  if (rest == 1) {
    const std::uint32_t group = byte(i) << 16;
    out += k_base64url_alphabet[group >> 18 & 0x3F];
    out += k_base64url_alphabet[group >> 12 & 0x3F];
  } else if (rest == 2) {
    const std::uint32_t group = byte(i) << 16 | byte(i + 1) << 8;
    out += k_base64url_alphabet[group >> 18 & 0x3F];
    out += k_base64url_alphabet[group >> 12 & 0x3F];
    out += k_base64url_alphabet[group >> 6 & 0x3F];
  }
  return out;
}

std::string percent_encode(std::string_view text) {
  static constexpr std::string_view k_hex = "0123456789ABCDEF";
  std::string out;
  // A lower bound only; every escaped byte takes three characters.
  out.reserve(text.size());
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (is_unreserved(c)) {
      out += ch;
    } else {
      out += '%';
      // High nibble first, in upper case: a space (0x20) becomes "%20" and '/' becomes "%2F".
      out += k_hex[c >> 4];
      out += k_hex[c & 0xF];
    }
  }
  return out;
}

std::expected<std::string, std::string> percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%' && i + 2 < text.size()) {
      const auto a = static_cast<unsigned char>(text[i + 1]);
      const auto b = static_cast<unsigned char>(text[i + 2]);
      const int high = platform::hex_value(static_cast<char>(a));
      if (high < 0) return std::unexpected("invalid percent-encoding byte: " + std::to_string(a));
      const int low = platform::hex_value(static_cast<char>(b));
      if (low < 0) return std::unexpected("invalid percent-encoding byte: " + std::to_string(b));
      out += static_cast<char>(high << 4 | low);
      i += 2;
    } else {
      out += c;
    }
  }
  // Validity is judged on the decoded bytes, so "%C3%A9" passes and "%FF" fails with utf8_fault's
  // message.
  if (auto fault = utf8_fault(out)) return std::unexpected(std::move(*fault));
  return out;
}

std::string loopback_redirect_uri(std::uint16_t port) {
  // The path must stay "/callback", since parse_callback_request accepts no other.
  return "http://localhost:" + std::to_string(port) + "/callback";
}

OAuthAuthorizationRequest build_authorization_request(const OAuthConfig& config,
                                                      std::string redirect_uri, std::string state,
                                                      const PkcePair& pkce) {
  // extra_params starts empty, and only the challenge is copied; the verifier stays with the
  // caller for the token exchange.
  OAuthAuthorizationRequest request;
  request.authorize_url = config.authorize_url;
  request.client_id = config.client_id;
  request.redirect_uri = std::move(redirect_uri);
  request.scopes = config.scopes;
  request.state = std::move(state);
  request.code_challenge = pkce.challenge;
  return request;
}

std::string build_authorization_url(const OAuthAuthorizationRequest& request) {
  // Standard parameters go first, in this fixed order, followed by extra_params in name order.
  // Scopes are joined with a space, which percent_encode turns into "%20".
  std::vector<std::pair<std::string_view, std::string>> pairs = {
      {"response_type", "code"},
      {"client_id", request.client_id},
      {"redirect_uri", request.redirect_uri},
      {"scope", platform::join(request.scopes, " ")},
      {"state", request.state},
      {"code_challenge", request.code_challenge},
      {"code_challenge_method", "S256"},
  };
  for (const auto& [name, value] : request.extra_params) pairs.emplace_back(name, value);
  std::string url = request.authorize_url;
  // If authorize_url already carries a query, the new pairs are appended after '&'.
  url += request.authorize_url.find('?') != std::string::npos ? '&' : '?';
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    if (i > 0) url += '&';
    url += percent_encode(pairs[i].first);
    url += '=';
    url += percent_encode(pairs[i].second);
  }
  return url;
}

OAuthTokenExchangeRequest build_token_exchange_request(const OAuthConfig& config, std::string code,
                                                       std::string state, std::string code_verifier,
                                                       std::string redirect_uri) {
  // grant_type keeps the struct default, "authorization_code".
  OAuthTokenExchangeRequest request;
  request.code = std::move(code);
  request.redirect_uri = std::move(redirect_uri);
  request.client_id = config.client_id;
  request.code_verifier = std::move(code_verifier);
  request.state = std::move(state);
  return request;
}

OAuthForm build_token_exchange_form(const OAuthTokenExchangeRequest& request) {
  // OAuthForm is a map, so the fields are sent sorted by name, not in the order listed here.
  return OAuthForm{
      {"grant_type", request.grant_type},       {"code", request.code},
      {"redirect_uri", request.redirect_uri},   {"client_id", request.client_id},
      {"code_verifier", request.code_verifier}, {"state", request.state},
  };
}

OAuthForm build_refresh_token_form(const OAuthRefreshRequest& request) {
  // Scopes are joined with single spaces, so an empty list gives an empty scope field.
  return OAuthForm{
      {"grant_type", request.grant_type},
      {"refresh_token", request.refresh_token},
      {"client_id", request.client_id},
      {"scope", platform::join(request.scopes, " ")},
  };
}

std::expected<OAuthCallbackParams, std::string> parse_callback_request(std::string_view target) {
  // A target with no '?' is all path with an empty query, which yields four empty fields.
  const std::size_t mark = target.find('?');
  const std::string_view path = target.substr(0, mark);
  const std::string_view query =
      mark == std::string_view::npos ? std::string_view() : target.substr(mark + 1);
  if (path != "/callback") return std::unexpected("unexpected callback path: " + std::string(path));
  return parse_callback_query(query);
}

std::expected<OAuthCallbackParams, std::string> parse_callback_query(std::string_view query) {
  std::map<std::string, std::string, std::less<>> values;
  std::size_t start = 0;
  // Using <= lets a final piece after the last '&' be read. Empty pieces, such as "a=1&&b=2", are
  // skipped.
  while (start <= query.size()) {
    std::size_t end = query.find('&', start);
    if (end == std::string_view::npos) end = query.size();
    const std::string_view piece = query.substr(start, end - start);
    start = end + 1;
    if (piece.empty()) continue;
    const std::size_t eq = piece.find('=');
    // A piece without '=' is a name with an empty value. A decoding fault in any piece fails the
    // whole parse, even for a name that is never used.
    auto name = percent_decode(piece.substr(0, eq));
    if (!name) return std::unexpected(std::move(name.error()));
    auto value =
        percent_decode(eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1));
    if (!value) return std::unexpected(std::move(value.error()));
    // On repeated names, the last value wins.
    values.insert_or_assign(std::move(*name), std::move(*value));
  }
  // Moves each value out of the map. Names other than these four are ignored.
  auto take = [&](std::string_view key) -> std::optional<std::string> {
    const auto it = values.find(key);
    if (it == values.end()) return std::nullopt;
    return std::move(it->second);
  };
  OAuthCallbackParams params;
  params.code = take("code");
  params.state = take("state");
  params.error = take("error");
  params.error_description = take("error_description");
  return params;
}

}  // namespace velk::runtime
