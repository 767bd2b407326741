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
  auto empty = list_plugins(home.config);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());

  make_plugin(*home.config.bundled_root / "kit", "kit", "2.0.0", {{"defaultEnabled", true}});
  make_plugin(home.root() / "src" / "demo", "demo");
  make_plugin(home.root() / "ext" / "outside", "outside");
  home.config.external_dirs = {home.root() / "ext"};
  ASSERT_TRUE(install_plugin(home.config, (home.root() / "src" / "demo").string()));
  home.config.enabled_plugins["demo@external"] = false;

  auto list = list_plugins(home.config);
  ASSERT_TRUE(list) << list.error().message();
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].metadata.id, "demo@external");
  EXPECT_FALSE((*list)[0].enabled);
  EXPECT_EQ((*list)[1].metadata.id, "kit@bundled");
  EXPECT_EQ((*list)[1].metadata.version, "2.0.0");
  EXPECT_TRUE((*list)[1].enabled);
}

TEST(PluginManager, EnableAndDisableWriteTheSettingsAndTheConfiguration) {
  PluginHome home;
  write_text(home.settings_file(), R"({"model":"opus"})");
  ASSERT_TRUE(enable_plugin(home.config, "example-builtin@builtin"));
  EXPECT_EQ(home.settings_json(),
            nlohmann::json::parse(
                R"({"enabledPlugins":{"example-builtin@builtin":true},"model":"opus"})"));
  auto plugins = discover_plugins(home.config);
  ASSERT_TRUE(plugins);
  EXPECT_TRUE((*plugins)[0].enabled);
  EXPECT_TRUE(list_plugins(home.config)->empty());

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

TEST(PluginManager, ABrokenManifestFailsEveryOperation) {
  PluginHome home;
  write_text(home.install_root() / "broken" / "plugin.json", R"({"name":"b","version":"1"})");
  const std::string message = "missing field `description` at line 1 column 26";
  auto list = list_plugins(home.config);
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error().message(), message);
  auto enable = enable_plugin(home.config, "example-builtin@builtin");
  ASSERT_FALSE(enable);
  EXPECT_EQ(enable.error().message(), message);
  EXPECT_FALSE(fs::exists(home.settings_file()));
}

}  // namespace
}  // namespace velk::plugins
