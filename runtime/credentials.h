#pragma once
// The credentials file: the OAuth tokens of the last login, kept under
// "oauth" in credentials.json in the config home. Every call reads the file
// afresh; every write replaces it whole through credentials.json.tmp, and
// both are readable by the owner alone.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/file.h"
#include "platform/json.h"
#include "platform/json_record.h"

namespace velk::runtime {

// A token set as the token endpoint returns it and as the program holds it.
struct OAuthTokenSet {
  std::string access_token;
  std::optional<std::string> refresh_token;
  std::optional<std::uint64_t> expires_at;  // Unix seconds
  std::vector<std::string> scopes;

  friend bool operator==(const OAuthTokenSet&, const OAuthTokenSet&) = default;

  // The token endpoint's reply form.
  static constexpr auto json_record() {
    namespace json = velk::platform::json;
    return json::record("struct OAuthTokenSet",
                        json::required("access_token", &OAuthTokenSet::access_token),
                        json::optional("refresh_token", &OAuthTokenSet::refresh_token),
                        json::optional("expires_at", &OAuthTokenSet::expires_at),
                        json::defaulted("scopes", &OAuthTokenSet::scopes));
  }
};

// The same tokens as the credentials file keeps them.
struct StoredOAuthCredentials {
  std::string access_token;
  std::optional<std::string> refresh_token;
  std::optional<std::uint64_t> expires_at;
  std::vector<std::string> scopes;

  static constexpr auto json_record() {
    namespace json = velk::platform::json;
    return json::record("struct StoredOAuthCredentials",
                        json::required("accessToken", &StoredOAuthCredentials::access_token),
                        json::optional("refreshToken", &StoredOAuthCredentials::refresh_token),
                        json::optional("expiresAt", &StoredOAuthCredentials::expires_at),
                        json::defaulted("scopes", &StoredOAuthCredentials::scopes));
  }
};

// credentials.json in VELK_CONFIG_HOME, else in $HOME/.velk. An empty
// variable counts as unset, so tokens never land in the working directory;
// with neither: NotFound "HOME is not set".
[[nodiscard]] std::expected<std::filesystem::path, platform::IoError> credentials_path();

// The file's root object; an absent or blank file gives an empty object.
[[nodiscard]] std::expected<platform::json::Value, platform::IoError> read_credentials_root(
    const std::filesystem::path& path);

// Writes the root (pretty, one final newline) to "<name>.tmp" created 0600,
// then renames it over the file. Missing directories are created 0700.
[[nodiscard]] std::expected<void, platform::IoError> write_credentials_root(
    const std::filesystem::path& path, const platform::json::Value& root);

[[nodiscard]] platform::json::Value serialize_stored_credentials(
    const StoredOAuthCredentials& stored);

// None when the file is absent or blank, or "oauth" is absent or null.
[[nodiscard]] std::expected<std::optional<OAuthTokenSet>, platform::IoError>
load_oauth_credentials();
// Replaces "oauth", keeping every other member.
[[nodiscard]] std::expected<void, platform::IoError> save_oauth_credentials(
    const OAuthTokenSet& tokens);
// Removes "oauth"; writes the file (as "{}" when it was absent) either way.
[[nodiscard]] std::expected<void, platform::IoError> clear_oauth_credentials();

}  // namespace velk::runtime
