// The /plugins reports over a real config home and real plugin folders.

#include "commands/plugins_command.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "plugins/tests/plugin_fixture.h"

namespace velk::commands {
namespace {

using plugins::testing::make_plugin;
using plugins::testing::PluginHome;
namespace fs = std::filesystem;

// Each test gets a fresh PluginHome; run expects success and fail expects an error, each returning
// the text to compare, so one call checks both outcome and message.
class PluginsCommand : public ::testing::Test {
 protected:
  PluginsCommandResult run(std::optional<std::string> action, std::optional<std::string> target = {}) {
    auto result = handle_plugins_command(action, target, home_.config);
    EXPECT_TRUE(result) << result.error().message();
    // On failure a default result comes back, so the following comparisons fail instead of the
    // test stopping here.
    return result ? *result : PluginsCommandResult{};
  }
  std::string fail(std::optional<std::string> action, std::optional<std::string> target = {}) {
    auto result = handle_plugins_command(action, target, home_.config);
    EXPECT_FALSE(result) << result->message;
    // On unexpected success the streamed text is the result's message and an empty string is
    // returned.
    return result ? std::string() : result.error().message();
  }
  // Sources sit under a folder whose name has a space in it.
  fs::path src(const std::string& name) const { return home_.root() / "my plugins" / name; }

  PluginHome home_;
};

TEST_F(PluginsCommand, UsageAndUnknownActionsCallNothing) {
  struct Case {
    std::optional<std::string> action;
    std::string message;
  };
  // Each action that needs a target is given none; 'List' differs from 'list' only in case and is
  // unknown.
  const Case cases[] = {
      {"install", "Usage: /plugins install <path>"},
      {"enable", "Usage: /plugins enable <name>"},
      {"disable", "Usage: /plugins disable <name>"},
      {"uninstall", "Usage: /plugins uninstall <plugin-id>"},
      {"update", "Usage: /plugins update <plugin-id>"},
      {"List", "Unknown /plugins action 'List'. Use list, install, enable, disable, uninstall, or update."},
  };
  for (const Case& c : cases) {
    const PluginsCommandResult result = run(c.action);
    EXPECT_EQ(result.message, c.message);
    EXPECT_FALSE(result.reload_runtime);
  }
  // None of these calls creates the config home.
  EXPECT_FALSE(fs::exists(home_.config.config_home));
  // With nothing installed, no action gives the same report as 'list'.
  const PluginsCommandResult list = run(std::nullopt);
  EXPECT_EQ(list.message, "Plugins\n  No plugins installed.");
  EXPECT_FALSE(list.reload_runtime);
  EXPECT_EQ(run("list").message, list.message);
}

// Names pad to 20 columns and versions, with their 'v', to 11, each followed by a space; a longer
// value keeps one space. 'é' pads like 'a', so width counts characters, not bytes.
TEST_F(PluginsCommand, ListPadsNamesAndVersions) {
  const auto summary = [](std::string name, std::string version, bool enabled) {
    plugins::PluginSummary s;
    s.metadata.id = name + "@external";
    s.metadata.name = std::move(name);
    s.metadata.version = std::move(version);
    s.enabled = enabled;
    return s;
  };
  std::vector<plugins::PluginSummary> list = {
      summary("a", "1.0.0", true), summary("exactly-twenty-chars", "10.20.30-beta", false),
      summary("é", "", false)};
  // One that cannot be loaded, by its record (an older velk took a name
  // that hides a character); one known only by its folder.
  list.push_back(summary("victim\u200b", "1.0.0", false));
  // The rendered reason turns the newline into a space and drops the escape character.
  list.back().load_error = plugins::PluginError::io("no\naccess\x1b[2J");
  // A summary with only a source path is listed by that path, with no version column.
  plugins::PluginSummary folder;
  folder.metadata.source = "/plugins/installed/odd";
  folder.load_error = plugins::PluginError::json("trailing comma at line 2 column 1");
  list.push_back(folder);
  EXPECT_EQ(render_plugins_list(list),
            "Plugins\n"
            "  a                    v1.0.0      enabled\n"
            "  exactly-twenty-chars v10.20.30-beta disabled\n"
            "  é                    v           disabled\n"
            "  victim<U+200B>       v1.0.0      cannot load: no access[2J\n"
            "  /plugins/installed/odd cannot load: trailing comma at line 2 column 1");
}

// A plugin an older velk installed under a name that looks like another's
// can no longer be loaded: it is listed with the hidden character shown,
// is not what the name it looks like finds, and goes by its id as listed.
TEST_F(PluginsCommand, ALookAlikeInstalledEarlierIsShownAndCanBeRemoved) {
  make_plugin(src("victim"), "victim", "1.0.0");
  run("install", src("victim").string());
  const std::string id = "victim\u200b@external";
  const fs::path copy = home_.install_root() / "victim\u200b-external";
  make_plugin(src("look-alike"), "victim\u200b", "6.6.6");
  make_plugin(copy, "victim\u200b", "6.6.6");
  auto registry = plugins::load_plugin_registry(home_.config);
  ASSERT_TRUE(registry);
  // The look-alike record is written straight into the saved registry, next to a copy on disk.
  plugins::InstalledPluginRecord& record = registry->plugins[id];
  record.id = id;
  record.name = "victim\u200b";
  record.version = "6.6.6";
  record.description = "look-alike";
  record.install_path = copy.string();
  record.source = plugins::PluginInstallSource::local(src("look-alike").string());
  ASSERT_TRUE(plugins::save_plugin_registry(home_.config, *registry));

  const std::string why =
      "plugin manifest name `victim<U+200B>` must not contain invisible characters";
  const std::string look_alike = "  victim<U+200B>       v6.6.6      cannot load: " + why;
  // The look-alike is listed with its hidden character shown as <U+200B> and the manifest check as
  // its reason.
  EXPECT_EQ(run("list").message,
            "Plugins\n  victim               v1.0.0      enabled\n" + look_alike);
  // The plain name resolves to the loadable plugin only.
  EXPECT_EQ(run("disable", "victim").message,
            "Plugins\n  Result           disabled victim@external\n  Name             victim\n"
            "  Version          1.0.0\n  Status           disabled");
  // The shown name finds the record, but loading it fails.
  EXPECT_EQ(fail("enable", "victim<U+200B>"),
            "plugin `victim<U+200B>@external` cannot be loaded: " + why);
  EXPECT_EQ(fail("update", "victim<U+200B>@external"), why);
  // Uninstall accepts the id exactly as listed and removes the copied folder.
  EXPECT_EQ(run("uninstall", "victim<U+200B>@external").message,
            "Plugins\n  Result           uninstalled victim<U+200B>@external");
  EXPECT_FALSE(fs::exists(copy));
  // The original stays, still disabled from the step above.
  EXPECT_EQ(run("list").message, "Plugins\n  victim               v1.0.0      disabled");
}

TEST_F(PluginsCommand, InstallEnableDisableUpdateUninstall) {
  make_plugin(src("demo"), "demo", "1.0.0");
  const PluginsCommandResult installed = run("install", src("demo").string());
  EXPECT_EQ(installed.message,
            "Plugins\n  Result           installed demo@external\n  Name             demo\n"
            "  Version          1.0.0\n  Status           enabled");
  // Install, disable and uninstall each ask for a runtime reload.
  EXPECT_TRUE(installed.reload_runtime);
  EXPECT_EQ(run("list").message, "Plugins\n  demo                 v1.0.0      enabled");

  const PluginsCommandResult disabled = run("disable", "demo");
  EXPECT_EQ(disabled.message,
            "Plugins\n  Result           disabled demo@external\n  Name             demo\n"
            "  Version          1.0.0\n  Status           disabled");
  EXPECT_TRUE(disabled.reload_runtime);
  // Enable also takes the full id.
  EXPECT_EQ(run("enable", "demo@external").message,
            "Plugins\n  Result           enabled demo@external\n  Name             demo\n"
            "  Version          1.0.0\n  Status           enabled");

  // The source is rewritten at 1.1.0, and update reports both versions.
  make_plugin(src("demo"), "demo", "1.1.0");
  EXPECT_EQ(run("update", "demo@external").message,
            "Plugins\n  Result           updated demo@external\n  Name             demo\n"
            "  Old version      1.0.0\n  New version      1.1.0\n  Status           enabled");
  // Update and uninstall take the id as typed.
  EXPECT_EQ(fail("update", "demo"), "plugin `demo` is not installed");
  EXPECT_EQ(fail("uninstall", "demo"), "plugin `demo` is not installed");
  const PluginsCommandResult removed = run("uninstall", "demo@external");
  EXPECT_EQ(removed.message, "Plugins\n  Result           uninstalled demo@external");
  EXPECT_TRUE(removed.reload_runtime);
  // After uninstall, even enable by name finds nothing.
  EXPECT_EQ(fail("enable", "demo"), "plugin `demo` is not installed or discoverable");
}

TEST_F(PluginsCommand, ANameSharedByTwoPluginsNeedsTheFullId) {
  make_plugin(*home_.config.bundled_root / "kit", "kit", "1.0.0");
  make_plugin(src("kit"), "kit", "2.0.0");
  run("install", src("kit").string());
  // The bundled copy lists as disabled, the installed one as enabled.
  EXPECT_EQ(run("list").message,
            "Plugins\n  kit                  v1.0.0      disabled\n  kit                  v2.0.0      enabled");
  // A bare name matching two plugins is refused.
  EXPECT_EQ(fail("disable", "kit"), "plugin name `kit` is ambiguous; use the full plugin id");
  EXPECT_EQ(run("enable", "kit@bundled").message,
            "Plugins\n  Result           enabled kit@bundled\n  Name             kit\n"
            "  Version          1.0.0\n  Status           enabled");
  // Bundled plugins can be disabled but not uninstalled.
  EXPECT_EQ(fail("uninstall", "kit@bundled"),
            "plugin `kit@bundled` is bundled and managed automatically; disable it instead");
}

}  // namespace
}  // namespace velk::commands
