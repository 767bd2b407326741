#pragma once
// The operations behind glob_search (files by glob pattern, newest first)
// and grep_search (file contents by regular expression).

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "runtime/file_ops.h"
#include "runtime/tool_inputs.h"

namespace velk::runtime {

inline constexpr std::size_t k_glob_result_limit = 100;
inline constexpr std::uint64_t k_grep_default_head_limit = 250;

// How far a search had come when Ctrl-C stopped it (the thread that runs it
// sees Ctrl-C as platform::interrupt_requested does): its output then holds
// what it had found by that point. Not part of the output's JSON.
struct SearchInterruption {
  std::uint64_t elapsed_ms = 0;
  // grep: the files searched and the number to search, or `listing` when
  // the files to search were still being listed.
  std::optional<std::pair<std::uint64_t, std::uint64_t>> files_searched;
  bool listing = false;
};

// Of the lines of a content-mode result: how many are the lines of matches
// (the rest are their context), and in how many files those are.
struct GrepContentMatches {
  std::uint64_t lines = 0;
  std::uint64_t files = 0;
};

struct GlobSearchOutput {
  std::uint64_t duration_ms = 0;
  std::uint64_t num_files = 0;
  std::vector<std::string> filenames;
  bool truncated = false;
  std::optional<SearchInterruption> interrupted;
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
  std::optional<SearchInterruption> interrupted;
  // Content mode only. Not part of the output's JSON.
  std::optional<GrepContentMatches> content_matches;
  // The files with matches before the page was cut: those num_matches
  // counts in count mode. Not part of the output's JSON.
  std::uint64_t matched_files = 0;
  // Files left out because a line of theirs longer than a piece could not
  // be held in the memory left (a limit on memory): the answer is not
  // whole without them, and says so. Not part of the output's JSON.
  std::vector<std::string> left_out;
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
