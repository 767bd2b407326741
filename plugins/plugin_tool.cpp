#include "plugins/plugin_tool.h"

#include <string.h>

#include <utility>

#include "platform/json.h"
#include "platform/process.h"
#include "platform/utf8.h"

namespace velk::plugins {

std::string exit_status_text(std::optional<int> exit_code, std::optional<int> signal) {
  if (exit_code) return std::to_string(*exit_code);
  if (!signal) return "unknown";
  std::string text = "signal " + std::to_string(*signal);
  if (const char* abbrev = ::sigabbrev_np(*signal)) text += std::string(" (SIG") + abbrev + ")";
  return text;
}

std::expected<std::string, PluginError> run_plugin_tool(const PluginTool& tool,
                                                        const nlohmann::json& input,
                                                        PluginToolRunOptions run_options) {
  std::string input_text = platform::json::to_compact_text(input);

  platform::ProcessOptions options;
  options.argv.reserve(tool.args.size() + 1);
  options.argv.push_back(tool.command);
  options.argv.insert(options.argv.end(), tool.args.begin(), tool.args.end());
  options.set_environment = {{"VELK_PLUGIN_ID", tool.plugin_id},
                             {"VELK_PLUGIN_NAME", tool.plugin_name},
                             {"VELK_TOOL_NAME", tool.definition.name}};
  // One environment value may not exceed a fixed size (128 KiB on Linux);
  // past it the child could not start at all, so a large input travels on
  // standard input alone.
  if (input_text.size() <= k_max_tool_input_env_bytes) {
    options.set_environment.emplace_back("VELK_TOOL_INPUT", input_text);
  } else {
    options.unset_environment.emplace_back("VELK_TOOL_INPUT");
  }
  if (tool.root) {
    options.set_environment.emplace_back("VELK_PLUGIN_ROOT", tool.root->string());
    options.cwd = *tool.root;
  }
  options.stdin_mode = platform::StdioMode::Pipe;
  options.stdout_mode = platform::StdioMode::Pipe;
  options.stderr_mode = platform::StdioMode::Pipe;
  // Written while both outputs drain; a child that ends without reading all
  // of it is judged by its exit status and output like any other.
  options.stdin_data = std::move(input_text);
  options.timeout = run_options.timeout;
  // A command that leaves a background child holding its output (say
  // `(sleep 3000 &); echo done`) answers when the command itself is done.
  options.output_grace = platform::k_command_output_grace;

  auto run = platform::run_process(options);
  if (!run) return std::unexpected(PluginError::io(run.error().message));

  auto failure = [&](const std::string& detail) {
    return std::unexpected(PluginError::command_failed(
        "plugin tool `" + tool.definition.name + "` from `" + tool.plugin_id + "` failed for `" +
        tool.command + "`: " + detail));
  };
  if (run->timed_out) {
    return failure("command exceeded timeout of " + std::to_string(run_options.timeout.count()) +
                   " ms");
  }
  // Ended by velk: whatever status it then left is no answer.
  if (run->exit_code == 0) {
    return std::string(platform::trim(platform::captured_text(run->stdout_data, run->stdout_total)));
  }
  std::string detail =
      std::string(platform::trim(platform::captured_text(run->stderr_data, run->stderr_total)));
  if (detail.empty()) detail = "exit status " + exit_status_text(run->exit_code, run->term_signal);
  return failure(detail);
}

}  // namespace velk::plugins
