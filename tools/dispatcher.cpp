#include "tools/dispatcher.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <utility>

#include "tools/executors.h"

namespace velk::tools {
namespace {

using nlohmann::json;

// Every row reads its record from a copy of the input, then runs its
// executor; the record's error text goes back unchanged.
struct Row {
  std::string_view name;
  ToolResult (*run)(const json& input);
};

template <std::string_view const& Name>
ToolResult not_yet_parsed(const json&) {
  return std::unexpected(tool_not_available_text(Name));
}

constexpr std::string_view k_bash = "bash";
constexpr std::string_view k_read_file = "read_file";
constexpr std::string_view k_write_file = "write_file";
constexpr std::string_view k_edit_file = "edit_file";
constexpr std::string_view k_glob_search = "glob_search";
constexpr std::string_view k_grep_search = "grep_search";
constexpr std::string_view k_web_fetch = "WebFetch";
constexpr std::string_view k_web_search = "WebSearch";
constexpr std::string_view k_todo_write = "TodoWrite";
constexpr std::string_view k_skill = "Skill";
constexpr std::string_view k_agent = "Agent";
constexpr std::string_view k_tool_search = "ToolSearch";
constexpr std::string_view k_notebook_edit = "NotebookEdit";
constexpr std::string_view k_sleep = "Sleep";
constexpr std::string_view k_send_user_message = "SendUserMessage";
constexpr std::string_view k_config = "Config";
constexpr std::string_view k_structured_output = "StructuredOutput";
constexpr std::string_view k_repl = "REPL";
constexpr std::string_view k_powershell = "PowerShell";

constexpr Row k_rows[] = {
    {k_bash, not_yet_parsed<k_bash>},
    {k_read_file, not_yet_parsed<k_read_file>},
    {k_write_file, not_yet_parsed<k_write_file>},
    {k_edit_file, not_yet_parsed<k_edit_file>},
    {k_glob_search, not_yet_parsed<k_glob_search>},
    {k_grep_search, not_yet_parsed<k_grep_search>},
    {k_web_fetch, not_yet_parsed<k_web_fetch>},
    {k_web_search, not_yet_parsed<k_web_search>},
    {k_todo_write, not_yet_parsed<k_todo_write>},
    {k_skill, not_yet_parsed<k_skill>},
    {k_agent, not_yet_parsed<k_agent>},
    {k_tool_search, not_yet_parsed<k_tool_search>},
    {k_notebook_edit, not_yet_parsed<k_notebook_edit>},
    {k_sleep, not_yet_parsed<k_sleep>},
    {k_send_user_message, not_yet_parsed<k_send_user_message>},
    {k_config, not_yet_parsed<k_config>},
    {k_structured_output, not_yet_parsed<k_structured_output>},
    {k_repl, not_yet_parsed<k_repl>},
    {k_powershell, not_yet_parsed<k_powershell>},
};

}  // namespace

std::expected<std::string, std::string> execute_tool(std::string_view name, const json& input) {
  for (const Row& row : k_rows) {
    if (row.name == name) return row.run(input);
  }
  return std::unexpected("unsupported tool: " + std::string(name));
}

std::string unix_timestamp_text() { return unix_timestamp_text(std::chrono::system_clock::now()); }

std::string unix_timestamp_text(std::chrono::system_clock::time_point now) {
  const auto since_epoch = now.time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
  return std::to_string(seconds < 0 ? 0 : seconds);
}

json split_notebook_source(std::string_view text) {
  json pieces = json::array();
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t newline = text.find('\n', start);
    const std::size_t end = newline == std::string_view::npos ? text.size() : newline + 1;
    pieces.push_back(std::string(text.substr(start, end - start)));
    start = end;
  }
  if (pieces.empty()) pieces.push_back(std::string());
  return pieces;
}

}  // namespace velk::tools
