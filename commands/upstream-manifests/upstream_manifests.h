#pragma once
// Reads the command list, the tool list and the start-up phases of an
// upstream source checkout by fixed line and marker rules (nothing is parsed
// as a programming language), and the fixed twelve-phase skeleton.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/file.h"

namespace velk::commands {

enum class BootstrapPhase : std::uint8_t {
  CliEntry,
  FastPathVersion,
  StartupProfiler,
  SystemPromptFastPath,
  ChromeMcpFastPath,
  DaemonWorkerFastPath,
  BridgeFastPath,
  DaemonFastPath,
  BackgroundSessionFastPath,
  TemplateFastPath,
  EnvironmentRunnerFastPath,
  MainRuntime,
};

// The variant name, "CliEntry" ...
[[nodiscard]] std::string_view bootstrap_phase_name(BootstrapPhase phase);

enum class CommandSource : std::uint8_t { Import, InternalOnly, FeatureGated };
enum class ToolSource : std::uint8_t { Import, FeatureGated };

template <typename Source>
struct UpstreamEntry {
  std::string name;
  Source source{};
  bool operator==(const UpstreamEntry&) const = default;
};
using UpstreamCommand = UpstreamEntry<CommandSource>;
using UpstreamTool = UpstreamEntry<ToolSource>;

struct UpstreamManifests {
  std::vector<UpstreamCommand> commands;
  std::vector<UpstreamTool> tools;
  std::vector<BootstrapPhase> bootstrap;
};

// `source_root` is this program's checkout as recorded at build time.
[[nodiscard]] std::filesystem::path resolve_upstream_paths(const std::filesystem::path& source_root);
[[nodiscard]] std::filesystem::path find_upstream_root(const std::filesystem::path& start);

[[nodiscard]] std::expected<UpstreamManifests, platform::IoError> extract_upstream_manifests(
    const std::filesystem::path& root);
[[nodiscard]] std::vector<UpstreamCommand> extract_upstream_commands(std::string_view text);
[[nodiscard]] std::vector<UpstreamTool> extract_upstream_tools(std::string_view text);
[[nodiscard]] std::vector<BootstrapPhase> extract_bootstrap_plan(std::string_view text);
[[nodiscard]] std::vector<BootstrapPhase> bootstrap_phase_skeleton();
[[nodiscard]] std::vector<BootstrapPhase> dedup_phases(const std::vector<BootstrapPhase>& phases);

[[nodiscard]] std::vector<std::string> parse_import_names(std::string_view line);
[[nodiscard]] std::optional<std::string> feature_line_name(std::string_view line);
[[nodiscard]] std::optional<std::string> first_identifier(std::string_view text);
[[nodiscard]] std::optional<std::string> first_word(std::string_view text);

}  // namespace velk::commands
