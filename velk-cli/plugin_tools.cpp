/*
 * Builds the plugin manager's configuration from the merged settings. Each path setting is
 * resolved against the working directory or the config home. The built-in tool name check is
 * attached, and warnings go through a printer that uses one static set of lines already told,
 * guarded by a mutex, so configurations built again print each line once.
 */
#include "velk-cli/plugin_tools.h"

#include <algorithm>
#include <iostream>
#include <mutex>
#include <set>

#include "plugins/discovery.h"
#include "tools/registry.h"
#include "velk-cli/terminal_text.h"

namespace velk::cli {
namespace fs = std::filesystem;

namespace {

// A plugin left out is told once per run, however often the plugins are
// read again (every runtime build, every /plugins command).
void warn_once(const std::string& line) {
  static std::mutex mutex;
  static std::set<std::string, std::less<>> told;
  // Lines are kept as shown, so warnings that differ only in control characters or line breaks
  // count as one.
  std::string shown = strip_control_chars(line);
  std::ranges::replace(shown, '\n', ' ');
  std::lock_guard lock(mutex);
  if (!told.insert(shown).second) return;
  // Standard output is flushed first so the warning follows what was already printed.
  std::cout.flush();
  std::cerr << "warning: " << shown << '\n' << std::flush;
}

}  // namespace

fs::path resolve_settings_path(const fs::path& cwd, const fs::path& config_home,
                               std::string_view value) {
  const fs::path path(value);
  if (path.is_absolute()) return path;
  // Only the leading dot decides, so ".hidden" and "../x" are also taken from cwd: "../p" with cwd
  // /w gives /w/../p.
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
  config.is_builtin_tool_name = tools::clashes_with_builtin_tool;
  config.warn = warn_once;
  return config;
}

}  // namespace velk::cli
