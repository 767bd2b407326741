#pragma once
// The tool registry: the enabled plugin tools beside the built-in catalogue,
// the --allowedTools normalisation, and running a tool by name. Built once per
// conversation runtime and read-only afterwards.

#include <expected>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "api/types.h"
#include "plugins/plugin_tool.h"
#include "runtime/write_scope.h"
#include "tools/dispatcher.h"
#include "tools/tool_lists.h"

namespace velk::tools {

class ToolRegistry {
 public:
  // A registry without plugin tools.
  ToolRegistry() = default;

  [[nodiscard]] const std::vector<PluginTool>& plugin_tools() const { return plugin_tools_; }

 private:
  friend std::expected<ToolRegistry, std::string> check_plugin_tool_names(
      std::vector<PluginTool> plugin_tools);
  explicit ToolRegistry(std::vector<PluginTool> plugin_tools)
      : plugin_tools_(std::move(plugin_tools)) {}

  // No plugin tool shares a name with another, nor normalises to a built-in
  // tool's --allowedTools key.
  std::vector<PluginTool> plugin_tools_;
};

// Builds the registry, refusing a plugin tool whose name clashes with a
// built-in tool (also after normalisation, so a plugin can never take over
// a built-in's --allowedTools token) or with an earlier plugin tool.
[[nodiscard]] std::expected<ToolRegistry, std::string> check_plugin_tool_names(
    std::vector<PluginTool> plugin_tools);

// The test check_plugin_tool_names makes against the built-in tools: true
// for a plugin tool name that clashes.
[[nodiscard]] bool clashes_with_builtin_tool(std::string_view name);

[[nodiscard]] std::vector<ToolDefinition> tool_definitions(
    const ToolRegistry& registry, const std::optional<AllowedToolSet>& allowed);

[[nodiscard]] std::vector<ToolPermissionSpec> tool_permission_specs(
    const ToolRegistry& registry, const std::optional<AllowedToolSet>& allowed);

// Trims Unicode white space, turns '-' into '_' and lower-cases ASCII letters.
[[nodiscard]] std::string normalize_tool_token(std::string_view token);

// Turns the --allowedTools values (one per occurrence) into the allowed set;
// no values means no restriction.
[[nodiscard]] std::expected<std::optional<AllowedToolSet>, std::string> normalize_allowed_tools(
    const ToolRegistry& registry, std::span<const std::string> values);

// Runs a built-in tool through the dispatcher (with `writes`, see
// execute_tool, also for `facts`) or a plugin tool through its runner. The
// allowed-tool check is the caller's.
[[nodiscard]] std::expected<std::string, std::string> execute_registered_tool(
    const ToolRegistry& registry, std::string_view name, const nlohmann::json& input,
    const runtime::WriteScope& writes = {}, ResultFacts* facts = nullptr);

}  // namespace velk::tools
