/*
 * Loads settings from up to five JSON files, merges them into one object, and reads typed sections
 * out of the result. discover_settings_files fixes the file order, and load_settings_files walks
 * it. For each file it skips a missing file, records that file's MCP servers together with the
 * file's source, and deep-merges the file into the merged object, so later files override earlier
 * ones. Only after every file is merged are hooks, plugins, oauth, model, permission mode and
 * sandbox read from the merged object. Each reader returns a Parse-kind SettingsError whose
 * message begins with its context, and VELK_TRY_ASSIGN passes the first such error up to the
 * caller.
 */
#include "runtime/settings.h"

#include <stdlib.h>

#include <limits>
#include <utility>

#include "platform/path.h"
#include "platform/utf8.h"

namespace velk::runtime {
namespace {

using Object = JsonValue::Object;
template <typename T>
using Result = std::expected<T, SettingsError>;

// Every validation failure in this file uses the Parse kind; only a failed file read in
// load_settings_files produces an Io error.
SettingsError parse_error(std::string message) {
  return SettingsError{SettingsError::Kind::Parse, std::move(message)};
}

// Starts a std::string from two views, so callers can keep appending with +, which
// std::string_view does not offer.
std::string cat(std::string_view a, std::string_view b) {
  std::string out(a);
  out += b;
  return out;
}

// Returns null for an absent key. The optional readers treat null as "not set", and a present
// value of the wrong type as an error.
const JsonValue* member(const Object& object, std::string_view key) {
  auto it = object.find(key);
  return it == object.end() ? nullptr : &it->second;
}

// The value readers. Each starts its messages with `context`.

Result<std::optional<std::string>> read_optional_string(const Object& object, std::string_view key,
                                                        std::string_view context) {
  // Absence is success with no value. With context "merged settings.oauth" and key "clientId", a
  // number yields "merged settings.oauth: field clientId must be a string".
  const JsonValue* value = member(object, key);
  if (value == nullptr) return std::nullopt;
  if (const std::string* text = value->as_string()) return *text;
  return std::unexpected(
      parse_error(cat(context, ": field ") + std::string(key) + " must be a string"));
}

Result<std::optional<bool>> read_optional_bool(const Object& object, std::string_view key,
                                               std::string_view context) {
  const JsonValue* value = member(object, key);
  if (value == nullptr) return std::nullopt;
  if (const bool* flag = value->as_bool()) return *flag;
  return std::unexpected(
      parse_error(cat(context, ": field ") + std::string(key) + " must be a boolean"));
}

Result<std::optional<std::uint16_t>> read_callback_port(const Object& object,
                                                        std::string_view context) {
  // The member name is fixed, so the OAuth section and MCP oauth objects both read "callbackPort".
  const JsonValue* value = member(object, "callbackPort");
  if (value == nullptr) return std::nullopt;
  const std::int64_t* number = value->as_number();
  // Digits too many for 64 bits are an integer all the same.
  const auto* text = value->as_number_text();
  // A literal such as 99999999999999999999 has no int64 value but contains no '.', 'e' or 'E'. It
  // counts as an integer here, so it is reported as out of range rather than as "must be an
  // integer".
  const bool huge_integer = text != nullptr && text->text.find_first_of(".eE") == std::string::npos;
  if (number == nullptr && !huge_integer)
    return std::unexpected(parse_error(cat(context, ": field callbackPort must be an integer")));
  // Accepts 0 through 65535. For example, 70000 and -1 both fail as out of range, while 8080
  // passes.
  if (number == nullptr || *number < 0 || *number > std::numeric_limits<std::uint16_t>::max()) {
    return std::unexpected(parse_error(cat(context, ": field callbackPort is out of range")));
  }
  return static_cast<std::uint16_t>(*number);
}

Result<std::optional<std::vector<std::string>>> read_optional_string_list(
    const Object& object, std::string_view key, std::string_view context) {
  const JsonValue* value = member(object, key);
  if (value == nullptr) return std::nullopt;
  const JsonValue::Array* array = value->as_array();
  if (array == nullptr) {
    return std::unexpected(
        parse_error(cat(context, ": field ") + std::string(key) + " must be an array"));
  }
  // An empty array gives an empty vector, which is still a present value and differs from nullopt.
  // The first non-string element fails the whole list.
  std::vector<std::string> out;
  for (const JsonValue& element : *array) {
    const std::string* text = element.as_string();
    if (text == nullptr) {
      return std::unexpected(
          parse_error(cat(context, ": field ") + std::string(key) + " must contain only strings"));
    }
    out.push_back(*text);
  }
  return out;
}

Result<std::optional<StringMap>> read_optional_string_map(const Object& object,
                                                          std::string_view key,
                                                          std::string_view context) {
  const JsonValue* value = member(object, key);
  if (value == nullptr) return std::nullopt;
  const Object* map = value->as_object();
  if (map == nullptr) {
    return std::unexpected(
        parse_error(cat(context, ": field ") + std::string(key) + " must be an object"));
  }
  // Member values are copied one by one; the first non-string value fails the whole map.
  StringMap out;
  for (const auto& [name, element] : *map) {
    const std::string* text = element.as_string();
    if (text == nullptr) {
      return std::unexpected(parse_error(cat(context, ": field ") + std::string(key) +
                                         " must contain only string values"));
    }
    out.emplace(name, *text);
  }
  return out;
}

// `context` names the member itself.
Result<std::optional<std::map<std::string, bool, std::less<>>>> read_optional_bool_map(
    const Object& object, std::string_view key, std::string_view context) {
  // The message for a bad element names the map's own key, such as "merged
  // settings.enabledPlugins: field foo must be a boolean".
  const JsonValue* value = member(object, key);
  if (value == nullptr) return std::nullopt;
  const Object* map = value->as_object();
  if (map == nullptr) return std::unexpected(parse_error(cat(context, ": expected JSON object")));
  std::map<std::string, bool, std::less<>> out;
  for (const auto& [name, element] : *map) {
    const bool* flag = element.as_bool();
    if (flag == nullptr) {
      return std::unexpected(parse_error(cat(context, ": field ") + name + " must be a boolean"));
    }
    out.emplace(name, *flag);
  }
  return out;
}

// An absent key and a non-string value give the same "missing string field" message.
Result<std::string> require_string(const Object& object, std::string_view key,
                                   std::string_view context) {
  const JsonValue* value = member(object, key);
  if (value != nullptr) {
    if (const std::string* text = value->as_string()) return *text;
  }
  return std::unexpected(parse_error(cat(context, ": missing string field ") + std::string(key)));
}

Result<const Object*> expect_object(const JsonValue& value, std::string_view context) {
  if (const Object* object = value.as_object()) return object;
  return std::unexpected(parse_error(cat(context, ": expected JSON object")));
}

// Unwraps a reader's result into `out` or returns its error from the
// enclosing function.
#define VELK_TRY_ASSIGN(out, expr)                                                      \
  do {                                                                                  \
    auto velk_try_result_ = (expr);                                                     \
    if (!velk_try_result_) return std::unexpected(std::move(velk_try_result_.error())); \
    out = std::move(*velk_try_result_);                                                 \
  } while (false)

// Typed sections of the merged object.

Result<HookSettings> read_hooks(const Object& merged) {
  // With no "hooks" member the defaults of HookSettings are returned unchanged. Each list replaces
  // its default only when present.
  HookSettings hooks;
  const JsonValue* value = member(merged, "hooks");
  if (value == nullptr) return hooks;
  constexpr std::string_view context = "merged settings.hooks";
  const Object* object = nullptr;
  VELK_TRY_ASSIGN(object, expect_object(*value, context));
  std::optional<std::vector<std::string>> list;
  VELK_TRY_ASSIGN(list, read_optional_string_list(*object, "PreToolUse", context));
  if (list) hooks.pre_tool_use = std::move(*list);
  // Each read overwrites `list`, so an absent PostToolUse resets it to nullopt and never reuses
  // the PreToolUse list.
  VELK_TRY_ASSIGN(list, read_optional_string_list(*object, "PostToolUse", context));
  if (list) hooks.post_tool_use = std::move(*list);
  return hooks;
}

Result<PluginSettings> read_plugins(const Object& merged) {
  PluginSettings plugins;
  std::optional<std::map<std::string, bool, std::less<>>> enabled;
  VELK_TRY_ASSIGN(
      enabled, read_optional_bool_map(merged, "enabledPlugins", "merged settings.enabledPlugins"));
  // The top-level enabledPlugins map is applied first, so a plugins.enabled map read below can
  // replace it.
  if (enabled) plugins.enabled = std::move(*enabled);

  const JsonValue* value = member(merged, "plugins");
  // Without a "plugins" object the result carries only the top-level enabled map, if any.
  if (value == nullptr) return plugins;
  constexpr std::string_view context = "merged settings.plugins";
  const Object* object = nullptr;
  VELK_TRY_ASSIGN(object, expect_object(*value, context));
  // An "enabled" map here replaces the top-level one whole.
  VELK_TRY_ASSIGN(enabled,
                  read_optional_bool_map(*object, "enabled", "merged settings.plugins.enabled"));
  if (enabled) plugins.enabled = std::move(*enabled);
  std::optional<std::vector<std::string>> dirs;
  VELK_TRY_ASSIGN(dirs, read_optional_string_list(*object, "externalDirectories", context));
  if (dirs) plugins.external_directories = std::move(*dirs);
  // These optional strings are assigned as read, so an absent member leaves the field empty.
  VELK_TRY_ASSIGN(plugins.install_root, read_optional_string(*object, "installRoot", context));
  VELK_TRY_ASSIGN(plugins.registry_path, read_optional_string(*object, "registryPath", context));
  VELK_TRY_ASSIGN(plugins.bundled_root, read_optional_string(*object, "bundledRoot", context));
  return plugins;
}

Result<std::optional<OAuthConfig>> read_oauth(const Object& merged) {
  const JsonValue* value = member(merged, "oauth");
  // The whole section is optional. Once "oauth" is present, though, clientId, authorizeUrl and
  // tokenUrl are required, and a missing one fails the load.
  if (value == nullptr) return std::nullopt;
  constexpr std::string_view context = "merged settings.oauth";
  const Object* object = nullptr;
  VELK_TRY_ASSIGN(object, expect_object(*value, context));
  OAuthConfig config;
  VELK_TRY_ASSIGN(config.client_id, require_string(*object, "clientId", context));
  VELK_TRY_ASSIGN(config.authorize_url, require_string(*object, "authorizeUrl", context));
  VELK_TRY_ASSIGN(config.token_url, require_string(*object, "tokenUrl", context));
  VELK_TRY_ASSIGN(config.callback_port, read_callback_port(*object, context));
  VELK_TRY_ASSIGN(config.manual_redirect_url,
                  read_optional_string(*object, "manualRedirectUrl", context));
  std::optional<std::vector<std::string>> scopes;
  VELK_TRY_ASSIGN(scopes, read_optional_string_list(*object, "scopes", context));
  if (scopes) config.scopes = std::move(*scopes);
  return config;
}

// A "model" that is not a string is ignored rather than reported, unlike the other sections.
std::optional<std::string> read_model(const Object& merged) {
  const JsonValue* value = member(merged, "model");
  if (value != nullptr) {
    if (const std::string* text = value->as_string()) return *text;
  }
  return std::nullopt;
}

// "permissionMode" takes precedence over "permissions.defaultMode". A non-string value in either
// place is passed over silently. For example, {"permissionMode": 5, "permissions": {"defaultMode":
// "plan"}} gives ReadOnly.
Result<std::optional<PermissionMode>> read_permission_mode(const Object& merged) {
  if (const JsonValue* value = member(merged, "permissionMode")) {
    if (const std::string* word = value->as_string()) {
      return parse_permission_mode_setting(*word, "merged settings.permissionMode");
    }
  }
  if (const JsonValue* permissions = member(merged, "permissions")) {
    if (const Object* object = permissions->as_object()) {
      if (const JsonValue* mode = member(*object, "defaultMode")) {
        if (const std::string* word = mode->as_string()) {
          return parse_permission_mode_setting(*word, "merged settings.permissions.defaultMode");
        }
      }
    }
  }
  // Neither setting is a string, so the mode stays unset.
  return std::nullopt;
}

Result<SandboxConfig> read_sandbox(const Object& merged) {
  SandboxConfig sandbox;
  const JsonValue* value = member(merged, "sandbox");
  if (value == nullptr) return sandbox;
  constexpr std::string_view context = "merged settings.sandbox";
  const Object* object = nullptr;
  VELK_TRY_ASSIGN(object, expect_object(*value, context));
  std::optional<std::string> mode;
  VELK_TRY_ASSIGN(mode, read_optional_string(*object, "filesystemMode", context));
  // The words are matched case-sensitively: "allow-list" gives AllowList, while "AllowList" fails.
  // An absent filesystemMode keeps SandboxConfig's default.
  if (mode) {
    if (*mode == "off")
      sandbox.filesystem_mode = FilesystemIsolationMode::Off;
    else if (*mode == "workspace-only")
      sandbox.filesystem_mode = FilesystemIsolationMode::WorkspaceOnly;
    else if (*mode == "allow-list")
      sandbox.filesystem_mode = FilesystemIsolationMode::AllowList;
    else {
      return std::unexpected(parse_error(
          "merged settings.sandbox.filesystemMode: unsupported filesystem mode " + *mode));
    }
  }
  // These optional booleans are assigned as read, so an absent member leaves the field unset.
  VELK_TRY_ASSIGN(sandbox.enabled, read_optional_bool(*object, "enabled", context));
  VELK_TRY_ASSIGN(sandbox.namespace_restrictions,
                  read_optional_bool(*object, "namespaceRestrictions", context));
  VELK_TRY_ASSIGN(sandbox.network_isolation,
                  read_optional_bool(*object, "networkIsolation", context));
  std::optional<std::vector<std::string>> mounts;
  VELK_TRY_ASSIGN(mounts, read_optional_string_list(*object, "allowedMounts", context));
  if (mounts) sandbox.allowed_mounts = std::move(*mounts);
  return sandbox;
}

// MCP entries.

Result<McpServerSettings::Remote> parse_mcp_server(const Object& entry, std::string_view context) {
  // Reads the shape shared by "sse" and "http" entries: a required url, optional headers and
  // headersHelper, and an optional oauth object.
  McpServerSettings::Remote remote;
  VELK_TRY_ASSIGN(remote.url, require_string(entry, "url", context));
  std::optional<StringMap> headers;
  VELK_TRY_ASSIGN(headers, read_optional_string_map(entry, "headers", context));
  if (headers) remote.headers = std::move(*headers);
  VELK_TRY_ASSIGN(remote.headers_helper, read_optional_string(entry, "headersHelper", context));
  const JsonValue* oauth = member(entry, "oauth");
  if (oauth == nullptr) return remote;
  const Object* object = oauth->as_object();
  if (object == nullptr)
    return std::unexpected(parse_error(cat(context, ".oauth: expected JSON object")));
  // The members are read with the entry's context, not the ".oauth" one.
  McpServerOAuthSettings settings;
  VELK_TRY_ASSIGN(settings.client_id, read_optional_string(*object, "clientId", context));
  VELK_TRY_ASSIGN(settings.callback_port, read_callback_port(*object, context));
  VELK_TRY_ASSIGN(settings.auth_server_metadata_url,
                  read_optional_string(*object, "authServerMetadataUrl", context));
  VELK_TRY_ASSIGN(settings.xaa, read_optional_bool(*object, "xaa", context));
  // An empty oauth object still sets remote.oauth, with all of its members unset.
  remote.oauth = settings;
  return remote;
}

Result<McpServerSettings> parse_mcp_entry(const std::string& name, const Object& entry,
                                          std::string_view context) {
  // A missing "type" means stdio, so an entry such as {"command": "x"} becomes a Stdio server.
  std::string type = "stdio";
  if (const JsonValue* value = member(entry, "type")) {
    const std::string* text = value->as_string();
    if (text == nullptr)
      return std::unexpected(parse_error(cat(context, ": field type must be a string")));
    type = *text;
  }
  McpServerSettings settings;
  if (type == "stdio") {
    McpServerSettings::Stdio stdio;
    VELK_TRY_ASSIGN(stdio.command, require_string(entry, "command", context));
    std::optional<std::vector<std::string>> args;
    VELK_TRY_ASSIGN(args, read_optional_string_list(entry, "args", context));
    if (args) stdio.args = std::move(*args);
    std::optional<StringMap> env;
    VELK_TRY_ASSIGN(env, read_optional_string_map(entry, "env", context));
    if (env) stdio.env = std::move(*env);
    settings.value = std::move(stdio);
  } else if (type == "sse" || type == "http") {
    McpServerSettings::Remote remote;
    VELK_TRY_ASSIGN(remote, parse_mcp_server(entry, context));
    if (type == "sse")
      settings.value = McpServerSettings::Sse{std::move(remote)};
    else
      settings.value = McpServerSettings::Http{std::move(remote)};
  } else if (type == "ws") {
    // A ws entry takes url and headers like a remote one but reads no oauth member.
    McpServerSettings::Ws ws;
    VELK_TRY_ASSIGN(ws.url, require_string(entry, "url", context));
    std::optional<StringMap> headers;
    VELK_TRY_ASSIGN(headers, read_optional_string_map(entry, "headers", context));
    if (headers) ws.headers = std::move(*headers);
    VELK_TRY_ASSIGN(ws.headers_helper, read_optional_string(entry, "headersHelper", context));
    settings.value = std::move(ws);
  } else if (type == "sdk") {
    McpServerSettings::Sdk sdk;
    VELK_TRY_ASSIGN(sdk.name, require_string(entry, "name", context));
    settings.value = std::move(sdk);
  } else if (type == "managed-proxy") {
    McpServerSettings::ManagedProxy proxy;
    VELK_TRY_ASSIGN(proxy.url, require_string(entry, "url", context));
    VELK_TRY_ASSIGN(proxy.id, require_string(entry, "id", context));
    settings.value = std::move(proxy);
  } else {
    // The message names both the server and the rejected type, so a bad entry in a multi-server
    // file can be found.
    return std::unexpected(
        parse_error(cat(context, ": unsupported MCP server type for ") + name + ": " + type));
  }
  return settings;
}

// Only the file name is compared, so both the user .velk.json and the project .velk.json are read
// tolerantly.
bool is_velk_json(const std::filesystem::path& path) { return path.filename() == ".velk.json"; }

}  // namespace

std::string_view settings_source_text(SettingsSource source) {
  switch (source) {
    case SettingsSource::User:
      return "User";
    case SettingsSource::Project:
      return "Project";
    case SettingsSource::Local:
      return "Local";
  }
  // Reached only for a value outside the three enumerators.
  return "User";
}

std::optional<std::filesystem::path> config_home_from_env() {
  // An empty value is no value: a bare "" would make the working directory
  // the config home, and a workspace could then stand in for user settings.
  auto non_empty = [](const char* name) -> const char* {
    const char* value = ::getenv(name);
    return value != nullptr && *value != '\0' ? value : nullptr;
  };
  // VELK_CONFIG_HOME is used as the config home itself; HOME gets ".velk" appended.
  if (const char* home = non_empty("VELK_CONFIG_HOME")) return std::filesystem::path(home);
  if (const char* home = non_empty("HOME")) return std::filesystem::path(home) / ".velk";
  return std::nullopt;
}

std::filesystem::path config_home() {
  // When neither variable yields a value, the relative ".velk" is resolved against whatever the
  // working directory is when it is used.
  return config_home_from_env().value_or(std::filesystem::path(".velk"));
}

std::optional<std::filesystem::path> user_config_home() {
  // Returns none only when neither variable is set at all; otherwise it returns config_home()'s
  // result, whatever that is.
  if (::getenv("VELK_CONFIG_HOME") == nullptr && ::getenv("HOME") == nullptr) return std::nullopt;
  return config_home();
}

SettingsLoader default_settings_loader(const std::filesystem::path& cwd) {
  return SettingsLoader{cwd, config_home()};
}

std::vector<SettingsFileEntry> discover_settings_files(const SettingsLoader& loader) {
  // The user .velk.json sits beside the config home. With config home /home/u/.velk, it is
  // /home/u/.velk.json.
  const auto parent = platform::lexical_parent(loader.config_home);
  std::filesystem::path user_legacy =
      parent ? *parent / ".velk.json" : std::filesystem::path(".velk.json");
  // Order matters, because load_settings_files merges in this order: Local overrides Project,
  // which overrides User.
  return {
      {std::move(user_legacy), SettingsSource::User},
      {loader.config_home / "settings.json", SettingsSource::User},
      {loader.cwd / ".velk.json", SettingsSource::Project},
      {loader.cwd / ".velk" / "settings.json", SettingsSource::Project},
      {loader.cwd / ".velk" / "settings.local.json", SettingsSource::Local},
  };
}

namespace {

std::expected<MergedSettings, SettingsError> load_settings_files(std::vector<SettingsFileEntry> candidates) {
  // loaded_files lists only files that were read and accepted; missing files and skipped
  // .velk.json files are left out.
  MergedSettings settings;
  for (SettingsFileEntry& candidate : candidates) {
    // A broken .velk.json is tolerated; other files must be sound.
    const bool tolerant = is_velk_json(candidate.path);
    const std::string path_text = platform::path_display(candidate.path);
    auto text = platform::read_utf8_file(candidate.path);
    if (!text) {
      if (text.error().not_found()) continue;
      return std::unexpected(SettingsError{SettingsError::Kind::Io, text.error().message});
    }
    Object object;
    // A blank or whitespace-only file counts as an empty object, so it is still listed in
    // loaded_files.
    if (!platform::trim(*text).empty()) {
      auto parsed = parse_json(*text);
      if (!parsed) {
        if (tolerant) continue;
        return std::unexpected(parse_error(path_text + ": " + parsed.error().message));
      }
      Object* top = parsed->as_object();
      if (top == nullptr) {
        if (tolerant) continue;
        return std::unexpected(
            parse_error(path_text + ": top-level settings value must be a JSON object"));
      }
      object = std::move(*top);
    }
    // MCP servers are collected per file, before merging, so each entry keeps its file's source. A
    // bad mcpServers section fails the load even in a .velk.json.
    if (auto collected =
            collect_mcp_servers(object, path_text, candidate.source, settings.mcp_servers);
        !collected) {
      return std::unexpected(std::move(collected.error()));
    }
    // Nested objects merge key by key; other values from this file replace earlier ones.
    merge_json_objects(settings.merged, object);
    settings.loaded_files.push_back(std::move(candidate));
  }

  // The sections are read only from the final merged object. A bad value in an early file that a
  // later file overrides is therefore never seen.
  VELK_TRY_ASSIGN(settings.hooks, read_hooks(settings.merged));
  VELK_TRY_ASSIGN(settings.plugins, read_plugins(settings.merged));
  VELK_TRY_ASSIGN(settings.oauth, read_oauth(settings.merged));
  settings.model = read_model(settings.merged);
  VELK_TRY_ASSIGN(settings.permission_mode, read_permission_mode(settings.merged));
  VELK_TRY_ASSIGN(settings.sandbox, read_sandbox(settings.merged));
  return settings;
}

}  // namespace

std::expected<MergedSettings, SettingsError> load_settings(const SettingsLoader& loader) {
  return load_settings_files(discover_settings_files(loader));
}

std::expected<MergedSettings, SettingsError> load_user_settings(const std::filesystem::path& config_home) {
  // The empty cwd only yields project and local paths, and those are erased here, leaving the two
  // user files in their usual order.
  std::vector<SettingsFileEntry> candidates = discover_settings_files(SettingsLoader{{}, config_home});
  std::erase_if(candidates, [](const SettingsFileEntry& entry) { return entry.source != SettingsSource::User; });
  return load_settings_files(std::move(candidates));
}

// Objects present on both sides merge recursively; any other pair is replaced by the source value,
// including arrays. For example, target {"a": {"x": 1, "y": 2}} with source {"a": {"y": 3}, "b":
// true} gives {"a": {"x": 1, "y": 3}, "b": true}.
void merge_json_objects(Object& target, const Object& source) {
  for (const auto& [key, value] : source) {
    auto it = target.find(key);
    if (it != target.end()) {
      Object* target_object = it->second.as_object();
      const Object* source_object = value.as_object();
      if (target_object != nullptr && source_object != nullptr) {
        merge_json_objects(*target_object, *source_object);
        continue;
      }
      it->second = value;
    } else {
      target.emplace(key, value);
    }
  }
}

// Looks up a top-level key only; nested members must be reached through the returned value.
const JsonValue* get_setting(const MergedSettings& settings, std::string_view key) {
  return member(settings.merged, key);
}

JsonValue settings_as_json(const MergedSettings& settings) { return JsonValue(settings.merged); }

std::expected<void, SettingsError> collect_mcp_servers(const Object& file_object,
                                                       std::string_view path_text,
                                                       SettingsSource source,
                                                       McpServerMap& servers) {
  // A file without "mcpServers" adds nothing and succeeds.
  const JsonValue* value = member(file_object, "mcpServers");
  if (value == nullptr) return {};
  const Object* entries = value->as_object();
  if (entries == nullptr)
    return std::unexpected(parse_error(cat(path_text, ": mcpServers: expected JSON object")));
  // Validate the whole file before touching the map, so a failure leaves
  // nothing half-collected.
  McpServerMap collected;
  for (const auto& [name, entry] : *entries) {
    const std::string context = cat(path_text, ": mcpServers.") + name;
    const Object* object = entry.as_object();
    if (object == nullptr) return std::unexpected(parse_error(context + ": expected JSON object"));
    McpServerSettings config;
    VELK_TRY_ASSIGN(config, parse_mcp_entry(name, *object, context));
    collected.emplace(name, McpServerEntry{source, std::move(config)});
  }
  // A server name seen in an earlier file is replaced whole, with its source, by this file's
  // entry.
  for (auto& [name, entry] : collected) servers.insert_or_assign(name, std::move(entry));
  return {};
}

std::expected<PermissionMode, SettingsError> parse_permission_mode_setting(
    std::string_view word, std::string_view context) {
  // Several words map onto each of the three modes, and matching is exact: "acceptEdits" gives
  // WorkspaceWrite, while "AcceptEdits" fails with the context in its message.
  static constexpr std::pair<std::string_view, PermissionMode> k_words[] = {
      {"default", PermissionMode::ReadOnly},
      {"plan", PermissionMode::ReadOnly},
      {"read-only", PermissionMode::ReadOnly},
      {"acceptEdits", PermissionMode::WorkspaceWrite},
      {"auto", PermissionMode::WorkspaceWrite},
      {"workspace-write", PermissionMode::WorkspaceWrite},
      {"dontAsk", PermissionMode::DangerFullAccess},
      {"danger-full-access", PermissionMode::DangerFullAccess},
  };
  for (const auto& [known, mode] : k_words) {
    if (word == known) return mode;
  }
  return std::unexpected(
      parse_error(cat(context, ": unsupported permission mode ") + std::string(word)));
}

}  // namespace velk::runtime

#undef VELK_TRY_ASSIGN
