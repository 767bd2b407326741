/*
 * Gathers plugins from the built-in list, a bundled folder, the install root and the configured
 * external folders, then turns the enabled ones into one tool list. sync_bundled_plugins copies
 * bundled folders into the install root and records them. discover_external_plugins then loads
 * each plugin folder there, pairing it with its registry record by install path.
 * build_plugin_registry adds built-ins and external folders, and discover_plugins marks each
 * plugin enabled or not and sorts by id. Every registry write goes through update_registry, which
 * takes the lock and reloads, so scans made without the lock are checked again before anything is
 * saved.
 */
#include "plugins/discovery.h"

#include <algorithm>
#include <functional>
#include <iterator>
#include <map>
#include <set>
#include <system_error>
#include <utility>

#include "platform/data_dir.h"
#include "platform/path.h"
#include "platform/text.h"
#include "platform/utf8.h"
#include "plugins/install.h"
#include "plugins/name.h"

namespace velk::plugins {
namespace fs = std::filesystem;

namespace {

bool is_dir(const fs::path& path) {
  std::error_code ec;
  return fs::is_directory(path, ec);
}

// Keeps `definition` unless a kept one has its id.
bool keep_unique(std::vector<PluginDefinition>& kept, PluginDefinition definition,
                 const std::vector<PluginDefinition>* also = nullptr) {
  // The first definition with an id wins. `also` lets a second list block ids without receiving
  // the definition.
  auto same = [&](const PluginDefinition& d) { return d.metadata.id == definition.metadata.id; };
  if (std::ranges::any_of(kept, same)) return false;
  if (also != nullptr && std::ranges::any_of(*also, same)) return false;
  kept.push_back(std::move(definition));
  return true;
}

}  // namespace

bool is_plugin_enabled(const PluginManagerConfig& config, const PluginDefinition& definition) {
  const std::string& id = definition.metadata.id;
  // An exact match on the id decides first. Only without one are stored keys compared in their
  // canonical form.
  const auto found = config.enabled_plugins.find(id);
  if (found != config.enabled_plugins.end()) return found->second;
  // An older velk kept the id as the manifest wrote it ("cafe\u0301").
  for (const auto& [key, enabled] : config.enabled_plugins) {
    // The first key in map order whose canonical form equals the id decides, even when several
    // keys canonicalise to it.
    if (canonical_plugin_name(key) == id) return enabled;
  }
  // Only shipped plugins may turn themselves on.
  return definition.kind != PluginKind::External && definition.metadata.default_enabled;
}

std::optional<fs::path> plugin_data_dir() {
  const std::optional<fs::path>& data = platform::program_data_dir();
  if (!data) return std::nullopt;
  return *data / "plugins";
}

std::optional<fs::path> default_bundled_root() {
  std::optional<fs::path> dir = plugin_data_dir();
  // Bundled plugins live in <data>/plugins/bundled. The result is nullopt when no data folder is
  // known.
  if (dir) *dir /= "bundled";
  return dir;
}

std::string resolve_plugin_command_path(const fs::path& root, std::string_view command) {
  // "./run.sh" under root /p becomes "/p/./run.sh". An absolute command replaces the root when
  // joined, so it stays as written. A bare name such as "python" is returned unchanged.
  if (command.starts_with("./") || command.starts_with("../") || fs::path(command).is_absolute()) {
    return (root / fs::path(command)).string();
  }
  return std::string(command);
}

PluginTool new_plugin_tool(std::string_view plugin_id, std::string_view plugin_name,
                           PluginToolDefinition definition, std::string command,
                           std::vector<std::string> args,
                           runtime::PermissionMode required_permission,
                           std::optional<fs::path> root) {
  return PluginTool{std::string(plugin_id), std::string(plugin_name), std::move(definition),
                    std::move(command),     std::move(args),          required_permission,
                    std::move(root)};
}

std::vector<PluginTool> build_plugin_tools(const std::vector<PluginToolManifest>& tools,
                                           std::string_view plugin_id, std::string_view plugin_name,
                                           const fs::path& root) {
  std::vector<PluginTool> out;
  out.reserve(tools.size());
  for (const PluginToolManifest& tool : tools) {
    // Each tool carries its plugin's id, name and root, and its command is resolved against that
    // root.
    out.push_back(
        new_plugin_tool(plugin_id, plugin_name,
                        PluginToolDefinition{tool.name, tool.description, tool.input_schema},
                        resolve_plugin_command_path(root, tool.command), tool.args,
                        tool.required_permission, root));
  }
  return out;
}

std::expected<PluginDefinition, PluginError> load_plugin_from_dir(const fs::path& dir,
                                                                  PluginKind kind,
                                                                  std::string source) {
  // A manifest error is passed on unchanged.
  auto manifest = load_plugin_manifest(dir);
  if (!manifest) return std::unexpected(std::move(manifest.error()));
  PluginDefinition definition;
  definition.kind = kind;
  PluginMetadata& m = definition.metadata;
  // The id comes from the name and the kind, while `name` keeps the manifest's own text.
  m.id = plugin_id_of(manifest->name, kind);
  m.name = manifest->name;
  m.version = manifest->version;
  m.description = manifest->description;
  m.source = std::move(source);
  m.root = dir;
  m.default_enabled = manifest->default_enabled;
  m.kind = kind;
  // Hook and lifecycle commands are resolved against the plugin folder the same way as tool
  // commands.
  auto resolve_all = [&](const std::vector<std::string>& commands) {
    std::vector<std::string> out;
    out.reserve(commands.size());
    for (const std::string& command : commands)
      out.push_back(resolve_plugin_command_path(dir, command));
    return out;
  };
  definition.hooks = {resolve_all(manifest->hooks.pre_tool_use),
                      resolve_all(manifest->hooks.post_tool_use)};
  definition.lifecycle = {resolve_all(manifest->lifecycle.init),
                          resolve_all(manifest->lifecycle.shutdown)};
  definition.tools = build_plugin_tools(manifest->tools, m.id, m.name, dir);
  return definition;
}

std::expected<std::vector<fs::path>, PluginError> find_plugin_dirs(const fs::path& root) {
  std::vector<fs::path> dirs;
  std::error_code ec;
  // A missing root is not an error: it simply yields no folders.
  fs::directory_iterator it(root, ec);
  if (ec == std::errc::no_such_file_or_directory) return dirs;
  // Failing to open the folder, or failing part way through the listing (checked after the loop),
  // becomes an I/O error for the root.
  if (ec) return std::unexpected(io_error(root, ec));
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    const fs::path path = it->path();
    // Only subfolders that hold a manifest count as plugin folders.
    if (is_dir(path) && find_plugin_manifest(path)) dirs.push_back(path);
  }
  if (ec) return std::unexpected(io_error(root, ec));
  // Sorting by path makes the order independent of how the system lists the folder.
  std::ranges::sort(dirs);
  return dirs;
}

std::vector<PluginDefinition> builtin_plugins() {
  // A single built-in definition, off by default, with no tools, hooks or root.
  PluginDefinition definition;
  definition.kind = PluginKind::Builtin;
  PluginMetadata& m = definition.metadata;
  m.name = "example-builtin";
  m.id = plugin_id_of(m.name, PluginKind::Builtin);
  m.version = "0.1.0";
  m.description = "Example built-in plugin scaffold for the velk plugin system.";
  m.source = "builtin";
  m.default_enabled = false;
  m.kind = PluginKind::Builtin;
  return {std::move(definition)};
}

std::vector<std::string> stale_bundled_plugin_ids(const InstalledPluginRegistry& registry,
                                                  const std::vector<std::string>& found_ids) {
  std::vector<std::string> stale;
  for (const auto& [id, record] : registry.plugins) {
    // Only bundled records are candidates. Records of other kinds are never reported here.
    if (record.kind == PluginKind::Bundled && std::ranges::find(found_ids, id) == found_ids.end()) {
      stale.push_back(id);
    }
  }
  return stale;
}

namespace {

// A bundled plugin whose copy or record is not what the bundled root holds.
struct BundledChange {
  fs::path dir;
  std::string id;
  PluginManifest manifest;
};

// Whether the record of `change` and its copy at `install_dir` are current.
bool bundled_copy_current(const InstalledPluginRegistry& registry, const BundledChange& change,
                          const fs::path& install_dir) {
  const auto existing = registry.plugins.find(change.id);
  if (existing == registry.plugins.end()) return false;
  const InstalledPluginRecord& r = existing->second;
  // Any difference in kind, version, name, description or install path, a missing folder or a copy
  // whose manifest no longer loads makes the copy out of date.
  return r.kind == PluginKind::Bundled && r.version == change.manifest.version &&
         r.name == change.manifest.name && r.description == change.manifest.description &&
         fs::path(r.install_path) == install_dir && is_dir(install_dir) &&
         load_plugin_manifest(install_dir).has_value();
}

// A registry that cannot be read leaves every installed plugin out: going
// on without it could only drop or misname them. Its error names the file.
std::expected<InstalledPluginRegistry, PluginError> registry_or_warn(
    const PluginManagerConfig& config) {
  auto registry = load_plugin_registry(config);
  if (registry) return registry;
  PluginError& error = registry.error();
  // A JSON error is given the registry's path so that the warning names the file.
  if (error.kind == PluginError::Kind::Json) {
    error.text = platform::path_display(plugin_registry_path(config)) + ": " + error.text;
  }
  warn(config, "installed plugins left out: " + error.message());
  return registry;
}

void registry_not_updated(const PluginManagerConfig& config, const PluginError& error) {
  warn(config, "plugin registry not updated: " + error.message());
}

// Ids come from registry records, which an older velk may have written
// with names now refused: shown so that they can be told apart and typed.
std::string quoted_id(std::string_view id) { return "`" + shown_plugin_id(id) + "`"; }

void left_out(const PluginManagerConfig& config, std::string_view plugin,
              const PluginError& error) {
  warn(config, "plugin " + std::string(plugin) + " left out: " + error.message());
}

// A plugin known only by its folder.
UnloadablePlugin unloadable_at(const fs::path& dir, PluginKind kind, PluginError error) {
  // The id stays empty. discover_installed_plugins never merges entries with an empty id, so each
  // folder known only by its path stays listed.
  UnloadablePlugin plugin{{}, std::move(error)};
  plugin.metadata.source = platform::path_display(dir);
  plugin.metadata.root = dir;
  plugin.metadata.kind = kind;
  return plugin;
}

UnloadablePlugin unloadable_record(const std::string& id, const InstalledPluginRecord& record,
                                   const fs::path& dir, PluginError error) {
  // A plugin that cannot load is recorded as not enabled by default.
  return UnloadablePlugin{PluginMetadata{id, record.name, record.version, record.description,
                                         record.source.text(), dir, false, record.kind},
                          std::move(error)};
}

// Applies `change` to the registry as it is now, under the lock, and
// saves it when `change` says it changed something.
void update_registry(const PluginManagerConfig& config,
                     const std::function<bool(InstalledPluginRegistry&)>& change) {
  auto lock = PluginStateLock::acquire(config);
  // The lock is taken before the registry is read again, so records written by another process
  // since the unlocked scan are kept. A change that reports nothing done saves nothing.
  if (!lock) return registry_not_updated(config, lock.error());
  auto registry = load_plugin_registry(config);
  if (!registry) return registry_not_updated(config, registry.error());
  if (!change(*registry)) return;
  if (auto saved = save_plugin_registry(config, *registry); !saved) {
    registry_not_updated(config, saved.error());
  }
}

}  // namespace

std::vector<UnloadablePlugin> sync_bundled_plugins(const PluginManagerConfig& config) {
  const std::optional<fs::path> bundled_root =
      config.bundled_root ? config.bundled_root : default_bundled_root();
  if (!bundled_root) {
    // Not knowing what is shipped, nothing installed from it is dropped.
    std::vector<std::string> places;
    for (const fs::path& dir : platform::program_data_dir_candidates()) {
      places.push_back(platform::path_display(dir));
    }
    warn(config, "bundled plugins left out: velk's data folder was not found at " +
                     platform::join(places, " or "));
    return {};
  }
  // When the bundled root cannot be listed, nothing is synced and no record is dropped.
  auto dirs = find_plugin_dirs(*bundled_root);
  if (!dirs) {
    warn(config, "bundled plugins left out: " + dirs.error().message());
    return {};
  }
  // When the registry cannot be read, nothing is synced.
  auto registry = registry_or_warn(config);
  if (!registry) return {};
  const fs::path install_root = plugin_install_root(config);

  // Looked at without the lock: with nothing to change, nothing is written.
  std::vector<UnloadablePlugin> unloadable;
  std::vector<BundledChange> changes;
  std::vector<std::string> found_ids;
  // Set to false once any bundled manifest fails to load. That disables the removal of stale
  // records below.
  bool all_loaded = true;
  for (const fs::path& dir : *dirs) {
    auto manifest = load_plugin_manifest(dir);
    if (!manifest) {
      left_out(config, "at " + platform::path_display(dir), manifest.error());
      unloadable.push_back(unloadable_at(dir, PluginKind::Bundled, std::move(manifest.error())));
      all_loaded = false;
      continue;
    }
    BundledChange change{dir, plugin_id_of(manifest->name, PluginKind::Bundled),
                         std::move(*manifest)};
    found_ids.push_back(change.id);
    // Compared against the registry read without the lock. Only out-of-date plugins become
    // changes, so a fully current tree returns before any lock is taken.
    if (!bundled_copy_current(*registry, change,
                              install_root / plugin_install_dir_name(change.id))) {
      changes.push_back(std::move(change));
    }
  }
  // With a bundled manifest unreadable, its id is unknown: none is stale.
  const bool any_stale = all_loaded && !stale_bundled_plugin_ids(*registry, found_ids).empty();
  if (changes.empty() && !any_stale) return unloadable;

  update_registry(config, [&](InstalledPluginRegistry& fresh) {
    bool changed = false;
    for (const BundledChange& change : changes) {
      const fs::path install_dir = install_root / plugin_install_dir_name(change.id);
      // Another velk may have done it meanwhile.
      if (bundled_copy_current(fresh, change, install_dir)) continue;
      // When the copy cannot be placed, the record is left alone, so an older copy keeps being
      // used. The new version is reported as unloadable, with the bundled folder as its source.
      if (auto placed = replace_installed_copy(install_root, change.dir, install_dir); !placed) {
        warn(config,
             "plugin " + quoted_id(change.id) + " not updated: " + placed.error().message());
        const PluginManifest& m = change.manifest;
        unloadable.push_back(
            UnloadablePlugin{PluginMetadata{change.id, m.name, m.version, m.description,
                                            platform::path_display(change.dir), change.dir,
                                            m.default_enabled, PluginKind::Bundled},
                             std::move(placed.error())});
        continue;
      }
      const std::uint64_t now = unix_time_ms();
      const auto existing = fresh.plugins.find(change.id);
      // A replaced copy keeps its first install time and gets `now` as its update time. On a first
      // install both times are `now`.
      const std::uint64_t installed_at =
          existing != fresh.plugins.end() ? existing->second.installed_at_unix_ms : now;
      fresh.plugins.insert_or_assign(
          change.id, InstalledPluginRecord{
                         PluginKind::Bundled, change.id, change.manifest.name,
                         change.manifest.version, change.manifest.description, install_dir.string(),
                         PluginInstallSource::local(change.dir.string()), installed_at, now});
      changed = true;
    }
    // When some manifest could not be read, stale records are left alone, as in the unlocked
    // check.
    if (!all_loaded) return changed;
    // Stale ids are worked out again from the freshly loaded registry.
    for (const std::string& id : stale_bundled_plugin_ids(fresh, found_ids)) {
      const fs::path path(fresh.plugins.at(id).install_path);
      // A record pointing outside the install root (the root was moved in
      // the settings, or the file was edited) is only dropped: nothing
      // outside the root is ever deleted.
      if (lies_inside_install_root(install_root, path)) {
        // When the folder cannot be removed, its record is kept, so a later sync tries again.
        if (auto removed = remove_installed_copy(install_root, path); !removed) {
          warn(config, "plugin " + quoted_id(id) + " not removed: " + removed.error().message());
          continue;
        }
      }
      fresh.plugins.erase(id);
      changed = true;
    }
    return changed;
  });
  return unloadable;
}

InstalledPlugins discover_external_plugins(const PluginManagerConfig& config) {
  const fs::path install_root = plugin_install_root(config);
  // The folders are listed before the registry is checked, so a registry error can still list each
  // installed folder.
  auto dirs = find_plugin_dirs(install_root);
  auto registry = registry_or_warn(config);
  if (!registry) {
    // Each installed folder is still shown, with the reason it is left out.
    InstalledPlugins found;
    // If the folders also could not be listed, the result is empty.
    for (const fs::path& dir : dirs.value_or(std::vector<fs::path>{})) {
      found.unloadable.push_back(unloadable_at(dir, PluginKind::External, registry.error()));
    }
    return found;
  }
  if (!dirs) {
    warn(config, "installed plugins left out: " + dirs.error().message());
    return {};
  }

  std::vector<UnloadablePlugin> unloadable;
  std::vector<PluginDefinition> kept;
  // Folders loaded, or tried and left out, so that no record loads them again.
  std::vector<fs::path> seen_dirs;
  for (const fs::path& dir : *dirs) {
    // A folder takes its kind and source from a record whose install path equals it exactly.
    // Without one it is treated as external, with its shown path as the source.
    PluginKind kind = PluginKind::External;
    std::string source = platform::path_display(dir);
    const std::pair<const std::string, InstalledPluginRecord>* recorded = nullptr;
    for (const auto& entry : registry->plugins) {
      if (fs::path(entry.second.install_path) == dir) {
        kind = entry.second.kind;
        source = entry.second.source.text();
        recorded = &entry;
        break;
      }
    }
    auto definition = load_plugin_from_dir(dir, kind, std::move(source));
    if (!definition) {
      if (recorded) {
        left_out(config, quoted_id(recorded->first), definition.error());
        unloadable.push_back(unloadable_record(recorded->first, recorded->second, dir,
                                               std::move(definition.error())));
      } else {
        left_out(config, "at " + platform::path_display(dir), definition.error());
        unloadable.push_back(unloadable_at(dir, kind, std::move(definition.error())));
      }
      // A folder that failed is marked as seen, so the record loop below does not try it again.
      seen_dirs.push_back(dir);
    } else if (keep_unique(kept, std::move(*definition))) {
      seen_dirs.push_back(dir);
    }
  }

  std::vector<std::string> stale;
  // Records whose folder the scan did not reach, such as copies outside the install root, are
  // loaded from their recorded path. Those with no folder or no manifest become stale.
  for (const auto& [id, record] : registry->plugins) {
    const fs::path path(record.install_path);
    if (std::ranges::find(seen_dirs, path) != seen_dirs.end()) continue;
    if (is_dir(path) && find_plugin_manifest(path)) {
      auto definition = load_plugin_from_dir(path, record.kind, record.source.text());
      if (!definition) {
        left_out(config, quoted_id(id), definition.error());
        unloadable.push_back(unloadable_record(id, record, path, std::move(definition.error())));
        seen_dirs.push_back(path);
      } else if (keep_unique(kept, std::move(*definition))) {
        seen_dirs.push_back(path);
      }
    } else {
      stale.push_back(id);
    }
  }
  if (!stale.empty()) {
    update_registry(config, [&](InstalledPluginRegistry& fresh) {
      bool changed = false;
      for (const std::string& id : stale) {
        const auto found = fresh.plugins.find(id);
        // Still dead now that the registry is ours: an install meanwhile
        // may have brought it back.
        if (found == fresh.plugins.end()) continue;
        const fs::path path(found->second.install_path);
        // A record whose folder or manifest has come back since the scan is kept.
        if (is_dir(path) && find_plugin_manifest(path)) continue;
        fresh.plugins.erase(found);
        changed = true;
      }
      return changed;
    });
  }
  return InstalledPlugins{std::move(kept), std::move(unloadable)};
}

InstalledPlugins discover_installed_plugins(const PluginManagerConfig& config) {
  // Bundled plugins are synced first, so the copies just placed in the install root are found by
  // the external scan.
  std::vector<UnloadablePlugin> bundled = sync_bundled_plugins(config);
  InstalledPlugins found = discover_external_plugins(config);
  std::ranges::move(bundled, std::back_inserter(found.unloadable));
  // A plugin loaded under an id is not also shown as one that cannot be
  // (a bundled update that could not be copied leaves the old copy in use).
  std::set<std::string, std::less<>> ids;
  for (const PluginDefinition& definition : found.loaded) ids.insert(definition.metadata.id);
  // An unloadable entry is dropped when its id is loaded or was already listed. Entries with an
  // empty id are always kept.
  std::erase_if(found.unloadable, [&](const UnloadablePlugin& plugin) {
    const std::string& id = plugin.metadata.id;
    return !id.empty() && !ids.insert(id).second;
  });
  return found;
}

std::vector<PluginDefinition> build_plugin_registry(const PluginManagerConfig& config) {
  // The order is built-ins, then installed plugins, then external folders. A plugin from an
  // external folder whose id is already present is dropped without a warning.
  std::vector<PluginDefinition> definitions = builtin_plugins();
  for (PluginDefinition& definition : discover_installed_plugins(config).loaded) {
    definitions.push_back(std::move(definition));
  }

  std::vector<PluginDefinition> from_dirs;
  for (const fs::path& external : config.external_dirs) {
    auto dirs = find_plugin_dirs(external);
    if (!dirs) {
      warn(config, "plugins in " + platform::path_display(external) +
                       " left out: " + dirs.error().message());
      continue;
    }
    for (const fs::path& dir : *dirs) {
      auto definition =
          load_plugin_from_dir(dir, PluginKind::External, platform::path_display(dir));
      if (!definition) {
        left_out(config, "at " + platform::path_display(dir), definition.error());
        continue;
      }
      keep_unique(from_dirs, std::move(*definition), &definitions);
    }
  }
  for (PluginDefinition& definition : from_dirs) definitions.push_back(std::move(definition));
  return definitions;
}

std::vector<DiscoveredPlugin> discover_plugins(const PluginManagerConfig& config) {
  std::vector<PluginDefinition> definitions = build_plugin_registry(config);
  std::vector<DiscoveredPlugin> plugins;
  plugins.reserve(definitions.size());
  for (PluginDefinition& definition : definitions) {
    const bool enabled = is_plugin_enabled(config, definition);
    plugins.push_back(DiscoveredPlugin{std::move(definition), enabled});
  }
  // The sort is stable, so plugins with equal ids keep their build order, and the tool checks
  // later go in id order.
  std::ranges::stable_sort(plugins, [](const DiscoveredPlugin& a, const DiscoveredPlugin& b) {
    return a.definition.metadata.id < b.definition.metadata.id;
  });
  return plugins;
}

std::expected<void, PluginError> validate_plugin_command_paths(const PluginDefinition& definition) {
  // A definition without a root, such as the built-in one, has no command paths to check.
  if (!definition.metadata.root) return {};
  const fs::path& root = *definition.metadata.root;
  // Hooks are checked first, then lifecycle commands, then tools. The first failure is returned.
  const std::pair<const std::vector<std::string>*, std::string_view> lists[] = {
      {&definition.hooks.pre_tool_use, "hook"},
      {&definition.hooks.post_tool_use, "hook"},
      {&definition.lifecycle.init, "lifecycle command"},
      {&definition.lifecycle.shutdown, "lifecycle command"},
  };
  for (const auto& [commands, kind] : lists) {
    for (const std::string& command : *commands) {
      if (auto checked = check_plugin_command_path(root, command, kind); !checked) return checked;
    }
  }
  for (const PluginTool& tool : definition.tools) {
    if (auto checked = check_plugin_command_path(root, tool.command, "tool"); !checked) {
      return checked;
    }
  }
  return {};
}

std::expected<void, PluginError> check_plugin_tools(const PluginDefinition& definition,
                                                    const std::vector<PluginTool>& loaded,
                                                    const PluginManagerConfig& config) {
  // Built-in plugins skip the command path check, but their tool names are still checked.
  if (definition.kind != PluginKind::Builtin) {
    if (auto checked = validate_plugin_command_paths(definition); !checked) return checked;
  }
  for (const PluginTool& tool : definition.tools) {
    const std::string& name = tool.definition.name;
    // The built-in name check only runs when the config supplies a checker.
    if (config.is_builtin_tool_name && config.is_builtin_tool_name(name)) {
      return std::unexpected(PluginError::invalid_manifest(
          "plugin tool `" + name + "` conflicts with a built-in tool name"));
    }
    // Only tools already admitted are compared, so the later plugin in id order loses. If "a" and
    // "b" define the same tool, "b" is left out.
    const auto owner = std::ranges::find_if(
        loaded, [&](const PluginTool& taken) { return taken.definition.name == name; });
    if (owner != loaded.end()) {
      return std::unexpected(PluginError::invalid_manifest(
          "plugin tool `" + name + "` is defined by both `" + owner->plugin_id + "` and `" +
          definition.metadata.id + "`"));
    }
  }
  return {};
}

std::vector<PluginTool> aggregate_plugin_tools(const std::vector<DiscoveredPlugin>& plugins,
                                               const PluginManagerConfig& config) {
  std::vector<PluginTool> tools;
  for (const DiscoveredPlugin& plugin : plugins) {
    // A disabled plugin contributes no tools and blocks no names.
    if (!plugin.enabled) continue;
    const PluginDefinition& definition = plugin.definition;
    if (auto checked = check_plugin_tools(definition, tools, config); !checked) {
      left_out(config, quoted_id(definition.metadata.id), checked.error());
      continue;
    }
    tools.insert(tools.end(), definition.tools.begin(), definition.tools.end());
  }
  return tools;
}

std::vector<PluginTool> load_plugin_tools(const PluginManagerConfig& config) {
  return aggregate_plugin_tools(discover_plugins(config), config);
}

std::expected<void, PluginError> check_plugin_would_load(const PluginDefinition& definition,
                                                         const PluginManagerConfig& config) {
  // What is wrong with the others was told when they were loaded.
  PluginManagerConfig quiet = config;
  // The copy only silences warnings during rediscovery. The final check uses the caller's config.
  quiet.warn = nullptr;
  std::vector<DiscoveredPlugin> others = discover_plugins(quiet);
  // The plugin's own discovered copy is removed, so its tools do not clash with themselves.
  std::erase_if(others, [&](const DiscoveredPlugin& plugin) {
    return plugin.definition.metadata.id == definition.metadata.id;
  });
  // The plugin is checked against the tools that every other enabled plugin would contribute.
  return check_plugin_tools(definition, aggregate_plugin_tools(others, quiet), config);
}

}  // namespace velk::plugins
