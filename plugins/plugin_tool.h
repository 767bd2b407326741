#pragma once
// A tool contributed by an enabled plugin, and running it: the plugin's
// command as a child process with the input JSON on standard input and in
// its environment; the trimmed standard output is the result.

#include <chrono>
#include <expected>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "plugins/error.h"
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

// A run that outlives this ends with its whole process group and fails.
inline constexpr std::chrono::milliseconds k_plugin_tool_timeout{10 * 60 * 1000};

// VELK_TOOL_INPUT carries inputs up to this size; standard input always
// carries the whole input.
inline constexpr std::size_t k_max_tool_input_env_bytes = 32 * 1024;

struct PluginToolRunOptions {
  std::chrono::milliseconds timeout = k_plugin_tool_timeout;
};

// Blocks until the child has ended. Ctrl-C during the run reaches the
// child's process group (see platform::InterruptForwarding).
[[nodiscard]] std::expected<std::string, PluginError> run_plugin_tool(
    const PluginTool& tool, const nlohmann::json& input, PluginToolRunOptions options = {});

// The text after "exit status " for a child that did not exit with 0:
// "3" for an exit code, "signal 9 (SIGKILL)" for a signal.
[[nodiscard]] std::string exit_status_text(std::optional<int> exit_code, std::optional<int> signal);

}  // namespace velk::plugins
