#pragma once
// The executor behind each dispatcher row. Each takes its parsed input record
// and returns the finished output text (pretty JSON) or an error text. The
// six file and shell executors wrap the runtime's services and write their
// output records; the others are the tools' own.

#include <cstdint>
#include <expected>
#include <string>

#include "runtime/write_scope.h"
#include "tools/dispatcher.h"
#include "tools/tool_inputs.h"

namespace velk::tools {

using ToolResult = std::expected<std::string, std::string>;

// `facts`, when given, gets the status the command exited with.
[[nodiscard]] ToolResult run_bash(BashCommandInput input, ResultFacts* facts = nullptr);
[[nodiscard]] ToolResult run_read_file(ReadFileInput input);
// The tools that write files keep to `writes`.
[[nodiscard]] ToolResult run_write_file(WriteFileInput input, const runtime::WriteScope& writes = {});
[[nodiscard]] ToolResult run_edit_file(EditFileInput input, const runtime::WriteScope& writes = {});
[[nodiscard]] ToolResult run_glob_search(GlobSearchInputValue input);
// `facts`, when given, gets the matches among a content-mode result's lines,
// or the files a count-mode result counts.
[[nodiscard]] ToolResult run_grep_search(GrepSearchInput input, ResultFacts* facts = nullptr);
[[nodiscard]] ToolResult run_web_fetch(WebFetchInput input);
[[nodiscard]] ToolResult run_web_search(WebSearchInput input);
[[nodiscard]] ToolResult run_todo_write(TodoWriteInput input);
[[nodiscard]] ToolResult run_skill(SkillInput input);
[[nodiscard]] ToolResult run_agent(AgentInput input);
[[nodiscard]] ToolResult run_tool_search(ToolSearchInput input);
[[nodiscard]] ToolResult run_notebook_edit(NotebookEditInput input,
                                           const runtime::WriteScope& writes = {});
[[nodiscard]] ToolResult run_sleep(std::uint64_t duration_ms);
[[nodiscard]] ToolResult run_send_user_message(BriefInput input);
[[nodiscard]] ToolResult run_config(ConfigInput input);
[[nodiscard]] ToolResult run_structured_output(StructuredOutputInput input);
[[nodiscard]] ToolResult run_repl(ReplInput input);
[[nodiscard]] ToolResult run_powershell(PowerShellInput input);

}  // namespace velk::tools
