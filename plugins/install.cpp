#include "plugins/install.h"

#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <optional>
#include <system_error>
#include <utility>

#include "platform/path.h"
#include "platform/process.h"
#include "platform/utf8.h"
#include "plugins/discovery.h"
#include "plugins/enabled_state.h"
#include "plugins/manifest.h"
#include "plugins/name.h"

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

// A new empty folder "{prefix}-{pid}-{n}" under the temporary root, made
// by a plain mkdir so that a copy put in place from it has the mode any
// folder made there would have (0777 less the umask), not mkdtemp's 0700.
std::expected<fs::path, PluginError> make_temp_dir(const fs::path& install_root,
                                                   std::string_view prefix) {
  const fs::path temp_root = temp_root_of(install_root);
  if (auto made = make_dirs(temp_root); !made) return std::unexpected(std::move(made.error()));
  static std::atomic<unsigned> counter{0};
  const std::string stem = std::string(prefix) + "-" + std::to_string(::getpid()) + "-";
  for (;;) {
    fs::path dir = temp_root / (stem + std::to_string(counter.fetch_add(1)));
    if (::mkdir(dir.c_str(), 0777) == 0) return dir;
    if (errno != EEXIST) {
      return std::unexpected(io_error(temp_root, std::error_code(errno, std::system_category())));
    }
  }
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

// The file a link in a plugin leads to, copied in the link's place. Links
// to folders are refused (a folder could lead back into the plugin, or
// anywhere), and so are loops and links to nothing.
std::expected<void, PluginError> copy_linked_file(const fs::path& link, const fs::path& target) {
  const std::string shown = platform::path_display(link);
  struct stat st {};
  if (::stat(link.c_str(), &st) != 0) {
    if (errno == ELOOP) {
      return std::unexpected(PluginError::io(shown + ": the link leads round in a loop"));
    }
    if (errno == ENOENT) {
      std::error_code ec;
      const fs::path to = fs::read_symlink(link, ec);
      return std::unexpected(PluginError::io(shown + ": the link leads to `" +
                                             platform::path_display(to) +
                                             "`, which does not exist"));
    }
    return std::unexpected(io_error(link, std::error_code(errno, std::system_category())));
  }
  if (S_ISDIR(st.st_mode)) {
    return std::unexpected(
        PluginError::io(shown + ": the link leads to a folder; a plugin may link to files only"));
  }
  if (!S_ISREG(st.st_mode)) {
    // Reading a pipe or a device would block or never end.
    return std::unexpected(PluginError::io(shown + ": the link leads to no regular file"));
  }
  std::error_code ec;
  fs::copy_file(link, target, fs::copy_options::overwrite_existing, ec);
  if (ec) return std::unexpected(io_error(link, ec));
  return {};
}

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
      // A link brings the file it leads to, wherever that is: a copy that
      // holds links would break as soon as what they lead to moves.
      if (auto copied = copy_linked_file(source, target); !copied) return copied;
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

bool lies_inside_install_root(const fs::path& install_root, const fs::path& path) {
  auto inside = lies_inside(install_root, path);
  return inside && *inside;
}

namespace {

// What is at `target` may be replaced only inside the install root.
std::expected<void, PluginError> check_replaceable(const fs::path& install_root,
                                                   const fs::path& target) {
  if (!exists_no_follow(target) || lies_inside_install_root(install_root, target)) return {};
  return std::unexpected(
      PluginError::command_failed("refusing to replace `" + platform::path_display(target) +
                                  "`: it is not inside the plugin install root `" +
                                  platform::path_display(install_root) + "`"));
}

}  // namespace

StagedCopy::~StagedCopy() {
  // Removed before the lock goes, so nobody finds it unlocked.
  if (!path_.empty()) remove_quietly(path_);
}

namespace {

constexpr std::string_view k_stage_prefix = "stage";

// The pid in a stage folder's name "stage-{pid}-{n}"; none for any other
// name.
std::optional<pid_t> stage_owner(std::string_view name) {
  if (!name.starts_with(k_stage_prefix) || !name.substr(k_stage_prefix.size()).starts_with('-')) {
    return std::nullopt;
  }
  name.remove_prefix(k_stage_prefix.size() + 1);
  const std::size_t dash = name.find('-');
  if (dash == std::string_view::npos || dash + 1 == name.size()) return std::nullopt;
  const std::string_view count = name.substr(dash + 1);
  if (!std::ranges::all_of(count, [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  pid_t pid = 0;
  const char* end = name.data() + dash;
  const auto [ptr, ec] = std::from_chars(name.data(), end, pid);
  if (ec != std::errc() || ptr != end || pid <= 0) return std::nullopt;
  return pid;
}

// Whether a process with this pid exists (one of another user's too).
bool process_exists(pid_t pid) { return ::kill(pid, 0) == 0 || errno == EPERM; }

// The folder itself, not what a link there leads to.
platform::UniqueFd open_folder(const fs::path& dir) {
  return platform::UniqueFd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

// The folder's lock, taken for as long as the copy in it is wanted. Where
// the file system has no such locks, the pid in the name alone tells.
platform::UniqueFd lock_folder(const fs::path& dir) {
  platform::UniqueFd fd = open_folder(dir);
  if (fd) (void)::flock(fd.get(), LOCK_EX | LOCK_NB);
  return fd;
}

}  // namespace

void remove_abandoned_stages(const fs::path& temp_root) {
  std::error_code ec;
  fs::directory_iterator it(temp_root, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const fs::path path = it->path();
    const std::optional<pid_t> owner = stage_owner(path.filename().native());
    if (!owner || *owner == ::getpid() || process_exists(*owner)) continue;
    const platform::UniqueFd fd = open_folder(path);
    if (!fd) continue;
    // Held: a velk this process cannot see by its pid is still copying.
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0 && (errno == EWOULDBLOCK || errno == EINTR)) {
      continue;
    }
    remove_quietly(path);
  }
}

std::expected<StagedCopy, PluginError> stage_plugin_copy(const fs::path& install_root,
                                                         const fs::path& from) {
  remove_abandoned_stages(temp_root_of(install_root));
  auto dir = make_temp_dir(install_root, k_stage_prefix);
  if (!dir) return std::unexpected(std::move(dir.error()));
  platform::UniqueFd lock = lock_folder(*dir);
  StagedCopy staged(std::move(*dir), std::move(lock));
  if (auto copied = copy_dir_recursive(from, staged.path()); !copied) {
    return std::unexpected(std::move(copied.error()));
  }
  return staged;
}

std::expected<void, PluginError> put_staged_copy(const fs::path& install_root,
                                                 const fs::path& staged, const fs::path& target) {
  if (auto replaceable = check_replaceable(install_root, target); !replaceable) {
    remove_quietly(staged);
    return replaceable;
  }
  if (!exists_no_follow(target)) {
    if (const auto parent = target.parent_path(); !parent.empty()) {
      if (auto made = make_dirs(parent); !made) {
        remove_quietly(staged);
        return made;
      }
    }
    if (::renameat2(AT_FDCWD, staged.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) {
      return {};
    }
    if (errno != EEXIST && errno != EINVAL) {
      const PluginError error = io_error(target, std::error_code(errno, std::system_category()));
      remove_quietly(staged);
      return std::unexpected(error);
    }
  }
  // One step, so that nobody ever finds the plugin missing: the new copy
  // and the old one trade places, and the old one goes.
  if (::renameat2(AT_FDCWD, staged.c_str(), AT_FDCWD, target.c_str(), RENAME_EXCHANGE) == 0) {
    remove_quietly(staged);
    return {};
  }
  if (errno != EINVAL) {
    const PluginError error = io_error(target, std::error_code(errno, std::system_category()));
    remove_quietly(staged);
    return std::unexpected(error);
  }
  // A file system that cannot trade places: the old copy is moved aside
  // first and comes back if the new one cannot take its place.
  auto holder = make_temp_dir(install_root, "old");
  if (!holder) {
    remove_quietly(staged);
    return std::unexpected(std::move(holder.error()));
  }
  const fs::path old_copy = *holder / "copy";
  std::error_code ec;
  fs::rename(target, old_copy, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) {
    remove_quietly(staged);
    remove_quietly(*holder);
    return std::unexpected(io_error(target, ec));
  }
  const bool moved_aside = !ec;
  fs::rename(staged, target, ec);
  if (ec) {
    const PluginError error = io_error(target, ec);
    if (moved_aside) fs::rename(old_copy, target, ec);
    remove_quietly(staged);
    if (!moved_aside || !ec) remove_quietly(*holder);
    return std::unexpected(error);
  }
  remove_quietly(*holder);
  return {};
}

std::expected<void, PluginError> replace_installed_copy(const fs::path& install_root,
                                                        const fs::path& from,
                                                        const fs::path& target) {
  // Looked at first so that nothing is copied in vain.
  if (auto replaceable = check_replaceable(install_root, target); !replaceable) {
    return replaceable;
  }
  auto staged = stage_plugin_copy(install_root, from);
  if (!staged) return std::unexpected(std::move(staged.error()));
  return put_staged_copy(install_root, staged->path(), target);
}

namespace {

// The copy made for an install or an update, loaded as velk will load it
// once in place: its manifest and command paths and, when it will be
// enabled, its tools beside those of the plugins enabled now. `id` is the
// id it takes the place of: an installed copy is always enabled, an
// updated one as its record's id is.
enum class StagedFor : std::uint8_t { Install, Update };

std::expected<PluginDefinition, PluginError> check_staged_copy(
    const PluginManagerConfig& config, const fs::path& staged, PluginKind kind,
    const std::string& source, const std::string& id, StagedFor purpose) {
  auto definition = load_plugin_from_dir(staged, kind, source);
  if (definition) {
    PluginDefinition replacing = *definition;
    replacing.metadata.id = id;
    if (purpose == StagedFor::Install || is_plugin_enabled(config, replacing)) {
      if (auto loads = check_plugin_would_load(replacing, config); !loads) {
        definition = std::unexpected(std::move(loads.error()));
      }
    }
  }
  return definition;
}

}  // namespace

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
  if (!manifest) {
    drop_clone(source, *dir);
    return std::unexpected(std::move(manifest.error()));
  }

  auto staged = stage_plugin_copy(install_root, *dir);
  drop_clone(source, *dir);
  if (!staged) return std::unexpected(std::move(staged.error()));
  auto copy =
      check_staged_copy(config, staged->path(), PluginKind::External, source.text(),
                        plugin_id_of(manifest->name, PluginKind::External), StagedFor::Install);
  if (!copy) return std::unexpected(std::move(copy.error()));
  // What was copied is what is recorded.
  const PluginMetadata& installed = copy->metadata;
  const std::string& id = installed.id;
  fs::path install_path = install_root / plugin_install_dir_name(id);

  auto lock = PluginStateLock::acquire(config);
  if (!lock) return std::unexpected(std::move(lock.error()));
  auto registry = load_plugin_registry(config);
  if (!registry) return std::unexpected(std::move(registry.error()));
  // The same plugin recorded by an older velk under its name decomposed
  // ("cafe\u0301"), in a folder named so: this copy takes its place, under
  // the composed id.
  std::optional<std::string> older_id;
  for (const auto& [recorded, record] : registry->plugins) {
    const fs::path path(record.install_path);
    if (record.kind == PluginKind::External && canonical_plugin_name(recorded) == id &&
        path.parent_path() == install_root &&
        canonical_plugin_name(path.filename().string()) == install_path.filename().string()) {
      if (recorded != id) older_id = recorded;
      install_path = path;
      break;
    }
  }
  if (auto placed = put_staged_copy(install_root, staged->path(), install_path); !placed) {
    return std::unexpected(std::move(placed.error()));
  }
  if (older_id) registry->plugins.erase(*older_id);
  const std::uint64_t now = now_ms();
  registry->plugins.insert_or_assign(
      id, InstalledPluginRecord{PluginKind::External, id, installed.name, installed.version,
                                installed.description, install_path.string(), source, now, now});
  if (auto saved = save_plugin_registry(config, *registry); !saved) {
    return std::unexpected(std::move(saved.error()));
  }
  if (older_id) {
    if (auto unset = set_plugin_enabled(config.config_home, *older_id, std::nullopt); !unset) {
      return std::unexpected(std::move(unset.error()));
    }
    config.enabled_plugins.erase(*older_id);
  }
  if (auto set = set_plugin_enabled(config.config_home, id, true); !set) {
    return std::unexpected(std::move(set.error()));
  }
  config.enabled_plugins.insert_or_assign(id, true);
  return InstallOutcome{id, installed.version, install_path};
}

namespace {

PluginError not_installed(std::string_view plugin_id) {
  return PluginError::not_found("plugin `" + std::string(plugin_id) + "` is not installed");
}

// The record of the id as typed; else the one whose id is the same once
// composed (NFC), or reads so with the characters a name may not hold
// escaped, as reports show it: an older velk may have recorded a name
// decomposed, or one that hides characters, which nobody can type.
std::expected<std::string, PluginError> recorded_id(const InstalledPluginRegistry& registry,
                                                    std::string_view typed) {
  if (registry.plugins.contains(std::string(typed))) return std::string(typed);
  const std::string canonical = canonical_plugin_name(typed);
  for (const auto& [id, record] : registry.plugins) {
    if (canonical_plugin_name(id) == canonical || shown_plugin_id(id) == typed) return id;
  }
  return std::unexpected(not_installed(typed));
}

}  // namespace

std::expected<UpdateOutcome, PluginError> update_plugin(const PluginManagerConfig& config,
                                                        std::string_view plugin_id) {
  auto registry = load_plugin_registry(config);
  if (!registry) return std::unexpected(std::move(registry.error()));
  auto known = recorded_id(*registry, plugin_id);
  if (!known) return std::unexpected(std::move(known.error()));
  const std::string& id = *known;
  const InstalledPluginRecord record = registry->plugins.at(id);
  const fs::path install_root = plugin_install_root(config);
  const fs::path install_path(record.install_path);
  if (auto replaceable = check_replaceable(install_root, install_path); !replaceable) {
    return std::unexpected(std::move(replaceable.error()));
  }
  auto dir = materialize_plugin_source(record.source, temp_root_of(install_root));
  if (!dir) return std::unexpected(std::move(dir.error()));
  auto manifest = load_plugin_manifest(*dir);
  if (!manifest) {
    drop_clone(record.source, *dir);
    return std::unexpected(std::move(manifest.error()));
  }

  auto staged = stage_plugin_copy(install_root, *dir);
  drop_clone(record.source, *dir);
  if (!staged) return std::unexpected(std::move(staged.error()));
  auto copy = check_staged_copy(config, staged->path(), record.kind, record.source.text(), id,
                                StagedFor::Update);
  if (!copy) return std::unexpected(std::move(copy.error()));
  const PluginMetadata& updated = copy->metadata;

  auto lock = PluginStateLock::acquire(config);
  if (!lock) return std::unexpected(std::move(lock.error()));
  auto fresh = load_plugin_registry(config);
  if (!fresh) return std::unexpected(std::move(fresh.error()));
  const auto still = fresh->plugins.find(id);
  if (still == fresh->plugins.end() || still->second.install_path != record.install_path) {
    return std::unexpected(not_installed(plugin_id));
  }
  if (auto placed = put_staged_copy(install_root, staged->path(), install_path); !placed) {
    return std::unexpected(std::move(placed.error()));
  }
  std::string old_version = std::exchange(still->second.version, updated.version);
  still->second.description = updated.description;
  still->second.updated_at_unix_ms = now_ms();
  if (auto saved = save_plugin_registry(config, *fresh); !saved) {
    return std::unexpected(std::move(saved.error()));
  }
  return UpdateOutcome{id, std::move(old_version), updated.version, install_path};
}

std::expected<void, PluginError> uninstall_plugin(PluginManagerConfig& config,
                                                  std::string_view plugin_id) {
  auto lock = PluginStateLock::acquire(config);
  if (!lock) return std::unexpected(std::move(lock.error()));
  auto registry = load_plugin_registry(config);
  if (!registry) return std::unexpected(std::move(registry.error()));
  auto known = recorded_id(*registry, plugin_id);
  if (!known) return std::unexpected(std::move(known.error()));
  const std::string& id = *known;
  const auto found = registry->plugins.find(id);
  if (found->second.kind == PluginKind::Bundled) {
    return std::unexpected(
        PluginError::command_failed("plugin `" + std::string(plugin_id) +
                                    "` is bundled and managed automatically; disable it instead"));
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
