#pragma once
// Views of the tool catalogue: the definitions sent to the model, the
// permission requirements, the sub-agent's tools, the deferred tools and the
// name lists. Each call derives its list from a fresh catalogue.

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "api/types.h"
#include "plugins/plugin_tool.h"
#include "runtime/permissions.h"
#include "tools/tool_spec.h"

namespace velk::tools {

using api::ToolDefinition;
using plugins::PluginTool;

// Exact tool names in byte order. Absent (std::nullopt where optional) means
// no restriction; present and empty allows nothing.
using AllowedToolSet = std::set<std::string, std::less<>>;

struct ToolPermissionSpec {
  std::string name;
  PermissionMode required_permission = PermissionMode::DangerFullAccess;

  friend bool operator==(const ToolPermissionSpec&, const ToolPermissionSpec&) = default;
};

// Built-ins in catalogue order, then plugin tools in registry order, each
// kept when the set is absent or holds its name exactly.
[[nodiscard]] std::vector<ToolDefinition> select_tool_definitions(
    std::span<const PluginTool> plugin_tools, const std::optional<AllowedToolSet>& allowed);
[[nodiscard]] std::vector<ToolPermissionSpec> select_tool_permissions(
    std::span<const PluginTool> plugin_tools, const std::optional<AllowedToolSet>& allowed);

// Built-in tools only, those named in `allowed`.
[[nodiscard]] std::vector<ToolDefinition> subagent_tool_definitions(const AllowedToolSet& allowed);

// Every built-in tool's required mode, keyed by name.
[[nodiscard]] std::map<std::string, PermissionMode, std::less<>> builtin_permission_requirements();

// The built-ins that ToolSearch can find: all but the six file and shell tools.
[[nodiscard]] std::vector<ToolSpec> deferred_tool_specs();

inline constexpr std::string_view k_core_tool_names[] = {
    "bash", "read_file", "edit_file", "write_file", "glob_search", "grep_search"};

// Built-in names in catalogue order, then plugin tool names in registry order.
[[nodiscard]] std::vector<std::string> all_tool_names(std::span<const PluginTool> plugin_tools);

[[nodiscard]] std::set<std::string, std::less<>> builtin_tool_names();

// A tool or type name reduced to a comparable form: its ASCII letters and
// digits, lower-cased, less a trailing "tool" ("web-fetch-tool" -> "webfetch").
[[nodiscard]] std::string canonical_tool_name(std::string_view name);

// Maps each name's normalize_tool_token form to the name; of two names with
// one form, the later in `names` wins.
[[nodiscard]] std::map<std::string, std::string, std::less<>> collect_tool_name_set(
    std::span<const std::string> names);

}  // namespace velk::tools
