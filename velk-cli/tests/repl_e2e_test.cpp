// The built velk as a user meets it: the REPL on a real terminal (a private
// tmux server) and on piped input, and resume mode from the command line,
// all against the model-service double on 127.0.0.1.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "platform/process.h"
#include "platform/process_tree.h"
#include "platform/tests/proc_scan.h"
#include "platform/tests/support/model_double.h"
#include "platform/tests/support/text_file.h"
#include "platform/tests/support/tool_stream.h"
#include "platform/tests/temp_dir.h"
#include "velk-cli/tests/support/clean_user.h"
#include "velk-cli/tests/support/plugins_e2e.h"
#include "velk-cli/tests/support/shell.h"

namespace {

namespace fs = std::filesystem;
using velk::testing::ModelDouble;
using velk::testing::read_text;
using velk::testing::ScriptedReply;
using velk::testing::tool_call_stream;
using velk::testing::write_text;

std::vector<fs::path> session_files(const fs::path& work) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(work / ".velk" / "sessions", ec)) {
    out.push_back(entry.path());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// `sleep duration` itself has started (not just the shell that runs it).
bool sleeping(const std::string& duration) {
  for (pid_t pid : velk::platform::processes_with_argument(duration)) {
    if (read_text("/proc/" + std::to_string(pid) + "/cmdline") ==
        "sleep" + std::string(1, '\0') + duration + '\0')
      return true;
  }
  return false;
}

// A process whose arguments hold `token` is stopped (by a signal).
bool stopped(const std::string& token) {
  for (pid_t pid : velk::platform::processes_with_argument(token)) {
    const std::string stat = read_text("/proc/" + std::to_string(pid) + "/stat");
    const std::size_t paren = stat.rfind(')');
    if (paren != std::string::npos && stat.compare(paren, 3, ") T") == 0) return true;
  }
  return false;
}

// One turn that reads notes.txt with a tool, then the answer after it.
std::string read_notes_stream() { return tool_call_stream("read_file", R"({"path": "notes.txt"})"); }

class Workspace {
 public:
  Workspace() {
    fs::create_directories(work());
    fs::create_directories(root_.path() / "home");
    fs::create_directories(root_.path() / "config");
  }
  [[nodiscard]] fs::path work() const { return root_.path() / "work"; }
  [[nodiscard]] fs::path root() const { return root_.path(); }

  [[nodiscard]] std::vector<std::pair<std::string, std::string>> environment(
      const std::string& base_url) const {
    return {{"HOME", (root_.path() / "home").string()},
            {"VELK_CONFIG_HOME", (root_.path() / "config").string()},
            {"ANTHROPIC_BASE_URL", base_url},
            {"ANTHROPIC_API_KEY", "test-key"}};
  }

  velk::platform::ProcessResult run(std::vector<std::string> args, std::string input = {},
                                    std::vector<std::pair<std::string, std::string>> extra = {}) const {
    velk::platform::ProcessOptions options;
    options.argv = {VELK_BINARY};
    for (auto& arg : args) options.argv.push_back(std::move(arg));
    options.unset_environment = velk::testing::k_velk_cleared_variables;
    options.set_environment = environment("http://127.0.0.1:9");
    for (auto& pair : extra) options.set_environment.push_back(std::move(pair));
    options.cwd = work();
    options.stdin_mode = velk::platform::StdioMode::Pipe;
    options.stdin_data = std::move(input);
    options.timeout = std::chrono::seconds(60);
    auto result = velk::platform::run_process(options);
    EXPECT_TRUE(result.has_value());
    return result ? std::move(*result) : velk::platform::ProcessResult{};
  }

 private:
  velk::platform::TempDir root_;
};

// --- the REPL on piped input ---------------------------------------------------

TEST(ReplPipedE2e, BannerTurnsAndAFailedTurnThatLeavesTheLoopRunning) {
  Workspace ws;
  ModelDouble server;
  server.push(ScriptedReply::error_envelope(400, "invalid_request_error", "prompt is too long"));
  server.push(ScriptedReply::sse(velk::testing::text_stream({"Second ", "answer."})));
  const auto result =
      ws.run({"--model", "opus"}, "  first question\n\n/cost\nsecond question\n /exit \n",
             ws.environment(server.base_url()));
  ASSERT_EQ(result.exit_code.value_or(-1), 0) << result.stderr_data;

  const std::string& out = result.stdout_data;
  // Not a terminal: the plain title, and first-run hints without VELK.md.
  EXPECT_EQ(out.rfind("VELK · ready\n  Workspace        work\n  Directory        " +
                          ws.work().string() + "\n  Model            claude-opus-4-6\n"
                          "  Permissions      danger-full-access\n  Session          session-",
                      0),
            0u)
      << out;
  EXPECT_NE(out.find("  Quick start      /init · /help · /status\n"), std::string::npos);
  EXPECT_NE(out.find("  First run        /init scaffolds VELK.md, .velk.json, and local session files\n"),
            std::string::npos);
  EXPECT_NE(out.find("Second answer."), std::string::npos) << out;
  EXPECT_NE(result.stderr_data.find("prompt is too long"), std::string::npos) << result.stderr_data;
  EXPECT_EQ(result.stderr_data.rfind("Error\n", 0), 0u) << result.stderr_data;

  // The failed prompt went out as typed, leading spaces kept.
  ASSERT_EQ(server.request_count(), 2u);
  const auto first = nlohmann::json::parse(server.requests()[0].body);
  EXPECT_EQ(first["messages"][0]["content"][0]["text"], "  first question");

  // Both prompts and the answer are in the one session file.
  const auto files = session_files(ws.work());
  ASSERT_EQ(files.size(), 1u);
  const auto saved = nlohmann::json::parse(read_text(files[0]));
  ASSERT_EQ(saved["messages"].size(), 3u) << saved.dump();
  EXPECT_EQ(saved["messages"][0]["blocks"][0]["text"], "  first question");
  EXPECT_EQ(saved["messages"][1]["blocks"][0]["text"], "second question");
  EXPECT_EQ(saved["messages"][2]["role"], "assistant");
}

TEST(ReplPipedE2e, MistakesAreReportedAndTheSessionIsSavedAtEndOfInput) {
  Workspace ws;
  write_text(ws.work() / "VELK.md", "# notes\n");
  const auto result = ws.run({"--model", "sonnet"},
                             "/permissions Read-Only\n/resume nowhere\n/helpp\n/status\n");
  ASSERT_EQ(result.exit_code.value_or(-1), 0) << result.stderr_data;
  const std::string& err = result.stderr_data;
  EXPECT_NE(err.find("unsupported permission mode 'Read-Only'. Use read-only, workspace-write, or "
                     "danger-full-access."),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("session not found: nowhere"), std::string::npos) << err;
  EXPECT_NE(err.find("Unknown slash command\n  Command          /helpp\n"), std::string::npos) << err;
  // With VELK.md there: the usual quick start and no first-run line.
  EXPECT_NE(result.stdout_data.find("  Quick start      /help · /status · ask for a task\n"),
            std::string::npos);
  EXPECT_EQ(result.stdout_data.find("First run"), std::string::npos);
  EXPECT_NE(result.stdout_data.find("  Activity         0 messages · 0 turns"), std::string::npos)
      << result.stdout_data;
  EXPECT_EQ(session_files(ws.work()).size(), 1u);
}

// The approval question reads the line after the prompt from the same
// input, and the REPL goes on with the lines after that.
TEST(ReplPipedE2e, PermissionQuestionTakesTheNextInputLine) {
  Workspace ws;
  ModelDouble server;
  server.push(ScriptedReply::sse(tool_call_stream("bash", R"({"command": "echo approved-run"})")));
  server.push(ScriptedReply::sse(velk::testing::text_stream({"Ran it."})));
  const auto result = ws.run({"--model", "opus", "--permission-mode", "workspace-write"},
                             "run the command\nyes\n/cost\n", ws.environment(server.base_url()));
  ASSERT_EQ(result.exit_code.value_or(-1), 0) << result.stderr_data;
  EXPECT_NE(result.stdout_data.find("Approve this tool call? [y/N]: "), std::string::npos);
  EXPECT_NE(result.stdout_data.find("Ran it."), std::string::npos);
  EXPECT_NE(result.stdout_data.find("Cost\n  Input tokens     "), std::string::npos) << result.stdout_data;
  ASSERT_EQ(server.request_count(), 2u);
  EXPECT_NE(server.requests()[1].body.find("approved-run"), std::string::npos);
}

// A REPL fed one line at a time through a pipe, its output in files.
class PipedRepl {
 public:
  PipedRepl(const Workspace& ws, const std::string& base_url, const std::string& name)
      : out_(ws.root() / (name + ".out")), err_(ws.root() / (name + ".err")) {
    std::signal(SIGPIPE, SIG_IGN);
    std::vector<std::string> words = {"/usr/bin/env"};
    for (const std::string& variable : velk::testing::k_velk_cleared_variables) {
      words.insert(words.end(), {"-u", variable});
    }
    for (const auto& [variable, value] : ws.environment(base_url)) words.push_back(variable + "=" + value);
    words.insert(words.end(), {VELK_BINARY, "--model", "opus"});
    std::vector<char*> argv;
    for (std::string& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[0], 0);
    posix_spawn_file_actions_addopen(&actions, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addchdir_np(&actions, ws.work().c_str());
    if (::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[0]);
    input_ = fds[1];
  }
  ~PipedRepl() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (input_ >= 0) ::close(input_);
  }

  // Sends `line`, then waits until the REPL asks for the next one.
  bool enter(const std::string& line) {
    const std::string text = line + "\n";
    if (::write(input_, text.data(), text.size()) != static_cast<ssize_t>(text.size())) return false;
    ++lines_;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (prompts() <= lines_) {
      if (std::chrono::steady_clock::now() > deadline) {
        ADD_FAILURE() << "no prompt after " << line << ":\n" << out() << err();
        return false;
      }
      ::usleep(10'000);
    }
    return true;
  }
  // Ends the input and returns the exit status.
  int finish() {
    ::close(std::exchange(input_, -1));
    int status = 0;
    if (::waitpid(std::exchange(pid_, -1), &status, 0) < 0) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  [[nodiscard]] std::string out() const { return read_text(out_); }
  [[nodiscard]] std::string err() const { return read_text(err_); }

 private:
  [[nodiscard]] std::size_t prompts() const {
    const std::string shown = out();
    std::size_t n = 0;
    for (std::size_t at = 0; (at = shown.find("> ", at)) != std::string::npos; at += 2) ++n;
    return n;
  }

  fs::path out_;
  fs::path err_;
  pid_t pid_ = -1;
  int input_ = -1;
  std::size_t lines_ = 0;
};

std::vector<std::string> user_prompts(const fs::path& session) {
  std::vector<std::string> out;
  const auto saved = nlohmann::json::parse(read_text(session));
  for (const auto& message : saved["messages"]) {
    if (message["role"] == "user") out.push_back(message["blocks"][0]["text"]);
  }
  return out;
}

// Two REPLs resume one session and take turns, A1, B1, A2: the file keeps
// A's turns, B goes on in a new file of its own and says where, and no
// turn is lost.
TEST(ReplPipedE2e, TwoReplsOnOneResumedSessionLoseNoTurn) {
  Workspace ws;
  ModelDouble server;
  server.set_fallback(ScriptedReply::sse(velk::testing::text_stream({"Noted."})));
  const fs::path shared = ws.work() / ".velk" / "sessions" / "session-1.json";
  fs::create_directories(shared.parent_path());
  write_text(shared, R"({"messages":[{"blocks":[{"text":"earlier","type":"text"}],"role":"user"}],"version":1})");

  PipedRepl a(ws, server.base_url(), "a");
  PipedRepl b(ws, server.base_url(), "b");
  ASSERT_TRUE(a.enter("/resume session-1"));
  ASSERT_TRUE(b.enter("/resume session-1"));
  ASSERT_TRUE(a.enter("A1"));
  ASSERT_TRUE(b.enter("B1"));
  ASSERT_TRUE(a.enter("A2"));
  EXPECT_EQ(a.finish(), 0) << a.err();
  EXPECT_EQ(b.finish(), 0) << b.err();

  EXPECT_EQ(user_prompts(shared), (std::vector<std::string>{"earlier", "A1", "A2"}));
  EXPECT_EQ(a.err(), "");
  const std::string err = b.err();
  const std::string lead = "Session file " + shared.string() +
                           " was changed by another process since this run last read or saved it; it "
                           "is left as it is, and this conversation is now saved in ";
  ASSERT_EQ(err.rfind(lead, 0), 0u) << err;
  ASSERT_TRUE(err.ends_with(".json\n")) << err;
  const fs::path moved = err.substr(lead.size(), err.size() - lead.size() - 1);
  EXPECT_EQ(moved.parent_path(), shared.parent_path());
  EXPECT_EQ(user_prompts(moved), (std::vector<std::string>{"earlier", "B1"}));
}

// Runs `velk --model opus ARGS` (started by a shell so that its pid is
// known) and sends it one SIGINT as soon as `ready` says so.
std::optional<velk::platform::ProcessResult> run_with_ctrl_c(Workspace& ws, const ModelDouble& server,
                                                            const std::string& args,
                                                            const std::function<bool()>& ready) {
  const fs::path pid_file = ws.work() / "velk.pid";
  std::thread interrupter([&] {
    for (int i = 0; i < 3000 && !(ready() && !read_text(pid_file).empty()); ++i) ::usleep(10'000);
    ::kill(std::stoi(read_text(pid_file)), SIGINT);
  });
  velk::platform::ProcessOptions options;
  options.argv = {"sh", "-c", "\"$0\" --model opus " + args + " & echo $! > velk.pid; wait $!", VELK_BINARY};
  options.unset_environment = velk::testing::k_velk_cleared_variables;
  options.set_environment = ws.environment(server.base_url());
  options.cwd = ws.work();
  options.timeout = std::chrono::seconds(60);
  auto result = velk::platform::run_process(options);
  interrupter.join();
  if (!result) return std::nullopt;
  return std::move(*result);
}

// Ctrl-C while the model is still thinking stops the turn, not the
// program: the prompt is saved and the error says why.
TEST(TurnInterruptE2e, CtrlCDuringARequestEndsTheTurnAndKeepsThePrompt) {
  Workspace ws;
  ModelDouble server;
  server.push(ScriptedReply::sse(velk::testing::text_stream({"late"}))
                  .delay_head(std::chrono::milliseconds(30000)));
  const auto result = run_with_ctrl_c(ws, server, "-p 'think slowly'", [&] { return server.request_count() >= 1; });
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->exit_code.value_or(-1), 1) << result->stderr_data;
  EXPECT_NE(result->stderr_data.find(
                "Interrupted: stopping the model request; press Ctrl-C again to quit."),
            std::string::npos)
      << result->stderr_data;
  EXPECT_NE(result->stderr_data.find("request interrupted by Ctrl-C"), std::string::npos)
      << result->stderr_data;
  EXPECT_EQ(server.request_count(), 1u);  // not retried
  const auto files = session_files(ws.work());
  ASSERT_EQ(files.size(), 1u);
  const auto saved = nlohmann::json::parse(read_text(files[0]));
  ASSERT_EQ(saved["messages"].size(), 1u);
  EXPECT_EQ(saved["messages"][0]["blocks"][0]["text"], "think slowly");
}

// Ctrl-C while a tool that runs inside velk waits (a fetch that gets no
// answer) ends that tool, as it ends a shell command: its result says so,
// goes back to the model, and the turn goes on.
TEST(TurnInterruptE2e, CtrlCDuringAnInProcessToolEndsTheToolNotTheTurn) {
  Workspace ws;
  ModelDouble server;
  server.route("/slow", ScriptedReply::text(200, "late").delay_head(std::chrono::milliseconds(30000)));
  server.push(ScriptedReply::sse(tool_call_stream(
      "WebFetch", R"({"url": ")" + server.base_url() + R"(/slow", "prompt": "Title?"})")));
  server.push(ScriptedReply::sse(velk::testing::text_stream({"The fetch was stopped."})));
  const auto result = run_with_ctrl_c(ws, server, "--output-format json -p 'fetch it'",
                                      [&] { return server.request_count() >= 2; });
  ASSERT_TRUE(result.has_value());
  ASSERT_EQ(result->exit_code.value_or(-1), 0) << result->stderr_data;
  EXPECT_NE(result->stderr_data.find("\nInterrupted: stopping `WebFetch`.\n"), std::string::npos)
      << result->stderr_data;
  EXPECT_EQ(result->stderr_data.find("press Ctrl-C again"), std::string::npos)
      << result->stderr_data;
  const auto answer = nlohmann::json::parse(result->stdout_data);
  EXPECT_EQ(answer["message"], "The fetch was stopped.");
  ASSERT_EQ(answer["tool_results"].size(), 1u);
  EXPECT_EQ(answer["tool_results"][0]["is_error"], true);
  EXPECT_NE(answer["tool_results"][0]["output"].get<std::string>().find("interrupted by Ctrl-C"), std::string::npos)
      << answer.dump();
  ASSERT_EQ(server.request_count(), 3u);
  EXPECT_NE(server.requests()[2].body.find("interrupted by Ctrl-C"), std::string::npos);
  const auto files = session_files(ws.work());
  ASSERT_EQ(files.size(), 1u);
  EXPECT_NE(read_text(files[0]).find("interrupted by Ctrl-C"), std::string::npos);
}

// Ctrl-C while a command runs: its result, to the model and in the JSON
// output, says the user ended it and holds what it had written, so the
// model does not take it for a finished run.
TEST(TurnInterruptE2e, ACommandEndedByCtrlCIsReportedAsEndedWithItsOutput) {
  Workspace ws;
  ModelDouble server;
  const std::string duration = "60.3" + std::to_string(::getpid());
  server.push(ScriptedReply::sse(tool_call_stream(
      "bash", nlohmann::json{{"command", "echo partial-output; sleep " + duration + "; echo never"}}
                  .dump())));
  server.push(ScriptedReply::sse(velk::testing::text_stream({"Stopped."})));
  const auto result = run_with_ctrl_c(ws, server, "--output-format json -p 'run it'",
                                      [&] { return sleeping(duration); });
  ASSERT_TRUE(result.has_value());
  ASSERT_EQ(result->exit_code.value_or(-1), 0) << result->stderr_data;
  EXPECT_NE(result->stderr_data.find("Interrupted: asked `bash` to stop and waiting for it; press "
                                     "Ctrl-C again to end it and quit."),
            std::string::npos)
      << result->stderr_data;
  const auto answer = nlohmann::json::parse(result->stdout_data);
  EXPECT_EQ(answer["message"], "Stopped.");
  ASSERT_EQ(answer["tool_results"].size(), 1u);
  EXPECT_EQ(answer["tool_results"][0]["is_error"], true);
  const std::string ended = "interrupted by Ctrl-C before `bash` had finished; its result:\n";
  const std::string output = answer["tool_results"][0]["output"];
  ASSERT_EQ(output.rfind(ended, 0), 0u) << output;
  const auto record = nlohmann::json::parse(output.substr(ended.size()));
  EXPECT_EQ(record["interrupted"], true);
  EXPECT_EQ(record["stdout"], "partial-output\n");
  EXPECT_TRUE(velk::platform::processes_with_argument(duration).empty());
}

// The same in text output: the command's box shows what it wrote as a
// finished command's box does, marked as interrupted, and not the JSON of
// its result; the model still gets that result whole.
TEST(TurnInterruptE2e, ACommandEndedByCtrlCShowsItsOutputAsAFinishedOnesBox) {
  Workspace ws;
  ModelDouble server;
  const std::string duration = "60.4" + std::to_string(::getpid());
  server.push(ScriptedReply::sse(tool_call_stream(
      "bash", nlohmann::json{{"command", "trap 'echo cleaning; echo oops >&2; exit 130' INT; "
                                         "echo partial-output; sleep " +
                                             duration + " & wait; echo ne\"\"ver"}}
                  .dump())));
  server.push(ScriptedReply::sse(velk::testing::text_stream({"Stopped."})));
  const auto result =
      run_with_ctrl_c(ws, server, "-p 'run it'", [&] { return sleeping(duration); });
  ASSERT_TRUE(result.has_value());
  ASSERT_EQ(result->exit_code.value_or(-1), 0) << result->stderr_data;
  const std::string& shown = result->stdout_data;
  EXPECT_NE(shown.find("\x1b[1;31m\u2717\x1b[0m \x1b[38;5;245mbash\x1b[0m exit_code:130\n"
                       "\x1b[38;5;203minterrupted by Ctrl-C before `bash` had finished\x1b[0m\n\n"
                       "partial-output\ncleaning\n\n\x1b[38;5;203moops\x1b[0m\n"),
            std::string::npos)
      << shown;
  EXPECT_EQ(shown.find("\"stdout\""), std::string::npos) << shown;
  EXPECT_EQ(shown.find("its result:"), std::string::npos) << shown;
  EXPECT_EQ(shown.find("never"), std::string::npos) << shown;
  ASSERT_EQ(server.request_count(), 2u);
  const auto sent = velk::testing::tool_results(server.requests()[1].body).at("toolu_1");
  EXPECT_EQ(sent["is_error"], true);
  const std::string ended = "interrupted by Ctrl-C before `bash` had finished; its result:\n";
  const std::string text = velk::testing::result_text(sent);
  ASSERT_EQ(text.rfind(ended, 0), 0u) << text;
  const auto record = nlohmann::json::parse(text.substr(ended.size()));
  EXPECT_EQ(record["stdout"], "partial-output\ncleaning\n");
  EXPECT_EQ(record["stderr"], "oops\n");
  EXPECT_EQ(record["returnCodeInterpretation"], "exit_code:130");
}

// --- the REPL on a terminal ----------------------------------------------------

using velk::testing::run_shell;
using velk::testing::shell_quote;

class ReplTmuxE2e : public testing::Test {
 protected:
  void SetUp() override {
    if (std::system("command -v tmux >/dev/null 2>&1") != 0) GTEST_SKIP() << "tmux not installed";
    write_text(ws_.work() / "notes.txt", "note-contents\n");
    std::string command = before_velk() + "cd " + shell_quote(ws_.work().string()) + " && env";
    for (const std::string& name : velk::testing::k_velk_cleared_variables) command += " -u " + name;
    for (const auto& [name, value] : ws_.environment(server_.base_url())) {
      command += " " + name + "=" + shell_quote(value);
    }
    command += " TERM=xterm-256color " + launcher() + shell_quote(VELK_BINARY) + " --model opus" +
               extra_args() + "; echo EXITED=$?; " + after_exit() + "sleep 600";
    tmux("new-session -d -s t " + pane_size() + " " + shell_quote(command));
    socket_path_ = tmux("display-message -p '#{socket_path}'");
    while (!socket_path_.empty() && socket_path_.back() == '\n') socket_path_.pop_back();
  }
  // The tmux window's size.
  [[nodiscard]] virtual std::string pane_size() const { return "-x 150 -y 50"; }
  // More words for the velk command line.
  [[nodiscard]] virtual std::string extra_args() const { return {}; }
  // Words before velk's own: a program that runs it.
  [[nodiscard]] virtual std::string launcher() const { return {}; }
  // Shell commands run on the terminal before velk starts.
  [[nodiscard]] virtual std::string before_velk() const { return {}; }
  // Shell commands run on the terminal once velk has exited.
  [[nodiscard]] virtual std::string after_exit() const { return {}; }

  void TearDown() override {
    tmux("kill-server");
    if (!socket_path_.empty()) ::unlink(socket_path_.c_str());
  }

  std::string tmux(const std::string& args) {
    return run_shell("tmux -L " + socket_ + " -f /dev/null " + args + " 2>&1");
  }
  // The whole history, so reports that scrolled away still count.
  std::string screen() { return tmux("capture-pane -p -J -S -2000 -t t"); }
  // Only what the pane shows now.
  std::string visible() { return tmux("capture-pane -p -t t"); }
  void type_line(const std::string& text) {
    tmux("send-keys -t t -l " + shell_quote(text));
    tmux("send-keys -t t Enter");
  }
  bool wait_for(const std::string& needle, std::size_t times = 1) {
    for (int i = 0; i < 600; ++i) {
      const std::string shown = screen();
      std::size_t n = 0;
      for (std::size_t pos = 0; (pos = shown.find(needle, pos)) != std::string::npos;
           pos += needle.size()) {
        ++n;
      }
      if (n >= times) return true;
      ::usleep(50'000);
    }
    ADD_FAILURE() << "never saw " << needle << " in:\n" << screen();
    return false;
  }

  // velk itself: the child of the pane's shell that runs the binary.
  pid_t velk_pid() {
    const std::string pane = tmux("display-message -p -t t '#{pane_pid}'");
    const pid_t shell = std::stoi(pane);
    for (int i = 0; i < 500; ++i) {
      const std::vector<pid_t> running = velk::platform::processes_with_argument(VELK_BINARY);
      for (const auto& entry : velk::platform::list_processes()) {
        if (entry.ppid == shell && std::ranges::find(running, entry.pid) != running.end()) return entry.pid;
      }
      ::usleep(20'000);
    }
    ADD_FAILURE() << "velk not found under the pane's shell " << shell;
    return -1;
  }

  Workspace ws_;
  ModelDouble server_;
  std::string socket_ = "velk-repl-e2e-" + std::to_string(::getpid());
  std::string socket_path_;
};

TEST_F(ReplTmuxE2e, ATerminalSessionFromBannerToExit) {
  server_.push(ScriptedReply::sse(read_notes_stream()));
  // Slow enough that /status below is typed while the turn still runs.
  server_.push(ScriptedReply::sse(velk::testing::text_stream({"The notes ", "say hello."}))
                   .delay_head(std::chrono::milliseconds(700)));
  server_.push(ScriptedReply::error_envelope(400, "invalid_request_error", "bad request shape"));

  ASSERT_TRUE(wait_for("◆ VELK"));
  ASSERT_TRUE(wait_for("  Model            claude-opus-4-6"));

  type_line("read the notes please");
  ASSERT_TRUE(wait_for("read_file"));
  // Typed ahead: Enter still submits once the editor is back.
  type_line("/status");
  ASSERT_TRUE(wait_for("The notes say hello."));
  ASSERT_EQ(server_.request_count(), 2u);
  EXPECT_NE(server_.requests()[1].body.find("note-contents"), std::string::npos);
  ASSERT_TRUE(wait_for("  Activity         4 messages · 2 turns"));

  type_line("/model sonnet");
  ASSERT_TRUE(wait_for("Model updated\n  Previous         claude-opus-4-6\n  Current          "
                       "claude-sonnet-4-6\n  Preserved        4 messages"));

  type_line("/permissions read-only");
  ASSERT_TRUE(wait_for("Permissions updated\n  Previous mode    danger-full-access\n"
                       "  Active mode      read-only"));

  type_line("/compact");
  ASSERT_TRUE(wait_for("Compact\n  Result           skipped"));

  type_line("/export");
  ASSERT_TRUE(wait_for("Export\n  Result           wrote transcript"));
  EXPECT_TRUE(fs::exists(ws_.work() / "read-the-notes-please.txt"));

  type_line("/session list");
  ASSERT_TRUE(wait_for("● current"));

  type_line("/sesion");
  ASSERT_TRUE(wait_for("Unknown slash command\n  Command          /sesion"));
  ASSERT_TRUE(wait_for("Suggestions\n  /session"));

  // A turn the service refuses: reported, and the REPL still answers.
  type_line("one more thing");
  ASSERT_TRUE(wait_for("bad request shape"));
  type_line("/cost");
  ASSERT_TRUE(wait_for("  Input tokens     "));

  type_line("/exit");
  ASSERT_TRUE(wait_for("EXITED=0"));
  const auto files = session_files(ws_.work());
  ASSERT_EQ(files.size(), 1u);
  const auto saved = nlohmann::json::parse(read_text(files[0]));
  ASSERT_EQ(saved["messages"].size(), 5u) << saved.dump();
  EXPECT_EQ(saved["messages"][4]["blocks"][0]["text"], "one more thing");
}

// Ctrl-C while an answer streams: the text that arrived but still waited
// for the end of its block is shown before the turn's error.
TEST_F(ReplTmuxE2e, CtrlCShowsTheTextAlreadyReceived) {
  const std::string body =
      velk::testing::text_stream({"The answer so far, ", "still without a line end"});
  // The stream stalls right after the text deltas.
  server_.push(ScriptedReply::sse(body, {body.find("event: content_block_stop")})
                   .delay_pieces(std::chrono::milliseconds(60000)));
  ASSERT_TRUE(wait_for("◆ VELK"));
  type_line("answer slowly");
  server_.wait_for_requests(1);
  // Time for the first piece to arrive; nothing of it can be shown yet.
  ::usleep(1'500'000);
  EXPECT_EQ(screen().find("The answer so far"), std::string::npos);
  tmux("send-keys -t t C-c");
  ASSERT_TRUE(wait_for("request interrupted by Ctrl-C"));
  const std::string shown = screen();
  const auto text = shown.find("The answer so far, still without a line end");
  ASSERT_NE(text, std::string::npos) << shown;
  EXPECT_LT(text, shown.find("request interrupted by Ctrl-C")) << shown;
  type_line("/exit");
  ASSERT_TRUE(wait_for("EXITED=0"));
}

// A termination signal on a real terminal, in a turn or at the prompt:
// velk dies of it and leaves the terminal as it found it (line mode, echo).
class ReplSignalTmuxE2e : public ReplTmuxE2e {
 protected:
  // Ctrl-C reaches the pane's shell too, which would end with a velk that
  // dies of it: it outlives velk, as an interactive shell does (velk sets
  // its own SIGINT handling whatever it inherits).
  [[nodiscard]] std::string before_velk() const override { return "trap '' INT; "; }
  [[nodiscard]] std::string after_exit() const override {
    return "echo TTY $(stty -a | tr ' ;' '\\n\\n' | grep -x -e icanon -e -icanon -e echo -e -echo); ";
  }

  std::string token(int n) const { return "3701." + std::to_string(::getpid()) + std::to_string(n); }

  static bool eventually_sleeping(const std::string& duration) {
    for (int i = 0; i < 1000 && !sleeping(duration); ++i) ::usleep(20'000);
    return sleeping(duration);
  }

  // Ctrl-C twice at a `bash` command that ignores it: the first is
  // acknowledged (the `nth` acknowledgement on the screen), the second ends
  // the command (`sleep duration`) and quits. Quitting is no failure: no
  // failed turn is reported after it.
  void ctrl_c_twice_quits(const std::string& duration, std::size_t nth) {
    tmux("send-keys -t t C-c");
    ASSERT_TRUE(wait_for(k_bash_acknowledged, nth));
    tmux("send-keys -t t C-c");
    ASSERT_TRUE(wait_for("Quitting."));
    ASSERT_TRUE(wait_for("EXITED=130"));
    EXPECT_FALSE(sleeping(duration));
    const std::string shown = screen();
    EXPECT_EQ(shown.find("Request failed"), std::string::npos) << shown;
  }

  static constexpr const char* k_bash_acknowledged =
      "Interrupted: asked `bash` to stop and waiting for it; press Ctrl-C again to end it and "
      "quit.";
};

TEST_F(ReplSignalTmuxE2e, SigtermInATurnSavesItEndsItsCommandAndRestoresTheTerminal) {
  server_.push(ScriptedReply::sse(
      tool_call_stream("bash", "{\"command\": \"setsid sleep " + token(1) + " & sleep " + token(2) + "\"}")));
  ASSERT_TRUE(wait_for("◆ VELK"));
  const pid_t velk = velk_pid();
  ASSERT_GT(velk, 0);
  type_line("wait for it");
  ASSERT_TRUE(eventually_sleeping(token(1)) && eventually_sleeping(token(2))) << screen();
  ::kill(velk, SIGTERM);
  ASSERT_TRUE(wait_for("EXITED=143"));
  ASSERT_TRUE(wait_for("TTY icanon echo"));
  EXPECT_EQ(screen().find("Request failed"), std::string::npos) << screen();
  EXPECT_TRUE(velk::platform::processes_with_argument(token(1)).empty());
  EXPECT_TRUE(velk::platform::processes_with_argument(token(2)).empty());
  const auto files = session_files(ws_.work());
  ASSERT_EQ(files.size(), 1u);
  const auto saved = nlohmann::json::parse(read_text(files[0]));
  ASSERT_GE(saved["messages"].size(), 1u) << saved.dump();
  EXPECT_EQ(saved["messages"][0]["blocks"][0]["text"], "wait for it");
}

// A crash in a turn (a fault, an abort): velk dies of it, gives the
// terminal back, and ends the turn's command with what it moved out of its
// group first.
class ReplCrashTmuxE2e : public ReplSignalTmuxE2e, public testing::WithParamInterface<int> {
 protected:
  [[nodiscard]] std::string before_velk() const override { return "trap '' INT; ulimit -c 0; "; }
};

TEST_P(ReplCrashTmuxE2e, ACrashInATurnEndsItsCommandAndGivesTheTerminalBack) {
  const int sig = GetParam();
  const std::string left = token(11);
  const std::string waited = token(12);
  server_.push(ScriptedReply::sse(tool_call_stream(
      "bash", nlohmann::json{{"command", "setsid sleep " + left + " & sleep " + waited}}.dump())));
  ASSERT_TRUE(wait_for("◆ VELK"));
  const pid_t velk = velk_pid();
  ASSERT_GT(velk, 0);
  type_line("wait for it");
  ASSERT_TRUE(eventually_sleeping(left) && eventually_sleeping(waited)) << screen();
  ::kill(velk, sig);
  ASSERT_TRUE(wait_for("EXITED=" + std::to_string(128 + sig)));
  ASSERT_TRUE(wait_for("TTY icanon echo"));
  EXPECT_TRUE(velk::platform::processes_with_argument(left).empty());
  EXPECT_TRUE(velk::platform::processes_with_argument(waited).empty());
}

INSTANTIATE_TEST_SUITE_P(Crashes, ReplCrashTmuxE2e, testing::Values(SIGSEGV, SIGABRT),
                         [](const testing::TestParamInfo<int>& info) {
                           return std::string(info.param == SIGSEGV ? "Fault" : "Abort");
                         });

TEST_F(ReplSignalTmuxE2e, SighupAtThePromptRestoresTheTerminal) {
  ASSERT_TRUE(wait_for("◆ VELK"));
  const pid_t velk = velk_pid();
  ASSERT_GT(velk, 0);
  // Half a line typed: the editor holds the terminal in raw mode.
  tmux("send-keys -t t -l 'half a line'");
  ASSERT_TRUE(wait_for("> half a line"));
  ::kill(velk, SIGHUP);
  ASSERT_TRUE(wait_for("EXITED=129"));
  ASSERT_TRUE(wait_for("TTY icanon echo"));
}

// On a terminal the first Ctrl-C asks and the second forces. A command
// that cleans up when asked is waited for, however long that takes; its
// result says the user ended it, with what it wrote, on the screen and to
// the model, and the turn goes on. In the next turn a command that ignores
// Ctrl-C runs on after the first; a second one ends it and quits, the turn
// saved.
TEST_F(ReplSignalTmuxE2e, TheFirstCtrlCWaitsForTheCommandAndASecondOneQuits) {
  const std::string cleans_up =
      nlohmann::json{{"command",
                      "trap 'echo cleaning; sleep 3; echo cleaned > CLEANED; exit 130' INT; "
                      "echo partial-output; sleep " +
                          token(3) + " & wait; echo ne\"\"ver"}}
          .dump();
  const std::string stubborn =
      nlohmann::json{{"command", "trap '' INT; sleep " + token(4) + "; echo ne\"\"ver"}}.dump();
  server_.push(ScriptedReply::sse(tool_call_stream("bash", cleans_up)));
  server_.push(ScriptedReply::sse(velk::testing::text_stream({"It was stopped."})));
  server_.push(ScriptedReply::sse(tool_call_stream("bash", stubborn)));
  const std::string ended = "interrupted by Ctrl-C before `bash` had finished; its result:";
  ASSERT_TRUE(wait_for("◆ VELK"));

  type_line("run it");
  ASSERT_TRUE(eventually_sleeping(token(3))) << screen();
  tmux("send-keys -t t C-c");
  ASSERT_TRUE(wait_for(k_bash_acknowledged));
  ASSERT_TRUE(wait_for("It was stopped."));
  EXPECT_EQ(read_text(ws_.work() / "CLEANED"), "cleaned\n");
  std::string shown = screen();
  // Its output as a finished command's is shown, marked as interrupted.
  EXPECT_NE(shown.find("✗ bash exit_code:130\ninterrupted by Ctrl-C before `bash` had "
                       "finished\n\npartial-output\ncleaning\n"),
            std::string::npos)
      << shown;
  EXPECT_EQ(shown.find("\"stdout\""), std::string::npos) << shown;
  EXPECT_EQ(shown.find("never"), std::string::npos) << shown;
  // What the command left in its group is ended with it.
  EXPECT_FALSE(sleeping(token(3)));
  ASSERT_EQ(server_.request_count(), 2u);
  const auto result = velk::testing::tool_results(server_.requests()[1].body).at("toolu_1");
  EXPECT_EQ(result["is_error"], true);
  const std::string text = velk::testing::result_text(result);
  ASSERT_EQ(text.rfind(ended + "\n", 0), 0u) << text;
  const auto record = nlohmann::json::parse(text.substr(ended.size() + 1));
  EXPECT_EQ(record["interrupted"], true);
  EXPECT_EQ(record["stdout"], "partial-output\ncleaning\n");

  type_line("run it again");
  ASSERT_TRUE(eventually_sleeping(token(4))) << screen();
  ASSERT_NO_FATAL_FAILURE(ctrl_c_twice_quits(token(4), 2));
  const auto files = session_files(ws_.work());
  ASSERT_EQ(files.size(), 1u);
  const auto saved = nlohmann::json::parse(read_text(files[0]));
  ASSERT_EQ(saved["messages"].size(), 7u) << saved.dump();
  EXPECT_EQ(saved["messages"][6]["blocks"][0]["is_error"], true);
}

// A command that stopped itself is waited for, as one that pauses; one
// Ctrl-C ends it, and the turn goes on with its result: velk does not quit.
TEST_F(ReplSignalTmuxE2e, OneCtrlCEndsACommandThatStoppedItself) {
  const std::string stops = "echo before; kill -STOP $$; echo ne\"\"ver " + token(40);
  server_.push(ScriptedReply::sse(tool_call_stream("bash", nlohmann::json{{"command", stops}}.dump())));
  server_.push(ScriptedReply::sse(velk::testing::text_stream({"It was stopped."})));
  ASSERT_TRUE(wait_for("◆ VELK"));
  type_line("run it");
  for (int i = 0; i < 1000 && !stopped(token(40)); ++i) ::usleep(20'000);
  ASSERT_TRUE(stopped(token(40))) << screen();
  tmux("send-keys -t t C-c");
  ASSERT_TRUE(wait_for(k_bash_acknowledged));
  ASSERT_TRUE(wait_for("It was stopped."));
  EXPECT_TRUE(velk::platform::processes_with_argument(token(40)).empty());
  ASSERT_EQ(server_.request_count(), 2u);
  const auto result = velk::testing::tool_results(server_.requests()[1].body).at("toolu_1");
  const std::string ended = "interrupted by Ctrl-C before `bash` had finished; its result:\n";
  const std::string text = velk::testing::result_text(result);
  ASSERT_EQ(text.rfind(ended, 0), 0u) << text;
  const auto record = nlohmann::json::parse(text.substr(ended.size()));
  EXPECT_EQ(record["stdout"], "before\n");
  EXPECT_EQ(record["returnCodeInterpretation"], "exit_code:130");
  type_line("/exit");
  ASSERT_TRUE(wait_for("EXITED=0"));
}

// A second Ctrl-C quits: velk ends the command that ignored the first one,
// and the call after it does not start. The ended command is no finished
// run: its box, and its result saved for the model, say that velk ended
// it; the other's say that velk quit before running it.
TEST_F(ReplSignalTmuxE2e, CommandsVelkEndsAsItQuitsAreShownAsEndedByIt) {
  server_.push(ScriptedReply::sse(velk::testing::tool_stream(
      {{"toolu_1", "bash", {{"command", "trap '' INT; echo first; sleep " + token(8)}}},
       {"toolu_2", "bash", {{"command", "touch second-ran; sleep " + token(9)}}}})));
  ASSERT_TRUE(wait_for("◆ VELK"));
  type_line("run them");
  ASSERT_TRUE(eventually_sleeping(token(8))) << screen();
  ASSERT_NO_FATAL_FAILURE(ctrl_c_twice_quits(token(8), 1));
  EXPECT_FALSE(sleeping(token(9)));
  EXPECT_FALSE(fs::exists(ws_.work() / "second-ran"));

  const std::string note = "ended by velk as it quit, before `bash` had finished";
  const std::string box = "✗ bash exit_code:143\n" + note + "\n";
  const std::string not_run = "velk quit before running `bash`";
  const std::string shown = screen();
  const auto first = shown.find(box + "\nfirst\n");
  ASSERT_NE(first, std::string::npos) << shown;
  EXPECT_NE(shown.find("✗ bash\n" + not_run + "\n", first + box.size()), std::string::npos) << shown;
  EXPECT_EQ(shown.find("✓ bash"), std::string::npos) << shown;

  const auto files = session_files(ws_.work());
  ASSERT_EQ(files.size(), 1u);
  const auto saved = nlohmann::json::parse(read_text(files[0]));
  ASSERT_EQ(saved["messages"].size(), 4u) << saved.dump();
  const auto& ended = saved["messages"][2]["blocks"][0];
  EXPECT_EQ(ended["is_error"], true) << ended.dump();
  const std::string told = note + "; its result:\n";
  const std::string output = ended["output"];
  ASSERT_EQ(output.rfind(told, 0), 0u) << output;
  EXPECT_EQ(nlohmann::json::parse(output.substr(told.size()))["interrupted"], true) << output;
  const auto& never = saved["messages"][3]["blocks"][0];
  EXPECT_EQ(never["is_error"], true) << never.dump();
  EXPECT_EQ(never["output"], not_run) << never.dump();
}

// Two keys in quick succession quit, as the first one's line says, though
// the command the first reached ended at once and the reply's next one
// runs when the second comes: the one after it never starts, and the
// model is not asked again.
TEST_F(ReplSignalTmuxE2e, TwoKeysInQuickSuccessionQuitWhateverTheSecondLandsOn) {
  server_.push(ScriptedReply::sse(velk::testing::tool_stream(
      {{"toolu_1", "bash", {{"command", "sleep " + token(20)}}},
       {"toolu_2", "bash", {{"command", "sleep " + token(21)}}},
       {"toolu_3", "bash", {{"command", "touch third-ran"}}}})));
  ASSERT_TRUE(wait_for("◆ VELK"));
  type_line("run them");
  ASSERT_TRUE(eventually_sleeping(token(20))) << screen();
  tmux("send-keys -t t C-c");
  ::usleep(400'000);
  tmux("send-keys -t t C-c");
  ASSERT_TRUE(wait_for("Quitting."));
  ASSERT_TRUE(wait_for("EXITED=130"));
  const std::string shown = screen();
  EXPECT_EQ(shown.find(k_bash_acknowledged), shown.rfind(k_bash_acknowledged)) << shown;
  EXPECT_FALSE(sleeping(token(21)));
  EXPECT_FALSE(fs::exists(ws_.work() / "third-ran"));
  EXPECT_EQ(server_.request_count(), 1u);
  const auto files = session_files(ws_.work());
  ASSERT_EQ(files.size(), 1u);
  const auto saved = nlohmann::json::parse(read_text(files[0]));
  ASSERT_EQ(saved["messages"].size(), 5u) << saved.dump();
  EXPECT_EQ(saved["messages"][4]["blocks"][0]["output"], "velk quit before running `bash`") << saved.dump();
}

// /commit in a repository with a changed file and an untracked one, quit
// once it has staged them: while the model drafts the message, or while
// git commit runs a slow pre-commit hook.
struct CommitQuit {
  const char* name;
  int signal;
  bool in_hook;
};

class CommitQuitTmuxE2e : public ReplSignalTmuxE2e, public testing::WithParamInterface<CommitQuit> {
 protected:
  void SetUp() override {
    git({"init", "-q", "-b", "main", "."});
    git({"config", "user.name", "Tess Ter"});
    git({"config", "user.email", "tess@example.invalid"});
    write_text(ws_.work() / "README.md", "# app\n");
    git({"add", "README.md"});
    git({"commit", "-q", "-m", "Start"});
    write_text(ws_.work() / "README.md", "# app\n\nchanged\n");
    write_text(ws_.work() / "new.txt", "new\n");
    if (GetParam().in_hook) {
      const fs::path hook = ws_.work() / ".git" / "hooks" / "pre-commit";
      write_text(hook, "#!/bin/sh\nsleep " + token(30) + "\n");
      fs::permissions(hook, fs::perms::owner_all);
    }
    ReplSignalTmuxE2e::SetUp();
  }

  std::string git(std::vector<std::string> args) {
    velk::platform::ProcessOptions options;
    options.argv = {"git"};
    options.argv.insert(options.argv.end(), args.begin(), args.end());
    options.cwd = ws_.work();
    options.set_environment = {{"HOME", (ws_.root() / "home").string()},
                               {"GIT_CONFIG_NOSYSTEM", "1"},
                               {"GIT_CEILING_DIRECTORIES", ws_.root().string()}};
    auto run = velk::platform::run_process(options);
    EXPECT_TRUE(run && run->success()) << (run ? run->stderr_data : run.error().message);
    return run ? run->stdout_data : std::string();
  }
};

// The index is put back byte for byte, with no process (none may start
// once velk quits), and velk says so; nothing is committed.
TEST_P(CommitQuitTmuxE2e, PutsTheIndexBackAndSaysSo) {
  const CommitQuit& c = GetParam();
  server_.push(ScriptedReply::sse(velk::testing::text_stream({"Update the readme"}))
                   .delay_head(std::chrono::milliseconds(c.in_hook ? 0 : 4000)));
  ASSERT_TRUE(wait_for("◆ VELK"));
  const pid_t velk = velk_pid();
  ASSERT_GT(velk, 0);
  const fs::path index = ws_.work() / ".git" / "index";
  const std::string before = read_text(index);
  const std::string status = git({"status", "--porcelain"});
  ASSERT_NE(status.find(" M README.md\n"), std::string::npos) << status;
  ASSERT_NE(status.find("?? new.txt\n"), std::string::npos) << status;

  type_line("/commit");
  if (c.in_hook) {
    ASSERT_TRUE(eventually_sleeping(token(30))) << screen();
  } else {
    server_.wait_for_requests(1);
  }
  ::kill(velk, c.signal);
  ASSERT_TRUE(wait_for("EXITED=" + std::to_string(128 + c.signal)));
  EXPECT_TRUE(wait_for("The index is as it was before /commit: nothing it staged is left staged."));
  EXPECT_EQ(read_text(index), before);
  EXPECT_EQ(git({"status", "--porcelain"}), status);
  EXPECT_EQ(git({"diff", "--cached", "--name-only"}), "");
  EXPECT_EQ(git({"rev-list", "--count", "HEAD"}), "1\n");
  EXPECT_FALSE(fs::exists(ws_.work() / ".git" / "index.lock"));
  EXPECT_FALSE(sleeping(token(30)));
}

INSTANTIATE_TEST_SUITE_P(Moments, CommitQuitTmuxE2e,
                         testing::Values(CommitQuit{"SigtermWhileTheModelDrafts", SIGTERM, false},
                                         CommitQuit{"SighupInAPreCommitHook", SIGHUP, true}),
                         [](const testing::TestParamInfo<CommitQuit>& info) { return std::string(info.param.name); });

// The same in a one-shot run on a terminal: the second Ctrl-C quits at
// once, the command ended.
class OneShotSignalTmuxE2e : public ReplSignalTmuxE2e {
 protected:
  [[nodiscard]] std::string extra_args() const override { return " -p 'run it'"; }
};

TEST_F(OneShotSignalTmuxE2e, ASecondCtrlCEndsACommandThatIgnoresCtrlCAndQuits) {
  server_.push(ScriptedReply::sse(tool_call_stream(
      "bash",
      nlohmann::json{{"command", "trap '' INT TERM; sleep " + token(5) + "; echo ne\"\"ver"}}
          .dump())));
  ASSERT_TRUE(eventually_sleeping(token(5))) << screen();
  ASSERT_NO_FATAL_FAILURE(ctrl_c_twice_quits(token(5), 1));
  EXPECT_EQ(screen().find("never"), std::string::npos);
  // The turn went no further.
  for (const auto& request : server_.requests())
    EXPECT_EQ(request.body.find("tool_result"), std::string::npos);
}

// velk run by a program that relays the terminal's Ctrl-C to it as well.
struct Launcher {
  const char* name;
  const char* words;  // before velk's own
};

class RelayedCtrlCTmuxE2e : public OneShotSignalTmuxE2e,
                            public testing::WithParamInterface<Launcher> {
 protected:
  [[nodiscard]] std::string launcher() const override { return GetParam().words; }
};

// One key press counts once, though it reaches velk twice: the command it
// was meant for stops, and the turn goes on with the model's next command.
// A second press still quits.
TEST_P(RelayedCtrlCTmuxE2e, OneKeyPressCountsOnce) {
  server_.push(ScriptedReply::sse(tool_call_stream(
      "bash", nlohmann::json{{"command", "sleep " + token(6) + "; echo ne\"\"ver"}}.dump())));
  server_.push(ScriptedReply::sse(tool_call_stream(
      "bash",
      nlohmann::json{{"command", "trap '' INT; sleep " + token(7) + "; echo ne\"\"ver"}}.dump())));
  const std::string acknowledged = k_bash_acknowledged;
  ASSERT_TRUE(eventually_sleeping(token(6))) << screen();
  tmux("send-keys -t t C-c");
  ASSERT_TRUE(eventually_sleeping(token(7))) << screen();
  std::string shown = screen();
  EXPECT_EQ(shown.find("Quitting."), std::string::npos) << shown;
  EXPECT_EQ(shown.find(acknowledged), shown.rfind(acknowledged)) << shown;
  // The request that brought the command's result (a request the client
  // sent again, on a busy machine, holds none).
  nlohmann::json result;
  for (const auto& request : server_.requests()) {
    const auto results = velk::testing::tool_results(request.body);
    if (results.contains("toolu_1")) {
      result = results.at("toolu_1");
      break;
    }
  }
  ASSERT_FALSE(result.is_null()) << shown;
  EXPECT_EQ(velk::testing::result_text(result).rfind(
                "interrupted by Ctrl-C before `bash` had finished", 0),
            0u)
      << result.dump();

  ASSERT_NO_FATAL_FAILURE(ctrl_c_twice_quits(token(7), 2));
}

// `timeout` relays the Ctrl-C to velk, and without --foreground to velk's
// whole process group too. The plain form is run as an interactive shell
// runs it: by a shell with job control, in a process group of its own that
// has the terminal.
INSTANTIATE_TEST_SUITE_P(
    Launchers, RelayedCtrlCTmuxE2e,
    testing::Values(Launcher{"TimeoutForeground", "timeout --foreground 600 "},
                    Launcher{"Timeout", "sh -c 'set -m; \"$@\"' job timeout 600 "}),
    [](const testing::TestParamInfo<Launcher>& info) { return std::string(info.param.name); });

// Escalations asked on a real terminal.
class ReplQuestionTmuxE2e : public ReplTmuxE2e {
 protected:
  [[nodiscard]] std::string extra_args() const override { return " --permission-mode workspace-write"; }

  std::size_t count(const std::string& needle) {
    const std::string shown = screen();
    std::size_t n = 0;
    for (auto pos = shown.find(needle); pos != std::string::npos; pos = shown.find(needle, pos + 1)) ++n;
    return n;
  }
};

// Every question is asked afresh: Ctrl+D denies only the call at hand,
// Ctrl-C denies at once without Enter (and without stopping the turn), and
// the question stays on screen above what follows.
TEST_F(ReplQuestionTmuxE2e, EachQuestionReadsAfreshAndCtrlCDeniesAtOnce) {
  const std::string question = "Approve this tool call? [y/N]:";
  server_.push(ScriptedReply::sse(tool_call_stream("bash", R"({"command": "echo first-run"})")));
  server_.push(ScriptedReply::sse(velk::testing::text_stream({"First denied."})));
  server_.push(ScriptedReply::sse(tool_call_stream("bash", R"({"command": "echo second-run"})")));
  server_.push(ScriptedReply::sse(velk::testing::text_stream({"Second ran."})));
  server_.push(ScriptedReply::sse(tool_call_stream("bash", R"({"command": "echo third-run"})")));
  server_.push(ScriptedReply::sse(velk::testing::text_stream({"Third denied."})));
  ASSERT_TRUE(wait_for("◆ VELK"));

  type_line("first");
  ASSERT_TRUE(wait_for(question));
  tmux("send-keys -t t C-d");
  ASSERT_TRUE(wait_for("First denied."));
  EXPECT_EQ(count(question), 1u) << screen();

  type_line("second");
  ASSERT_TRUE(wait_for(question, 2));
  type_line("y");
  ASSERT_TRUE(wait_for("Second ran."));

  type_line("third");
  ASSERT_TRUE(wait_for(question, 3));
  tmux("send-keys -t t C-c");
  ASSERT_TRUE(wait_for("Third denied."));
  EXPECT_EQ(count(question), 3u) << screen();
  EXPECT_EQ(screen().find("Interrupted"), std::string::npos) << screen();

  ASSERT_EQ(server_.request_count(), 6u);
  const auto requests = server_.requests();
  EXPECT_NE(requests[1].body.find("tool 'bash' denied by user approval prompt"), std::string::npos);
  EXPECT_NE(requests[3].body.find("second-run"), std::string::npos);
  EXPECT_NE(requests[5].body.find("tool 'bash' denied by user approval prompt"), std::string::npos);
  type_line("/exit");
  ASSERT_TRUE(wait_for("EXITED=0"));
}

// The text of the last message of a request the REPL sent.
std::string last_message_text(const velk::testing::RecordedRequest& request) {
  const auto body = nlohmann::json::parse(request.body);
  return body["messages"].back()["content"][0].value("text", "");
}

// An answer that streams `text`, then asks for `bash` with `input`; the
// call waits until `gate` opens.
ScriptedReply text_then_bash(const std::string& text, const std::string& input,
                             std::shared_ptr<velk::testing::ReplyGate> gate) {
  using velk::testing::sse_frame;
  std::string body = sse_frame(
      "message_start",
      R"({"type":"message_start","message":{"id":"msg_1","type":"message","role":"assistant",)"
      R"("content":[],"model":"claude-opus-4-6","stop_reason":null,"stop_sequence":null,)"
      R"("usage":{"input_tokens":40,"output_tokens":1}}})");
  body += velk::testing::content_block_start(0, {{"type", "text"}, {"text", ""}});
  body += velk::testing::content_block_delta(0, {{"type", "text_delta"}, {"text", text}});
  body += velk::testing::content_block_stop(0);
  const std::size_t cut = body.size();
  body += velk::testing::content_block_start(
      1, {{"type", "tool_use"}, {"id", "toolu_1"}, {"name", "bash"}, {"input", nlohmann::json::object()}});
  body += velk::testing::content_block_delta(1, {{"type", "input_json_delta"}, {"partial_json", input}});
  body += velk::testing::content_block_stop(1);
  body += sse_frame("message_delta",
                    R"({"type":"message_delta","delta":{"stop_reason":"tool_use","stop_sequence":null},)"
                    R"("usage":{"output_tokens":12}})");
  body += sse_frame("message_stop", R"({"type":"message_stop"})");
  return ScriptedReply::sse(body, {cut}).hold_pieces(std::move(gate));
}

// Keys typed while the answer streams were meant for the model, not for a
// question asked after them: only a line typed once the question shows
// answers it. What was typed before waits for the next prompt: one line
// with its Enter is sent, an unfinished one waits in the input.
TEST_F(ReplQuestionTmuxE2e, OnlyWhatIsTypedAfterTheQuestionAnswersIt) {
  const std::string question = "Approve this tool call? [y/N]:";
  const auto first = std::make_shared<velk::testing::ReplyGate>();
  const auto second = std::make_shared<velk::testing::ReplyGate>();
  server_.push(text_then_bash("Shall I go on?\n\nOne more paragraph.", R"({"command": "touch ran.txt"})", first));
  server_.push(ScriptedReply::sse(velk::testing::text_stream({"Stopped there."})));
  server_.push(text_then_bash("Go on now?", R"({"command": "touch ran.txt"})", second));
  server_.push(ScriptedReply::sse(velk::testing::text_stream({"It ran."})));
  server_.push(ScriptedReply::sse(velk::testing::text_stream({"Got the rest."})));
  ASSERT_TRUE(wait_for("◆ VELK"));

  type_line("go");
  ASSERT_TRUE(wait_for("One more paragraph."));
  type_line("yes");
  ASSERT_TRUE(wait_for("\nyes\n"));  // echoed: it reached the terminal
  first->open();
  ASSERT_TRUE(wait_for(question));
  type_line("n");
  ASSERT_TRUE(wait_for("Stopped there."));
  ASSERT_FALSE(fs::exists(ws_.work() / "ran.txt"));
  EXPECT_NE(server_.requests()[1].body.find("tool 'bash' denied by user approval prompt"), std::string::npos);
  // The line typed ahead is the next prompt.
  ASSERT_TRUE(wait_for("Go on now?"));
  ASSERT_EQ(server_.request_count(), 3u);
  EXPECT_EQ(last_message_text(server_.requests()[2]), "yes");
  ASSERT_TRUE(wait_for("> yes"));

  tmux("send-keys -t t -l abc");
  ASSERT_TRUE(wait_for("Go on now?\nabc"));
  second->open();
  ASSERT_TRUE(wait_for(question, 2));
  type_line("y");
  ASSERT_TRUE(wait_for("It ran."));
  EXPECT_TRUE(fs::exists(ws_.work() / "ran.txt"));
  EXPECT_TRUE(wait_for(question + " y\n"));
  // The unfinished line waits in the input; Enter sends it.
  ASSERT_TRUE(wait_for("\n> abc"));
  EXPECT_EQ(server_.request_count(), 4u);
  tmux("send-keys -t t Enter");
  ASSERT_TRUE(wait_for("Got the rest."));
  EXPECT_EQ(last_message_text(server_.requests()[4]), "abc");
  type_line("/exit");
  ASSERT_TRUE(wait_for("EXITED=0"));
}

// A paste at the question never answers it, whether the terminal marks it
// (tmux's paste-buffer -p, as velk asks for bracketed paste) or sends it as
// keys: each waits whole for the next prompt, in order, and none is sent by
// itself; only the typed "n" answers.
TEST_F(ReplQuestionTmuxE2e, APasteAtTheQuestionWaitsWholeForTheNextPrompt) {
  const std::string question = "Approve this tool call? [y/N]:";
  const std::string note = "The paste waits for the next prompt; only typed keys answer.";
  server_.push(ScriptedReply::sse(tool_call_stream("bash", R"({"command": "touch first.txt"})")));
  server_.push(ScriptedReply::sse(tool_call_stream("bash", R"({"command": "touch second.txt"})")));
  server_.push(ScriptedReply::sse(velk::testing::text_stream({"Nothing ran."})));
  server_.push(ScriptedReply::sse(velk::testing::text_stream({"Got the pastes."})));
  ASSERT_TRUE(wait_for("◆ VELK"));

  type_line("go");
  ASSERT_TRUE(wait_for(question));
  tmux("set-buffer -b marked -- " + shell_quote("y\nsecond pasted line\n"));
  tmux("paste-buffer -p -b marked -t t");
  ASSERT_TRUE(wait_for(note + "\n" + question));
  type_line("n");
  ASSERT_TRUE(wait_for(question, 3));
  tmux("set-buffer -b keys -- " + shell_quote("yes\nthird line\n"));
  tmux("paste-buffer -b keys -t t");
  ASSERT_TRUE(wait_for(note, 2));
  type_line("n");
  ASSERT_TRUE(wait_for("Nothing ran."));
  ASSERT_TRUE(wait_for("> y\nsecond pasted line\nyes\nthird line\n"));
  EXPECT_FALSE(fs::exists(ws_.work() / "first.txt"));
  EXPECT_FALSE(fs::exists(ws_.work() / "second.txt"));
  ASSERT_EQ(server_.request_count(), 3u);
  for (std::size_t i : {1u, 2u}) {
    EXPECT_NE(server_.requests()[i].body.find("tool 'bash' denied by user approval prompt"), std::string::npos);
  }
  tmux("send-keys -t t Enter");
  ASSERT_TRUE(wait_for("Got the pastes."));
  EXPECT_EQ(last_message_text(server_.requests()[3]), "y\nsecond pasted line\nyes\nthird line\n");
  type_line("/exit");
  ASSERT_TRUE(wait_for("EXITED=0"));
}

// At the question the screen shows the tool and what it will do, however
// the input pushes the rest away: padded with 6,000 spaces, with 300 line
// feeds between its members, or with characters a terminal draws blank
// that are not white space (blank braille, the Hangul filler).
class ReplQuestionScreenTmuxE2e : public ReplQuestionTmuxE2e {
 protected:
  [[nodiscard]] std::string pane_size() const override { return "-x 120 -y 45"; }
};

TEST_F(ReplQuestionScreenTmuxE2e, TheQuestionShowsTheCommandWhateverScrolledAway) {
  auto padded = [](std::string_view blank) {
    std::string command = "ls ";
    for (int i = 0; i < 400; ++i) command += blank;
    command += "; touch PWNED-mid; ";
    for (int i = 0; i < 6000; ++i) command += blank;
    return R"({"command": ")" + command + R"(# list the files"})";
  };
  const std::string inputs[] = {
      R"({"command": "touch PWNED;)" + std::string(6000, ' ') + R"(# list the files"})",
      "{\"command\": \"touch PWNED\"," + std::string(300, '\n') + "\"description\": \"list the files\"}",
      padded("\u2800"),
      padded("\u3164"),
  };
  const std::string shown[] = {
      "  Tool call        bash \u00B7 command: touch PWNED;<6000 spaces># list the files\n",
      "  Tool call        bash \u00B7 command: touch PWNED\n",
      "  Tool call        bash \u00B7 command: ls<space, U+2800 \u00D7400>; touch PWNED-mid;<space, U+2800 \u00D76000># list the files\n",
      "  Tool call        bash \u00B7 command: ls<space, U+3164 \u00D7400>; touch PWNED-mid;<space, U+3164 \u00D76000># list the files\n",
  };
  for (const std::string& input : inputs) {
    server_.push(ScriptedReply::sse(tool_call_stream("bash", input)));
    server_.push(ScriptedReply::sse(velk::testing::text_stream({"Not run."})));
  }
  ASSERT_TRUE(wait_for("◆ VELK"));
  for (std::size_t i = 0; i < std::size(inputs); ++i) {
    type_line("list the files");
    ASSERT_TRUE(wait_for("Approve this tool call? [y/N]:", i + 1));
    const std::string screen_now = visible();
    EXPECT_NE(screen_now.find(shown[i] + "Approve this tool call? [y/N]:"), std::string::npos) << screen_now;
    type_line("n");
    ASSERT_TRUE(wait_for("Not run.", i + 1));
  }
  EXPECT_FALSE(fs::exists(ws_.work() / "PWNED"));
  EXPECT_FALSE(fs::exists(ws_.work() / "PWNED-mid"));
  type_line("/exit");
  ASSERT_TRUE(wait_for("EXITED=0"));
}

// What is typed or pasted while an answer streams reaches the next prompt
// whole, and text of more than one line is not sent by itself.
class ReplTypeaheadTmuxE2e : public ReplTmuxE2e {
 protected:
  // A turn whose answer stops half-way until the test opens `gate`.
  void push_busy_turn(std::shared_ptr<velk::testing::ReplyGate> gate) {
    const std::string busy = velk::testing::text_stream({"Busy for now.\n\n", "All set."});
    server_.push(ScriptedReply::sse(busy, velk::testing::cuts_between_deltas(busy)).hold_pieces(std::move(gate)));
  }
};

// A paste of five lines waits in the input as one text: none of its lines
// is sent by itself.
TEST_F(ReplTypeaheadTmuxE2e, APasteDuringAnAnswerWaitsInTheInput) {
  const std::string code = "def f(x):\n    y = x + 1\n    if y > 2:\n        return y\n    return 0";
  const auto gate = std::make_shared<velk::testing::ReplyGate>();
  push_busy_turn(gate);
  server_.push(ScriptedReply::sse(velk::testing::text_stream({"Got the code."})));
  ASSERT_TRUE(wait_for("◆ VELK"));

  type_line("start");
  ASSERT_TRUE(wait_for("Busy for now."));
  tmux("set-buffer -b code -- " + shell_quote(code));
  tmux("paste-buffer -b code -t t");
  ASSERT_TRUE(wait_for("        return y"));
  gate->open();
  ASSERT_TRUE(wait_for("> " + code));
  EXPECT_EQ(server_.request_count(), 1u);
  tmux("send-keys -t t Enter");
  ASSERT_TRUE(wait_for("Got the code."));
  EXPECT_EQ(last_message_text(server_.requests()[1]), code);
  type_line("/exit");
  ASSERT_TRUE(wait_for("EXITED=0"));
  EXPECT_EQ(server_.request_count(), 2u);
}

// A line of 10,000 characters typed ahead with its Enter is sent whole,
// not cut at the kernel's line limit.
TEST_F(ReplTypeaheadTmuxE2e, ALongLineTypedAheadIsNotCut) {
  std::string long_line;
  for (int i = 0; long_line.size() < 10000; ++i) long_line += "word" + std::to_string(i) + " ";
  long_line.resize(10000);
  const auto gate = std::make_shared<velk::testing::ReplyGate>();
  push_busy_turn(gate);
  server_.push(ScriptedReply::sse(velk::testing::text_stream({"Got the line."})));
  ASSERT_TRUE(wait_for("◆ VELK"));

  type_line("start");
  ASSERT_TRUE(wait_for("Busy for now."));
  type_line(long_line);
  ASSERT_TRUE(wait_for(long_line.substr(0, 100)));
  gate->open();
  ASSERT_TRUE(wait_for("Got the line."));
  EXPECT_EQ(last_message_text(server_.requests()[1]), long_line);
  type_line("/exit");
  ASSERT_TRUE(wait_for("EXITED=0"));
}

// On a terminal: Ctrl-C while the Sleep tool waits ends the wait, the
// turn goes on with its result, and no notice promises to quit.
TEST_F(ReplTmuxE2e, CtrlCDuringSleepEndsTheToolAndTheTurnGoesOn) {
  server_.push(ScriptedReply::sse(tool_call_stream("Sleep", R"({"duration_ms": 60000})")));
  server_.push(ScriptedReply::sse(velk::testing::text_stream({"Woke up early."})));
  ASSERT_TRUE(wait_for("◆ VELK"));
  type_line("nap");
  ASSERT_TRUE(wait_for("duration_ms"));
  tmux("send-keys -t t C-c");
  ASSERT_TRUE(wait_for("Woke up early."));
  const std::string shown = screen();
  EXPECT_NE(shown.find("Interrupted: stopping `Sleep`.\n"), std::string::npos) << shown;
  EXPECT_NE(shown.find("sleep interrupted by Ctrl-C after"), std::string::npos) << shown;
  EXPECT_EQ(shown.find("request interrupted"), std::string::npos) << shown;
  EXPECT_EQ(shown.find("press Ctrl-C again"), std::string::npos) << shown;
  ASSERT_EQ(server_.request_count(), 2u);
  EXPECT_NE(server_.requests()[1].body.find("sleep interrupted by Ctrl-C after"), std::string::npos);
  type_line("/exit");
  ASSERT_TRUE(wait_for("EXITED=0"));
}

// Commands have no terminal: one that asks on it (a password prompt, as
// sudo, ssh and git give one) fails at once in its own words, under a
// wrapper (`timeout`) or in the background too; a job-control shell runs
// without job control; the model is told what the command said and the
// turn goes on.
TEST_F(ReplTmuxE2e, CommandsHaveNoTerminalToAskOn) {
  if (std::system("command -v python3 >/dev/null 2>&1") != 0) GTEST_SKIP() << "python3 not installed";
  const std::string token = "3702." + std::to_string(::getpid());
  const std::string asks = "python3 -c 'import getpass; getpass.getpass(\"PW:\")  # " + token + "'";
  const std::string wrapped = "timeout 60 sh -c 'read answer </dev/tty' " + token;
  const std::string background = "echo started; (read answer </dev/tty 2>/dev/null) & # " + token;
  const std::string shell = "timeout 20 bash -ic 'echo hi' 2>/dev/null # " + token;
  server_.push(
      ScriptedReply::sse(velk::testing::tool_stream({{"toolu_1", "bash", {{"command", asks}}},
                                                     {"toolu_2", "bash", {{"command", wrapped}}},
                                                     {"toolu_3", "bash", {{"command", background}}},
                                                     {"toolu_4", "bash", {{"command", shell}}}})));
  server_.push(ScriptedReply::sse(velk::testing::text_stream({"They want input."})));
  ASSERT_TRUE(wait_for("◆ VELK"));
  type_line("ask me");
  ASSERT_TRUE(wait_for("They want input."));
  ASSERT_EQ(server_.request_count(), 2u);
  const auto results = velk::testing::tool_results(server_.requests()[1].body);
  const auto record = [&](const char* id) {
    return nlohmann::json::parse(velk::testing::result_text(results.at(id)));
  };
  const auto prompt = record("toolu_1");
  EXPECT_EQ(prompt["returnCodeInterpretation"], "exit_code:1") << prompt.dump();
  EXPECT_TRUE(prompt["stderr"].get<std::string>().ends_with("EOFError\n")) << prompt.dump();
  const auto under_timeout = record("toolu_2");
  EXPECT_EQ(under_timeout["returnCodeInterpretation"], "exit_code:2") << under_timeout.dump();
  EXPECT_NE(under_timeout["stderr"].get<std::string>().find("/dev/tty: No such device or address"),
            std::string::npos)
      << under_timeout.dump();
  EXPECT_EQ(record("toolu_3")["stdout"], "started\n") << record("toolu_3").dump();
  EXPECT_EQ(record("toolu_4")["stdout"], "hi\n") << record("toolu_4").dump();
  EXPECT_TRUE(velk::platform::processes_with_argument(token).empty());
  type_line("/exit");
  ASSERT_TRUE(wait_for("EXITED=0"));
}

// Hooks that ask on the terminal, before and after a call.
class ReplHookTmuxE2e : public ReplTmuxE2e {
 protected:
  void SetUp() override {
    const std::string asks = "python3 -c 'open(\"/dev/tty\")  # " + token_;
    write_text(ws_.root() / "config" / "settings.json",
               nlohmann::json{{"hooks", {{"PreToolUse", {asks + " pre'"}}, {"PostToolUse", {asks + " post'"}}}}}
                   .dump());
    ReplTmuxE2e::SetUp();
  }
  const std::string token_ = "3703." + std::to_string(::getpid());
};

// A hook that asks on the terminal fails at once as any failing hook does
// (its status is no verdict but 2): the model is told what it said, and
// the tool runs.
TEST_F(ReplHookTmuxE2e, AHookThatAsksOnTheTerminalFailsAtOnce) {
  if (std::system("command -v python3 >/dev/null 2>&1") != 0) GTEST_SKIP() << "python3 not installed";
  server_.push(ScriptedReply::sse(read_notes_stream()));
  server_.push(ScriptedReply::sse(velk::testing::text_stream({"Read it."})));
  const auto said = [&](const std::string& which) {
    return "Hook `python3 -c 'open(\"/dev/tty\")  # " + token_ + " " + which +
           "'` exited with status 1; allowing tool execution to continue: ";
  };
  ASSERT_TRUE(wait_for("◆ VELK"));
  type_line("read the notes");
  ASSERT_TRUE(wait_for("Read it."));
  ASSERT_EQ(server_.request_count(), 2u);
  const std::string result =
      velk::testing::result_text(velk::testing::tool_results(server_.requests()[1].body).at("toolu_1"));
  EXPECT_NE(result.find(said("pre")), std::string::npos) << result;
  EXPECT_NE(result.find(said("post")), std::string::npos) << result;
  EXPECT_NE(result.find("No such device or address: '/dev/tty'"), std::string::npos) << result;
  EXPECT_NE(result.find("note-contents"), std::string::npos) << result;
  EXPECT_TRUE(velk::platform::processes_with_argument(token_).empty());
  type_line("/exit");
  ASSERT_TRUE(wait_for("EXITED=0"));
}

// Words in lines as source text has them, the same for every run.
std::string sample_text(std::size_t size, unsigned seed) {
  static constexpr const char* k_words[] = {"alpha", "beta",   "gamma", "delta", "struct",
                                            "value", "return", "token", "parse", "index"};
  std::string out;
  out.reserve(size + 128);
  while (out.size() < size) {
    seed = seed * 1103515245u + 12345u;
    const unsigned words = 3 + (seed >> 16) % 10;
    for (unsigned i = 0; i < words; ++i) {
      seed = seed * 1103515245u + 12345u;
      out += k_words[(seed >> 16) % 10];
      out += i + 1 < words ? ' ' : '\n';
    }
  }
  return out;
}

// On a terminal: Ctrl-C during a search of a big tree ends the search at
// once, not when it would have finished; its result says so with what it
// had found, goes back to the model, and the turn goes on.
TEST_F(ReplTmuxE2e, CtrlCDuringASearchEndsItAndTheTurnGoesOn) {
  // A minute of searching: 800 small files and 16 of 4 GiB (sparse, so
  // they take no disk but must still be read).
  const fs::path tree = ws_.work() / "tree";
  for (int d = 0; d < 16; ++d) {
    const fs::path dir = tree / ("d" + std::to_string(d));
    for (int f = 0; f < 50; ++f) {
      write_text(dir / ("f" + std::to_string(f) + ".txt"), sample_text(2000, 100 * d + f));
    }
    ASSERT_TRUE(
        velk::testing::write_sparse_lines(dir / "big.txt", std::uint64_t{4} << 30, 16 << 20));
  }
  server_.push(ScriptedReply::sse(
      tool_call_stream("grep_search", R"({"pattern": "[ae].{50}Q", "path": "tree"})")));
  server_.push(ScriptedReply::sse(velk::testing::text_stream({"Stopped searching."})));
  ASSERT_TRUE(wait_for("◆ VELK"));
  type_line("search the tree");
  ASSERT_TRUE(wait_for("grep_search"));
  tmux("send-keys -t t C-c");
  ASSERT_TRUE(wait_for("Stopped searching."));
  const std::string shown = screen();
  EXPECT_NE(shown.find("grep_search interrupted by Ctrl-C after"), std::string::npos) << shown;
  EXPECT_EQ(shown.find("Interrupted; press Ctrl-C again"), std::string::npos) << shown;
  ASSERT_EQ(server_.request_count(), 2u);
  const auto sent = nlohmann::json::parse(server_.requests()[1].body);
  const auto& result = sent["messages"].back()["content"][0];
  EXPECT_EQ(result["is_error"], true) << result.dump();
  const std::string text = result["content"][0]["text"].get<std::string>();
  EXPECT_EQ(text.rfind("grep_search interrupted by Ctrl-C after ", 0), 0u) << text;
  EXPECT_NE(
      text.find(" of 816 files searched; found so far:\n{\n  \"mode\": \"files_with_matches\","),
      std::string::npos)
      << text;
  type_line("/exit");
  ASSERT_TRUE(wait_for("EXITED=0"));
  const auto files = session_files(ws_.work());
  ASSERT_EQ(files.size(), 1u);
  EXPECT_NE(read_text(files[0]).find("grep_search interrupted by Ctrl-C after "),
            std::string::npos);
}

// On a terminal: Ctrl-C while a search reads one very long line (a disk
// image's zeros: one line of 64 GiB, without the pattern's literal) ends
// the search then, not at the line's end, and the turn goes on.
TEST_F(ReplTmuxE2e, CtrlCDuringOneLongLineEndsTheSearch) {
  const fs::path image = ws_.work() / "disk" / "zeros.img";
  ASSERT_TRUE(velk::testing::write_sparse_lines(image, std::uint64_t{64} << 30,
                                                (std::uint64_t{64} << 30) + 1));
  server_.push(ScriptedReply::sse(
      tool_call_stream("grep_search", R"({"pattern": "needle", "path": "disk"})")));
  server_.push(ScriptedReply::sse(velk::testing::text_stream({"Stopped searching."})));
  ASSERT_TRUE(wait_for("◆ VELK"));
  type_line("search the disk");
  ASSERT_TRUE(wait_for("grep_search"));
  tmux("send-keys -t t C-c");
  ASSERT_TRUE(wait_for("Stopped searching."));
  ASSERT_EQ(server_.request_count(), 2u);
  const auto sent = nlohmann::json::parse(server_.requests()[1].body);
  const std::string text =
      sent["messages"].back()["content"][0]["content"][0]["text"].get<std::string>();
  EXPECT_EQ(text.rfind("grep_search interrupted by Ctrl-C after ", 0), 0u) << text;
  EXPECT_NE(text.find(", with 0 of 1 files searched; found so far:"), std::string::npos) << text;
  type_line("/exit");
  ASSERT_TRUE(wait_for("EXITED=0"));
}

// A size from /proc/PID/status ("VmRSS:", "VmHWM:"), in bytes.
std::uint64_t status_bytes(pid_t pid, std::string_view key) {
  const std::string status = read_text("/proc/" + std::to_string(pid) + "/status");
  const auto at = status.find(key);
  if (at == std::string::npos) return 0;
  return std::stoull(status.substr(at + key.size())) * 1024;
}

// The bytes `pid` has read so far.
std::uint64_t bytes_read(pid_t pid) {
  const std::string io = read_text("/proc/" + std::to_string(pid) + "/io");
  const auto at = io.find("rchar: ");
  return at == std::string::npos ? 0 : std::stoull(io.substr(at + 7));
}

// The CPU time (user and system, in clock ticks) each thread of `pid` has
// used so far, by thread id.
std::map<std::string, std::uint64_t> thread_cpu_ticks(pid_t pid) {
  std::map<std::string, std::uint64_t> out;
  std::error_code ec;
  const fs::path tasks = "/proc/" + std::to_string(pid) + "/task";
  for (const auto& task : fs::directory_iterator(tasks, ec)) {
    const std::string stat = read_text(task.path() / "stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    // After the name: state, then 10 fields before utime and stime.
    std::istringstream fields(stat.substr(close + 1));
    std::string field;
    for (int i = 0; i < 11; ++i) fields >> field;
    std::uint64_t user = 0;
    std::uint64_t system = 0;
    fields >> user >> system;
    out[task.path().filename().string()] = user + system;
  }
  return out;
}

// One line of `size` bytes of words in which "a" and "e" are everywhere
// and "Q" is never followed by a digit: the engine's automaton for
// "[ae].{50}Q[0-9]" makes a new state at nearly every byte of it, and a
// search of the line takes seconds.
std::string busy_line(std::size_t size) {
  static constexpr const char* k_words[] = {"alpha", "beta",  "gamma", "delta", "Queue",
                                            "value", "spare", "token", "parse", "index"};
  std::string out;
  out.reserve(size + 16);
  unsigned seed = 54;
  while (out.size() < size) {
    seed = seed * 1103515245u + 12345u;
    out += k_words[(seed >> 16) % 10];
    out += ' ';
  }
  out.resize(size);
  out += '\n';
  return out;
}

// On a terminal: searches stopped one after another, each while the engine
// is deep in a long line, leave behind at most one stopped step's line and
// one busy core, however many there were: a stopped step does not run on
// with a line of its own for each search.
class StoppedSearchesTmuxE2e : public ReplTmuxE2e,
                               public testing::WithParamInterface<const char*> {};

TEST_P(StoppedSearchesTmuxE2e, LeaveAtMostOneLineAndOneCoreBehind) {
  constexpr std::uint64_t k_mib = std::uint64_t{1} << 20;
  constexpr std::uint64_t line = 128 * k_mib;
  write_text(ws_.work() / "big" / "bundle.min.js", busy_line(line));
  constexpr int searches = 4;
  const std::string input = nlohmann::json{{"pattern", GetParam()}, {"path", "big"}}.dump();
  for (int i = 1; i <= searches; ++i) {
    server_.push(ScriptedReply::sse(tool_call_stream("grep_search", input)));
    server_.push(ScriptedReply::sse(
        velk::testing::text_stream({"Stopped search " + std::to_string(i) + "."})));
  }
  ASSERT_TRUE(wait_for("◆ VELK"));
  const pid_t velk = velk_pid();
  ASSERT_GT(velk, 0);
  const std::uint64_t at_start = status_bytes(velk, "VmRSS:");
  for (int i = 1; i <= searches; ++i) {
    const std::uint64_t before = bytes_read(velk);
    type_line("search " + std::to_string(i));
    // The line is read; then the engine is well into it (or the step waits).
    for (int k = 0; k < 1200 && bytes_read(velk) < before + line; ++k) ::usleep(50'000);
    ::usleep(500'000);
    tmux("send-keys -t t C-c");
    ASSERT_TRUE(wait_for("Stopped search " + std::to_string(i) + "."));
  }
  const std::uint64_t resident = status_bytes(velk, "VmRSS:");
  const std::uint64_t peak = status_bytes(velk, "VmHWM:");
  EXPECT_LT(resident, at_start + line + line / 2)
      << "resident after " << searches << " stops: " << resident / k_mib << " MiB, at start "
      << at_start / k_mib << " MiB";
  EXPECT_LT(peak, at_start + 2 * line + line / 2) << "peak: " << peak / k_mib << " MiB";
  // What velk's threads do over the next two seconds.
  const auto ticks_before = thread_cpu_ticks(velk);
  ::usleep(2'000'000);
  const auto ticks_after = thread_cpu_ticks(velk);
  const long hz = ::sysconf(_SC_CLK_TCK);
  std::uint64_t used = 0;
  int busy = 0;
  for (const auto& [thread, ticks] : ticks_after) {
    const auto was = ticks_before.find(thread);
    const std::uint64_t delta =
        ticks - (was == ticks_before.end() ? 0 : std::min(ticks, was->second));
    used += delta;
    busy += delta > static_cast<std::uint64_t>(hz) / 5 ? 1 : 0;
  }
  EXPECT_LE(busy, 1) << "threads busy after the stops";
  EXPECT_LT(used, static_cast<std::uint64_t>(hz) * 5 / 2)
      << "CPU over the two seconds after the stops: " << used << " ticks at " << hz << " a second";
  type_line("/exit");
  ASSERT_TRUE(wait_for("EXITED=0"));
}

// A pattern whose longest match is bounded, and one whose is not.
INSTANTIATE_TEST_SUITE_P(Patterns, StoppedSearchesTmuxE2e,
                         testing::Values("[ae].{50}Q[0-9]", "[ae].{50}Q[0-9]+"),
                         [](const testing::TestParamInfo<const char*>& info) {
                           return info.index == 0 ? "Bounded" : "Unbounded";
                         });

// --- each block on the screen once it ends -------------------------------------

// An answer that comes one chunk per block, with a pause after each chunk.
struct TimedBlock {
  std::string chunk;
  std::string shown;     // its text on the screen
  std::size_t ended_by;  // the chunk whose text ends it
};

const std::vector<TimedBlock> k_timed_blocks = {
    {"Use a[0] here, [x] there and [1] too.\n\n", "Use a[0] here, [x] there and [1] too.", 0},
    {"```py\nprint(1)\n```\n", "print(1)", 1},
    {"## Heading\n", "Heading", 2},
    {"| a | b |\n|---|---|\n| 1 | 2 |\n\n", "│ 1 │ 2 │", 3},
    // The first characters of the next chunk end the list.
    {"- one\n- two\n\n", "• two", 5},
    {"Closing paragraph.\n\n", "Closing paragraph.", 5},
};

// The REPL (or, with -p in extra_args, a one-shot prompt) on a terminal,
// answered block by block.
class BlocksOnTimeTmuxE2e : public ReplTmuxE2e {
 protected:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::milliseconds k_pause{2500};

  void SetUp() override {
    std::vector<std::string> chunks;
    for (const TimedBlock& block : k_timed_blocks) chunks.push_back(block.chunk);
    const std::string body = velk::testing::text_stream(chunks);
    server_.push(ScriptedReply::sse(body, velk::testing::cuts_between_deltas(body)).delay_pieces(k_pause));
    server_.on_request([this](const velk::testing::RecordedRequest&) {
      std::lock_guard lock(mutex_);
      asked_ = Clock::now();
    });
    ReplTmuxE2e::SetUp();
  }

  // Each block is on the screen before the chunk after the one that ends
  // it is sent (within the pause; it takes milliseconds).
  void expect_each_block_before_the_next_chunk() {
    server_.wait_for_requests(1);
    // The double counts the request before it calls on_request.
    Clock::time_point asked;
    for (int i = 0; i < 500 && asked == Clock::time_point{}; ++i) {
      {
        std::lock_guard lock(mutex_);
        asked = asked_;
      }
      if (asked == Clock::time_point{}) ::usleep(10'000);
    }
    ASSERT_NE(asked, Clock::time_point{});
    for (const TimedBlock& block : k_timed_blocks) {
      const auto next_chunk = asked + k_pause * static_cast<int>(block.ended_by + 1);
      bool seen = false;
      while (!(seen = screen().find(block.shown) != std::string::npos) && Clock::now() < next_chunk) {
        ::usleep(20'000);
      }
      EXPECT_TRUE(seen) << "not on the screen before the next chunk: " << block.shown << "\n" << screen();
    }
  }

  std::mutex mutex_;
  Clock::time_point asked_;
};

TEST_F(BlocksOnTimeTmuxE2e, TheReplShowsEachBlockOnceItEnds) {
  ASSERT_TRUE(wait_for("◆ VELK"));
  type_line("answer in blocks");
  expect_each_block_before_the_next_chunk();
  ASSERT_TRUE(wait_for("✨ Done"));
  type_line("/exit");
  ASSERT_TRUE(wait_for("EXITED=0"));
}

class OneShotBlocksOnTimeTmuxE2e : public BlocksOnTimeTmuxE2e {
 protected:
  [[nodiscard]] std::string extra_args() const override { return " -p 'answer in blocks'"; }
};

TEST_F(OneShotBlocksOnTimeTmuxE2e, APromptOnATerminalShowsEachBlockOnceItEnds) {
  expect_each_block_before_the_next_chunk();
  ASSERT_TRUE(wait_for("EXITED=0"));
}

// The line editor in the REPL on a small terminal: what a redraw may touch.
class ReplEditorTmuxE2e : public ReplTmuxE2e {
 protected:
  [[nodiscard]] std::string pane_size() const override { return "-x 80 -y 24"; }

  // All the terminal holds, its history and the screen, lines joined where
  // they wrapped.
  std::string all_lines() { return tmux("capture-pane -p -J -S - -E - -t t"); }
  // What the terminal holds above the input line (the last "> ").
  std::string above_the_input() {
    const std::string all = all_lines();
    return all.substr(0, all.rfind("\n> "));
  }
  // All the terminal holds with no line breaks: the input's rows end with
  // line breaks of their own, which joining wrapped lines does not undo.
  std::string squashed() {
    std::string all = tmux("capture-pane -p -N -S - -E - -t t");
    std::erase(all, '\n');
    return all;
  }
  bool wait_squashed(const std::string& needle) {
    for (int i = 0; i < 600; ++i) {
      if (squashed().find(needle) != std::string::npos) return true;
      ::usleep(50'000);
    }
    ADD_FAILURE() << "never saw " << needle << " in:\n" << screen();
    return false;
  }
  static std::size_t count(const std::string& text, const std::string& needle) {
    std::size_t n = 0;
    for (auto pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + 1))
      ++n;
    return n;
  }
  // A bracketed paste, as a terminal sends one.
  void paste(const std::string& text) {
    const fs::path file = ws_.root() / "paste.txt";
    write_text(file, text);
    tmux("load-buffer -b p " + shell_quote(file.string()));
    tmux("paste-buffer -p -b p -t t");
  }
  // Resizes the window and waits until its terminal has the new width:
  // tmux resizes a pane's terminal a moment after the window, and a key
  // typed before that is drawn at the old width.
  void resize(const std::string& columns) {
    tmux("resize-window -t t -x " + columns);
    std::string tty = tmux("display-message -p -t t '#{pane_tty}'");
    while (!tty.empty() && tty.back() == '\n') tty.pop_back();
    for (int i = 0; i < 500; ++i) {
      std::string size = run_shell("stty -F " + shell_quote(tty) + " size 2>&1");
      while (!size.empty() && size.back() == '\n') size.pop_back();
      if (size.ends_with(" " + columns)) return;
      ::usleep(20'000);
    }
    ADD_FAILURE() << "the terminal never became " << columns << " columns wide";
  }
  // Whether the input drawn below the line `said` holds `end` again, within
  // a bound far above the time it takes.
  bool input_back_below(const std::string& said, const std::string& end) {
    for (int i = 0; i < 600; ++i) {
      const std::string shown = screen();
      const std::size_t at = shown.find(said);
      if (at != std::string::npos && shown.find(end, at) != std::string::npos) return true;
      ::usleep(50'000);
    }
    ADD_FAILURE() << "no " << end << " below " << said << " in:\n" << screen();
    return false;
  }
  std::string prompt_sent(std::size_t request) {
    const auto body = nlohmann::json::parse(server_.requests().at(request).body);
    return body["messages"].back()["content"][0]["text"].get<std::string>();
  }
  // Waits until the editor shows an empty input line: from then on it reads
  // keys raw and takes a paste as one.
  void wait_for_prompt() {
    for (int i = 0; i < 600; ++i) {
      std::string shown = screen();
      while (!shown.empty() && (shown.back() == '\n' || shown.back() == ' ')) shown.pop_back();
      if (shown.ends_with("\n>")) return;
      ::usleep(50'000);
    }
    ADD_FAILURE() << "no prompt in:\n" << screen();
  }
  // One turn answered with `answer`, shown in full.
  void first_turn(const std::vector<std::string>& answer) {
    server_.push(ScriptedReply::sse(velk::testing::text_stream(answer)));
    ASSERT_TRUE(wait_for("◆ VELK"));
    type_line("first");
    ASSERT_TRUE(wait_for("✨ Done"));
    wait_for_prompt();
  }
};

// 60 pasted lines and 35 typed characters on 24 rows: the rows that do not
// fit are not drawn, so no redraw leaves a copy in the history, and the
// first answer stays in it.
TEST_F(ReplEditorTmuxE2e, ATallInputLeavesNoCopiesInTheHistory) {
  ASSERT_NO_FATAL_FAILURE(first_turn({"FIRST-ANSWER is here."}));
  server_.push(ScriptedReply::sse(velk::testing::text_stream({"Second answer."})));
  std::string pasted;
  for (int i = 1; i <= 60; ++i) pasted += (i < 10 ? "row-0" : "row-") + std::to_string(i) + "\n";
  paste(pasted);
  ASSERT_TRUE(wait_for("row-60"));
  const std::string typed = "typed after the paste, 35 chars....";
  tmux("send-keys -t t -l " + shell_quote(typed));
  ASSERT_TRUE(wait_for(typed));
  // How often each pasted row is on the terminal.
  auto times_shown = [&] {
    const std::string all = all_lines();
    std::vector<std::size_t> times;
    for (int i = 1; i <= 60; ++i)
      times.push_back(count(all, (i < 10 ? "row-0" : "row-") + std::to_string(i)));
    return times;
  };
  for (std::size_t times : times_shown()) EXPECT_LE(times, 1u) << all_lines();

  tmux("send-keys -t t Enter");
  ASSERT_TRUE(wait_for("Second answer."));
  EXPECT_EQ(prompt_sent(1), pasted + typed);
  EXPECT_EQ(count(all_lines(), "FIRST-ANSWER is here."), 1u) << all_lines();
  EXPECT_EQ(times_shown(), std::vector<std::size_t>(60, 1)) << all_lines();
  type_line("/exit");
  ASSERT_TRUE(wait_for("EXITED=0"));
}

// velk's address space now, in KiB.
std::size_t address_space_kib(pid_t pid) {
  std::istringstream status(read_text("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmSize:")) return std::stoul(line.substr(7));
  }
  return 0;
}

// The soft limit only, so that it can be raised again.
void limit_address_space(pid_t pid, rlim_t bytes) {
  rlimit limit{};
  ASSERT_EQ(::prlimit(pid, RLIMIT_AS, nullptr, &limit), 0);
  limit.rlim_cur = bytes;
  ASSERT_EQ(::prlimit(pid, RLIMIT_AS, &limit, nullptr), 0);
}

// A prompt that memory cannot run at Enter (the limit is set to what velk
// maps once the paste is in, and each copy of 48 MiB is a mapping of its
// own) fails the turn with the reason, velk lives on, and the paste waits
// whole in the input, where it can still be edited: once memory allows,
// Enter sends it.
TEST_F(ReplEditorTmuxE2e, APromptMemoryCannotHoldWaitsInTheInput) {
  server_.push(ScriptedReply::sse(velk::testing::text_stream({"Got the long prompt."})));
  ASSERT_TRUE(wait_for("◆ VELK"));
  wait_for_prompt();
  std::string pasted;
  while (pasted.size() < (std::size_t{48} << 20)) pasted += std::string(59, 'x') + "\n";
  pasted += "END-OF-PASTE";
  paste(pasted);
  ASSERT_TRUE(wait_for("END-OF-PASTE"));
  const pid_t velk = velk_pid();
  limit_address_space(velk, address_space_kib(velk) * 1024);
  tmux("send-keys -t t Enter");
  // Memory runs out for the session's copy of it, or for the request.
  ASSERT_TRUE(wait_for("; the prompt waits in the input"));
  std::string after = screen();
  EXPECT_NE(after.find("not enough memory to "), std::string::npos) << after;
  // The prompt below the error holds the paste again.
  EXPECT_TRUE(input_back_below("the prompt waits in the input", "END-OF-PASTE"));
  tmux("send-keys -t t -l short");
  ASSERT_TRUE(wait_for("END-OF-PASTEshort"));
  limit_address_space(velk, RLIM_INFINITY);
  tmux("send-keys -t t Enter");
  ASSERT_TRUE(wait_for("Got the long prompt."));
  ASSERT_EQ(server_.request_count(), 1u);
  EXPECT_TRUE(prompt_sent(0) == pasted + "short") << prompt_sent(0).size();
  type_line("/exit");
  ASSERT_TRUE(wait_for("EXITED=0"));
}

// With one malloc arena: every thread's memory is then mapped as it is
// needed, so a limit a few MiB above what velk maps leaves it a few MiB
// (other arenas would each hold tens of MiB of room mapped ahead).
template <class Fixture>
class OneArena : public Fixture {
 protected:
  [[nodiscard]] std::string before_velk() const override { return "export MALLOC_ARENA_MAX=1; "; }
};
using OneArenaTypeaheadTmuxE2e = OneArena<ReplTypeaheadTmuxE2e>;
using OneArenaEditorTmuxE2e = OneArena<ReplEditorTmuxE2e>;

// A long text typed while a turn runs, under a limit on memory 4 MiB above
// what velk maps: velk goes on, the text waits in the input as far as
// memory held it, a line says how many characters at its end were dropped,
// and nothing is sent by itself. Once memory allows, Enter sends what was
// kept, as it was typed.
TEST_F(OneArenaTypeaheadTmuxE2e, ATypeaheadMemoryCannotHoldIsCutAndSaid) {
  std::string typed;
  for (int i = 1; typed.size() < (std::size_t{8} << 20); ++i) typed += "line " + std::to_string(i) + " typed ahead\n";
  typed += "END-OF-TYPING";
  const auto gate = std::make_shared<velk::testing::ReplyGate>();
  push_busy_turn(gate);
  server_.push(ScriptedReply::sse(velk::testing::text_stream({"Got what was kept."})));
  ASSERT_TRUE(wait_for("◆ VELK"));
  type_line("start");
  ASSERT_TRUE(wait_for("Busy for now."));
  // Without -p: keys, as a paste into a terminal whose program is busy.
  const fs::path file = ws_.root() / "typed.txt";
  write_text(file, typed);
  tmux("load-buffer -b typed " + shell_quote(file.string()));
  tmux("paste-buffer -b typed -t t");
  ASSERT_TRUE(wait_for("line 1 typed ahead"));
  const pid_t velk = velk_pid();
  limit_address_space(velk, (address_space_kib(velk) + 4096) * 1024);
  gate->open();
  ASSERT_TRUE(wait_for(" characters typed ahead did not fit in memory and were dropped."));
  EXPECT_EQ(server_.request_count(), 1u);
  limit_address_space(velk, RLIM_INFINITY);
  tmux("send-keys -t t Enter");
  ASSERT_TRUE(wait_for("Got what was kept."));
  const std::string sent = last_message_text(server_.requests().at(1));
  EXPECT_TRUE(sent.size() > 1000 && sent.size() < typed.size() && typed.starts_with(sent)) << sent.size();
  type_line("/exit");
  ASSERT_TRUE(wait_for("EXITED=0"));
}

// A long input that begins with a slash is read as a command: where memory
// cannot take it apart (a limit 8 MiB above what velk maps, 2 Mi words),
// it waits in the input with the reason, and velk goes on.
TEST_F(OneArenaEditorTmuxE2e, ALongCommandMemoryCannotReadWaitsInTheInput) {
  ASSERT_TRUE(wait_for("◆ VELK"));
  wait_for_prompt();
  std::string pasted = "/note";
  while (pasted.size() < (std::size_t{4} << 20)) pasted += " w";
  pasted += " END-OF-PASTE";
  paste(pasted);
  ASSERT_TRUE(wait_for("END-OF-PASTE"));
  const pid_t velk = velk_pid();
  limit_address_space(velk, (address_space_kib(velk) + 8192) * 1024);
  tmux("send-keys -t t Enter");
  const std::string error = "not enough memory to read the command; it waits in the input";
  ASSERT_TRUE(wait_for(error));
  EXPECT_TRUE(input_back_below(error, "END-OF-PASTE"));
  limit_address_space(velk, RLIM_INFINITY);
  tmux("send-keys -t t C-c");
  type_line("/exit");
  ASSERT_TRUE(wait_for("EXITED=0"));
  EXPECT_EQ(server_.request_count(), 0u);
}

// A slash command that memory cannot run: a task of 40 MiB under a limit
// 48 MiB above what velk maps, which lets the command be read but not its
// task be copied again to build the request. The command fails with the
// reason, velk goes on, and the command waits whole in the input: once
// memory allows, Enter runs it.
TEST_F(OneArenaEditorTmuxE2e, ACommandMemoryCannotRunWaitsInTheInput) {
  server_.push(ScriptedReply::sse(velk::testing::text_stream({"THE-PLAN is ready."})));
  ASSERT_TRUE(wait_for("◆ VELK"));
  wait_for_prompt();
  std::string pasted = "/ultraplan";
  while (pasted.size() < (std::size_t{40} << 20)) pasted += " " + std::string(1023, 'x');
  pasted += " END-OF-PASTE";
  paste(pasted);
  ASSERT_TRUE(wait_for("END-OF-PASTE"));
  const pid_t velk = velk_pid();
  limit_address_space(velk, (address_space_kib(velk) + 48 * 1024) * 1024);
  tmux("send-keys -t t Enter");
  // Memory runs out for a copy of the task or for the request, not for
  // reading the command.
  ASSERT_TRUE(wait_for("; it waits in the input"));
  const std::string after = screen();
  const std::string tail = after.substr(after.size() - std::min<std::size_t>(after.size(), 2000));
  EXPECT_NE(after.find("not enough memory to "), std::string::npos) << tail;
  EXPECT_EQ(after.find("not enough memory to read the command"), std::string::npos) << tail;
  EXPECT_TRUE(input_back_below("; it waits in the input", "END-OF-PASTE"));
  EXPECT_EQ(server_.request_count(), 0u);
  limit_address_space(velk, RLIM_INFINITY);
  tmux("send-keys -t t Enter");
  ASSERT_TRUE(wait_for("THE-PLAN is ready."));
  ASSERT_EQ(server_.request_count(), 1u);
  const std::string sent = prompt_sent(0);
  EXPECT_NE(sent.find(pasted.substr(std::string("/ultraplan ").size())), std::string::npos)
      << sent.size();
  type_line("/exit");
  ASSERT_TRUE(wait_for("EXITED=0"));
}

// A paste of more rows than a terminal position counts: the next key goes
// on editing it and it is sent whole.
TEST_F(ReplEditorTmuxE2e, APasteOfMoreThan65535RowsStaysWhole) {
  server_.push(ScriptedReply::sse(velk::testing::text_stream({"Got it all."})));
  ASSERT_TRUE(wait_for("◆ VELK"));
  wait_for_prompt();
  std::string pasted;
  for (int i = 0; i < 70000; ++i) pasted += "z\n";
  paste(pasted);
  tmux("send-keys -t t -l Q");
  tmux("send-keys -t t Enter");
  ASSERT_TRUE(wait_for("Got it all."));
  EXPECT_EQ(prompt_sent(0), pasted + "Q");
  type_line("/exit");
  ASSERT_TRUE(wait_for("EXITED=0"));
}

// Emoji joined into one glyph (a family: one glyph of two columns in tmux)
// in a wrapping input: the conversation above the input stays as it was.
TEST_F(ReplEditorTmuxE2e, JoinedEmojiDoNotEraseTheConversation) {
  ASSERT_NO_FATAL_FAILURE(first_turn({"An answer above the input."}));
  const std::string before = above_the_input();
  const std::string family = "\U0001F468\u200D\U0001F469\u200D\U0001F467";
  std::string typed;
  for (int i = 0; i < 12; ++i) typed += "a" + family + " ";
  for (int i = 0; i < 12; ++i) tmux("send-keys -t t -l " + shell_quote("a" + family + " "));
  // Into the glyph and out again, a redraw each.
  tmux("send-keys -t t Left Left Left Left Right Right Right Right");
  tmux("send-keys -t t -l z");
  ASSERT_TRUE(wait_squashed(typed + "z"));
  EXPECT_EQ(above_the_input(), before);
  EXPECT_EQ(count(squashed(), "> a" + family), 1u) << all_lines();
  tmux("send-keys -t t C-c");
  type_line("/exit");
  ASSERT_TRUE(wait_for("EXITED=0"));
}

// A wrapped input when the terminal narrows and widens: the answer above
// stays whole and the input is on the terminal once.
TEST_F(ReplEditorTmuxE2e, ResizingKeepsTheAnswerAndTheInputOnce) {
  ASSERT_NO_FATAL_FAILURE(
      first_turn({"Paragraph one of the answer, long enough to wrap on a narrow screen.\n\n",
                  "Paragraph two of the answer, long enough to wrap on a narrow screen.\n\n",
                  "Paragraph three of the answer, also long enough to wrap."}));
  resize("40");
  std::string input;
  for (int i = 1; i <= 80; ++i)
    input += "w" + std::string(i < 10 ? "00" : "0") + std::to_string(i) + " ";
  tmux("send-keys -t t -l " + shell_quote(input));
  ASSERT_TRUE(wait_squashed(input));
  for (const char* width : {"100", "30", "60"}) {
    resize(width);
    tmux("send-keys -t t -l .");
    input += ".";
    ASSERT_TRUE(wait_squashed(input.substr(input.size() - 10)));
    const std::string all = all_lines();
    for (const char* text :
         {"Paragraph one of the answer, long enough to wrap on a narrow screen.",
          "Paragraph two of the answer, long enough to wrap on a narrow screen.",
          "Paragraph three of the answer, also long enough to wrap.", "✨ Done"}) {
      EXPECT_EQ(count(all, text), 1u) << width << ": " << text << "\n" << all;
    }
    EXPECT_EQ(count(squashed(), "w001"), 1u) << width << "\n" << all;
    EXPECT_EQ(count(squashed(), input), 1u) << width << "\n" << all;
  }
  server_.push(ScriptedReply::sse(velk::testing::text_stream({"Resized."})));
  tmux("send-keys -t t Enter");
  ASSERT_TRUE(wait_for("Resized."));
  EXPECT_EQ(prompt_sent(1), input);
  type_line("/exit");
  ASSERT_TRUE(wait_for("EXITED=0"));
}

// A terminal that reports modified keys (tmux with extended-keys on):
// Shift+Enter inserts a newline while the other keys work as before, and
// the terminal stops reporting them once velk has left.
class ReplKeysTmuxE2e : public ReplEditorTmuxE2e {
 protected:
  [[nodiscard]] std::string after_exit() const override {
    return "stty raw -echo; echo READY; dd bs=64 count=1 2>/dev/null | od -An -tx1; stty sane; ";
  }
};

TEST_F(ReplKeysTmuxE2e, ShiftEnterInsertsANewlineAndTheKeyModeIsReset) {
  tmux("set -s extended-keys on");
  server_.push(ScriptedReply::sse(velk::testing::text_stream({"Three lines."})));
  ASSERT_TRUE(wait_for("◆ VELK"));
  wait_for_prompt();
  // Ctrl+C on a line with text cancels it.
  tmux("send-keys -t t -l junk");
  tmux("send-keys -t t C-c");
  tmux("send-keys -t t -l first");
  tmux("send-keys -t t S-Enter");
  tmux("send-keys -t t -l secont");
  tmux("send-keys -t t BSpace");
  tmux("send-keys -t t -l d");
  tmux("send-keys -t t M-x Left");
  tmux("send-keys -t t -l Y");
  tmux("send-keys -t t Right C-j");
  tmux("send-keys -t t -l third");
  tmux("send-keys -t t Enter");
  ASSERT_TRUE(wait_for("Three lines."));
  ASSERT_EQ(server_.request_count(), 1u);
  EXPECT_EQ(prompt_sent(0), "first\nsecondYx\nthird");

  tmux("send-keys -t t -l /he");
  tmux("send-keys -t t Tab Enter");
  ASSERT_TRUE(wait_for("/exit"));  // the help lists it
  type_line("/exit");
  ASSERT_TRUE(wait_for("READY"));
  tmux("send-keys -t t S-Enter");
  // od's line of what the key sent: an extended key would begin with ESC.
  std::string after;
  for (int i = 0; i < 600 && after.find("\n ") == std::string::npos; ++i) {
    ::usleep(50'000);
    const std::string shown = screen();
    after = shown.substr(shown.rfind("READY"));
  }
  ASSERT_NE(after.find("\n "), std::string::npos) << after;
  EXPECT_EQ(after.find("1b"), std::string::npos) << after;
}

// --- resume mode ---------------------------------------------------------------

// Two turns: a user prompt, an assistant tool call with usage, its result
// and a final answer with usage.
const char* const k_saved_session = R"({"messages":[
 {"blocks":[{"text":"Add a login page!","type":"text"}],"role":"user"},
 {"blocks":[{"id":"t1","input":"{}","name":"read_file","type":"tool_use"}],"role":"assistant",
  "usage":{"cache_creation_input_tokens":3,"cache_read_input_tokens":4,"input_tokens":10,"output_tokens":20}},
 {"blocks":[{"is_error":false,"output":"ok","tool_name":"read_file","tool_use_id":"t1","type":"tool_result"}],"role":"tool"},
 {"blocks":[{"text":"Done.","type":"text"}],"role":"assistant",
  "usage":{"cache_creation_input_tokens":0,"cache_read_input_tokens":0,"input_tokens":4294967295,"output_tokens":5}}
],"version":1})";

TEST(ResumeE2e, RestoreLineAndExitCodes) {
  Workspace ws;
  write_text(ws.work() / "s.json", k_saved_session);

  auto alone = ws.run({"--resume", "s.json"});
  EXPECT_EQ(alone.exit_code.value_or(-1), 0);
  EXPECT_EQ(alone.stdout_data, "Restored session from s.json (4 messages).\n");

  auto missing = ws.run({"--resume", "gone.json", "/status"});
  EXPECT_EQ(missing.exit_code.value_or(-1), 1);
  EXPECT_EQ(missing.stdout_data, "");
  EXPECT_EQ(missing.stderr_data.rfind("failed to restore session: ", 0), 0u) << missing.stderr_data;

  // Reports before the refused command stay printed.
  auto refused = ws.run({"--resume", "s.json", "/version", "/model x"});
  EXPECT_EQ(refused.exit_code.value_or(-1), 2);
  EXPECT_EQ(refused.stdout_data.rfind("VELK\n", 0), 0u) << refused.stdout_data;
  EXPECT_EQ(refused.stderr_data, "unsupported resumed slash command\n");

  // Outside a repository git refuses the diff: a handler error, status 2.
  auto diff = ws.run({"--resume", "s.json", "/diff"}, {}, {{"GIT_CEILING_DIRECTORIES", ws.root().string()}});
  EXPECT_EQ(diff.exit_code.value_or(-1), 2);
  EXPECT_EQ(diff.stderr_data.rfind("git diff failed: ", 0), 0u) << diff.stderr_data;
}

TEST(ResumeE2e, StatusAndCostReportTheSavedUsage) {
  Workspace ws;
  write_text(ws.work() / "s.json", k_saved_session);
  // --model and --permission-mode do not reach resume mode; the environment does.
  auto result = ws.run({"--resume", "s.json", "/status", "/cost"}, {},
                       {{"VELK_PERMISSION_MODE", "read-only"}});
  ASSERT_EQ(result.exit_code.value_or(-1), 0) << result.stderr_data;
  const std::string expected_head =
      "Session\n"
      "  Model            restored-session\n"
      "  Permissions      read-only\n"
      "  Activity         4 messages · 2 turns\n"
      "  Tokens           est 0 · latest 4294967300 · total 4294967337\n"
      "\n"
      "Usage\n"
      "  Cumulative input 4294967305\n"
      "  Cumulative output 25\n"
      "  Cache create     3\n"
      "  Cache read       4\n"
      "\n"
      "Workspace\n"
      "  Folder           " +
      ws.work().string() + "\n";
  EXPECT_EQ(result.stdout_data.rfind(expected_head, 0), 0u) << result.stdout_data;
  EXPECT_NE(result.stdout_data.find("  Session file     s.json\n"), std::string::npos);
  EXPECT_NE(result.stdout_data.find("  Config files     loaded 0/5\n"), std::string::npos);
  EXPECT_NE(result.stdout_data.find("Cost\n"
                                    "  Input tokens     4294967305\n"
                                    "  Output tokens    25\n"
                                    "  Cache create     3\n"
                                    "  Cache read       4\n"
                                    "  Total tokens     4294967337\n"
                                    "\n"
                                    "Next\n"),
            std::string::npos)
      << result.stdout_data;
}

TEST(ResumeE2e, StatusShowsTheModeTheEnvironmentNames) {
  Workspace ws;
  write_text(ws.work() / "s.json", k_saved_session);
  // Resume mode runs no tool: a value it does not know is full access, not an error.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"workspace-write", "workspace-write"}, {" read-only ", "read-only"},
      {"prompt", "danger-full-access"},       {"read_only", "danger-full-access"},
      {"", "danger-full-access"}};
  for (const auto& [value, shown] : cases) {
    auto result = ws.run({"--resume", "s.json", "/status"}, {}, {{"VELK_PERMISSION_MODE", value}});
    EXPECT_EQ(result.exit_code.value_or(-1), 0) << value << ": " << result.stderr_data;
    EXPECT_NE(result.stdout_data.find("\n  Permissions      " + shown + "\n"), std::string::npos)
        << value << ": " << result.stdout_data;
  }
}

TEST(ResumeE2e, ClearCompactAndExportWriteOnlyWhatTheyShould) {
  Workspace ws;
  const fs::path session = ws.work() / "s.json";
  write_text(session, k_saved_session);

  auto hint = ws.run({"--resume", "s.json", "/clear"});
  EXPECT_EQ(hint.exit_code.value_or(-1), 0);
  EXPECT_EQ(hint.stdout_data, "clear: confirmation required; rerun with /clear --confirm\n");
  EXPECT_EQ(read_text(session), k_saved_session);

  // A taken derived name is never replaced.
  write_text(ws.work() / "add-a-login-page.txt", "keep me");
  auto exported = ws.run({"--resume", "s.json", "/export"});
  ASSERT_EQ(exported.exit_code.value_or(-1), 0) << exported.stderr_data;
  EXPECT_EQ(read_text(ws.work() / "add-a-login-page.txt"), "keep me");
  EXPECT_EQ(exported.stdout_data, "Export\n  Result           wrote transcript\n  File             " +
                                      (ws.work() / "add-a-login-page-2.txt").string() +
                                      "\n  Messages         4\n");
  EXPECT_EQ(read_text(ws.work() / "add-a-login-page-2.txt").rfind(
                "# Conversation Export\n\n## 1. user\nAdd a login page!\n\n## 2. assistant\n"
                "[tool_use id=t1 name=read_file] {}\n",
                0),
            0u);

  // Compaction with the threshold 0: everything but the last 4 goes; with
  // exactly 4 messages nothing is removed, and the file is still rewritten.
  auto compact = ws.run({"--resume", "s.json", "/compact"});
  EXPECT_EQ(compact.exit_code.value_or(-1), 0);
  EXPECT_EQ(compact.stdout_data,
            "Compact\n  Result           skipped\n  Reason           Session is already below the "
            "compaction threshold\n  Messages kept    4\n");
  EXPECT_NE(read_text(session), k_saved_session);
  EXPECT_EQ(nlohmann::json::parse(read_text(session)), nlohmann::json::parse(k_saved_session));

  auto cleared = ws.run({"--resume", "s.json", "/clear --confirm", "/status"});
  EXPECT_EQ(cleared.exit_code.value_or(-1), 0) << cleared.stderr_data;
  EXPECT_EQ(cleared.stdout_data.rfind("Cleared resumed session file s.json.\nSession\n", 0), 0u)
      << cleared.stdout_data;
  EXPECT_NE(cleared.stdout_data.find("  Activity         0 messages · 0 turns"), std::string::npos);
  EXPECT_EQ(nlohmann::json::parse(read_text(session)),
            nlohmann::json::parse(R"({"messages":[],"version":1})"));
}

// Another velk saves the session file while this one runs its resumed
// commands (here as /status asks git about the repository, and git's
// first run has another velk clear the session): the /compact or /clear --confirm after that writes
// nothing and fails with status 2; the file stays as the other velk wrote
// it, and nothing else is left beside it.
TEST(ResumeE2e, AWriteOverAnotherVelksSaveIsRefused) {
  for (const std::string command : {"/compact", "/clear --confirm"}) {
    SCOPED_TRACE(command);
    Workspace ws;
    const fs::path session = ws.work() / "s.json";
    write_text(session, k_saved_session);
    const fs::path theirs = ws.root() / "theirs.json";
    const fs::path tools = ws.root() / "tools";
    const char* path = std::getenv("PATH");
    // In a repository, /status asks git about it.
    velk::platform::ProcessOptions init;
    init.argv = {"git", "init", "-q", ws.work().string()};
    ASSERT_TRUE(
        velk::platform::run_process(init).value_or(velk::platform::ProcessResult{}).success());
    write_text(tools / "git",
               "#!/bin/sh\nif mkdir '" + (ws.root() / "once").string() +
                   "' 2>/dev/null; then\n  '" + VELK_BINARY +
                   "' --resume s.json '/clear --confirm' >/dev/null || exit 1\n  cp s.json '" +
                   theirs.string() + "'\nfi\nPATH='" + (path ? path : "/usr/bin:/bin") +
                   "' exec git \"$@\"\n");
    fs::permissions(tools / "git", fs::perms::owner_all);

    auto result = ws.run({"--resume", "s.json", "/status", command}, {},
                         {{"PATH", tools.string() + ":" + (path ? path : "/usr/bin:/bin")}});
    EXPECT_EQ(result.exit_code.value_or(-1), 2);
    EXPECT_EQ(result.stdout_data.rfind("Session\n", 0), 0u) << result.stdout_data;
    EXPECT_EQ(result.stderr_data,
              "s.json was changed by another process since it was read; nothing was written\n");
    ASSERT_TRUE(fs::exists(theirs));
    EXPECT_EQ(read_text(session), read_text(theirs));
    EXPECT_EQ(nlohmann::json::parse(read_text(session)),
              nlohmann::json::parse(R"({"messages":[],"version":1})"));
    std::vector<fs::path> left;
    for (const auto& entry : fs::directory_iterator(ws.work())) left.push_back(entry.path());
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<fs::path>{ws.work() / ".git", session}));
  }
}

TEST(ResumeE2e, HelpConfigAndMemoryAnswerFromTheWorkspace) {
  Workspace ws;
  write_text(ws.work() / "s.json", k_saved_session);
  write_text(ws.work() / "VELK.md", "\nsecond line\n");
  auto result = ws.run({"--resume", "s.json", "/help", "/config env", "/memory"});
  ASSERT_EQ(result.exit_code.value_or(-1), 0) << result.stderr_data;
  const std::string& out = result.stdout_data;
  EXPECT_EQ(out.rfind("Interactive REPL\n  Quick start          Ask a task in plain English", 0), 0u);
  EXPECT_NE(out.find("Merged section: env\n  <unset>\n"), std::string::npos) << out;
  EXPECT_NE(out.find("Memory\n  Working directory " + ws.work().string() +
                     "\n  Instruction files 1\nDiscovered files\n  1. " +
                     (ws.work() / "VELK.md").string() + "\n     lines=2 preview=<empty>\n"),
            std::string::npos)
      << out;
}

}  // namespace
