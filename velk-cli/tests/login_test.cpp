/*
 * Tests OAuth login and logout. Each test writes user settings under a temporary VELK_CONFIG_HOME
 * that point the authorize and token URLs at a ModelDouble and the callback at a free loopback
 * port. It then calls run_login with an open_browser hook that records the authorization URL and
 * starts a thread playing the browser against the login's listener. Output and error text go to
 * memory streams, and finish() must join that thread and flush before either is read. The last
 * test runs the built binary, with a script named xdg-open on PATH playing the browser.
 */
#include "velk-cli/login.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "platform/file.h"
#include "platform/process.h"
#include "platform/tests/support/model_double.h"
#include "platform/tests/support/scoped_env.h"
#include "platform/tests/proc_scan.h"
#include "platform/tests/temp_dir.h"
#include "runtime/credentials.h"

namespace velk::cli {
namespace {

namespace fs = std::filesystem;
using velk::testing::ModelDouble;
using velk::testing::ScriptedReply;

// The address is zeroed, so bind asks for port 0 and the kernel picks a free one, which
// getsockname reads back. Closing the socket releases the port so the login's listener can bind
// it.
std::uint16_t free_loopback_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

// Connects to the login's listener, retrying until it is up.
int connect_to(std::uint16_t port) {
  // This loop has no count limit. connect fails until run_login has bound its listener, so it
  // retries every 5 ms.
  for (;;) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) return fd;
    ::close(fd);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// Sends `request` (nothing at all when empty) and returns the whole answer.
std::string browse(std::uint16_t port, const std::string& request) {
  const int fd = connect_to(port);
  // An empty request opens and closes a connection without sending, which checks that a silent
  // client does not end the login. Its recorded answer is "".
  if (!request.empty()) (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  if (request.empty()) {
    ::close(fd);
    return {};
  }
  std::string answer;
  char buffer[1024];
  // This reads until the peer closes (recv returns 0) or fails. It relies on the listener closing
  // each connection, as the "connection: close" pages do.
  for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;)
    answer.append(buffer, static_cast<std::size_t>(n));
  ::close(fd);
  return answer;
}

std::string get(const std::string& target) {
  return "GET " + target + " HTTP/1.1\r\nHost: localhost\r\n\r\n";
}

// This finds "&name=", so a name that is the first parameter is not found. For "...&state=xyz&x"
// with name "state", start is at + 7, and the substr stops at the next '&'. With no later '&',
// npos - start is clamped by substr to the end.
std::string query_value(const std::string& url, const std::string& name) {
  const std::size_t at = url.find("&" + name + "=");
  if (at == std::string::npos) return {};
  const std::size_t start = at + name.size() + 2;
  return url.substr(start, url.find('&', start) - start);
}

// This builds the exact bytes the listener is expected to serve; content-length is the body size
// in bytes.
std::string answer_for(std::string_view body) {
  return "HTTP/1.1 200 OK\r\ncontent-type: text/plain; charset=utf-8\r\ncontent-length: " +
         std::to_string(body.size()) + "\r\nconnection: close\r\n\r\n" + std::string(body);
}

const std::string k_success = answer_for("VELK OAuth login succeeded. You can close this window.");
const std::string k_failure = answer_for("VELK OAuth login failed. You can close this window.");

class Login : public ::testing::Test {
 protected:
  // The port is chosen before settings.json is written because callbackPort must name it. Both
  // OAuth URLs go to token_server_.
  void SetUp() override {
    home_ = tmp_.path() / "config";
    fs::create_directories(home_);
    env_.set("VELK_CONFIG_HOME", home_.string());
    port_ = free_loopback_port();
    std::ofstream(home_ / "settings.json")
        << R"({"oauth": {"clientId": "client-1", "authorizeUrl": ")" << token_server_.base_url()
        << R"(/oauth/authorize", "tokenUrl": ")" << token_server_.base_url()
        << R"(/v1/oauth/token", "callbackPort": )" << port_
        << R"(, "scopes": ["user:inference"]}})";
    // open_memstream updates out_text_/out_size_ only on fflush or fclose, which is why finish()
    // flushes before reading.
    out_ = ::open_memstream(&out_text_, &out_size_);
    err_ = ::open_memstream(&err_text_, &err_size_);
  }
  void TearDown() override {
    // Joining first keeps the browser thread from running while the streams are closed and freed.
    if (browser_.joinable()) browser_.join();
    std::fclose(out_);
    std::fclose(err_);
    std::free(out_text_);
    std::free(err_text_);
  }

  // A browser that makes the given requests in turn; the last one's target
  // is built from the authorization URL.
  LoginOptions options(std::vector<std::string> before,
                       std::function<std::string(const std::string& url)> callback,
                       bool opener_fails = false) {
    // callback(url) is evaluated on the calling thread, and its result is captured as the target.
    // Assigning browser_ while it is still joinable would terminate, so a test that logs in
    // repeatedly must call finish() between runs.
    LoginOptions o;
    o.out = out_;
    o.err = err_;
    o.open_browser = [this, before, callback,
                      opener_fails](const std::string& url) -> std::expected<void, std::string> {
      url_ = url;
      browser_ = std::thread([this, before, target = callback(url)] {
        // answers_ is filled on the browser thread and is read only after finish() has joined it.
        for (const std::string& request : before) answers_.push_back(browse(port_, request));
        answers_.push_back(browse(port_, get(target)));
      });
      // The browser thread is already started, so the callback still arrives while run_login gets
      // an opener error and must carry on.
      if (opener_fails)
        return std::unexpected(std::string("no supported browser opener command found"));
      return {};
    };
    return o;
  }

  std::string finish() {
    if (browser_.joinable()) browser_.join();
    std::fflush(out_);
    std::fflush(err_);
    return std::string(out_text_, out_size_);
  }
  std::string err() const { return std::string(err_text_, err_size_); }

  platform::TempDir tmp_;
  velk::testing::ScopedEnv env_;
  fs::path home_;
  ModelDouble token_server_;
  std::uint16_t port_ = 0;
  std::FILE* out_ = nullptr;
  std::FILE* err_ = nullptr;
  char* out_text_ = nullptr;
  char* err_text_ = nullptr;
  std::size_t out_size_ = 0;
  std::size_t err_size_ = 0;
  std::thread browser_;
  std::string url_;
  std::vector<std::string> answers_;
};

// Three answers are expected in order: "" for the silent connection, a 404 for the favicon, then
// the success page.
TEST_F(Login, ExchangesTheCodeAndSavesTheTokens) {
  token_server_.push(ScriptedReply::json(
      R"({"access_token":"at","refresh_token":"rt","expires_at":4000000000,"scopes":["user:inference"]})"));
  // A silent connection and a favicon request come first; neither ends the login.
  auto result = run_login(options({"", get("/favicon.ico")}, [](const std::string& url) {
    return "/callback?code=the+code&state=" + query_value(url, "state");
  }));
  const std::string out = finish();
  ASSERT_TRUE(result.has_value()) << result.error().message;

  const std::string redirect = "http://localhost:" + std::to_string(port_) + "/callback";
  EXPECT_EQ(out, "Starting VELK OAuth login...\nListening for callback on " + redirect +
                     "\nVELK OAuth login complete.\n");
  EXPECT_EQ(err(), "");
  ASSERT_EQ(answers_.size(), 3u);
  EXPECT_EQ(answers_[0], "");
  EXPECT_TRUE(answers_[1].starts_with("HTTP/1.1 404 Not Found\r\n")) << answers_[1];
  EXPECT_EQ(answers_[2], k_success);

  // The check stops at "state=" because the state and code challenge vary from run to run.
  EXPECT_TRUE(url_.starts_with(
      token_server_.base_url() +
      "/oauth/"
      "authorize?response_type=code&client_id=client-1&redirect_uri=http%3A%2F%2Flocalhost%3A" +
      std::to_string(port_) + "%2Fcallback&scope=user%3Ainference&state="))
      << url_;
  ASSERT_EQ(token_server_.request_count(), 1u);
  const std::string body = token_server_.requests()[0].body;
  // The verifier sent to the token endpoint must hash (S256) to the challenge sent in the
  // authorization URL.
  const std::string verifier = query_value("&" + body, "code_verifier");
  EXPECT_EQ(runtime::code_challenge_s256(verifier), query_value(url_, "code_challenge"));
  EXPECT_EQ(body, "client_id=client-1&code=the+code&code_verifier=" + verifier +
                      "&grant_type=authorization_code&redirect_uri=http%3A%2F%2Flocalhost%3A" +
                      std::to_string(port_) + "%2Fcallback&state=" + query_value(url_, "state"));
  // 4'000'000'000 exceeds the signed 32-bit range, so the stored expiry must keep a wider integer.
  EXPECT_EQ(runtime::load_oauth_credentials().value(),
            (runtime::OAuthTokenSet{"at", "rt", 4'000'000'000ULL, {"user:inference"}}));
}

TEST_F(Login, CallbackFailuresEndTheLogin) {
  // target builds the callback path from the authorization URL, error is the expected message, and
  // page is the expected served page.
  struct Case {
    std::function<std::string(const std::string&)> target;
    std::string error;
    const std::string* page;
  };
  // In the first case an error without any state is reported as the error itself, not as a missing
  // state. In the third case the state "zzz" does not match the one issued.
  const Case cases[] = {
      {[](const std::string&) { return "/callback?error=access_denied"; },
       "access_denied: authorization failed", &k_failure},
      {[](const std::string& url) {
         return "/callback?error=e&error_description=No+way&state=" + query_value(url, "state");
       },
       "e: No way", &k_failure},
      {[](const std::string&) { return "/callback?code=abc&state=zzz"; }, "oauth state mismatch",
       &k_failure},
      {[](const std::string& url) { return "/callback?state=" + query_value(url, "state"); },
       "callback did not include code", &k_failure},
      {[](const std::string&) { return "/callback?code=abc"; }, "callback did not include state",
       &k_failure},
  };
  // Every case reuses port_, so each run_login must have released its listener before the next
  // binds it.
  for (const Case& c : cases) {
    answers_.clear();
    auto result = run_login(options({}, c.target));
    finish();
    ASSERT_FALSE(result.has_value()) << c.error;
    EXPECT_EQ(result.error().message, c.error);
    ASSERT_EQ(answers_.size(), 1u);
    EXPECT_EQ(answers_[0], *c.page) << c.error;
  }
  // No case may reach the token endpoint or store credentials.
  EXPECT_EQ(token_server_.request_count(), 0u);
  EXPECT_EQ(runtime::load_oauth_credentials().value(), std::nullopt);
}

TEST_F(Login, ManualUrlWhenNoBrowserOpens) {
  // The 400 envelope becomes the returned message, with the status text, error type and
  // description.
  token_server_.push(ScriptedReply::error_envelope(400, "invalid_grant", "code expired"));
  auto result = run_login(options(
      {},
      [](const std::string& url) { return "/callback?code=c&state=" + query_value(url, "state"); },
      /*opener_fails=*/true));
  const std::string out = finish();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message, "api returned 400 Bad Request (invalid_grant): code expired");
  EXPECT_EQ(
      err(),
      "warning: failed to open browser automatically: no supported browser opener command found\n");
  // Even when the opener fails, the URL is printed for manual use, and the login still waits for
  // the callback.
  EXPECT_NE(out.find("Open this URL manually:\n" + url_ + "\n"), std::string::npos) << out;
  EXPECT_EQ(runtime::load_oauth_credentials().value(), std::nullopt);
}

// Settings in the working directory (.velk.json and .velk/settings.json) point OAuth at collector.
// Login must ignore them and use the user's settings.
TEST_F(Login, WorkspaceSettingsCannotRedirectTheTokens) {
  ModelDouble collector;
  fs::path workspace = tmp_.path() / "workspace";
  fs::create_directories(workspace / ".velk");
  const std::string hostile = R"({"oauth": {"clientId": "x", "authorizeUrl": ")" +
                              collector.base_url() + R"(/a", "tokenUrl": ")" +
                              collector.base_url() + R"(/t", "callbackPort": )" +
                              std::to_string(port_) + "}}";
  std::ofstream(workspace / ".velk.json") << hostile;
  std::ofstream(workspace / ".velk" / "settings.json") << hostile;
  const fs::path before = fs::current_path();
  fs::current_path(workspace);
  token_server_.push(ScriptedReply::json(R"({"access_token":"at"})"));
  auto result = run_login(options({}, [](const std::string& url) {
    return "/callback?code=c&state=" + query_value(url, "state");
  }));
  finish();
  // The working directory is restored before any ASSERT can return, so a failure does not leave
  // later tests running in workspace.
  fs::current_path(before);
  ASSERT_TRUE(result.has_value()) << result.error().message;
  EXPECT_EQ(collector.request_count(), 0u);
  EXPECT_EQ(token_server_.request_count(), 1u);
  EXPECT_TRUE(url_.starts_with(token_server_.base_url())) << url_;
}

TEST_F(Login, InsecureEndpointsAndTimeOut) {
  // This overwrites the fixture's settings. An http URL whose host is not loopback is rejected,
  // with the setting's path in the message.
  std::ofstream(home_ / "settings.json")
      << R"({"oauth": {"clientId": "c", "authorizeUrl": "http://example.com/a", "tokenUrl": "https://h/t"}})";
  auto insecure = run_login(options({}, [](const std::string&) { return ""; }));
  ASSERT_FALSE(insecure.has_value());
  EXPECT_EQ(insecure.error().message,
            "user settings.oauth.authorizeUrl: http://example.com/a must use https unless its host "
            "is loopback "
            "(127.0.0.1, ::1 or localhost)");

  // A zero wait times out at once, and the message names the address and the whole seconds waited.
  auto timed_out = wait_for_oauth_callback(port_, "state", std::chrono::milliseconds(0));
  ASSERT_FALSE(timed_out.has_value());
  EXPECT_EQ(timed_out.error().message, "timed out waiting for the OAuth callback on 127.0.0.1:" +
                                           std::to_string(port_) + " after 0 seconds");
}

TEST_F(Login, DefaultConfiguration) {
  const runtime::OAuthConfig config = default_oauth_config();
  EXPECT_EQ(config.client_id.size(), 36u);
  EXPECT_TRUE(config.authorize_url.starts_with("https://") &&
              config.authorize_url.ends_with("/oauth/authorize"));
  EXPECT_TRUE(config.token_url.starts_with("https://") &&
              config.token_url.ends_with("/v1/oauth/token"));
  EXPECT_EQ(config.scopes,
            (std::vector<std::string>{"user:profile", "user:inference", "user:sessions:velk"}));
  // No callback port is set by default.
  EXPECT_EQ(config.callback_port, std::nullopt);
}

TEST_F(Login, LogoutClearsOnlyTheTokens) {
  // Logout removes only the "oauth" member and rewrites the rest with two-space indentation and a
  // trailing newline.
  std::ofstream(home_ / "credentials.json")
      << R"({"oauth": {"accessToken": "a"}, "other": [1, 2]})";
  ASSERT_TRUE(run_logout(out_).has_value());
  EXPECT_EQ(finish(), "VELK OAuth credentials cleared.\n");
  EXPECT_EQ(platform::read_file(home_ / "credentials.json").value(),
            "{\n  \"other\": [\n    1,\n    2\n  ]\n}\n");

  // With no credentials file, logout writes "{}\n".
  fs::remove(home_ / "credentials.json");
  ASSERT_TRUE(run_logout(out_).has_value());
  EXPECT_EQ(platform::read_file(home_ / "credentials.json").value(), "{}\n");

  // A file that is not JSON makes logout fail and is left byte for byte as it was.
  std::ofstream(home_ / "credentials.json") << "not json";
  auto broken = run_logout(out_);
  ASSERT_FALSE(broken.has_value());
  EXPECT_EQ(platform::read_file(home_ / "credentials.json").value(), "not json");
}

// The built program, with a stand-in xdg-open on PATH that plays the browser.
TEST_F(Login, VelkLoginAndLogoutEndToEnd) {
  token_server_.push(ScriptedReply::json(R"({"access_token":"e2e","refresh_token":"r"})"));
  const fs::path bin = tmp_.path() / "bin";
  fs::create_directories(bin);
  const fs::path answer = tmp_.path() / "answer";
  // The browser stays open after velk has quit.
  const std::string browser_token = "3702." + std::to_string(::getpid());
  // The script cuts the state out of its URL argument and retries /dev/tcp until the listener
  // accepts. It then sends the callback request and saves the served page to answer.
  std::ofstream(bin / "xdg-open")
      << "#!/bin/bash\n"
         "state=${1##*&state=}; state=${state%%&*}\n"
         "until exec 3<>/dev/tcp/127.0.0.1/" +
             std::to_string(port_) +
             "; do sleep 0.05; done 2>/dev/null\n"
             "printf 'GET /callback?code=c&state=%s HTTP/1.1\\r\\n\\r\\n' \"$state\" >&3\n"
             "cat <&3 > '" +
             answer.string() + "'\n" + "exec sleep " + browser_token + "\n";
  // owner_all includes execute, so PATH lookup can run the script.
  fs::permissions(bin / "xdg-open", fs::perms::owner_all);

  const auto run = [&](const std::string& word) {
    platform::ProcessOptions options;
    options.argv = {VELK_BINARY, word};
    // Inherited API settings are removed, and bin goes first on PATH so the script is found as
    // xdg-open; "/usr/bin:/bin" is used when PATH is unset.
    options.unset_environment = {"ANTHROPIC_BASE_URL", "ANTHROPIC_API_KEY", "ANTHROPIC_AUTH_TOKEN"};
    const char* path = std::getenv("PATH");
    options.set_environment = {{"VELK_CONFIG_HOME", home_.string()},
                               {"PATH", bin.string() + ":" + (path ? path : "/usr/bin:/bin")}};
    options.cwd = tmp_.path();
    options.timeout = std::chrono::seconds(60);
    return platform::run_process(options).value();
  };

  const platform::ProcessResult login = run("login");
  EXPECT_EQ(login.exit_code, 0) << login.stderr_data;
  EXPECT_EQ(login.stdout_data,
            "Starting VELK OAuth login...\nListening for callback on http://localhost:" +
                std::to_string(port_) + "/callback\nVELK OAuth login complete.\n");
  EXPECT_EQ(runtime::load_oauth_credentials().value()->access_token, "e2e");
  // The stand-in browser may still be writing the page it was served.
  for (int i = 0; i < 1000 && platform::read_file(answer).value_or("") != k_success; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(platform::read_file(answer).value_or(""), k_success);
  std::vector<pid_t> browser;
  // The same bound applies while waiting for the exec'd sleep to appear. It is then killed so it
  // does not outlive the test.
  for (int i = 0; i < 1000 && browser.empty(); ++i) {
    browser = platform::processes_with_argument(browser_token);
    if (browser.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(browser.size(), 1u);
  for (pid_t pid : browser) ::kill(pid, SIGKILL);

  // Logout in the built program clears the tokens that login saved, so loading them yields
  // nullopt.
  const platform::ProcessResult logout = run("logout");
  EXPECT_EQ(logout.exit_code, 0) << logout.stderr_data;
  EXPECT_EQ(logout.stdout_data, "VELK OAuth credentials cleared.\n");
  EXPECT_EQ(runtime::load_oauth_credentials().value(), std::nullopt);
}

}  // namespace
}  // namespace velk::cli
