#pragma once
// A tool contributed by an enabled plugin. The tool registry reads only the
// definition and the required permission; the rest is for the runner.

#include <expected>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "runtime/permissions.h"

namespace velk::plugins {

struct PluginToolDefinition {
  std::string name;
  std::optional<std::string> description;
  nlohmann::json input_schema;
};

struct PluginTool {
  std::string plugin_id;
  std::string plugin_name;
  PluginToolDefinition definition;
  std::string command;
  std::vector<std::string> args;
  runtime::PermissionMode required_permission = runtime::PermissionMode::DangerFullAccess;
  std::optional<std::filesystem::path> root;
};

// Runs the plugin's command with `input`; the error is the display text of
// the plugin error.
[[nodiscard]] std::expected<std::string, std::string> run_plugin_tool(const PluginTool& tool,
                                                                      const nlohmann::json& input);

}  // namespace velk::plugins
