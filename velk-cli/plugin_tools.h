#pragma once
// What a runtime build needs of the plugin system: the manager's
// configuration from the settings and the enabled plugins' tools. Until
// plugins can be installed, no plugin contributes a tool.

#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "plugins/plugin_tool.h"
#include "runtime/settings.h"

namespace velk::cli {

struct PluginManagerConfig {
  std::filesystem::path config_home;
  std::map<std::string, bool, std::less<>> enabled_plugins;
  std::vector<std::filesystem::path> external_dirs;
  std::optional<std::filesystem::path> install_root;
  std::optional<std::filesystem::path> registry_path;
  std::optional<std::filesystem::path> bundled_root;
};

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
