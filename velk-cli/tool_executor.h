#pragma once
// The terminal's tool executor: refuses tools outside --allowedTools, checks
// that the input is JSON, runs the call through the tool registry and, when
// output is on, prints a summary of the result.

#include <expected>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>

#include "runtime/conversation.h"
#include "tools/registry.h"

namespace velk::cli {

class CliToolExecutor final : public runtime::ToolExecutor {
 public:
  // `allowed_tools` absent: every tool is allowed. `emit_output` false (JSON
  // output, internal prompts): nothing is printed. Summaries go to standard
  // output as they are (not as Markdown), a failure to show one is reported
  // on standard error.
  CliToolExecutor(std::optional<tools::AllowedToolSet> allowed_tools, tools::ToolRegistry registry,
                  bool emit_output);
  // The same with other streams (borrowed; they must outlive the executor).
  CliToolExecutor(std::optional<tools::AllowedToolSet> allowed_tools, tools::ToolRegistry registry,
                  bool emit_output, std::ostream& out, std::ostream& err);

  // Where the tools that write files may write (the workspace alone in
  // workspace-write mode).
  void set_write_scope(runtime::WriteScope writes) { writes_ = std::move(writes); }

  // execute_cli_tool.
  [[nodiscard]] std::expected<std::string, runtime::ToolError> execute(std::string_view tool_name,
                                                                       std::string_view input) override;

  // With output on, shows the call as a failed one with `reason`.
  void not_run(std::string_view tool_name, std::string_view reason) override;

 private:
  // The summary and a line feed on standard output; a failure to show it
  // is reported on standard error.
  void show(std::string_view tool_name, std::string summary);
  // In place of a summary that memory did not suffice for.
  void show_unshown(std::string_view tool_name, bool failed);

  std::optional<tools::AllowedToolSet> allowed_tools_;
  tools::ToolRegistry tool_registry_;
  runtime::WriteScope writes_;
  bool emit_output_;
  std::ostream* out_;
  std::ostream* err_;
};

}  // namespace velk::cli
