// Plugins as a user meets them through the built velk: the model calls a
// plugin's tool in a one-shot run, /plugins installs a plugin from a git
// repository in the REPL and its tool answers on the next turn, and Ctrl-C
// ends a plugin tool that does not.

#include "velk-cli/tests/support/plugins_e2e.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/process.h"
#include "platform/tests/support/tool_stream.h"
#include "plugins/tests/plugin_fixture.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using velk::plugins::testing::git;
using velk::plugins::testing::make_plugin;
using velk::plugins::testing::write_script;
using velk::testing::lines_starting;
using velk::testing::read_text;
using velk::testing::result_text;
using velk::testing::ScriptedReply;
using velk::testing::tool_results;
using velk::testing::tool_stream;
using velk::testing::write_text;

// Adds one helper so the Ctrl-C test can repeat an interrupted slow-tool turn against the same
// server and settings.
class PluginsE2e : public velk::testing::PluginsE2e {
 protected:
  // Each call rewrites the kit and the settings and pushes two scripted replies. It counts
  // requests from the server's count at entry, so one test can call it more than once.
  void run_slow_tool_and_interrupt(const std::string& format);
};

// Enabling kit@external and listing the folder that holds kit in externalDirectories puts its
// tools in the first request. The first reply asks for two tool calls, and the second reply ends
// the turn with text.
TEST_F(PluginsE2e, TheModelCallsAnEnabledPluginsToolsInAOneShotRun) {
  const fs::path kit = write_kit(root() / "ext" / "kit");
  write_user_settings({{"enabledPlugins", {{"kit@external", true}}},
                       {"plugins", {{"externalDirectories", {(root() / "ext").string()}}}}});
  // Both calls arrive in one reply: kit_echo with {"msg":"hi","n":2} and kit_fail with an empty
  // object. Both results must be sent before the second scripted reply is used.
  server_.push(ScriptedReply::sse(tool_stream({{"toolu_1", "kit_echo", {{"msg", "hi"}, {"n", 2}}},
                                               {"toolu_2", "kit_fail", json::object()}})));
  server_.push(ScriptedReply::sse(velk::testing::text_stream({"Done."})));

  const auto r = run({"--output-format", "json", "-p", "use the kit"});
  ASSERT_EQ(r.exit_code.value_or(-1), 0) << r.stderr_data;

  // Only the first request, sent before any tool ran, is searched for the offered kit_echo
  // definition.
  const json first = json::parse(server_.requests().at(0).body);
  json offered;
  for (const json& tool : first["tools"]) {
    if (tool["name"] == "kit_echo") offered = tool;
  }
  // The tool is offered with its declared description and schema exactly. The schema lists only
  // msg, yet the call's n still reaches the tool, as the output below shows.
  EXPECT_EQ(offered,
            json({{"name", "kit_echo"},
                  {"description", "Echoes its input"},
                  {"input_schema",
                   {{"type", "object"}, {"properties", {{"msg", {{"type", "string"}}}}}}}}))
      << first["tools"].dump();

  const json answer = json::parse(r.stdout_data);
  ASSERT_EQ(answer["tool_results"].size(), 2u) << r.stdout_data;
  // The input as compact JSON. The echo output shows it twice, once read from stdin and once from
  // the environment, so both carry the same serialization.
  const std::string input = R"({"msg":"hi","n":2})";
  EXPECT_EQ(answer["tool_results"][0]["is_error"], false);
  // The tool saw its plugin id, name and tool name, and it ran with root and cwd both set to the
  // plugin folder and with the argument --flag.
  EXPECT_EQ(answer["tool_results"][0]["output"],
            "stdin=" + input + "\nenv=" + input +
                "\nid=kit@external name=kit tool=kit_echo\nroot=" + kit.string() +
                " cwd=" + kit.string() + " arg=--flag");
  // A failing tool does not end the run. Its result is marked as an error naming the tool, the
  // plugin id and the command path relative to the plugin root, followed by the script's own
  // message.
  EXPECT_EQ(answer["tool_results"][1]["is_error"], true);
  EXPECT_EQ(answer["tool_results"][1]["output"],
            "plugin tool `kit_fail` from `kit@external` failed for `" +
                (kit / "./fail.sh").string() + "`: kit failed: bad input");
  EXPECT_EQ(answer["message"], "Done.");
}

// Without an enabledPlugins entry, a discovered plugin stays off: its tool never appears in the
// request, and nothing is warned.
TEST_F(PluginsE2e, ADisabledPluginOffersNothing) {
  write_kit(root() / "ext" / "kit");
  write_user_settings({{"plugins", {{"externalDirectories", {(root() / "ext").string()}}}}});
  server_.push(ScriptedReply::sse(velk::testing::text_stream({"ok"})));
  const auto r = run({"--output-format", "json", "-p", "hi"});
  ASSERT_EQ(r.exit_code.value_or(-1), 0) << r.stderr_data;
  EXPECT_EQ(server_.requests().at(0).body.find("kit_echo"), std::string::npos);
  EXPECT_EQ(r.stderr_data, "");
}

// Installed from a git repository in the REPL, the plugin's tool is offered
// and runs on the very next turn; the reports come out as typed.
TEST_F(PluginsE2e, InstalledInTheReplAndUsedOnTheNextTurn) {
  // Settings carry no plugin options, so the REPL starts with nothing installed.
  write_user_settings();
  const fs::path repo = root() / "repos" / "kit.git";
  write_kit(repo);
  // The kit is committed to its own repository so that /plugins install has something to clone.
  git(repo, {"init", "-q"});
  git(repo, {"add", "-A"});
  git(repo, {"commit", "-q", "-m", "kit"});
  // The folder that an install of kit@external is expected to land in, under the config folder.
  const fs::path installed = config() / "plugins" / "installed" / "kit-external";

  server_.push(
      ScriptedReply::sse(tool_stream({{"toolu_1", "kit_echo", {{"msg", "after install"}}}})));
  server_.push(ScriptedReply::sse(velk::testing::text_stream({"The kit answered."})));
  // Each line is one REPL input, run in order. It lists plugins while none are installed, installs
  // from the repository path, and lists again with the /plugin spelling. Next come an enable with
  // no name through /marketplace, an action in the wrong case, and a disable of an unknown plugin.
  // Last come a prompt that uses the new tool and a disable of kit.
  const std::string input =
      "/plugins\n"
      "/plugins install " +
      repo.string() +
      "\n"
      "/plugin list\n"
      "/marketplace enable\n"
      "/plugins Install x\n"
      "/plugins disable nothing-here\n"
      "use the kit\n"
      "/plugins disable kit\n"
      "/exit\n";
  const auto r = run({}, input);
  ASSERT_EQ(r.exit_code.value_or(-1), 0) << r.stderr_data;
  const std::string& out = r.stdout_data;
  EXPECT_NE(out.find("Plugins\n  No plugins installed.\n"), std::string::npos) << out;
  EXPECT_NE(out.find("Plugins\n  Result           installed kit@external\n  Name             kit\n"
                     "  Version          0.3.0\n  Status           enabled\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("Plugins\n  kit                  v0.3.0      enabled\n"), std::string::npos)
      << out;
  // /marketplace enable with no name answers with the usage for /plugins enable.
  EXPECT_NE(out.find("Usage: /plugins enable <name>\n"), std::string::npos);
  // Actions match case-sensitively, so 'Install' is rejected with the list of known actions.
  EXPECT_NE(
      out.find("Unknown /plugins action 'Install'. Use list, install, enable, disable, uninstall, "
               "or update.\n"),
      std::string::npos);
  // An unknown plugin goes to stderr, not stdout, and the REPL carries on to the next input.
  EXPECT_NE(r.stderr_data.find("plugin `nothing-here` is not installed or discoverable"),
            std::string::npos)
      << r.stderr_data;
  EXPECT_NE(out.find("The kit answered."), std::string::npos);
  EXPECT_NE(out.find("Plugins\n  Result           disabled kit@external\n  Name             kit\n"
                     "  Version          0.3.0\n  Status           disabled\n"),
            std::string::npos);

  // Only the prompt reaches the server: one request offers kit_echo and the next carries its
  // result. The slash commands send nothing.
  ASSERT_EQ(server_.request_count(), 2u);
  EXPECT_NE(server_.requests()[0].body.find("\"kit_echo\""), std::string::npos);
  const auto results = tool_results(server_.requests()[1].body);
  ASSERT_TRUE(results.contains("toolu_1"));
  EXPECT_NE(result_text(results.at("toolu_1")).find("stdin={\"msg\":\"after install\"}\nenv="),
            std::string::npos)
      << results.at("toolu_1").dump();
  // The tool ran from the clone, so its root is the installed folder, not the source repository.
  EXPECT_NE(result_text(results.at("toolu_1")).find("root=" + installed.string() + " cwd="),
            std::string::npos);
  // The install leaves a git checkout, and the final disable is saved as false rather than
  // removed.
  EXPECT_TRUE(fs::is_directory(installed / ".git"));
  const json settings = json::parse(read_text(config() / "settings.json"));
  EXPECT_EQ(settings["enabledPlugins"], json({{"kit@external", false}}));
  EXPECT_EQ(settings["plugins"]["bundledRoot"], (root() / "bundled").string());
}

// A velk copied away from its install takes the plugins shipped in
// share/velk beside it; with no data folder there nor where the build put
// it, a run that looks for them says so once, and --version or the help
// says nothing.
TEST_F(PluginsE2e, ACopiedVelkFindsItsDataOrSaysItHasNone) {
  // The binary is hard-linked, or copied if linking fails, to app/bin/velk, so the data folder
  // beside it is app/share/velk.
  const fs::path app = root() / "app";
  fs::create_directories(app / "bin");
  const fs::path copy = app / "bin" / "velk";
  std::error_code linked;
  fs::create_hard_link(VELK_BINARY, copy, linked);
  if (linked) fs::copy_file(VELK_BINARY, copy);
  // Runs the copy with the fixture's usual options but with argv[0] replaced. A failed launch is
  // recorded and returns an empty result, so the checks that follow fail instead of crashing.
  const auto run_copy = [&](std::vector<std::string> args, std::string input = {}) {
    velk::platform::ProcessOptions options = velk(std::move(args), std::move(input));
    options.argv[0] = copy.string();
    auto result = velk::platform::run_process(options);
    EXPECT_TRUE(result.has_value());
    return result ? std::move(*result) : velk::platform::ProcessResult{};
  };

  // Runs that never look for plugins must stay silent even when no data folder exists.
  for (const char* flag : {"--version", "--help", "/help"}) {
    const auto quiet = run_copy({flag});
    EXPECT_EQ(quiet.exit_code.value_or(-1), 0) << flag;
    EXPECT_EQ(quiet.stderr_data, "") << flag;
  }
  const auto bare = run_copy({}, "/plugins\n/plugins list\n/exit\n");
  ASSERT_EQ(bare.exit_code.value_or(-1), 0) << bare.stderr_data;
  const std::vector<std::string> warnings = lines_starting(bare.stderr_data, "warning: ");
  // The other place searched is the data folder the build configured. Which branch applies depends
  // on the machine running the test.
  if (fs::is_directory(VELK_INSTALLED_DATA_DIR)) {
    // This machine has an installed velk, whose data the copy takes.
    EXPECT_TRUE(warnings.empty()) << bare.stderr_data;
  } else {
    // Exactly one warning, naming both places searched: share/velk beside the copy first, then the
    // build's data folder.
    EXPECT_EQ(warnings,
              std::vector<std::string>{
                  "warning: bundled plugins left out: velk's data folder was not found "
                  "at " +
                  (app / "share" / "velk").string() + " or " + VELK_INSTALLED_DATA_DIR})
        << bare.stderr_data;
  }

  // Once a bundled kit sits beside the copy, it is listed at its own version as disabled, and the
  // warning is gone.
  make_plugin(app / "share" / "velk" / "plugins" / "bundled" / "kit", "kit", "4.0.0");
  const auto shipped = run_copy({}, "/plugins\n/exit\n");
  ASSERT_EQ(shipped.exit_code.value_or(-1), 0) << shipped.stderr_data;
  EXPECT_NE(shipped.stdout_data.find("Plugins\n  kit                  v4.0.0      disabled\n"),
            std::string::npos)
      << shipped.stdout_data;
  EXPECT_EQ(shipped.stderr_data, "");
}

// Ctrl-C during a plugin tool ends the tool's process group; the turn goes on
// with the failure as the tool's result, in either output form.
TEST_F(PluginsE2e, CtrlCEndsAPluginToolThatDoesNotEnd) {
  // SCOPED_TRACE tags any failure with the output format being run.
  for (const char* format : {"text", "json"}) {
    SCOPED_TRACE(format);
    run_slow_tool_and_interrupt(format);
  }
}

void PluginsE2e::run_slow_tool_and_interrupt(const std::string& format) {
  const fs::path kit = write_kit(root() / "ext" / "kit");
  // The interrupter waits for this file to appear, so a leftover from an earlier pass must not
  // release it early.
  fs::remove(kit / "started");
  write_user_settings({{"enabledPlugins", {{"kit@external", true}}},
                       {"plugins", {{"externalDirectories", {(root() / "ext").string()}}}}});
  server_.push(ScriptedReply::sse(tool_stream({{"toolu_1", "kit_slow", json::object()}})));
  server_.push(ScriptedReply::sse(velk::testing::text_stream({"Stopped as asked."})));
  // Requests from an earlier pass stay on the server, so this pass counts from here: index before
  // is the first turn, and before + 1 carries the tool result.
  const std::size_t before = server_.request_count();

  velk::platform::ProcessOptions options =
      velk({"--output-format", format, "-p", "wait for the kit"});
  const fs::path pid_file = work() / "velk.pid";
  fs::remove(pid_file);
  // Started by a shell so the test knows velk's pid.
  options.argv.insert(options.argv.begin(),
                      {"sh", "-c", "\"$@\" & echo $! > velk.pid; wait $!", "sh"});
  // Polls every 10 ms for up to 10 seconds for the start file, then sends SIGINT to velk's pid
  // only. If the file never appears, the signal is sent anyway, so the run still ends.
  std::thread interrupter([&] {
    for (int i = 0; i < 1000 && !fs::exists(kit / "started"); ++i) ::usleep(10'000);
    ::kill(std::stoi(read_text(pid_file)), SIGINT);
  });
  const auto start = std::chrono::steady_clock::now();
  auto result = velk::platform::run_process(options);
  interrupter.join();
  ASSERT_TRUE(result.has_value());
  // A 20-second bound catches a tool that kept running after the signal.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
  EXPECT_EQ(result->exit_code.value_or(-1), 0) << result->stderr_data;
  EXPECT_NE(result->stdout_data.find("Stopped as asked."), std::string::npos);
  ASSERT_EQ(server_.request_count(), before + 2);
  const auto results = tool_results(server_.requests()[before + 1].body);
  ASSERT_TRUE(results.contains("toolu_1"));
  EXPECT_EQ(results.at("toolu_1")["is_error"], true);
  // The interrupt reason is put in front of the usual failure text. The exit status shows that the
  // tool itself died from SIGINT.
  EXPECT_EQ(result_text(results.at("toolu_1")),
            "interrupted by Ctrl-C: plugin tool `kit_slow` from `kit@external` failed for `" +
                (kit / "./slow.sh").string() + "`: exit status signal 2 (SIGINT)");
}

// Ctrl-C during a clone that does not end stops the clone, not velk: the
// install fails, the REPL reads on, and no git is left behind.
TEST_F(PluginsE2e, CtrlCEndsAHangingCloneAndTheReplGoesOn) {
  write_user_settings();
  // A fake git is placed here and put first on PATH.
  const fs::path bin = root() / "bin";
  velk::platform::ProcessOptions which;
  // The real git is found before PATH changes. The loop below trims the trailing newline from
  // command -v.
  which.argv = {"sh", "-c", "command -v git"};
  std::string real_git = velk::platform::run_process(which)->stdout_data;
  while (!real_git.empty() && real_git.back() == '\n') real_git.pop_back();
  // Only the clone hangs; velk's own git questions get answers.
  write_script(bin / "git", "[ \"$1\" = clone ] || exec " + real_git +
                                " \"$@\"\necho $$ > \"$FAKE_GIT_PID\"\nexec sleep 30\n");
  // The fake clone writes its pid here and then execs sleep, which keeps the same pid, so the test
  // can later check that this process is gone.
  const fs::path git_pid = root() / "git.pid";

  velk::platform::ProcessOptions options =
      velk({}, "/plugins install " + (root() / "far" / "kit.git").string() + "\n/exit\n");
  options.set_environment.emplace_back("PATH", bin.string() + ":" + std::getenv("PATH"));
  options.set_environment.emplace_back("FAKE_GIT_PID", git_pid.string());
  const fs::path pid_file = work() / "velk.pid";
  // Started by a shell so the test knows velk's pid; the REPL keeps the pipe.
  options.argv.insert(options.argv.begin(),
                      {"sh", "-c", "exec 3<&0; \"$@\" <&3 & echo $! > velk.pid; wait $!", "sh"});
  // Waits until the pid file is non-empty, not just present, so a file the shell has created but
  // not yet written is never read. Then it interrupts velk.
  std::thread interrupter([&] {
    for (int i = 0; i < 1000 && !(fs::exists(git_pid) && fs::file_size(git_pid) > 0); ++i) {
      ::usleep(10'000);
    }
    ::kill(std::stoi(read_text(pid_file)), SIGINT);
  });
  auto result = velk::platform::run_process(options);
  interrupter.join();
  ASSERT_TRUE(result.has_value());
  // Exit status 0 shows that the interrupt stopped the clone and not velk, and stderr reports the
  // failed git clone.
  EXPECT_EQ(result->exit_code.value_or(-1), 0) << result->stderr_data;
  EXPECT_NE(result->stderr_data.find("git clone"), std::string::npos) << result->stderr_data;
  const pid_t git = std::stoi(read_text(git_pid));
  // Signal 0 only tests whether the process exists, so -1 means the clone's process is gone.
  EXPECT_EQ(::kill(git, 0), -1);
  // No partly installed folder remains after the failed clone.
  EXPECT_FALSE(fs::exists(config() / "plugins" / "installed" / "kit-external"));
}

}  // namespace
