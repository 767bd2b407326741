// The installed-plugin registry file: where it lies, how it reads and the
// exact text it is written as.

#include "plugins/registry.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "plugins/tests/plugin_fixture.h"

namespace velk::plugins {
namespace {

using testing::PluginHome;
using testing::read_text;
using testing::write_text;
namespace fs = std::filesystem;

// Builds a record whose name is the id up to the first '@' ("a@external" gives name "a" and
// install path "/p/a"); the quoted description and fixed timestamps let the saved text be compared
// byte for byte.
InstalledPluginRecord record(std::string id, PluginInstallSource source) {
  const std::string name = id.substr(0, id.find('@'));
  return {PluginKind::External,
          id,
          name,
          "1.2.0",
          "A \"quoted\" plugin",
          "/p/" + name,
          std::move(source),
          1700000000000,
          1700000000123};
}

TEST(PluginRegistry, LocationsAndInstallFolderNames) {
  PluginManagerConfig config;
  config.config_home = "/home/u/.velk";
  // With only config_home set, both paths sit under its "plugins" folder; explicit registry_path
  // and install_root replace them whole.
  EXPECT_EQ(plugin_registry_path(config), fs::path("/home/u/.velk/plugins/installed.json"));
  EXPECT_EQ(plugin_install_root(config), fs::path("/home/u/.velk/plugins/installed"));
  config.registry_path = "/elsewhere/reg.json";
  config.install_root = "/elsewhere/root";
  EXPECT_EQ(plugin_registry_path(config), fs::path("/elsewhere/reg.json"));
  EXPECT_EQ(plugin_install_root(config), fs::path("/elsewhere/root"));

  // Folder names swap '@', '/', ':' and '\\' for '-', so "acme/tools:beta@external" becomes
  // "acme-tools-beta-external"; dots and non-ASCII letters stay as they are.
  EXPECT_EQ(plugin_install_dir_name("demo@external"), "demo-external");
  EXPECT_EQ(plugin_install_dir_name("acme/tools:beta@external"), "acme-tools-beta-external");
  EXPECT_EQ(plugin_install_dir_name("a\\b@bundled"), "a-b-bundled");
  EXPECT_EQ(plugin_install_dir_name("é..x@builtin"), "é..x-builtin");
}

TEST(PluginRegistry, SavedTextIsExactAndReadsBack) {
  PluginHome home;
  InstalledPluginRegistry empty;
  // An empty registry saves as this exact text: two-space indent and no final newline.
  ASSERT_TRUE(save_plugin_registry(home.config, empty));
  EXPECT_EQ(read_text(home.registry_file()), "{\n  \"plugins\": {}\n}");

  InstalledPluginRegistry registry;
  // The ids differ only in case, so the saved order shows byte order: 'B' (0x42) sorts before 'a'
  // (0x61), which sorts before 'b' (0x62).
  for (const char* id : {"b@external", "B@external", "a@external"}) {
    registry.plugins.emplace(id, record(id, PluginInstallSource::local("/src/dir\\x")));
  }
  // One record is switched to a git source and the bundled kind, so both source variants and a
  // non-default kind appear in the text.
  registry.plugins["b@external"].source = PluginInstallSource::git("git@example.invalid:r.git");
  registry.plugins["b@external"].kind = PluginKind::Bundled;
  ASSERT_TRUE(save_plugin_registry(home.config, registry));
  // Keys come out in field order, not alphabetically; the quotes in the description and the
  // backslash in the path are escaped.
  const std::string record_a =
      "    \"a@external\": {\n"
      "      \"kind\": \"external\",\n"
      "      \"id\": \"a@external\",\n"
      "      \"name\": \"a\",\n"
      "      \"version\": \"1.2.0\",\n"
      "      \"description\": \"A \\\"quoted\\\" plugin\",\n"
      "      \"install_path\": \"/p/a\",\n"
      "      \"source\": {\n"
      "        \"type\": \"local_path\",\n"
      "        \"path\": \"/src/dir\\\\x\"\n"
      "      },\n"
      "      \"installed_at_unix_ms\": 1700000000000,\n"
      "      \"updated_at_unix_ms\": 1700000000123\n"
      "    }";
  const std::string text = read_text(home.registry_file());
  // The file must open with "B@external", which proves the byte-wise order of the ids.
  EXPECT_EQ(text.find("{\n  \"plugins\": {\n    \"B@external\": {"), 0u) << text;
  EXPECT_NE(text.find(",\n" + record_a + ",\n    \"b@external\": {\n      \"kind\": \"bundled\""),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("      \"source\": {\n        \"type\": \"git_url\",\n        \"url\": "
                      "\"git@example.invalid:r.git\"\n      },"),
            std::string::npos);
  EXPECT_TRUE(text.ends_with("    }\n  }\n}"));

  auto loaded = load_plugin_registry(home.config);
  ASSERT_TRUE(loaded) << loaded.error().message();
  // Reading the saved text back must give a registry equal to the one saved.
  EXPECT_EQ(*loaded, registry);
}

TEST(PluginRegistry, ReadingRules) {
  PluginHome home;
  // No file: empty, and nothing is created.
  auto missing = load_plugin_registry(home.config);
  ASSERT_TRUE(missing);
  EXPECT_TRUE(missing->plugins.empty());
  EXPECT_FALSE(fs::exists(home.registry_file()));

  // Blank text, an empty object and an unknown top-level key all load as an empty registry.
  for (const char* text : {" \n\t\n", "{}", R"({"plugins":{},"other":1})"}) {
    write_text(home.registry_file(), text);
    auto loaded = load_plugin_registry(home.config);
    ASSERT_TRUE(loaded) << text;
    EXPECT_TRUE(loaded->plugins.empty()) << text;
  }

  // The shared fields leave out "kind" and "updated_at_unix_ms", so each case adds its own.
  const std::string base =
      R"("id":"x@external","name":"x","version":"1","description":"d","install_path":"/p",)"
      R"("source":{"path":"/s","type":"local_path"},"installed_at_unix_ms":1)";
  // No kind: external; an unknown key is dropped; the later of two ids wins.
  write_text(home.registry_file(), R"({"plugins":{"x@external":{"kind":"bundled",)" + base +
                                       R"(,"updated_at_unix_ms":2},"x@external":{)" + base +
                                       R"(,"updated_at_unix_ms":3,"note":"n"}}})");
  auto loaded = load_plugin_registry(home.config);
  ASSERT_TRUE(loaded) << loaded.error().message();
  // The two records with the same id collapse to one, and it is the second: no kind, updated_at 3.
  ASSERT_EQ(loaded->plugins.size(), 1u);
  const InstalledPluginRecord& r = loaded->plugins.at("x@external");
  EXPECT_EQ(r.kind, PluginKind::External);
  EXPECT_EQ(r.updated_at_unix_ms, 3u);
  EXPECT_EQ(r.source, PluginInstallSource::local("/s"));
  // Saving again drops the unknown "note" key and writes the defaulted kind out in full.
  ASSERT_TRUE(save_plugin_registry(home.config, *loaded));
  EXPECT_EQ(read_text(home.registry_file()).find("\"note\""), std::string::npos);
  EXPECT_NE(read_text(home.registry_file()).find("{\n      \"kind\": \"external\",\n"),
            std::string::npos);

  struct Bad {
    std::string text;
    std::string message;
  };
  // Each text must fail as a Json error whose message contains the given phrase. A repeated
  // top-level key is refused, even though repeated plugin ids are accepted, and a negative
  // timestamp is refused.
  const std::vector<Bad> bad = {
      {R"({"plugins":{"x":{)" + base + "}}}", "missing field `updated_at_unix_ms`"},
      {R"({"plugins":{},"plugins":{}})", "duplicate field `plugins`"},
      {R"({"plugins":{"x":{"kind":"global",)" + base + R"(,"updated_at_unix_ms":2}}})",
       "unknown variant `global`"},
      {R"({"plugins":{"x":{)" + base + R"(,"updated_at_unix_ms":-2}}})",
       "invalid value: integer `-2`"},
      {R"({"plugins":{"x":{"id":"x","name":"x","version":"1","description":"d","install_path":"/p",)"
       R"("source":{"type":"svn","url":"u"},"installed_at_unix_ms":1,"updated_at_unix_ms":2}}})",
       "unknown variant `svn`"},
      {R"({"plugins":{"x":{"id":"x","name":"x","version":"1","description":"d","install_path":"/p",)"
       R"("source":{"url":"u"},"installed_at_unix_ms":1,"updated_at_unix_ms":2}}})",
       "missing field `type`"},
      {"{\"plugins\":{}} {}", "trailing characters at line 1"},
  };
  for (const Bad& b : bad) {
    write_text(home.registry_file(), b.text);
    auto failed = load_plugin_registry(home.config);
    ASSERT_FALSE(failed) << b.text;
    EXPECT_EQ(failed.error().kind, PluginError::Kind::Json) << b.text;
    EXPECT_NE(failed.error().message().find(b.message), std::string::npos)
        << failed.error().message();
  }

  // A folder at the registry path is an Io error, not a Json one.
  fs::remove(home.registry_file());
  fs::create_directories(home.registry_file());
  auto folder = load_plugin_registry(home.config);
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().kind, PluginError::Kind::Io);
}

TEST(PluginRegistry, SavingCreatesFoldersRefusesBadPathsAndReplacesTheFileWhole) {
  PluginHome home;
  // Save creates the missing "new/deeper" folders itself.
  home.config.registry_path = home.root() / "new" / "deeper" / "reg.json";
  ASSERT_TRUE(save_plugin_registry(home.config, {}));
  EXPECT_TRUE(fs::exists(home.root() / "new" / "deeper" / "reg.json"));

  // The file is replaced, never rewritten in place: a crash mid-write
  // cannot leave half a registry, and a hard link keeps the old text.
  fs::create_hard_link(home.registry_file(), home.root() / "old-link.json");
  InstalledPluginRegistry registry;
  registry.plugins.emplace("a@external", record("a@external", PluginInstallSource::local("/s")));
  ASSERT_TRUE(save_plugin_registry(home.config, registry));
  // The hard link still holds the empty registry, so the new text went into a new file that
  // replaced the old one by name, not into the old file.
  EXPECT_EQ(read_text(home.root() / "old-link.json"), "{\n  \"plugins\": {}\n}");
  EXPECT_NE(read_text(home.registry_file()).find("a@external"), std::string::npos);

  const std::string before = read_text(home.registry_file());
  // Byte 0xFF is not valid UTF-8, so the save is refused as a Json error and the file on disk
  // keeps its previous text.
  registry.plugins.at("a@external").install_path = "/p/\xff";
  auto refused = save_plugin_registry(home.config, registry);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, PluginError::Kind::Json);
  EXPECT_EQ(refused.error().message(), "path contains invalid UTF-8 characters");
  EXPECT_EQ(read_text(home.registry_file()), before);
}

}  // namespace
}  // namespace velk::plugins
