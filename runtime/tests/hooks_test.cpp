/*
 * Runs the pre- and post-tool hook runner against small shell scripts written into a fresh
 * temporary directory, and checks the HookOutcome it returns: whether the tool is denied, and
 * which messages were collected in order. In these cases exit status 0 allows the tool, 2 denies
 * it, and statuses such as 1 or 3, a signal, a time-out or a shell that cannot start become
 * warnings that let the tool run. Several cases make the hook copy its stdin payload and its
 * HOOK_* environment variables into files beside the script, which the test then reads back. Some
 * cases change PATH, the hook time-out variable or the terminal, so they put that state back or
 * run apart from the rest.
 */
#include "runtime/hooks.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <ostream>
#include <nlohmann/json.hpp>

#include "platform/file.h"
#include "platform/tests/proc_scan.h"
#include "platform/tests/support/own_terminal.h"
#include "platform/tests/support/scoped_env.h"
#include "platform/tests/temp_dir.h"

namespace velk::runtime {
namespace {

using platform::TempDir;

// Each test gets its own dir_, so scripts, capture files and marker files never meet across tests.
class HooksTest : public ::testing::Test {
 protected:
  // Writes an executable hook script and returns the command that runs it.
  std::string script(const std::string& name, const std::string& body) {
    // The body is prefixed with a shebang so the file runs under /bin/sh once it is executable.
    const auto path = dir_.path() / name;
    // EXPECT rather than ASSERT, because a helper returning a value cannot use ASSERT; a failed
    // write still marks the test failed.
    EXPECT_TRUE(platform::write_file_atomic(path, "#!/bin/sh\n" + body + "\n"));
    ::chmod(path.c_str(), 0755);
    return path.string();
  }
  // Returns "<missing>" when the file was never written, so an equality check fails with a
  // readable value instead of touching an empty optional.
  std::string read(const std::string& name) {
    auto text = platform::read_file(dir_.path() / name);
    return text ? *text : "<missing>";
  }
  // Absolute path of a file in dir_, for marker files that a hook may create.
  std::string at(const std::string& name) { return (dir_.path() / name).string(); }

  TempDir dir_;
};

// PATH is put back right after the call, before any check runs.
TEST_F(HooksTest, EmptyListStartsNothing) {
  const char* old_path = ::getenv("PATH");
  std::string saved = old_path ? old_path : "";
  // With no shell on the path any start would show up as a warning.
  ::setenv("PATH", dir_.path().c_str(), 1);
  HookOutcome outcome = run_pre_tool_hooks(HookRunner{}, "bash", "{}");
  ::setenv("PATH", saved.c_str(), 1);
  EXPECT_FALSE(outcome.denied);
  EXPECT_TRUE(outcome.messages.empty());
}

// One hook script body with its expected denial flag and messages; name also becomes the test name
// suffix.
struct SingleHookCase {
  const char* name;
  const char* body;
  bool denied;
  // "{cmd}" stands for the command text.
  std::vector<std::string> messages;
};

// Lets gtest print a failing case by its name instead of dumping the struct's bytes.
void PrintTo(const SingleHookCase& c, std::ostream* os) { *os << c.name; }

class SingleHookTest : public HooksTest, public ::testing::WithParamInterface<SingleHookCase> {};

TEST_P(SingleHookTest, JudgesExitStatusAndStreams) {
  const SingleHookCase& c = GetParam();
  // The script path is both the command that runs and the text that warnings quote between
  // backticks.
  const std::string command = script("hook.sh", c.body);
  HookOutcome outcome =
      run_pre_tool_hooks(HookRunner{{command}, {}}, "bash", R"({"command":"ls"})");
  std::vector<std::string> expected;
  // Only the first "{cmd}" in a message is replaced, and 5 is its length: "Hook `{cmd}` exited…"
  // becomes "Hook `/tmp/…/hook.sh` exited…".
  for (std::string message : c.messages) {
    if (auto pos = message.find("{cmd}"); pos != std::string::npos)
      message.replace(pos, 5, command);
    expected.push_back(message);
  }
  EXPECT_EQ(outcome.denied, c.denied);
  EXPECT_EQ(outcome.messages, expected);
}

// The cases show that stdout is trimmed of surrounding blanks and blank-only output gives no
// message. On allow, stderr is ignored. Exit 2 denies, using trimmed stdout or a fixed text when
// stdout is empty. Statuses 1 and 3 warn, quoting stdout if present, else stderr. The byte 0xFF
// comes back as U+FFFD.
INSTANTIATE_TEST_SUITE_P(
    Cases, SingleHookTest,
    ::testing::Values(
        SingleHookCase{"OnlyBlanks", "printf '  \\n\\t \\n'; exit 0", false, {}},
        SingleHookCase{"WordBetweenBlanks", "printf '  word \\n'", false, {"word"}},
        SingleHookCase{"AllowIgnoresStderr", "echo noise >&2", false, {}},
        SingleHookCase{"DenyWithoutStdout",
                       "echo 'not allowed' >&2; exit 2",
                       true,
                       {"PreToolUse hook denied tool `bash`"}},
        SingleHookCase{"DenyWithStdout", "echo ' blocked: rm ' ; exit 2", true, {"blocked: rm"}},
        SingleHookCase{
            "WarnQuotesStderr",
            "echo ' careful ' >&2; exit 1",
            false,
            {"Hook `{cmd}` exited with status 1; allowing tool execution to continue: careful"}},
        SingleHookCase{
            "WarnPrefersStdout",
            "echo out; echo err >&2; exit 3",
            false,
            {"Hook `{cmd}` exited with status 3; allowing tool execution to continue: out"}},
        SingleHookCase{"WarnWithoutOutput",
                       "exit 3",
                       false,
                       {"Hook `{cmd}` exited with status 3; allowing tool execution to continue"}},
        SingleHookCase{"InvalidUtf8",
                       "printf 'a\\377b'",
                       false,
                       {"a\xEF\xBF\xBD"
                        "b"}}),
    [](const auto& info) { return std::string(info.param.name); });

// a prints, b warns, c prints, d denies, and e would create the marker file. Its absence shows no
// hook runs after a denial, while messages gathered before the denial are kept.
TEST_F(HooksTest, RunsInOrderAndStopsAtTheFirstDenial) {
  HookRunner runner;
  runner.pre_tool_use = {script("a.sh", "echo first"), script("b.sh", "exit 1"),
                         script("c.sh", "echo second"), script("d.sh", "exit 2"),
                         script("e.sh", "touch " + at("ran-after-deny"))};
  HookOutcome outcome = run_pre_tool_hooks(runner, "bash", "{}");
  EXPECT_TRUE(outcome.denied);
  EXPECT_EQ(outcome.messages, (std::vector<std::string>{
                                  "first",
                                  "Hook `" + runner.pre_tool_use[1] +
                                      "` exited with status 1; allowing tool execution to continue",
                                  "second", "PreToolUse hook denied tool `bash`"}));
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "ran-after-deny"));
}

TEST_F(HooksTest, HookOutputPastTheCapIsCutAndSaidToBe) {
  // 40 MB through two pipes take a second alone and most of a minute on a
  // busy machine, where the hook's time-out of a minute would cut them.
  testing::ScopedEnv env;
  env.set("VELK_TEST_HOOK_TIMEOUT_MS", "240000");
  HookRunner runner;
  // 40,000,000 bytes of 'y' are more than the cap, so the single message keeps only the first
  // 33,554,432 bytes and ends with a note giving both counts.
  runner.pre_tool_use = {script("loud.sh", "head -c 40000000 /dev/zero | tr '\\0' y")};
  HookOutcome outcome = run_pre_tool_hooks(runner, "bash", "{}");
  EXPECT_FALSE(outcome.denied);
  ASSERT_EQ(outcome.messages.size(), 1u);
  EXPECT_TRUE(
      outcome.messages[0].ends_with("y\n[output cut: kept the first 33554432 of 40000000 bytes]"));
}

// The script saves its stdin to "<script path>.payload" and its HOOK_* variables to "<script
// path>.env". Using ${HOOK_TOOL_OUTPUT-<unset>} tells an unset variable apart from an empty one.
constexpr const char* k_capture_body = R"(cat > "$0.payload"
{
  printf 'event=%s\n' "$HOOK_EVENT"
  printf 'name=%s\n' "$HOOK_TOOL_NAME"
  printf 'input=%s\n' "$HOOK_TOOL_INPUT"
  printf 'is_error=%s\n' "$HOOK_TOOL_IS_ERROR"
  printf 'output=%s\n' "${HOOK_TOOL_OUTPUT-<unset>}"
} > "$0.env")";

// In the expected payload, top-level keys and the keys inside tool_input come out bytewise sorted,
// while tool_input_json keeps the original text as a string. tool_output is null for a pre-tool
// hook. HOOK_TOOL_INPUT carries the raw text and HOOK_TOOL_IS_ERROR is "0".
TEST_F(HooksTest, PreToolPayloadAndEnvironment) {
  // A stale value from our own environment must not leak into a pre-tool hook.
  ::setenv("HOOK_TOOL_OUTPUT", "stale", 1);
  const std::string command = script("capture.sh", k_capture_body);
  const std::string input = R"({"b":1,"a":[true,null,"é",{"z":0,"y":-2}]})";
  HookOutcome outcome = run_pre_tool_hooks(HookRunner{{command}, {}}, "bash", input);
  ::unsetenv("HOOK_TOOL_OUTPUT");
  EXPECT_FALSE(outcome.denied);
  EXPECT_TRUE(outcome.messages.empty());
  EXPECT_EQ(
      read("capture.sh.payload"),
      R"({"hook_event_name":"PreToolUse","tool_input":{"a":[true,null,"é",{"y":-2,"z":0}],"b":1},)"
      R"("tool_input_json":"{\"b\":1,\"a\":[true,null,\"é\",{\"z\":0,\"y\":-2}]}","tool_name":"bash",)"
      R"("tool_output":null,"tool_result_is_error":false})");
  EXPECT_EQ(read("capture.sh.env"),
            "event=PreToolUse\nname=bash\ninput=" + input + "\nis_error=0\noutput=<unset>\n");
}

// Empty tool output is sent as "" rather than null, and the variable is set but empty; is_error
// true shows as "1".
TEST_F(HooksTest, PostToolPayloadWithEmptyOutput) {
  const std::string command = script("capture.sh", k_capture_body);
  HookOutcome outcome =
      run_post_tool_hooks(HookRunner{{}, {command}}, "read_file", "[1]", "", true);
  EXPECT_FALSE(outcome.denied);
  EXPECT_EQ(read("capture.sh.payload"),
            R"({"hook_event_name":"PostToolUse","tool_input":[1],"tool_input_json":"[1]",)"
            R"("tool_name":"read_file","tool_output":"","tool_result_is_error":true})");
  EXPECT_EQ(read("capture.sh.env"),
            "event=PostToolUse\nname=read_file\ninput=[1]\nis_error=1\noutput=\n");
}

// The capture file is overwritten on each pass. Empty input, trailing text and non-JSON are
// wrapped as {"raw": input}, while JSON only surrounded by whitespace is parsed. tool_input_json
// is always the text as given.
TEST_F(HooksTest, InputThatIsNotOneJsonValueIsSentRaw) {
  const std::string command = script("capture.sh", k_capture_body);
  for (const std::string input : {"", "{\"a\":1} x", "not json", " \n{\"a\":1}\t"}) {
    SCOPED_TRACE(input);
    (void)run_pre_tool_hooks(HookRunner{{command}, {}}, "bash", input);
    auto payload = nlohmann::json::parse(read("capture.sh.payload"));
    if (input == " \n{\"a\":1}\t") {
      EXPECT_EQ(payload["tool_input"], nlohmann::json({{"a", 1}}));
    } else {
      EXPECT_EQ(payload["tool_input"], nlohmann::json({{"raw", input}}));
    }
    EXPECT_EQ(payload["tool_input_json"], input);
  }
}

// 1 MiB of payload is far more than the hook, which exits without reading stdin, ever takes in.
// The runner must still collect the exit status 2 and report the denial.
TEST_F(HooksTest, HookThatNeverReadsALargePayloadStillDenies) {
  const std::string big_input = "{\"content\":\"" + std::string(1024 * 1024, 'x') + "\"}";
  HookRunner runner{{script("deny.sh", "exit 2")}, {}};
  HookOutcome outcome = run_pre_tool_hooks(runner, "write_file", big_input);
  EXPECT_TRUE(outcome.denied);
  EXPECT_EQ(outcome.messages, std::vector<std::string>{"PreToolUse hook denied tool `write_file`"});
}

// stdin carries all 1,048,576 bytes, but HOOK_TOOL_OUTPUT is cut to 32768 bytes, which the hook
// reports back through wc -c as its only message.
TEST_F(HooksTest, LargePayloadReachesTheHookWholeAndTheEnvironmentCut) {
  const std::string big_output(1024 * 1024, 'o');
  const std::string command = script("capture.sh", R"(cat > "$0.payload"
printf %s "$HOOK_TOOL_OUTPUT" | wc -c | tr -d ' ')");
  HookOutcome outcome =
      run_post_tool_hooks(HookRunner{{}, {command}}, "bash", "{}", big_output, false);
  EXPECT_FALSE(outcome.denied);
  EXPECT_EQ(outcome.messages, std::vector<std::string>{"32768"});
  auto payload = nlohmann::json::parse(read("capture.sh.payload"));
  EXPECT_EQ(payload["tool_output"], big_output);
}

TEST_F(HooksTest, EnvironmentCutKeepsCharactersWhole) {
  // 3-byte characters: 32768 is not a multiple of 3, so the cut must step back.
  std::string output;
  while (output.size() < 40000) output += "€";
  const std::string command =
      script("len.sh", R"(printf %s "$HOOK_TOOL_OUTPUT" | wc -c | tr -d ' ')");
  HookOutcome outcome = run_post_tool_hooks(HookRunner{{}, {command}}, "bash", "{}", output, false);
  EXPECT_EQ(outcome.messages, std::vector<std::string>{"32766"});
}

// With PATH set to the empty temp dir no shell is found. Each hook is still tried and warns with
// the system error text, and the tool is not denied.
TEST_F(HooksTest, ShellThatCannotStartBecomesAWarning) {
  const char* old_path = ::getenv("PATH");
  std::string saved = old_path ? old_path : "";
  ::setenv("PATH", dir_.path().c_str(), 1);
  HookOutcome outcome = run_pre_tool_hooks(HookRunner{{"true", "echo hi"}, {}}, "bash", "{}");
  ::setenv("PATH", saved.c_str(), 1);
  EXPECT_FALSE(outcome.denied);
  EXPECT_EQ(
      outcome.messages,
      (std::vector<std::string>{
          "PreToolUse hook `true` failed to start for `bash`: No such file or directory",
          "PreToolUse hook `echo hi` failed to start for `bash`: No such file or directory"}));
}

// Pipes and quotes are interpreted by the shell, not by the runner. The empty second command
// prints nothing and so adds no message.
TEST_F(HooksTest, CommandTextGoesToTheShellUnchanged) {
  HookOutcome outcome = run_pre_tool_hooks(
      HookRunner{{"echo \"$HOOK_TOOL_NAME\" | tr a-z A-Z", ""}, {}}, "grep_search", "{}");
  EXPECT_FALSE(outcome.denied);
  EXPECT_EQ(outcome.messages, std::vector<std::string>{"GREP_SEARCH"});
}

TEST_F(HooksTest, ShellKilledBySignalIsAWarning) {
  // The command text itself kills the shell, so there is no exit status.
  const std::string command = "echo partial; kill -KILL $$";
  HookOutcome outcome = run_pre_tool_hooks(HookRunner{{command}, {}}, "bash", "{}");
  EXPECT_FALSE(outcome.denied);
  EXPECT_EQ(outcome.messages,
            std::vector<std::string>{
                "Hook `" + command +
                "` was terminated by signal 9; allowing tool execution to continue: partial"});
}

// A hook that hangs is ended at its time-out with all it started, even what
// moved to a process group of its own, and the next hook and the tool still
// run.
TEST_F(HooksTest, HookPastItsTimeOutIsEndedWithAWarning) {
  testing::ScopedEnv env;
  // The runner reads this variable as its time-out; 1000 ms is far shorter than the sleeps the
  // hook starts.
  env.set("VELK_TEST_HOOK_TIMEOUT_MS", "1000");
  // Appending the test process's pid keeps the sleep arguments unique, so the process scan only
  // finds sleeps started by this test.
  const std::string token = "3605.2" + std::to_string(::getpid());
  const std::string command = "echo waiting; perl -e 'setpgrp(0, 0); exec @ARGV' sleep " + token +
                              "1 & sleep " + token + "2";
  HookOutcome outcome = run_pre_tool_hooks(HookRunner{{command, "echo after"}, {}}, "bash", "{}");
  EXPECT_FALSE(outcome.denied);
  ASSERT_EQ(outcome.messages.size(), 2u);
  // What it printed before is kept (unless the machine was too busy to
  // start it in time).
  EXPECT_TRUE(outcome.messages[0].starts_with(
      "Hook `" + command + "` exceeded its time-out of 1000 ms; allowing tool execution to continue"))
      << outcome.messages[0];
  EXPECT_EQ(outcome.messages[1], "after");
  // Neither sleep survives, including the one perl moved into a process group of its own.
  EXPECT_TRUE(platform::processes_with_argument(token + "1").empty());
  EXPECT_TRUE(platform::processes_with_argument(token + "2").empty());
}

// A hook that asks on the terminal (for a password, a confirmation) while
// velk has one fails at once, as any failing hook: hooks have no terminal.
// The next hook and the tool still run.
TEST_F(HooksTest, HookThatReadsTheTerminalFailsAtOnce) {
  // The threadsafe style runs the scenario in a freshly started copy of the test binary, so taking
  // a terminal cannot disturb this process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::string command = "echo asking; read answer </dev/tty || exit 1";
  auto scenario = [&] {
    // Exit code 2 means the child could not get a terminal of its own, which fails the check for
    // 0.
    if (velk::testing::take_own_terminal() < 0) std::_Exit(2);
    ::setenv("VELK_TEST_HOOK_TIMEOUT_MS", "20000", 1);
    HookOutcome outcome = run_pre_tool_hooks(HookRunner{{command, "echo after"}, {}}, "bash", "{}");
    const std::vector<std::string> expected = {
        "Hook `" + command + "` exited with status 1; allowing tool execution to continue: asking",
        "after"};
    // The child can only report through its exit code, so the messages go to stderr for diagnosis.
    for (const std::string& message : outcome.messages) std::fprintf(stderr, "%s\n", message.c_str());
    // _Exit leaves without running destructors or atexit handlers in the child.
    std::_Exit(!outcome.denied && outcome.messages == expected ? 0 : 1);
  };
  EXPECT_EXIT(scenario(), ::testing::ExitedWithCode(0), ".*");
}

TEST(HookEventTest, Texts) {
  EXPECT_EQ(hook_event_text(HookEvent::PreToolUse), "PreToolUse");
  EXPECT_EQ(hook_event_text(HookEvent::PostToolUse), "PostToolUse");
}

}  // namespace
}  // namespace velk::runtime
