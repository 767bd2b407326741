#pragma once
// The system prompt: fixed guidance, a boundary marker, then the dynamic
// sections (environment, project context, instruction files within a
// budget, loaded settings). Built once per run; callers that need one text
// join the sections with "\n\n".

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/project_context.h"
#include "runtime/redact.h"
#include "runtime/settings.h"

namespace velk::runtime {

inline constexpr std::string_view k_system_prompt_dynamic_boundary =
    "__SYSTEM_PROMPT_DYNAMIC_BOUNDARY__";
// Characters of instruction text over all files of one prompt.
inline constexpr std::size_t k_max_total_instruction_chars = 12000;

struct PromptBuildError {
  enum class Kind : std::uint8_t { Io, Config };
  Kind kind = Kind::Io;
  std::string message;  // the inner error's text, unchanged

  bool operator==(const PromptBuildError&) const = default;
};

class SystemPromptAssembler {
 public:
  SystemPromptAssembler& with_os_info(std::string_view os_name, std::string_view os_version);
  SystemPromptAssembler& with_project_context(ProjectContext context);
  SystemPromptAssembler& with_runtime_config(MergedSettings config);

  [[nodiscard]] std::vector<std::string> build_system_prompt() const;

  // Held for completeness; no caller sets them.
  std::vector<std::string> append_sections_;
  std::optional<std::string> output_style_name_;
  std::optional<std::string> output_style_prompt_;

 private:
  std::optional<std::string> os_name_;
  std::optional<std::string> os_version_;
  std::optional<ProjectContext> project_context_;
  std::optional<MergedSettings> config_;
};

// Project context with git for `cwd`, settings for `cwd` and the config
// home, then the assembled sections.
[[nodiscard]] std::expected<std::vector<std::string>, PromptBuildError> load_system_prompt(
    const std::filesystem::path& cwd, std::string_view current_date, std::string_view os_name,
    std::string_view os_version);

// load_system_prompt for this machine: the real platform (host_os_info) and
// today's local date unless `date` overrides it (the system-prompt
// command's --date).
[[nodiscard]] std::expected<std::vector<std::string>, PromptBuildError> load_host_system_prompt(
    const std::filesystem::path& cwd, std::optional<std::string_view> date = std::nullopt);

// "Loaded {source}: {path}" per entry.
[[nodiscard]] std::vector<std::string> format_loaded_config_lines(
    const std::vector<SettingsFileEntry>& files);

// The machine the prompt describes: uname's system name in lower case
// ("linux") and its release.
struct HostOsInfo {
  std::string name;
  std::string version;
};
[[nodiscard]] HostOsInfo host_os_info();

// Today's local date as YYYY-MM-DD.
[[nodiscard]] std::string local_date_today();

}  // namespace velk::runtime
