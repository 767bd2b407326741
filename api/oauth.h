#pragma once
// OAuth token requests (authorization-code exchange and refresh) and the
// start-up resolution of the Anthropic credentials, which refreshes an
// expired saved token on the spot.
//
// Token requests are one form-encoded POST to the configuration's token URL:
// exactly one attempt, never retried, no credential header.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "api/error.h"
#include "api/providers/anthropic_provider.h"
#include "runtime/credentials.h"
#include "runtime/oauth.h"
#include "runtime/settings.h"

namespace velk::api {

// application/x-www-form-urlencoded: unreserved bytes kept, space as "+",
// every other byte "%XX"; pairs joined with "&" in the form's order.
[[nodiscard]] std::string encode_form_body(const runtime::OAuthForm& form);

// Scopes as given (an empty list counts as given), else the configuration's.
[[nodiscard]] runtime::OAuthRefreshRequest build_oauth_refresh_request(
    const runtime::OAuthConfig& config, std::string refresh_token,
    std::optional<std::vector<std::string>> scopes);

// Supplies the OAuth configuration for a refresh; called only when one is due.
using OAuthConfigLoader =
    std::function<std::expected<std::optional<runtime::OAuthConfig>, ApiError>()>;

// The OAuth section of the user-level settings (see load_user_oauth_config);
// a settings failure becomes Auth "failed to load runtime OAuth config: …".
[[nodiscard]] std::expected<std::optional<runtime::OAuthConfig>, ApiError>
load_runtime_oauth_config();

[[nodiscard]] std::expected<std::optional<runtime::OAuthTokenSet>, ApiError>
load_saved_oauth_token();

// A set without expiry never expires; one expiring at or before the current
// second has.
[[nodiscard]] bool oauth_token_is_expired(const runtime::OAuthTokenSet& tokens);

// Refreshes an expired set and saves the result. A reply without a refresh
// token keeps the saved one, a reply without scopes the saved scopes. When
// the new set cannot be saved it is still returned (the old tokens may
// already be revoked) and a warning goes to standard error.
[[nodiscard]] std::expected<runtime::OAuthTokenSet, ApiError> refresh_saved_oauth_token(
    const runtime::OAuthConfig& config, runtime::OAuthTokenSet tokens);

[[nodiscard]] AuthSource auth_from_token_set(runtime::OAuthTokenSet tokens);

// ANTHROPIC_API_KEY (with ANTHROPIC_AUTH_TOKEN when set too), else
// ANTHROPIC_AUTH_TOKEN, else the saved token set, refreshed when expired.
[[nodiscard]] std::expected<AuthSource, ApiError> resolve_startup_auth(
    const OAuthConfigLoader& load_config);

}  // namespace velk::api
