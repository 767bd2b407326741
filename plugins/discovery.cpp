#include "plugins/discovery.h"

#include <algorithm>
#include <map>
#include <set>
#include <system_error>
#include <utility>

#include "platform/data_dir.h"
#include "platform/path.h"
#include "plugins/install.h"

namespace velk::plugins {
namespace fs = std::filesystem;

namespace {

std::string plugin_id(std::string_view name, PluginKind kind) {
  return std::string(name) + "@" + std::string(plugin_kind_word(kind));
}

bool is_dir(const fs::path& path) {
  std::error_code ec;
  return fs::is_directory(path, ec);
}

// Keeps `definition` unless a kept one has its id.
bool keep_unique(std::vector<PluginDefinition>& kept, PluginDefinition definition,
                 const std::vector<PluginDefinition>* also = nullptr) {
  auto same = [&](const PluginDefinition& d) { return d.metadata.id == definition.metadata.id; };
  if (std::ranges::any_of(kept, same)) return false;
  if (also != nullptr && std::ranges::any_of(*also, same)) return false;
  kept.push_back(std::move(definition));
  return true;
}

}  // namespace

bool is_plugin_enabled(const PluginManagerConfig& config, const PluginDefinition& definition) {
  const auto found = config.enabled_plugins.find(definition.metadata.id);
  if (found != config.enabled_plugins.end()) return found->second;
  // Only shipped plugins may turn themselves on.
  return definition.kind != PluginKind::External && definition.metadata.default_enabled;
}

fs::path plugin_data_dir() { return platform::program_data_dir() / "plugins"; }
fs::path default_bundled_root() { return plugin_data_dir() / "bundled"; }

std::string resolve_plugin_command_path(const fs::path& root, std::string_view command) {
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
  auto manifest = load_plugin_manifest(dir);
  if (!manifest) return std::unexpected(std::move(manifest.error()));
  PluginDefinition definition;
  definition.kind = kind;
  PluginMetadata& m = definition.metadata;
  m.id = plugin_id(manifest->name, kind);
  m.name = manifest->name;
  m.version = manifest->version;
  m.description = manifest->description;
  m.source = std::move(source);
  m.root = dir;
  m.default_enabled = manifest->default_enabled;
  m.kind = kind;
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
  fs::directory_iterator it(root, ec);
  if (ec == std::errc::no_such_file_or_directory) return dirs;
  if (ec) return std::unexpected(io_error(root, ec));
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    const fs::path path = it->path();
    if (is_dir(path) && find_plugin_manifest(path)) dirs.push_back(path);
  }
  if (ec) return std::unexpected(io_error(root, ec));
  std::ranges::sort(dirs);
  return dirs;
}

std::vector<PluginDefinition> builtin_plugins() {
  PluginDefinition definition;
  definition.kind = PluginKind::Builtin;
  PluginMetadata& m = definition.metadata;
  m.name = "example-builtin";
  m.id = plugin_id(m.name, PluginKind::Builtin);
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
    if (record.kind == PluginKind::Bundled && std::ranges::find(found_ids, id) == found_ids.end()) {
      stale.push_back(id);
    }
  }
  return stale;
}

std::expected<void, PluginError> sync_bundled_plugins(const PluginManagerConfig& config) {
  const fs::path bundled_root = config.bundled_root.value_or(default_bundled_root());
  auto dirs = find_plugin_dirs(bundled_root);
  if (!dirs) return std::unexpected(std::move(dirs.error()));
  auto registry = load_plugin_registry(config);
  if (!registry) return std::unexpected(std::move(registry.error()));
  const fs::path install_root = plugin_install_root(config);

  bool changed = false;
  std::vector<std::string> found_ids;
  for (const fs::path& dir : *dirs) {
    auto manifest = load_plugin_manifest(dir);
    if (!manifest) return std::unexpected(std::move(manifest.error()));
    const std::string id = plugin_id(manifest->name, PluginKind::Bundled);
    found_ids.push_back(id);
    const fs::path install_dir = install_root / plugin_install_dir_name(id);
    const std::uint64_t now = unix_time_ms();
    const auto existing = registry->plugins.find(id);
    const bool broken = !is_dir(install_dir) || !load_plugin_manifest(install_dir);
    if (existing != registry->plugins.end()) {
      const InstalledPluginRecord& r = existing->second;
      if (r.kind == PluginKind::Bundled && r.version == manifest->version &&
          r.name == manifest->name && r.description == manifest->description &&
          fs::path(r.install_path) == install_dir && !broken) {
        continue;
      }
    }
    if (auto placed = replace_installed_copy(install_root, dir, install_dir); !placed) {
      return std::unexpected(std::move(placed.error()));
    }
    const std::uint64_t installed_at =
        existing != registry->plugins.end() ? existing->second.installed_at_unix_ms : now;
    registry->plugins.insert_or_assign(
        id, InstalledPluginRecord{PluginKind::Bundled, id, manifest->name, manifest->version,
                                  manifest->description, install_dir.string(),
                                  PluginInstallSource::local(dir.string()), installed_at, now});
    changed = true;
  }

  for (const std::string& id : stale_bundled_plugin_ids(*registry, found_ids)) {
    const auto node = registry->plugins.extract(id);
    if (node.empty()) continue;
    changed = true;
    if (auto removed = remove_installed_copy(install_root, node.mapped().install_path); !removed) {
      return removed;
    }
  }
  if (changed) return save_plugin_registry(config, *registry);
  return {};
}

std::expected<std::vector<PluginDefinition>, PluginError> discover_external_plugins(
    const PluginManagerConfig& config) {
  auto registry = load_plugin_registry(config);
  if (!registry) return std::unexpected(std::move(registry.error()));
  const fs::path install_root = plugin_install_root(config);
  auto dirs = find_plugin_dirs(install_root);
  if (!dirs) return std::unexpected(std::move(dirs.error()));

  std::vector<PluginDefinition> kept;
  std::vector<fs::path> seen_dirs;
  for (const fs::path& dir : *dirs) {
    PluginKind kind = PluginKind::External;
    std::string source = platform::path_display(dir);
    for (const auto& [id, record] : registry->plugins) {
      if (fs::path(record.install_path) == dir) {
        kind = record.kind;
        source = record.source.text();
        break;
      }
    }
    auto definition = load_plugin_from_dir(dir, kind, std::move(source));
    if (!definition) return std::unexpected(std::move(definition.error()));
    if (keep_unique(kept, std::move(*definition))) seen_dirs.push_back(dir);
  }

  std::vector<std::string> stale;
  for (const auto& [id, record] : registry->plugins) {
    const fs::path path(record.install_path);
    if (std::ranges::find(seen_dirs, path) != seen_dirs.end()) continue;
    if (is_dir(path) && find_plugin_manifest(path)) {
      auto definition = load_plugin_from_dir(path, record.kind, record.source.text());
      if (!definition) return std::unexpected(std::move(definition.error()));
      if (keep_unique(kept, std::move(*definition))) seen_dirs.push_back(path);
    } else {
      stale.push_back(id);
    }
  }
  if (!stale.empty()) {
    for (const std::string& id : stale) registry->plugins.erase(id);
    if (auto saved = save_plugin_registry(config, *registry); !saved) {
      return std::unexpected(std::move(saved.error()));
    }
  }
  return kept;
}

std::expected<std::vector<PluginDefinition>, PluginError> build_plugin_registry(
    const PluginManagerConfig& config) {
  if (auto synced = sync_bundled_plugins(config); !synced) {
    return std::unexpected(std::move(synced.error()));
  }
  std::vector<PluginDefinition> definitions = builtin_plugins();
  auto installed = discover_external_plugins(config);
  if (!installed) return std::unexpected(std::move(installed.error()));
  for (PluginDefinition& definition : *installed) definitions.push_back(std::move(definition));

  std::vector<PluginDefinition> from_dirs;
  for (const fs::path& external : config.external_dirs) {
    auto dirs = find_plugin_dirs(external);
    if (!dirs) return std::unexpected(std::move(dirs.error()));
    for (const fs::path& dir : *dirs) {
      auto definition =
          load_plugin_from_dir(dir, PluginKind::External, platform::path_display(dir));
      if (!definition) return std::unexpected(std::move(definition.error()));
      keep_unique(from_dirs, std::move(*definition), &definitions);
    }
  }
  for (PluginDefinition& definition : from_dirs) definitions.push_back(std::move(definition));
  return definitions;
}

std::expected<std::vector<DiscoveredPlugin>, PluginError> discover_plugins(
    const PluginManagerConfig& config) {
  auto definitions = build_plugin_registry(config);
  if (!definitions) return std::unexpected(std::move(definitions.error()));
  std::vector<DiscoveredPlugin> plugins;
  plugins.reserve(definitions->size());
  for (PluginDefinition& definition : *definitions) {
    const bool enabled = is_plugin_enabled(config, definition);
    plugins.push_back(DiscoveredPlugin{std::move(definition), enabled});
  }
  std::ranges::stable_sort(plugins, [](const DiscoveredPlugin& a, const DiscoveredPlugin& b) {
    return a.definition.metadata.id < b.definition.metadata.id;
  });
  return plugins;
}

std::expected<void, PluginError> validate_plugin_command_paths(const PluginDefinition& definition) {
  if (!definition.metadata.root) return {};
  const fs::path& root = *definition.metadata.root;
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

std::expected<std::vector<PluginTool>, PluginError> aggregate_plugin_tools(
    const std::vector<DiscoveredPlugin>& plugins) {
  std::map<std::string, std::string, std::less<>> owners;
  std::vector<PluginTool> tools;
  for (const DiscoveredPlugin& plugin : plugins) {
    if (!plugin.enabled) continue;
    const PluginDefinition& definition = plugin.definition;
    if (definition.kind != PluginKind::Builtin) {
      if (auto checked = validate_plugin_command_paths(definition); !checked) {
        return std::unexpected(std::move(checked.error()));
      }
    }
    for (const PluginTool& tool : definition.tools) {
      const auto [owner, fresh] = owners.try_emplace(tool.definition.name, definition.metadata.id);
      if (!fresh) {
        return std::unexpected(PluginError::invalid_manifest(
            "plugin tool `" + tool.definition.name + "` is defined by both `" + owner->second +
            "` and `" + definition.metadata.id + "`"));
      }
      tools.push_back(tool);
    }
  }
  return tools;
}

std::expected<std::vector<PluginTool>, PluginError> load_plugin_tools(
    const PluginManagerConfig& config) {
  auto plugins = discover_plugins(config);
  if (!plugins) return std::unexpected(std::move(plugins.error()));
  return aggregate_plugin_tools(*plugins);
}

}  // namespace velk::plugins
