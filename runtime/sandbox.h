#pragma once
// The sandbox report of a shell command: what the command asks for (the
// settings' "sandbox" section overridden by the tool input), what of it is
// in force, and whether we run inside a container. The only isolation we
// provide is pointing the child's HOME and TMPDIR into the workspace.

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "runtime/tool_inputs.h"

namespace velk::runtime {

struct SandboxConfig;

inline constexpr const char* k_sandbox_home_dir = ".sandbox-home";
inline constexpr const char* k_sandbox_tmp_dir = ".sandbox-tmp";

struct SandboxRequest {
  bool enabled = true;
  bool namespace_restrictions = true;
  bool network_isolation = false;
  FilesystemIsolationMode filesystem_mode = FilesystemIsolationMode::WorkspaceOnly;
  std::vector<std::string> allowed_mounts;

  bool operator==(const SandboxRequest&) const = default;
};

struct SandboxStatus {
  bool enabled = false;
  SandboxRequest requested;
  bool supported = false;
  bool active = false;
  bool namespace_supported = false;
  bool namespace_active = false;
  bool network_supported = false;
  bool network_active = false;
  FilesystemIsolationMode filesystem_mode = FilesystemIsolationMode::WorkspaceOnly;
  bool filesystem_active = false;
  std::vector<std::string> allowed_mounts;
  bool in_container = false;
  std::vector<std::string> container_markers;
  std::optional<std::string> fallback_reason;
};

struct ContainerEnvironment {
  std::vector<std::string> markers;  // byte order, no duplicates
  bool in_container = false;
};

struct ContainerEvidence {
  std::vector<std::pair<std::string, std::string>> environment;
  bool dockerenv_exists = false;
  bool containerenv_exists = false;
  std::optional<std::string> cgroup_text;
};

// Each field from the tool input, else the settings (null when they could
// not be loaded), else the default.
[[nodiscard]] SandboxRequest build_sandbox_request(const SandboxConfig* settings,
                                                   const BashCommandInput& input);

[[nodiscard]] SandboxStatus resolve_sandbox_status(const SandboxRequest& request,
                                                   const std::filesystem::path& cwd);
[[nodiscard]] SandboxStatus resolve_sandbox_status(const SandboxRequest& request,
                                                   const std::filesystem::path& cwd,
                                                   ContainerEnvironment container);

// Makes ".sandbox-home" and ".sandbox-tmp" in `cwd` where missing (errors
// are ignored: the command runs all the same). A folder made here gets a
// ".gitignore" holding "*", so what tools save there (a CLI login, a
// registry token) stays out of `git add -A`; a folder that was already
// there, or a link in its place, is left as it is.
void create_sandbox_folders(const std::filesystem::path& cwd);

[[nodiscard]] std::vector<std::string> resolve_allowed_mounts(
    const std::vector<std::string>& mounts, const std::filesystem::path& cwd);

// Reads "/proc/1/cgroup", "/.dockerenv", "/run/.containerenv" and the
// environment.
[[nodiscard]] ContainerEnvironment detect_container();
[[nodiscard]] ContainerEnvironment collect_container_markers(ContainerEvidence evidence);

}  // namespace velk::runtime
