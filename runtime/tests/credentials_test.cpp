/*
 * Tests the OAuth credentials store: resolving its path from VELK_CONFIG_HOME or HOME, and
 * loading, saving and clearing the stored tokens. The CredentialsFile fixture points the config
 * home at a fresh temporary folder through ScopedEnv, writes raw text into credentials.json, reads
 * it back and checks permission bits with stat. The cases pin the written layout (sorted keys,
 * two-space indent, trailing newline), the keeping of unrelated members, the exact error messages
 * for malformed content, and the rule that a file that cannot be parsed is never overwritten.
 */
#include "runtime/credentials.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>

#include "platform/file.h"
#include "platform/tests/support/scoped_env.h"
#include "platform/tests/temp_dir.h"

namespace velk::runtime {
namespace {

namespace fs = std::filesystem;

// Points the config home at a temporary directory; restores the environment.
class CredentialsFile : public ::testing::Test {
 protected:
  // Only the variable is set; the folder itself is not created, so tests can check that loading
  // leaves it absent.
  void SetUp() override {
    home_ = tmp_.path() / "config";
    env_.set("VELK_CONFIG_HOME", home_.string());
  }

  fs::path file() const { return home_ / "credentials.json"; }
  void write(const std::string& text) {
    fs::create_directories(home_);
    std::ofstream(file(), std::ios::binary) << text;
  }
  std::string read() const { return platform::read_file(file()).value(); }
  // Masking with 07777 keeps the permission and special bits and drops the file-type bits, so
  // results compare directly against 0600 or 0700.
  static unsigned mode_of(const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
  }

  platform::TempDir tmp_;
  testing::ScopedEnv env_;
  fs::path home_;
};

TEST_F(CredentialsFile, PathFollowsTheEnvironment) {
  EXPECT_EQ(credentials_path().value(), home_ / "credentials.json");

  env_.set("HOME", "/home/someone");
  env_.unset("VELK_CONFIG_HOME");
  EXPECT_EQ(credentials_path().value(), fs::path("/home/someone/.velk/credentials.json"));
  // An empty config home counts as unset: never the working directory.
  env_.set("VELK_CONFIG_HOME", "");
  EXPECT_EQ(credentials_path().value(), fs::path("/home/someone/.velk/credentials.json"));

  // Both an unset and an empty HOME fail with a not-found error, and load, save and clear all pass
  // that same message through.
  for (bool empty_home : {false, true}) {
    if (empty_home) {
      env_.set("HOME", "");
    } else {
      env_.unset("HOME");
    }
    auto path = credentials_path();
    ASSERT_FALSE(path.has_value());
    EXPECT_TRUE(path.error().not_found());
    EXPECT_EQ(path.error().message, "HOME is not set");
    EXPECT_EQ(load_oauth_credentials().error().message, "HOME is not set");
    EXPECT_EQ(save_oauth_credentials({"a", {}, {}, {}}).error().message, "HOME is not set");
    EXPECT_EQ(clear_oauth_credentials().error().message, "HOME is not set");
  }
}

// Loading a missing file yields no tokens and creates nothing; clearing creates the folder as 0700
// and writes "{}\n" as 0600.
TEST_F(CredentialsFile, AbsentFile) {
  EXPECT_EQ(load_oauth_credentials().value(), std::nullopt);
  EXPECT_FALSE(fs::exists(home_));

  ASSERT_TRUE(clear_oauth_credentials().has_value());
  EXPECT_EQ(read(), "{}\n");
  EXPECT_EQ(mode_of(home_), 0700u);
  EXPECT_EQ(mode_of(file()), 0600u);
}

// With umask 0 any mode the store does not set explicitly would come out wider, so 0600 and 0700
// show the modes are set on purpose; saving twice gives identical bytes and leaves no temporary
// file.
TEST_F(CredentialsFile, SaveWritesAllFourKeysSortedAndPrivate) {
  ::umask(0);  // the modes must not depend on the caller's umask
  ASSERT_TRUE(save_oauth_credentials({"tok", {}, {}, {}}).has_value());
  ::umask(022);
  const std::string expected =
      "{\n"
      "  \"oauth\": {\n"
      "    \"accessToken\": \"tok\",\n"
      "    \"expiresAt\": null,\n"
      "    \"refreshToken\": null,\n"
      "    \"scopes\": []\n"
      "  }\n"
      "}\n";
  EXPECT_EQ(read(), expected);
  EXPECT_EQ(mode_of(file()), 0600u);
  EXPECT_EQ(mode_of(home_), 0700u);
  EXPECT_FALSE(fs::exists(home_ / "credentials.json.tmp"));
  ASSERT_TRUE(save_oauth_credentials({"tok", {}, {}, {}}).has_value());
  EXPECT_EQ(read(), expected);
}

// Unrelated members survive and are rewritten with keys sorted at every level and one array
// element per line, while scopes keep the order given; clearing later drops only the oauth member.
TEST_F(CredentialsFile, RoundTripKeepsOtherMembers) {
  write(R"({"other": {"z": 1, "a": [true]}, "a": "first"})");
  const OAuthTokenSet tokens{"access", "refresh", 1'700'000'000ULL, {"user:inference", "org:read"}};
  ASSERT_TRUE(save_oauth_credentials(tokens).has_value());
  EXPECT_EQ(read(),
            "{\n"
            "  \"a\": \"first\",\n"
            "  \"oauth\": {\n"
            "    \"accessToken\": \"access\",\n"
            "    \"expiresAt\": 1700000000,\n"
            "    \"refreshToken\": \"refresh\",\n"
            "    \"scopes\": [\n"
            "      \"user:inference\",\n"
            "      \"org:read\"\n"
            "    ]\n"
            "  },\n"
            "  \"other\": {\n"
            "    \"a\": [\n"
            "      true\n"
            "    ],\n"
            "    \"z\": 1\n"
            "  }\n"
            "}\n");
  EXPECT_EQ(load_oauth_credentials().value(), tokens);

  ASSERT_TRUE(clear_oauth_credentials().has_value());
  EXPECT_EQ(load_oauth_credentials().value(), std::nullopt);
  EXPECT_EQ(read().find("oauth"), std::string::npos);
  EXPECT_NE(read().find("\"other\""), std::string::npos);
}

// Empty or whitespace-only text, a missing member and a null oauth all load as no tokens; unknown
// keys are ignored; oauth may also be a positional array of access token, refresh token, expiry
// and scopes; every failure has kind InvalidData.
TEST_F(CredentialsFile, LoadReadsTheStoredForm) {
  struct Case {
    std::string text;
    std::optional<OAuthTokenSet> tokens;
    std::string error;  // empty: loads
  };
  const std::vector<Case> cases = {
      {"", std::nullopt, ""},
      {" \n\t \n", std::nullopt, ""},
      {"{}", std::nullopt, ""},
      {R"({"oauth": null})", std::nullopt, ""},
      {R"({"oauth": {"accessToken": "a"}})", OAuthTokenSet{"a", {}, {}, {}}, ""},
      {R"({"oauth": {"accessToken": "a", "expiresAt": null, "refreshToken": null, "x": 1}})",
       OAuthTokenSet{"a", {}, {}, {}}, ""},
      {R"({"oauth": ["a", "r", 5, ["s"]]})", OAuthTokenSet{"a", "r", 5, {"s"}}, ""},
      {R"({"oauth": {}})", std::nullopt, "missing field `accessToken`"},
      {R"({"oauth": {"accessToken": "a", "scopes": null}})", std::nullopt,
       "invalid type: null, expected a sequence"},
      {R"({"oauth": {"accessToken": "a", "expiresAt": -5}})", std::nullopt,
       "invalid value: integer `-5`, expected u64"},
      {R"({"oauth": {"accessToken": "a", "expiresAt": 1.5}})", std::nullopt,
       "invalid type: floating point `1.5`, expected u64"},
      {R"({"oauth": "token"})", std::nullopt,
       "invalid type: string \"token\", expected struct StoredOAuthCredentials"},
      {"[]", std::nullopt, "credentials file must contain a JSON object"},
      {"null", std::nullopt, "credentials file must contain a JSON object"},
      {"5", std::nullopt, "credentials file must contain a JSON object"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    write(c.text);
    auto loaded = load_oauth_credentials();
    if (c.error.empty()) {
      ASSERT_TRUE(loaded.has_value()) << loaded.error().message;
      EXPECT_EQ(*loaded, c.tokens);
    } else {
      ASSERT_FALSE(loaded.has_value());
      EXPECT_EQ(loaded.error().kind, platform::IoError::Kind::InvalidData);
      EXPECT_EQ(loaded.error().message, c.error);
    }
  }
}

// For each text that is not a JSON object or does not parse, save and clear fail with the same
// message, the bytes stay as written, and no temporary file is left.
TEST_F(CredentialsFile, UnreadableFilesAreNeverOverwritten) {
  for (std::string text : {"[]", "null", "5", "{", "{\"a\":1} x", "\xff\xfe"}) {
    SCOPED_TRACE(text);
    write(text);
    auto saved = save_oauth_credentials({"tok", {}, {}, {}});
    ASSERT_FALSE(saved.has_value());
    auto cleared = clear_oauth_credentials();
    ASSERT_FALSE(cleared.has_value());
    EXPECT_EQ(saved.error().message, cleared.error().message);
    EXPECT_EQ(read(), text);
    EXPECT_FALSE(fs::exists(home_ / "credentials.json.tmp"));
  }
}

// A malformed oauth member does not block writing: save replaces it and clear removes it.
TEST_F(CredentialsFile, MalformedOauthIsReplacedOrRemoved) {
  write(R"({"oauth": {}})");
  ASSERT_TRUE(save_oauth_credentials({"new", {}, {}, {}}).has_value());
  EXPECT_EQ(load_oauth_credentials().value()->access_token, "new");
  write(R"({"oauth": {}})");
  ASSERT_TRUE(clear_oauth_credentials().has_value());
  EXPECT_EQ(read(), "{}\n");
}

// A symbolic link sitting at the temporary path is replaced, not written through: its target keeps
// its text, and the final file is a regular 0600 file.
TEST_F(CredentialsFile, StaleTemporaryFileIsReplacedNotFollowed) {
  fs::create_directories(home_);
  const fs::path elsewhere = tmp_.path() / "elsewhere";
  std::ofstream(elsewhere) << "keep me";
  fs::create_symlink(elsewhere, home_ / "credentials.json.tmp");
  ASSERT_TRUE(save_oauth_credentials({"tok", {}, {}, {}}).has_value());
  EXPECT_EQ(platform::read_file(elsewhere).value(), "keep me");
  EXPECT_FALSE(fs::exists(home_ / "credentials.json.tmp"));
  EXPECT_FALSE(fs::is_symlink(file()));
  EXPECT_EQ(mode_of(file()), 0600u);
}

// Rewriting tightens an existing 0644 file to 0600.
TEST_F(CredentialsFile, ExistingFileBecomesPrivateOnRewrite) {
  write("{}");
  fs::permissions(file(), fs::perms(0644));
  ASSERT_TRUE(save_oauth_credentials({"tok", {}, {}, {}}).has_value());
  EXPECT_EQ(mode_of(file()), 0600u);
}

}  // namespace
}  // namespace velk::runtime
