#pragma once
// Layered settings: up to five JSON files (two for the user, three in the
// project) read in a fixed order and deep-merged, later files winning, plus
// the typed sections other parts act on. Nothing is cached: every load reads
// the files again.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/file.h"
#include "runtime/json.h"
#include "runtime/permissions.h"
#include "runtime/tool_inputs.h"

namespace velk::runtime {

enum class SettingsSource : std::uint8_t { User, Project, Local };

// "User", "Project", "Local".
[[nodiscard]] std::string_view settings_source_text(SettingsSource source);

struct SettingsFileEntry {
  std::filesystem::path path;  // as joined: not made absolute, links not resolved
  SettingsSource source = SettingsSource::User;

  bool operator==(const SettingsFileEntry&) const = default;
};

struct SettingsLoader {
  std::filesystem::path cwd;
  std::filesystem::path config_home;
};

struct HookSettings {
  std::vector<std::string> pre_tool_use;
  std::vector<std::string> post_tool_use;

  bool operator==(const HookSettings&) const = default;
};

struct PluginSettings {
  std::map<std::string, bool, std::less<>> enabled;
  std::vector<std::string> external_directories;
  // Stored as written; resolving them is the plugin manager's business.
  std::optional<std::string> install_root;
  std::optional<std::string> registry_path;
  std::optional<std::string> bundled_root;

  bool operator==(const PluginSettings&) const = default;
};

struct OAuthConfig {
  std::string client_id;
  std::string authorize_url;
  std::string token_url;
  std::optional<std::uint16_t> callback_port;
  std::optional<std::string> manual_redirect_url;
  std::vector<std::string> scopes;

  bool operator==(const OAuthConfig&) const = default;
};

// Requested sandbox settings; an absent value leaves the default to the
// shell runner.
struct SandboxConfig {
  std::optional<bool> enabled;
  std::optional<bool> namespace_restrictions;
  std::optional<bool> network_isolation;
  std::optional<FilesystemIsolationMode> filesystem_mode;
  std::vector<std::string> allowed_mounts;

  bool operator==(const SandboxConfig&) const = default;
};

using StringMap = std::map<std::string, std::string, std::less<>>;

struct McpServerOAuthSettings {
  std::optional<std::string> client_id;
  std::optional<std::uint16_t> callback_port;
  std::optional<std::string> auth_server_metadata_url;
  std::optional<bool> xaa;

  bool operator==(const McpServerOAuthSettings&) const = default;
};

// One MCP server's transport, chosen by the entry's "type" word.
struct McpServerSettings {
  struct Stdio {
    std::string command;
    std::vector<std::string> args;
    StringMap env;
    bool operator==(const Stdio&) const = default;
  };
  struct Remote {
    std::string url;
    StringMap headers;
    std::optional<std::string> headers_helper;
    std::optional<McpServerOAuthSettings> oauth;
    bool operator==(const Remote&) const = default;
  };
  struct Sse : Remote {
    bool operator==(const Sse&) const = default;
  };
  struct Http : Remote {
    bool operator==(const Http&) const = default;
  };
  struct Ws {
    std::string url;
    StringMap headers;
    std::optional<std::string> headers_helper;
    bool operator==(const Ws&) const = default;
  };
  struct Sdk {
    std::string name;
    bool operator==(const Sdk&) const = default;
  };
  struct ManagedProxy {
    std::string url;
    std::string id;
    bool operator==(const ManagedProxy&) const = default;
  };

  std::variant<Stdio, Sse, Http, Ws, Sdk, ManagedProxy> value;

  bool operator==(const McpServerSettings&) const = default;
};

struct McpServerEntry {
  SettingsSource scope = SettingsSource::User;
  McpServerSettings config;

  bool operator==(const McpServerEntry&) const = default;
};

using McpServerMap = std::map<std::string, McpServerEntry, std::less<>>;

struct MergedSettings {
  std::vector<SettingsFileEntry> loaded_files;
  JsonValue::Object merged;
  HookSettings hooks;
  PluginSettings plugins;
  McpServerMap mcp_servers;
  std::optional<OAuthConfig> oauth;
  std::optional<std::string> model;
  std::optional<PermissionMode> permission_mode;
  SandboxConfig sandbox;
};

struct SettingsError {
  enum class Kind : std::uint8_t { Io, Parse };
  Kind kind = Kind::Parse;
  // The display text: the I/O error's own text, or the parse message, which
  // starts with its context (a file path, or "merged settings...").
  std::string message;

  bool operator==(const SettingsError&) const = default;
};

// The config home the environment names: VELK_CONFIG_HOME, else
// $HOME/.velk; an empty variable counts as unset. None with neither.
// Everything kept under the config home finds it here.
[[nodiscard]] std::optional<std::filesystem::path> config_home_from_env();
// config_home_from_env(), else ".velk" (relative to the working directory).
[[nodiscard]] std::filesystem::path config_home();

// config_home() for writing the user's own settings: none when neither
// VELK_CONFIG_HOME nor HOME is set, where config_home() would fall back to
// the working directory.
[[nodiscard]] std::optional<std::filesystem::path> user_config_home();

[[nodiscard]] SettingsLoader default_settings_loader(const std::filesystem::path& cwd);

// The five candidates in load order; touches no file.
[[nodiscard]] std::vector<SettingsFileEntry> discover_settings_files(const SettingsLoader& loader);

[[nodiscard]] std::expected<MergedSettings, SettingsError> load_settings(
    const SettingsLoader& loader);

// The two user-level files of the config home alone, for what a workspace
// must not be able to redirect (the OAuth endpoints).
[[nodiscard]] std::expected<MergedSettings, SettingsError> load_user_settings(
    const std::filesystem::path& config_home);

// Deep merge: objects merge key by key, everything else replaces.
void merge_json_objects(JsonValue::Object& target, const JsonValue::Object& source);

// The top-level value under `key`, or nullptr.
[[nodiscard]] const JsonValue* get_setting(const MergedSettings& settings, std::string_view key);

[[nodiscard]] JsonValue settings_as_json(const MergedSettings& settings);

// Reads one file's "mcpServers" into `servers`, later names replacing
// earlier entries whole. `path_text` starts every message.
[[nodiscard]] std::expected<void, SettingsError> collect_mcp_servers(
    const JsonValue::Object& file_object, std::string_view path_text, SettingsSource source,
    McpServerMap& servers);

// "default"/"plan"/"read-only", "acceptEdits"/"auto"/"workspace-write",
// "dontAsk"/"danger-full-access"; anything else fails with
// "{context}: unsupported permission mode {word}".
[[nodiscard]] std::expected<PermissionMode, SettingsError> parse_permission_mode_setting(
    std::string_view word, std::string_view context);

}  // namespace velk::runtime
