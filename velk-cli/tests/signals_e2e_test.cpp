// Signals sent to the built velk, and the processes it leaves behind (none):
// SIGTERM, SIGHUP and SIGINT in a turn, at start-up and between turns, hooks
// that hang, commands that leave their process group. Against the
// model-service double on 127.0.0.1, in a temporary home and workspace.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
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
#include "platform/tests/unprivileged.h"
#include "velk-cli/tests/support/clean_user.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using velk::testing::ModelDouble;
using velk::testing::read_text;
using velk::testing::ScriptedReply;
using velk::testing::tool_stream;
using velk::testing::write_text;

bool eventually(const std::function<bool()>& done, std::chrono::seconds limit = 30s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// Any process whose arguments hold `token` (a shell that runs it included).
bool running(const std::string& token) { return !velk::platform::processes_with_argument(token).empty(); }

// `sleep token` itself has started (not just the shell that will run it).
bool sleeping(const std::string& token) {
  for (pid_t pid : velk::platform::processes_with_argument(token)) {
    if (read_text("/proc/" + std::to_string(pid) + "/cmdline") ==
        "sleep" + std::string(1, '\0') + token + '\0')
      return true;
  }
  return false;
}

// Processes of process group `pgid` that are still alive.
std::vector<pid_t> live_members(pid_t pgid) {
  std::vector<pid_t> out;
  for (const auto& entry : velk::platform::list_processes()) {
    if (entry.pgid == pgid && entry.alive) out.push_back(entry.pid);
  }
  return out;
}

// The process group of the (first) process running with `token`.
pid_t group_of(const std::string& token) {
  const auto pids = velk::platform::processes_with_argument(token);
  for (const auto& entry : velk::platform::list_processes()) {
    if (!pids.empty() && entry.pid == pids.front()) return entry.pgid;
  }
  return 0;
}

// Requests of a sub-agent carry its system prompt; the conversation's do not.
bool from_subagent(const velk::testing::RecordedRequest& request) {
  return request.body.find("You are a background sub-agent") != std::string::npos;
}
bool from_conversation(const velk::testing::RecordedRequest& request) { return !from_subagent(request); }
// A sub-agent's first request, which holds no tool result yet. The one a
// sub-agent sends with the result of its ended command as velk exits may
// reach the double late on a busy machine, once the next case's replies
// are queued: it must not take the next sub-agent's.
bool subagent_starts(const velk::testing::RecordedRequest& request) {
  return from_subagent(request) && request.body.find("\"tool_result\"") == std::string::npos;
}

// velk started as a user would, with its pid known, its output in files and
// its standard input a pipe the test holds open.
class SignalsE2e : public ::testing::Test {
 protected:
  SignalsE2e() : SignalsE2e(fs::temp_directory_path()) {}
  // The run's folders inside `parent`.
  explicit SignalsE2e(const fs::path& parent) : root_(parent) {
    fs::create_directories(work());
    fs::create_directories(root_.path() / "home");
  }
  ~SignalsE2e() override {
    if (pid_ > 0 && !exited_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (stdin_ >= 0) ::close(stdin_);
  }

  fs::path work() const { return root_.path() / "work"; }
  fs::path config() const { return root_.path() / "config"; }
  std::string out() const { return read_text(root_.path() / "out.txt"); }
  std::string err() const { return read_text(root_.path() / "err.txt"); }

  // `launcher`: the words of a program that runs velk (`timeout 120`).
  void start(const std::vector<std::string>& args, std::vector<std::string> environment = {},
             const std::vector<std::string>& launcher = {}) {
    std::vector<std::string> words = {"/usr/bin/env"};
    for (const std::string& name : velk::testing::k_velk_cleared_variables) words.insert(words.end(), {"-u", name});
    words.insert(words.end(), {"HOME=" + (root_.path() / "home").string(), "VELK_CONFIG_HOME=" + config().string(),
                               "ANTHROPIC_BASE_URL=" + server_.base_url(), "ANTHROPIC_API_KEY=test-key"});
    words.insert(words.end(), environment.begin(), environment.end());
    words.insert(words.end(), launcher.begin(), launcher.end());
    words.push_back(VELK_BINARY);
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    int pipe_fds[2];
    ASSERT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[0], 0);
    posix_spawn_file_actions_addopen(&actions, 1, (root_.path() / "out.txt").c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, (root_.path() / "err.txt").c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addchdir_np(&actions, work().c_str());
    ASSERT_EQ(::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipe_fds[0]);
    stdin_ = pipe_fds[1];
  }

  // Afresh for the next run once velk has ended: an empty workspace and
  // its standard input closed.
  void afresh() {
    fs::remove_all(work());
    fs::create_directories(work());
    pid_ = -1;
    exited_ = false;
    ::close(stdin_);
    stdin_ = -1;
  }

  void type(const std::string& line) {
    const std::string text = line + "\n";
    ASSERT_EQ(::write(stdin_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }

  // velk's wait status, once it has ended (it is killed after a minute).
  int wait_for_exit() {
    int status = 0;
    const auto until = std::chrono::steady_clock::now() + 60s;
    while (::waitpid(pid_, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > until) {
        ADD_FAILURE() << "velk did not end:\n" << err();
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
        break;
      }
      std::this_thread::sleep_for(20ms);
    }
    exited_ = true;
    return status;
  }

  json only_session() const {
    std::vector<fs::path> files;
    for (const auto& entry : fs::directory_iterator(work() / ".velk" / "sessions")) files.push_back(entry.path());
    EXPECT_EQ(files.size(), 1u);
    return files.empty() ? json() : json::parse(read_text(files[0]));
  }

  json only_manifest() const {
    std::vector<fs::path> manifests;
    for (const auto& entry : fs::directory_iterator(work() / ".velk-agents")) {
      if (entry.path().extension() == ".json") manifests.push_back(entry.path());
    }
    EXPECT_EQ(manifests.size(), 1u);
    return manifests.empty() ? json() : json::parse(read_text(manifests[0]));
  }

  // Tokens unique to this test, to find its processes by their arguments;
  // all of one length, so none is part of another.
  std::string token(int n) const {
    return "3700." + std::to_string(::getpid()) + (n < 10 ? "0" : "") + std::to_string(n);
  }

  velk::platform::TempDir root_;
  ModelDouble server_;
  pid_t pid_ = -1;
  bool exited_ = false;
  int stdin_ = -1;
};

// One SIGINT that a program sends to the process group of velk run under
// `timeout` in a session of its own (a CI runner cancelling a job, a
// supervisor) reaches velk more than once: from the sender, and relayed by
// `timeout` to velk (and, without --foreground, to the group again). It
// counts once: the command is asked to stop and waited for to the end of
// its clean-up, and the turn goes on.
TEST_F(SignalsE2e, OneSigintToTheGroupUnderTimeoutCountsOnce) {
  const std::vector<std::vector<std::string>> launchers = {
      {"setsid", "--wait", "timeout", "120"},
      {"setsid", "--wait", "timeout", "--foreground", "120"},
  };
  int n = 20;
  for (const auto& launcher : launchers) {
    SCOPED_TRACE(launcher[2] + " " + launcher[3]);
    const std::string sleeper = token(n++);
    server_.push(ScriptedReply::sse(tool_stream(
        {{"toolu_1", "bash",
          {{"command", "trap 'sleep 1; echo cleaned > CLEANED; exit 130' INT; echo partial-output; sleep " +
                           sleeper + " & wait"}}}})));
    server_.push(ScriptedReply::sse(velk::testing::text_stream({"Stopped."})));
    const std::size_t before = server_.request_count();
    start({"--model", "sonnet", "-p", "run it"}, {}, launcher);
    ASSERT_TRUE(eventually([&] { return sleeping(sleeper); })) << err();
    const pid_t group = ::getpgid(pid_);
    ASSERT_EQ(group, pid_);

    ::kill(-group, SIGINT);
    const int status = wait_for_exit();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << err();
    EXPECT_EQ(read_text(work() / "CLEANED"), "cleaned\n");
    const std::string said = err();
    const std::string acknowledged =
        "Interrupted: asked `bash` to stop and waiting for it; press Ctrl-C again to end it and "
        "quit.";
    EXPECT_NE(said.find(acknowledged), std::string::npos) << said;
    EXPECT_EQ(said.find(acknowledged), said.rfind(acknowledged)) << said;
    EXPECT_EQ(said.find("Quitting."), std::string::npos) << said;
    EXPECT_NE(out().find("Stopped."), std::string::npos) << out();
    ASSERT_EQ(server_.request_count(), before + 2);
    EXPECT_NE(server_.requests()[before + 1].body.find(
                  "interrupted by Ctrl-C before `bash` had finished; its result:"),
              std::string::npos);
    EXPECT_FALSE(running(sleeper));

    afresh();
  }
}

// SIGTERM or SIGHUP while a tool's command runs and a sub-agent works: the
// turn is saved as a failed turn is, the sub-agent is recorded as failed,
// no process either started is left (the command's group, what left it,
// the sub-agent's command), and velk dies of the signal.
TEST_F(SignalsE2e, TerminationInATurnSavesItAndLeavesNoProcess) {
  for (int sig : {SIGTERM, SIGHUP}) {
    SCOPED_TRACE(sig);
    const std::string command = "(setsid sleep " + token(1) + " >/dev/null 2>&1 &); setsid sleep " + token(2) +
                                " & sleep " + token(3);
    server_.push_for(from_conversation,
                     ScriptedReply::sse(tool_stream({{"toolu_1", "Agent",
                                                      {{"description", "Slow job"},
                                                       {"prompt", "Take your time"},
                                                       {"model", "sonnet"}}},
                                                     {"toolu_2", "bash", {{"command", command}}}})));
    server_.push_for(subagent_starts,
                     ScriptedReply::sse(tool_stream({{"toolu_9", "bash", {{"command", "sleep " + token(4)}}}})));
    start({"--model", "sonnet", "-p", "run it"});
    ASSERT_TRUE(eventually([&] {
      return sleeping(token(1)) && sleeping(token(2)) && sleeping(token(3)) && sleeping(token(4));
    })) << err();
    const pid_t command_group = group_of(token(3));
    ASSERT_GT(command_group, 0);

    ::kill(pid_, sig);
    const int status = wait_for_exit();
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig) << status << "\n" << err();
    for (int n = 1; n <= 4; ++n) EXPECT_FALSE(running(token(n))) << n;
    EXPECT_TRUE(live_members(command_group).empty());

    const json session = only_session();
    // The prompt, the call of both tools and their results.
    ASSERT_EQ(session["messages"].size(), 4u) << session.dump();
    EXPECT_EQ(session["messages"][0]["blocks"][0]["text"], "run it");
    EXPECT_EQ(session["messages"][1]["blocks"][1]["name"], "bash");
    EXPECT_EQ(session["messages"][3]["blocks"][0]["tool_name"], "bash");
    const json manifest = only_manifest();
    EXPECT_EQ(manifest["status"], "failed");
    EXPECT_EQ(manifest["error"], "velk exited before the sub-agent finished");

    afresh();
  }
}

// SIGTERM or SIGHUP in a turn: velk ends the command that runs, and the
// turn's next call does not start. The ended command is no finished run:
// its box, and the result saved for the model, say that velk ended it; the
// call that never started says that velk quit before running it.
TEST_F(SignalsE2e, CommandsVelkEndsAsItQuitsAreShownAsEndedByIt) {
  for (int sig : {SIGTERM, SIGHUP}) {
    SCOPED_TRACE(sig);
    server_.push(ScriptedReply::sse(
        tool_stream({{"toolu_1", "bash", {{"command", "echo first; sleep " + token(18)}}},
                     {"toolu_2", "bash", {{"command", "touch second-ran; sleep " + token(19)}}}})));
    start({"--model", "sonnet", "-p", "run them"});
    ASSERT_TRUE(eventually([&] { return sleeping(token(18)); })) << err();

    ::kill(pid_, sig);
    const int status = wait_for_exit();
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig) << status << "\n" << err();
    EXPECT_FALSE(fs::exists(work() / "second-ran"));
    EXPECT_FALSE(running(token(19)));

    const std::string note = "ended by velk as it quit, before `bash` had finished";
    const std::string box = "\x1b[1;31m\u2717\x1b[0m \x1b[38;5;245mbash\x1b[0m exit_code:143\n\x1b[38;5;203m" +
                            note + "\x1b[0m\n";
    const std::string not_run = "velk quit before running `bash`";
    const std::string not_run_box =
        "\x1b[1;31m\u2717\x1b[0m \x1b[38;5;245mbash\x1b[0m\n\x1b[38;5;203m" + not_run + "\x1b[0m\n";
    const std::string shown = out();
    const auto first = shown.find(box + "\nfirst\n");
    ASSERT_NE(first, std::string::npos) << shown;
    EXPECT_NE(shown.find(not_run_box, first + box.size()), std::string::npos) << shown;
    EXPECT_EQ(shown.find("\u2713"), std::string::npos) << shown;

    const json session = only_session();
    ASSERT_EQ(session["messages"].size(), 4u) << session.dump();
    const json& ended = session["messages"][2]["blocks"][0];
    EXPECT_EQ(ended["is_error"], true) << ended.dump();
    const std::string told = note + "; its result:\n";
    const std::string output = ended["output"];
    ASSERT_EQ(output.rfind(told, 0), 0u) << output;
    EXPECT_EQ(json::parse(output.substr(told.size()))["interrupted"], true) << output;
    const json& never = session["messages"][3]["blocks"][0];
    EXPECT_EQ(never["is_error"], true) << never.dump();
    EXPECT_EQ(never["output"], not_run) << never.dump();

    afresh();
  }
}

// Once velk begins to quit, no hook and no tool starts, however it came to
// quit: a second Ctrl-C while a command that ignores the first still runs,
// or SIGTERM while a PreToolUse hook runs. Each call that did not run is
// told so, in the session too, and no model request follows.
TEST_F(SignalsE2e, NothingStartsOnceVelkBeginsToQuit) {
  const std::string later_hook = "echo \"$HOOK_EVENT\" >> hooks-ran.txt";
  struct Case {
    std::string name;
    std::vector<std::string> pre_hooks;
    std::vector<std::string> post_hooks;
    std::string first_command;
    std::string waits_for;
    bool ctrl_c;
    std::string first_result;  // how the first call's saved result begins
  };
  const std::vector<Case> cases = {
      {"two Ctrl-Cs", {}, {later_hook}, "trap '' INT; echo one; sleep " + token(30), token(30), true,
       "ended by velk as it quit, before `bash` had finished; its result:\n"},
      {"SIGTERM in a hook", {"sleep " + token(31), later_hook}, {later_hook}, "touch first-ran", token(31), false,
       "velk quit before running `bash`\n\nHook feedback:\nPreToolUse hook `sleep " + token(31) +
           "` was ended by velk as it quit"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_text(config() / "settings.json",
               json{{"hooks", {{"PreToolUse", c.pre_hooks}, {"PostToolUse", c.post_hooks}}}}.dump());
    const std::size_t before = server_.request_count();
    server_.push(ScriptedReply::sse(tool_stream({{"toolu_1", "bash", {{"command", c.first_command}}},
                                                 {"toolu_2", "bash", {{"command", "touch second-ran"}}},
                                                 {"toolu_3", "write_file",
                                                  {{"path", "written.txt"}, {"content", "x"}}}})));
    start({"--model", "sonnet", "-p", "run them"});
    ASSERT_TRUE(eventually([&] { return sleeping(c.waits_for); })) << err();
    int quit_by = SIGTERM;
    if (c.ctrl_c) {
      quit_by = SIGINT;
      ::kill(pid_, SIGINT);
      ASSERT_TRUE(eventually([&] { return err().find("Interrupted: asked `bash` to stop") != std::string::npos; }))
          << err();
      // A second interrupt a program means comes after the window in which
      // it would be taken for a copy of the first.
      std::this_thread::sleep_for(velk::platform::k_relay_window + 200ms);
    }
    ::kill(pid_, quit_by);
    const int status = wait_for_exit();
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == quit_by) << status << "\n" << err();
    for (const char* file : {"first-ran", "second-ran", "written.txt", "hooks-ran.txt"})
      EXPECT_FALSE(fs::exists(work() / file)) << file;
    EXPECT_FALSE(running(c.waits_for));
    EXPECT_EQ(server_.request_count(), before + 1);

    const json session = only_session();
    ASSERT_EQ(session["messages"].size(), 5u) << session.dump();
    const std::string first = session["messages"][2]["blocks"][0]["output"];
    EXPECT_EQ(first.rfind(c.first_result, 0), 0u) << first;
    const std::vector<std::string> names = {"bash", "write_file"};
    for (std::size_t i = 3; i < 5; ++i) {
      const json& result = session["messages"][i]["blocks"][0];
      EXPECT_EQ(result["is_error"], true) << result.dump();
      EXPECT_EQ(result["output"], "velk quit before running `" + names[i - 3] + "`") << result.dump();
    }

    afresh();
  }
}

// Any of the three signals between two turns of the REPL, while a
// sub-agent works: it is recorded as failed and its command ended.
TEST_F(SignalsE2e, SignalsBetweenTurnsRecordTheSubagentAndEndItsCommand) {
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(sig);
    server_.push_for(from_conversation,
                     ScriptedReply::sse(tool_stream({{"toolu_1", "Agent",
                                                      {{"description", "Slow job"},
                                                       {"prompt", "Take your time"},
                                                       {"model", "sonnet"}}}})));
    server_.push_for(from_conversation, ScriptedReply::sse(velk::testing::text_stream({"Launched."})));
    server_.push_for(subagent_starts,
                     ScriptedReply::sse(tool_stream({{"toolu_9", "bash", {{"command", "sleep " + token(5)}}}})));
    start({"--model", "sonnet"});
    type("delegate it");
    ASSERT_TRUE(eventually([&] { return out().find("Launched.") != std::string::npos && sleeping(token(5)); }))
        << out() << err();
    // The turn has been saved; the REPL waits for the next line.
    ASSERT_TRUE(eventually([&] { return only_session()["messages"].size() == 4u; }));

    ::kill(pid_, sig);
    const int status = wait_for_exit();
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig) << status << "\n" << err();
    EXPECT_FALSE(running(token(5)));
    const json manifest = only_manifest();
    EXPECT_EQ(manifest["status"], "failed");
    EXPECT_TRUE(
        read_text(manifest["outputFile"].get<std::string>())
            .ends_with("\n## Result\n\n- status: failed\n\n### Error\n\nvelk exited before the "
                       "sub-agent finished\n"));
    EXPECT_EQ(only_session()["messages"].size(), 4u);

    afresh();
  }
}

// Ctrl-C at the wait for sub-agents quits as any way of quitting does:
// from the key on nothing starts anywhere, in the sub-agent either: no
// hook, no model request, no command. A background command that ignores
// SIGTERM holds velk's end for a second, time enough for any that would.
TEST_F(SignalsE2e, NothingStartsOnceCtrlCStopsTheWaitForSubagents) {
  write_text(config() / "settings.json",
             json{{"hooks", {{"PreToolUse", {"echo pre >> hooks.txt"}}, {"PostToolUse", {"echo post >> hooks.txt"}}}}}
                 .dump());
  server_.push_for(from_conversation,
                   ScriptedReply::sse(tool_stream(
                       {{"toolu_1", "bash", {{"command", "trap '' TERM; sleep " + token(40)}, {"run_in_background", true}}},
                        {"toolu_2", "Agent",
                         {{"description", "Slow job"}, {"prompt", "Take your time"}, {"model", "sonnet"}}}})));
  server_.push_for(from_conversation, ScriptedReply::sse(velk::testing::text_stream({"Launched."})));
  // The sub-agent's first command runs until velk ends it; each later reply
  // asks for one more.
  const std::string marks = "echo ran >> commands.txt";
  server_.push_for(from_subagent,
                   ScriptedReply::sse(tool_stream({{"toolu_9", "bash", {{"command", marks + "; sleep " + token(41)}}}})));
  for (int i = 10; i < 30; ++i) {
    server_.push_for(from_subagent,
                     ScriptedReply::sse(tool_stream({{"toolu_" + std::to_string(i), "bash", {{"command", marks}}}})));
  }
  start({"--model", "sonnet", "-p", "delegate it"});
  ASSERT_TRUE(eventually([&] {
    return err().find("Waiting for 1 sub-agent") != std::string::npos && sleeping(token(41)) && sleeping(token(40));
  })) << err();
  // Nothing runs but the two commands now.
  const std::string hooks = read_text(work() / "hooks.txt");
  const std::string commands = read_text(work() / "commands.txt");
  const std::size_t requests = server_.request_count();

  ::kill(pid_, SIGINT);
  const int status = wait_for_exit();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 130) << status << "\n" << err();
  EXPECT_NE(err().find("Stopped waiting: 1 sub-agent recorded as failed.\n"), std::string::npos) << err();
  EXPECT_EQ(read_text(work() / "hooks.txt"), hooks);
  EXPECT_EQ(read_text(work() / "commands.txt"), commands);
  EXPECT_EQ(server_.request_count(), requests);
  EXPECT_EQ(only_manifest()["error"], "velk exited before the sub-agent finished");
  EXPECT_FALSE(running(token(40)));
  EXPECT_FALSE(running(token(41)));
}

// Ctrl-C while velk still starts, running git for the system prompt's
// snapshot (each git in a process group of its own): no git is left.
TEST_F(SignalsE2e, CtrlCAtStartUpLeavesNoGitRunning) {
  fs::create_directories(work() / ".git");  // git is only asked inside a repository
  const fs::path bin = root_.path() / "bin";
  write_text(bin / "git", "#!/bin/sh\nsleep " + token(6) + "\n");
  ::chmod((bin / "git").c_str(), 0755);
  start({"--model", "sonnet", "-p", "hello"}, {"PATH=" + bin.string() + ":" + std::getenv("PATH")});
  ASSERT_TRUE(eventually([&] { return sleeping(token(6)); })) << err();
  ::kill(pid_, SIGINT);
  const int status = wait_for_exit();
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGINT) << status << "\n" << err();
  EXPECT_TRUE(eventually([&] { return !running(token(6)); }, 10s));
}

// A tool's commands never outlive velk: the command that ran past its
// time-out with what left its group, and one run in the background, which
// ends when velk does.
TEST_F(SignalsE2e, CommandsATurnStartedEndWithTheirTimeOutOrWithVelk) {
  const std::string timed = "(setsid sleep " + token(7) + " >/dev/null 2>&1 &); setsid sleep " + token(8) +
                            " & sleep " + token(9);
  server_.push(ScriptedReply::sse(tool_stream(
      {{"toolu_1", "bash", {{"command", timed}, {"timeout", 1500}}},
       {"toolu_2", "bash", {{"command", "setsid sleep " + token(10)}, {"run_in_background", true}}}})));
  server_.push(ScriptedReply::sse(velk::testing::text_stream({"Done."})));
  start({"--model", "sonnet", "-p", "run them"});
  const int status = wait_for_exit();
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << err();
  ASSERT_EQ(server_.request_count(), 2u);
  EXPECT_NE(server_.requests()[1].body.find("Command exceeded timeout of 1500 ms"), std::string::npos);
  for (int n = 7; n <= 10; ++n) EXPECT_FALSE(running(token(n))) << n;
}

// A command that leaves a child in the background holding its output
// answers once it is done, and the child runs on (what it writes later is
// read and dropped) until velk exits: for the shell and REPL tools alike.
TEST_F(SignalsE2e, ABackgroundChildOfACommandRunsOnUntilVelkExits) {
  auto leaves_child = [&](const std::string& name, int n) {
    return "(sleep 0.5; echo late; echo late >&2; touch " + name + ".mark) & sleep " + token(n) +
           " & echo started-" + name;
  };
  server_.push(ScriptedReply::sse(tool_stream(
      {{"toolu_1", "bash", {{"command", leaves_child("bash", 13)}}},
       {"toolu_2", "REPL", {{"language", "sh"}, {"code", leaves_child("repl", 14)}}}})));
  const std::string wait_for_marks =
      "for i in $(seq 300); do [ -e bash.mark ] && [ -e repl.mark ] && break; sleep 0.1; done; ls "
      "*.mark";
  server_.push(
      ScriptedReply::sse(tool_stream({{"toolu_3", "bash", {{"command", wait_for_marks}}}})));
  server_.push(ScriptedReply::sse(velk::testing::text_stream({"Done."})));
  start({"--model", "sonnet", "--output-format", "json", "-p", "start them"});
  const int status = wait_for_exit();
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << err();
  const json answer = json::parse(out());
  ASSERT_EQ(answer["tool_results"].size(), 3u) << answer.dump();
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(answer["tool_results"][i]["is_error"], false) << answer.dump();
    const std::string output = answer["tool_results"][i]["output"];
    EXPECT_NE(output.find("started-"), std::string::npos) << output;
    EXPECT_EQ(output.find("late"), std::string::npos) << output;
  }
  EXPECT_NE(answer["tool_results"][2]["output"].get<std::string>().find("bash.mark\\nrepl.mark\\n"),
            std::string::npos)
      << answer.dump();
  for (int n = 13; n <= 14; ++n) EXPECT_FALSE(running(token(n))) << n;
}

// A hook that hangs is ended at its time-out (shortened here), with a
// warning, and the tool runs.
TEST_F(SignalsE2e, AHangingHookIsEndedAndTheToolRuns) {
  write_text(
      config() / "settings.json",
      json{{"hooks", {{"PreToolUse", {"setsid sleep " + token(11) + " & sleep " + token(12)}}}}}
          .dump());
  server_.push(ScriptedReply::sse(tool_stream({{"toolu_1", "bash", {{"command", "echo tool-ran"}}}})));
  server_.push(ScriptedReply::sse(velk::testing::text_stream({"Done."})));
  start({"--model", "sonnet", "-p", "run it"}, {"VELK_TEST_HOOK_TIMEOUT_MS=1000"});
  const int status = wait_for_exit();
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << err();
  ASSERT_EQ(server_.request_count(), 2u);
  const std::string second = server_.requests()[1].body;
  EXPECT_NE(second.find("tool-ran"), std::string::npos) << second;
  EXPECT_NE(second.find("exceeded its time-out of 1000 ms; allowing tool execution to continue"),
            std::string::npos)
      << second;
  EXPECT_FALSE(running(token(11)));
  EXPECT_FALSE(running(token(12)));
}

// Ctrl-C during a PreToolUse hook: the tool does not run, whatever the
// hook would have decided, and its result says so; the turn goes on.
// During a PostToolUse hook: the tool's result stays and says the hook was
// interrupted. Either way the hooks after the stopped one do not run.
TEST_F(SignalsE2e, CtrlCDuringAHookStopsTheToolBeforeItRunsAndKeepsItsResultAfter) {
  auto stops_at = [&](const std::string& word, const std::string& then) {
    return "case \"$HOOK_TOOL_INPUT\" in *" + word + "*) " + then + ";; esac";
  };
  const std::string later = "echo $HOOK_EVENT >> later-hooks.txt";
  write_text(
      config() / "settings.json",
      json{{"hooks",
            {{"PreToolUse", {stops_at("pre-stop", "sleep " + token(15) + "; exit 2"), later}},
             {"PostToolUse", {stops_at("post-stop", "sleep " + token(16)), later}}}}}
          .dump());
  server_.push(ScriptedReply::sse(
      tool_stream({{"toolu_1", "bash", {{"command", "touch ran # pre-stop"}}},
                   {"toolu_2", "bash", {{"command", "echo tool-output # post-stop"}}}})));
  server_.push(ScriptedReply::sse(velk::testing::text_stream({"Stopped."})));
  start({"--model", "sonnet", "--output-format", "json", "-p", "run them"});
  ASSERT_TRUE(eventually([&] { return sleeping(token(15)); })) << err();
  ::kill(pid_, SIGINT);
  const auto first = std::chrono::steady_clock::now();
  ASSERT_TRUE(eventually([&] { return sleeping(token(16)); })) << err();
  // A second interrupt a program means comes after the window in which it
  // would be taken for a copy of the first.
  std::this_thread::sleep_until(first + velk::platform::k_relay_window + 200ms);
  ::kill(pid_, SIGINT);
  const int status = wait_for_exit();
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << err();
  const json answer = json::parse(out());
  EXPECT_EQ(answer["message"], "Stopped.");
  ASSERT_EQ(answer["tool_results"].size(), 2u) << answer.dump();
  EXPECT_EQ(answer["tool_results"][0]["is_error"], true);
  EXPECT_EQ(answer["tool_results"][0]["output"],
            "PreToolUse hook interrupted by Ctrl-C; `bash` did not run");
  EXPECT_FALSE(fs::exists(work() / "ran"));
  EXPECT_EQ(answer["tool_results"][1]["is_error"], false);
  const std::string kept = answer["tool_results"][1]["output"];
  EXPECT_NE(kept.find("tool-output"), std::string::npos) << kept;
  EXPECT_TRUE(kept.ends_with(
      "\n\nHook feedback:\nPostToolUse hook interrupted by Ctrl-C after `bash` had finished"))
      << kept;
  // Only the second call's PreToolUse hooks ran to their end.
  EXPECT_EQ(read_text(work() / "later-hooks.txt"), "PreToolUse\n");
  const std::string said = err();
  for (const std::string hook : {"PreToolUse", "PostToolUse"}) {
    EXPECT_NE(said.find("Interrupted: asked the " + hook +
                        " hook of `bash` to stop and waiting for it; press Ctrl-C again to end it "
                        "and quit."),
              std::string::npos)
        << said;
  }
  EXPECT_FALSE(running(token(15)));
  EXPECT_FALSE(running(token(16)));
}

// A command that ignores Ctrl-C and then exits by itself is shown as a
// finished run with its own status, saying that it finished after the
// Ctrl-C; the model learns the same, with the whole result.
TEST_F(SignalsE2e, ACommandThatOutlastsCtrlCIsShownAsFinishedWithItsStatus) {
  auto waits_for = [](const std::string& n, const std::string& then) {
    return json{{"command", "trap '' INT; touch started" + n + "; until [ -e go" + n +
                                 " ]; do sleep 0.05; done; echo ran-to-the-end" + n + then}};
  };
  server_.push(ScriptedReply::sse(tool_stream(
      {{"toolu_1", "bash", waits_for("1", "")}, {"toolu_2", "bash", waits_for("2", "; exit 3")}})));
  server_.push(ScriptedReply::sse(velk::testing::text_stream({"Both ran."})));
  start({"--model", "sonnet", "-p", "run them"});
  const std::string acknowledged = "Interrupted: asked `bash` to stop and waiting for it";
  for (std::size_t n = 1; n <= 2; ++n) {
    const std::string id = std::to_string(n);
    ASSERT_TRUE(eventually([&] { return fs::exists(work() / ("started" + id)); })) << err();
    // A second interrupt a program means comes after the window in which
    // it would be taken for a copy of the first.
    if (n == 2) std::this_thread::sleep_for(velk::platform::k_relay_window + 200ms);
    ::kill(pid_, SIGINT);
    ASSERT_TRUE(eventually([&] {
      const std::string said = err();
      std::size_t times = 0;
      for (auto at = said.find(acknowledged); at != std::string::npos; at = said.find(acknowledged, at + 1))
        ++times;
      return times == n;
    })) << err();
    write_text(work() / ("go" + id), "");
  }
  const int status = wait_for_exit();
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << err();

  const std::string shown = out();
  const std::string ok = "\x1b[1;32m\u2713\x1b[0m \x1b[38;5;245mbash\x1b[0m";
  EXPECT_NE(shown.find(ok + "\n\x1b[38;5;245m`bash` finished after the Ctrl-C, with status 0\x1b[0m\n\n"
                             "ran-to-the-end1\n"),
            std::string::npos)
      << shown;
  EXPECT_NE(shown.find(ok + " exit_code:3\n\x1b[38;5;245m`bash` finished after the Ctrl-C, with status "
                             "3\x1b[0m\n\nran-to-the-end2\n"),
            std::string::npos)
      << shown;
  EXPECT_EQ(shown.find("interrupted by Ctrl-C"), std::string::npos) << shown;
  EXPECT_EQ(shown.find("\u2717"), std::string::npos) << shown;

  ASSERT_EQ(server_.request_count(), 2u);
  const json sent = json::parse(server_.requests()[1].body);
  std::vector<std::string> texts;
  for (const json& message : sent["messages"]) {
    for (const json& block : message["content"]) {
      if (block["type"] != "tool_result") continue;
      EXPECT_EQ(block["is_error"], true) << block.dump();
      texts.push_back(block["content"][0]["text"]);
    }
  }
  ASSERT_EQ(texts.size(), 2u);
  for (std::size_t n = 1; n <= 2; ++n) {
    const std::string told = "`bash` finished after the Ctrl-C, with status " +
                             std::string(n == 1 ? "0" : "3") + "; its result:\n";
    const std::string& text = texts[n - 1];
    ASSERT_EQ(text.rfind(told, 0), 0u) << text;
    EXPECT_EQ(json::parse(text.substr(told.size()))["stdout"], "ran-to-the-end" + std::to_string(n) + "\n");
  }
}

// In text output a Ctrl-C during a PreToolUse hook shows the tool as not
// run, in its failure line, as the model is told.
TEST_F(SignalsE2e, CtrlCDuringAPreToolUseHookShowsThatTheToolDidNotRun) {
  write_text(config() / "settings.json", json{{"hooks", {{"PreToolUse", {"sleep " + token(17)}}}}}.dump());
  server_.push(ScriptedReply::sse(tool_stream({{"toolu_1", "bash", {{"command", "touch ran"}}}})));
  server_.push(ScriptedReply::sse(velk::testing::text_stream({"Stopped."})));
  start({"--model", "sonnet", "-p", "run it"});
  ASSERT_TRUE(eventually([&] { return sleeping(token(17)); })) << err();
  ::kill(pid_, SIGINT);
  const int status = wait_for_exit();
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << err();
  EXPECT_FALSE(fs::exists(work() / "ran"));
  const std::string shown = out();
  const std::string line = "\x1b[1;31m\u2717\x1b[0m \x1b[38;5;245mbash\x1b[0m\n\x1b[38;5;203mPreToolUse hook "
                           "interrupted by Ctrl-C; `bash` did not run\x1b[0m\n";
  const auto at = shown.find(line);
  ASSERT_NE(at, std::string::npos) << shown;
  EXPECT_EQ(shown.find(line, at + 1), std::string::npos) << shown;
  // After the call's box, before the answer.
  EXPECT_LT(shown.find("\x1b[1;36mbash"), at) << shown;
  EXPECT_GT(shown.find("Stopped."), at) << shown;
  EXPECT_FALSE(running(token(17)));
}

// A command leaves a chain of processes started with no environment, one
// generation below the other (`setsid env -i sh …`): velk, quitting on
// SIGTERM or leaving the REPL, ends all of them, and a deep chain takes it
// no longer than a chain of one. Such a process cannot be told from one
// that is in the middle of an exec but by waiting a moment, and that wait
// is had once for the whole chain, not once a generation.
TEST_F(SignalsE2e, AChainOfProcessesWithoutEnvironmentEndsWithVelkAtOnce) {
  const fs::path chain = root_.path() / "chain.sh";
  write_text(chain,
             "n=$1\n"
             "if [ \"$n\" -gt 1 ]; then setsid env -i /bin/sh \"$0\" $((n - 1)) \"$2\" & fi\n"
             "sleep \"$2\"\n");
  auto generations_running = [&](const std::string& tag) {
    std::size_t sleeps = 0;
    for (pid_t pid : velk::platform::processes_with_argument(tag)) {
      if (read_text("/proc/" + std::to_string(pid) + "/cmdline").rfind("sleep", 0) == 0) ++sleeps;
    }
    return sleeps;
  };
  // How long velk takes to end once it gets SIGTERM, the chain of `depth`
  // left behind by the turn's running command; nothing of it may be left.
  int n = 40;
  auto exit_time = [&](int depth) {
    const std::string tag = token(n++);
    server_.push(ScriptedReply::sse(tool_stream(
        {{"toolu_1", "bash",
          {{"command", "setsid env -i /bin/sh " + chain.string() + " " + std::to_string(depth) + " " + tag +
                           " >/dev/null 2>&1 & sleep " + tag}}}})));
    start({"--model", "sonnet", "-p", "run it"});
    EXPECT_TRUE(eventually([&] { return generations_running(tag) == static_cast<std::size_t>(depth) + 1; }))
        << err();
    const auto sent = std::chrono::steady_clock::now();
    ::kill(pid_, SIGTERM);
    const int status = wait_for_exit();
    const auto took = std::chrono::steady_clock::now() - sent;
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status << "\n" << err();
    EXPECT_TRUE(velk::platform::processes_with_argument(tag).empty()) << "depth " << depth;
    afresh();
    return std::chrono::duration_cast<std::chrono::milliseconds>(took);
  };
  // The fastest of two runs each, so that a moment of load on the machine
  // does not count.
  auto fastest = [&](int depth) { return std::min(exit_time(depth), exit_time(depth)); };
  const auto one = fastest(1);
  const auto four = fastest(4);
  const auto sixteen = fastest(16);
  RecordProperty("exit_ms_depth_1", static_cast<int>(one.count()));
  RecordProperty("exit_ms_depth_4", static_cast<int>(four.count()));
  RecordProperty("exit_ms_depth_16", static_cast<int>(sixteen.count()));
  // A wait a generation would add 250 ms for each one past the first.
  EXPECT_LT(four, one + 500ms) << one.count() << " ms at depth 1";
  EXPECT_LT(sixteen, one + 1500ms) << one.count() << " ms at depth 1";
  // Deeper still, nothing is left either.
  exit_time(24);

  // Leaving the REPL with `/exit`, a chain of 20 in the background.
  const std::string tag = token(n++);
  server_.push(ScriptedReply::sse(tool_stream(
      {{"toolu_1", "bash",
        {{"command", "setsid env -i /bin/sh " + chain.string() + " 20 " + tag + " >/dev/null 2>&1 &"}}}})));
  server_.push(ScriptedReply::sse(velk::testing::text_stream({"Started."})));
  start({"--model", "sonnet"});
  type("start it");
  ASSERT_TRUE(eventually([&] { return generations_running(tag) == 20; })) << err();
  ASSERT_TRUE(eventually([&] { return out().find("Started.") != std::string::npos; })) << err();
  type("/exit");
  const int status = wait_for_exit();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << err();
  EXPECT_TRUE(velk::platform::processes_with_argument(tag).empty());
}

// velk run as a user no other process runs as, whose files are its own:
// a limit on processes binds that user alone.
class SignalsE2eAsUser : public SignalsE2e {
 protected:
  SignalsE2eAsUser()
      : SignalsE2e(velk::platform::unprivileged_temp_parent().value_or(fs::temp_directory_path())) {}

  // The words that run velk as that user under a limit of `tasks`
  // processes and threads; empty (with the reason in `why`) where that
  // cannot be arranged.
  std::vector<std::string> limited_to(int tasks, std::string& why) {
    if (!velk::platform::running_as_root()) {
      why = "a limit on processes binds for a user of its own, which only root can run as";
      return {};
    }
    if (::access("/usr/bin/setpriv", X_OK) != 0 || ::access("/usr/bin/prlimit", X_OK) != 0) {
      why = "setpriv and prlimit are needed to run velk as a user of its own under a limit";
      return {};
    }
    if (!velk::platform::unprivileged_temp_parent()) {
      why = velk::platform::k_no_unprivileged_temp;
      return {};
    }
    const uid_t id = velk::platform::user_of_its_own();
    EXPECT_TRUE(velk::platform::open_for_unprivileged(root_.path()));
    EXPECT_EQ(::chown(root_.path().c_str(), id, id), 0);
    for (const auto& entry : fs::recursive_directory_iterator(root_.path())) {
      EXPECT_EQ(::chown(entry.path().c_str(), id, id), 0) << entry.path();
    }
    const std::string user = std::to_string(id);
    return {"/usr/bin/prlimit", "--nproc=" + std::to_string(tasks), "/usr/bin/setpriv", "--reuid=" + user,
            "--regid=" + user, "--clear-groups"};
  }
};

// Where no thread can start, the one that watches for termination signals
// included: SIGTERM while a tool works ends the tool, saves the turn and
// ends velk by the signal, as with the thread; so does SIGTERM while the
// REPL waits for a line.
TEST_F(SignalsE2eAsUser, TerminationIsHeededWhereNoThreadCanStart) {
  std::string why;
  const std::vector<std::string> launcher = limited_to(1, why);
  if (launcher.empty()) GTEST_SKIP() << why;

  server_.push(ScriptedReply::sse(tool_stream({{"toolu_1", "Sleep", {{"duration_ms", 600000}}}})));
  start({"--model", "sonnet", "-p", "wait"}, {}, launcher);
  // The call is shown before it runs.
  ASSERT_TRUE(eventually([&] { return out().find("Sleep") != std::string::npos; })) << err();
  std::this_thread::sleep_for(300ms);
  ::kill(pid_, SIGTERM);
  int status = wait_for_exit();
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status << "\n" << err();
  const json session = only_session();
  ASSERT_EQ(session["messages"].size(), 3u) << session.dump();
  EXPECT_EQ(session["messages"][2]["blocks"][0]["tool_name"], "Sleep");
  EXPECT_EQ(session["messages"][2]["blocks"][0]["is_error"], true);
  const std::string told = session["messages"][2]["blocks"][0]["output"];
  EXPECT_EQ(told.rfind("sleep ended by velk as it quit after ", 0), 0u) << told;

  afresh();
  ASSERT_FALSE(limited_to(1, why).empty());
  start({"--model", "sonnet"}, {}, launcher);
  ASSERT_TRUE(eventually([&] { return out().find("> ") != std::string::npos; })) << err();
  ::kill(pid_, SIGTERM);
  status = wait_for_exit();
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status << "\n" << err();
}

// velk's REPL on a pseudo-terminal of its own (its controlling terminal),
// ended by a termination signal at the prompt, many times over: the modes
// the prompt pushes (bracketed paste, keys with their modifiers) are
// popped every time, last, and the line discipline is as it was. A handler
// that took raw mode back while the way out ran left them pushed in a few
// runs of fifty.
TEST_F(SignalsE2e, EveryWayOutAtThePromptGivesTheKeyboardModesBack) {
  constexpr std::string_view pushed = "\x1b[>5u";
  constexpr std::string_view popped = "\x1b[<u";
  std::vector<std::string> words = {"/usr/bin/env"};
  for (const std::string& name : velk::testing::k_velk_cleared_variables) words.insert(words.end(), {"-u", name});
  words.insert(words.end(), {"HOME=" + (root_.path() / "home").string(), "VELK_CONFIG_HOME=" + config().string(),
                             "ANTHROPIC_BASE_URL=" + server_.base_url(), "ANTHROPIC_API_KEY=test-key",
                             "TERM=xterm-256color", VELK_BINARY, "--model", "sonnet"});
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  const std::string work_dir = work().string();
  constexpr int k_runs = 15;
  for (int sig : {SIGTERM, SIGHUP, SIGINT}) {
    for (int run = 0; run < k_runs; ++run) {
      SCOPED_TRACE(std::to_string(sig) + " run " + std::to_string(run));
      const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
      ASSERT_GE(master, 0);
      ASSERT_EQ(::grantpt(master), 0);
      ASSERT_EQ(::unlockpt(master), 0);
      const std::string slave_name = ::ptsname(master);
      const pid_t pid = ::fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        ::setsid();
        const int slave = ::open(slave_name.c_str(), O_RDWR);  // the controlling terminal
        if (slave < 0 || ::chdir(work_dir.c_str()) != 0) ::_exit(127);
        ::dup2(slave, 0);
        ::dup2(slave, 1);
        ::dup2(slave, 2);
        ::execve(argv[0], argv.data(), environ);
        ::_exit(127);
      }
      // Kept open here so that the terminal's settings can be read after
      // velk has ended.
      const int slave = ::open(slave_name.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
      ASSERT_GE(slave, 0);
      termios before{};
      ASSERT_EQ(::tcgetattr(slave, &before), 0);
      std::string written;
      auto read_some = [&](int wait_ms) {
        pollfd p{master, POLLIN, 0};
        if (::poll(&p, 1, wait_ms) <= 0) return false;
        char buf[4096];
        const ssize_t n = ::read(master, buf, sizeof buf);
        if (n <= 0) return false;
        written.append(buf, static_cast<std::size_t>(n));
        return true;
      };
      ASSERT_TRUE(eventually([&] {
        read_some(20);
        return written.find(pushed) != std::string::npos;
      })) << written;
      ::kill(pid, sig);
      int status = 0;
      ASSERT_TRUE(eventually([&] {
        read_some(0);
        return ::waitpid(pid, &status, WNOHANG) == pid;
      })) << written;
      while (read_some(50)) {
      }
      std::size_t pushes = 0;
      for (std::size_t at = written.find(pushed); at != std::string::npos; at = written.find(pushed, at + 1)) ++pushes;
      std::size_t pops = 0;
      for (std::size_t at = written.find(popped); at != std::string::npos; at = written.find(popped, at + 1)) ++pops;
      EXPECT_EQ(pushes, pops) << testing::PrintToString(written);
      EXPECT_GT(written.rfind(popped), written.rfind(pushed)) << testing::PrintToString(written);
      termios after{};
      ASSERT_EQ(::tcgetattr(slave, &after), 0);
      EXPECT_EQ(after.c_lflag, before.c_lflag);
      EXPECT_EQ(after.c_iflag, before.c_iflag);
      ::close(slave);
      ::close(master);
      if (HasFailure()) return;
    }
  }
}

}  // namespace
