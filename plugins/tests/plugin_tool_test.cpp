// Running plugin tools as real child processes.

#include "plugins/plugin_tool.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/tests/proc_scan.h"
#include "platform/tests/support/own_terminal.h"
#include "plugins/tests/plugin_fixture.h"

namespace velk::plugins {
namespace {

using testing::read_text;
using testing::write_script;
namespace fs = std::filesystem;

class PluginToolRun : public ::testing::Test {
 protected:
  // A tool whose command is a script in the plugin root.
  PluginTool script_tool(const std::string& body) {
    write_script(root() / "tool.sh", body);
    PluginTool tool;
    tool.plugin_id = "kit@external";
    tool.plugin_name = "kit";
    tool.definition.name = "kit_tool";
    tool.command = (root() / "./tool.sh").string();
    tool.root = root();
    return tool;
  }
  fs::path root() const { return temp_.path() / "kit"; }

  platform::TempDir temp_;
};

TEST_F(PluginToolRun, ProtocolEnvironmentAndWorkingFolder) {
  PluginTool tool = script_tool(
      "printf '\\n  id=%s name=%s tool=%s root=%s cwd=%s\\n' \"$VELK_PLUGIN_ID\" "
      "\"$VELK_PLUGIN_NAME\" "
      "\"$VELK_TOOL_NAME\" \"$VELK_PLUGIN_ROOT\" \"$(pwd)\"\n"
      "printf 'args=%s|%s\\n' \"$1\" \"$2\"\n"
      "printf 'env=%s\\n' \"$VELK_TOOL_INPUT\"\n"
      "printf 'stdin=%s\\n\\n\\t' \"$(cat)\"\n"
      "echo ignored >&2\n");
  tool.args = {"one two", "--x"};
  auto out = run_plugin_tool(tool, nlohmann::json::parse(R"({"z": [1, "é"], "a": {"k": null}})"));
  ASSERT_TRUE(out) << out.error().message();
  const std::string input = R"({"a":{"k":null},"z":[1,"é"]})";
  EXPECT_EQ(*out, "id=kit@external name=kit tool=kit_tool root=" + root().string() + " cwd=" +
                      root().string() + "\nargs=one two|--x\nenv=" + input + "\nstdin=" + input);
}

TEST_F(PluginToolRun, OutputIsTrimmedAndFailuresNameToolPluginAndCommand) {
  struct Case {
    std::string body;
    bool ok;
    std::string text;
  };
  const std::string head = "plugin tool `kit_tool` from `kit@external` failed for `";
  const Case cases[] = {
      {"printf 'answer\\n'\n", true, "answer"},
      {"printf ' \\n\\t '\n", true, ""},
      {"printf 'bad \\377 byte'\n", true, "bad \xEF\xBF\xBD byte"},
      {"echo partial; echo '  it broke  ' >&2; exit 3\n", false, "it broke"},
      {"echo only-stdout; exit 3\n", false, "exit status 3"},
      {"kill -9 $$\n", false, "exit status signal 9 (SIGKILL)"},
  };
  for (const Case& c : cases) {
    const PluginTool tool = script_tool(c.body);
    auto out = run_plugin_tool(tool, nlohmann::json::object());
    ASSERT_EQ(out.has_value(), c.ok) << c.body;
    if (c.ok) {
      EXPECT_EQ(*out, c.text);
    } else {
      EXPECT_EQ(out.error().kind, PluginError::Kind::CommandFailed);
      EXPECT_EQ(out.error().message(), head + tool.command + "`: " + c.text);
    }
  }
}

TEST_F(PluginToolRun, AProgramThatCannotStartIsAnIoError) {
  PluginTool tool = script_tool("");
  tool.command = "velk-no-such-program";
  auto out = run_plugin_tool(tool, nlohmann::json::object());
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().kind, PluginError::Kind::Io);
  EXPECT_EQ(out.error().message(), "velk-no-such-program: No such file or directory");
}

// A child that does its job without reading its input is judged by its
// exit status and output, not by the closed pipe.
TEST_F(PluginToolRun, AChildThatIgnoresItsInputStillSucceeds) {
  const PluginTool tool = script_tool("echo done\n");
  auto out = run_plugin_tool(tool, nlohmann::json{{"blob", std::string(4 << 20, 'x')}});
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(*out, "done");
}

// What a tool prints is kept up to the cap; the result says what was dropped.
TEST_F(PluginToolRun, AHugeOutputIsCutAndSaysSo) {
  const PluginTool tool = script_tool("head -c 41943040 /dev/zero | tr '\\0' x\n");
  auto out = run_plugin_tool(tool, nlohmann::json::object());
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(out->size(), (32u << 20) + std::string("\n[output cut: kept the first 33554432 of 41943040 bytes]").size());
  EXPECT_TRUE(out->ends_with("xx\n[output cut: kept the first 33554432 of 41943040 bytes]")) << out->substr(out->size() - 80);
}

// One environment value is limited in size; a large input goes on standard
// input alone, so the child still starts.
TEST_F(PluginToolRun, LargeInputsTravelOnStandardInputOnly) {
  const PluginTool tool = script_tool(
      "printf 'env=%s stdin=%s' \"${VELK_TOOL_INPUT-unset}\" \"$(wc -c | tr -d ' ')\"\n");
  const nlohmann::json big{{"text", std::string(200 * 1024, 'y')}};
  ::setenv("VELK_TOOL_INPUT", "stale", 1);
  auto out = run_plugin_tool(tool, big);
  ::unsetenv("VELK_TOOL_INPUT");
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(*out, "env=unset stdin=" + std::to_string(big.dump().size()));

  // Up to the limit both carry it.
  const std::string at_limit =
      "{\"t\":\"" + std::string(k_max_tool_input_env_bytes - 8, 'z') + "\"}";
  ASSERT_EQ(at_limit.size(), k_max_tool_input_env_bytes);
  const PluginTool same = script_tool("[ \"$VELK_TOOL_INPUT\" = \"$(cat)\" ] && echo same\n");
  auto both = run_plugin_tool(same, nlohmann::json::parse(at_limit));
  ASSERT_TRUE(both) << both.error().message();
  EXPECT_EQ(*both, "same");
}

// A tool that is done answers even when a child it left behind holds its
// output; that child is ended.
TEST_F(PluginToolRun, ABackgroundChildHoldingTheOutputDoesNotHoldTheAnswer) {
  const std::string token = "3001.5" + std::to_string(::getpid());
  const PluginTool tool = script_tool("(sleep " + token + " &); echo done\n");
  auto out = run_plugin_tool(tool, nlohmann::json::object());
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(*out, "done");
  EXPECT_TRUE(platform::processes_with_argument(token).empty());
}

// A tool that sets up the terminal while velk has one fails at once in its
// own words: plugin tools have no terminal.
TEST_F(PluginToolRun, AToolThatSetsUpTheTerminalFailsAtOnce) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const PluginTool tool =
      script_tool("echo 'key:' >&2; stty -echo </dev/tty || exit 1; echo done\n");
  auto scenario = [&] {
    if (velk::testing::take_own_terminal() < 0) std::_Exit(2);
    auto out = run_plugin_tool(tool, nlohmann::json::object(), {std::chrono::milliseconds(20000)});
    if (out) {
      std::fprintf(stderr, "answered: %s\n", out->c_str());
      std::_Exit(1);
    }
    const std::string message = out.error().message();
    std::fprintf(stderr, "%s\n", message.c_str());
    const std::string head =
        "plugin tool `kit_tool` from `kit@external` failed for `" + tool.command + "`: key:\n";
    std::_Exit(message.starts_with(head) && message.ends_with("/dev/tty: No such device or address")
                   ? 0
                   : 1);
  };
  EXPECT_EXIT(scenario(), ::testing::ExitedWithCode(0), ".*");
}

// A tool that never ends is stopped with everything it started.
TEST_F(PluginToolRun, ATimeOutEndsTheWholeProcessGroup) {
  const fs::path marker = temp_.path() / "survivor";
  const PluginTool tool =
      script_tool("(sleep 1; touch '" + marker.string() + "') &\nexec sleep 30\n");
  const auto start = std::chrono::steady_clock::now();
  auto out = run_plugin_tool(tool, nlohmann::json::object(), {std::chrono::milliseconds(300)});
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().kind, PluginError::Kind::CommandFailed);
  EXPECT_EQ(out.error().message(), "plugin tool `kit_tool` from `kit@external` failed for `" +
                                       tool.command + "`: command exceeded timeout of 300 ms");
  ::usleep(1'500'000);
  EXPECT_FALSE(fs::exists(marker));
}

}  // namespace
}  // namespace velk::plugins
