#include "runtime/bash.h"

#include <unistd.h>

#include <cerrno>
#include <memory>
#include <new>

#include "platform/utf8.h"
#include "runtime/settings.h"
#include "runtime/tool_output_json.h"

namespace velk::runtime {
namespace {

BashError from_process_error(const platform::ProcessError& e) {
  BashError out;
  out.code = e.code;
  out.kind = e.code == ENOENT ? BashError::Kind::NotFound : BashError::Kind::Other;
  out.message = e.message;
  return out;
}

bool blank(std::string_view text) { return platform::trim(text).empty(); }

}  // namespace

platform::ProcessOptions prepare_shell_command(const std::string& command,
                                               const std::filesystem::path& cwd,
                                               const SandboxStatus& status,
                                               bool create_sandbox_folders) {
  const auto home = cwd / k_sandbox_home_dir;
  const auto tmp = cwd / k_sandbox_tmp_dir;
  if (create_sandbox_folders) runtime::create_sandbox_folders(cwd);
  platform::ProcessOptions o;
  o.argv = {"sh", "-lc", command};
  o.cwd = cwd;
  if (status.filesystem_active) {
    o.set_environment = {{"HOME", home.string()}, {"TMPDIR", tmp.string()}};
  }
  return o;
}

int shell_exit_code(const platform::ProcessResult& result) {
  if (result.exit_code) return *result.exit_code;
  if (result.term_signal) return 128 + *result.term_signal;
  return -1;
}

std::optional<std::string> return_code_interpretation(const platform::ProcessResult& result) {
  const int code = shell_exit_code(result);
  if (code == 0) return std::nullopt;
  return "exit_code:" + std::to_string(code);
}

std::string ran_without_result(const std::optional<std::string>& how) {
  return done_without_result("the command ran (" + how.value_or("exit_code:0") + ")");
}

std::expected<CapturedOutputs, std::string> captured_outputs(const platform::ProcessResult& result) {
  try {
    return CapturedOutputs{platform::captured_text(result.stdout_data, result.stdout_total),
                           platform::captured_text(result.stderr_data, result.stderr_total)};
  } catch (const std::bad_alloc&) {
    return std::unexpected(
        ran_without_result(result.timed_out ? "timeout" : return_code_interpretation(result)));
  }
}

std::expected<BashCommandOutput, BashError> run_foreground_command(
    const BashCommandInput& input, SandboxStatus status, const std::filesystem::path& cwd) {
  platform::ProcessOptions o = prepare_shell_command(input.command, cwd, status, true);
  // Nothing to read: the command has no terminal (a session of its own),
  // and the model gives input through the command itself.
  o.stdin_mode = platform::StdioMode::Null;
  if (input.timeout && *input.timeout <= k_max_timeout_ms) {
    o.timeout = std::chrono::milliseconds(static_cast<std::int64_t>(*input.timeout));
  }
  // Once the shell is done, a background child still holding its output
  // (`python3 -m http.server &`) is left running rather than waited for.
  o.output_grace = platform::k_command_output_grace;
  o.output_holders = platform::OutputHolders::KeepRunning;
  auto result = platform::run_process(o);
  if (!result) return std::unexpected(from_process_error(result.error()));

  BashCommandOutput out;
  out.dangerously_disable_sandbox = input.dangerously_disable_sandbox;
  if (result->timed_out) {
    // The whole group has been ended and reaped; what it printed is dropped.
    out.stderr_text = "Command exceeded timeout of " + std::to_string(*input.timeout) + " ms";
    out.interrupted = true;
    out.return_code_interpretation = "timeout";
    out.no_output_expected = true;
  } else {
    auto captured = captured_outputs(*result);
    if (!captured) {
      BashError e;
      e.code = ENOMEM;
      e.message = std::move(captured.error());
      return std::unexpected(std::move(e));
    }
    out.stdout_text = std::move(captured->stdout_text);
    out.stderr_text = std::move(captured->stderr_text);
    out.no_output_expected = blank(out.stdout_text) && blank(out.stderr_text);
    out.return_code_interpretation = return_code_interpretation(*result);
    out.exit_code = result->exit_code;
    // Ended by a Ctrl-C, or by velk as it quit: what it wrote up to then is
    // the output.
    out.interrupted = result->interrupted || result->ended_on_quit;
  }
  out.sandbox_status = std::move(status);
  return out;
}

namespace {

std::expected<BashCommandOutput, BashError> run_background_command(
    const BashCommandInput& input, SandboxStatus status, const std::filesystem::path& cwd) {
  // The sandbox folders are made for background runs too: HOME and TMPDIR
  // point at them.
  platform::ProcessOptions o = prepare_shell_command(input.command, cwd, status, true);
  o.stdin_mode = platform::StdioMode::Null;
  o.stdout_mode = platform::StdioMode::Null;
  o.stderr_mode = platform::StdioMode::Null;
  auto pid = platform::spawn_background(o);
  if (!pid) return std::unexpected(from_process_error(pid.error()));
  BashCommandOutput out;
  out.background_task_id = std::to_string(*pid);
  out.backgrounded_by_user = false;
  out.assistant_auto_backgrounded = false;
  out.dangerously_disable_sandbox = input.dangerously_disable_sandbox;
  out.no_output_expected = true;
  out.sandbox_status = std::move(status);
  return out;
}

}  // namespace

std::expected<BashCommandOutput, BashError> execute_bash_in(BashCommandInput input,
                                                            const std::filesystem::path& cwd,
                                                            const SandboxConfig* settings) {
  // The shell would get the command cut at the NUL and run only its start.
  if (auto ok = platform::check_no_nul(input.command, "command"); !ok)
    return std::unexpected(std::move(ok.error()));
  const SandboxRequest request = build_sandbox_request(settings, input);
  SandboxStatus status = resolve_sandbox_status(request, cwd);
  if (input.run_in_background.value_or(false))
    return run_background_command(input, std::move(status), cwd);
  return run_foreground_command(input, std::move(status), cwd);
}

std::expected<BashCommandOutput, BashError> execute_bash(BashCommandInput input) {
  std::error_code ec;
  const auto cwd = std::filesystem::current_path(ec);
  if (ec) return std::unexpected(platform::io_error_from_errno(ec.value(), "current directory"));
  // A settings file that does not load only means the sandbox defaults.
  auto settings = load_settings(SettingsLoader{cwd, config_home()});
  return execute_bash_in(std::move(input), cwd, settings ? &settings->sandbox : nullptr);
}

}  // namespace velk::runtime
