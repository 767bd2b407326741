#pragma once
// Whether a plugin is enabled lives under "enabledPlugins" in the user
// settings file; every other key of that file is kept.

#include <expected>
#include <filesystem>
#include <optional>
#include <string_view>

#include "plugins/error.h"

namespace velk::plugins {

// Sets the id's entry to `change`, or removes it when `change` is empty,
// in <config home>/settings.json, rewriting the file in pretty form with
// sorted keys.
[[nodiscard]] std::expected<void, PluginError> set_plugin_enabled(
    const std::filesystem::path& config_home, std::string_view plugin_id,
    std::optional<bool> change);

}  // namespace velk::plugins
