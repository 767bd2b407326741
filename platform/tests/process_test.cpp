#include "platform/process.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <system_error>
#include <thread>

#include "platform/crash.h"
#include "platform/process_tree.h"
#include "platform/tests/proc_scan.h"
#include "platform/tests/support/own_terminal.h"
#include "platform/tests/support/run_out_of_stack.h"
#include "platform/tests/temp_dir.h"
#include "platform/tests/test_allocations.h"

namespace velk::platform {
namespace {

using namespace std::chrono_literals;

ProcessOptions shell(std::string script) {
  ProcessOptions options;
  options.argv = {"sh", "-c", std::move(script)};
  return options;
}

// Live (not yet zombie) processes whose process group is `pgid`.
std::vector<pid_t> live_group_members(pid_t pgid) {
  std::vector<pid_t> members;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    // pid (comm) state ppid pgrp ...; comm may hold spaces, so start after ')'.
    std::istringstream rest(line.substr(line.rfind(')') + 1));
    char state = 0;
    pid_t ppid = 0, pgrp = 0;
    rest >> state >> ppid >> pgrp;
    if (pgrp == pgid && state != 'Z' && state != 'X') members.push_back(std::stoi(name));
  }
  return members;
}

// Waits until a `sleep` whose first argument is `duration` has started (the
// program itself, not the shell that forks it), so a signal sent now finds
// it with its own dispositions.
void wait_for_sleep(const std::string& duration) {
  const std::string cmdline = std::string("sleep\0", 6) + duration;
  for (int i = 0; i < 2000; ++i) {
    for (pid_t pid : processes_with_argument(duration)) {
      std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
      const std::string text((std::istreambuf_iterator<char>(in)), {});
      if (text.starts_with(cmdline)) return;
    }
    std::this_thread::sleep_for(5ms);
  }
}

TEST(ProcessTest, CapturesBothStreamsAndExitCode) {
  auto result = run_process(shell("printf out; printf err >&2; exit 7"));
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(result->stdout_data, "out");
  EXPECT_EQ(result->stderr_data, "err");
  EXPECT_EQ(result->exit_code, 7);
  EXPECT_FALSE(result->term_signal);
  EXPECT_FALSE(result->timed_out);
  // Already reaped: no zombie is left for anyone else to collect.
  EXPECT_EQ(::waitpid(result->pid, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

TEST(ProcessTest, PassesArgumentsVerbatim) {
  ProcessOptions options;
  options.argv = {"printf", "%s|%s|%s", "a b", "", "$HOME;*"};
  auto result = run_process(options);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->stdout_data, "a b||$HOME;*");
}

TEST(ProcessTest, FeedsLargeStdinWhileDrainingLargeOutputs) {
  // Both directions far exceed a pipe buffer; a runner that writes stdin
  // before reading would deadlock here.
  std::string input(4 * 1024 * 1024, 'x');
  for (std::size_t i = 0; i < input.size(); i += 997) input[i] = '\n';
  ProcessOptions options = shell("tee /dev/stderr");
  options.stdin_mode = StdioMode::Pipe;
  options.stdin_data = input;
  auto result = run_process(options);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->exit_code, 0);
  EXPECT_FALSE(result->stdin_truncated);
  EXPECT_EQ(result->stdout_data, input);
  EXPECT_EQ(result->stderr_data, input);
}

// A child printing 200 MB: a fixed amount of each stream is kept, the rest
// is read and counted but not held.
TEST(ProcessTest, OutputBeyondTheCapIsDrainedAndCounted) {
  ProcessOptions options =
      shell("head -c 200000000 /dev/zero | tr '\\0' a; printf err >&2; exit 3");
  auto result = run_process(options);
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(result->exit_code, 3);
  EXPECT_EQ(result->stdout_data.size(), k_default_max_output_bytes);
  EXPECT_EQ(result->stdout_total, 200000000u);
  EXPECT_TRUE(result->stdout_cut());
  EXPECT_EQ(result->stderr_data, "err");
  EXPECT_FALSE(result->stderr_cut());

  options = shell("printf 'caf\\303\\251 au lait'");
  options.max_output_bytes = 4;
  result = run_process(options);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->stdout_data, "caf\xC3");
  EXPECT_EQ(result->stdout_total, 13u);
}

// Only the head is wanted: reading stops there and the child, which would
// print without end, is ended with all it started; a child that stays
// within the cap is not.
TEST(ProcessTest, StopAtMaxOutputEndsTheChild) {
  ProcessOptions options = shell("yes line & yes line");
  options.max_output_bytes = 100000;
  options.stop_at_max_output = true;
  options.timeout = 60s;
  auto result = run_process(options);
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_TRUE(result->output_stopped);
  EXPECT_FALSE(result->timed_out);
  EXPECT_EQ(result->stdout_data.size(), 100000u);
  EXPECT_TRUE(result->stdout_cut());
  EXPECT_TRUE(result->stdout_data.starts_with("line\nline\n"));
  EXPECT_TRUE(live_group_members(result->pid).empty());

  options = shell("printf 'all of it'; exit 0");
  options.max_output_bytes = 9;
  options.stop_at_max_output = true;
  result = run_process(options);
  ASSERT_TRUE(result);
  EXPECT_FALSE(result->output_stopped);
  EXPECT_TRUE(result->success());
  EXPECT_EQ(result->stdout_data, "all of it");
}

TEST(ProcessTest, CapturedTextSaysWhenItWasCut) {
  EXPECT_EQ(captured_text("whole\n", 6), "whole\n");
  EXPECT_EQ(captured_text("bad \xFF", 5), "bad \xEF\xBF\xBD");
  // The character cut in half is dropped, not shown as U+FFFD.
  EXPECT_EQ(captured_text("caf\xC3", 13), "caf\n[output cut: kept the first 3 of 13 bytes]");
  EXPECT_EQ(captured_text("line\n", 99), "line\n[output cut: kept the first 5 of 99 bytes]");
}

TEST(ProcessTest, ChildThatNeverReadsStdinIsStillJudgedByItsExit) {
  ProcessOptions options = shell("exit 2");
  options.stdin_mode = StdioMode::Pipe;
  options.stdin_data = std::string(1024 * 1024, 'p');
  auto result = run_process(options);
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(result->exit_code, 2);
  EXPECT_TRUE(result->stdin_truncated);
}

TEST(ProcessTest, ChildStartsWithDefaultSignalDispositions) {
  // We ignore SIGPIPE ourselves; `yes` must still die quietly of it.
  auto result = run_process(shell("yes | head -n 1"));
  ASSERT_TRUE(result);
  EXPECT_EQ(result->stdout_data, "y\n");
  EXPECT_EQ(result->stderr_data, "");
}

TEST(ProcessTest, EnvironmentIsInheritedWithChanges) {
  ::setenv("VELK_PROCESS_TEST_KEEP", "kept", 1);
  ::setenv("VELK_PROCESS_TEST_DROP", "dropped", 1);
  ProcessOptions options = shell(
      "printf '%s|%s|%s' \"$VELK_PROCESS_TEST_KEEP\" \"${VELK_PROCESS_TEST_DROP-unset}\" "
      "\"$VELK_PROCESS_TEST_NEW\"");
  options.unset_environment = {"VELK_PROCESS_TEST_DROP"};
  options.set_environment = {{"VELK_PROCESS_TEST_NEW", "first"},
                             {"VELK_PROCESS_TEST_NEW", "a=b c"}};
  auto result = run_process(options);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->stdout_data, "kept|unset|a=b c");

  // Only the run's mark is added to a cleared environment.
  options.clear_environment = true;
  options.argv = {"/usr/bin/env"};
  options.set_environment = {{"ONLY", "1"}, {"VELK_RUN_ID", "forged"}};
  result = run_process(options);
  ASSERT_TRUE(result);
  const std::string mark = "VELK_RUN_ID=" + std::to_string(::getpid()) + "-";
  EXPECT_TRUE(result->stdout_data.starts_with("ONLY=1\n" + mark)) << result->stdout_data;
  EXPECT_EQ(std::count(result->stdout_data.begin(), result->stdout_data.end(), '\n'), 2);
}

TEST(ProcessTest, RunsInTheGivenWorkingDirectory) {
  TempDir dir;
  ProcessOptions options;
  options.argv = {"pwd", "-P"};
  options.cwd = dir.path();
  auto result = run_process(options);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->stdout_data, std::filesystem::canonical(dir.path()).string() + "\n");
}

TEST(ProcessTest, NullAndInheritModes) {
  ProcessOptions options = shell("cat; printf visible; printf hidden >&2");
  options.stdin_mode = StdioMode::Null;
  options.stderr_mode = StdioMode::Null;
  auto result = run_process(options);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->stdout_data, "visible");
  EXPECT_EQ(result->stderr_data, "");
}

TEST(ProcessTest, StartFailuresAreErrors) {
  ProcessOptions missing;
  missing.argv = {"velk-no-such-program-here"};
  auto result = run_process(missing);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().code, ENOENT);
  EXPECT_EQ(result.error().message, "velk-no-such-program-here: No such file or directory");

  TempDir dir;
  ProcessOptions bad_cwd = shell("true");
  bad_cwd.cwd = dir.path() / "absent";
  result = run_process(bad_cwd);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().code, ENOENT);

  ProcessOptions empty;
  EXPECT_FALSE(run_process(empty));

  // Memory that runs out for the child's arguments: an error, and nothing
  // started.
  ProcessOptions many = shell("exit 0");
  many.argv.resize(100'000, "argument");
  {
    const FailingAllocations no_big_ones(std::size_t{1} << 20);
    result = run_process(many);
  }
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().code, ENOMEM);
  EXPECT_EQ(result.error().message, "sh: Cannot allocate memory");
}

TEST(ProcessTest, SignalledChildReportsTheSignal) {
  auto result = run_process(shell("kill -KILL $$"));
  ASSERT_TRUE(result);
  EXPECT_FALSE(result->exit_code);
  EXPECT_EQ(result->term_signal, SIGKILL);
}

TEST(ProcessTest, TimeoutEndsTheWholeGroup) {
  // Children of the shell share its group; TERM ends them all.
  // The time-out leaves the shell ample time to start its children even on
  // a loaded machine.
  ProcessOptions options = shell("sleep 300 & sleep 300 & echo started; wait");
  options.timeout = 1000ms;
  auto result = run_process(options);
  ASSERT_TRUE(result);
  EXPECT_TRUE(result->timed_out);
  EXPECT_EQ(result->stdout_data, "started\n");
  EXPECT_EQ(result->term_signal, SIGTERM);
  EXPECT_TRUE(live_group_members(result->pid).empty());
}

// `script` run to its time-out, which is meant to come once the script has
// written `ready`. On a busy machine the time-out may come before that; the
// run is then tried again with a longer limit. None when it cannot start.
std::optional<ProcessResult> run_until_timeout(const std::string& script, std::string_view ready) {
  std::optional<ProcessResult> result;
  for (auto limit : {1000ms, 4000ms, 16000ms}) {
    ProcessOptions options = shell(script);
    options.timeout = limit;
    options.kill_grace = 200ms;
    auto run = run_process(options);
    if (!run) return std::nullopt;
    result = std::move(*run);
    if (result->stdout_data == ready) break;
  }
  return result;
}

TEST(ProcessTest, TimeoutKillsMembersThatIgnoreTerm) {
  // The ignored TERM is inherited by the sleeps, so only KILL ends them; one
  // of them keeps the output pipe open, the other does not. What is judged
  // is always a group that ignored TERM.
  const auto result =
      run_until_timeout("trap '' TERM; sleep 300 >/dev/null 2>&1 & sleep 300 & echo ready; wait", "ready\n");
  ASSERT_TRUE(result);
  ASSERT_EQ(result->stdout_data, "ready\n");
  EXPECT_TRUE(result->timed_out);
  EXPECT_EQ(result->term_signal, SIGKILL);
  EXPECT_TRUE(live_group_members(result->pid).empty());
}

// Processes that moved to other groups of the command's session (setpgid,
// `timeout`), whether their parent still runs or is gone, and one that
// also cleared its environment, end with the command at the time-out. One
// that made a session of its own left by intent: it runs on until the
// program ends.
TEST(ProcessTest, TimeoutEndsWhatMovedToOtherGroupsOfTheSession) {
  const std::string token = "3601.7" + std::to_string(::getpid());
  const std::string own_group = "perl -e 'setpgrp(0, 0); exec @ARGV' ";
  const auto result =
      run_until_timeout(own_group + "sleep " + token + "1 & (" + own_group + "sleep " + token +
                            "2 >/dev/null 2>&1 &); " + own_group + "env -i sleep " + token +
                            "3 & timeout 100 sleep " + token +
                            "4 & "
                            "setsid sleep " +
                            token + "5 >/dev/null 2>&1 & echo started; wait",
                        "started\n");
  ASSERT_TRUE(result);
  ASSERT_EQ(result->stdout_data, "started\n");
  EXPECT_TRUE(result->timed_out);
  for (int i = 1; i <= 4; ++i) {
    EXPECT_TRUE(processes_with_argument(token + std::to_string(i)).empty()) << i;
  }
  EXPECT_TRUE(live_group_members(result->pid).empty());
  const std::vector<pid_t> left = processes_with_argument(token + "5");
  EXPECT_EQ(left.size(), 1u);
  for (pid_t pid : left) ::kill(pid, SIGKILL);
}

TEST(ProcessTest, TimeoutCoversAGrandchildHoldingTheOutput) {
  // The shell exits at once; its background child keeps stdout open, which
  // without the time-out would keep the runner waiting for ever.
  ProcessOptions options = shell("sleep 300 & exit 0");
  options.timeout = 200ms;
  auto result = run_process(options);
  ASSERT_TRUE(result);
  EXPECT_TRUE(result->timed_out);
  EXPECT_TRUE(live_group_members(result->pid).empty());
}

// With an output grace, a command that is done is not held up by what it
// left holding its output, in its group or moved out of it: that is ended,
// what was written is kept, and the run is no time-out. Without anything
// left behind, every last byte is read as before.
TEST(ProcessTest, OutputGraceEndsWhatHoldsTheOutputOfAFinishedCommand) {
  const std::string token = "3602.9" + std::to_string(::getpid());
  ProcessOptions options =
      shell("(sleep " + token + "1 &); perl -e 'setpgrp(0, 0); exec @ARGV' sleep " + token +
            "2 & echo forked; echo err >&2");
  options.output_grace = 100ms;
  options.timeout = 60s;
  auto result = run_process(options);
  ASSERT_TRUE(result);
  EXPECT_FALSE(result->timed_out);
  EXPECT_EQ(result->exit_code, 0);
  EXPECT_EQ(result->stdout_data, "forked\n");
  EXPECT_EQ(result->stderr_data, "err\n");
  for (int i = 1; i <= 2; ++i) {
    EXPECT_TRUE(processes_with_argument(token + std::to_string(i)).empty()) << i;
  }
  EXPECT_TRUE(live_group_members(result->pid).empty());

  ProcessOptions chatty = shell("(sleep 0.3; echo late) & echo early");
  chatty.output_grace = 10s;
  auto whole = run_process(chatty);
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->stdout_data, "early\nlate\n");
}

// Told to keep them running, a finished command answers after the grace
// all the same, and what it left holding its output runs on: what it
// writes later is read and dropped, so neither a full pipe nor SIGPIPE
// stops it.
TEST(ProcessTest, OutputHoldersKeptRunningGoOnAfterTheCommandAnswers) {
  TempDir dir;
  const std::string token = "3602.8" + std::to_string(::getpid());
  ProcessOptions options =
      shell("(sleep 0.3; head -c 1000000 /dev/zero; echo late >&2; touch done) & sleep " + token +
            " & echo started");
  options.cwd = dir.path();
  options.output_grace = 100ms;
  options.output_holders = OutputHolders::KeepRunning;
  auto result = run_process(options);
  ASSERT_TRUE(result);
  EXPECT_FALSE(result->timed_out);
  EXPECT_EQ(result->exit_code, 0);
  EXPECT_EQ(result->stdout_data, "started\n");
  EXPECT_EQ(result->stderr_data, "");
  for (int i = 0; i < 3000 && !std::filesystem::exists(dir.path() / "done"); ++i)
    std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "done"));
  const std::vector<pid_t> left = processes_with_argument(token);
  EXPECT_EQ(left.size(), 1u);
  for (pid_t pid : left) ::kill(pid, SIGKILL);
}

TEST(ProcessTest, BackgroundChildIsReaped) {
  TempDir dir;
  ProcessOptions options = shell("echo done > marker");
  options.cwd = dir.path();
  options.stdout_mode = StdioMode::Null;
  options.stderr_mode = StdioMode::Null;
  auto pid = spawn_background(options);
  ASSERT_TRUE(pid) << pid.error().message;
  // The reaper thread collects it; once it is gone its /proc entry goes too.
  const auto proc = std::filesystem::path("/proc") / std::to_string(*pid);
  for (int i = 0; i < 1000 && std::filesystem::exists(proc); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(std::filesystem::exists(proc));
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "marker"));

  ProcessOptions piped = shell("true");
  auto refused = spawn_background(piped);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, EINVAL);
}

}  // namespace
}  // namespace velk::platform

namespace {
volatile sig_atomic_t g_interrupts_seen = 0;
extern "C" void count_interrupt(int) { g_interrupts_seen = g_interrupts_seen + 1; }

// SIGINT counted rather than fatal for the test's length, the previous
// disposition back afterwards.
class ProcessInterruptTest : public ::testing::Test {
 protected:
  void SetUp() override {
    struct sigaction counting {};
    counting.sa_handler = count_interrupt;
    sigemptyset(&counting.sa_mask);
    ASSERT_EQ(::sigaction(SIGINT, &counting, &previous_), 0);
    installed_ = true;
    g_interrupts_seen = 0;
  }
  void TearDown() override {
    if (installed_) ::sigaction(SIGINT, &previous_, nullptr);
  }

 private:
  struct sigaction previous_ {};
  bool installed_ = false;
};
}  // namespace

// Ctrl-C while a tool's command runs in its own group must end that
// command (and its children), not the program; with nothing running it
// asks the turn to stop, and a second one has the effect it had before.
TEST_F(ProcessInterruptTest, InterruptIsForwardedToRunningGroupsOnly) {
  {
    velk::platform::InterruptForwarding forwarding;
    const std::string duration = "30.1" + std::to_string(::getpid());
    std::thread interrupter([&] {
      velk::platform::wait_for_sleep(duration);
      ::kill(::getpid(), SIGINT);
    });
    velk::platform::ProcessOptions options;
    // The shell's child `sleep` is in the same group and ends too.
    options.argv = {"sh", "-c", "sleep " + duration + "; echo survived"};
    options.timeout = std::chrono::milliseconds(20000);
    auto result = velk::platform::run_process(options);
    interrupter.join();
    ASSERT_TRUE(result.has_value());
    EXPECT_FALSE(result->timed_out);
    EXPECT_EQ(result->term_signal, SIGINT);
    EXPECT_EQ(g_interrupts_seen, 0);

    EXPECT_FALSE(velk::platform::interrupt_requested());

    // Nothing running: the first Ctrl-C asks the scope to stop, the second
    // has the previous effect.
    ::kill(::getpid(), SIGINT);
    EXPECT_TRUE(velk::platform::interrupt_requested());
    EXPECT_EQ(g_interrupts_seen, 0);
    ::kill(::getpid(), SIGINT);
    EXPECT_EQ(g_interrupts_seen, 1);
  }
  // Out of scope the previous disposition is back and the request is gone.
  EXPECT_FALSE(velk::platform::interrupt_requested());
  ::kill(::getpid(), SIGINT);
  EXPECT_EQ(g_interrupts_seen, 2);
}

// Work that stops at a Ctrl-C (a tool run inside the program) has it
// acknowledged by name at once, without a promise to quit, and takes the
// request, so the work after it is not stopped too and the next Ctrl-C
// counts as a first one again. A Ctrl-C passed on to a command the work
// runs is told apart, and promises the quit that a second one brings.
TEST_F(ProcessInterruptTest, InterruptibleWorkTakesTheCtrlCItStoppedAt) {
  velk::platform::InterruptForwarding forwarding(velk::platform::InterruptNotice::Announce,
                                                 "the model request");
  ::testing::internal::CaptureStderr();
  {
    velk::platform::InterruptibleWork work("`grep_search`");
    EXPECT_EQ(work.take_interrupt(), velk::platform::WorkInterrupt::None);
    ::kill(::getpid(), SIGINT);
    EXPECT_TRUE(velk::platform::interrupt_requested());
    EXPECT_EQ(work.take_interrupt(), velk::platform::WorkInterrupt::Requested);
    EXPECT_EQ(work.take_interrupt(), velk::platform::WorkInterrupt::None);
    EXPECT_FALSE(velk::platform::interrupt_requested());
  }
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "\nInterrupted: stopping `grep_search`.\n");
  ::testing::internal::CaptureStderr();
  {
    velk::platform::InterruptibleWork work("`bash`");
    const std::string duration = "30.2" + std::to_string(::getpid());
    std::thread interrupter([&] {
      velk::platform::wait_for_sleep(duration);
      ::kill(::getpid(), SIGINT);
    });
    auto result = velk::platform::run_process(velk::platform::shell("sleep " + duration));
    interrupter.join();
    ASSERT_TRUE(result.has_value());
    EXPECT_TRUE(result->interrupted);
    EXPECT_EQ(work.take_interrupt(), velk::platform::WorkInterrupt::CommandEnded);
  }
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "\nInterrupted: asked `bash` to stop and waiting for it; press Ctrl-C again to end it "
            "and quit.\n");
  ::testing::internal::CaptureStderr();
  ::kill(::getpid(), SIGINT);
  EXPECT_TRUE(velk::platform::interrupt_requested());
  EXPECT_EQ(g_interrupts_seen, 0);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "\nInterrupted: stopping the model request; press Ctrl-C again to quit.\n");
}

// Which SIGINTs count: a press from the terminal always; one that another
// process sent counts unless it comes within the window after the last one
// that counted, from either (then it is a wrapper's copy of that one); one
// the program raised itself is never a copy.
TEST(RelayedCtrlC, AProcessesSigintSoonAfterOneThatCountedIsACopy) {
  auto from = [](int code, pid_t pid) {
    siginfo_t info{};
    info.si_signo = SIGINT;
    info.si_code = code;
    info.si_pid = pid;
    return info;
  };
  const siginfo_t terminal = from(SI_KERNEL, 0);
  const siginfo_t process = from(SI_USER, ::getppid());
  const siginfo_t own = from(SI_USER, ::getpid());
  using velk::platform::relayed_ctrl_c;
  EXPECT_FALSE(relayed_ctrl_c(&terminal));
  EXPECT_TRUE(relayed_ctrl_c(&process));
  EXPECT_FALSE(relayed_ctrl_c(&own));
  EXPECT_FALSE(relayed_ctrl_c(&terminal));

  std::this_thread::sleep_for(velk::platform::k_relay_window + std::chrono::milliseconds(200));
  EXPECT_FALSE(relayed_ctrl_c(&process));
  // `timeout` relays it to velk and to its group: two copies.
  EXPECT_TRUE(relayed_ctrl_c(&process));
  EXPECT_TRUE(relayed_ctrl_c(&process));
  EXPECT_FALSE(relayed_ctrl_c(&terminal));
  EXPECT_FALSE(relayed_ctrl_c(nullptr));
}

// A command a Ctrl-C was passed on to is waited for while it stops by
// itself; once it has, what it left in its session is ended. One that ignores Ctrl-C runs on: a
// second Ctrl-C has SIGINT's previous effect (the program quits, ending the turn's commands as
// signal_running_groups does). Either way its result says the Ctrl-C ended
// it and keeps what it wrote.
TEST_F(ProcessInterruptTest, ACommandStopsByItselfAfterCtrlCOrAtTheSecondOne) {
  struct Case {
    const char* name;
    const char* command;  // {t}: the token of its sleeps
    bool ignores;
    std::string output;
  };
  const Case cases[] = {
      {"cleans up",
       "trap 'sleep 0.3; echo cleaned; exit 130' INT; echo partial; "
       "perl -e 'setpgrp(0, 0); exec @ARGV' sleep {t}0 & sleep {t} & wait",
       false, "partial\ncleaned\n"},
      {"ignores",
       "trap '' INT; echo partial; perl -e 'setpgrp(0, 0); exec @ARGV' sleep {t}0 & sleep {t}; "
       "echo never",
       true, "partial\n"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    g_interrupts_seen = 0;
    velk::platform::InterruptForwarding forwarding(velk::platform::InterruptNotice::Quiet);
    const std::string token = "30.3" + std::to_string(::getpid()) + std::to_string(++n);
    std::string command = c.command;
    for (std::size_t at; (at = command.find("{t}")) != std::string::npos;)
      command.replace(at, 3, token);
    std::thread interrupter([&] {
      velk::platform::wait_for_sleep(token);
      ::kill(::getpid(), SIGINT);
      if (!c.ignores) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      ::kill(::getpid(), SIGINT);
      while (g_interrupts_seen == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      velk::platform::signal_running_groups(SIGTERM);
    });
    auto result = velk::platform::run_process(velk::platform::shell(command));
    interrupter.join();
    ASSERT_TRUE(result.has_value());
    EXPECT_TRUE(result->interrupted);
    EXPECT_FALSE(result->timed_out);
    if (c.ignores) {
      EXPECT_EQ(result->term_signal, SIGTERM);
    } else {
      EXPECT_EQ(result->exit_code, 130);
    }
    EXPECT_EQ(result->stdout_data, c.output);
    EXPECT_TRUE(velk::platform::processes_with_argument(token).empty());
    EXPECT_EQ(g_interrupts_seen, c.ignores ? 1 : 0);
  }
}

// A Ctrl-C that asked the work to stop before it started a command is
// passed on to that command at once.
TEST_F(ProcessInterruptTest, ACommandStartedAfterTheCtrlCGetsItAtOnce) {
  velk::platform::InterruptForwarding forwarding(velk::platform::InterruptNotice::Quiet);
  ::kill(::getpid(), SIGINT);
  ASSERT_TRUE(velk::platform::interrupt_requested());
  auto result = velk::platform::run_process(velk::platform::shell("sleep 30; echo never"));
  ASSERT_TRUE(result.has_value());
  EXPECT_TRUE(result->interrupted);
  EXPECT_EQ(result->term_signal, SIGINT);
  EXPECT_EQ(result->stdout_data, "");
  EXPECT_EQ(g_interrupts_seen, 0);
}

namespace {
// Between a child's start and the registration of its group: a Ctrl-C the
// kernel hands to another thread, as it may on a busy machine. Returns once
// that thread has taken it.
void interrupt_taken_by_another_thread() {
  sigset_t interrupt, previous;
  sigemptyset(&interrupt);
  sigaddset(&interrupt, SIGINT);
  ::pthread_sigmask(SIG_BLOCK, &interrupt, &previous);
  ::kill(::getpid(), SIGINT);
  for (int i = 0; i < 5000; ++i) {
    sigset_t pending;
    ::sigpending(&pending);
    if (!sigismember(&pending, SIGINT)) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}
}  // namespace

// A Ctrl-C that comes while the command starts still ends the command,
// whichever thread the handler runs on, and is not taken for a Ctrl-C with
// nothing running.
TEST_F(ProcessInterruptTest, CtrlCWhileACommandStartsReachesIt) {
  {
    velk::platform::InterruptForwarding forwarding(velk::platform::InterruptNotice::Quiet);
    std::atomic<bool> stop{false};
    std::thread bystander([&] {
      while (!stop.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
    velk::platform::test_hooks::set_after_spawn(interrupt_taken_by_another_thread);
    velk::platform::ProcessOptions options;
    options.argv = {"sleep", "30"};
    options.timeout = std::chrono::milliseconds(20000);
    auto result = velk::platform::run_process(options);
    velk::platform::test_hooks::set_after_spawn(nullptr);
    stop.store(true);
    bystander.join();
    ASSERT_TRUE(result.has_value());
    EXPECT_FALSE(result->timed_out);
    EXPECT_EQ(result->term_signal, SIGINT);
    EXPECT_FALSE(velk::platform::interrupt_requested());
    EXPECT_EQ(g_interrupts_seen, 0);
  }
}

// Once Ctrl-C has ended the command, what it left running ends too: the
// background member of its group (which ignores SIGINT, as the shell's
// background jobs do) and the process that moved to a group of its own.
TEST_F(ProcessInterruptTest, CtrlCEndsWhatTheCommandLeftRunning) {
  const std::string token = "3602.3" + std::to_string(::getpid());
  {
    velk::platform::InterruptForwarding forwarding(velk::platform::InterruptNotice::Quiet);
    velk::platform::TempDir dir;
    const auto ready = dir.path() / "ready";
    std::thread interrupter([&] {
      while (!std::filesystem::exists(ready)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      ::kill(::getpid(), SIGINT);
    });
    velk::platform::ProcessOptions options;
    options.argv = {"sh", "-c",
                    "sleep " + token + "1 & perl -e 'setpgrp(0, 0); exec @ARGV' sleep " + token +
                        "2 & touch '" + ready.string() + "'; wait"};
    options.timeout = std::chrono::milliseconds(20000);
    auto result = velk::platform::run_process(options);
    interrupter.join();
    ASSERT_TRUE(result.has_value());
    EXPECT_FALSE(result->timed_out);
    EXPECT_EQ(result->term_signal, SIGINT);
    EXPECT_TRUE(velk::platform::processes_with_argument(token + "1").empty());
    EXPECT_TRUE(velk::platform::processes_with_argument(token + "2").empty());
  }
}

// Work beside the conversation (a sub-agent's thread) is not what Ctrl-C
// stops: the command it runs goes on and it does not see the request to
// stop, until the program ends such commands itself.
TEST_F(ProcessInterruptTest, DetachedThreadsAreLeftOutOfCtrlC) {
  {
    velk::platform::InterruptForwarding forwarding(velk::platform::InterruptNotice::Quiet);
    velk::platform::TempDir dir;
    const auto ready = dir.path() / "ready";
    std::optional<std::expected<velk::platform::ProcessResult, velk::platform::ProcessError>> result;
    bool detached_saw_interrupt = true;
    std::thread detached([&] {
      velk::platform::detach_thread_from_interrupts();
      velk::platform::ProcessOptions options;
      options.argv = {"sh", "-c", "touch '" + ready.string() + "'; sleep 30; echo survived"};
      options.timeout = std::chrono::milliseconds(20000);
      result = velk::platform::run_process(options);
      detached_saw_interrupt = velk::platform::interrupt_requested();
    });
    while (!std::filesystem::exists(ready)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ::pthread_kill(::pthread_self(), SIGINT);
    EXPECT_TRUE(velk::platform::interrupt_requested());
    velk::platform::kill_detached_children();
    detached.join();
    ASSERT_TRUE(result && result->has_value());
    // Ended by the program, not by the Ctrl-C.
    EXPECT_EQ((*result)->term_signal, SIGKILL);
    EXPECT_FALSE(detached_saw_interrupt);
    EXPECT_EQ(g_interrupts_seen, 0);
  }
}

// The shell waits for what it runs; when that moved to a group of its own
// (`timeout`, setpgid), a Ctrl-C that reached only the command's group
// would leave both waiting: it reaches what left the group too, and one
// Ctrl-C ends the command.
TEST_F(ProcessInterruptTest, OneCtrlCEndsACommandWhateverGroupsItsProcessesMovedTo) {
  using namespace std::chrono_literals;
  const std::string token = "3606.2" + std::to_string(::getpid());
  const std::string commands[] = {
      "timeout 100 sleep " + token + "1; echo after",
      "perl -e 'setpgrp(0, 0); exec @ARGV' sleep " + token + "2; echo after",
  };
  int n = 0;
  for (const std::string& command : commands) {
    SCOPED_TRACE(command);
    const std::string duration = token + std::to_string(++n);
    velk::platform::InterruptForwarding forwarding(velk::platform::InterruptNotice::Quiet);
    std::thread ctrl_c([&] {
      velk::platform::wait_for_sleep(duration);
      ::kill(::getpid(), SIGINT);
    });
    velk::platform::ProcessOptions options = velk::platform::shell(command);
    options.timeout = 20s;
    auto result = velk::platform::run_process(options);
    ctrl_c.join();
    ASSERT_TRUE(result.has_value());
    EXPECT_FALSE(result->timed_out);
    EXPECT_TRUE(result->interrupted);
    EXPECT_TRUE(velk::platform::processes_with_argument(duration).empty());
    EXPECT_EQ(g_interrupts_seen, 0);
  }
}

// A command that stopped itself (SIGSTOP) is waited for as one that
// pauses. Whatever then ends it, a
// Ctrl-C, the program's end or the time-out, gets it to act on its signal
// at once, with what it wrote kept.
TEST_F(ProcessInterruptTest, AStoppedCommandIsWaitedForUntilSomethingEndsIt) {
  using namespace std::chrono_literals;
  enum class End { CtrlC, Quit, TimeOut };
  struct Case {
    const char* name;
    const char* stop;
    End end;
  };
  const Case cases[] = {
      {"SIGSTOP, Ctrl-C", "STOP", End::CtrlC},
      {"SIGSTOP, the program quits", "STOP", End::Quit},
      {"SIGSTOP, the time-out", "STOP", End::TimeOut},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    velk::platform::InterruptForwarding forwarding(velk::platform::InterruptNotice::Quiet);
    const std::string token = "3606.1" + std::to_string(::getpid()) + std::to_string(++n);
    std::atomic<bool> returned{false};
    bool waited = true;
    std::thread ender([&] {
      // The shell, stopped.
      auto stopped = [&] {
        for (pid_t pid : velk::platform::processes_with_argument(token)) {
          std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
          std::string line;
          std::getline(stat, line);
          const std::size_t paren = line.rfind(')');
          if (paren != std::string::npos && line.compare(paren, 3, ") T") == 0) return true;
        }
        return false;
      };
      for (int i = 0; i < 2000 && !stopped(); ++i) std::this_thread::sleep_for(5ms);
      if (c.end == End::TimeOut) return;
      // Many times what noticing a stop takes.
      std::this_thread::sleep_for(500ms);
      waited = !returned.load();
      if (c.end == End::CtrlC) {
        ::kill(::getpid(), SIGINT);
      } else {
        velk::platform::signal_running_groups(SIGTERM);
      }
    });
    velk::platform::ProcessOptions options =
        velk::platform::shell("echo before; kill -" + std::string(c.stop) + " $$; echo after " + token);
    options.timeout = c.end == End::TimeOut ? 3s : 20s;
    auto result = velk::platform::run_process(options);
    returned.store(true);
    ender.join();
    ASSERT_TRUE(result.has_value());
    EXPECT_TRUE(waited);
    EXPECT_EQ(result->stdout_data, "before\n");
    EXPECT_EQ(result->timed_out, c.end == End::TimeOut);
    EXPECT_EQ(result->interrupted, c.end == End::CtrlC);
    EXPECT_EQ(result->ended_on_quit, c.end == End::Quit);
    // The signal that asked it to stop ended it, not the SIGKILL after.
    EXPECT_EQ(result->term_signal, c.end == End::CtrlC ? SIGINT : SIGTERM);
    EXPECT_TRUE(velk::platform::live_group_members(result->pid).empty());
    EXPECT_EQ(g_interrupts_seen, 0);
  }
}

// --- the end of the program: each case in a process of its own, since
// signal dispositions and the reaper role are the whole process's --------

namespace {

using namespace std::chrono_literals;

// Inside a death test: a failed check ends the process with status 3 and
// says which.
#define REQUIRE(cond)                                                   \
  do {                                                                  \
    if (!(cond)) {                                                      \
      std::fprintf(stderr, "check failed at line %d: %s\n", __LINE__, #cond); \
      std::_Exit(3);                                                    \
    }                                                                   \
  } while (false)

std::atomic<int> g_signal_seen{0};
std::atomic<bool> g_seen_on_main{true};
pthread_t g_main_thread;

void note_termination(int sig) {
  g_seen_on_main = ::pthread_equal(::pthread_self(), g_main_thread) != 0;
  g_signal_seen = sig;
}

bool eventually(const std::function<bool()>& done) {
  for (int i = 0; i < 1000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return done();
}

bool gone(const std::string& token) { return velk::platform::processes_with_argument(token).empty(); }

// `sleep duration`, handed on to the user: the end of the program leaves it.
velk::platform::ProcessOptions handed_on_sleep(const std::string& duration) {
  velk::platform::ProcessOptions options;
  options.argv = {"sleep", duration};
  options.stdout_mode = velk::platform::StdioMode::Null;
  options.stderr_mode = velk::platform::StdioMode::Null;
  options.ends_with_program = false;
  return options;
}

}  // namespace

// SIGTERM while a command runs: the command and what left its group end,
// the request to stop is raised, and the program's own handler runs on a
// thread of its own, outside any signal handler.
TEST(ProcessDeathTest, TerminationEndsTheRunningCommand) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::string token = "3603.9" + std::to_string(::getpid());
  auto scenario = [&] {
    g_main_thread = ::pthread_self();
    velk::platform::catch_termination_signals(note_termination);
    velk::platform::TempDir dir;
    const auto ready = dir.path() / "ready";
    std::thread killer([&] {
      while (!std::filesystem::exists(ready)) std::this_thread::sleep_for(5ms);
      ::kill(::getpid(), SIGTERM);
      eventually([] { return g_signal_seen.load() != 0; });
      velk::platform::wake_thread(g_main_thread);
    });
    velk::platform::ProcessOptions options;
    options.argv = {"sh", "-c",
                    "perl -e 'setpgrp(0, 0); exec @ARGV' sleep " + token + "1 & sleep " + token +
                        "2 & touch '" + ready.string() + "'; wait; echo survived"};
    options.timeout = 20000ms;
    auto result = velk::platform::run_process(options);
    killer.join();
    REQUIRE(result.has_value());
    REQUIRE(!result->timed_out);
    REQUIRE(result->stdout_data.empty());
    REQUIRE(gone(token + "1") && gone(token + "2"));
    REQUIRE(velk::platform::termination_signal() == SIGTERM);
    REQUIRE(velk::platform::interrupt_requested());
    REQUIRE(g_signal_seen == SIGTERM && !g_seen_on_main);
    // Dying skips the destructors: the folder goes first.
    std::error_code ec;
    std::filesystem::remove_all(dir.path(), ec);
    velk::platform::die_of_signal(SIGTERM);
  };
  EXPECT_EXIT(scenario(), ::testing::KilledBySignal(SIGTERM), ".*");
}

// Which signals end the program: SIGHUP and SIGTERM always; SIGINT when no
// Ctrl-C scope takes it, and the second one with nothing running inside a
// scope.
TEST(ProcessDeathTest, TerminationSignals) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (int sig : {SIGHUP, SIGTERM, SIGINT}) {
    auto scenario = [&] {
      velk::platform::catch_termination_signals(note_termination);
      ::raise(sig);
      REQUIRE(velk::platform::termination_signal() == sig);
      REQUIRE(eventually([sig] { return g_signal_seen.load() == sig; }));
      std::_Exit(0);
    };
    EXPECT_EXIT(scenario(), ::testing::ExitedWithCode(0), ".*") << sig;
  }
  auto scenario = [&] {
    velk::platform::catch_termination_signals(note_termination);
    {
      velk::platform::InterruptForwarding scope(velk::platform::InterruptNotice::Quiet);
      REQUIRE(velk::platform::interrupt_scope_active());
      ::raise(SIGINT);
      REQUIRE(velk::platform::interrupt_requested());
      REQUIRE(velk::platform::termination_signal() == 0);
      ::raise(SIGINT);
      REQUIRE(velk::platform::termination_signal() == SIGINT);
    }
    REQUIRE(!velk::platform::interrupt_scope_active());
    REQUIRE(eventually([] { return g_signal_seen.load() == SIGINT; }));
    std::_Exit(0);
  };
  EXPECT_EXIT(scenario(), ::testing::ExitedWithCode(0), ".*");
}

// Commands run in sessions of their own, with no controlling terminal,
// while the program has one: nothing of a command can stop on it. What
// needs a terminal fails at once in its own words, under `timeout`, in a
// group of its own or in the background; a job-control shell runs without
// job control; and what pauses (SIGSTOP), readable or not, runs on once it
// is resumed.
TEST(ProcessDeathTest, ACommandHasNoTerminalToStopOn) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::string token = "3605.3" + std::to_string(::getpid());
  const std::string own_group = "perl -e 'setpgrp(0, 0); exec @ARGV' ";
  const std::string resume_when_stopped =
      " & p=$!; until grep -q ') T' /proc/$p/stat; do sleep 0.01; done; sleep 1; kill -CONT $p; "
      "wait $p; "
      "echo rc=$?";
  struct Case {
    const char* name;
    std::string command;
    std::string out;        // standard output, whole
    std::string err_holds;  // in standard error
  };
  const Case cases[] = {
      {"no terminal", "ps -o tty= -p $$", "?\n", ""},
      // Its groups are orphaned: the stop signals of job control do nothing.
      {"a stop of job control", "kill -TSTP $$; kill -TTIN $$; kill -TTOU $$; echo ran on",
       "ran on\n", ""},
      {"a read", "read answer </dev/tty || echo failed", "failed\n", "No such device or address"},
      {"under timeout", "timeout 60 sh -c 'read answer </dev/tty' || echo failed", "failed\n",
       "No such device or address"},
      {"in a group of its own, setting it up",
       own_group + "sh -c 'stty -echo </dev/tty' || echo failed", "failed\n",
       "No such device or address"},
      {"in the background", "(read answer </dev/tty || echo failed) & wait", "failed\n",
       "No such device or address"},
      {"a password prompt under timeout",
       "timeout 60 python3 -c 'import getpass; getpass.getpass()' 2>&1 | tail -n 1", "EOFError\n",
       ""},
      {"a password prompt in a group of its own",
       own_group + "python3 -c 'import getpass; getpass.getpass()' 2>&1 | tail -n 1", "EOFError\n",
       ""},
      {"a job-control shell under timeout", "timeout 60 bash -ic 'echo hi' 2>/dev/null", "hi\n",
       ""},
      {"a job-control shell in a group of its own", own_group + "bash -ic 'echo hi' 2>/dev/null",
       "hi\n", ""},
      {"a job-control shell in the background",
       "(bash -ic true >/dev/null 2>&1 &); wait; echo done", "done\n", ""},
      {"a pause", own_group + "sh -c 'kill -STOP $$; echo resumed'" + resume_when_stopped,
       "resumed\nrc=0\n", ""},
      {"a pause of a process that may not be looked at",
       "python3 -c 'import ctypes, os, signal; ctypes.CDLL(None).prctl(4, 0, 0, 0, 0); "
       "os.kill(os.getpid(), signal.SIGSTOP); print(\"resumed\")'" +
           resume_when_stopped,
       "resumed\nrc=0\n", ""},
  };
  for (const Case& c : cases) {
    auto scenario = [&] {
      REQUIRE(velk::testing::take_own_terminal() >= 0);
      velk::platform::become_child_subreaper();
      velk::platform::ProcessOptions options = velk::platform::shell(c.command + " # " + token);
      options.timeout = 60s;
      auto result = velk::platform::run_process(options);
      REQUIRE(result.has_value());
      if (result->stdout_data != c.out ||
          result->stderr_data.find(c.err_holds) == std::string::npos) {
        std::fprintf(stderr, "stdout: [%s]\nstderr: [%s]\n", result->stdout_data.c_str(),
                     result->stderr_data.c_str());
      }
      REQUIRE(!result->timed_out);
      REQUIRE(result->stdout_data == c.out);
      REQUIRE(result->stderr_data.find(c.err_holds) != std::string::npos);
      REQUIRE(gone(token));
      std::_Exit(0);
    };
    EXPECT_EXIT(scenario(), ::testing::ExitedWithCode(0), ".*") << c.name;
  }
}

// A crash ends what the program started, on every thread, whatever group
// it moved to, before the crash has its effect; a program handed on to
// the user is left running.
TEST(ProcessDeathTest, ACrashEndsWhatTheProgramStarted) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    const char* name;
    int sig;
    bool detached;
    void (*crash)();
  };
  const Case cases[] = {
      {"abort", SIGABRT, false, [] { std::abort(); }},
      {"a fault on a sub-agent's thread", SIGSEGV, true, [] {
         std::thread([] {
           volatile int* volatile nowhere = nullptr;
           *nowhere = 1;
         }).join();
       }},
      {"a stack that ran out on a sub-agent's thread", SIGSEGV, true, [] {
         std::thread([] {
           const velk::platform::ThreadCrashStack crash_stack;
           (void)velk::test::run_out_of_stack(nullptr);
         }).join();
       }},
  };
  // The same in the process that dies as here (it runs this test afresh).
  if (::getenv("VELK_TEST_CRASH_TOKEN") == nullptr)
    ::setenv("VELK_TEST_CRASH_TOKEN", ("3605.4" + std::to_string(::getpid())).c_str(), 1);
  int n = 0;
  for (const Case& c : cases) {
    const std::string token = ::getenv("VELK_TEST_CRASH_TOKEN") + std::to_string(++n);
    auto scenario = [&] {
      const rlimit no_core{0, 0};
      ::setrlimit(RLIMIT_CORE, &no_core);
      velk::platform::become_child_subreaper();
      velk::platform::end_children_on_crash();
      REQUIRE(velk::platform::spawn_background(handed_on_sleep(token + "4")));
      std::thread runner([&] {
        if (c.detached) velk::platform::detach_thread_from_interrupts();
        (void)velk::platform::run_process(velk::platform::shell(
            "sleep " + token + "1 & setsid sleep " + token + "2 & perl -e 'setpgrp(0, 0); exec @ARGV' sleep " +
            token + "3"));
      });
      runner.detach();
      REQUIRE(eventually([&] { return !gone(token + "1") && !gone(token + "2") && !gone(token + "3"); }));
      c.crash();
      std::_Exit(0);
    };
    EXPECT_EXIT(scenario(), ::testing::KilledBySignal(c.sig), ".*") << c.name;
    for (int i = 1; i <= 3; ++i) {
      EXPECT_TRUE(eventually([&] { return gone(token + std::to_string(i)); })) << c.name << " " << i;
    }
    const auto kept = velk::platform::processes_with_argument(token + "4");
    EXPECT_EQ(kept.size(), 1u) << c.name;
    for (pid_t pid : kept) ::kill(pid, SIGKILL);
  }
}

// A second crash signal while the first one's steps run (an abort sent
// during the grace) waits for them: a command that ignores SIGTERM still
// gets the SIGKILL the grace ends with, and the first signal is the one
// the program dies of.
TEST(ProcessDeathTest, ASecondCrashSignalWaitsForTheFirstOnesSteps) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  if (::getenv("VELK_TEST_SECOND_CRASH_TOKEN") == nullptr)
    ::setenv("VELK_TEST_SECOND_CRASH_TOKEN", ("3605.5" + std::to_string(::getpid())).c_str(), 1);
  const std::string token = ::getenv("VELK_TEST_SECOND_CRASH_TOKEN");
  velk::platform::TempDir dir;
  const std::string ready = (dir.path() / "ready").string();
  auto scenario = [&] {
    const rlimit no_core{0, 0};
    ::setrlimit(RLIMIT_CORE, &no_core);
    velk::platform::become_child_subreaper();
    velk::platform::end_children_on_crash();
    std::thread runner([&] {
      (void)velk::platform::run_process(
          velk::platform::shell("exec perl -e '$SIG{TERM} = \"IGNORE\"; open(my $f, \">\", "
                                "$ARGV[0]); close $f; sleep 1000' '" +
                                ready + "' " + token));
    });
    runner.detach();
    REQUIRE(eventually([&] { return std::filesystem::exists(ready); }));
    std::thread([] {
      std::this_thread::sleep_for(200ms);
      ::kill(::getpid(), SIGABRT);
    }).detach();
    volatile int* volatile nowhere = nullptr;
    *nowhere = 1;
    std::_Exit(0);
  };
  EXPECT_EXIT(scenario(), ::testing::KilledBySignal(SIGSEGV), ".*");
  EXPECT_TRUE(eventually([&] { return gone(token); }));
  for (pid_t pid : velk::platform::processes_with_argument(token)) ::kill(pid, SIGKILL);
}

// Once a termination signal has come, no child starts, in the foreground
// or the background, whichever thread asks: what the program started is
// being ended, and one started now would be ended half-way or outlive it.
TEST(ProcessDeathTest, NothingStartsOnceTheProgramQuits) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto scenario = [&] {
    velk::platform::catch_termination_signals(note_termination);
    velk::platform::TempDir dir;
    const std::string marker = (dir.path() / "ran").string();
    velk::platform::ProcessOptions options;
    options.argv = {"sh", "-c", "touch '" + marker + "'"};
    REQUIRE(velk::platform::run_process(options).has_value());
    REQUIRE(std::filesystem::exists(marker));
    std::filesystem::remove(marker);
    ::raise(SIGTERM);
    REQUIRE(velk::platform::termination_signal() == SIGTERM);
    auto run = velk::platform::run_process(options);
    REQUIRE(!run && run.error().code == ECANCELED);
    REQUIRE(run.error().message == "sh: not started: the program is quitting");
    options.stdout_mode = velk::platform::StdioMode::Null;
    options.stderr_mode = velk::platform::StdioMode::Null;
    auto background = velk::platform::spawn_background(options);
    REQUIRE(!background && background.error().code == ECANCELED);
    std::thread other([&] { REQUIRE(!velk::platform::run_process(options)); });
    other.join();
    REQUIRE(!std::filesystem::exists(marker));
    std::error_code ec;
    std::filesystem::remove_all(dir.path(), ec);
    std::_Exit(0);
  };
  EXPECT_EXIT(scenario(), ::testing::ExitedWithCode(0), ".*");
}

// As the reaper of orphans: orphans are collected as they exit, never the
// children whose exit status a waiter wants; at the end every descendant
// is ended, even one that left its parent, its group and its environment,
// but a program handed on to the user is left running.
TEST(ProcessDeathTest, OrphansAreReapedAndDescendantsEnded) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::string token = "3604.1" + std::to_string(::getpid());
  auto scenario = [&] {
    velk::platform::become_child_subreaper();
    for (int i = 0; i < 24; ++i) {
      auto run = velk::platform::run_process(velk::platform::shell("(sleep 0.0" + std::to_string(i % 5) +
                                                   "; exit 3) & (exit 4) & exit " +
                                                   std::to_string(i % 7)));
      REQUIRE(run && run->exit_code == i % 7);
    }
    const pid_t self = ::getpid();
    REQUIRE(eventually([self] {
      for (const auto& entry : velk::platform::list_processes()) {
        if (entry.ppid == self) return false;
      }
      return true;
    }));

    velk::platform::ProcessOptions background = velk::platform::shell("setsid sleep " + token + "1");
    background.stdout_mode = velk::platform::StdioMode::Null;
    background.stderr_mode = velk::platform::StdioMode::Null;
    REQUIRE(velk::platform::spawn_background(background));
    auto left = velk::platform::run_process(
        velk::platform::shell("(env -i setsid sleep " + token + "2 >/dev/null 2>&1 &)"));
    REQUIRE(left && left->success());
    REQUIRE(velk::platform::spawn_background(handed_on_sleep(token + "3")));
    REQUIRE(
        eventually([&] { return !gone(token + "1") && !gone(token + "2") && !gone(token + "3"); }));

    velk::platform::end_child_processes(500ms);
    const bool ended = gone(token + "1") && gone(token + "2");
    const auto kept = velk::platform::processes_with_argument(token + "3");
    for (pid_t pid : kept) ::kill(pid, SIGKILL);
    REQUIRE(ended);
    REQUIRE(kept.size() == 1);
    std::_Exit(0);
  };
  EXPECT_EXIT(scenario(), ::testing::ExitedWithCode(0), ".*");
}

// A program handed on to the user that execs (a browser's opener becoming
// the browser) shows no environment for a moment: the end of the program,
// coming just then, leaves it running all the same.
TEST(ProcessDeathTest, AProgramHandedOnIsLeftRunningWhileItExecs) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::string token = "3604.2" + std::to_string(::getpid());
  velk::platform::TempDir dir;
  const std::string script = (dir.path() / "again").string();
  // Hundreds of execs of itself, then a sleep.
  std::ofstream(script) << "#!/bin/sh\n[ \"$1\" -gt 0 ] && exec \"$0\" $(($1 - 1))\nexec sleep " << token
                        << "\n";
  std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  auto scenario = [&] {
    velk::platform::become_child_subreaper();
    velk::platform::ProcessOptions handed_on;
    handed_on.argv = {script, "300"};
    handed_on.stdout_mode = velk::platform::StdioMode::Null;
    handed_on.stderr_mode = velk::platform::StdioMode::Null;
    handed_on.ends_with_program = false;
    const auto pid = velk::platform::spawn_background(handed_on);
    REQUIRE(pid);
    // The end of the program, over and over while it execs.
    while (gone(token)) {
      REQUIRE(velk::platform::process_alive(*pid));
      velk::platform::end_child_processes(500ms);
    }
    const auto kept = velk::platform::processes_with_argument(token);
    for (pid_t p : kept) ::kill(p, SIGKILL);
    REQUIRE(kept.size() == 1);
    std::_Exit(0);
  };
  EXPECT_EXIT(scenario(), ::testing::ExitedWithCode(0), ".*");
}
