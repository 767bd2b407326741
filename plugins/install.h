#pragma once
// Installing a plugin from a local folder or a git address, updating it
// from where it came from, and removing it. Installed copies live under the
// install root; nothing outside it is ever deleted.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

#include "platform/fd.h"
#include "plugins/error.h"
#include "plugins/registry.h"

namespace velk::plugins {

struct InstallOutcome {
  std::string plugin_id;
  std::string version;
  std::filesystem::path install_path;
};

struct UpdateOutcome {
  std::string plugin_id;
  std::string old_version;
  std::string new_version;
  std::filesystem::path install_path;
};

// Copies the plugin in as "{name}@external", records and enables it (also
// in `config.enabled_plugins`). An installed id is replaced.
[[nodiscard]] std::expected<InstallOutcome, PluginError> install_plugin(PluginManagerConfig& config,
                                                                        std::string_view source);
// Fetches the recorded source again and replaces the installed copy; the
// record keeps its id, name, kind, source and install time.
[[nodiscard]] std::expected<UpdateOutcome, PluginError> update_plugin(
    const PluginManagerConfig& config, std::string_view plugin_id);
// Deletes the installed copy, its record and its enabled entry. Bundled
// plugins are refused.
[[nodiscard]] std::expected<void, PluginError> uninstall_plugin(PluginManagerConfig& config,
                                                                std::string_view plugin_id);

// "http://", "https://" or "git@" at the start, or a last path component
// whose extension is "git" in any case.
[[nodiscard]] bool is_git_plugin_source(std::string_view source);

// The source as a path when something is there (links followed).
[[nodiscard]] std::expected<std::filesystem::path, PluginError> resolve_plugin_source_path(
    std::string_view source);

// The folder holding the plugin's files: a local path as recorded, or a
// fresh shallow clone under `temp_root`.
[[nodiscard]] std::expected<std::filesystem::path, PluginError> materialize_plugin_source(
    const PluginInstallSource& source, const std::filesystem::path& temp_root);

// Copies the tree of `from` into `to`: folders recursively, files with
// their content and permissions, and in place of a link the file it leads
// to. A link to a folder, a link loop, a link to nothing and anything but
// a regular file, folder or link fail (Io), naming the entry.
[[nodiscard]] std::expected<void, PluginError> copy_dir_recursive(const std::filesystem::path& from,
                                                                  const std::filesystem::path& to);

// Whether `path` lies inside `install_root` once links are resolved.
[[nodiscard]] bool lies_inside_install_root(const std::filesystem::path& install_root,
                                            const std::filesystem::path& path);

// Deletes `path` with everything under it, when something is there. A path
// that does not lie inside `install_root` once links are resolved is refused.
[[nodiscard]] std::expected<void, PluginError> remove_installed_copy(
    const std::filesystem::path& install_root, const std::filesystem::path& path);

// A copy made by stage_plugin_copy, in "stage-{pid}-{n}" under the install
// root's temporary folder. While it lives its folder is locked, so that
// another velk can tell it from what a killed one left behind; dropped, it
// removes whatever is still at its path.
class StagedCopy {
 public:
  StagedCopy(std::filesystem::path path, platform::UniqueFd lock)
      : path_(std::move(path)), lock_(std::move(lock)) {}
  StagedCopy(StagedCopy&& other) noexcept
      : path_(std::exchange(other.path_, {})), lock_(std::move(other.lock_)) {}
  StagedCopy& operator=(StagedCopy&&) = delete;
  ~StagedCopy();

  [[nodiscard]] const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
  platform::UniqueFd lock_;
};

// A copy of `from` in a new folder under the install root's temporary
// folder, made as a plain mkdir makes one; nothing is left behind when the
// copy fails. First removes the stage folders that velks since gone left
// there (see remove_abandoned_stages).
[[nodiscard]] std::expected<StagedCopy, PluginError> stage_plugin_copy(
    const std::filesystem::path& install_root, const std::filesystem::path& from);

// Removes the stage folders under `temp_root` whose velk is gone, as one
// killed mid-copy leaves them: no process has the pid in the folder's name
// and none holds the folder's lock. A live pid keeps its folder even when
// the pid was reused (the folder goes once that process ends); a held lock
// keeps it even when the pid is unknown here (a velk in another pid
// namespace sharing the folder).
void remove_abandoned_stages(const std::filesystem::path& temp_root);

// Puts a staged copy at `target` in one step, the old copy (if any)
// traded out and deleted; a `target` outside the install root is refused.
// The staged copy is gone afterwards, whatever the outcome.
[[nodiscard]] std::expected<void, PluginError> put_staged_copy(
    const std::filesystem::path& install_root, const std::filesystem::path& staged,
    const std::filesystem::path& target);

// stage_plugin_copy, then put_staged_copy: a failure leaves the old copy
// in place.
[[nodiscard]] std::expected<void, PluginError> replace_installed_copy(
    const std::filesystem::path& install_root, const std::filesystem::path& from,
    const std::filesystem::path& target);

}  // namespace velk::plugins
