/*
 * Runs a built-in tool by name: a fixed table pairs each catalogue name with a row function, and
 * `execute_tool` scans it and calls the first row whose name matches. Each row turns the JSON
 * input into the tool's record and passes it to the executor. A failed parse ends the call with
 * the parser's error text unchanged. The three templates differ only in what else reaches the
 * executor: nothing, the write scope, or the facts pointer. The file also holds small helpers for
 * other tools: the out-of-memory error text, the Unix timestamp text and the splitting of notebook
 * cell sources.
 */
#include "tools/dispatcher.h"

#include <chrono>
#include <nlohmann/json.hpp>
#include <utility>

#include "platform/json.h"
#include "tools/executors.h"

namespace velk::tools {
namespace {

using nlohmann::json;

// Every row reads its record from a copy of the input, then runs its
// executor; the record's error text goes back unchanged.
struct Row {
  std::string_view name;
  ToolResult (*run)(const json& input, const runtime::WriteScope& writes, ResultFacts* facts);
};

// Parsers take their argument by value, so the input is copied first and the caller's `input`
// stays untouched; the scope and facts are dropped here.
template <auto parse, auto execute>
ToolResult parse_then_run(const json& input, const runtime::WriteScope&, ResultFacts*) {
  auto record = parse(json(input));
  if (!record) return std::unexpected(std::move(record.error()));
  return execute(std::move(*record));
}

// The rows of the tools that write files, which keep to the scope.
template <auto parse, auto execute>
ToolResult parse_then_write(const json& input, const runtime::WriteScope& writes, ResultFacts*) {
  auto record = parse(json(input));
  if (!record) return std::unexpected(std::move(record.error()));
  return execute(std::move(*record), writes);
}

// The rows of the tools that tell facts of their result: bash how its
// command ended, grep_search what its lines and counts are over.
template <auto parse, auto execute>
ToolResult parse_then_tell(const json& input, const runtime::WriteScope&, ResultFacts* facts) {
  auto record = parse(json(input));
  if (!record) return std::unexpected(std::move(record.error()));
  return execute(std::move(*record), facts);
}

// PowerShell's reader is handed `input` itself, not a fresh copy as in the templates.
ToolResult powershell_row(const json& input, const runtime::WriteScope&, ResultFacts*) {
  auto record = read_powershell_input(input);
  if (!record) return std::unexpected(std::move(record.error()));
  return run_powershell(std::move(*record));
}

// Sleep's executor takes only the duration out of the record.
ToolResult sleep_row(const json& input, const runtime::WriteScope&, ResultFacts*) {
  auto record = read_sleep_input(json(input));
  if (!record) return std::unexpected(std::move(record.error()));
  return run_sleep(record->duration_ms);
}

// StructuredOutput has no parse step that can fail; the only check is that the input is an object,
// so an array or a number ends in "invalid type: ..., expected a map".
ToolResult structured_output_row(const json& input, const runtime::WriteScope&, ResultFacts*) {
  if (!input.is_object()) {
    return std::unexpected("invalid type: " + platform::json::describe_value(input) +
                           ", expected a map");
  }
  return run_structured_output(parse_structured_output_input(input));
}

// The lookup is a linear scan, so if two rows shared a name only the first could run; the scan
// stops at the first match.
constexpr Row k_rows[] = {
    {"bash", parse_then_tell<parse_bash_command_input, run_bash>},
    {"read_file", parse_then_run<parse_read_file_input, run_read_file>},
    {"write_file", parse_then_write<parse_write_file_input, run_write_file>},
    {"edit_file", parse_then_write<parse_edit_file_input, run_edit_file>},
    {"glob_search", parse_then_run<parse_glob_search_input, run_glob_search>},
    {"grep_search", parse_then_tell<parse_grep_search_input, run_grep_search>},
    {"WebFetch", parse_then_run<parse_web_fetch_input, run_web_fetch>},
    {"WebSearch", parse_then_run<parse_web_search_input, run_web_search>},
    {"TodoWrite", parse_then_run<parse_todo_write_input, run_todo_write>},
    {"Skill", parse_then_run<parse_skill_input, run_skill>},
    {"Agent", parse_then_run<parse_agent_input, run_agent>},
    {"ToolSearch", parse_then_run<parse_tool_search_input, run_tool_search>},
    {"NotebookEdit", parse_then_write<parse_notebook_edit_input, run_notebook_edit>},
    {"Sleep", sleep_row},
    {"SendUserMessage", parse_then_run<parse_brief_input, run_send_user_message>},
    {"Config", parse_then_run<parse_config_input, run_config>},
    {"StructuredOutput", structured_output_row},
    {"REPL", parse_then_run<parse_repl_input, run_repl>},
    {"PowerShell", powershell_row},
};

}  // namespace

std::expected<std::string, std::string> execute_tool(std::string_view name, const json& input,
                                                     const runtime::WriteScope& writes,
                                                     ResultFacts* facts) {
  // Names are compared exactly: "Bash" or "BASH" does not match "bash" and falls through to the
  // unsupported-tool error.
  for (const Row& row : k_rows) {
    if (row.name == name) return row.run(input, writes, facts);
  }
  return std::unexpected("unsupported tool: " + std::string(name));
}

std::string not_enough_memory_to_run(std::string_view tool_name) {
  return "not enough memory to run `" + std::string(tool_name) + "`";
}

std::string unix_timestamp_text() { return unix_timestamp_text(std::chrono::system_clock::now()); }

std::string unix_timestamp_text(std::chrono::system_clock::time_point now) {
  const auto since_epoch = now.time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
  // The cast to seconds truncates toward zero, so a time 1.9 s before the epoch gives -1 and then
  // "0".
  return std::to_string(seconds < 0 ? 0 : seconds);
}

json split_notebook_source(std::string_view text) {
  json pieces = json::array();
  std::size_t start = 0;
  // Example: "a\nb" gives ["a\n", "b"], and "a\n" gives only ["a\n"], because the loop stops once
  // `start` reaches the end and adds no empty trailing piece.
  while (start < text.size()) {
    const std::size_t newline = text.find('\n', start);
    const std::size_t end = newline == std::string_view::npos ? text.size() : newline + 1;
    pieces.push_back(std::string(text.substr(start, end - start)));
    start = end;
  }
  // Only the empty text leaves the array empty, and it becomes [""].
  if (pieces.empty()) pieces.push_back(std::string());
  return pieces;
}

}  // namespace velk::tools
