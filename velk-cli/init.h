#pragma once
// `velk init`: the project's .velk/ directory, shared settings, ignore
// entries and a starter VELK.md tailored to the project's markers. Nothing
// that exists is overwritten; .gitignore only gains the lines it lacks.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "platform/file.h"

namespace velk::cli {

enum class InitStatus : std::uint8_t { Created, Updated, Skipped };

[[nodiscard]] std::string_view init_status_word(InitStatus status);

struct InitArtifact {
  std::string_view name;
  InitStatus status = InitStatus::Created;
};

struct InitReport {
  std::filesystem::path project_root;
  std::vector<InitArtifact> artifacts;  // .velk/, .velk.json, .gitignore, VELK.md
};

// Where the starter VELK.md points for more about the tool.
inline constexpr std::string_view k_repository_url = "https://github.com/velk-cli/velk";

[[nodiscard]] std::expected<InitReport, platform::IoError> init_workspace(
    const std::filesystem::path& cwd);
[[nodiscard]] std::string render_init_report(const InitReport& report);
[[nodiscard]] std::string render_instruction_template(const std::filesystem::path& cwd);
[[nodiscard]] std::expected<InitStatus, platform::IoError> write_file_if_missing(
    const std::filesystem::path& path, std::string_view content);

// For the current working directory.
[[nodiscard]] std::expected<std::string, platform::IoError> run_init();
[[nodiscard]] std::expected<void, platform::IoError> print_init_report();

}  // namespace velk::cli
