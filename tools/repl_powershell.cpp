/*
 * Runs a code snippet in a Python, Node or shell interpreter, or runs a PowerShell command, each
 * in a fresh child process, and turns the result into an output record. run_repl_code maps the
 * language word to a runtime entry and probes that entry's programs in order with command_exists.
 * It runs the first program found, with the runtime's flag followed by the code as a single
 * argument. Both runners drain output while the child runs and pass the result through
 * runtime::captured_outputs. When the limit was hit, they append a time-out sentence to standard
 * error.
 */
#include "tools/repl_powershell.h"

#include <chrono>

#include "platform/file.h"
#include "platform/process.h"
#include "platform/utf8.h"

namespace velk::tools {
namespace {

struct ReplRuntime {
  // Words are matched against the trimmed, lower-cased language. Programs are tried in order, so
  // python3 comes before python and bash before sh. The flag precedes the code in argv.
  std::initializer_list<std::string_view> words;
  std::initializer_list<const char*> programs;
  const char* flag;
  const char* not_found;
};

const ReplRuntime k_repl_runtimes[] = {
    {{"py", "python"}, {"python3", "python"}, "-c", "python runtime not found"},
    {{"js", "node", "javascript"}, {"node"}, "-e", "node runtime not found"},
    {{"sh", "bash", "shell"}, {"bash", "sh"}, "-lc", "shell runtime not found"},
};

std::string timeout_sentence(std::uint64_t ms) {
  return "Command exceeded timeout of " + std::to_string(ms) + " ms";
}

// The captured standard error with the time-out sentence after it.
std::string stderr_with_timeout(const std::string& decoded, std::uint64_t ms) {
  // Trailing white space is dropped so the sentence starts a line of its own. An all-blank stderr
  // gives the sentence alone. For example, "boom\n\n" with 500 gives "boom\nCommand exceeded
  // timeout of 500 ms".
  const std::string_view kept = platform::trim_end(decoded);
  if (platform::trim(decoded).empty()) return timeout_sentence(ms);
  return std::string(kept) + "\n" + timeout_sentence(ms);
}

std::optional<std::chrono::milliseconds> as_timeout(std::optional<std::uint64_t> ms) {
  // No value, or one above runtime::k_max_timeout_ms, runs the child without a time-out. So
  // timed_out can only be set when a value was given, which the dereferences of the time-out below
  // rely on.
  if (!ms || *ms > runtime::k_max_timeout_ms) return std::nullopt;
  return std::chrono::milliseconds(static_cast<std::int64_t>(*ms));
}

}  // namespace

bool command_exists(std::string_view program) {
  platform::ProcessOptions o;
  o.argv = {"sh", "-lc", "command -v " + std::string(program) + " >/dev/null 2>&1"};
  o.stdout_mode = platform::StdioMode::Null;
  o.stderr_mode = platform::StdioMode::Null;
  auto r = platform::run_process(o);
  // False both when the shell cannot be started and when command -v finds nothing.
  return r && r->exit_code == 0;
}

std::expected<ReplOutput, std::string> run_repl_code(const ReplInput& input) {
  if (platform::trim(input.code).empty()) return std::unexpected("code must not be empty");
  // The interpreter would get the code cut at the NUL and run only its start.
  if (auto ok = platform::check_no_nul(input.code, "code"); !ok)
    return std::unexpected(std::move(ok.error().message));
  const std::string language = platform::ascii_lower(platform::trim(input.language));
  const ReplRuntime* runtime = nullptr;
  // No word appears in two entries, so at most one runtime matches.
  for (const ReplRuntime& r : k_repl_runtimes) {
    for (std::string_view word : r.words) {
      if (word == language) runtime = &r;
    }
  }
  if (runtime == nullptr) return std::unexpected("unsupported REPL language: " + language);
  const char* program = nullptr;
  for (const char* candidate : runtime->programs) {
    if (command_exists(candidate)) {
      program = candidate;
      break;
    }
  }
  if (program == nullptr) return std::unexpected(runtime->not_found);

  const auto started = std::chrono::steady_clock::now();
  platform::ProcessOptions o;
  // The code is a single argv element placed after the flag. With sh's -lc, it becomes the shell's
  // script.
  o.argv = {program, runtime->flag, input.code};
  o.stdin_mode = platform::StdioMode::Null;
  // A REPL child that outlives timeout_ms is ended with its whole group.
  o.timeout = as_timeout(input.timeout_ms);
  // A child it leaves behind holding the output does not hold the result;
  // it runs on.
  o.output_grace = platform::k_command_output_grace;
  o.output_holders = platform::OutputHolders::KeepRunning;
  auto result = platform::run_process(o);
  if (!result) return std::unexpected(result.error().message);
  // Only run_process is timed, so the program probing above does not count toward duration_ms.
  const auto elapsed = std::chrono::steady_clock::now() - started;

  auto captured = runtime::captured_outputs(*result);
  if (!captured) return std::unexpected(std::move(captured.error()));
  ReplOutput out;
  // The language is reported as the caller wrote it, not in its lower-cased form.
  out.language = input.language;
  out.stdout_text = std::move(captured->stdout_text);
  out.stderr_text = std::move(captured->stderr_text);
  if (result->timed_out) out.stderr_text = stderr_with_timeout(out.stderr_text, *input.timeout_ms);
  out.exit_code = runtime::shell_exit_code(*result);
  out.duration_ms = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
  return out;
}

std::expected<runtime::BashCommandOutput, std::string> run_powershell_command(
    std::vector<std::string> argv, const PowerShellInput& input) {
  if (auto ok = platform::check_no_nul(input.command, "command"); !ok)
    return std::unexpected(std::move(ok.error().message));
  // The command becomes the last argument, after whatever program and flags the caller put in
  // argv.
  argv.push_back(input.command);
  platform::ProcessOptions o;
  o.argv = std::move(argv);
  o.stdin_mode = platform::StdioMode::Null;
  runtime::BashCommandOutput out;
  // A background run discards both streams and sets no time-out. It returns at once, with the
  // child's pid as the task id.
  if (input.run_in_background.value_or(false)) {
    o.stdout_mode = platform::StdioMode::Null;
    o.stderr_mode = platform::StdioMode::Null;
    auto pid = platform::spawn_background(o);
    if (!pid) return std::unexpected(pid.error().message);
    out.background_task_id = std::to_string(*pid);
    out.backgrounded_by_user = true;
    out.assistant_auto_backgrounded = false;
    out.no_output_expected = true;
    return out;
  }
  // The output is drained while the child runs, so a chatty child never
  // fills a pipe and is never mistaken for a slow one.
  o.timeout = as_timeout(input.timeout);
  o.output_grace = platform::k_command_output_grace;
  o.output_holders = platform::OutputHolders::KeepRunning;
  auto result = platform::run_process(o);
  if (!result) return std::unexpected(result.error().message);
  auto captured = runtime::captured_outputs(*result);
  if (!captured) return std::unexpected(std::move(captured.error()));
  out.stdout_text = std::move(captured->stdout_text);
  out.stderr_text = std::move(captured->stderr_text);
  // A timed-out run reports interrupted, with "timeout" as the interpretation instead of one
  // derived from the exit status.
  if (result->timed_out) {
    out.stderr_text = stderr_with_timeout(out.stderr_text, *input.timeout);
    out.interrupted = true;
    out.return_code_interpretation = "timeout";
    out.no_output_expected = false;
    return out;
  }
  out.interrupted = result->interrupted || result->ended_on_quit;
  out.return_code_interpretation = runtime::return_code_interpretation(*result);
  // Judged on the raw captured bytes, not the decoded text.
  out.no_output_expected = result->stdout_data.empty() && result->stderr_data.empty();
  return out;
}

}  // namespace velk::tools
