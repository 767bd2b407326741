#pragma once
// What the system knows of the workspace when it writes the system prompt:
// the working directory, the date text, the instruction files of the
// directory and its ancestors, and optional git snapshots.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/file.h"
#include "runtime/git.h"

namespace velk::runtime {

// Per-file cap of a rendered instruction text, in characters.
inline constexpr std::size_t k_max_instruction_file_chars = 4000;
inline constexpr std::string_view k_instruction_truncation_marker = "\n\n[truncated]";

struct InstructionFile {
  std::filesystem::path path;  // the candidate path as joined
  std::string content;         // the whole file, untrimmed

  bool operator==(const InstructionFile&) const = default;
};

struct ProjectContext {
  std::filesystem::path cwd;  // as given: not canonicalised
  std::string current_date;   // shown as is, never parsed
  std::vector<InstructionFile> instruction_files;
  std::optional<std::string> git_status;
  std::optional<std::string> git_diff;

  bool operator==(const ProjectContext&) const = default;
};

// Instruction files only, no git.
[[nodiscard]] std::expected<ProjectContext, platform::IoError> discover_project_context(
    const std::filesystem::path& cwd, std::string_view current_date);

// Also the status and diff snapshots; git never makes this fail.
[[nodiscard]] std::expected<ProjectContext, platform::IoError> discover_project_context_with_git(
    const std::filesystem::path& cwd, std::string_view current_date);

// VELK.md, VELK.local.md, .velk/VELK.md and .velk/instructions.md of every
// directory from the outermost ancestor down to `cwd`, blank files skipped
// and duplicates (equal after normalising whitespace) dropped, the first
// copy winning. Any read error other than not-found ends the discovery.
[[nodiscard]] std::expected<std::vector<InstructionFile>, platform::IoError>
discover_instruction_files(const std::filesystem::path& cwd);

// Trimmed, and cut at min(limit, 4000) characters with the marker appended
// when longer.
[[nodiscard]] std::string truncate_instruction_content(std::string_view content, std::size_t limit);

// The identity used to drop duplicate instruction files.
[[nodiscard]] std::string normalize_instruction_content(std::string_view content);
// SipHash-1-3 with a zero key over the bytes and a final 0xFF byte.
[[nodiscard]] std::uint64_t instruction_content_hash(std::string_view normalized);

// The short status with its branch line, within k_max_git_output_bytes.
[[nodiscard]] std::optional<std::string> read_git_status(const std::filesystem::path& cwd);

}  // namespace velk::runtime
