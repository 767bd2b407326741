#pragma once
// Agent definitions (.toml files) and skills (SKILL.md and legacy command
// files) visible from a working directory, with the reports the `agents`
// and `skills` commands print. Read-only; nothing is cached.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/file.h"

namespace velk::commands {

// In report order; which definition hides which follows the root order.
enum class DefinitionSource : std::uint8_t {
  ProjectCodex,
  ProjectVelk,
  UserCodexHome,
  UserCodex,
  UserVelk,
  Bundled,
};

[[nodiscard]] std::string_view definition_source_label(DefinitionSource source);

enum class SkillRootKind : std::uint8_t { SkillsDirectory, LegacyCommands };
enum class SkillOrigin : std::uint8_t { SkillDirectory, LegacyCommand };

struct DefinitionRoot {
  std::filesystem::path path;
  DefinitionSource source = DefinitionSource::ProjectCodex;
  SkillRootKind kind = SkillRootKind::SkillsDirectory;
};

struct AgentDefinition {
  std::string name;
  std::optional<std::string> description;
  std::optional<std::string> model;
  std::optional<std::string> model_reasoning_effort;
  DefinitionSource source = DefinitionSource::ProjectCodex;
  std::optional<DefinitionSource> shadowed_by;
};

struct SkillDefinition {
  std::string name;
  std::optional<std::string> description;
  SkillOrigin origin = SkillOrigin::SkillDirectory;
  DefinitionSource source = DefinitionSource::ProjectCodex;
  std::optional<DefinitionSource> shadowed_by;
};

// The report (no trailing newline) for the text after the command word. It
// quotes the definitions' names and values as read; the caller shows it
// through the control filter.
[[nodiscard]] std::expected<std::string, platform::IoError> handle_agents_command(
    std::optional<std::string_view> argument, const std::filesystem::path& cwd);
[[nodiscard]] std::expected<std::string, platform::IoError> handle_skills_command(
    std::optional<std::string_view> argument, const std::filesystem::path& cwd);

[[nodiscard]] std::string render_agents_usage(std::optional<std::string_view> unexpected);
[[nodiscard]] std::string render_skills_usage(std::optional<std::string_view> unexpected);

// Adds the root when it is an existing directory not already listed.
void push_definition_root(std::vector<DefinitionRoot>& roots, DefinitionSource source,
                          const std::filesystem::path& path,
                          SkillRootKind kind = SkillRootKind::SkillsDirectory);

[[nodiscard]] std::vector<DefinitionRoot> discover_agent_roots(const std::filesystem::path& cwd);
[[nodiscard]] std::vector<DefinitionRoot> discover_skill_roots(const std::filesystem::path& cwd);
[[nodiscard]] std::expected<std::vector<AgentDefinition>, platform::IoError> load_agents(
    const std::vector<DefinitionRoot>& roots);
[[nodiscard]] std::expected<std::vector<SkillDefinition>, platform::IoError> load_skills(
    const std::vector<DefinitionRoot>& roots);

// `key = "value"` on one line; no escapes, no sections.
[[nodiscard]] std::optional<std::string> read_toml_string_field(std::string_view text,
                                                                std::string_view key);

struct SkillFrontMatter {
  std::optional<std::string> name;
  std::optional<std::string> description;
};
[[nodiscard]] SkillFrontMatter parse_skill_front_matter(std::string_view text);
[[nodiscard]] std::string trim_front_matter_value(std::string_view text);

}  // namespace velk::commands
