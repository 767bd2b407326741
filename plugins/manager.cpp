#include "plugins/manager.h"

#include <algorithm>
#include <string>
#include <utility>

#include "plugins/enabled_state.h"

namespace velk::plugins {

namespace {

std::expected<void, PluginError> set_enabled(PluginManagerConfig& config,
                                             std::string_view plugin_id, bool enabled) {
  auto known = ensure_plugin_known(config, plugin_id);
  if (!known) return std::unexpected(std::move(known.error()));
  // A plugin that would be left out at the next start is not turned on.
  if (enabled) {
    if (auto loads = check_plugin_would_load(*known, config); !loads) return loads;
  }
  auto lock = PluginStateLock::acquire(config);
  if (!lock) return std::unexpected(std::move(lock.error()));
  if (auto set = set_plugin_enabled(config.config_home, plugin_id, enabled); !set) return set;
  config.enabled_plugins.insert_or_assign(std::string(plugin_id), enabled);
  return {};
}

}  // namespace

PluginError not_discoverable(std::string_view plugin_id) {
  return PluginError::not_found("plugin `" + std::string(plugin_id) +
                                "` is not installed or discoverable");
}

std::vector<PluginSummary> list_plugins(const PluginManagerConfig& config) {
  sync_bundled_plugins(config);
  std::vector<PluginDefinition> definitions = discover_external_plugins(config);
  std::vector<PluginSummary> summaries;
  summaries.reserve(definitions.size());
  for (PluginDefinition& definition : definitions) {
    const bool enabled = is_plugin_enabled(config, definition);
    summaries.push_back(PluginSummary{std::move(definition.metadata), enabled});
  }
  std::ranges::stable_sort(summaries, [](const PluginSummary& a, const PluginSummary& b) {
    return a.metadata.id < b.metadata.id;
  });
  return summaries;
}

std::expected<PluginDefinition, PluginError> ensure_plugin_known(const PluginManagerConfig& config,
                                                                 std::string_view plugin_id) {
  for (DiscoveredPlugin& plugin : discover_plugins(config)) {
    if (plugin.definition.metadata.id == plugin_id) return std::move(plugin.definition);
  }
  return std::unexpected(not_discoverable(plugin_id));
}

std::expected<void, PluginError> enable_plugin(PluginManagerConfig& config,
                                               std::string_view plugin_id) {
  return set_enabled(config, plugin_id, true);
}

std::expected<void, PluginError> disable_plugin(PluginManagerConfig& config,
                                                std::string_view plugin_id) {
  return set_enabled(config, plugin_id, false);
}

}  // namespace velk::plugins
