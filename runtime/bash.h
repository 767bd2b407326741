#pragma once
// The bash tool: one shell command ("sh -lc COMMAND") in the working
// directory, in the foreground with an optional time-out or in the
// background, with its sandbox report.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "platform/file.h"
#include "platform/process.h"
#include "runtime/sandbox.h"
#include "runtime/tool_inputs.h"

namespace velk::runtime {

using BashError = platform::IoError;

// Fields in output order. "structuredContent" is never filled by the shell
// tools and is always written as null, so the record does not carry it.
struct BashCommandOutput {
  std::string stdout_text;
  std::string stderr_text;
  std::optional<std::string> raw_output_path;
  // The time-out expired, a Ctrl-C ended the command, or velk ended it as
  // it quit.
  bool interrupted = false;
  std::optional<bool> is_image;
  std::optional<std::string> background_task_id;
  std::optional<bool> backgrounded_by_user;
  std::optional<bool> assistant_auto_backgrounded;
  std::optional<bool> dangerously_disable_sandbox;
  std::optional<std::string> return_code_interpretation;
  std::optional<bool> no_output_expected;
  std::optional<std::string> persisted_output_path;
  std::optional<std::uint64_t> persisted_output_size;
  std::optional<SandboxStatus> sandbox_status;
  // The status the command exited with; none when a signal or the time-out
  // ended it, or it runs in the background. Not part of the output's JSON.
  std::optional<int> exit_code;
};

// Settings are read for the sandbox section (a broken settings file means
// the defaults); blocks until a foreground command ends or times out, or a
// background command has started.
[[nodiscard]] std::expected<BashCommandOutput, BashError> execute_bash(BashCommandInput input);

// The same with the sandbox section already known (null: none).
[[nodiscard]] std::expected<BashCommandOutput, BashError> execute_bash_in(
    BashCommandInput input, const std::filesystem::path& cwd, const SandboxConfig* settings);

// The child: "sh" "-lc" COMMAND in `cwd`, HOME and TMPDIR pointed into the
// workspace when filesystem isolation is in force. With
// `create_sandbox_folders` both folders are made first (errors ignored).
[[nodiscard]] platform::ProcessOptions prepare_shell_command(const std::string& command,
                                                             const std::filesystem::path& cwd,
                                                             const SandboxStatus& status,
                                                             bool create_sandbox_folders);

[[nodiscard]] std::expected<BashCommandOutput, BashError> run_foreground_command(
    const BashCommandInput& input, SandboxStatus status, const std::filesystem::path& cwd);

// "exit_code:N" for a non-zero exit; a child ended by signal S counts as
// exit code 128+S, as shells report it. None for 0.
[[nodiscard]] std::optional<std::string> return_code_interpretation(
    const platform::ProcessResult& result);

// Exit code as shells report it: 128+S for a child ended by signal S.
[[nodiscard]] int shell_exit_code(const platform::ProcessResult& result);

// The error of a command that ran when memory ran out as its result was
// built (a limit on memory), with how it ended: `how` as in
// returnCodeInterpretation ("exit_code:N", "timeout"; none for status 0).
[[nodiscard]] std::string ran_without_result(const std::optional<std::string>& how);

struct CapturedOutputs {
  std::string stdout_text;
  std::string stderr_text;
};

// Both streams of a command that ran, as captured_text makes them; where
// memory runs out for them, the error that says the command ran.
[[nodiscard]] std::expected<CapturedOutputs, std::string> captured_outputs(
    const platform::ProcessResult& result);

// Time-outs beyond this are treated as none (the deadline cannot be held).
inline constexpr std::uint64_t k_max_timeout_ms = std::uint64_t{1} << 40;

}  // namespace velk::runtime
