#pragma once
// The REPL and PowerShell executors: code or a command run in a fresh child
// process, output captured, with a time-out that ends the child's whole
// process group.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/bash.h"
#include "tools/tool_inputs.h"

namespace velk::tools {

struct ReplOutput {
  std::string language;
  std::string stdout_text;
  std::string stderr_text;
  std::int32_t exit_code = 0;
  std::uint64_t duration_ms = 0;
};

// Whether `sh -lc "command -v PROGRAM >/dev/null 2>&1"` exits 0. Callers pass
// fixed program names only.
[[nodiscard]] bool command_exists(std::string_view program);

[[nodiscard]] std::expected<ReplOutput, std::string> run_repl_code(const ReplInput& input);

// The PowerShell run with the program and its leading arguments given
// (`argv` gets the command appended), so the time-out and background paths
// work with any shell.
[[nodiscard]] std::expected<runtime::BashCommandOutput, std::string> run_powershell_command(
    std::vector<std::string> argv, const PowerShellInput& input);

[[nodiscard]] std::string repl_output_to_json(const ReplOutput& output);

}  // namespace velk::tools
