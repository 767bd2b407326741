#pragma once
// A tool contributed by an enabled plugin. The registry reads only the
// definition and the required permission; the rest is handed on to the runner.

#include <nlohmann/json_fwd.hpp>

#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "tools/permission_mode.h"
#include "tools/tool_definition.h"

namespace velk::tools {

struct PluginTool {
  std::string plugin_id;
  std::string plugin_name;
  ToolDefinition definition;
  std::string command;
  std::vector<std::string> args;
  PermissionMode required_permission = PermissionMode::DangerFullAccess;
  std::filesystem::path root;
};

// Runs the plugin's command with `input`; the error is the display text of
// the plugin error.
[[nodiscard]] std::expected<std::string, std::string> run_plugin_tool(
    const PluginTool& tool, const nlohmann::json& input);

}  // namespace velk::tools
