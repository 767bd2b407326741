#pragma once
// `velk login` and `velk logout`: the OAuth authorization-code login with
// PKCE through the user's browser and a one-shot loopback listener on
// 127.0.0.1, and the removal of the saved tokens.
//
// Wiring: CliAction::Login -> run_login(), CliAction::Logout -> run_logout();
// an error is the command's error report (exit status 1).

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "runtime/oauth.h"
#include "runtime/settings.h"

namespace velk::cli {

struct OAuthFlowError {
  std::string message;
};

// Used when the user settings have no "oauth" section.
[[nodiscard]] runtime::OAuthConfig default_oauth_config();
inline constexpr std::uint16_t k_default_callback_port = 4545;

// Starts `xdg-open URL` (no shell) without waiting for it.
[[nodiscard]] std::expected<void, std::string> open_browser(const std::string& url);

struct LoginOptions {
  // Opens the authorization URL; a failure prints the manual-URL advice.
  std::function<std::expected<void, std::string>(const std::string& url)> open_browser =
      cli::open_browser;
  // How long the listener waits for a valid callback.
  std::chrono::milliseconds callback_timeout = std::chrono::minutes(5);
  std::FILE* out = stdout;
  std::FILE* err = stderr;
};

// Serves 127.0.0.1:port until a request for "/callback" arrives: connections
// without a request line are dropped, other paths get a 404. The page says
// success only when the code is present and the state is `expected_state`.
[[nodiscard]] std::expected<runtime::OAuthCallbackParams, OAuthFlowError> wait_for_oauth_callback(
    std::uint16_t port, std::string_view expected_state, std::chrono::milliseconds timeout);

[[nodiscard]] std::expected<void, OAuthFlowError> run_login(const LoginOptions& options = {});
[[nodiscard]] std::expected<void, OAuthFlowError> run_logout(std::FILE* out = stdout);

}  // namespace velk::cli
