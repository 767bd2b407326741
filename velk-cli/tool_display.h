#pragma once
// What the terminal shows of a tool call: the three-line call box printed
// when the model asks for a tool, and the short summary of its result. All
// text is built with fixed escape sequences; outside text in it has its
// control characters removed first. Display only: the full result is kept
// in the session untouched.

#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "tools/dispatcher.h"

namespace velk::cli {

inline constexpr std::string_view k_success_marker = "\x1b[1;32m\u2713\x1b[0m";
inline constexpr std::string_view k_failure_marker = "\x1b[1;31m\u2717\x1b[0m";
inline constexpr std::string_view k_truncation_notice =
    "\x1b[2m\u2026 output truncated for display; full result preserved in session.\x1b[0m";
inline constexpr std::string_view k_unshown_notice =
    "\x1b[2m\u2026 not enough memory to show this result; full result preserved in session.\x1b[0m";

// At most `limit` characters: a text of `limit` characters or more becomes
// its first limit - 1 characters and "…".
[[nodiscard]] std::string truncate_for_display(std::string_view text, std::size_t limit);

// At most `max_lines` lines and `max_chars` characters (separators count),
// trailing line feeds dropped; a shortened text ends with the dim notice on
// a line of its own.
[[nodiscard]] std::string truncate_tool_output(std::string_view text, std::size_t max_lines,
                                               std::size_t max_chars);

// The value of "file_path", else "filePath", else "path" (the first present
// key decides); "?" when it is not a string or the value is not an object.
[[nodiscard]] std::string tool_input_path(const nlohmann::json& value);

// The input as compact JSON with sorted keys (or the trimmed text when it is
// not JSON), cut to 96 characters.
[[nodiscard]] std::string summarize_tool_input(std::string_view input);

// The red old line and the green new line: the first non-blank line of
// each; none when both texts are empty.
[[nodiscard]] std::optional<std::string> edit_preview(std::string_view old_text,
                                                      std::string_view new_text);

// The call box: three lines, no line feed at either end. Invisible
// characters of the name and the input show as "<U+XXXX>".
[[nodiscard]] std::string render_tool_call(std::string_view tool_name, std::string_view input);

// The summary of a result (`output`) or of a failure (`output` is then the
// error message). `facts`: what the run knows beyond the output (without
// them a content-mode grep's header names no count).
[[nodiscard]] std::string render_tool_result(std::string_view tool_name, std::string_view output,
                                             bool is_error, const tools::ResultFacts& facts = {});

// In place of the summary of a result that there was not enough memory to
// show: the marker (failed or not), the name and a dim notice.
[[nodiscard]] std::string render_unshown_result(std::string_view tool_name, bool failed);

// The summary of a result kept though a Ctrl-C came while the tool ran:
// shown as for a run that finished, with the failure marker and `note`
// (what the Ctrl-C did) in red under its first line.
[[nodiscard]] std::string render_interrupted_result(std::string_view tool_name,
                                                    std::string_view output, std::string_view note,
                                                    const tools::ResultFacts& facts = {});

// The summary of a result whose command exited with a status of its own
// after a Ctrl-C came while it ran: shown as for any finished run, with
// `note` in grey under its first line.
[[nodiscard]] std::string render_finished_after_ctrl_c(std::string_view tool_name,
                                                       std::string_view output,
                                                       std::string_view note,
                                                       const tools::ResultFacts& facts = {});

}  // namespace velk::cli
