#pragma once
// What the /plugins command asks of the plugin system beside install,
// update and uninstall: the list of installed plugins, and enabling or
// disabling one by id. The caller's configuration is updated in place.

#include <expected>
#include <optional>
#include <string_view>
#include <vector>

#include "plugins/discovery.h"
#include "plugins/error.h"
#include "plugins/install.h"
#include "plugins/registry.h"

namespace velk::plugins {

struct PluginSummary {
  PluginMetadata metadata;
  bool enabled = false;
  // Why the plugin cannot be loaded (it is then not enabled); see
  // UnloadablePlugin for what its metadata holds.
  std::optional<PluginError> load_error;
};

// The bundled and installed plugins, those that cannot be loaded among them
// (also told to `config.warn`), sorted by id after the bundled sync and the
// registry reconciliation; those known only by their folder come last.
[[nodiscard]] std::vector<PluginSummary> list_plugins(const PluginManagerConfig& config);
// "plugin `{id}` cannot be loaded: {why}", for an operation on a plugin
// that cannot be loaded.
[[nodiscard]] PluginError cannot_load(std::string_view plugin_id, const PluginError& why);
// NotFound "plugin `{}` is not installed or discoverable".
[[nodiscard]] PluginError not_discoverable(std::string_view plugin_id);
// The plugin discovery knows by the id; for one found that cannot be
// loaded, its cannot_load error; NotFound "plugin `{}` is not installed or
// discoverable" otherwise.
[[nodiscard]] std::expected<PluginDefinition, PluginError> ensure_plugin_known(
    const PluginManagerConfig& config, std::string_view plugin_id);
// Enabling refuses a plugin that would not be loaded beside the plugins
// enabled now (see check_plugin_would_load), writing nothing.
[[nodiscard]] std::expected<void, PluginError> enable_plugin(PluginManagerConfig& config,
                                                             std::string_view plugin_id);
[[nodiscard]] std::expected<void, PluginError> disable_plugin(PluginManagerConfig& config,
                                                              std::string_view plugin_id);

}  // namespace velk::plugins
