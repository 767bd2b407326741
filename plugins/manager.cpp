#include "plugins/manager.h"

#include <algorithm>
#include <string>
#include <utility>

#include "plugins/enabled_state.h"

namespace velk::plugins {

namespace {

std::expected<void, PluginError> set_enabled(PluginManagerConfig& config,
                                             std::string_view plugin_id, bool enabled) {
  if (auto known = ensure_plugin_known(config, plugin_id); !known) return known;
  if (auto set = set_plugin_enabled(config.config_home, plugin_id, enabled); !set) return set;
  config.enabled_plugins.insert_or_assign(std::string(plugin_id), enabled);
  return {};
}

}  // namespace

std::expected<std::vector<PluginSummary>, PluginError> list_plugins(
    const PluginManagerConfig& config) {
  if (auto synced = sync_bundled_plugins(config); !synced) {
    return std::unexpected(std::move(synced.error()));
  }
  auto definitions = discover_external_plugins(config);
  if (!definitions) return std::unexpected(std::move(definitions.error()));
  std::vector<PluginSummary> summaries;
  summaries.reserve(definitions->size());
  for (PluginDefinition& definition : *definitions) {
    const bool enabled = is_plugin_enabled(config, definition);
    summaries.push_back(PluginSummary{std::move(definition.metadata), enabled});
  }
  std::ranges::stable_sort(summaries, [](const PluginSummary& a, const PluginSummary& b) {
    return a.metadata.id < b.metadata.id;
  });
  return summaries;
}

std::expected<void, PluginError> ensure_plugin_known(const PluginManagerConfig& config,
                                                     std::string_view plugin_id) {
  auto plugins = discover_plugins(config);
  if (!plugins) return std::unexpected(std::move(plugins.error()));
  const bool known = std::ranges::any_of(*plugins, [&](const DiscoveredPlugin& plugin) {
    return plugin.definition.metadata.id == plugin_id;
  });
  if (known) return {};
  return std::unexpected(PluginError::not_found("plugin `" + std::string(plugin_id) +
                                                "` is not installed or discoverable"));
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
