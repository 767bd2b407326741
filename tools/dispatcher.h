#pragma once
// The one entry through which every built-in tool call runs: the input
// becomes the tool's record, the tool's executor runs, and the output text or
// the error text comes back. Permissions, allowed sets and hooks are the
// callers' business.

#include <chrono>
#include <cstdint>
#include <expected>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "runtime/write_scope.h"

namespace velk::tools {

// What a run knows of its result beyond its output text, for the
// terminal's summary of it; the model reads only the text.
struct ResultFacts {
  // grep_search in content mode: how many of the result lines are the
  // lines of matches (the rest are context lines), and in how many files.
  std::optional<std::uint64_t> matched_lines;
  std::uint64_t matched_files = 0;
  // grep_search in count mode: the files its match count is over, all the
  // files with matches (the page lists fewer when it was cut).
  std::optional<std::uint64_t> counted_files = std::nullopt;
  // bash: the status its command exited with; none when a signal or the
  // time-out ended it.
  std::optional<int> exit_code = std::nullopt;
};

// `input` is only read; the record is built from a copy. A name that is not
// one of the nineteen catalogue names (compared byte for byte) yields
// "unsupported tool: NAME". The tools that write files (write_file,
// edit_file, NotebookEdit) keep to `writes`; TodoWrite and Config write
// velk's own files and are not limited by it. `facts`, when given, gets
// what the run knows beyond the text.
[[nodiscard]] std::expected<std::string, std::string> execute_tool(
    std::string_view name, const nlohmann::json& input, const runtime::WriteScope& writes = {},
    ResultFacts* facts = nullptr);

// The error of a tool call that memory ran out for (a limit on memory)
// before its work was done; a tool whose work was done (a file written, a
// command run) says so itself.
[[nodiscard]] std::string not_enough_memory_to_run(std::string_view tool_name);

// Seconds since the Unix epoch in decimal; "0" for a clock set before 1970.
[[nodiscard]] std::string unix_timestamp_text();
[[nodiscard]] std::string unix_timestamp_text(std::chrono::system_clock::time_point now);

// The text cut after every line feed, each piece keeping its line feed, as a
// JSON array of strings; the empty text gives one empty string.
[[nodiscard]] nlohmann::json split_notebook_source(std::string_view text);

}  // namespace velk::tools
