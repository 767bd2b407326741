/*
 * Checks, case by case, how resolve_sandbox_status turns a request and a working directory into a
 * status, and how collect_container_markers turns container evidence into a marker list. Every
 * status here is resolved against an empty ContainerEnvironment, so the tables pin down the
 * fallback path and its reasons.
 */
#include "runtime/sandbox.h"

#include <gtest/gtest.h>

namespace velk::runtime {
namespace {

using Strings = std::vector<std::string>;
using Mode = FilesystemIsolationMode;

const char* k_ns = "namespace isolation unavailable (requires Linux with `unshare`)";
const char* k_net = "network isolation unavailable (requires Linux with `unshare`)";
const char* k_allow = "filesystem allow-list requested without configured mounts";

TEST(SandboxStatus, ReportTable) {
  struct Case {
    SandboxRequest request;
    bool active;
    bool filesystem_active;
    std::optional<std::string> reason;
  };
  // Fallback reasons are joined with "; " in namespace, network, allow-list order. The third case
  // sets all three: an allow-list with no mounts adds k_allow after the other two.
  const Case cases[] = {
      {{}, false, true, std::string(k_ns)},
      {{false, true, true, Mode::AllowList, {}}, false, false, std::nullopt},
      {{true, true, true, Mode::AllowList, {}},
       false,
       true,
       std::string(k_ns) + "; " + k_net + "; " + k_allow},
      {{true, false, false, Mode::Off, {}}, true, false, std::nullopt},
      {{true, false, false, Mode::AllowList, {"data"}}, true, true, std::nullopt},
      {{true, false, true, Mode::WorkspaceOnly, {}}, false, true, std::string(k_net)},
  };
  for (const auto& c : cases) {
    const SandboxStatus s = resolve_sandbox_status(c.request, "/w", ContainerEnvironment{});
    EXPECT_EQ(s.enabled, c.request.enabled);
    EXPECT_EQ(s.requested, c.request);
    EXPECT_EQ(s.active, c.active);
    EXPECT_EQ(s.filesystem_active, c.filesystem_active);
    EXPECT_EQ(s.fallback_reason, c.reason);
    EXPECT_EQ(s.filesystem_mode, c.request.filesystem_mode);
    // With an empty environment, no case sets any support, namespace or network flag.
    EXPECT_FALSE(s.supported || s.namespace_supported || s.namespace_active ||
                 s.network_supported || s.network_active);
  }
}

TEST(SandboxStatus, MountsResolveAgainstTheWorkingDirectory) {
  // The relative "data" is joined to "/w" to give "/w/data", and the absolute "/srv/x" is kept as
  // it is. The request itself keeps both mounts as given.
  SandboxRequest r{true, false, false, Mode::AllowList, {"data", "/srv/x"}};
  const SandboxStatus s = resolve_sandbox_status(r, "/w", ContainerEnvironment{});
  EXPECT_EQ(s.allowed_mounts, (Strings{"/w/data", "/srv/x"}));
  EXPECT_EQ(s.requested.allowed_mounts, (Strings{"data", "/srv/x"}));
}

TEST(ContainerMarkers, EvidenceTable) {
  struct Case {
    ContainerEvidence evidence;
    Strings markers;
  };
  // The expected markers are sorted, and a repeated env pair yields one marker. "Docker=1" counts,
  // while "DOCKER" with an empty value, "DOCKER_HOST" and the cgroup's "Docker" yield none.
  const Case cases[] = {
      {{}, {}},
      {{{{"Docker", "1"}}, false, false, {}}, {"env:Docker=1"}},
      {{{{"DOCKER", ""}, {"DOCKER_HOST", "x"}}, false, false, {}}, {}},
      {{{}, false, false, std::string("0::/kubepods/x/containerd/y Docker")},
       {"/proc/1/cgroup:containerd", "/proc/1/cgroup:kubepods"}},
      {{{{"container", "podman"}}, true, false, {}}, {"/.dockerenv", "env:container=podman"}},
      {{{{"KUBERNETES_SERVICE_HOST", "10.0.0.1"}, {"PODMAN", "a"}},
        false,
        true,
        std::string("libpod podman")},
       {"/proc/1/cgroup:libpod", "/proc/1/cgroup:podman", "/run/.containerenv",
        "env:KUBERNETES_SERVICE_HOST=10.0.0.1", "env:PODMAN=a"}},
      {{{{"docker", "1"}, {"docker", "1"}}, false, false, {}}, {"env:docker=1"}},
  };
  for (const auto& c : cases) {
    const auto env = collect_container_markers(c.evidence);
    EXPECT_EQ(env.markers, c.markers);
    // in_container is true exactly when at least one marker was found.
    EXPECT_EQ(env.in_container, !c.markers.empty());
  }
}

}  // namespace
}  // namespace velk::runtime
