#pragma once
// Finding every plugin afresh: the built-in one, the bundled ones (first
// synchronised into the install root), the installed ones (reconciled with
// the registry) and those in the configured external folders.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "plugins/error.h"
#include "plugins/manifest.h"
#include "plugins/plugin_tool.h"
#include "plugins/registry.h"

namespace velk::plugins {

struct PluginMetadata {
  std::string id;  // "{name}@{kind}"
  std::string name;
  std::string version;
  std::string description;
  // "builtin", the recorded source of a registered plugin, else the folder.
  std::string source;
  std::optional<std::filesystem::path> root;
  bool default_enabled = false;
  PluginKind kind = PluginKind::External;
};

struct PluginDefinition {
  PluginKind kind = PluginKind::External;
  PluginMetadata metadata;
  PluginHooks hooks;          // commands resolved against the root
  PluginLifecycle lifecycle;  // likewise
  std::vector<PluginTool> tools;
};

struct DiscoveredPlugin {
  PluginDefinition definition;
  bool enabled = false;
};

// A bundled or installed plugin that was found but cannot be loaded: its
// manifest does not load, its bundled copy cannot be made, or the registry
// that names it cannot be read.
struct UnloadablePlugin {
  // The id, name, version and description of its registry record or of its
  // bundled manifest; with neither, only the root (its folder) and the kind.
  PluginMetadata metadata;
  PluginError error;
};

// The bundled and installed plugins: those loaded, and those that cannot be
// (one entry per id, a loaded one first).
struct InstalledPlugins {
  std::vector<PluginDefinition> loaded;
  std::vector<UnloadablePlugin> unloadable;
};

// The folder whose "bundled" sub-folder is the default bundled root:
// plugins/ in the program's data folder; none when that folder is missing.
[[nodiscard]] std::optional<std::filesystem::path> plugin_data_dir();
[[nodiscard]] std::optional<std::filesystem::path> default_bundled_root();

// The settings' entry for the id, else the manifest's default for a
// built-in or bundled plugin, else false.
[[nodiscard]] bool is_plugin_enabled(const PluginManagerConfig& config,
                                     const PluginDefinition& definition);

// Discovery never fails as a whole: a plugin that cannot be loaded (a
// broken manifest, a copy that cannot be made, an unreadable folder or
// registry) is left out and told to `config.warn`, one line per plugin, and
// everything else goes on.

// Every plugin with its enabled flag, sorted by id.
[[nodiscard]] std::vector<DiscoveredPlugin> discover_plugins(const PluginManagerConfig& config);
// The definitions in discovery order.
[[nodiscard]] std::vector<PluginDefinition> build_plugin_registry(
    const PluginManagerConfig& config);
[[nodiscard]] std::vector<PluginDefinition> builtin_plugins();
// Copies new and changed bundled plugins into the install root and drops
// those no longer shipped (deleting their copies only inside the install
// root); the registry is changed under PluginStateLock. Returns the bundled
// plugins whose manifest does not load or whose copy cannot be made.
std::vector<UnloadablePlugin> sync_bundled_plugins(const PluginManagerConfig& config);
// Keys of bundled records not in `found_ids`, in key order.
[[nodiscard]] std::vector<std::string> stale_bundled_plugin_ids(
    const InstalledPluginRegistry& registry, const std::vector<std::string>& found_ids);
// The plugins of the install root and the registry; records whose folder
// has gone are dropped from the registry (the folders are left alone).
[[nodiscard]] InstalledPlugins discover_external_plugins(const PluginManagerConfig& config);
// sync_bundled_plugins, then discover_external_plugins: every bundled and
// installed plugin, loaded or not.
[[nodiscard]] InstalledPlugins discover_installed_plugins(const PluginManagerConfig& config);
// Folders directly under `root` that hold a manifest, sorted; none when
// `root` does not exist.
[[nodiscard]] std::expected<std::vector<std::filesystem::path>, PluginError> find_plugin_dirs(
    const std::filesystem::path& root);
[[nodiscard]] std::expected<PluginDefinition, PluginError> load_plugin_from_dir(
    const std::filesystem::path& dir, PluginKind kind, std::string source);
// "./x", "../x" and absolute commands joined onto the root; others as written.
[[nodiscard]] std::string resolve_plugin_command_path(const std::filesystem::path& root,
                                                      std::string_view command);
[[nodiscard]] std::vector<PluginTool> build_plugin_tools(
    const std::vector<PluginToolManifest>& tools, std::string_view plugin_id,
    std::string_view plugin_name, const std::filesystem::path& root);
[[nodiscard]] PluginTool new_plugin_tool(std::string_view plugin_id, std::string_view plugin_name,
                                         PluginToolDefinition definition, std::string command,
                                         std::vector<std::string> args,
                                         runtime::PermissionMode required_permission,
                                         std::optional<std::filesystem::path> root);

// The hook, lifecycle and tool commands of a plugin with a root, checked
// again: a path-like command whose file has gone fails with InvalidManifest.
[[nodiscard]] std::expected<void, PluginError> validate_plugin_command_paths(
    const PluginDefinition& definition);

// Why the tools of `definition` cannot join `loaded` (the tools of the
// plugins taken before it): a command path that has gone, a tool named like
// a built-in tool, or a tool name another plugin has taken.
[[nodiscard]] std::expected<void, PluginError> check_plugin_tools(
    const PluginDefinition& definition, const std::vector<PluginTool>& loaded,
    const PluginManagerConfig& config);

// The tools of the enabled plugins, by id. An enabled plugin whose tools
// cannot be taken (see check_plugin_tools) is left out whole and told to
// `config.warn`; the plugin taken first keeps a name two plugins define.
[[nodiscard]] std::vector<PluginTool> aggregate_plugin_tools(
    const std::vector<DiscoveredPlugin>& plugins, const PluginManagerConfig& config);
[[nodiscard]] std::vector<PluginTool> load_plugin_tools(const PluginManagerConfig& config);

// Whether `definition`, enabled beside the plugins enabled now (but one of
// its own id, which it would replace), would be loaded: the error of
// check_plugin_tools otherwise. Install and enable refuse what would not be.
[[nodiscard]] std::expected<void, PluginError> check_plugin_would_load(
    const PluginDefinition& definition, const PluginManagerConfig& config);

}  // namespace velk::plugins
