/*
 * Talks to the OAuth token endpoint and picks the credentials a run starts with. Code exchange and
 * refresh both build a form, encode it with encode_form_body and pass it to send_token_request,
 * which posts it once and decodes the returned token set. resolve_startup_auth prefers environment
 * credentials, then the saved token. It refreshes an expired token through the loaded config and
 * saves the new set.
 */
#include "api/oauth.h"

#include <chrono>
#include <cstdio>

#include "api/models.h"
#include "api/retry.h"
#include "platform/json_read.h"

namespace velk::api {
namespace {

bool is_form_unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

// Unreserved bytes stay as they are, a space becomes '+', and every other byte becomes %XX in
// uppercase hex, high nibble first. For example, "a b&c" gives "a+b%26c", and a two-byte UTF-8
// character becomes two escapes.
void append_form_encoded(std::string& out, std::string_view text) {
  static constexpr std::string_view k_hex = "0123456789ABCDEF";
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (is_form_unreserved(c)) {
      out += ch;
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += k_hex[c >> 4];
      out += k_hex[c & 0xF];
    }
  }
}

// Seconds since the Unix epoch; a clock set before the epoch reads as 0.
std::uint64_t unix_now() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

std::expected<runtime::OAuthTokenSet, ApiError> send_token_request(
    platform::HttpTransport& http, const runtime::OAuthConfig& config,
    const runtime::OAuthForm& form) {
  platform::HttpRequest request;
  request.method = "POST";
  request.url = config.token_url;
  // Only the content type is set; the client's own credentials are not attached to token requests.
  request.headers = {{"content-type", "application/x-www-form-urlencoded"}};
  request.body = encode_form_body(form);
  // One attempt only: a code can be redeemed once and a refresh token may
  // rotate, so a retry could never help and might hurt.
  auto reply = http.open(request);
  if (!reply) return std::unexpected(ApiError(ApiError::Http{std::move(reply.error())}));
  auto success = expect_success(std::move(*reply));
  if (!success) return std::unexpected(std::move(success.error()));
  auto body = success->read_all();
  if (!body) return std::unexpected(ApiError(ApiError::Http{std::move(body.error())}));
  // A body that does not parse as a token set is reported as an HTTP decode error, not as a Json
  // error.
  auto tokens = platform::json::read_text<runtime::OAuthTokenSet>(*body);
  if (!tokens) {
    return std::unexpected(ApiError(ApiError::Http{
        platform::HttpError{platform::HttpError::Kind::Decode,
                            "error decoding response body: " + tokens.error().to_string()}}));
  }
  return std::move(*tokens);
}

}  // namespace

// Pairs are joined with '&' in the form's order; an empty form gives an empty body.
std::string encode_form_body(const runtime::OAuthForm& form) {
  std::string body;
  bool first = true;
  for (const auto& [name, value] : form) {
    if (!first) body += '&';
    first = false;
    append_form_encoded(body, name);
    body += '=';
    append_form_encoded(body, value);
  }
  return body;
}

runtime::OAuthRefreshRequest build_oauth_refresh_request(
    const runtime::OAuthConfig& config, std::string refresh_token,
    std::optional<std::vector<std::string>> scopes) {
  runtime::OAuthRefreshRequest request;
  request.refresh_token = std::move(refresh_token);
  request.client_id = config.client_id;
  // Scopes given explicitly replace the config's, even an empty list; when none are given, the
  // config's scopes are used.
  request.scopes = scopes ? std::move(*scopes) : config.scopes;
  return request;
}

std::expected<runtime::OAuthTokenSet, ApiError> AnthropicClient::exchange_oauth_code(
    const runtime::OAuthConfig& config, const runtime::OAuthTokenExchangeRequest& request) const {
  return send_token_request(*http_, config, runtime::build_token_exchange_form(request));
}

std::expected<runtime::OAuthTokenSet, ApiError> AnthropicClient::refresh_oauth_token(
    const runtime::OAuthConfig& config, const runtime::OAuthRefreshRequest& request) const {
  return send_token_request(*http_, config, runtime::build_refresh_token_form(request));
}

std::expected<std::optional<runtime::OAuthConfig>, ApiError> load_runtime_oauth_config() {
  auto config = runtime::load_user_oauth_config(runtime::config_home());
  if (!config) {
    return std::unexpected(
        ApiError(ApiError::Auth{"failed to load runtime OAuth config: " + config.error().message}));
  }
  return std::move(*config);
}

std::expected<std::optional<runtime::OAuthTokenSet>, ApiError> load_saved_oauth_token() {
  auto saved = runtime::load_oauth_credentials();
  if (!saved) return std::unexpected(ApiError(ApiError::Io{std::move(saved.error())}));
  return std::move(*saved);
}

bool oauth_token_is_expired(const runtime::OAuthTokenSet& tokens) {
  // A token with no expiry never expires; a token whose expiry equals the current second already
  // counts as expired.
  return tokens.expires_at && unix_now() >= *tokens.expires_at;
}

std::expected<runtime::OAuthTokenSet, ApiError> refresh_saved_oauth_token(
    const runtime::OAuthConfig& config, runtime::OAuthTokenSet tokens) {
  // A token that is still valid is returned untouched, with no network call.
  if (!oauth_token_is_expired(tokens)) return tokens;
  if (!tokens.refresh_token) return std::unexpected(ApiError(ApiError::ExpiredOAuthToken{}));
  // A client with an empty AuthSource serves only as the transport, since token requests carry no
  // client credentials.
  const AnthropicClient client{AuthSource{}};
  const runtime::OAuthRefreshRequest request =
      build_oauth_refresh_request(config, *tokens.refresh_token, tokens.scopes);
  auto reply = client.refresh_oauth_token(config, request);
  if (!reply) return std::unexpected(std::move(reply.error()));
  runtime::OAuthTokenSet fresh = std::move(*reply);
  // When the reply omits the refresh token or the scopes, the old ones are kept, so the next
  // refresh still has them.
  if (!fresh.refresh_token) fresh.refresh_token = std::move(tokens.refresh_token);
  if (fresh.scopes.empty()) fresh.scopes = std::move(tokens.scopes);
  if (auto saved = runtime::save_oauth_credentials(fresh); !saved) {
    // The endpoint may have rotated the refresh token: dropping the new set
    // would lock the user out, so use it for this run and say so.
    std::fprintf(stderr, "warning: failed to save refreshed OAuth credentials: %s\n",
                 saved.error().message.c_str());
  }
  return fresh;
}

// Only the access token survives, and it is sent as a bearer token.
AuthSource auth_from_token_set(runtime::OAuthTokenSet tokens) {
  return AuthSource{AuthSource::BearerToken{std::move(tokens.access_token)}};
}

// Environment credentials win even when a saved token exists. The config loader runs only when the
// saved token has expired and has a refresh token, so a valid token never touches the config.
std::expected<AuthSource, ApiError> resolve_startup_auth(const OAuthConfigLoader& load_config) {
  auto from_env = read_anthropic_env_credentials();
  if (!from_env) return std::unexpected(std::move(from_env.error()));
  if (*from_env) return std::move(**from_env);

  auto saved = load_saved_oauth_token();
  if (!saved) return std::unexpected(std::move(saved.error()));
  // With neither source present, MissingCredentials asks for ANTHROPIC_AUTH_TOKEN or
  // ANTHROPIC_API_KEY.
  if (!*saved) {
    return std::unexpected(ApiError(
        ApiError::MissingCredentials{"VELK", {"ANTHROPIC_AUTH_TOKEN", "ANTHROPIC_API_KEY"}}));
  }
  runtime::OAuthTokenSet tokens = std::move(**saved);
  if (!oauth_token_is_expired(tokens)) return auth_from_token_set(std::move(tokens));
  if (!tokens.refresh_token) return std::unexpected(ApiError(ApiError::ExpiredOAuthToken{}));
  auto config = load_config();
  if (!config) return std::unexpected(std::move(config.error()));
  // A config that loads but is absent cannot drive a refresh, so this case becomes an Auth error.
  if (!*config) {
    return std::unexpected(
        ApiError(ApiError::Auth{"saved OAuth token is expired; runtime OAuth config is missing"}));
  }
  auto fresh = refresh_saved_oauth_token(**config, std::move(tokens));
  if (!fresh) return std::unexpected(std::move(fresh.error()));
  return auth_from_token_set(std::move(*fresh));
}

}  // namespace velk::api
