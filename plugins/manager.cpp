#include "plugins/manager.h"

#include <algorithm>
#include <string>
#include <tuple>
#include <utility>

#include "platform/utf8.h"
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

PluginError cannot_load(std::string_view plugin_id, const PluginError& why) {
  // Shown as it is listed, so that a name with invisible characters can
  // be told from the one it looks like.
  const std::string text =
      "plugin `" + platform::escape_invisible(plugin_id) + "` cannot be loaded: " + why.message();
  return why.kind == PluginError::Kind::ManifestValidation ? PluginError::invalid_manifest(text)
                                                           : PluginError{why.kind, text, {}};
}

std::vector<PluginSummary> list_plugins(const PluginManagerConfig& config) {
  InstalledPlugins installed = discover_installed_plugins(config);
  std::vector<PluginSummary> summaries;
  summaries.reserve(installed.loaded.size() + installed.unloadable.size());
  for (PluginDefinition& definition : installed.loaded) {
    const bool enabled = is_plugin_enabled(config, definition);
    summaries.push_back(PluginSummary{std::move(definition.metadata), enabled, std::nullopt});
  }
  for (UnloadablePlugin& plugin : installed.unloadable) {
    summaries.push_back(PluginSummary{std::move(plugin.metadata), false, std::move(plugin.error)});
  }
  std::ranges::stable_sort(summaries, [](const PluginSummary& a, const PluginSummary& b) {
    const PluginMetadata& x = a.metadata;
    const PluginMetadata& y = b.metadata;
    const bool x_unknown = x.id.empty();
    const bool y_unknown = y.id.empty();
    return std::tie(x_unknown, x.id, x.root) < std::tie(y_unknown, y.id, y.root);
  });
  return summaries;
}

std::expected<PluginDefinition, PluginError> ensure_plugin_known(const PluginManagerConfig& config,
                                                                 std::string_view plugin_id) {
  for (DiscoveredPlugin& plugin : discover_plugins(config)) {
    if (plugin.definition.metadata.id == plugin_id) return std::move(plugin.definition);
  }
  // Looked for again only on this unhappy road; what is wrong was told
  // above.
  PluginManagerConfig quiet = config;
  quiet.warn = nullptr;
  for (const UnloadablePlugin& plugin : discover_installed_plugins(quiet).unloadable) {
    if (!plugin.metadata.id.empty() && plugin.metadata.id == plugin_id) {
      return std::unexpected(cannot_load(plugin_id, plugin.error));
    }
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
