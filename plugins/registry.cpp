/*
 * Resolves where the registry file and installed copies live, reads and writes the registry, and
 * guards changes with a lock file beside it. Loading treats a missing or blank file as an empty
 * registry and reports every other read or parse failure. Saving creates the parent folder,
 * renders the registry (refusing any path that is not UTF-8) and only then replaces the file
 * atomically. Callers hold a PluginStateLock across a load, a change and a save so that concurrent
 * velk processes do not overwrite each other's updates.
 */
#include "plugins/registry.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <utility>

#include "platform/file.h"
#include "platform/json_read.h"
#include "platform/json_write.h"
#include "platform/path.h"
#include "platform/utf8.h"
#include "plugins/name.h"

namespace velk::plugins {
namespace fs = std::filesystem;

// Indexes the names array by the enumerator's underlying value, so the array order must match the
// enum: Bundled is 1, giving "bundled".
std::string_view plugin_kind_word(PluginKind kind) {
  return json_enum_names(kind)[static_cast<std::size_t>(kind)];
}

// Only the name is canonicalized; the kind word is plain ASCII. A decomposed "café" and a composed
// one both give the NFC "café@external".
std::string plugin_id_of(std::string_view name, PluginKind kind) {
  return canonical_plugin_name(name) + "@" + std::string(plugin_kind_word(kind));
}

// A git URL is returned as stored; a local path goes through platform::path_display rather than
// being returned verbatim.
std::string PluginInstallSource::text() const {
  if (const GitUrl* git = std::get_if<GitUrl>(&value)) return git->url;
  return platform::path_display(fs::path(std::get<LocalPath>(value).path));
}

fs::path plugin_registry_path(const PluginManagerConfig& config) {
  if (config.registry_path) return *config.registry_path;
  return config.config_home / "plugins" / "installed.json";
}

fs::path plugin_install_root(const PluginManagerConfig& config) {
  if (config.install_root) return *config.install_root;
  return config.config_home / "plugins" / "installed";
}

// "kit@bundled" becomes "kit-bundled", the folder name the discovery tests expect for a bundled
// copy.
std::string plugin_install_dir_name(std::string_view plugin_id) {
  std::string out(plugin_id);
  for (char& c : out) {
    if (c == '/' || c == '\\' || c == ':' || c == '@') c = '-';
  }
  return out;
}

std::expected<InstalledPluginRegistry, PluginError> load_plugin_registry(
    const PluginManagerConfig& config) {
  const fs::path path = plugin_registry_path(config);
  auto text = platform::read_utf8_file(path);
  if (!text) {
    // Only a not-found error means an empty registry; any other read failure, such as a permission
    // error, is returned.
    if (text.error().not_found()) return InstalledPluginRegistry{};
    return std::unexpected(io_error(text.error()));
  }
  // A file holding only whitespace also counts as empty rather than failing the JSON parse.
  if (platform::trim(*text).empty()) return InstalledPluginRegistry{};
  auto registry = json::read_text<InstalledPluginRegistry>(*text);
  if (!registry) return std::unexpected(json_error(registry.error()));
  return std::move(*registry);
}

std::expected<std::string, PluginError> render_plugin_registry(
    const InstalledPluginRegistry& registry) {
  // Checks the install path and a local source path; git URLs are not checked here.
  for (const auto& [id, record] : registry.plugins) {
    const auto* local = std::get_if<PluginInstallSource::LocalPath>(&record.source.value);
    if (!platform::is_valid_utf8(record.install_path) ||
        (local != nullptr && !platform::is_valid_utf8(local->path))) {
      return std::unexpected(PluginError::json("path contains invalid UTF-8 characters"));
    }
  }
  return json::record_to_pretty_text(registry);
}

std::expected<void, PluginError> save_plugin_registry(const PluginManagerConfig& config,
                                                      const InstalledPluginRegistry& registry) {
  const fs::path path = plugin_registry_path(config);
  // A bare file name has no parent, or an empty one, and then no folder is created.
  if (const auto parent = platform::lexical_parent(path); parent && !parent->empty()) {
    if (auto made = platform::create_directories(*parent); !made) {
      return std::unexpected(io_error(made.error()));
    }
  }
  // Rendered after the folder exists but before writing, so a render failure leaves the existing
  // file untouched.
  auto text = render_plugin_registry(registry);
  if (!text) return std::unexpected(std::move(text.error()));
  if (auto written = platform::write_file_atomic_through_links(path, *text); !written) {
    return std::unexpected(io_error(written.error()));
  }
  return {};
}

void warn(const PluginManagerConfig& config, const std::string& line) {
  if (config.warn) config.warn(line);
}

std::expected<PluginStateLock, PluginError> PluginStateLock::acquire(
    const PluginManagerConfig& config) {
  // Appending to the full path puts "installed.json.lock" beside the registry even when
  // registry_path is configured elsewhere.
  fs::path path = plugin_registry_path(config);
  path += ".lock";
  if (const auto parent = platform::lexical_parent(path); parent && !parent->empty()) {
    if (auto made = platform::create_directories(*parent); !made) {
      return std::unexpected(io_error(made.error()));
    }
  }
  auto lock = platform::FileLock::acquire(path);
  if (!lock) return std::unexpected(io_error(lock.error()));
  return PluginStateLock(std::move(*lock));
}

std::uint64_t unix_time_ms() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  // A clock before the epoch would wrap to a huge value in the unsigned cast below, so the process
  // stops instead.
  if (since.count() < 0) {
    std::fputs("time should be after epoch\n", stderr);
    std::terminate();
  }
  // duration_cast truncates to whole milliseconds.
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

}  // namespace velk::plugins
