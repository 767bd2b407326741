#pragma once
// The operations behind glob_search (files by glob pattern, newest first)
// and grep_search (file contents by regular expression).

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/file_ops.h"
#include "runtime/tool_inputs.h"

namespace velk::runtime {

inline constexpr std::size_t k_glob_result_limit = 100;
inline constexpr std::uint64_t k_grep_default_head_limit = 250;

struct GlobSearchOutput {
  std::uint64_t duration_ms = 0;
  std::uint64_t num_files = 0;
  std::vector<std::string> filenames;
  bool truncated = false;
};

struct GrepSearchOutput {
  std::optional<std::string> mode;
  std::uint64_t num_files = 0;
  std::vector<std::string> filenames;
  std::optional<std::string> content;
  std::optional<std::uint64_t> num_lines;
  std::optional<std::uint64_t> num_matches;
  std::optional<std::uint64_t> applied_limit;
  std::optional<std::uint64_t> applied_offset;
};

[[nodiscard]] std::expected<GlobSearchOutput, FileError> glob_search_files(
    std::string_view pattern, const std::optional<std::string>& path);

// Whether `a` sorts before `b` in a glob listing: files whose modification
// time cannot be read first, then newest first.
[[nodiscard]] bool compare_by_modified_time(const std::filesystem::path& a,
                                            const std::filesystem::path& b);

[[nodiscard]] std::expected<GrepSearchOutput, FileError> grep_search_files(
    const GrepSearchInput& input);

}  // namespace velk::runtime
