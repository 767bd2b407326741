// Listing, enabling and disabling plugins.

#include "plugins/manager.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "plugins/tests/plugin_fixture.h"

namespace velk::plugins {
namespace {

using testing::make_plugin;
using testing::PluginHome;
using testing::read_text;
using testing::write_text;
namespace fs = std::filesystem;

TEST(PluginManager, ListingShowsBundledAndInstalledPluginsOnly) {
  PluginHome home;
  // With nothing bundled or installed, the listing starts empty.
  EXPECT_TRUE(list_plugins(home.config).empty());

  make_plugin(*home.config.bundled_root / "kit", "kit", "2.0.0", {{"defaultEnabled", true}});
  make_plugin(home.root() / "src" / "demo", "demo");
  make_plugin(home.root() / "ext" / "outside", "outside");
  // The ext folder is made discoverable, yet its plugin "outside" is expected to stay out of the
  // listing, which shows only bundled and installed plugins.
  home.config.external_dirs = {home.root() / "ext"};
  ASSERT_TRUE(install_plugin(home.config, (home.root() / "src" / "demo").string()));
  // An explicit false in enabled_plugins is what the listing reports for demo.
  home.config.enabled_plugins["demo@external"] = false;

  const std::vector<PluginSummary> list = list_plugins(home.config);
  // Rows are ordered by id, so "demo@external" comes before "kit@bundled".
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].metadata.id, "demo@external");
  EXPECT_FALSE(list[0].enabled);
  EXPECT_EQ(list[1].metadata.id, "kit@bundled");
  EXPECT_EQ(list[1].metadata.version, "2.0.0");
  EXPECT_TRUE(list[1].enabled);
}

// Plugins installed earlier under names that need a joiner load, and are
// enabled under those names.
TEST(PluginManager, NamesThatNeedAJoinerLoad) {
  // The three names each place a joiner or non-joiner where their script or emoji sequence uses
  // one. The same character is refused elsewhere in a name, so loading here shows that these
  // placements pass.
  PluginHome home;
  const std::vector<std::string> names = {"ابزار\u200cها", "क्\u200dष-tools", "👩\u200d💻-helper"};
  for (std::size_t i = 0; i < names.size(); ++i) {
    // Folders are written straight into the install root as p0, p1 and p2, without install_plugin,
    // so only reading and enabling are exercised.
    make_plugin(home.install_root() / ("p" + std::to_string(i)), names[i]);
  }
  std::vector<std::string> loaded;
  for (const PluginSummary& summary : list_plugins(home.config)) {
    // gtest streams the message only when the expectation fails, so load_error is dereferenced
    // only when it is set.
    EXPECT_FALSE(summary.load_error) << summary.load_error->message();
    loaded.push_back(summary.metadata.name);
  }
  // Listing order follows ids, not this vector's order, so both sides are sorted before they are
  // compared.
  std::ranges::sort(loaded);
  std::vector<std::string> expected = names;
  std::ranges::sort(expected);
  EXPECT_EQ(loaded, expected);
  for (const std::string& name : names) {
    // The id is the manifest name plus "@external", so a successful enable shows that the joiner
    // survives into the id.
    EXPECT_TRUE(enable_plugin(home.config, name + "@external")) << name;
  }
  // front() is evaluated only on failure, which is when warnings is non-empty.
  EXPECT_TRUE(home.warnings.empty()) << home.warnings.front();
}

TEST(PluginManager, EnableAndDisableWriteTheSettingsAndTheConfiguration) {
  PluginHome home;
  // An unrelated key is written first, to show that enabling merges into the settings file instead
  // of replacing it.
  write_text(home.settings_file(), R"({"model":"opus"})");
  ASSERT_TRUE(enable_plugin(home.config, "example-builtin@builtin"));
  EXPECT_EQ(home.settings_json(),
            nlohmann::json::parse(
                R"({"enabledPlugins":{"example-builtin@builtin":true},"model":"opus"})"));
  // The builtin plugin is found by discover_plugins, but list_plugins leaves it out.
  EXPECT_TRUE(discover_plugins(home.config)[0].enabled);
  EXPECT_TRUE(list_plugins(home.config).empty());

  // Disabling twice must succeed both times. The file and the in-memory map are both set to false
  // each time.
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(disable_plugin(home.config, "example-builtin@builtin"));
    EXPECT_EQ(home.settings_json()["enabledPlugins"]["example-builtin@builtin"], false);
    EXPECT_EQ(home.config.enabled_plugins.at("example-builtin@builtin"), false);
  }

  // The settings are kept as a snapshot to prove that a failed enable writes nothing.
  const std::string before = read_text(home.settings_file());
  // Without its "@builtin" suffix the id matches no plugin and gives NotFound.
  auto unknown = enable_plugin(home.config, "example-builtin");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().kind, PluginError::Kind::NotFound);
  EXPECT_EQ(unknown.error().message(), "plugin `example-builtin` is not installed or discoverable");
  EXPECT_EQ(read_text(home.settings_file()), before);
  EXPECT_FALSE(home.config.enabled_plugins.contains("example-builtin"));
}

// A broken plugin stops no operation on the others; one that would not load
// is not enabled.
TEST(PluginManager, ABrokenPluginStopsNothingAndIsNotEnabled) {
  PluginHome home;
  // This manifest lacks description. The reported column 26 is the closing brace of the
  // 26-character text.
  write_text(home.install_root() / "broken" / "plugin.json", R"({"name":"b","version":"1"})");
  make_plugin(home.root() / "ext" / "clash", "clash", "1",
              {{"tools",
                {{{"name", "read_file"},
                  {"description", "d"},
                  {"inputSchema", nlohmann::json::object()},
                  {"command", "true"}}}}});
  home.config.external_dirs = {home.root() / "ext"};
  // The callback marks read_file as a built-in name, so the clash plugin's tool collides with it.
  home.config.is_builtin_tool_name = [](std::string_view name) { return name == "read_file"; };
  // Only the broken installed folder is listed: clash sits in an external dir, which is not
  // listed.
  const std::vector<PluginSummary> list = list_plugins(home.config);
  ASSERT_EQ(list.size(), 1u);
  // An unreadable manifest gives no id, so the row is known by its root folder.
  EXPECT_EQ(list[0].metadata.id, "");
  EXPECT_EQ(list[0].metadata.root, home.install_root() / "broken");
  ASSERT_TRUE(list[0].load_error);
  EXPECT_EQ(list[0].load_error->message(), "missing field `description` at line 1 column 26");
  // A single warning: the tool clash is not reported while listing, only when enabling.
  EXPECT_EQ(home.warnings,
            std::vector<std::string>{"plugin at " + (home.install_root() / "broken").string() +
                                     " left out: missing field `description` at line 1 column 26"});
  // The broken plugin does not stop an unrelated enable.
  ASSERT_TRUE(enable_plugin(home.config, "example-builtin@builtin"));

  auto clash = enable_plugin(home.config, "clash@external");
  ASSERT_FALSE(clash);
  EXPECT_EQ(clash.error().message(), "plugin tool `read_file` conflicts with a built-in tool name");
  // The failed enable leaves settings holding only the builtin entry.
  EXPECT_EQ(home.settings_json()["enabledPlugins"],
            nlohmann::json({{"example-builtin@builtin", true}}));
  EXPECT_FALSE(home.config.enabled_plugins.contains("clash@external"));
  // Disabling the plugin that could not be enabled still succeeds.
  ASSERT_TRUE(disable_plugin(home.config, "clash@external"));
}

// Bundled and installed plugins that cannot be loaded are listed with the
// reason, by their record or manifest when there is one, else by their
// folder; enabling or disabling one names the reason and writes nothing,
// and an installed one can still be uninstalled.
TEST(PluginManager, PluginsThatCannotBeLoadedAreListedWithTheReason) {
  PluginHome home;
  make_plugin(home.root() / "src" / "demo", "demo", "1.5.0");
  ASSERT_TRUE(install_plugin(home.config, (home.root() / "src" / "demo").string()));
  write_text(home.install_root() / "demo-external" / "plugin.json", R"({"name":"demo"})");
  const fs::path bundled = *home.config.bundled_root;
  write_text(bundled / "broken" / "plugin.json", "{");
  // Its copy cannot be made: a plugin may link to files only.
  make_plugin(bundled / "linky", "linky", "2.0.0");
  fs::create_directory_symlink(home.root(), bundled / "linky" / "folder");
  make_plugin(bundled / "fine", "fine");

  const std::vector<PluginSummary> list = list_plugins(home.config);
  struct Row {
    std::string id;
    std::string version;
    std::optional<fs::path> root;
    std::string why;
  };
  // why stays empty for rows whose plugin loaded.
  std::vector<Row> rows;
  for (const PluginSummary& s : list) {
    rows.push_back({s.metadata.id, s.metadata.version, s.metadata.root,
                    s.load_error ? s.load_error->message() : ""});
    // No settings entry and no defaultEnabled, so none is enabled.
    EXPECT_EQ(s.enabled, false) << s.metadata.id;
  }
  // Rows with ids come in id order; the id-less bundled row comes last.
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[0].id, "demo@external");
  EXPECT_EQ(rows[0].version, "1.5.0");
  EXPECT_EQ(rows[0].why, "missing field `version` at line 1 column 15");
  EXPECT_EQ(rows[1].id, "fine@bundled");
  EXPECT_EQ(rows[1].why, "");
  EXPECT_EQ(rows[2].id, "linky@bundled");
  // linky's version still comes from its manifest, even though its copy failed.
  EXPECT_EQ(rows[2].version, "2.0.0");
  EXPECT_EQ(rows[2].why, (bundled / "linky" / "folder").string() +
                             ": the link leads to a folder; a plugin may link to files only");
  EXPECT_EQ(rows[3].id, "");
  EXPECT_EQ(rows[3].root, bundled / "broken");
  EXPECT_EQ(rows[3].why, "EOF while parsing an object at line 1 column 1");

  const std::string settings = read_text(home.settings_file());
  // For both the install-record case and the link case, enabling and disabling each fail with the
  // "cannot be loaded" prefix.
  for (const char* id : {"demo@external", "linky@bundled"}) {
    for (bool enable : {true, false}) {
      auto done = enable ? enable_plugin(home.config, id) : disable_plugin(home.config, id);
      ASSERT_FALSE(done) << id;
      EXPECT_TRUE(
          done.error().message().starts_with("plugin `" + std::string(id) + "` cannot be loaded: "))
          << done.error().message();
    }
  }
  EXPECT_EQ(read_text(home.settings_file()), settings);

  // Uninstall works despite the bad manifest, removing both the folder and its registry entry
  // under "plugins".
  ASSERT_TRUE(uninstall_plugin(home.config, "demo@external"));
  EXPECT_FALSE(fs::exists(home.install_root() / "demo-external"));
  EXPECT_FALSE(home.registry_json()["plugins"].contains("demo@external"));
}

}  // namespace
}  // namespace velk::plugins
