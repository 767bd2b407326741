#pragma once
// The plugin manager's configuration and the installed-plugin registry: one
// pretty JSON file listing every plugin copied into the install root.

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/file.h"
#include "platform/json_record.h"
#include "plugins/error.h"

namespace velk::plugins {

namespace json = platform::json;

// The input of every plugin operation, built by the CLI from the settings
// with every configured path already resolved.
struct PluginManagerConfig {
  std::filesystem::path config_home;
  std::map<std::string, bool, std::less<>> enabled_plugins;
  std::vector<std::filesystem::path> external_dirs;
  std::optional<std::filesystem::path> install_root;
  std::optional<std::filesystem::path> registry_path;
  std::optional<std::filesystem::path> bundled_root;
  // Whether a plugin tool's name is taken by a built-in tool (compared as
  // the tool registry compares them); none is when unset.
  std::function<bool(std::string_view)> is_builtin_tool_name;
  // Told, one line each, of every plugin left out because it cannot be
  // loaded, and of registry updates that could not be made; nobody is told
  // when unset.
  std::function<void(const std::string&)> warn;
};

// The configuration's warning sink, when it has one.
void warn(const PluginManagerConfig& config, const std::string& line);

enum class PluginKind : std::uint8_t { Builtin, Bundled, External };

constexpr std::array<std::string_view, 3> json_enum_names(PluginKind) {
  return {"builtin", "bundled", "external"};
}

// "builtin", "bundled" or "external": also the last part of a plugin id.
[[nodiscard]] std::string_view plugin_kind_word(PluginKind kind);
// "{name}@{kind word}", the name in the form names are compared in
// (canonical_plugin_name): "café" composed or not is one plugin.
[[nodiscard]] std::string plugin_id_of(std::string_view name, PluginKind kind);

// Paths are held as the bytes of the path; a path that is not UTF-8 cannot
// be saved.
struct PluginInstallSource {
  struct LocalPath {
    std::string path;
    static constexpr auto json_record() {
      return json::record("struct variant PluginInstallSource::LocalPath",
                          json::required("path", &LocalPath::path));
    }
    bool operator==(const LocalPath&) const = default;
  };
  struct GitUrl {
    std::string url;
    static constexpr auto json_record() {
      return json::record("struct variant PluginInstallSource::GitUrl",
                          json::required("url", &GitUrl::url));
    }
    bool operator==(const GitUrl&) const = default;
  };
  std::variant<LocalPath, GitUrl> value;

  static constexpr auto json_union() {
    return json::tagged_union("internally tagged enum PluginInstallSource", "type",
                              &PluginInstallSource::value, "local_path", "git_url");
  }
  bool operator==(const PluginInstallSource&) const = default;

  [[nodiscard]] static PluginInstallSource local(std::string path) {
    return {LocalPath{std::move(path)}};
  }
  [[nodiscard]] static PluginInstallSource git(std::string url) { return {GitUrl{std::move(url)}}; }
  // The URL, or the path rendered as text.
  [[nodiscard]] std::string text() const;
};

struct InstalledPluginRecord {
  PluginKind kind = PluginKind::External;
  std::string id;
  std::string name;
  std::string version;
  std::string description;
  std::string install_path;
  PluginInstallSource source;
  std::uint64_t installed_at_unix_ms = 0;
  std::uint64_t updated_at_unix_ms = 0;

  static constexpr auto json_record() {
    using R = InstalledPluginRecord;
    return json::record(
        "struct InstalledPluginRecord", json::defaulted("kind", &R::kind),
        json::required("id", &R::id), json::required("name", &R::name),
        json::required("version", &R::version), json::required("description", &R::description),
        json::required("install_path", &R::install_path), json::required("source", &R::source),
        json::required("installed_at_unix_ms", &R::installed_at_unix_ms),
        json::required("updated_at_unix_ms", &R::updated_at_unix_ms));
  }
  bool operator==(const InstalledPluginRecord&) const = default;
};

struct InstalledPluginRegistry {
  std::map<std::string, InstalledPluginRecord> plugins;

  static constexpr auto json_record() {
    return json::record("struct InstalledPluginRegistry",
                        json::defaulted("plugins", &InstalledPluginRegistry::plugins));
  }
  bool operator==(const InstalledPluginRegistry&) const = default;
};

// The configured registry path, else <config home>/plugins/installed.json.
[[nodiscard]] std::filesystem::path plugin_registry_path(const PluginManagerConfig& config);
// The configured install root, else <config home>/plugins/installed.
[[nodiscard]] std::filesystem::path plugin_install_root(const PluginManagerConfig& config);
// The id with '/', '\', ':' and '@' made '-': one path component.
[[nodiscard]] std::string plugin_install_dir_name(std::string_view plugin_id);

// A missing or blank file is an empty registry.
[[nodiscard]] std::expected<InstalledPluginRegistry, PluginError> load_plugin_registry(
    const PluginManagerConfig& config);
// Replaces the file atomically with the pretty form.
[[nodiscard]] std::expected<void, PluginError> save_plugin_registry(
    const PluginManagerConfig& config, const InstalledPluginRegistry& registry);

// The pretty text of a registry; Json "path contains invalid UTF-8
// characters" when a path in it is not UTF-8.
[[nodiscard]] std::expected<std::string, PluginError> render_plugin_registry(
    const InstalledPluginRegistry& registry);

// An exclusive lock on "{registry}.lock" beside the registry file, held
// across every read-modify-write of the registry and of the settings file's
// enabledPlugins, so that velk processes changing plugins at once lose
// nothing. Waits while another process holds it (up to a minute, then
// Io). One at a time in a process: a second acquire there would wait for
// the first.
class PluginStateLock {
 public:
  [[nodiscard]] static std::expected<PluginStateLock, PluginError> acquire(
      const PluginManagerConfig& config);

 private:
  explicit PluginStateLock(platform::FileLock lock) : lock_(std::move(lock)) {}
  platform::FileLock lock_;
};

// The current time in milliseconds since the Unix epoch.
[[nodiscard]] std::uint64_t unix_time_ms();

}  // namespace velk::plugins
