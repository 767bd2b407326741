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
// and the registry reconciliation).
[[nodiscard]] std::expected<std::vector<PluginSummary>, PluginError> list_plugins(
    const PluginManagerConfig& config);
// NotFound "plugin `{}` is not installed or discoverable" unless discovery
// knows the id.
[[nodiscard]] std::expected<void, PluginError> ensure_plugin_known(
    const PluginManagerConfig& config, std::string_view plugin_id);
[[nodiscard]] std::expected<void, PluginError> enable_plugin(PluginManagerConfig& config,
                                                             std::string_view plugin_id);
[[nodiscard]] std::expected<void, PluginError> disable_plugin(PluginManagerConfig& config,
                                                              std::string_view plugin_id);

}  // namespace velk::plugins
