#pragma once
// What a runtime build and /plugins need of the plugin system: the
// manager's configuration from the settings.

#include <filesystem>
#include <string_view>

#include "plugins/registry.h"
#include "runtime/settings.h"

namespace velk::cli {

using plugins::PluginManagerConfig;

// Absolute values are kept; "./x" and other dot-led values are relative to
// the working directory, the rest to the config home.
[[nodiscard]] std::filesystem::path resolve_settings_path(const std::filesystem::path& cwd,
                                                          const std::filesystem::path& config_home,
                                                          std::string_view value);
// A plugin that cannot be loaded is told on standard error, once per run:
// "warning: plugin `{id}` left out: {reason}" (the folder when the id is
// unknown).
[[nodiscard]] PluginManagerConfig build_plugin_manager_config(
    const std::filesystem::path& cwd, const std::filesystem::path& config_home,
    const runtime::MergedSettings& settings);

}  // namespace velk::cli
