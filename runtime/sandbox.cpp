/*
 * Turns a shell command's sandbox options into a status report, creates the workspace folders the
 * child uses, and looks for signs of running inside a container. build_sandbox_request merges tool
 * input over settings over defaults. resolve_sandbox_status then records what of that request is
 * in force, with container markers either passed in or detected. Namespace and network isolation
 * are never provided, so asking for either adds a fallback reason and clears `active`.
 */
#include "runtime/sandbox.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string_view>

#include "platform/fd.h"
#include "platform/file.h"
#include "platform/utf8.h"
#include "runtime/settings.h"

extern char** environ;

namespace velk::runtime {

SandboxRequest build_sandbox_request(const SandboxConfig* settings, const BashCommandInput& input) {
  // A default-built config stands in for missing settings, so each of its unset fields falls
  // through to the hard default.
  const SandboxConfig none;
  const SandboxConfig& s = settings != nullptr ? *settings : none;
  SandboxRequest r;
  // The input flag is inverted: input true gives enabled false. When the input flag is absent, the
  // setting decides, else true.
  r.enabled = input.dangerously_disable_sandbox ? !*input.dangerously_disable_sandbox
                                                : s.enabled.value_or(true);
  r.namespace_restrictions =
      input.namespace_restrictions.value_or(s.namespace_restrictions.value_or(true));
  r.network_isolation = input.isolate_network.value_or(s.network_isolation.value_or(false));
  r.filesystem_mode = input.filesystem_mode.value_or(
      s.filesystem_mode.value_or(FilesystemIsolationMode::WorkspaceOnly));
  // An input list replaces the settings list whole; an empty input list means no mounts, not the
  // settings' mounts.
  r.allowed_mounts = input.allowed_mounts ? *input.allowed_mounts : s.allowed_mounts;
  return r;
}

namespace {

// Everything is opened relative to the folder just made and never through a
// link, so a link planted in its place cannot make us write elsewhere.
void create_sandbox_folder(int cwd_fd, const char* name) {
  // Any failure, EEXIST included, returns here, so only a folder made by this call gets a
  // .gitignore.
  if (::mkdirat(cwd_fd, name, 0777) != 0) return;
  const platform::UniqueFd dir(
      ::openat(cwd_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir) return;
  const platform::UniqueFd ignore(
      ::openat(dir.get(), ".gitignore",
               O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0666));
  if (!ignore) return;
  std::string_view rest = "*\n";
  while (!rest.empty()) {
    const ssize_t n = ::write(ignore.get(), rest.data(), rest.size());
    // EINTR retries the write; a zero or failed write gives up and may leave a partial file.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

void create_sandbox_folders(const std::filesystem::path& cwd) {
  // Both folders are made against this one descriptor, so they land in the same directory even if
  // `cwd` is renamed meanwhile.
  const platform::UniqueFd cwd_fd(::open(cwd.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!cwd_fd) return;
  create_sandbox_folder(cwd_fd.get(), k_sandbox_home_dir);
  create_sandbox_folder(cwd_fd.get(), k_sandbox_tmp_dir);
}

std::vector<std::string> resolve_allowed_mounts(const std::vector<std::string>& mounts,
                                                const std::filesystem::path& cwd) {
  std::vector<std::string> out;
  out.reserve(mounts.size());
  for (const std::string& mount : mounts) {
    const std::filesystem::path p(mount);
    // Relative mounts are joined to cwd without normalising: cwd "/w" and mount "../x" give
    // "/w/../x".
    out.push_back(platform::decode_utf8_lossy(p.is_absolute() ? p.native() : (cwd / p).native()));
  }
  return out;
}

ContainerEnvironment collect_container_markers(ContainerEvidence evidence) {
  std::vector<std::string> markers;
  if (evidence.dockerenv_exists) markers.emplace_back("/.dockerenv");
  if (evidence.containerenv_exists) markers.emplace_back("/run/.containerenv");
  for (const auto& [name, value] : evidence.environment) {
    // The name is matched case-insensitively, but the marker keeps the name as written. An empty
    // value adds no marker.
    const std::string lower = platform::ascii_lower(name);
    if ((lower == "docker" || lower == "podman" || lower == "container" ||
         lower == "kubernetes_service_host") &&
        !value.empty()) {
      markers.push_back("env:" + name + "=" + value);
    }
  }
  if (evidence.cgroup_text) {
    // Each word is a plain substring test and adds at most one marker, however often it appears.
    for (const char* word : {"docker", "containerd", "kubepods", "podman", "libpod"}) {
      if (evidence.cgroup_text->find(word) != std::string::npos) {
        markers.push_back(std::string("/proc/1/cgroup:") + word);
      }
    }
  }
  // Sorting and dropping exact duplicates makes the markers independent of environment order.
  std::sort(markers.begin(), markers.end());
  markers.erase(std::unique(markers.begin(), markers.end()), markers.end());
  ContainerEnvironment out;
  out.in_container = !markers.empty();
  out.markers = std::move(markers);
  return out;
}

ContainerEnvironment detect_container() {
  ContainerEvidence evidence;
  if (auto text = platform::read_utf8_file("/proc/1/cgroup"))
    evidence.cgroup_text = std::move(*text);
  // Entries without '=' are skipped.
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    const std::string_view entry(*e);
    const auto eq = entry.find('=');
    if (eq == std::string_view::npos) continue;
    // Names and values that are not text are taken with replacement characters.
    evidence.environment.emplace_back(platform::decode_utf8_lossy(entry.substr(0, eq)),
                                      platform::decode_utf8_lossy(entry.substr(eq + 1)));
  }
  struct stat st {};
  // lstat counts a marker path that is a symlink, even a dangling one, as present.
  evidence.dockerenv_exists = ::lstat("/.dockerenv", &st) == 0;
  evidence.containerenv_exists = ::lstat("/run/.containerenv", &st) == 0;
  return collect_container_markers(std::move(evidence));
}

SandboxStatus resolve_sandbox_status(const SandboxRequest& request,
                                     const std::filesystem::path& cwd) {
  // Container detection reruns on every call of this overload.
  return resolve_sandbox_status(request, cwd, detect_container());
}

SandboxStatus resolve_sandbox_status(const SandboxRequest& request,
                                     const std::filesystem::path& cwd,
                                     ContainerEnvironment container) {
  std::vector<std::string> reasons;
  SandboxStatus status;
  // A disabled request adds no reasons and leaves filesystem_active false.
  if (request.enabled) {
    if (request.namespace_restrictions) {
      reasons.emplace_back("namespace isolation unavailable (requires Linux with `unshare`)");
    }
    if (request.network_isolation) {
      reasons.emplace_back("network isolation unavailable (requires Linux with `unshare`)");
    }
    status.filesystem_active = request.filesystem_mode != FilesystemIsolationMode::Off;
    if (request.filesystem_mode == FilesystemIsolationMode::AllowList &&
        request.allowed_mounts.empty()) {
      reasons.emplace_back("filesystem allow-list requested without configured mounts");
    }
  }
  status.enabled = request.enabled;
  status.requested = request;
  // Because both kinds of isolation are always reported unavailable, the defaults (enabled,
  // namespaces on) give active false with a namespace fallback reason.
  status.active = request.enabled && !request.namespace_restrictions && !request.network_isolation;
  status.filesystem_mode = request.filesystem_mode;
  // Mounts are resolved whatever the mode or enabled flag.
  status.allowed_mounts = resolve_allowed_mounts(request.allowed_mounts, cwd);
  status.in_container = container.in_container;
  status.container_markers = std::move(container.markers);
  if (!reasons.empty()) {
    std::string joined;
    // Reasons are joined by "; " in the order they were added.
    for (std::size_t i = 0; i < reasons.size(); ++i) {
      if (i != 0) joined += "; ";
      joined += reasons[i];
    }
    status.fallback_reason = std::move(joined);
  }
  return status;
}

}  // namespace velk::runtime
