#pragma once
// The networking-free pieces of the OAuth authorization-code flow with PKCE
// (S256): random tokens, the code challenge, the loopback redirect URI, the
// authorization URL, the two token forms and the callback parser. Plain
// functions over values; none keeps state.

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/file.h"
#include "runtime/settings.h"

namespace velk::runtime {

struct PkcePair {
  std::string verifier;
  std::string challenge;

  friend bool operator==(const PkcePair&, const PkcePair&) = default;
};

using OAuthParams = std::map<std::string, std::string, std::less<>>;

struct OAuthAuthorizationRequest {
  std::string authorize_url;
  std::string client_id;
  std::string redirect_uri;
  std::vector<std::string> scopes;
  std::string state;
  std::string code_challenge;
  OAuthParams extra_params;
};

struct OAuthCallbackParams {
  std::optional<std::string> code;
  std::optional<std::string> state;
  std::optional<std::string> error;
  std::optional<std::string> error_description;

  friend bool operator==(const OAuthCallbackParams&, const OAuthCallbackParams&) = default;
};

struct OAuthTokenExchangeRequest {
  std::string grant_type = "authorization_code";
  std::string code;
  std::string redirect_uri;
  std::string client_id;
  std::string code_verifier;
  std::string state;

  friend bool operator==(const OAuthTokenExchangeRequest&,
                         const OAuthTokenExchangeRequest&) = default;
};

struct OAuthRefreshRequest {
  std::string grant_type = "refresh_token";
  std::string refresh_token;
  std::string client_id;
  std::vector<std::string> scopes;

  friend bool operator==(const OAuthRefreshRequest&, const OAuthRefreshRequest&) = default;
};

// A form body's fields, ordered by name (the order they are sent in).
using OAuthForm = std::map<std::string, std::string, std::less<>>;

// 32 secure random bytes in base64url: 43 characters.
[[nodiscard]] std::expected<std::string, platform::IoError> generate_random_token();
[[nodiscard]] std::expected<std::string, platform::IoError> generate_oauth_state();
[[nodiscard]] std::expected<PkcePair, platform::IoError> generate_pkce_pair();

[[nodiscard]] std::string code_challenge_s256(std::string_view verifier);

// Unpadded base64url.
[[nodiscard]] std::string base64url_encode(std::string_view bytes);
// Keeps the unreserved bytes, writes every other byte as "%XX" (upper case).
[[nodiscard]] std::string percent_encode(std::string_view text);
// "+" is a space; "%XX" a byte; a "%" with fewer than two bytes after it
// stays. The result must be UTF-8.
[[nodiscard]] std::expected<std::string, std::string> percent_decode(std::string_view text);

// "http://localhost:{port}/callback"
[[nodiscard]] std::string loopback_redirect_uri(std::uint16_t port);

[[nodiscard]] OAuthAuthorizationRequest build_authorization_request(const OAuthConfig& config,
                                                                    std::string redirect_uri,
                                                                    std::string state,
                                                                    const PkcePair& pkce);
[[nodiscard]] std::string build_authorization_url(const OAuthAuthorizationRequest& request);

[[nodiscard]] OAuthTokenExchangeRequest build_token_exchange_request(const OAuthConfig& config,
                                                                     std::string code,
                                                                     std::string state,
                                                                     std::string code_verifier,
                                                                     std::string redirect_uri);
[[nodiscard]] OAuthForm build_token_exchange_form(const OAuthTokenExchangeRequest& request);
[[nodiscard]] OAuthForm build_refresh_token_form(const OAuthRefreshRequest& request);

// The request target must have the path "/callback"; its query gives the
// four parameters. Errors are plain texts for the login to report.
[[nodiscard]] std::expected<OAuthCallbackParams, std::string> parse_callback_request(
    std::string_view target);
[[nodiscard]] std::expected<OAuthCallbackParams, std::string> parse_callback_query(
    std::string_view query);

// Whether `url` may carry codes and tokens: https, or plain http to a
// loopback host (127.0.0.0/8, [::1], localhost).
[[nodiscard]] bool is_secure_oauth_endpoint(std::string_view url);

// The "oauth" section of the user-level settings files alone (a workspace's
// files cannot redirect tokens), with both endpoints checked by
// is_secure_oauth_endpoint. None when those files have no such section.
[[nodiscard]] std::expected<std::optional<OAuthConfig>, SettingsError> load_user_oauth_config(
    const std::filesystem::path& config_home);

}  // namespace velk::runtime
