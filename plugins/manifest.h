#pragma once
// Plugin manifests: `plugin.json` (or `.velk-plugin/plugin.json`) in a
// plugin root, read strictly by key into the raw record and then validated,
// every problem collected into one error.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json.h"
#include "platform/json_record.h"
#include "plugins/error.h"
#include "runtime/permissions.h"

namespace velk::plugins {

namespace json = platform::json;

struct PluginHooks {
  std::vector<std::string> pre_tool_use;
  std::vector<std::string> post_tool_use;

  static constexpr auto json_record() {
    return json::record("struct PluginHooks",
                        json::defaulted("PreToolUse", &PluginHooks::pre_tool_use),
                        json::defaulted("PostToolUse", &PluginHooks::post_tool_use));
  }
  bool operator==(const PluginHooks&) const = default;
};

struct PluginLifecycle {
  std::vector<std::string> init;
  std::vector<std::string> shutdown;

  static constexpr auto json_record() {
    return json::record("struct PluginLifecycle", json::defaulted("Init", &PluginLifecycle::init),
                        json::defaulted("Shutdown", &PluginLifecycle::shutdown));
  }
  bool operator==(const PluginLifecycle&) const = default;
};

struct RawPluginToolManifest {
  std::string name;
  std::string description;
  json::Value input_schema;
  std::string command;
  std::vector<std::string> args;
  std::string required_permission = "danger-full-access";

  static constexpr auto json_record() {
    using R = RawPluginToolManifest;
    return json::record("struct RawPluginToolManifest", json::required("name", &R::name),
                        json::required("description", &R::description),
                        json::required("inputSchema", &R::input_schema),
                        json::required("command", &R::command), json::defaulted("args", &R::args),
                        json::defaulted("requiredPermission", &R::required_permission));
  }
};

struct PluginCommandManifest {
  std::string name;
  std::string description;
  std::string command;

  static constexpr auto json_record() {
    using R = PluginCommandManifest;
    return json::record("struct PluginCommandManifest", json::required("name", &R::name),
                        json::required("description", &R::description),
                        json::required("command", &R::command));
  }
  bool operator==(const PluginCommandManifest&) const = default;
};

// The file as read: JSON types checked, nothing else.
struct RawPluginManifest {
  std::string name;
  std::string version;
  std::string description;
  std::vector<std::string> permissions;
  bool default_enabled = false;
  PluginHooks hooks;
  PluginLifecycle lifecycle;
  std::vector<RawPluginToolManifest> tools;
  std::vector<PluginCommandManifest> commands;

  static constexpr auto json_record() {
    using R = RawPluginManifest;
    return json::record(
        "struct RawPluginManifest", json::required("name", &R::name),
        json::required("version", &R::version), json::required("description", &R::description),
        json::defaulted("permissions", &R::permissions),
        json::defaulted("defaultEnabled", &R::default_enabled), json::defaulted("hooks", &R::hooks),
        json::defaulted("lifecycle", &R::lifecycle), json::defaulted("tools", &R::tools),
        json::defaulted("commands", &R::commands));
  }
};

// Reads a manifest's text; the error carries the reader's message and position.
[[nodiscard]] std::expected<RawPluginManifest, json::Error> parse_raw_plugin_manifest(
    std::string_view text);

enum class PluginPermission : std::uint8_t { Read, Write, Execute };

struct PluginToolManifest {
  std::string name;  // trimmed
  std::string description;
  json::Value input_schema;  // always an object
  std::string command;
  std::vector<std::string> args;
  runtime::PermissionMode required_permission = runtime::PermissionMode::DangerFullAccess;
};

struct PluginManifest {
  std::string name;
  std::string version;
  std::string description;
  std::vector<PluginPermission> permissions;
  bool default_enabled = false;
  PluginHooks hooks;
  PluginLifecycle lifecycle;
  std::vector<PluginToolManifest> tools;
  std::vector<PluginCommandManifest> commands;
};

// `root/plugin.json` if anything is there, else `root/.velk-plugin/plugin.json`
// if anything is there; NotFound naming both otherwise.
[[nodiscard]] std::expected<std::filesystem::path, PluginError> find_plugin_manifest(
    const std::filesystem::path& root);

// Finds, reads, parses and validates the manifest of `root`.
[[nodiscard]] std::expected<PluginManifest, PluginError> load_plugin_manifest(
    const std::filesystem::path& root);

// Validates a raw manifest whose plugin root is `root` (for command paths).
[[nodiscard]] std::expected<PluginManifest, PluginError> validate_plugin_manifest(
    RawPluginManifest raw, const std::filesystem::path& root);

// "./x", "../x" or an absolute path: a command that names a file to look up.
[[nodiscard]] bool is_path_like_command(std::string_view command);

// Whether anything is at `path`, links followed; any failure counts as no.
[[nodiscard]] bool path_exists(const std::filesystem::path& path);

// A path-like `command` that names nothing under `root` (or, absolute,
// nothing at all): InvalidManifest "{kind} path `{path}` does not exist".
[[nodiscard]] std::expected<void, PluginError> check_plugin_command_path(
    const std::filesystem::path& root, std::string_view command, std::string_view kind);

}  // namespace velk::plugins
