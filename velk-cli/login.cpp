/*
 * Runs the browser-based OAuth login and logout for the CLI. run_login takes the user's OAuth
 * config or the built-in one, makes a PKCE pair and a state value, builds the authorization URL
 * and hands it to a browser opener, printing the URL when that fails. It then waits in
 * wait_for_oauth_callback, which listens on a loopback port, reads one request from each
 * connection, answers stray paths with 404 and returns the first request that parses as a
 * callback. run_login checks that callback's error, code and state before it exchanges the code
 * for tokens and saves them. run_logout only clears the saved credentials.
 */
#include "velk-cli/login.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "api/oauth.h"
#include "api/providers/anthropic_provider.h"
#include "platform/fd.h"
#include "platform/process.h"
#include "platform/utf8.h"
#include "runtime/credentials.h"

namespace velk::cli {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view k_success_body =
    "VELK OAuth login succeeded. You can close this window.";
constexpr std::string_view k_failure_body = "VELK OAuth login failed. You can close this window.";
// A connection that has sent nothing for this long is dropped, so a silent
// stray cannot hold the listener.
constexpr std::chrono::milliseconds k_request_read_limit{10'000};

// Prefixes the OS text for an errno value with a label, such as the listener's address.
std::string os_error(std::string_view what, int code) {
  return std::string(what) + ": " + platform::os_error_text(code);
}

// Flushed at once, so progress lines appear before the long blocking wait for the callback.
void write_text(std::FILE* stream, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}

// Waits until `fd` is readable; false on time-out.
std::expected<bool, int> wait_readable(int fd, Clock::time_point deadline) {
  // The time left is recomputed on each pass, so a time-out or an EINTR restart never stretches
  // the deadline. Each poll waits at most 60 s so the count fits in an int: with 90 s left it
  // polls 60 s, then loops with about 30 s.
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(std::min<std::int64_t>(left.count(), 60'000)));
    if (ready > 0) return true;
    if (ready < 0 && errno != EINTR) return std::unexpected(errno);
  }
}

// send may take only part of the data, so the sent prefix is dropped and the rest retried.
// MSG_NOSIGNAL makes a peer that already closed an EPIPE error rather than a SIGPIPE.
std::expected<void, OAuthFlowError> write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(
          OAuthFlowError{os_error("failed to answer the OAuth callback", errno)});
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// content-length is the body's byte count, and connection: close tells the browser nothing more
// comes on this socket.
std::string http_answer(std::string_view status, std::string_view body) {
  return "HTTP/1.1 " + std::string(status) +
         "\r\ncontent-type: text/plain; charset=utf-8\r\ncontent-length: " +
         std::to_string(body.size()) + "\r\nconnection: close\r\n\r\n" + std::string(body);
}

// The request target of the first line, none when the bytes hold no
// request line with a target.
std::optional<std::string> request_target(std::string_view bytes) {
  // Lossy decoding keeps invalid bytes from failing the parse. Only the first line counts, with
  // its CR dropped: "GET /callback?code=x HTTP/1.1\r\n" gives "/callback?code=x" as the second
  // word.
  const std::string text = platform::decode_utf8_lossy(bytes);
  std::string_view line(text);
  line = line.substr(0, line.find('\n'));
  if (line.ends_with('\r')) line.remove_suffix(1);
  std::vector<std::string_view> words = platform::split_white_space(line);
  // An empty read or a line of one word has no target.
  if (words.size() < 2) return std::nullopt;
  return std::string(words[1]);
}

}  // namespace

// Used when the user has no OAuth config. callback_port stays unset, so run_login falls back to
// k_default_callback_port.
runtime::OAuthConfig default_oauth_config() {
  runtime::OAuthConfig config;
  config.client_id = "5f0c7a52-9d1e-4b8a-a3c6-2e7d41b09f63";
  config.authorize_url = "https://auth.velk.invalid/oauth/authorize";
  config.token_url = "https://auth.velk.invalid/v1/oauth/token";
  config.scopes = {"user:profile", "user:inference", "user:sessions:velk"};
  return config;
}

std::expected<void, std::string> open_browser(const std::string& url) {
  platform::ProcessOptions options;
  options.argv = {"xdg-open", url};
  options.stdin_mode = platform::StdioMode::Null;
  options.stdout_mode = platform::StdioMode::Null;
  options.stderr_mode = platform::StdioMode::Null;
  // The browser is the user's: it stays open when velk quits.
  options.ends_with_program = false;
  // ENOENT means the opener command itself was not found and gets its own message; any other
  // failure passes the platform's message on.
  auto started = platform::spawn_background(options);
  if (started) return {};
  if (started.error().code == ENOENT)
    return std::unexpected(std::string("no supported browser opener command found"));
  return std::unexpected(std::move(started.error().message));
}

std::expected<runtime::OAuthCallbackParams, OAuthFlowError> wait_for_oauth_callback(
    std::uint16_t port, std::string_view expected_state, std::chrono::milliseconds timeout) {
  const std::string where = "127.0.0.1:" + std::to_string(port);
  // SOCK_CLOEXEC keeps the listening socket out of spawned processes.
  platform::UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!listener) return std::unexpected(OAuthFlowError{os_error(where, errno)});
  const int yes = 1;
  ::setsockopt(listener.get(), SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  // Bound to loopback only, so the callback is reachable only from this machine.
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listener.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener.get(), 8) != 0) {
    return std::unexpected(OAuthFlowError{os_error(where, errno)});
  }

  // One deadline for the whole wait: stray requests and retries spend the same timeout.
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    auto ready = wait_readable(listener.get(), deadline);
    if (!ready) return std::unexpected(OAuthFlowError{os_error(where, ready.error())});
    if (!*ready) {
      return std::unexpected(OAuthFlowError{
          "timed out waiting for the OAuth callback on " + where + " after " +
          std::to_string(std::chrono::duration_cast<std::chrono::seconds>(timeout).count()) +
          " seconds"});
    }
    // EINTR, ECONNABORTED and EAGAIN are passing conditions, so listening resumes; any other
    // accept error ends the wait.
    platform::UniqueFd connection(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!connection) {
      if (errno == EINTR || errno == ECONNABORTED || errno == EAGAIN) continue;
      return std::unexpected(OAuthFlowError{os_error(where, errno)});
    }
    // One read, as a browser sends its request line in one piece.
    const auto read_deadline = std::min(deadline, Clock::now() + k_request_read_limit);
    // The read wait is capped by the overall deadline. A connection that stays silent or fails to
    // poll is closed by UniqueFd and listening resumes.
    auto readable = wait_readable(connection.get(), read_deadline);
    if (!readable || !*readable) continue;
    char buffer[4096];
    ssize_t n = -1;
    do {
      n = ::recv(connection.get(), buffer, sizeof buffer, 0);
    } while (n < 0 && errno == EINTR);
    // Zero bytes means the peer closed without sending; the connection is dropped like a failed
    // read.
    if (n <= 0) continue;

    std::optional<std::string> target =
        request_target(std::string_view(buffer, static_cast<std::size_t>(n)));
    if (!target) continue;
    auto params = runtime::parse_callback_request(*target);
    if (!params) {
      // A parse failure ends the login only on the /callback path; any other path is treated as a
      // stray.
      if (target->substr(0, target->find('?')) != "/callback") {
        // A favicon fetch or any other stray request: not ours.
        (void)write_all(connection.get(), http_answer("404 Not Found", "Not Found"));
        continue;
      }
      return std::unexpected(OAuthFlowError{std::move(params.error())});
    }
    // This only picks the page the browser shows. run_login repeats the checks and reports the
    // exact reason.
    const bool succeeded =
        !params->error && params->code && params->state && *params->state == expected_state;
    if (auto written = write_all(
            connection.get(), http_answer("200 OK", succeeded ? k_success_body : k_failure_body));
        !written) {
      return std::unexpected(std::move(written.error()));
    }
    // Returned even when the callback holds an error or a state mismatch; the caller decides.
    return std::move(*params);
  }
}

std::expected<void, OAuthFlowError> run_login(const LoginOptions& options) {
  auto user_config = runtime::load_user_oauth_config(runtime::config_home());
  if (!user_config) return std::unexpected(OAuthFlowError{std::move(user_config.error().message)});
  // A user config, when one is found, replaces the built-in one entirely.
  const runtime::OAuthConfig config =
      *user_config ? std::move(**user_config) : default_oauth_config();
  const std::uint16_t port = config.callback_port.value_or(k_default_callback_port);
  const std::string redirect_uri = runtime::loopback_redirect_uri(port);

  auto pkce = runtime::generate_pkce_pair();
  if (!pkce) return std::unexpected(OAuthFlowError{std::move(pkce.error().message)});
  auto state = runtime::generate_oauth_state();
  if (!state) return std::unexpected(OAuthFlowError{std::move(state.error().message)});
  const std::string url = runtime::build_authorization_url(
      runtime::build_authorization_request(config, redirect_uri, *state, *pkce));

  write_text(options.out,
             "Starting VELK OAuth login...\nListening for callback on " + redirect_uri + "\n");
  // A browser that cannot be opened is only a warning: the URL is printed and the wait goes on.
  if (auto opened = options.open_browser(url); !opened) {
    write_text(options.err,
               "warning: failed to open browser automatically: " + opened.error() + "\n");
    write_text(options.out, "Open this URL manually:\n" + url + "\n");
  }

  auto params = wait_for_oauth_callback(port, *state, options.callback_timeout);
  if (!params) return std::unexpected(std::move(params.error()));
  // The provider's error is checked first, since an error callback carries no code.
  if (params->error) {
    return std::unexpected(OAuthFlowError{
        *params->error + ": " + params->error_description.value_or("authorization failed")});
  }
  if (!params->code) return std::unexpected(OAuthFlowError{"callback did not include code"});
  if (!params->state) return std::unexpected(OAuthFlowError{"callback did not include state"});
  if (*params->state != *state) return std::unexpected(OAuthFlowError{"oauth state mismatch"});

  const api::AnthropicClient client =
      api::AnthropicClient(api::AuthSource{}).with_base_url(api::read_anthropic_base_url());
  // The exchange repeats the redirect URI and sends the PKCE verifier matching the challenge in
  // the authorization URL.
  const runtime::OAuthTokenExchangeRequest request = runtime::build_token_exchange_request(
      config, std::move(*params->code), *state, pkce->verifier, redirect_uri);
  auto tokens = client.exchange_oauth_code(config, request);
  if (!tokens) return std::unexpected(OAuthFlowError{tokens.error().message()});
  // Tokens are saved only after a successful exchange, so a failed login leaves earlier
  // credentials as they were.
  if (auto saved = runtime::save_oauth_credentials(*tokens); !saved) {
    return std::unexpected(OAuthFlowError{std::move(saved.error().message)});
  }
  write_text(options.out, "VELK OAuth login complete.\n");
  return {};
}

std::expected<void, OAuthFlowError> run_logout(std::FILE* out) {
  if (auto cleared = runtime::clear_oauth_credentials(); !cleared) {
    return std::unexpected(OAuthFlowError{std::move(cleared.error().message)});
  }
  write_text(out, "VELK OAuth credentials cleared.\n");
  return {};
}

}  // namespace velk::cli
