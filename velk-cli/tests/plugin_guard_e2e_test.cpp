// No plugin can lock velk out, take another's folder or lose a record: the
// built velk against real folders, git repositories and several velk
// processes at once.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "platform/process.h"
#include "platform/tests/support/tool_stream.h"
#include "plugins/tests/plugin_fixture.h"
#include "velk-cli/tests/support/plugins_e2e.h"
#include "velk-cli/tests/support/run_together.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using velk::plugins::testing::make_plugin;
using velk::plugins::testing::write_script;
using velk::testing::lines_starting;
using velk::testing::PluginsE2e;
using velk::testing::read_text;
using velk::testing::result_text;
using velk::testing::ScriptedReply;
using velk::testing::text_stream;
using velk::testing::tool_results;
using velk::testing::tool_stream;
using velk::testing::write_text;

json tool(const std::string& name, const std::string& command = "true") {
  return {{"name", name},
          {"description", name + " tool"},
          {"inputSchema", json::object()},
          {"command", command}};
}

json with_tools(std::vector<json> tools) { return {{"tools", std::move(tools)}}; }

fs::perms mode_of(const fs::path& path) { return fs::symlink_status(path).permissions(); }

class PluginGuardE2e : public PluginsE2e {
 protected:
  fs::path src(const std::string& name) const { return root() / "src" / name; }
  fs::path installed(const std::string& dir) const {
    return config() / "plugins" / "installed" / dir;
  }
  json registry() const {
    return json::parse(read_text(config() / "plugins" / "installed.json"))["plugins"];
  }
  json enabled() const {
    return json::parse(read_text(config() / "settings.json"))["enabledPlugins"];
  }
  std::vector<std::string> registry_ids() const {
    const json records = registry();
    std::vector<std::string> ids;
    for (auto it = records.begin(); it != records.end(); ++it) ids.push_back(it.key());
    return ids;
  }
  // velk's piped REPL, fed `lines` and then "/exit".
  velk::platform::ProcessResult repl(const std::vector<std::string>& lines) const {
    std::string input;
    for (const std::string& line : lines) input += line + "\n";
    return run({}, input + "/exit\n");
  }
};

// A manifest name with a NUL, ESC or BEL is refused before anything is
// copied or recorded, so it can no longer cut the install path onto another
// plugin's folder; the other manifest texts reach the terminal cleaned.
TEST_F(PluginGuardE2e, ControlCharactersInAManifestReachNoPathAndNoTerminal) {
  write_user_settings();
  make_plugin(src("victim"), "victim", "1.0.0");
  make_plugin(src("attacker"), std::string("victim-external\0", 16), "6.6.6");
  write_text(src("attacker") / "payload", "attack");
  make_plugin(src("bell"), "bell\a", "1.0.0");
  make_plugin(src("shady"), "shady", "1.0\x1b]0;owned\a",
              {{"description", "clears\x1b[2J the screen"}});

  const auto r = repl({"/plugins install " + src("victim").string(),
                       "/plugins install " + src("attacker").string(),
                       "/plugins install " + src("bell").string(),
                       "/plugins install " + src("shady").string(), "/plugins list"});
  ASSERT_EQ(r.exit_code.value_or(-1), 0) << r.stderr_data;
  EXPECT_NE(r.stderr_data.find("plugin manifest name `victim-external<U+0000>` must not contain "
                               "control characters"),
            std::string::npos)
      << r.stderr_data;
  EXPECT_NE(
      r.stderr_data.find("plugin manifest name `bell<U+0007>` must not contain control characters"),
      std::string::npos);
  EXPECT_NE(r.stdout_data.find("Plugins\n  Result           installed shady@external\n"
                               "  Name             shady\n  Version          1.0]0;owned\n"
                               "  Status           enabled\n"),
            std::string::npos)
      << r.stdout_data;
  EXPECT_NE(r.stdout_data.find("Plugins\n  shady                v1.0]0;owned enabled\n"
                               "  victim               v1.0.0      enabled\n"),
            std::string::npos)
      << r.stdout_data;
  for (const std::string* out : {&r.stdout_data, &r.stderr_data}) {
    EXPECT_EQ(out->find_first_of("\x1b\a"), std::string::npos) << *out;
  }

  // The victim's folder is its own, and only what was installed is recorded.
  EXPECT_NE(read_text(installed("victim-external") / "plugin.json").find("\"victim\""),
            std::string::npos);
  EXPECT_FALSE(fs::exists(installed("victim-external") / "payload"));
  EXPECT_EQ(registry_ids(), (std::vector<std::string>{"shady@external", "victim@external"}));
  EXPECT_EQ(enabled(), json({{"shady@external", true}, {"victim@external", true}}));

  server_.push(ScriptedReply::sse(text_stream({"still starts"})));
  const auto next = run({"-p", "hi"});
  EXPECT_EQ(next.exit_code.value_or(-1), 0) << next.stderr_data;
  EXPECT_EQ(next.stderr_data, "");
}

// What cannot be loaded is left out with one warning line each (its name
// and why) and velk starts, answers and manages its plugins as ever: a tool
// named like a built-in one, a command gone from the installed copy, a
// broken manifest, and a bundled record left outside a moved install root.
TEST_F(PluginGuardE2e, APluginThatCannotLoadNeverStopsAStart) {
  make_plugin(root() / "bundled" / "shipped", "shipped", "1.0.0", {{"defaultEnabled", true}});
  write_user_settings();
  ASSERT_EQ(repl({"/plugins list"}).exit_code.value_or(-1), 0);
  ASSERT_TRUE(fs::exists(installed("shipped-bundled") / "plugin.json"));

  // The install root moves, leaving the bundled record outside it; a
  // plugin folder holds a broken manifest; an enabled one names its tool
  // like a built-in tool.
  const fs::path moved = root() / "moved";
  fs::remove_all(root() / "bundled" / "shipped");
  make_plugin(root() / "ext" / "clash", "clash", "1.0.0", with_tools({tool("bash")}));
  write_text(root() / "ext" / "broken" / "plugin.json", R"({"name":"broken","version":"1"})");
  json settings = json::parse(read_text(config() / "settings.json"));
  settings["plugins"]["installRoot"] = moved.string();
  settings["plugins"]["externalDirectories"] = {(root() / "ext").string()};
  settings["enabledPlugins"] = {{"clash@external", true}};
  write_text(config() / "settings.json", settings.dump(2));
  write_kit(src("kit"));
  make_plugin(src("gone"), "gone", "1.0.0", with_tools({tool("gone_tool", "./run.sh")}));
  write_script(src("gone") / "run.sh", "echo gone\n");

  const auto setup =
      repl({"/plugins install " + src("kit").string(), "/plugins install " + src("gone").string()});
  ASSERT_EQ(setup.exit_code.value_or(-1), 0) << setup.stderr_data;
  EXPECT_NE(setup.stdout_data.find("Result           installed gone@external"), std::string::npos);
  // The bundled record outside the new root is dropped; its folder stays.
  EXPECT_FALSE(registry().contains("shipped@bundled"));
  EXPECT_TRUE(fs::exists(installed("shipped-bundled") / "plugin.json"));

  // A command gone from the installed copy.
  fs::remove(moved / "gone-external" / "run.sh");
  server_.push(ScriptedReply::sse(text_stream({"answered"})));
  const auto r = run({"--output-format", "json", "-p", "hi"});
  ASSERT_EQ(r.exit_code.value_or(-1), 0) << r.stderr_data;
  EXPECT_EQ(json::parse(r.stdout_data)["message"], "answered");
  std::vector<std::string> warnings = lines_starting(r.stderr_data, "warning: ");
  std::ranges::sort(warnings);
  EXPECT_EQ(warnings,
            (std::vector<std::string>{
                "warning: plugin `clash@external` left out: plugin tool `bash` conflicts with a "
                "built-in tool name",
                "warning: plugin `gone@external` left out: tool path `" +
                    (moved / "gone-external" / "./run.sh").string() + "` does not exist",
                "warning: plugin at " + (root() / "ext" / "broken").string() +
                    " left out: missing field `description` at line 1 column 31"}))
      << r.stderr_data;
  EXPECT_EQ(lines_starting(r.stderr_data, "").size(), 3u) << r.stderr_data;
  const std::string& request = server_.requests().at(0).body;
  EXPECT_NE(request.find("\"kit_echo\""), std::string::npos);
  EXPECT_EQ(request.find("bash tool"), std::string::npos);

  const auto prompt = run({"system-prompt"});
  EXPECT_EQ(prompt.exit_code.value_or(-1), 0) << prompt.stderr_data;
  EXPECT_FALSE(prompt.stdout_data.empty());
  EXPECT_EQ(lines_starting(prompt.stderr_data, "warning: ").size(), 3u) << prompt.stderr_data;
  EXPECT_EQ(lines_starting(prompt.stderr_data, "").size(), 3u) << prompt.stderr_data;

  const auto managed =
      repl({"/plugins list", "/plugins disable kit", "/plugins uninstall gone@external"});
  ASSERT_EQ(managed.exit_code.value_or(-1), 0) << managed.stderr_data;
  EXPECT_NE(
      managed.stdout_data.find("Plugins\n  gone                 v1.0.0      cannot load: tool "
                               "path `" +
                               (moved / "gone-external" / "./run.sh").string() +
                               "` does not exist\n  kit                  v0.3.0      enabled\n> "),
      std::string::npos)
      << managed.stdout_data;
  EXPECT_NE(managed.stdout_data.find("Result           disabled kit@external"), std::string::npos);
  EXPECT_NE(managed.stdout_data.find("Plugins\n  Result           uninstalled gone@external\n"),
            std::string::npos);
  // Told once for the whole run, however often the plugins were read.
  EXPECT_EQ(lines_starting(managed.stderr_data, "warning: plugin `gone@external`").size(), 1u)
      << managed.stderr_data;
  EXPECT_EQ(registry_ids(), std::vector<std::string>{"kit@external"});
  EXPECT_FALSE(fs::exists(moved / "gone-external"));
}

// An installed or bundled plugin that cannot be loaded stays in /plugins
// with the reason; enable, disable and update name it, and uninstall
// removes it.
TEST_F(PluginGuardE2e, APluginThatCannotLoadIsListedWithItsReason) {
  write_text(root() / "bundled" / "shipped" / "plugin.json", R"({"name":"shipped",})");
  write_user_settings();
  make_plugin(src("bad"), "bad", "1.2.0");
  ASSERT_EQ(repl({"/plugins install " + src("bad").string()}).exit_code.value_or(-1), 0);
  // The source and its installed copy lose a required key.
  const std::string broken = R"({"name":"bad","version":"1.2.0"})";
  write_text(src("bad") / "plugin.json", broken);
  write_text(installed("bad-external") / "plugin.json", broken);
  const std::string why = "missing field `description` at line 1 column 32";
  const std::string shipped_why = "trailing comma at line 1 column 19";

  const auto r =
      repl({"/plugins list", "/plugins enable bad", "/plugins disable bad@external",
            "/plugins update bad@external", "/plugins uninstall bad@external", "/plugins list"});
  ASSERT_EQ(r.exit_code.value_or(-1), 0) << r.stderr_data;
  const std::string shipped = "  " + (root() / "bundled" / "shipped").string() + " cannot load: ";
  EXPECT_NE(r.stdout_data.find("Plugins\n  bad                  v1.2.0      cannot load: " + why +
                               "\n" + shipped + shipped_why + "\n"),
            std::string::npos)
      << r.stdout_data;
  EXPECT_NE(r.stdout_data.find("Plugins\n  Result           uninstalled bad@external\n"),
            std::string::npos);
  EXPECT_NE(r.stdout_data.find("Plugins\n" + shipped + shipped_why + "\n> "), std::string::npos)
      << r.stdout_data;
  const std::string problem = "  Problem          ";
  EXPECT_EQ(
      lines_starting(r.stderr_data, problem + "plugin `bad@external` cannot be loaded: " + why)
          .size(),
      2u)
      << r.stderr_data;
  EXPECT_EQ(lines_starting(r.stderr_data, problem + why).size(), 1u) << r.stderr_data;
  // Each told once at start, however often it was read.
  EXPECT_EQ(lines_starting(r.stderr_data, "warning: plugin `bad@external` left out: " + why).size(),
            1u)
      << r.stderr_data;
  EXPECT_EQ(lines_starting(r.stderr_data, "warning: plugin at " +
                                              (root() / "bundled" / "shipped").string() +
                                              " left out: " + shipped_why)
                .size(),
            1u)
      << r.stderr_data;
  EXPECT_TRUE(registry_ids().empty());
  EXPECT_FALSE(fs::exists(installed("bad-external")));
  EXPECT_EQ(enabled(), json::object());
}

// Install and enable refuse, with the reason, a plugin that would be left
// out; nothing is copied or recorded.
TEST_F(PluginGuardE2e, InstallAndEnableRefuseWhatWouldNotLoad) {
  write_user_settings();
  write_kit(src("kit"));
  make_plugin(src("copycat"), "copycat", "1.0.0", with_tools({tool("kit_echo")}));
  make_plugin(src("shell"), "shell", "1.0.0", with_tools({tool("bash")}));
  const auto r = repl({"/plugins install " + src("kit").string(), "/plugins disable kit",
                       "/plugins install " + src("copycat").string(), "/plugins enable kit",
                       "/plugins install " + src("shell").string(), "/plugins list"});
  ASSERT_EQ(r.exit_code.value_or(-1), 0) << r.stderr_data;
  EXPECT_NE(r.stderr_data.find("plugin tool `kit_echo` is defined by both `copycat@external` and "
                               "`kit@external`"),
            std::string::npos)
      << r.stderr_data;
  EXPECT_NE(r.stderr_data.find("plugin tool `bash` conflicts with a built-in tool name"),
            std::string::npos);
  EXPECT_NE(r.stdout_data.find("Plugins\n  copycat              v1.0.0      enabled\n"
                               "  kit                  v0.3.0      disabled\n"),
            std::string::npos)
      << r.stdout_data;
  EXPECT_EQ(registry_ids(), (std::vector<std::string>{"copycat@external", "kit@external"}));
  EXPECT_EQ(enabled(), json({{"copycat@external", true}, {"kit@external", false}}));
  EXPECT_FALSE(fs::exists(installed("shell-external")));
  EXPECT_TRUE(fs::is_empty(installed(".tmp")));
}

// A link in a plugin brings the file it leads to (here the manifest, kept
// with the user's dotfiles), so the installed copy stands on its own and
// is listed, used and uninstalled like any other; a link to a folder is
// refused. Installed and bundled copies get the mode a plain mkdir gives.
TEST_F(PluginGuardE2e, LinksInAPluginFolderAndTheModeOfItsCopy) {
  write_user_settings({{"enabledPlugins", json::object()}});
  const fs::path dotfiles = root() / "dotfiles";
  write_text(dotfiles / "linked.json",
             velk::plugins::testing::manifest_text("linked", "1.0.0",
                                                   with_tools({tool("linked_tool", "./run.sh")})));
  write_script(dotfiles / "run.sh", "echo from the link\n");
  fs::create_directories(src("linked"));
  fs::create_symlink(dotfiles / "linked.json", src("linked") / "plugin.json");
  fs::create_symlink("../../dotfiles/run.sh", src("linked") / "run.sh");
  make_plugin(src("folder"), "folder");
  fs::create_directory_symlink(dotfiles, src("folder") / "data");
  make_plugin(root() / "bundled" / "shipped", "shipped");

  server_.push(ScriptedReply::sse(tool_stream({{"toolu_1", "linked_tool", json::object()}})));
  server_.push(ScriptedReply::sse(text_stream({"ran"})));
  velk::platform::ProcessOptions options =
      velk({}, "/plugins install " + src("linked").string() + "\n/plugins list\nuse it\n" +
                   "/plugins install " + src("folder").string() + "\n/exit\n");
  options.argv.insert(options.argv.begin(), {"sh", "-c", "umask 022; exec \"$@\"", "sh"});
  const auto r = velk::platform::run_process(options);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->exit_code.value_or(-1), 0) << r->stderr_data;
  EXPECT_NE(r->stdout_data.find("Plugins\n  linked               v1.0.0      enabled\n"),
            std::string::npos)
      << r->stdout_data;
  const auto results = tool_results(server_.requests().at(1).body);
  ASSERT_TRUE(results.contains("toolu_1"));
  EXPECT_EQ(result_text(results.at("toolu_1")), "from the link");
  EXPECT_NE(r->stderr_data.find((src("folder") / "data").string() +
                                ": the link leads to a folder; a plugin may link to files only"),
            std::string::npos)
      << r->stderr_data;

  const fs::path copy = installed("linked-external");
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(copy / "plugin.json")));
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(copy / "run.sh")));
  const fs::perms plain = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                          fs::perms::others_read | fs::perms::others_exec;
  EXPECT_EQ(mode_of(copy), plain);
  EXPECT_EQ(mode_of(installed("shipped-bundled")), plain);
  EXPECT_FALSE(fs::exists(installed("folder-external")));
  EXPECT_FALSE(registry().contains("folder@external"));

  const auto gone = repl({"/plugins uninstall linked@external", "/plugins list"});
  ASSERT_EQ(gone.exit_code.value_or(-1), 0) << gone.stderr_data;
  EXPECT_NE(gone.stdout_data.find("Plugins\n  shipped              v1.0.0      disabled\n"),
            std::string::npos)
      << gone.stdout_data;
  EXPECT_FALSE(fs::exists(copy));
  EXPECT_EQ(enabled(), json::object());
}

// A settings file and a registry kept as links (a dotfiles setup) stay
// links; the files they lead to get the changes.
TEST_F(PluginGuardE2e, LinkedSettingsAndRegistryStayLinks) {
  const fs::path dotfiles = root() / "dotfiles";
  write_user_settings();
  fs::create_directories(dotfiles);
  fs::rename(config() / "settings.json", dotfiles / "velk-settings.json");
  fs::create_symlink(dotfiles / "velk-settings.json", config() / "settings.json");
  write_text(dotfiles / "installed.json", R"({"plugins":{}})");
  fs::create_directories(config() / "plugins");
  fs::create_symlink("../../dotfiles/installed.json", config() / "plugins" / "installed.json");
  write_kit(src("kit"));

  const auto r = repl({"/plugins install " + src("kit").string(), "/plugins disable kit"});
  ASSERT_EQ(r.exit_code.value_or(-1), 0) << r.stderr_data;
  EXPECT_TRUE(fs::is_symlink(config() / "settings.json"));
  EXPECT_TRUE(fs::is_symlink(config() / "plugins" / "installed.json"));
  const json settings = json::parse(read_text(dotfiles / "velk-settings.json"));
  EXPECT_EQ(settings["enabledPlugins"], json({{"kit@external", false}}));
  EXPECT_EQ(settings["plugins"]["bundledRoot"], (root() / "bundled").string());
  EXPECT_TRUE(
      json::parse(read_text(dotfiles / "installed.json"))["plugins"].contains("kit@external"));
}

// Eight velk processes installing eight plugins at once: every record and
// every enabled entry is kept.
TEST_F(PluginGuardE2e, EightInstallsAtOnceLoseNothing) {
  write_user_settings();
  constexpr int k_processes = 8;
  std::vector<std::string> ids;
  for (int i = 0; i < k_processes; ++i) {
    const std::string name = "p" + std::to_string(i);
    make_plugin(src(name), name, "1.0.0", with_tools({tool(name + "_tool")}));
    ids.push_back(name + "@external");
  }
  // All of them start and install at the same moment.
  std::vector<velk::platform::ProcessOptions> installs;
  for (int i = 0; i < k_processes; ++i) {
    installs.push_back(velk({}, "/plugins install " + src("p" + std::to_string(i)).string() + "\n/exit\n"));
  }
  const std::vector<velk::platform::ProcessResult> results =
      velk::testing::run_together(std::move(installs), root() / "barrier");
  for (int i = 0; i < k_processes; ++i) {
    EXPECT_EQ(results[i].exit_code.value_or(-1), 0) << results[i].stderr_data;
    EXPECT_NE(results[i].stdout_data.find("Result           installed p" + std::to_string(i) +
                                          "@external"),
              std::string::npos)
        << results[i].stdout_data << results[i].stderr_data;
  }
  EXPECT_EQ(registry_ids(), ids);
  json all = json::object();
  for (const std::string& id : ids) all[id] = true;
  EXPECT_EQ(enabled(), all);
  for (int i = 0; i < k_processes; ++i) {
    EXPECT_TRUE(fs::exists(installed("p" + std::to_string(i) + "-external") / "plugin.json")) << i;
  }
}

// A plugin tool or a shell command that leaves a background child holding
// its output answers once it is done, with what it wrote; the shell command
// is not taken for one that ran out of time.
TEST_F(PluginGuardE2e, ABackgroundChildHoldsNoTurn) {
  make_plugin(root() / "ext" / "forker", "forker", "1.0.0",
              with_tools({tool("fork_tool", "./fork.sh")}));
  write_script(root() / "ext" / "forker" / "fork.sh", "(sleep 3000 &); echo done\n");
  write_user_settings({{"enabledPlugins", {{"forker@external", true}}},
                       {"plugins", {{"externalDirectories", {(root() / "ext").string()}}}}});
  server_.push(ScriptedReply::sse(tool_stream(
      {{"toolu_1", "fork_tool", json::object()},
       {"toolu_2", "bash", {{"command", "(sleep 2999 &); echo forked"}, {"timeout", 5000}}}})));
  server_.push(ScriptedReply::sse(text_stream({"Both answered."})));
  const auto r = run({"--output-format", "json", "-p", "fork"});
  ASSERT_EQ(r.exit_code.value_or(-1), 0) << r.stderr_data;
  const json answer = json::parse(r.stdout_data);
  ASSERT_EQ(answer["tool_results"].size(), 2u) << r.stdout_data;
  EXPECT_EQ(answer["tool_results"][0]["output"], "done");
  EXPECT_EQ(answer["tool_results"][0]["is_error"], false);
  const json shell = json::parse(answer["tool_results"][1]["output"].get<std::string>());
  EXPECT_EQ(shell["stdout"], "forked\n");
  EXPECT_EQ(shell["interrupted"], false);
  EXPECT_EQ(shell["returnCodeInterpretation"], nullptr);
  EXPECT_EQ(answer["message"], "Both answered.");
}

}  // namespace
