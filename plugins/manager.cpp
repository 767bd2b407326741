/*
 * Lists discovered plugins, finds one by id, and switches whether it is enabled. list_plugins
 * merges the loadable and unloadable plugins that discovery reports into one sorted list of
 * summaries. ensure_plugin_known matches the canonical form of the typed name against discovery;
 * when nothing loadable matches, it runs a second, silent discovery to explain why the plugin
 * cannot load. set_enabled builds on that lookup, takes the state lock, writes the flag under
 * config_home, and only then mirrors it into the caller's config.
 */
#include "plugins/manager.h"

#include <algorithm>
#include <string>
#include <tuple>
#include <utility>

#include "plugins/enabled_state.h"
#include "plugins/name.h"

namespace velk::plugins {

namespace {

// Because ensure_plugin_known fails for a plugin that cannot load, such a plugin can be neither
// enabled nor disabled here. The order is lookup, load check (enabling only), lock, file write,
// then the in-memory map.
std::expected<void, PluginError> set_enabled(PluginManagerConfig& config,
                                             std::string_view plugin_id, bool enabled) {
  auto known = ensure_plugin_known(config, plugin_id);
  if (!known) return std::unexpected(std::move(known.error()));
  // A plugin that would be left out at the next start is not turned on.
  if (enabled) {
    if (auto loads = check_plugin_would_load(*known, config); !loads) return loads;
  }
  // Under the id discovery gives it, however the name was typed.
  const std::string& id = known->metadata.id;
  // The lock stays in scope until return, so it covers both the file write and the map update.
  auto lock = PluginStateLock::acquire(config);
  if (!lock) return std::unexpected(std::move(lock.error()));
  if (auto set = set_plugin_enabled(config.config_home, id, enabled); !set) return set;
  // Reached only after the write succeeded, so a failed write leaves `config.enabled_plugins` as
  // it was.
  config.enabled_plugins.insert_or_assign(id, enabled);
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
      "plugin `" + shown_plugin_id(plugin_id) + "` cannot be loaded: " + why.message();
  // A validation failure becomes an invalid-manifest error carrying the new text; any other kind
  // keeps its kind and gets the new text.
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
  // Empty ids sort last, because false orders before true; ties fall to id, then root. For ids
  // "b", "" and "a" the order is "a", "b", "". The sort is stable, so equal keys keep the
  // loaded-before-unloadable order.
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
  // Loaded ids are compared with this canonical form as they stand, while unloadable ids below are
  // made canonical first.
  const std::string id = canonical_plugin_name(plugin_id);
  for (DiscoveredPlugin& plugin : discover_plugins(config)) {
    if (plugin.definition.metadata.id == id) return std::move(plugin.definition);
  }
  // Looked for again only on this unhappy road; what is wrong was told
  // above.
  PluginManagerConfig quiet = config;
  quiet.warn = nullptr;
  for (const UnloadablePlugin& plugin : discover_installed_plugins(quiet).unloadable) {
    // A plugin known only by its folder has an empty id and cannot match a typed name.
    if (!plugin.metadata.id.empty() && canonical_plugin_name(plugin.metadata.id) == id) {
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
