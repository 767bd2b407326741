#include "plugins/install.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <cerrno>
#include <system_error>
#include <utility>

#include "platform/path.h"
#include "platform/process.h"
#include "platform/utf8.h"
#include "plugins/enabled_state.h"
#include "plugins/manifest.h"

namespace velk::plugins {
namespace fs = std::filesystem;

namespace {

fs::path temp_root_of(const fs::path& install_root) { return install_root / ".tmp"; }

std::expected<void, PluginError> make_dirs(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return std::unexpected(io_error(dir, ec));
  return {};
}

// A new empty folder "{prefix}-XXXXXX" under the temporary root.
std::expected<fs::path, PluginError> make_temp_dir(const fs::path& install_root,
                                                   std::string_view prefix) {
  const fs::path temp_root = temp_root_of(install_root);
  if (auto made = make_dirs(temp_root); !made) return std::unexpected(std::move(made.error()));
  std::string pattern = (temp_root / (std::string(prefix) + "-XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    return std::unexpected(io_error(temp_root, std::error_code(errno, std::system_category())));
  }
  return fs::path(pattern);
}

void remove_quietly(const fs::path& path) {
  std::error_code ec;
  fs::remove_all(path, ec);
}

bool exists_no_follow(const fs::path& path) {
  std::error_code ec;
  return fs::symlink_status(path, ec).type() != fs::file_type::not_found && !ec;
}

// Whether `inner` lies strictly below `outer`, both made absolute with their
// links resolved.
std::expected<bool, PluginError> lies_inside(const fs::path& outer, const fs::path& inner) {
  std::error_code ec;
  const fs::path outer_real = fs::weakly_canonical(fs::absolute(outer), ec);
  if (ec) return std::unexpected(io_error(outer, ec));
  const fs::path inner_real = fs::weakly_canonical(fs::absolute(inner), ec);
  if (ec) return std::unexpected(io_error(inner, ec));
  auto o = outer_real.begin();
  auto i = inner_real.begin();
  for (; o != outer_real.end(); ++o, ++i) {
    if (o->empty()) break;  // a trailing separator
    if (i == inner_real.end() || *o != *i) return false;
  }
  for (; i != inner_real.end(); ++i) {
    if (!i->empty()) return true;
  }
  return false;
}

std::uint64_t now_ms() { return unix_time_ms(); }

// The part of the last component after its last '.', none for ".git".
std::string_view last_extension(std::string_view text) {
  while (text.size() > 1 && text.back() == '/') text.remove_suffix(1);
  const std::size_t slash = text.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? text : text.substr(slash + 1);
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0 || name == "..") return {};
  return name.substr(dot + 1);
}

// The clone of a git source is removed once copied; a failure there only
// leaves it under the temporary root.
void drop_clone(const PluginInstallSource& source, const fs::path& dir) {
  if (std::holds_alternative<PluginInstallSource::GitUrl>(source.value)) remove_quietly(dir);
}

}  // namespace

bool is_git_plugin_source(std::string_view source) {
  if (source.starts_with("http://") || source.starts_with("https://") ||
      source.starts_with("git@")) {
    return true;
  }
  return platform::ascii_iequals(last_extension(source), "git");
}

std::expected<fs::path, PluginError> resolve_plugin_source_path(std::string_view source) {
  fs::path path(source);
  if (path_exists(path)) return path;
  return std::unexpected(
      PluginError::not_found("plugin source `" + std::string(source) + "` was not found"));
}

std::expected<fs::path, PluginError> materialize_plugin_source(const PluginInstallSource& source,
                                                               const fs::path& temp_root) {
  if (auto made = make_dirs(temp_root); !made) return std::unexpected(std::move(made.error()));
  if (const auto* local = std::get_if<PluginInstallSource::LocalPath>(&source.value)) {
    return fs::path(local->path);
  }
  const std::string& url = std::get<PluginInstallSource::GitUrl>(source.value).url;
  std::uint64_t stamp = now_ms();
  fs::path destination = temp_root / ("plugin-" + std::to_string(stamp));
  while (exists_no_follow(destination))
    destination = temp_root / ("plugin-" + std::to_string(++stamp));

  platform::ProcessOptions options;
  // "--" keeps a source that looks like an option from being read as one.
  options.argv = {"git", "clone", "--depth", "1", "--", url, destination.string()};
  // With nobody to answer, a password prompt would wait forever.
  options.set_environment = {{"GIT_TERMINAL_PROMPT", "0"}};
  options.stdin_mode = platform::StdioMode::Null;
  auto run = platform::run_process(options);
  if (!run) return std::unexpected(PluginError::io(run.error().message));
  if (run->exit_code == 0) return destination;
  const std::string detail(platform::trim(platform::decode_utf8_lossy(run->stderr_data)));
  return std::unexpected(
      PluginError::command_failed("git clone failed for `" + url + "`: " + detail));
}

namespace {

std::expected<void, PluginError> copy_tree(const fs::path& from, const fs::path& to) {
  if (auto made = make_dirs(to); !made) return std::unexpected(std::move(made.error()));
  std::error_code ec;
  fs::directory_iterator it(from, ec);
  if (ec) return std::unexpected(io_error(from, ec));
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    const fs::path source = it->path();
    const fs::path target = to / source.filename();
    const fs::file_status status = fs::symlink_status(source, ec);
    if (ec) return std::unexpected(io_error(source, ec));
    if (fs::is_symlink(status)) {
      // A link is copied as a link: following it could pull in files from
      // anywhere, and a loop would never end.
      const fs::path link = fs::read_symlink(source, ec);
      if (ec) return std::unexpected(io_error(source, ec));
      if (exists_no_follow(target) && !fs::is_directory(fs::symlink_status(target))) {
        fs::remove(target, ec);
        if (ec) return std::unexpected(io_error(target, ec));
      }
      fs::create_symlink(link, target, ec);
      if (ec) return std::unexpected(io_error(target, ec));
    } else if (fs::is_directory(status)) {
      if (auto copied = copy_tree(source, target); !copied) return copied;
    } else if (fs::is_regular_file(status)) {
      fs::copy_file(source, target, fs::copy_options::overwrite_existing, ec);
      if (ec) return std::unexpected(io_error(source, ec));
    } else {
      // Reading a pipe or a device would block or never end.
      return std::unexpected(
          PluginError::io(platform::path_display(source) + ": not a regular file, folder or link"));
    }
  }
  if (ec) return std::unexpected(io_error(from, ec));
  return {};
}

}  // namespace

std::expected<void, PluginError> copy_dir_recursive(const fs::path& from, const fs::path& to) {
  // A copy into its own source would grow while it is made.
  if (auto inside = lies_inside(from, to); inside && *inside) {
    return std::unexpected(
        PluginError::io(platform::path_display(to) + ": cannot copy a folder into itself"));
  }
  return copy_tree(from, to);
}

std::expected<void, PluginError> remove_installed_copy(const fs::path& install_root,
                                                       const fs::path& path) {
  if (!exists_no_follow(path)) return {};
  auto inside = lies_inside(install_root, path);
  if (!inside) return std::unexpected(std::move(inside.error()));
  if (!*inside) {
    return std::unexpected(
        PluginError::command_failed("refusing to delete `" + platform::path_display(path) +
                                    "`: it is not inside the plugin install root `" +
                                    platform::path_display(install_root) + "`"));
  }
  std::error_code ec;
  fs::remove_all(path, ec);
  if (ec) return std::unexpected(io_error(path, ec));
  return {};
}

std::expected<void, PluginError> replace_installed_copy(const fs::path& install_root,
                                                        const fs::path& from,
                                                        const fs::path& target) {
  const bool replacing = exists_no_follow(target);
  if (replacing) {
    auto inside = lies_inside(install_root, target);
    if (!inside) return std::unexpected(std::move(inside.error()));
    if (!*inside) {
      return std::unexpected(
          PluginError::command_failed("refusing to replace `" + platform::path_display(target) +
                                      "`: it is not inside the plugin install root `" +
                                      platform::path_display(install_root) + "`"));
    }
  }
  auto staging = make_temp_dir(install_root, "stage");
  if (!staging) return std::unexpected(std::move(staging.error()));
  if (auto copied = copy_dir_recursive(from, *staging); !copied) {
    remove_quietly(*staging);
    return copied;
  }
  std::error_code ec;
  std::optional<fs::path> old_holder;
  fs::path old_copy;
  if (replacing) {
    auto holder = make_temp_dir(install_root, "old");
    if (!holder) {
      remove_quietly(*staging);
      return std::unexpected(std::move(holder.error()));
    }
    old_holder = *holder;
    old_copy = *holder / "copy";
    fs::rename(target, old_copy, ec);
    if (ec) {
      remove_quietly(*staging);
      remove_quietly(*holder);
      return std::unexpected(io_error(target, ec));
    }
  } else if (const auto parent = target.parent_path(); !parent.empty()) {
    if (auto made = make_dirs(parent); !made) {
      remove_quietly(*staging);
      return made;
    }
  }
  fs::rename(*staging, target, ec);
  if (ec) {
    const PluginError error = io_error(target, ec);
    if (old_holder) fs::rename(old_copy, target, ec);
    remove_quietly(*staging);
    if (old_holder && !ec) remove_quietly(*old_holder);
    return std::unexpected(error);
  }
  if (old_holder) remove_quietly(*old_holder);
  return {};
}

std::expected<InstallOutcome, PluginError> install_plugin(PluginManagerConfig& config,
                                                          std::string_view source_text) {
  PluginInstallSource source;
  if (is_git_plugin_source(source_text)) {
    source = PluginInstallSource::git(std::string(source_text));
  } else {
    auto resolved = resolve_plugin_source_path(source_text);
    if (!resolved) return std::unexpected(std::move(resolved.error()));
    source = PluginInstallSource::local(std::string(source_text));
  }
  const fs::path install_root = plugin_install_root(config);
  auto dir = materialize_plugin_source(source, temp_root_of(install_root));
  if (!dir) return std::unexpected(std::move(dir.error()));
  auto manifest = load_plugin_manifest(*dir);
  if (!manifest) return std::unexpected(std::move(manifest.error()));

  const std::string id = manifest->name + "@" + std::string(plugin_kind_word(PluginKind::External));
  const fs::path install_path = install_root / plugin_install_dir_name(id);
  if (auto placed = replace_installed_copy(install_root, *dir, install_path); !placed) {
    return std::unexpected(std::move(placed.error()));
  }
  drop_clone(source, *dir);

  const std::uint64_t now = now_ms();
  InstalledPluginRecord record{PluginKind::External,
                               id,
                               manifest->name,
                               manifest->version,
                               manifest->description,
                               install_path.string(),
                               source,
                               now,
                               now};
  auto registry = load_plugin_registry(config);
  if (!registry) return std::unexpected(std::move(registry.error()));
  registry->plugins.insert_or_assign(id, std::move(record));
  if (auto saved = save_plugin_registry(config, *registry); !saved) {
    return std::unexpected(std::move(saved.error()));
  }
  if (auto set = set_plugin_enabled(config.config_home, id, true); !set) {
    return std::unexpected(std::move(set.error()));
  }
  config.enabled_plugins.insert_or_assign(id, true);
  return InstallOutcome{id, manifest->version, install_path};
}

std::expected<UpdateOutcome, PluginError> update_plugin(const PluginManagerConfig& config,
                                                        std::string_view plugin_id) {
  auto registry = load_plugin_registry(config);
  if (!registry) return std::unexpected(std::move(registry.error()));
  const auto found = registry->plugins.find(std::string(plugin_id));
  if (found == registry->plugins.end()) {
    return std::unexpected(
        PluginError::not_found("plugin `" + std::string(plugin_id) + "` is not installed"));
  }
  InstalledPluginRecord record = found->second;
  const fs::path install_root = plugin_install_root(config);
  auto dir = materialize_plugin_source(record.source, temp_root_of(install_root));
  if (!dir) return std::unexpected(std::move(dir.error()));
  auto manifest = load_plugin_manifest(*dir);
  if (!manifest) return std::unexpected(std::move(manifest.error()));
  const fs::path install_path(record.install_path);
  if (auto placed = replace_installed_copy(install_root, *dir, install_path); !placed) {
    return std::unexpected(std::move(placed.error()));
  }
  drop_clone(record.source, *dir);

  std::string old_version = std::exchange(record.version, manifest->version);
  record.description = manifest->description;
  record.updated_at_unix_ms = now_ms();
  found->second = std::move(record);
  if (auto saved = save_plugin_registry(config, *registry); !saved) {
    return std::unexpected(std::move(saved.error()));
  }
  return UpdateOutcome{std::string(plugin_id), std::move(old_version), manifest->version,
                       install_path};
}

std::expected<void, PluginError> uninstall_plugin(PluginManagerConfig& config,
                                                  std::string_view plugin_id) {
  auto registry = load_plugin_registry(config);
  if (!registry) return std::unexpected(std::move(registry.error()));
  const std::string id(plugin_id);
  const auto found = registry->plugins.find(id);
  if (found == registry->plugins.end()) {
    return std::unexpected(PluginError::not_found("plugin `" + id + "` is not installed"));
  }
  if (found->second.kind == PluginKind::Bundled) {
    return std::unexpected(PluginError::command_failed(
        "plugin `" + id + "` is bundled and managed automatically; disable it instead"));
  }
  if (auto removed = remove_installed_copy(plugin_install_root(config), found->second.install_path);
      !removed) {
    return removed;
  }
  registry->plugins.erase(found);
  if (auto saved = save_plugin_registry(config, *registry); !saved) return saved;
  if (auto set = set_plugin_enabled(config.config_home, id, std::nullopt); !set) return set;
  config.enabled_plugins.erase(id);
  return {};
}

}  // namespace velk::plugins
