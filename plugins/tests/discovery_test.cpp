// Discovery across the built-in, bundled, installed and external-folder
// plugins, the bundled sync, the registry reconciliation and the tool list.

#include "plugins/discovery.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "plugins/install.h"
#include "plugins/tests/plugin_fixture.h"

namespace velk::plugins {
namespace {

using testing::inode_of;
using testing::make_plugin;
using testing::PluginHome;
using testing::read_text;
using testing::write_text;
namespace fs = std::filesystem;

// Ids in the order discovery returns them, so each comparison checks ordering too; the expected
// lists run in byte order of id, with "Zed@external" before "dup@external".
std::vector<std::string> ids(const std::vector<DiscoveredPlugin>& plugins) {
  std::vector<std::string> out;
  for (const DiscoveredPlugin& p : plugins) out.push_back(p.definition.metadata.id);
  return out;
}

// On a miss it records a non-fatal failure and returns a static default plugin, so the test keeps
// running with a valid reference.
const DiscoveredPlugin& find(const std::vector<DiscoveredPlugin>& plugins, const std::string& id) {
  for (const DiscoveredPlugin& p : plugins) {
    if (p.definition.metadata.id == id) return p;
  }
  ADD_FAILURE() << "no plugin " << id;
  static const DiscoveredPlugin none;
  return none;
}

// Fills every key RawPluginToolManifest requires; the default command "true" is not path-like, so
// no file has to exist for validation to pass.
nlohmann::json tool(const std::string& name, const std::string& command = "true") {
  return {{"name", name},
          {"description", name + " tool"},
          {"inputSchema", nlohmann::json::object()},
          {"command", command}};
}

// Each test gets a fresh PluginHome, and discover() runs with whatever the test has changed in its
// config by then.
class Discovery : public ::testing::Test {
 protected:
  fs::path bundled(const std::string& name) const { return *home_.config.bundled_root / name; }
  fs::path external(int n) const { return home_.root() / ("ext" + std::to_string(n)); }
  std::vector<DiscoveredPlugin> discover() { return discover_plugins(home_.config); }

  PluginHome home_;
};

// The built-in plugin is listed even with nothing configured, disabled by default, and discovery
// then writes no registry file at all.
TEST_F(Discovery, NothingConfiguredGivesTheDisabledBuiltInPlugin) {
  const auto plugins = discover();
  ASSERT_EQ(ids(plugins), std::vector<std::string>{"example-builtin@builtin"});
  const PluginMetadata& m = plugins[0].definition.metadata;
  EXPECT_FALSE(plugins[0].enabled);
  EXPECT_EQ(m.name, "example-builtin");
  EXPECT_EQ(m.version, "0.1.0");
  EXPECT_EQ(m.source, "builtin");
  EXPECT_FALSE(m.root);
  EXPECT_TRUE(plugins[0].definition.tools.empty());
  EXPECT_FALSE(fs::exists(home_.registry_file()));

  // Settings are keyed by plugin id, and an entry overrides the default.
  home_.config.enabled_plugins["example-builtin@builtin"] = true;
  EXPECT_TRUE(discover()[0].enabled);
}

TEST_F(Discovery, BundledPluginsAreCopiedInOnceAndFollowTheirSource) {
  make_plugin(bundled("kit"), "kit", "1.0.0", {{"defaultEnabled", true}});
  write_text(bundled("kit") / "data.txt", "v1");
  auto plugins = discover();
  EXPECT_EQ(ids(plugins), (std::vector<std::string>{"example-builtin@builtin", "kit@bundled"}));
  const DiscoveredPlugin& kit = find(plugins, "kit@bundled");
  // No settings entry exists here, so the manifest's defaultEnabled decides.
  EXPECT_TRUE(kit.enabled);  // its default, with no settings entry
  // The copy's folder is the install root joined with plugin_install_dir_name("kit@bundled").
  const fs::path copy = home_.install_root() / "kit-bundled";
  EXPECT_EQ(kit.definition.metadata.root, copy);
  EXPECT_EQ(kit.definition.metadata.source, bundled("kit").string());
  EXPECT_EQ(read_text(copy / "data.txt"), "v1");
  const nlohmann::json first = home_.registry_json()["plugins"]["kit@bundled"];
  EXPECT_EQ(first["kind"], "bundled");
  // On the first copy the install and update times are the same value.
  EXPECT_EQ(first["installed_at_unix_ms"], first["updated_at_unix_ms"]);

  // Nothing changed: nothing is written.
  const ino_t inode = inode_of(home_.registry_file());
  // An unchanged inode shows the registry file was not replaced.
  discover();
  EXPECT_EQ(inode_of(home_.registry_file()), inode);

  // A new version is copied again; the install time stays.
  ::usleep(2000);
  make_plugin(bundled("kit"), "kit", "1.1.0", {{"defaultEnabled", true}});
  write_text(bundled("kit") / "data.txt", "v2");
  discover();
  EXPECT_EQ(read_text(copy / "data.txt"), "v2");
  const nlohmann::json second = home_.registry_json()["plugins"]["kit@bundled"];
  EXPECT_EQ(second["version"], "1.1.0");
  EXPECT_EQ(second["installed_at_unix_ms"], first["installed_at_unix_ms"]);
  EXPECT_GT(second["updated_at_unix_ms"], first["updated_at_unix_ms"]);

  // A copy whose manifest went missing is repaired.
  fs::remove(copy / "plugin.json");
  // Same version as the record, yet the copy is redone because its manifest is gone.
  discover();
  EXPECT_TRUE(fs::exists(copy / "plugin.json"));

  // The settings win over the default.
  home_.config.enabled_plugins["kit@bundled"] = false;
  EXPECT_FALSE(find(discover(), "kit@bundled").enabled);

  // No longer shipped: the record and the copy go.
  fs::remove_all(*home_.config.bundled_root);
  // Removing the whole bundled root makes the kit record stale, so its copy and record are
  // removed.
  EXPECT_EQ(ids(discover()), std::vector<std::string>{"example-builtin@builtin"});
  EXPECT_FALSE(fs::exists(copy));
  EXPECT_TRUE(home_.registry_json()["plugins"].empty());
}

// With the install root moved in the settings, a bundled record left in the
// old root is dropped without deleting anything there (nothing outside the
// root is ever deleted), and discovery goes on.
TEST_F(Discovery, ABundledRecordOutsideTheInstallRootIsDroppedNotDeleted) {
  make_plugin(bundled("kit"), "kit");
  make_plugin(bundled("other"), "other");
  discover();
  const fs::path old_copy = home_.install_root() / "kit-bundled";
  ASSERT_TRUE(fs::exists(old_copy / "plugin.json"));

  // Removing kit's source and moving the install root together leave kit's record stale, with its
  // install_path now outside the new root.
  fs::remove_all(bundled("kit"));
  home_.config.install_root = home_.root() / "moved";
  EXPECT_EQ(ids(discover()),
            (std::vector<std::string>{"example-builtin@builtin", "other@bundled"}));
  // The streamed warnings[0] is only evaluated when the check fails, which is exactly when a
  // warning exists.
  EXPECT_TRUE(home_.warnings.empty()) << home_.warnings[0];
  EXPECT_TRUE(fs::exists(old_copy / "plugin.json"));
  const nlohmann::json records = home_.registry_json()["plugins"];
  EXPECT_FALSE(records.contains("kit@bundled"));
  // The still-shipped plugin is copied again into the new root.
  EXPECT_EQ(records["other@bundled"]["install_path"],
            (home_.root() / "moved" / "other-bundled").string());
}

TEST_F(Discovery, InstalledPluginsAreReconciledWithTheRegistry) {
  const fs::path src = home_.root() / "src";
  make_plugin(src / "a", "a", "1.0.0", {{"defaultEnabled", true}});
  make_plugin(src / "b", "b");
  ASSERT_TRUE(install_plugin(home_.config, (src / "a").string()));
  ASSERT_TRUE(install_plugin(home_.config, (src / "b").string()));
  // Copied in by hand: found as an external plugin, not recorded.
  make_plugin(home_.install_root() / "hand", "hand");
  home_.config.enabled_plugins.clear();

  auto plugins = discover();
  EXPECT_EQ(ids(plugins), (std::vector<std::string>{"a@external", "b@external",
                                                    "example-builtin@builtin", "hand@external"}));
  // Although a's manifest sets defaultEnabled, an installed external plugin starts disabled.
  EXPECT_FALSE(find(plugins, "a@external").enabled);  // defaultEnabled counts only for shipped ones
  EXPECT_EQ(find(plugins, "a@external").definition.metadata.source, (src / "a").string());
  EXPECT_EQ(find(plugins, "hand@external").definition.metadata.source,
            (home_.install_root() / "hand").string());
  EXPECT_FALSE(home_.registry_json()["plugins"].contains("hand@external"));

  // A record whose folder was deleted, and one whose manifest was, are dropped;
  // the folder left behind is not touched.
  fs::remove_all(home_.install_root() / "a-external");
  // The leftover file shows that dropping b's record leaves its folder in place.
  write_text(home_.install_root() / "b-external" / "plugin.json.bak", "");
  fs::remove(home_.install_root() / "b-external" / "plugin.json");
  plugins = discover();
  EXPECT_EQ(ids(plugins), (std::vector<std::string>{"example-builtin@builtin", "hand@external"}));
  // Both records are gone once their folder or manifest vanished.
  EXPECT_TRUE(home_.registry_json()["plugins"].empty());
  EXPECT_TRUE(fs::exists(home_.install_root() / "b-external" / "plugin.json.bak"));
}

TEST_F(Discovery, ExternalFoldersAndIdClashes) {
  make_plugin(external(1) / "shared", "shared", "1.0.0");
  make_plugin(external(2) / "shared", "shared", "2.0.0");
  make_plugin(external(2) / "Zed", "Zed");
  make_plugin(external(2) / "hooked", "hooked", "1.0.0",
              {{"hooks", {{"PreToolUse", {"./pre.sh", "echo bare"}}}},
               {"lifecycle", {{"Init", {"../up.sh"}}}},
               {"tools", {tool("hk", "python3")}}});
  write_text(external(2) / "hooked" / "pre.sh", "");
  write_text(external(2) / "up.sh", "");
  fs::create_directories(external(2) / "not-a-plugin");
  write_text(external(2) / "stray-file", "");
  // Installed "dup" wins over an external folder's "dup".
  make_plugin(home_.root() / "src" / "dup", "dup", "1.0.0");
  ASSERT_TRUE(install_plugin(home_.config, (home_.root() / "src" / "dup").string()));
  make_plugin(external(2) / "dup", "dup", "9.9.9");
  // A missing folder listed between the two real ones does not stop the scan of the second.
  home_.config.external_dirs = {external(1), home_.root() / "absent", external(2)};

  const auto plugins = discover();
  EXPECT_EQ(ids(plugins),
            (std::vector<std::string>{"Zed@external", "dup@external", "example-builtin@builtin",
                                      "hooked@external", "shared@external"}));
  // With the same id in two folders, the one from the earlier entry of external_dirs is kept.
  EXPECT_EQ(find(plugins, "shared@external").definition.metadata.version, "1.0.0");
  // The installed copy, version 1.0.0, beats the external folder's 9.9.9.
  EXPECT_EQ(find(plugins, "dup@external").definition.metadata.version, "1.0.0");
  const PluginDefinition& hooked = find(plugins, "hooked@external").definition;
  // A path-like hook is joined onto the plugin root as written, "./" kept; a bare command such as
  // "echo bare" is left as it is.
  EXPECT_EQ(
      hooked.hooks.pre_tool_use,
      (std::vector<std::string>{(external(2) / "hooked" / "./pre.sh").string(), "echo bare"}));
  // "../up.sh" resolves to external(2)/up.sh, outside the plugin folder; that file exists, so the
  // plugin is kept.
  EXPECT_EQ(hooked.lifecycle.init,
            std::vector<std::string>{(external(2) / "hooked" / "../up.sh").string()});
  ASSERT_EQ(hooked.tools.size(), 1u);
  EXPECT_EQ(hooked.tools[0].command, "python3");
  EXPECT_EQ(hooked.tools[0].plugin_id, "hooked@external");
  // A tool runs from its plugin's folder.
  EXPECT_EQ(hooked.tools[0].root, external(2) / "hooked");
}

// A plugin that cannot be loaded is left out with one warning; the others
// are found, and discovery goes on past folders it cannot read.
TEST_F(Discovery, ABrokenPluginIsLeftOutWithOneWarning) {
  make_plugin(external(1) / "good", "good");
  write_text(external(1) / "bad" / "plugin.json", "{\"name\": ");
  write_text(home_.root() / "a-file", "");
  // A file listed as an external folder produces a warning of its own, and the scan goes on to the
  // next entry.
  home_.config.external_dirs = {home_.root() / "a-file", external(1)};
  EXPECT_EQ(ids(discover()),
            (std::vector<std::string>{"example-builtin@builtin", "good@external"}));
  // The broken manifest is 9 characters long, so the parser reports EOF at column 9.
  EXPECT_EQ(home_.warnings, (std::vector<std::string>{
                                "plugins in " + (home_.root() / "a-file").string() + " left out: " +
                                    (home_.root() / "a-file").string() + ": Not a directory",
                                "plugin at " + (external(1) / "bad").string() +
                                    " left out: EOF while parsing a value at line 1 column 9"}));

  // A broken installed copy is named by its record.
  make_plugin(home_.root() / "src" / "inst", "inst");
  ASSERT_TRUE(install_plugin(home_.config, (home_.root() / "src" / "inst").string()));
  write_text(home_.install_root() / "inst-external" / "plugin.json", "{");
  home_.warnings.clear();
  home_.config.external_dirs.clear();
  EXPECT_EQ(ids(discover()), std::vector<std::string>{"example-builtin@builtin"});
  EXPECT_EQ(home_.warnings, std::vector<std::string>{"plugin `inst@external` left out: EOF while "
                                                     "parsing an object at line 1 column 1"});
  // A copy whose manifest exists but fails to parse keeps its record, unlike a copy whose manifest
  // is missing.
  EXPECT_TRUE(home_.registry_json()["plugins"].contains("inst@external"));

  // An unreadable registry leaves the installed plugins out and is not
  // written over.
  write_text(home_.registry_file(), "{");
  home_.warnings.clear();
  EXPECT_EQ(ids(discover()), std::vector<std::string>{"example-builtin@builtin"});
  EXPECT_EQ(read_text(home_.registry_file()), "{");
  ASSERT_FALSE(home_.warnings.empty());
  EXPECT_EQ(home_.warnings[0], "installed plugins left out: " + home_.registry_file().string() +
                                   ": EOF while parsing an object at line 1 column 1");
}

TEST_F(Discovery, EnabledPluginsWhoseToolsCannotBeTakenAreLeftOutWhole) {
  make_plugin(external(1) / "one", "one", "1", {{"tools", {tool("same"), tool("only_one")}}});
  make_plugin(external(1) / "two", "two", "1", {{"tools", {tool("same"), tool("only_two")}}});
  make_plugin(external(1) / "zz", "zz", "1", {{"tools", {tool("zz_tool"), tool("bash")}}});
  home_.config.external_dirs = {external(1)};
  home_.config.is_builtin_tool_name = [](std::string_view name) { return name == "bash"; };

  // No plugin is enabled, so there are no tools at all.
  EXPECT_TRUE(load_plugin_tools(home_.config).empty());

  home_.config.enabled_plugins = {{"one@external", true}};
  const std::vector<PluginTool> one = load_plugin_tools(home_.config);
  ASSERT_EQ(one.size(), 2u);
  EXPECT_EQ(one[0].definition.name, "same");
  EXPECT_EQ(one[1].definition.name, "only_one");
  EXPECT_EQ(one[1].definition.description, "only_one tool");
  EXPECT_TRUE(home_.warnings.empty());

  home_.config.enabled_plugins["two@external"] = true;
  home_.config.enabled_plugins["zz@external"] = true;
  // "one" claims "same" first, so "two" is left out whole; "zz" is left out for "bash", taking its
  // valid zz_tool with it, which leaves one's two tools.
  const std::vector<PluginTool> tools = load_plugin_tools(home_.config);
  ASSERT_EQ(tools.size(), 2u);
  EXPECT_EQ(tools[1].definition.name, "only_one");
  EXPECT_EQ(home_.warnings,
            (std::vector<std::string>{
                "plugin `two@external` left out: plugin tool `same` is defined by both "
                "`one@external` and `two@external`",
                "plugin `zz@external` left out: plugin tool `bash` conflicts with a built-in "
                "tool name"}));
}

TEST_F(Discovery, ACommandThatVanishedAfterLoadingLeavesItsPluginOut) {
  const fs::path dir = external(1) / "one";
  make_plugin(dir, "one", "1", {{"tools", {tool("t", "./run.sh")}}});
  write_text(dir / "run.sh", "");
  home_.config.external_dirs = {external(1)};
  home_.config.enabled_plugins = {{"one@external", true}};
  auto plugins = discover();
  ASSERT_EQ(plugins.size(), 2u);
  // Command paths are checked again when tools are aggregated, not only when the plugin is loaded.
  EXPECT_EQ(aggregate_plugin_tools(plugins, home_.config).size(), 1u);
  fs::remove(dir / "run.sh");
  EXPECT_TRUE(aggregate_plugin_tools(plugins, home_.config).empty());
  EXPECT_EQ(home_.warnings,
            std::vector<std::string>{"plugin `one@external` left out: tool path `" +
                                     (dir / "./run.sh").string() + "` does not exist"});

  // With no root there is nothing to resolve "./nowhere" against, so it passes unchecked.
  PluginDefinition rootless;
  rootless.hooks.pre_tool_use = {"./nowhere"};
  EXPECT_TRUE(validate_plugin_command_paths(rootless));
}

// Only "./", "../" and absolute commands are joined onto the root; "..", a relative "bin/run.sh"
// and a backslash form are kept as given.
TEST(PluginDiscoveryHelpers, CommandPathsAndStaleBundledRecords) {
  const fs::path root = "/plugins/p";
  EXPECT_EQ(resolve_plugin_command_path(root, "./run.sh"), "/plugins/p/./run.sh");
  EXPECT_EQ(resolve_plugin_command_path(root, "../run.sh"), "/plugins/p/../run.sh");
  EXPECT_EQ(resolve_plugin_command_path(root, "/usr/bin/env"), "/usr/bin/env");
  for (const char* kept : {"python3", "bin/run.sh", "..", ".\\run.bat"}) {
    EXPECT_EQ(resolve_plugin_command_path(root, kept), kept);
  }

  InstalledPluginRegistry registry;
  for (const char* id : {"c@bundled", "a@bundled", "b@external", "d@bundled"}) {
    InstalledPluginRecord r;
    r.id = id;
    r.kind = std::string(id).ends_with("@bundled") ? PluginKind::Bundled : PluginKind::External;
    registry.plugins.emplace(id, r);
  }
  // Bundled records absent from the shipped list come back in map order; an external record is
  // never stale.
  EXPECT_EQ(stale_bundled_plugin_ids(registry, {"c@bundled"}),
            (std::vector<std::string>{"a@bundled", "d@bundled"}));
}

}  // namespace
}  // namespace velk::plugins
