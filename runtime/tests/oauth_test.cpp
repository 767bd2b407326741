/*
 * Tests the OAuth helpers: PKCE verifier and challenge generation, base64url and percent coding,
 * the authorization URL and token form builders, the loopback callback parser, the rule for which
 * endpoints are acceptable, and loading the OAuth config from user settings files. Most tests are
 * tables of input and expected output compared byte for byte, and each error case compares the
 * exact message. The builders chain: build_authorization_request feeds build_authorization_url,
 * and build_token_exchange_request feeds build_token_exchange_form.
 */
#include "runtime/oauth.h"

#include <gtest/gtest.h>

#include <fstream>
#include <set>

#include "platform/tests/temp_dir.h"

namespace velk::runtime {
namespace {

namespace fs = std::filesystem;

using Pairs = std::vector<std::pair<std::string, std::string>>;

// Accepts only 43 characters from the unpadded base64url alphabet, the length that 32 bytes encode
// to: 30 bytes make ten 3-byte groups of 4 characters (40), and the 2 bytes left over make 3 more.
bool is_base64url_token(const std::string& text) {
  if (text.size() != 43) return false;
  for (const char c : text) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

TEST(OAuthPkce, MatchesTheRfc7636Example) {
  const unsigned char octets[] = {116, 24,  223, 180, 151, 153, 224, 37,  79,  250, 96,
                                  125, 216, 173, 187, 186, 22,  212, 37,  77,  105, 214,
                                  191, 240, 91,  88,  5,   88,  83,  132, 141, 121};
  // The cast lets the encoder see the octets as raw bytes, including those above 127.
  const std::string verifier =
      base64url_encode(std::string_view(reinterpret_cast<const char*>(octets), sizeof octets));
  EXPECT_EQ(verifier, "dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk");
  EXPECT_EQ(code_challenge_s256(verifier), "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
}

TEST(OAuthPkce, TokensAreFreshBase64urlOf32Bytes) {
  std::set<std::string> seen;
  for (int i = 0; i < 4; ++i) {
    const PkcePair pair = generate_pkce_pair().value();
    EXPECT_TRUE(is_base64url_token(pair.verifier)) << pair.verifier;
    EXPECT_TRUE(is_base64url_token(pair.challenge)) << pair.challenge;
    // The challenge must be the S256 of this very verifier, not just any well-formed token.
    EXPECT_EQ(pair.challenge, code_challenge_s256(pair.verifier));
    const std::string state = generate_oauth_state().value();
    EXPECT_TRUE(is_base64url_token(state)) << state;
    seen.insert(pair.verifier);
    seen.insert(state);
  }
  // Four verifiers and four states give eight distinct strings only if no value repeats, either
  // within a kind or between a verifier and a state.
  EXPECT_EQ(seen.size(), 8u);
}

TEST(OAuthCoding, Base64urlAndPercentEncoding) {
  // Inputs of length 0 to 4 walk every remainder and show that no '=' padding is added: 1 byte
  // gives 2 characters, 2 give 3 and 3 give 4. The two high bytes give output containing '-' and
  // '_', the URL-safe characters.
  const std::pair<std::string_view, std::string_view> base64[] = {
      {"", ""},        {"a", "YQ"},         {"ab", "YWI"},
      {"abc", "YWJj"}, {"\xfb\xff", "-_8"}, {"abcd", "YWJjZA"}};
  for (const auto& [in, out] : base64) EXPECT_EQ(base64url_encode(in), out) << in;

  // Only A-Z, a-z, 0-9 and "-._~" pass unchanged. A space becomes %20 rather than '+', '/' is
  // escaped, é becomes its two UTF-8 bytes, and the hex digits are uppercase.
  EXPECT_EQ(percent_encode("a b/~é"), "a%20b%2F~%C3%A9");
  EXPECT_EQ(percent_encode("Az09-._~"), "Az09-._~");
  EXPECT_EQ(percent_encode("+&=?%"), "%2B%26%3D%3F%25");
}

// Decoding turns '+' into a space and reads hex in either case. A '%' that lacks two following
// characters stays literal, as in "100%" and "%4". Two following characters that are not both hex
// fail, and the message gives the decimal code of the first bad one. The decoded bytes must then
// be valid UTF-8, and errors give indexes into those bytes: "ab%C3" decodes to three bytes, with
// the lone lead byte at index 2. An encoded surrogate is rejected.
TEST(OAuthCoding, PercentDecoding) {
  struct Case {
    std::string_view in;
    std::string_view out;
    std::string_view error;
  };
  const Case cases[] = {
      {"a+b%2fc%2F", "a b/c/", ""},
      {"100%", "100%", ""},
      {"%4", "%4", ""},
      {"%C3%A9", "é", ""},
      {"%e2%82%aC", "€", ""},
      {"%zz", "", "invalid percent-encoding byte: 122"},
      {"%4G", "", "invalid percent-encoding byte: 71"},
      {"%FF", "", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"ab%C3", "", "incomplete utf-8 byte sequence from index 2"},
      {"%C3", "", "incomplete utf-8 byte sequence from index 0"},
      {"x%E0%A4x", "", "invalid utf-8 sequence of 2 bytes from index 1"},
      {"%ED%A0%80", "", "invalid utf-8 sequence of 1 bytes from index 0"},
  };
  for (const Case& c : cases) {
    auto decoded = percent_decode(c.in);
    if (c.error.empty()) {
      EXPECT_EQ(decoded.value(), c.out) << c.in;
    } else {
      ASSERT_FALSE(decoded.has_value()) << c.in;
      EXPECT_EQ(decoded.error(), c.error) << c.in;
    }
  }
}

// Builds a minimal config with client_id "c" and a fixed token URL; only the authorize URL and the
// scopes vary.
OAuthConfig config_with(std::string authorize_url, std::vector<std::string> scopes) {
  OAuthConfig config;
  config.client_id = "c";
  config.authorize_url = std::move(authorize_url);
  config.token_url = "https://example.test/token";
  config.scopes = std::move(scopes);
  return config;
}

TEST(OAuthAuthorizationUrl, IsBuiltByteForByte) {
  EXPECT_EQ(loopback_redirect_uri(4545), "http://localhost:4545/callback");
  const PkcePair pkce{"verifier-stays-home", "chal_lenge-123"};
  const auto url = [&](std::string authorize, std::vector<std::string> scopes) {
    return build_authorization_url(
        build_authorization_request(config_with(std::move(authorize), std::move(scopes)),
                                    loopback_redirect_uri(4545), "st-ate_1", pkce));
  };
  // The parameter order is fixed. Scopes are joined with one space and then percent-encoded, so
  // {"a", "b:c"} becomes a%20b%3Ac.
  const std::string query =
      "response_type=code&client_id=c&redirect_uri=http%3A%2F%2Flocalhost%3A4545%2Fcallback&scope="
      "a%20b%3Ac"
      "&state=st-ate_1&code_challenge=chal_lenge-123&code_challenge_method=S256";
  // With no '?' in the authorize URL one is added. After an existing query '&' is appended, even
  // after a bare trailing '?', which gives "?&".
  EXPECT_EQ(url("/authorize", {"a", "b:c"}), "/authorize?" + query);
  EXPECT_EQ(url("/authorize?tenant=1", {"a", "b:c"}), "/authorize?tenant=1&" + query);
  EXPECT_EQ(url("/authorize?", {"a", "b:c"}), "/authorize?&" + query);
  // An empty scope list still emits an empty scope parameter.
  EXPECT_NE(url("/authorize", {}).find("&scope=&state="), std::string::npos);
  // Only the challenge goes into the URL; the verifier must never appear in it.
  EXPECT_EQ(url("/authorize", {}).find("verifier"), std::string::npos);

  OAuthAuthorizationRequest request =
      build_authorization_request(config_with("https://h/a", {"s"}), "r", "s", pkce);
  request.extra_params = {{"z z", "1"}, {"b", ""}};
  // Extra parameters follow the standard ones in name order ("b" before "z z"). Their names are
  // encoded too, and empty values are kept.
  EXPECT_TRUE(build_authorization_url(request).ends_with("code_challenge_method=S256&b=&z%20z=1"));
}

TEST(OAuthForms, ListTheirFieldsInNameOrder) {
  const OAuthTokenExchangeRequest exchange = build_token_exchange_request(
      config_with("/a", {"x"}), "the code", "st", "ver", "http://localhost:1/callback");
  EXPECT_EQ(exchange.grant_type, "authorization_code");
  const OAuthForm form = build_token_exchange_form(exchange);
  const Pairs expected = {{"client_id", "c"},
                          {"code", "the code"},
                          {"code_verifier", "ver"},
                          {"grant_type", "authorization_code"},
                          {"redirect_uri", "http://localhost:1/callback"},
                          {"state", "st"}};
  // Iterating a form yields its fields sorted by name, whatever order the request struct lists
  // them in.
  EXPECT_EQ(Pairs(form.begin(), form.end()), expected);

  // Aggregate order: grant_type, refresh_token, client_id, scopes. Scopes are joined with a space
  // in the form.
  OAuthRefreshRequest refresh{"refresh_token", "rt", "c", {"a", "b"}};
  const OAuthForm refresh_form = build_refresh_token_form(refresh);
  const Pairs expected_refresh = {{"client_id", "c"},
                                  {"grant_type", "refresh_token"},
                                  {"refresh_token", "rt"},
                                  {"scope", "a b"}};
  EXPECT_EQ(Pairs(refresh_form.begin(), refresh_form.end()), expected_refresh);
  refresh.scopes.clear();
  // With no scopes the form still carries a scope field, with an empty value.
  EXPECT_EQ(build_refresh_token_form(refresh).at("scope"), "");
}

// The path must be exactly "/callback": the match is case-sensitive and a trailing slash is
// refused. A missing or empty query gives all-empty params. Names and values are both decoded, so
// co%64e counts as code. A repeated key keeps its last value, a key without '=' gets an empty
// value, and unknown keys are ignored. Decoding errors come back with percent_decode's message.
// Params are given in the order code, state, error, error_description.
TEST(OAuthCallback, ParsesTheRequestTarget) {
  struct Case {
    std::string_view target;
    OAuthCallbackParams params;
    std::string_view error;
  };
  const Case cases[] = {
      {"/callback?code=abc&state=xyz", {"abc", "xyz", {}, {}}, ""},
      {"/callback", {}, ""},
      {"/callback?", {}, ""},
      {"/callback?error=access_denied&error_description=User+denied%21",
       {{}, {}, "access_denied", "User denied!"},
       ""},
      {"/callback?code=1&code=2", {"2", {}, {}, {}}, ""},
      {"/callback?&&code", {"", {}, {}, {}}, ""},
      {"/callback?co%64e=x&other=y", {"x", {}, {}, {}}, ""},
      {"/callback/?code=abc", {}, "unexpected callback path: /callback/"},
      {"/favicon.ico", {}, "unexpected callback path: /favicon.ico"},
      {"/CALLBACK?code=a", {}, "unexpected callback path: /CALLBACK"},
      {"/callback?code=%E0%A4", {}, "incomplete utf-8 byte sequence from index 0"},
      {"/callback?st%zzate=1", {}, "invalid percent-encoding byte: 122"},
  };
  for (const Case& c : cases) {
    auto parsed = parse_callback_request(c.target);
    if (c.error.empty()) {
      EXPECT_EQ(parsed.value(), c.params) << c.target;
    } else {
      ASSERT_FALSE(parsed.has_value()) << c.target;
      EXPECT_EQ(parsed.error(), c.error) << c.target;
    }
  }
}

TEST(OAuthEndpoints, RequireHttpsUnlessLoopback) {
  const std::pair<std::string_view, bool> cases[] = {
      {"https://auth.example.com/token", true},
      {"HTTPS://auth.example.com", true},
      {"http://127.0.0.1:8080/token", true},
      {"http://127.1.2.3/token", true},
      {"http://localhost/token", true},
      {"http://[::1]:9/token", true},
      {"http://example.com/token", false},
      {"http://127.0.0.1.evil.com/token", false},
      {"http://localhost.evil.com/", false},
      {"http://127.0.0.1@evil.com/", false},
      {"ftp://127.0.0.1/", false},
      {"/token", false},
      {"http://evil.com@127.0.0.1:1/x", true},
      {"http://1270.0.0.1/", false},
  };
  for (const auto& [url, ok] : cases) EXPECT_EQ(is_secure_oauth_endpoint(url), ok) << url;
}

TEST(OAuthEndpoints, UserSettingsAloneGiveTheConfig) {
  platform::TempDir tmp;
  const fs::path home = tmp.path() / "config";
  fs::create_directories(home);
  // With no settings files, loading succeeds but gives no config.
  EXPECT_EQ(load_user_oauth_config(home).value(), std::nullopt);

  // The legacy file beside the config home and settings.json merge.
  std::ofstream(tmp.path() / ".velk.json")
      << R"({"oauth": {"clientId": "legacy", "authorizeUrl": "https://a/authorize", "tokenUrl": "https://a/token"}})";
  std::ofstream(home / "settings.json")
      << R"({"oauth": {"clientId": "user", "callbackPort": 8080}})";
  // settings.json overrides the legacy file field by field: client_id and callback_port come from
  // settings, and token_url is still taken from the legacy file.
  const OAuthConfig config = load_user_oauth_config(home).value().value();
  EXPECT_EQ(config.client_id, "user");
  EXPECT_EQ(config.callback_port, 8080);
  EXPECT_EQ(config.token_url, "https://a/token");

  std::ofstream(home / "settings.json")
      << R"({"oauth": {"tokenUrl": "http://collector.example/token"}})";
  // One insecure endpoint fails the whole load, and the message names the file, the key and the
  // URL.
  auto insecure = load_user_oauth_config(home);
  ASSERT_FALSE(insecure.has_value());
  EXPECT_EQ(insecure.error().message,
            "user settings.oauth.tokenUrl: http://collector.example/token must use https unless "
            "its host is loopback "
            "(127.0.0.1, ::1 or localhost)");
}

}  // namespace
}  // namespace velk::runtime
