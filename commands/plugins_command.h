#pragma once
// The /plugins command (also /plugin and /marketplace): picks the plugin
// manager operation from the action word, checks the target, and turns
// the outcome into a report. Wrong usage is a report, not an error.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "plugins/error.h"
#include "plugins/manager.h"
#include "plugins/registry.h"

namespace velk::commands {

struct PluginsCommandResult {
  std::string message;
  // The installed or enabled plugins changed: the runtime must read them again.
  bool reload_runtime = false;
};

[[nodiscard]] std::expected<PluginsCommandResult, plugins::PluginError> handle_plugins_command(
    const std::optional<std::string>& action, const std::optional<std::string>& target,
    plugins::PluginManagerConfig& config);

// "Plugins" and one padded line per plugin, or "  No plugins installed.".
[[nodiscard]] std::string render_plugins_list(const std::vector<plugins::PluginSummary>& plugins);

// The one listed plugin whose id or name is `name`.
[[nodiscard]] std::expected<plugins::PluginSummary, plugins::PluginError> resolve_plugin_by_name(
    const plugins::PluginManagerConfig& config, std::string_view name);

}  // namespace velk::commands
