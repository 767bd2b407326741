/*
 * Tests run_repl_code and run_powershell_command by running real child processes. REPL code runs
 * under a shell or Python runtime found on PATH. PowerShell-tool commands run under the launcher
 * passed in, here sh -c, so no PowerShell is needed. The tests cover input checks, output capture
 * and its cap, time-outs that end the whole child group, children left running after the command
 * exits, and background runs. processes_with_argument finds survivors by a token that includes
 * this test's pid.
 */
#include "tools/repl_powershell.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <cerrno>
#include <fstream>

#include "platform/tests/proc_scan.h"
#include "platform/tests/temp_dir.h"

namespace velk::tools {
namespace {

TEST(Repl, InputErrors) {
  struct Case {
    ReplInput input;
    const char* error;
  };
  // The language is trimmed and lowercased before lookup, which the error text shows: " RUBY " is
  // reported as "ruby".
  const Case cases[] = {
      {{" \n\t", "sh", {}}, "code must not be empty"},
      {{"1", "ruby", {}}, "unsupported REPL language: ruby"},
      {{"1", " RUBY ", {}}, "unsupported REPL language: ruby"},
      {{"1", "", {}}, "unsupported REPL language: "},
  };
  for (const auto& c : cases) {
    auto out = run_repl_code(c.input);
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error(), c.error);
  }
}

TEST(Repl, RunsTheShellRuntimeAndKeepsTheLanguageAsGiven) {
  // The result reports the language exactly as given, untrimmed, and keeps stdout, stderr and the
  // exit status separate.
  auto out = run_repl_code({"  echo hi; echo err >&2; exit 3  ", " Shell ", {}});
  ASSERT_TRUE(out.has_value()) << out.error();
  EXPECT_EQ(out->language, " Shell ");
  EXPECT_EQ(out->stdout_text, "hi\n");
  EXPECT_EQ(out->stderr_text, "err\n");
  EXPECT_EQ(out->exit_code, 3);
}

TEST(Repl, OutputPastTheCapIsCutAndSaidToBe) {
  // Writes 40000000 bytes to stderr; the kept prefix ends with a note giving the kept and total
  // byte counts.
  auto out = run_repl_code({"head -c 40000000 /dev/zero | tr '\\0' z >&2", "sh", {}});
  ASSERT_TRUE(out.has_value()) << out.error();
  EXPECT_EQ(out->stdout_text, "");
  EXPECT_TRUE(
      out->stderr_text.ends_with("z\n[output cut: kept the first 33554432 of 40000000 bytes]"));
}

TEST(Repl, RunsPythonWhenPresent) {
  if (!command_exists("python3") && !command_exists("python")) GTEST_SKIP() << "no python";
  auto out = run_repl_code({"print(6 * 7)", " Python ", {}});
  ASSERT_TRUE(out.has_value()) << out.error();
  EXPECT_EQ(out->stdout_text, "42\n");
  EXPECT_EQ(out->exit_code, 0);
}

TEST(Repl, TimeOutEndsTheChildGroup) {
  if (!command_exists("python3") && !command_exists("python")) GTEST_SKIP() << "no python";
  // The token marks the child and its fork in /proc, started or not.
  const std::string token = "velk-repl-timeout-" + std::to_string(::getpid());
  const std::string code = "import os, time  # " + token + "\nos.fork()\ntime.sleep(30)\n";
  // Time-out of 1000 ms; the check at the end finds neither the child nor its fork, so both were
  // ended.
  auto out = run_repl_code({code, "python", 1000});
  ASSERT_TRUE(out.has_value()) << out.error();
  // Nothing was printed, so stderr holds only the time-out message.
  EXPECT_EQ(out->stderr_text, "Command exceeded timeout of 1000 ms");
  EXPECT_NE(out->exit_code, 0);
  EXPECT_TRUE(platform::processes_with_argument(token).empty());
}

TEST(Repl, WithoutShellOnThePathNothingIsFound) {
  const std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
  ::setenv("PATH", "/nonexistent-velk-bin", 1);
  auto shell = run_repl_code({"true", "sh", {}});
  // "py" is accepted as Python; the call fails only because no runtime is found.
  auto python = run_repl_code({"1", "py", {}});
  ::setenv("PATH", path.c_str(), 1);
  ASSERT_FALSE(shell.has_value());
  EXPECT_EQ(shell.error(), "shell runtime not found");
  ASSERT_FALSE(python.has_value());
  EXPECT_EQ(python.error(), "python runtime not found");
}

// Launcher argv used in place of PowerShell.
const std::vector<std::string> k_sh = {"sh", "-c"};

TEST(PowerShellCore, FinishedRecords) {
  auto quiet = run_powershell_command(k_sh, {"true", {}, {}, {}});
  ASSERT_TRUE(quiet.has_value());
  EXPECT_EQ(quiet->no_output_expected, true);
  // A plain foreground run that exits 0 leaves every optional field unset.
  EXPECT_FALSE(quiet->return_code_interpretation.has_value());
  EXPECT_FALSE(quiet->sandbox_status.has_value());
  EXPECT_FALSE(quiet->dangerously_disable_sandbox.has_value());
  auto spaces = run_powershell_command(k_sh, {"printf ' '; exit 1", {}, {}, {}});
  ASSERT_TRUE(spaces.has_value());
  EXPECT_EQ(spaces->no_output_expected, false);  // only zero bytes count as no output
  // A non-zero exit is reported as "exit_code:N".
  EXPECT_EQ(spaces->return_code_interpretation, "exit_code:1");
}

TEST(PowerShellCore, TimeOutKeepsWhatWasPrinted) {
  // Long enough for the shell to start on a loaded machine.
  auto out = run_powershell_command(k_sh, {"echo partial; sleep 60", 5000, {}, {}});
  ASSERT_TRUE(out.has_value());
  EXPECT_TRUE(out->interrupted);
  // Output printed before the time-out is kept, and interrupted is set.
  EXPECT_EQ(out->stdout_text, "partial\n");
  EXPECT_EQ(out->stderr_text, "Command exceeded timeout of 5000 ms");
  EXPECT_EQ(out->return_code_interpretation, "timeout");
  EXPECT_EQ(out->no_output_expected, false);
}

TEST(PowerShellCore, TimeOutAppendsToWhatWasWrittenOnStderr) {
  auto noisy = run_powershell_command(k_sh, {"echo 'warn  ' >&2; sleep 60", 5000, {}, {}});
  ASSERT_TRUE(noisy.has_value());
  // Trailing spaces are trimmed from the earlier stderr before the message goes on a new line:
  // "warn  \n" becomes "warn\nCommand exceeded…".
  EXPECT_EQ(noisy->stderr_text, "warn\nCommand exceeded timeout of 5000 ms");
}

TEST(PowerShellCore, TimeOutOfZeroStopsAtTheFirstCheck) {
  // A time-out of 0 means stopping at once, not running without a limit.
  auto zero = run_powershell_command(k_sh, {"sleep 5", 0, {}, {}});
  ASSERT_TRUE(zero.has_value());
  EXPECT_TRUE(zero->interrupted);
}

// A child left behind holding the output: the result comes once the
// command itself has ended, not at the time-out, and the child runs on.
// The REPL's login shell reads the user's profile, which on a busy machine
// can take tens of seconds: the time-out is far above that.
TEST(PowerShellCore, AForkedChildDoesNotHoldTheResultAndRunsOn) {
  // The pid makes each sleep argument unique to this run, so the scan counts only these children.
  const std::string token = "2999." + std::to_string(::getpid());
  auto shell =
      run_powershell_command(k_sh, {"(sleep " + token + "1 &); echo forked", 120000, {}, {}});
  ASSERT_TRUE(shell.has_value());
  EXPECT_FALSE(shell->interrupted);
  EXPECT_EQ(shell->stdout_text, "forked\n");
  auto repl = run_repl_code({"(sleep " + token + "2 &); echo forked", "sh", 120000});
  ASSERT_TRUE(repl.has_value()) << repl.error();
  EXPECT_EQ(repl->stdout_text, "forked\n");
  EXPECT_EQ(repl->stderr_text, "");
  for (const char* n : {"1", "2"}) {
    const auto left = platform::processes_with_argument(token + n);
    // Exactly one detached sleep survives each call; it is killed here so it does not outlive the
    // test.
    EXPECT_EQ(left.size(), 1u) << n;
    for (pid_t pid : left) ::kill(pid, SIGKILL);
  }
}

TEST(PowerShellCore, BackgroundReturnsAtOnce) {
  // The 10 ms time-out never fires because the call returns with a task id instead of waiting.
  auto out = run_powershell_command(k_sh, {"sleep 1", 10, {}, true});
  ASSERT_TRUE(out.has_value());
  ASSERT_TRUE(out->background_task_id.has_value());
  EXPECT_GT(std::stol(*out->background_task_id), 0);
  EXPECT_EQ(out->backgrounded_by_user, true);
  EXPECT_EQ(out->assistant_auto_backgrounded, false);
  EXPECT_EQ(out->no_output_expected, true);
  EXPECT_EQ(out->stdout_text, "");
  EXPECT_FALSE(out->interrupted);
}

}  // namespace
}  // namespace velk::tools
