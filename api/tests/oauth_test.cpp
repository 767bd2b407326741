/*
 * Tests the OAuth parts of the API layer: form encoding, building refresh requests, and the token
 * exchange and refresh calls made against a local ModelDouble. The rest covers
 * resolve_startup_auth, which picks credentials at start-up. It reads environment variables first
 * and then the saved token set. Only an expired token with a refresh token makes it call the
 * OAuthConfigLoader, refresh at the token URL and write the new set back.
 * load_runtime_oauth_config reads user settings.json and rejects a token URL that is not https.
 */
#include "api/oauth.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "platform/file.h"
#include "platform/tests/support/model_double.h"
#include "platform/tests/support/scoped_env.h"
#include "platform/tests/temp_dir.h"

namespace velk::api {
namespace {

namespace fs = std::filesystem;
using testing::ModelDouble;
using testing::ScriptedReply;

// Both endpoints point at the local server; the token path "/v1/oauth/token" is what the recorded
// target is checked against.
runtime::OAuthConfig config_for(const ModelDouble& server) {
  runtime::OAuthConfig config;
  config.client_id = "client-1";
  config.authorize_url = server.base_url() + "/oauth/authorize";
  config.token_url = server.base_url() + "/v1/oauth/token";
  config.scopes = {"user:profile", "user:inference"};
  return config;
}

// Fields come out sorted by name ("a" before "b"). A space becomes '+', '~' stays, and '+', '/'
// and non-ASCII bytes are percent-encoded. Config scopes are used only when the scopes argument is
// nullopt; an empty vector stays empty.
TEST(OAuthTokenRequests, FormBodyAndRefreshRequest) {
  runtime::OAuthForm form{{"b", "a b+c/é~"}, {"a", ""}};
  EXPECT_EQ(encode_form_body(form), "a=&b=a+b%2Bc%2F%C3%A9~");

  runtime::OAuthConfig config;
  config.client_id = "c";
  config.scopes = {"x", "y"};
  EXPECT_EQ(build_oauth_refresh_request(config, "rt", std::nullopt),
            (runtime::OAuthRefreshRequest{"refresh_token", "rt", "c", {"x", "y"}}));
  EXPECT_EQ(build_oauth_refresh_request(config, "rt", std::vector<std::string>{}).scopes,
            std::vector<std::string>{});
  EXPECT_EQ(build_oauth_refresh_request(config, "rt", std::vector<std::string>{"z"}).scopes,
            std::vector<std::string>{"z"});
}

TEST(OAuthTokenRequests, ExchangePostsTheFormOnceWithoutCredentials) {
  ModelDouble server;
  const runtime::OAuthConfig config = config_for(server);
  server.push(ScriptedReply::json(
      R"({"access_token":"at","refresh_token":"rt","expires_at":1900000000,"scopes":["a","b"],"token_type":"Bearer"})"));
  // Credentials the client holds never travel to the token endpoint.
  const AnthropicClient client =
      AnthropicClient(AuthSource{AuthSource::ApiKeyAndBearer{"sk", "bearer"}})
          .with_base_url("http://127.0.0.1:1");
  const auto request = runtime::build_token_exchange_request(config, "co de", "st", "ver",
                                                             "http://localhost:4545/callback");
  const runtime::OAuthTokenSet tokens = client.exchange_oauth_code(config, request).value();
  EXPECT_EQ(tokens, (runtime::OAuthTokenSet{"at", "rt", 1900000000ULL, {"a", "b"}}));

  ASSERT_EQ(server.request_count(), 1u);
  const testing::RecordedRequest sent = server.requests()[0];
  EXPECT_EQ(sent.method, "POST");
  EXPECT_EQ(sent.target, "/v1/oauth/token");
  EXPECT_EQ(sent.header("content-type"), "application/x-www-form-urlencoded");
  // Neither the bearer token nor the API key reaches the token endpoint.
  EXPECT_EQ(sent.header_count("authorization"), 0u);
  EXPECT_EQ(sent.header_count("x-api-key"), 0u);
  // Fields are sorted: "co de" becomes "co+de" and the redirect URI is fully percent-encoded.
  EXPECT_EQ(sent.body,
            "client_id=client-1&code=co+de&code_verifier=ver&grant_type=authorization_code"
            "&redirect_uri=http%3A%2F%2Flocalhost%3A4545%2Fcallback&state=st");

  // A reply holding only access_token decodes with the other fields empty. The refresh form joins
  // the config scopes with a space, which encodes as '+'.
  server.push(ScriptedReply::json(R"({"access_token":"at2"})"));
  const auto refreshed =
      client.refresh_oauth_token(config, build_oauth_refresh_request(config, "rt", std::nullopt));
  EXPECT_EQ(refreshed.value(), (runtime::OAuthTokenSet{"at2", std::nullopt, std::nullopt, {}}));
  EXPECT_EQ(server.requests()[1].body,
            "client_id=client-1&grant_type=refresh_token&refresh_token=rt&scope=user%3Aprofile+"
            "user%3Ainference");
}

TEST(OAuthTokenRequests, RepliesAndFailures) {
  ModelDouble server;
  const runtime::OAuthConfig config = config_for(server);
  // An empty auth source is enough, since token calls carry no client credentials.
  const AnthropicClient client{AuthSource{}};
  const auto refresh = build_oauth_refresh_request(config, "rt", std::vector<std::string>{});

  // Null refresh_token and expires_at decode as absent. expires_in and a singular "scope" are not
  // read, so scopes stay empty.
  server.push(ScriptedReply::json(
      R"({"access_token":"a","refresh_token":null,"expires_at":null,"expires_in":3600,"scope":"x y"})"));
  EXPECT_EQ(client.refresh_oauth_token(config, refresh).value(),
            (runtime::OAuthTokenSet{"a", std::nullopt, std::nullopt, {}}));

  // Bodies that are not a token set: a decoding failure of the reply.
  for (std::string_view body :
       {R"({"refresh_token":"r"})", R"({"access_token":"a","scopes":null})",
        R"({"access_token":"a","expires_at":1.5})", R"({"access_token":"a","expires_at":-1})",
        R"({"access_token":"a","access_token":"b"})", R"({"access_token":"a"} x)"}) {
    server.push(ScriptedReply::json(std::string(body)));
    auto result = client.refresh_oauth_token(config, refresh);
    ASSERT_FALSE(result.has_value()) << body;
    const auto* http = result.error().as<ApiError::Http>();
    ASSERT_NE(http, nullptr) << body;
    EXPECT_TRUE(http->error.is_decode()) << body;
  }

  // Error statuses come back at once, retryable or not.
  const std::size_t before = server.request_count();
  server.push(ScriptedReply::error_envelope(503, "overloaded_error", "busy"));
  auto busy = client.refresh_oauth_token(config, refresh);
  ASSERT_FALSE(busy.has_value());
  const auto* api = busy.error().as<ApiError::Api>();
  ASSERT_NE(api, nullptr);
  EXPECT_EQ(api->status, 503);
  EXPECT_EQ(api->error_type, "overloaded_error");
  EXPECT_EQ(api->message, "busy");
  EXPECT_TRUE(api->retryable);
  // Exactly one request: token calls do not retry, not even a retryable 503.
  EXPECT_EQ(server.request_count(), before + 1);

  // A plain-text body leaves error_type unset and keeps the raw text, and a 400 is not retryable.
  server.push(ScriptedReply::text(400, "invalid_grant"));
  auto bad = client.exchange_oauth_code(
      config, runtime::build_token_exchange_request(config, "c", "s", "v", "r"));
  ASSERT_FALSE(bad.has_value());
  api = bad.error().as<ApiError::Api>();
  ASSERT_NE(api, nullptr);
  EXPECT_EQ(api->status, 400);
  EXPECT_EQ(api->error_type, std::nullopt);
  EXPECT_EQ(api->body, "invalid_grant");
  EXPECT_FALSE(api->retryable);
  EXPECT_EQ(server.request_count(), before + 2);

  // A dropped connection becomes an Http error and is still sent only once.
  server.push(ScriptedReply::no_reply());
  auto dropped = client.refresh_oauth_token(config, refresh);
  ASSERT_FALSE(dropped.has_value());
  EXPECT_TRUE(dropped.error().is<ApiError::Http>());
  EXPECT_EQ(server.request_count(), before + 3);
}

// Start-up resolution with a private config home and no credential variables.
class StartupAuth : public ::testing::Test {
 protected:
  void SetUp() override {
    // home_ starts missing; tests that write files by hand create it first.
    home_ = tmp_.path() / "config";
    env_.set("VELK_CONFIG_HOME", home_.string());
    env_.unset("ANTHROPIC_API_KEY");
    env_.unset("ANTHROPIC_AUTH_TOKEN");
  }

  void save(const runtime::OAuthTokenSet& tokens) {
    // ASSERT in a void helper only leaves the helper, so a failed save is reported but the test
    // body continues.
    ASSERT_TRUE(runtime::save_oauth_credentials(tokens).has_value());
  }
  // value() throws if the saved file cannot be read, which fails the calling test.
  std::optional<runtime::OAuthTokenSet> saved() {
    return runtime::load_oauth_credentials().value();
  }

  // A loader that counts its calls and hands out `config`.
  OAuthConfigLoader loader(std::optional<runtime::OAuthConfig> config) {
    // Copies config and bumps loader_calls_, so a test can prove whether resolution consulted the
    // loader at all.
    return [this, config]() -> std::expected<std::optional<runtime::OAuthConfig>, ApiError> {
      ++loader_calls_;
      return config;
    };
  }

  platform::TempDir tmp_;
  testing::ScopedEnv env_;
  fs::path home_;
  int loader_calls_ = 0;
};

// Variables win even over a saved expired token, so the loader is never called. Both set gives
// ApiKeyAndBearer, and an empty value counts as unset, but a token of one space is kept as is. A
// non-UTF-8 value in either variable is an error even when the other is usable.
TEST_F(StartupAuth, EnvironmentComesFirst) {
  const runtime::OAuthTokenSet expired{"old", "rt", 0, {}};
  save(expired);
  struct Case {
    std::optional<std::string> key, token;
    AuthSource expected;
  };
  const Case cases[] = {
      {"k", "t", AuthSource{AuthSource::ApiKeyAndBearer{"k", "t"}}},
      {"k", std::nullopt, AuthSource{AuthSource::ApiKey{"k"}}},
      {"k", "", AuthSource{AuthSource::ApiKey{"k"}}},
      {std::nullopt, "t", AuthSource{AuthSource::BearerToken{"t"}}},
      {"", " ", AuthSource{AuthSource::BearerToken{" "}}},
  };
  for (const Case& c : cases) {
    c.key ? env_.set("ANTHROPIC_API_KEY", *c.key) : env_.unset("ANTHROPIC_API_KEY");
    c.token ? env_.set("ANTHROPIC_AUTH_TOKEN", *c.token) : env_.unset("ANTHROPIC_AUTH_TOKEN");
    EXPECT_EQ(resolve_startup_auth(loader(std::nullopt)).value(), c.expected);
  }
  for (const auto& [key, token] :
       {std::pair<std::string, std::string>{"\xff", "t"}, {"k", "\xff"}, {"", "\xfe"}}) {
    env_.set("ANTHROPIC_API_KEY", key);
    env_.set("ANTHROPIC_AUTH_TOKEN", token);
    auto result = resolve_startup_auth(loader(std::nullopt));
    ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(result.error().is<ApiError::InvalidApiKeyEnv>());
  }
  EXPECT_EQ(loader_calls_, 0);
}

// With no variables and no file the error is MissingCredentials. A token with no expiry or a
// far-off one is used directly, and an expired token without a refresh token fails without calling
// the loader.
TEST_F(StartupAuth, SavedTokensWithoutRefresh) {
  auto missing = resolve_startup_auth(loader(std::nullopt));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(),
            "missing VELK credentials; export ANTHROPIC_AUTH_TOKEN or ANTHROPIC_API_KEY before "
            "calling the VELK API");

  save({"forever", "rt", std::nullopt, {}});
  EXPECT_EQ(resolve_startup_auth(loader(std::nullopt)).value(),
            AuthSource{AuthSource::BearerToken{"forever"}});
  save({"later", "rt", 4'000'000'000ULL, {}});
  EXPECT_EQ(resolve_startup_auth(loader(std::nullopt)).value(),
            AuthSource{AuthSource::BearerToken{"later"}});

  save({"old", std::nullopt, 1, {}});
  auto expired = resolve_startup_auth(loader(std::nullopt));
  ASSERT_FALSE(expired.has_value());
  EXPECT_TRUE(expired.error().is<ApiError::ExpiredOAuthToken>());
  EXPECT_EQ(loader_calls_, 0);

  // With a refresh token the loader is called. A missing config is an Auth error, and a loader
  // error comes back unchanged. The count is 1 because the failing lambda was not built by
  // loader().
  save({"old", "rt", 1, {}});
  auto no_config = resolve_startup_auth(loader(std::nullopt));
  ASSERT_FALSE(no_config.has_value());
  EXPECT_EQ(no_config.error().message(),
            "auth error: saved OAuth token is expired; runtime OAuth config is missing");
  auto failing =
      resolve_startup_auth([]() -> std::expected<std::optional<runtime::OAuthConfig>, ApiError> {
        return std::unexpected(ApiError::Auth{"boom"});
      });
  ASSERT_FALSE(failing.has_value());
  EXPECT_EQ(failing.error().message(), "auth error: boom");
  EXPECT_EQ(loader_calls_, 1);

  // A JSON array instead of an object is reported as an Io error.
  std::ofstream(home_ / "credentials.json") << "[1]";
  auto unreadable = resolve_startup_auth(loader(std::nullopt));
  ASSERT_FALSE(unreadable.has_value());
  EXPECT_TRUE(unreadable.error().is<ApiError::Io>());
}

// Refreshing an expired token sends the saved refresh token and saved scopes. The new set is
// saved, merged into the file, and its access token is returned. A refused refresh leaves the file
// as it was.
TEST_F(StartupAuth, ExpiredTokenIsRefreshedAndSaved) {
  ModelDouble server;
  const runtime::OAuthConfig config = config_for(server);
  fs::create_directories(home_);
  // An unrelated key is planted first; the check below shows saving keeps it alongside the oauth
  // entry.
  std::ofstream(home_ / "credentials.json") << R"({"other": {"keep": true}})";
  save({"old", "rt-1", 5, {"user:inference"}});

  // No refresh token and no scopes in the reply: the saved ones stay.
  server.push(ScriptedReply::json(R"({"access_token":"new","expires_at":4000000000})"));
  EXPECT_EQ(resolve_startup_auth(loader(config)).value(),
            AuthSource{AuthSource::BearerToken{"new"}});
  // The scope field carries the saved scopes ("user:inference"), not the config's two scopes.
  EXPECT_EQ(
      server.requests()[0].body,
      "client_id=client-1&grant_type=refresh_token&refresh_token=rt-1&scope=user%3Ainference");
  EXPECT_EQ(saved(), (runtime::OAuthTokenSet{"new", "rt-1", 4'000'000'000ULL, {"user:inference"}}));
  EXPECT_NE(platform::read_file(home_ / "credentials.json").value().find("\"keep\": true"),
            std::string::npos);

  // A rotated refresh token replaces the old one; a reply already expired is
  // still used for this run.
  save({"old", "rt-1", 5, {}});
  server.push(ScriptedReply::json(
      R"({"access_token":"newer","refresh_token":"rt-2","expires_at":3,"scopes":["s"]})"));
  // The reply's expiry of 3 is already past, yet its token is returned for this run.
  EXPECT_EQ(resolve_startup_auth(loader(config)).value(),
            AuthSource{AuthSource::BearerToken{"newer"}});
  EXPECT_EQ(saved(), (runtime::OAuthTokenSet{"newer", "rt-2", 3, {"s"}}));
  // The saved scopes were empty, so "scope=" goes out empty instead of falling back to the config
  // scopes.
  EXPECT_EQ(server.requests()[1].body,
            "client_id=client-1&grant_type=refresh_token&refresh_token=rt-1&scope=");

  // The endpoint refuses: its error, and the file keeps what it had.
  server.push(ScriptedReply::error_envelope(400, "invalid_grant", "revoked"));
  auto refused = resolve_startup_auth(loader(config));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "api returned 400 Bad Request (invalid_grant): revoked");
  EXPECT_EQ(saved(), (runtime::OAuthTokenSet{"newer", "rt-2", 3, {"s"}}));
  // One request per resolution: three calls, three requests.
  EXPECT_EQ(server.request_count(), 3u);
}

// Blocking the temporary file makes saving fail. Resolution still returns the new token, warns on
// stderr, and leaves the old set in the file.
TEST_F(StartupAuth, RefreshedTokensThatCannotBeSavedAreStillUsed) {
  ModelDouble server;
  save({"old", "rt-1", 5, {}});
  // The temporary file's name is taken by a directory: the save must fail.
  fs::create_directories(home_ / "credentials.json.tmp" / "x");
  server.push(ScriptedReply::json(R"({"access_token":"new","refresh_token":"rt-2"})"));
  ::testing::internal::CaptureStderr();
  auto auth = resolve_startup_auth(loader(config_for(server)));
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(auth.value(), AuthSource{AuthSource::BearerToken{"new"}});
  EXPECT_TRUE(err.starts_with("warning: failed to save refreshed OAuth credentials: ")) << err;
  EXPECT_EQ(saved()->access_token, "old");
}

// No settings.json gives nullopt. An http tokenUrl is rejected with an error naming the setting
// path, and the same file with https loads.
TEST_F(StartupAuth, RuntimeConfigComesFromUserSettingsOnly) {
  EXPECT_EQ(load_runtime_oauth_config().value(), std::nullopt);
  fs::create_directories(home_);
  std::ofstream(home_ / "settings.json")
      << R"({"oauth": {"clientId": "c", "authorizeUrl": "https://h/a", "tokenUrl": "http://h/token"}})";
  auto insecure = load_runtime_oauth_config();
  ASSERT_FALSE(insecure.has_value());
  EXPECT_TRUE(insecure.error().message().starts_with(
      "auth error: failed to load runtime OAuth config: user settings.oauth.tokenUrl: "
      "http://h/token must use https"))
      << insecure.error().message();
  std::ofstream(home_ / "settings.json")
      << R"({"oauth": {"clientId": "c", "authorizeUrl": "https://h/a", "tokenUrl": "https://h/token"}})";
  EXPECT_EQ(load_runtime_oauth_config().value()->token_url, "https://h/token");
}

}  // namespace
}  // namespace velk::api
