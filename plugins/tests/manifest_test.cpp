// Reading and validating plugin manifests from real plugin folders.

#include "plugins/manifest.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "plugins/tests/plugin_fixture.h"

namespace velk::plugins {
namespace {

using testing::make_plugin;
using testing::write_text;
namespace fs = std::filesystem;

TEST(PluginManifestRead, MinimalManifestTakesEveryDefault) {
  // Only the required keys and one tool with its four required fields are given; every other field
  // must fall back to its default.
  auto raw = parse_raw_plugin_manifest(
      R"({"name":"demo","version":"1.0.0","description":"d","tools":[)"
      R"({"name":"t","description":"x","inputSchema":{},"command":"run"}]})");
  ASSERT_TRUE(raw) << raw.error().to_string();
  EXPECT_TRUE(raw->permissions.empty());
  EXPECT_FALSE(raw->default_enabled);
  EXPECT_EQ(raw->hooks, PluginHooks{});
  EXPECT_EQ(raw->lifecycle, PluginLifecycle{});
  EXPECT_TRUE(raw->commands.empty());
  ASSERT_EQ(raw->tools.size(), 1u);
  EXPECT_TRUE(raw->tools[0].args.empty());
  EXPECT_EQ(raw->tools[0].required_permission, "danger-full-access");
}

TEST(PluginManifestRead, UnknownKeysAndLowerCaseHookNamesAreIgnored) {
  // The unknown key "extra", of any shape, is skipped. "pretooluse" does not match the hook key's
  // case, so no hook is read. A top-level inputSchema is ignored, and trailing newlines count as
  // whitespace.
  auto raw = parse_raw_plugin_manifest(
      "{\"name\":\"n\",\"version\":\"v\",\"description\":\"d\",\"extra\":[1,{\"x\":null}],"
      "\"hooks\":{\"pretooluse\":[\"a\"]},\"inputSchema\":null}\n\n");
  ASSERT_TRUE(raw) << raw.error().to_string();
  EXPECT_TRUE(raw->hooks.pre_tool_use.empty());
  // Null, arrays and strings are read as schemas; validation rejects them.
  for (const char* schema : {"null", "[1]", "\"s\""}) {
    auto tool = parse_raw_plugin_manifest(
        std::string(R"({"name":"n","version":"v","description":"d","tools":[{"name":"t",)") +
        R"("description":"x","command":"c","inputSchema":)" + schema + "}]}");
    ASSERT_TRUE(tool) << schema << ": " << tool.error().to_string();
    // The schema survives raw parsing unchanged; dump() reproduces each input text exactly.
    EXPECT_EQ(tool->tools[0].input_schema.dump(), schema);
  }
}

TEST(PluginManifestRead, ReadingErrorsStopAtTheFirstProblemWithItsPosition) {
  // head is 44 characters, so errors placed just after it have columns counted from 45. The
  // duplicate name in one case ends at column 50.
  const std::string head = R"({"name":"n","version":"v","description":"d",)";
  // The reported column 236 lies past head (44) plus the 67 characters of tool text, i.e. at the
  // 125th bracket. With the manifest, tools array and tool object, that bracket opens the 128th
  // level, which the limit refuses.
  const std::string nested = std::string(130, '[') + std::string(130, ']');
  struct Case {
    std::string text;
    std::string message;
  };
  // Each case stops at its first problem. For example, the first case's `{"version":"v"}` is 15
  // characters, and the missing name is reported at its closing brace, column 15.
  const std::vector<Case> cases = {
      {R"({"version":"v"})", "missing field `name` at line 1 column 15"},
      {R"({"name":"n","version":"v"})", "missing field `description` at line 1 column 26"},
      {head + R"("defaultEnabled":null})",
       "invalid type: null, expected a boolean at line 1 column 65"},
      {head + R"("permissions":null})",
       "invalid type: null, expected a sequence at line 1 column 62"},
      {head + R"("name":"again"})", "duplicate field `name` at line 1 column 50"},
      {head + R"("tools":[{"name":"a","name":"b"}]})",
       "duplicate field `name` at line 1 column 71"},
      {head + R"("tools":[{"name":"a","description":"d","command":"c"}]})",
       "missing field `inputSchema` at line 1 column 97"},
      {head + R"("hooks":[1]})",
       "invalid type: integer `1`, expected a sequence at line 1 column 54"},
      {head + R"("permissions":["read",]})", "trailing comma at line 1 column 67"},
      {head + R"("lifecycle":"x"})",
       "invalid type: string \"x\", expected struct PluginLifecycle at line 1 column 59"},
      {R"({"name":"n","version":"v","description":"d"} {})",
       "trailing characters at line 1 column 46"},
      {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
      {"[\"n\"", "EOF while parsing a list at line 1 column 4"},
      {"7", "invalid type: integer `7`, expected struct RawPluginManifest at line 1 column 1"},
      {head + R"("tools":[{"name":"t","description":"x","command":"c","inputSchema":)" + nested +
           "}]}",
       "recursion limit exceeded at line 1 column 236"},
  };
  for (const Case& c : cases) {
    auto raw = parse_raw_plugin_manifest(c.text);
    ASSERT_FALSE(raw) << c.text;
    EXPECT_EQ(raw.error().to_string(), c.message) << c.text;
  }
}

TEST(PluginManifestRead, NestingUpToTheLimitIsAccepted) {
  // The manifest, the tools array and the tool object take three levels.
  const std::string schema = std::string(124, '[') + std::string(124, ']');
  auto raw = parse_raw_plugin_manifest(
      R"({"name":"n","version":"v","description":"d","tools":[{"name":"t","description":"x",)"
      R"("command":"c","inputSchema":)" +
      schema + "}]}");
  EXPECT_TRUE(raw) << raw.error().to_string();
}

// Each test gets its own temp folder. Every load() rewrites demo/plugin.json there and then reads
// and validates it through load_plugin_manifest.
class ManifestFolder : public ::testing::Test {
 protected:
  // Loads a manifest made of the required keys and `extra`.
  std::expected<PluginManifest, PluginError> load(nlohmann::json extra) {
    nlohmann::json manifest{{"name", "demo"}, {"version", "1.0.0"}, {"description", "Demo"}};
    // Keys in extra overwrite the required ones, so a case can blank or replace name, version or
    // description.
    for (auto& [key, value] : extra.items()) manifest[key] = value;
    write_text(dir() / "plugin.json", manifest.dump());
    return load_plugin_manifest(dir());
  }
  fs::path dir() const { return temp_.path() / "demo"; }

  platform::TempDir temp_;
};

TEST_F(ManifestFolder, ValidationCollectsEveryProblemInCheckOrder) {
  struct Case {
    nlohmann::json manifest;
    std::string message;
  };
  // Builds a valid tool, then overwrites the fields a case cares about.
  const auto tool = [](nlohmann::json fields) {
    nlohmann::json t{{"name", "t"},
                     {"description", "d"},
                     {"inputSchema", nlohmann::json::object()},
                     {"command", "run"}};
    for (auto& [key, value] : fields.items()) t[key] = value;
    return t;
  };
  // Problems are joined with "; " in check order: name, version, description, permissions, then
  // tools. Names are trimmed before the empty check. Control and invisible characters are shown as
  // <U+XXXX>. When a name has both kinds, as in the "bom" case, only the control problem is given.
  // Permissions are trimmed but case-sensitive, and an unknown one can also be reported as
  // duplicated. A tool whose trimmed name is empty or repeated gets no further checks, and neither
  // does a repeated command.
  const std::vector<Case> cases = {
      {{{"name", "  "}}, "plugin manifest name cannot be empty"},
      // A name names a folder and shows on the terminal: no controls.
      {{{"name", std::string("victim-external\0", 16)}},
       "plugin manifest name `victim-external<U+0000>` must not contain control characters"},
      {{{"name",
         "a\x1b]0;owned\x07"
         "b"}},
       "plugin manifest name `a<U+001B>]0;owned<U+0007>b` must not contain control characters"},
      {{{"name", "tab\there"}, {"version", ""}},
       "plugin manifest name `tab<U+0009>here` must not contain control characters; plugin "
       "manifest version cannot be empty"},
      {{{"name", "c1\u0085"}},
       "plugin manifest name `c1<U+0085>` must not contain control characters"},
      // Nor what shows nothing: it would list like another plugin, or
      // reorder a report.
      {{{"name", "victim\u200b"}},
       "plugin manifest name `victim<U+200B>` must not contain invisible characters"},
      {{{"name", "\u202ekit\u202c"}},
       "plugin manifest name `<U+202E>kit<U+202C>` must not contain invisible characters"},
      {{{"name", "\u2066a\u2069"}, {"description", ""}},
       "plugin manifest name `<U+2066>a<U+2069>` must not contain invisible characters; plugin "
       "manifest description cannot be empty"},
      {{{"name", "bom\ufeff\x1b"}},
       "plugin manifest name `bom<U+FEFF><U+001B>` must not contain control characters"},
      {{{"version", ""}, {"permissions", {"admin"}}, {"tools", {tool({{"inputSchema", "s"}})}}},
       "plugin manifest version cannot be empty; plugin manifest permission `admin` must be one of "
       "read, write, or execute; plugin tool `t` inputSchema must be a JSON object"},
      {{{"permissions", {"read", " write ", "read"}}},
       "plugin manifest permission `read` is duplicated"},
      {{{"permissions", {"Exec", "Exec"}}},
       "plugin manifest permission `Exec` must be one of read, write, or execute; plugin manifest "
       "permission `Exec` is duplicated"},
      {{{"permissions", {"   "}}}, "plugin permission value cannot be empty"},
      {{{"tools", {tool({{"name", "t"}}), tool({{"name", " t "}, {"description", ""}})}}},
       "plugin tool `t` is duplicated"},
      {{{"tools", {tool({{"name", " "}, {"description", " "}})}}},
       "plugin tool name cannot be empty"},
      {{{"tools", {tool({{"description", ""}, {"command", " "}})}}},
       "plugin tool `t` description cannot be empty; plugin tool `t` command cannot be empty"},
      {{{"tools", {tool({{"requiredPermission", " Read-Only "}})}}},
       "plugin tool `t` requiredPermission `Read-Only` must be read-only, workspace-write, or "
       "danger-full-access"},
      {{{"hooks", {{"PreToolUse", {""}}}}}, "plugin hook command cannot be empty"},
      {{{"lifecycle", {{"Shutdown", {" "}}}}}, "plugin lifecycle command command cannot be empty"},
      {{{"commands", {{{"name", "c"}, {"description", ""}, {"command", ""}}}}},
       "plugin command `c` description cannot be empty; plugin command `c` command cannot be "
       "empty"},
      {{{"commands",
         {{{"name", "c"}, {"description", "d"}, {"command", "x"}},
          {{"name", "c"}, {"description", ""}, {"command", ""}}}}},
       "plugin command `c` is duplicated"},
  };
  // Every failure here is a validation error, not a reading error.
  for (const Case& c : cases) {
    auto manifest = load(c.manifest);
    ASSERT_FALSE(manifest) << c.manifest.dump();
    EXPECT_EQ(manifest.error().kind, PluginError::Kind::ManifestValidation);
    EXPECT_EQ(manifest.error().message(), c.message) << c.manifest.dump();
  }
  // Letters of any script, and symbols, are names like any other.
  auto visible = load({{"name", "café-插件 ✓"}});
  ASSERT_TRUE(visible) << visible.error().message();
  EXPECT_EQ(visible->name, "café-插件 ✓");
}

// A name lists as it shows: no character that shows nothing where it
// stands may make it look like another (each refused row reads `victim` on
// a terminal), while the joiners that scripts and emoji need pass where
// they need them.
TEST_F(ManifestFolder, NamesAreJudgedByWhatTheyShow) {
  // Most refusals share the "invisible" wording; what overrides it only for private-use or
  // unassigned code points.
  struct Refused {
    std::string name;
    std::string shown;
    std::string what = "invisible";
  };
  const Refused refused[] = {
      {"victim ", "victim<U+0020>"},
      {" victim", "<U+0020>victim"},
      {"vic  tim", "vic <U+0020>tim"},
      {"victim\u00a0", "victim<U+00A0>"},
      {"victim\u3000", "victim<U+3000>"},
      {"victim\u2009", "victim<U+2009>"},
      {"victim\u3164", "victim<U+3164>"},
      {"victim\u115f", "victim<U+115F>"},
      {"victim\uffa0", "victim<U+FFA0>"},
      {"victim\u2800", "victim<U+2800>"},
      {"victim\ufe0f", "victim<U+FE0F>"},
      {"victim\U000e0100", "victim<U+E0100>"},
      {"victim\U000e0076\U000e007f", "victim<U+E0076><U+E007F>"},
      {"victim\u034f", "victim<U+034F>"},
      {"victim\u180b", "victim<U+180B>"},
      {"victim\u17b4", "victim<U+17B4>"},
      {"victim\u00ad", "victim<U+00AD>"},
      {"victim\ufffb", "victim<U+FFFB>"},
      {"vic\u200ctim", "vic<U+200C>tim"},
      {"victim\u200d", "victim<U+200D>"},
      // What no font is bound to show as one thing: private use, and code
      // points Unicode has not assigned (by the library's tables).
      {"victim\ue000", "victim<U+E000>", "private-use or unassigned"},
      {"victim\U000f0000", "victim<U+F0000>", "private-use or unassigned"},
      {"victim\u0378", "victim<U+0378>", "private-use or unassigned"},
      {"victim\ufdd0", "victim<U+FDD0>", "private-use or unassigned"},
  };
  for (const auto& [name, shown, what] : refused) {
    auto manifest = load({{"name", name}});
    ASSERT_FALSE(manifest) << shown;
    EXPECT_EQ(manifest.error().message(),
              "plugin manifest name `" + shown + "` must not contain " + what + " characters");
  }
  // Scripts that need a joiner: ZWNJ between Persian letters that join,
  // ZWJ and ZWNJ after a virama, ZWJ between a letter and a virama (the
  // eyelash ra); emoji sequences, presentation selectors and a skin tone;
  // one space between words.
  for (const std::string name : {"ابزار\u200cها", "क्\u200dष-tools", "न\u094d\u200cत", "र\u200d\u094dय-tools",
                                 "👩\u200d💻-helper", "🏳\ufe0f\u200d🌈-flags", "❤\ufe0f-tools",
                                 "1\ufe0f\u20e3-x", "👍🏽-thumbs", "my tool",
                                 "\u0600\u0661-numbers", "🦀-crab", "🫠-melt"}) {
    auto manifest = load({{"name", name}});
    ASSERT_TRUE(manifest) << name << ": " << manifest.error().message();
    EXPECT_EQ(manifest->name, name);
  }
}

TEST_F(ManifestFolder, AValidManifestKeepsItsTextsAndTrimsToolNames) {
  // The manifest name keeps its inner space while tool names are trimmed. Permissions keep their
  // given order, and " read " is trimmed to Read.
  auto manifest = load({{"name", "my demo"},
                        {"permissions", {"execute", " read "}},
                        {"defaultEnabled", true},
                        {"hooks", {{"PostToolUse", {"echo done"}}}},
                        {"tools",
                         {{{"name", " tool "},
                           {"description", "d"},
                           {"inputSchema", nlohmann::json::object()},
                           {"command", "python3"},
                           {"args", {"-c", "print(1)"}},
                           {"requiredPermission", "workspace-write"}}}}});
  ASSERT_TRUE(manifest) << manifest.error().message();
  EXPECT_EQ(manifest->name, "my demo");
  EXPECT_EQ(manifest->permissions,
            (std::vector<PluginPermission>{PluginPermission::Execute, PluginPermission::Read}));
  EXPECT_TRUE(manifest->default_enabled);
  EXPECT_EQ(manifest->hooks.post_tool_use, std::vector<std::string>{"echo done"});
  ASSERT_EQ(manifest->tools.size(), 1u);
  EXPECT_EQ(manifest->tools[0].name, "tool");
  EXPECT_EQ(manifest->tools[0].args, (std::vector<std::string>{"-c", "print(1)"}));
  // The requiredPermission text has been converted to the runtime permission mode.
  EXPECT_EQ(manifest->tools[0].required_permission, runtime::PermissionMode::WorkspaceWrite);
}

TEST_F(ManifestFolder, PathLikeCommandsMustExistUnderTheRoot) {
  write_text(dir() / "bin" / "tool.sh", "#!/bin/sh\n");
  const nlohmann::json fine = {{"name", "ok"},
                               {"description", "d"},
                               {"inputSchema", nlohmann::json::object()},
                               {"command", "./bin/tool.sh"}};
  // A "./" command is joined to the plugin folder and must exist there.
  EXPECT_TRUE(load({{"tools", {fine}}}));
  // Bare names and relative paths without "./" are not looked up.
  for (const char* command : {"not-a-program-anywhere", "bin/missing.sh"}) {
    nlohmann::json t = fine;
    t["command"] = command;
    EXPECT_TRUE(load({{"tools", {t}}})) << command;
  }
  nlohmann::json missing = fine;
  missing["command"] = "./bin/missing.sh";
  // The three missing paths are reported together in the order hook, lifecycle, tool. Relative
  // paths are joined to the folder without normalising, and absolute ones are checked as given.
  auto result = load({{"tools", {missing}},
                      {"hooks", {{"PreToolUse", {"../nowhere/hook.sh"}}}},
                      {"lifecycle", {{"Init", {"/definitely/not/here"}}}}});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(),
            "hook path `" + (dir() / "../nowhere/hook.sh").string() +
                "` does not exist; lifecycle command path `/definitely/not/here` does not exist; "
                "tool path `" +
                (dir() / "./bin/missing.sh").string() + "` does not exist");
}

TEST(PluginManifestFind, LocationsAndUnreadableManifests) {
  platform::TempDir temp;
  const fs::path root = temp.path();
  auto none = load_plugin_manifest(root);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().kind, PluginError::Kind::NotFound);
  // With neither location present, the error names both paths it tried.
  EXPECT_EQ(none.error().message(), "plugin manifest not found at " +
                                        (root / "plugin.json").string() + " or " +
                                        (root / ".velk-plugin/plugin.json").string());

  // The second location; its "./" commands are still looked up from the root.
  write_text(root / "run.sh", "");
  write_text(root / ".velk-plugin" / "plugin.json",
             R"({"name":"n","version":"v","description":"d","hooks":{"PreToolUse":["./run.sh"]}})");
  auto second = load_plugin_manifest(root);
  ASSERT_TRUE(second) << second.error().message();
  // The hook text is kept as written; its "./run.sh" was checked against the root, where run.sh
  // exists.
  EXPECT_EQ(second->hooks.pre_tool_use, std::vector<std::string>{"./run.sh"});

  // A folder named plugin.json is chosen first and cannot be read.
  fs::create_directory(root / "plugin.json");
  auto folder = load_plugin_manifest(root);
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().kind, PluginError::Kind::NotFound);
  EXPECT_EQ(folder.error().message(),
            "plugin manifest not found at " + (root / "plugin.json").string() + ": Is a directory");

  fs::remove(root / "plugin.json");
  write_text(root / "plugin.json", "{\"name\": \"\xff\"}");
  auto bytes = load_plugin_manifest(root);
  ASSERT_FALSE(bytes);
  // A plugin.json with this content gives NotFound, not a JSON error.
  EXPECT_EQ(bytes.error().kind, PluginError::Kind::NotFound);

  write_text(root / "plugin.json", "{\"name\": 1}");
  auto json = load_plugin_manifest(root);
  ASSERT_FALSE(json);
  EXPECT_EQ(json.error().kind, PluginError::Kind::Json);
  // Column 10 is the integer itself: `{"name": ` fills columns 1 to 9.
  EXPECT_EQ(json.error().message(),
            "invalid type: integer `1`, expected a string at line 1 column 10");
}

}  // namespace
}  // namespace velk::plugins
