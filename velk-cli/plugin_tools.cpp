#include "velk-cli/plugin_tools.h"

#include "plugins/discovery.h"

namespace velk::cli {
namespace fs = std::filesystem;

fs::path resolve_settings_path(const fs::path& cwd, const fs::path& config_home,
                               std::string_view value) {
  const fs::path path(value);
  if (path.is_absolute()) return path;
  if (value.starts_with('.')) return cwd / path;
  return config_home / path;
}

PluginManagerConfig build_plugin_manager_config(const fs::path& cwd, const fs::path& config_home,
                                                const runtime::MergedSettings& settings) {
  const runtime::PluginSettings& plugins = settings.plugins;
  PluginManagerConfig config;
  config.config_home = config_home;
  config.enabled_plugins = plugins.enabled;
  for (const std::string& dir : plugins.external_directories) {
    config.external_dirs.push_back(resolve_settings_path(cwd, config_home, dir));
  }
  auto resolve = [&](const std::optional<std::string>& value) -> std::optional<fs::path> {
    if (!value) return std::nullopt;
    return resolve_settings_path(cwd, config_home, *value);
  };
  config.install_root = resolve(plugins.install_root);
  config.registry_path = resolve(plugins.registry_path);
  config.bundled_root = resolve(plugins.bundled_root);
  return config;
}

std::expected<std::vector<plugins::PluginTool>, std::string> load_plugin_tools(
    const PluginManagerConfig& config) {
  auto tools = plugins::load_plugin_tools(config);
  if (!tools) return std::unexpected(plugins::fmt_plugin_error(tools.error()));
  return std::move(*tools);
}

}  // namespace velk::cli
