#pragma once
// What the /plugins command asks of the plugin system beside install,
// update and uninstall: the list of installed plugins, and enabling or
// disabling one by id. The caller's configuration is updated in place.

#include <expected>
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
};

// The bundled and installed plugins, sorted by id (after the bundled sync
// and the registry reconciliation); one that cannot be loaded is left out
// and told to `config.warn`.
[[nodiscard]] std::vector<PluginSummary> list_plugins(const PluginManagerConfig& config);
// NotFound "plugin `{}` is not installed or discoverable".
[[nodiscard]] PluginError not_discoverable(std::string_view plugin_id);
// The plugin discovery knows by the id; NotFound "plugin `{}` is not
// installed or discoverable" otherwise.
[[nodiscard]] std::expected<PluginDefinition, PluginError> ensure_plugin_known(
    const PluginManagerConfig& config, std::string_view plugin_id);
// Enabling refuses a plugin that would not be loaded beside the plugins
// enabled now (see check_plugin_would_load), writing nothing.
[[nodiscard]] std::expected<void, PluginError> enable_plugin(PluginManagerConfig& config,
                                                             std::string_view plugin_id);
[[nodiscard]] std::expected<void, PluginError> disable_plugin(PluginManagerConfig& config,
                                                              std::string_view plugin_id);

}  // namespace velk::plugins
