// Listing, enabling and disabling plugins.

#include "plugins/manager.h"

#include <gtest/gtest.h>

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
  EXPECT_TRUE(list_plugins(home.config).empty());

  make_plugin(*home.config.bundled_root / "kit", "kit", "2.0.0", {{"defaultEnabled", true}});
  make_plugin(home.root() / "src" / "demo", "demo");
  make_plugin(home.root() / "ext" / "outside", "outside");
  home.config.external_dirs = {home.root() / "ext"};
  ASSERT_TRUE(install_plugin(home.config, (home.root() / "src" / "demo").string()));
  home.config.enabled_plugins["demo@external"] = false;

  const std::vector<PluginSummary> list = list_plugins(home.config);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].metadata.id, "demo@external");
  EXPECT_FALSE(list[0].enabled);
  EXPECT_EQ(list[1].metadata.id, "kit@bundled");
  EXPECT_EQ(list[1].metadata.version, "2.0.0");
  EXPECT_TRUE(list[1].enabled);
}

TEST(PluginManager, EnableAndDisableWriteTheSettingsAndTheConfiguration) {
  PluginHome home;
  write_text(home.settings_file(), R"({"model":"opus"})");
  ASSERT_TRUE(enable_plugin(home.config, "example-builtin@builtin"));
  EXPECT_EQ(home.settings_json(),
            nlohmann::json::parse(
                R"({"enabledPlugins":{"example-builtin@builtin":true},"model":"opus"})"));
  EXPECT_TRUE(discover_plugins(home.config)[0].enabled);
  EXPECT_TRUE(list_plugins(home.config).empty());

  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(disable_plugin(home.config, "example-builtin@builtin"));
    EXPECT_EQ(home.settings_json()["enabledPlugins"]["example-builtin@builtin"], false);
    EXPECT_EQ(home.config.enabled_plugins.at("example-builtin@builtin"), false);
  }

  const std::string before = read_text(home.settings_file());
  auto unknown = enable_plugin(home.config, "example-builtin");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().kind, PluginError::Kind::NotFound);
  EXPECT_EQ(unknown.error().message(), "plugin `example-builtin` is not installed or discoverable");
  EXPECT_EQ(read_text(home.settings_file()), before);
  EXPECT_FALSE(home.config.enabled_plugins.contains("example-builtin"));
}

// A broken plugin is left out of the list and stops no operation on the
// others; one that would not load is not enabled.
TEST(PluginManager, ABrokenPluginStopsNothingAndIsNotEnabled) {
  PluginHome home;
  write_text(home.install_root() / "broken" / "plugin.json", R"({"name":"b","version":"1"})");
  make_plugin(home.root() / "ext" / "clash", "clash", "1",
              {{"tools",
                {{{"name", "read_file"},
                  {"description", "d"},
                  {"inputSchema", nlohmann::json::object()},
                  {"command", "true"}}}}});
  home.config.external_dirs = {home.root() / "ext"};
  home.config.is_builtin_tool_name = [](std::string_view name) { return name == "read_file"; };
  EXPECT_TRUE(list_plugins(home.config).empty());
  EXPECT_EQ(home.warnings,
            std::vector<std::string>{"plugin at " + (home.install_root() / "broken").string() +
                                     " left out: missing field `description` at line 1 column 26"});
  ASSERT_TRUE(enable_plugin(home.config, "example-builtin@builtin"));

  auto clash = enable_plugin(home.config, "clash@external");
  ASSERT_FALSE(clash);
  EXPECT_EQ(clash.error().message(), "plugin tool `read_file` conflicts with a built-in tool name");
  EXPECT_EQ(home.settings_json()["enabledPlugins"],
            nlohmann::json({{"example-builtin@builtin", true}}));
  EXPECT_FALSE(home.config.enabled_plugins.contains("clash@external"));
  ASSERT_TRUE(disable_plugin(home.config, "clash@external"));
}

}  // namespace
}  // namespace velk::plugins
