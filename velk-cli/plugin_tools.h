#pragma once
// What a runtime build needs of the plugin system: the manager's
// configuration from the settings and the enabled plugins' tools.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "plugins/plugin_tool.h"
#include "plugins/registry.h"
#include "runtime/settings.h"

namespace velk::cli {

using plugins::PluginManagerConfig;

// Absolute values are kept; "./x" and other dot-led values are relative to
// the working directory, the rest to the config home.
[[nodiscard]] std::filesystem::path resolve_settings_path(const std::filesystem::path& cwd,
                                                          const std::filesystem::path& config_home,
                                                          std::string_view value);
[[nodiscard]] PluginManagerConfig build_plugin_manager_config(
    const std::filesystem::path& cwd, const std::filesystem::path& config_home,
    const runtime::MergedSettings& settings);
// The tools of every enabled plugin; the error is the plugin error's text.
[[nodiscard]] std::expected<std::vector<plugins::PluginTool>, std::string> load_plugin_tools(
    const PluginManagerConfig& config);

}  // namespace velk::cli
