/*
 * Exercises settings loading end to end. Each fixture test builds a temporary home and project
 * directory, writes JSON into up to five candidate files, then calls load_settings through
 * default_settings_loader. It then checks the merged object, the typed sections, the MCP server
 * map and the exact error texts. Files are applied in discovery order: user legacy, user, project
 * legacy, project, then local, with later values winning. SetUp points HOME at the temporary home
 * and clears VELK_CONFIG_HOME, so discovery depends only on the fixture. Parameterised suites pin
 * the section and MCP error messages, and free tests cover permission words and the object merge
 * rules.
 */
#include "runtime/settings.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <ostream>
#include <regex>

#include "platform/file.h"
#include "platform/tests/support/param_names.h"
#include "platform/tests/temp_dir.h"
#include "runtime/hooks.h"

namespace velk::runtime {
namespace {

namespace fs = std::filesystem;
using platform::TempDir;

// A config home under a temporary HOME and a project directory beside it.
class SettingsTest : public ::testing::Test {
 protected:
  // Environment variables are process-wide and later tests unset or blank HOME and set
  // VELK_CONFIG_HOME, so every test must reset both here before it runs. setenv with overwrite 1
  // replaces any HOME inherited from the outer environment.
  void SetUp() override {
    home_ = tmp_.path() / "home";
    work_ = tmp_.path() / "work";
    fs::create_directories(home_ / ".velk");
    fs::create_directories(work_ / ".velk");
    ::setenv("HOME", home_.c_str(), 1);
    ::unsetenv("VELK_CONFIG_HOME");
  }

  // ASSERT_TRUE inside a void helper returns only from this helper on failure; the failure is
  // recorded but the calling test keeps running. Tests rewrite the same path many times, and each
  // write replaces the earlier contents whole.
  void write(const fs::path& path, std::string_view text) {
    fs::create_directories(path.parent_path());
    ASSERT_TRUE(platform::write_file_atomic(path, text));
  }
  // The five candidates, in the order discovery lists and merging applies them. The two .velk.json
  // files are the legacy names, whose parse failures are skipped instead of failing the load.
  fs::path user_legacy() const { return home_ / ".velk.json"; }
  fs::path user() const { return home_ / ".velk" / "settings.json"; }
  fs::path project_legacy() const { return work_ / ".velk.json"; }
  fs::path project() const { return work_ / ".velk" / "settings.json"; }
  fs::path local() const { return work_ / ".velk" / "settings.local.json"; }

  // work_ is the project directory; the user paths come from HOME through the config home, not
  // from work_.
  std::expected<MergedSettings, SettingsError> load() {
    return load_settings(default_settings_loader(work_));
  }
  // Collapses a load result into one string so tests can compare a message directly; "<loaded>"
  // marks success.
  std::string load_error() {
    auto settings = load();
    return settings ? "<loaded>" : settings.error().message;
  }

  // Owns the temporary tree; home_ and work_ are subdirectories under it, assigned in SetUp.
  TempDir tmp_;
  fs::path home_;
  fs::path work_;
};

// Missing files are passed over without error. With none present, every typed section keeps its
// default and the empty merged object renders as {}.
TEST_F(SettingsTest, NoFilesGivesDefaults) {
  auto settings = load();
  ASSERT_TRUE(settings) << settings.error().message;
  EXPECT_TRUE(settings->loaded_files.empty());
  EXPECT_TRUE(settings->merged.empty());
  EXPECT_EQ(settings->hooks, HookSettings{});
  EXPECT_EQ(settings->plugins, PluginSettings{});
  EXPECT_TRUE(settings->mcp_servers.empty());
  EXPECT_FALSE(settings->oauth);
  EXPECT_FALSE(settings->model);
  EXPECT_FALSE(settings->permission_mode);
  EXPECT_EQ(settings->sandbox, SandboxConfig{});
  EXPECT_EQ(render_json(settings_as_json(*settings)), "{}");
}

// Trace: user_legacy sets a.x=1 and a.y=[1,2]; user then replaces a.y with [3], because arrays are
// replaced while objects merge key by key, so a.x survives. The two hook keys come from different
// files and both remain. local sets model to null, which stays in the merged JSON, and replaces
// the number obj with an object.
TEST_F(SettingsTest, FiveFilesMergeInOrderLaterWinning) {
  write(user_legacy(), R"({"a": {"x": 1, "y": [1, 2]}, "model": "m", "only": "legacy"})");
  write(user(), R"({"a": {"y": [3]}, "hooks": {"PreToolUse": ["u1"]}})");
  write(project_legacy(), R"({"hooks": {"PostToolUse": ["p1", "p2"]}, "obj": 1})");
  write(project(), "  \n\t\n");  // blank: listed, changes nothing
  write(local(), R"({"model": null, "obj": {"k": true}})");
  auto settings = load();
  ASSERT_TRUE(settings) << settings.error().message;
  EXPECT_EQ(settings->loaded_files,
            (std::vector<SettingsFileEntry>{{user_legacy(), SettingsSource::User},
                                            {user(), SettingsSource::User},
                                            {project_legacy(), SettingsSource::Project},
                                            {project(), SettingsSource::Project},
                                            {local(), SettingsSource::Local}}));
  // Keys come out sorted regardless of file order; PostToolUse sorts before PreToolUse.
  EXPECT_EQ(
      render_json(settings_as_json(*settings)),
      R"({"a":{"x":1,"y":[3]},"hooks":{"PostToolUse":["p1","p2"],"PreToolUse":["u1"]},"model":null,)"
      R"("obj":{"k":true},"only":"legacy"})");
  EXPECT_FALSE(settings->model);  // null is no model, and no error
  EXPECT_EQ(settings->hooks.pre_tool_use, std::vector<std::string>{"u1"});
  EXPECT_EQ(settings->hooks.post_tool_use, (std::vector<std::string>{"p1", "p2"}));
  // The runner carries the two hook lists over unchanged from the typed section.
  HookRunner runner = hook_runner_from_settings(settings->hooks);
  EXPECT_EQ(runner.pre_tool_use, settings->hooks.pre_tool_use);
  EXPECT_EQ(runner.post_tool_use, settings->hooks.post_tool_use);
  // get_setting returns a pointer into the merged object for a top-level key, and nullptr when the
  // key is absent.
  ASSERT_NE(get_setting(*settings, "only"), nullptr);
  EXPECT_EQ(*get_setting(*settings, "only"), JsonValue("legacy"));
  EXPECT_EQ(get_setting(*settings, "absent"), nullptr);
}

// A legacy .velk.json that is not an object or not valid JSON is left out of loaded_files and
// contributes nothing. The same fault in a settings.json aborts the whole load, with that file's
// path as prefix.
TEST_F(SettingsTest, BrokenVelkJsonIsSkippedButOtherFilesFail) {
  write(project_legacy(), "[1, 2]");
  write(user_legacy(), "{not json");
  write(user(), R"({"model": "kept"})");
  auto settings = load();
  ASSERT_TRUE(settings) << settings.error().message;
  EXPECT_EQ(settings->loaded_files,
            (std::vector<SettingsFileEntry>{{user(), SettingsSource::User}}));
  EXPECT_EQ(settings->model, "kept");

  write(project(), "[1, 2]");
  // The project file now holds an array, and no legacy leniency applies to it.
  EXPECT_EQ(load_error(), project().string() + ": top-level settings value must be a JSON object");

  // A broken settings file names the place; a broken .velk.json is skipped
  // whole, its MCP servers included.
  write(project(), "{\n  \"oauth\": {\"callbackPort\": 8080.}\n}");
  // Columns count from 1. Two indent spaces plus "oauth": { and "callbackPort": fill 28 columns,
  // so column 29 is the first digit of 8080. The reported place is where the bad number starts,
  // not the trailing dot.
  EXPECT_EQ(load_error(), project().string() + ": invalid number at line 2 column 29");
  write(project_legacy(), R"({"oauth": {"callbackPort": 8080.}, "mcpServers": 5})");
  // With project() gone, only the broken legacy file is left, so any error would have to come from
  // it.
  fs::remove(project());
  EXPECT_EQ(load_error(), "<loaded>");
}

// The object cases of the public JSON conformance suite, written out here:
// every valid one loads as a user settings file; every invalid one fails
// with one line that names the file and the place, except those the
// reader's leniencies accept.
TEST_F(SettingsTest, ConformanceSuiteObjectCases) {
  // Built at runtime so the long strings case can splice the same text into both the nested and
  // the top-level id value.
  const std::string long_text(40, 'x');
  const std::pair<std::string_view, std::string> valid[] = {
      {"two members", R"({"asd":"sdf", "dfg":"fgh"})"},
      {"one member", R"({"asd":"sdf"})"},
      {"repeated key", R"({"a":"b","a":"c"})"},
      {"repeated key and value", R"({"a":"b","a":"b"})"},
      {"empty", "{}"},
      {"empty key", R"({"":0})"},
      {"escaped NUL in a key", R"({"foo\u0000bar": 42})"},
      {"extreme numbers", R"({ "min": -1.0e+28, "max": 1.0e+28 })"},
      {"long strings", R"({"x":[{"id": ")" + long_text + R"("}], "id": ")" + long_text + R"("})"},
      {"empty array value", R"({"a":[]})"},
      {"escaped Cyrillic",
       R"({"title":"\u041f\u043e\u043b\u0442\u043e\u0440\u0430 \u0417\u0435\u043c\u043b\u0435\u043a\u043e\u043f\u0430" })"},
      {"line feeds between tokens", "{\n\"a\": \"b\"\n}"},
      // Accepted on purpose, although the suite rejects them.
      {"trailing comma", R"({"id":0,})"},
      {"leading zeros", R"({"n":007})"},
      {"raw control character", "{\"a\":\"tab\there\"}"},
  };
  // Each case overwrites user() and reloads. Exactly one loaded file means this text was accepted
  // and no other candidate exists.
  for (const auto& [name, text] : valid) {
    SCOPED_TRACE(name);
    write(user(), text);
    auto settings = load();
    ASSERT_TRUE(settings) << settings.error().message;
    EXPECT_EQ(settings->loaded_files.size(), 1u);
  }
  // The extreme numbers are checked again through the parser alone. Rendering keeps the spelling
  // 1.0e+28 as written and sorts max before min.
  auto extreme = parse_json(R"({ "min": -1.0e+28, "max": 1.0e+28 })");
  ASSERT_TRUE(extreme);
  EXPECT_EQ(render_json(*extreme), R"({"max":1.0e+28,"min":-1.0e+28})");

  // Every case must fail at a place in the text. The first is an array, yet it gets a place error
  // instead of the top-level object message, which has no "at line" part, so the bad token is
  // found before the shape check.
  const std::pair<std::string_view, std::string> invalid[] = {
      {"array as a value of truth", R"(["x", truth])"},
      {"bracket as a key", R"({[: "x"})"},
      {"comma for the colon", R"({"x", null})"},
      {"two colons", R"({"x"::"b"})"},
      {"emoji as a key", "{\xF0\x9F\x87\xA8\xF0\x9F\x87\xAD}"},
      {"garbage after a member", R"({"a":"a" 123})"},
      {"bare key and single quotes", R"({key: 'value'})"},
      {"stray continuation byte in a key", "{\"\xB9\":\"0\",}"},
      {"no colon before the value", R"({"a" b})"},
      {"no key", R"({:"b"})"},
      {"string for the colon", R"({"a" "b"})"},
      {"value cut off", R"({"a":)"},
      {"cut off after the key", R"({"a")"},
      {"number as a key", R"({1:1})"},
      {"huge number as a key", R"({9999E9999:1})"},
      {"null as keys", R"({null:null,null:null})"},
      {"several trailing commas", R"({"id":0,,,,,})"},
      {"single-quoted key", R"({'a':0})"},
      {"closed comment after", R"({"a":"b"}/**/)"},
      {"comment and slash after", R"({"a":"b"}/**//)"},
      {"line comment after", R"({"a":"b"}//)"},
      {"slash after", R"({"a":"b"}/)"},
      {"two commas in a row", R"({"a":"b",,"c":"d"})"},
      {"unquoted key", R"({a: "b"})"},
      {"string cut off", R"({"a":"a)"},
      {"member without a value", R"({ "foo" : "bar", "a" })"},
      {"hash after", R"({"a":"b"}#)"},
  };
  // regex_match must match the whole string. In the default ECMAScript grammar . does not match a
  // line terminator, so a match also proves the message is a single line.
  const std::regex one_line_with_place(".+ at line [0-9]+ column [0-9]+");
  for (const auto& [name, text] : invalid) {
    SCOPED_TRACE(name);
    write(user(), text);
    const std::string error = load_error();
    // The file path and ": " come before the reader's own text.
    EXPECT_TRUE(error.starts_with(user().string() + ": ")) << error;
    EXPECT_TRUE(std::regex_match(error, one_line_with_place)) << error;
  }
}

// Fractional, exponent and very large integer numbers load and render exactly as written in the
// merged JSON. Only typed fields that need an integer reject them.
TEST_F(SettingsTest, NumbersWithFractionsLoadAndIntegerFieldsSayWhatIsWrong) {
  write(user(), R"({"temperature": 0.7, "big": 1e5, "min": -1.0e+28, "seed": 18446744073709551616})");
  auto settings = load();
  ASSERT_TRUE(settings) << settings.error().message;
  EXPECT_EQ(render_json(settings_as_json(*settings)),
            R"({"big":1e5,"min":-1.0e+28,"seed":18446744073709551616,"temperature":0.7})");

  // Both oauth texts supply the three required strings, so checking reaches callbackPort. These
  // errors name "merged settings" instead of a file because typed sections are read from the
  // merged object after all files combine.
  const std::string oauth = R"("clientId": "c", "authorizeUrl": "a", "tokenUrl": "t")";
  write(project(), "{\"oauth\": {" + oauth + ", \"callbackPort\": 8080.5}}");
  // 8080.5 is a number but not an integer. The 20-digit value below is an integer too large, so it
  // gets the range message instead.
  EXPECT_EQ(load_error(), "merged settings.oauth: field callbackPort must be an integer");
  write(project(), "{\"oauth\": {" + oauth + ", \"callbackPort\": 99999999999999999999}}");
  EXPECT_EQ(load_error(), "merged settings.oauth: field callbackPort is out of range");
}

// Read failures are Io errors and stop the load even for a legacy file, whose parse failures would
// otherwise be skipped. The kind asserted shows this byte fails at reading, not parsing; the
// message includes the path.
TEST_F(SettingsTest, ReadFailuresOtherThanNotFoundFailEvenForVelkJson) {
  write(project_legacy(), "{\"a\": \"\xff\"}");
  auto settings = load();
  ASSERT_FALSE(settings);
  EXPECT_EQ(settings.error().kind, SettingsError::Kind::Io);
  EXPECT_NE(settings.error().message.find(project_legacy().string()), std::string::npos);

  fs::remove(project_legacy());
  // A directory where local() expects a file is an Io failure, unlike a missing file, which is
  // passed over.
  fs::create_directories(local());  // a directory where a file is expected
  settings = load();
  ASSERT_FALSE(settings);
  EXPECT_EQ(settings.error().kind, SettingsError::Kind::Io);
}

// One expected failure: the project settings text and its exact message.
struct ErrorCase {
  const char* settings;
  const char* message;
};

// gtest prints a failing parameter through PrintTo; showing the settings text makes the case
// recognisable.
void PrintTo(const ErrorCase& c, std::ostream* os) { *os << c.settings; }

class SettingsErrorTest : public SettingsTest, public ::testing::WithParamInterface<ErrorCase> {};

// Every case faults in a typed section read from the merged object, so the kind is Parse and the
// message starts with merged settings.
TEST_P(SettingsErrorTest, MergedSectionMessages) {
  write(project(), GetParam().settings);
  auto settings = load();
  ASSERT_FALSE(settings);
  EXPECT_EQ(settings.error().kind, SettingsError::Kind::Parse);
  EXPECT_EQ(settings.error().message, GetParam().message);
}

// The cases show callbackPort is range-checked: 65536 and -1 fail, while TypedSections accepts 0
// and 65535. Permission words are case-sensitive and not trimmed, as shown by Plan and the doubled
// space before plan. A required oauth string that is absent or of the wrong type gets the same
// missing string field message.
INSTANTIATE_TEST_SUITE_P(
    Texts, SettingsErrorTest,
    ::testing::Values(
        ErrorCase{R"({"hooks": 5})", "merged settings.hooks: expected JSON object"},
        ErrorCase{R"({"hooks": {"PreToolUse": "cmd"}})",
                  "merged settings.hooks: field PreToolUse must be an array"},
        ErrorCase{R"({"hooks": {"PreToolUse": ["a", 1]}})",
                  "merged settings.hooks: field PreToolUse must contain only strings"},
        ErrorCase{R"({"hooks": {"PostToolUse": [null]}})",
                  "merged settings.hooks: field PostToolUse must contain only strings"},
        ErrorCase{R"({"enabledPlugins": {"a": "yes"}})",
                  "merged settings.enabledPlugins: field a must be a boolean"},
        ErrorCase{R"({"enabledPlugins": [true]})",
                  "merged settings.enabledPlugins: expected JSON object"},
        ErrorCase{R"({"plugins": "p"})", "merged settings.plugins: expected JSON object"},
        ErrorCase{R"({"plugins": {"enabled": []}})",
                  "merged settings.plugins.enabled: expected JSON object"},
        ErrorCase{R"({"plugins": {"enabled": {"z": true, "b": 1}}})",
                  "merged settings.plugins.enabled: field b must be a boolean"},
        ErrorCase{R"({"plugins": {"externalDirectories": "d"}})",
                  "merged settings.plugins: field externalDirectories must be an array"},
        ErrorCase{R"({"plugins": {"installRoot": 1}})",
                  "merged settings.plugins: field installRoot must be a string"},
        ErrorCase{R"({"plugins": {"bundledRoot": false}})",
                  "merged settings.plugins: field bundledRoot must be a string"},
        ErrorCase{R"({"oauth": []})", "merged settings.oauth: expected JSON object"},
        ErrorCase{R"({"oauth": {"clientId": "c", "authorizeUrl": 1, "tokenUrl": "t"}})",
                  "merged settings.oauth: missing string field authorizeUrl"},
        ErrorCase{R"({"oauth": {"authorizeUrl": "a", "tokenUrl": "t"}})",
                  "merged settings.oauth: missing string field clientId"},
        ErrorCase{
            R"({"oauth": {"clientId": "c", "authorizeUrl": "a", "tokenUrl": "t", "callbackPort": 65536}})",
            "merged settings.oauth: field callbackPort is out of range"},
        ErrorCase{
            R"({"oauth": {"clientId": "c", "authorizeUrl": "a", "tokenUrl": "t", "callbackPort": -1}})",
            "merged settings.oauth: field callbackPort is out of range"},
        ErrorCase{
            R"({"oauth": {"clientId": "c", "authorizeUrl": "a", "tokenUrl": "t", "callbackPort": "8080"}})",
            "merged settings.oauth: field callbackPort must be an integer"},
        ErrorCase{
            R"({"oauth": {"clientId": "c", "authorizeUrl": "a", "tokenUrl": "t", "scopes": [1]}})",
            "merged settings.oauth: field scopes must contain only strings"},
        ErrorCase{R"({"permissionMode": "Plan"})",
                  "merged settings.permissionMode: unsupported permission mode Plan"},
        ErrorCase{R"({"permissionMode": "prompt"})",
                  "merged settings.permissionMode: unsupported permission mode prompt"},
        ErrorCase{R"({"permissions": {"defaultMode": " plan"}})",
                  "merged settings.permissions.defaultMode: unsupported permission mode  plan"},
        ErrorCase{R"({"sandbox": 1})", "merged settings.sandbox: expected JSON object"},
        ErrorCase{R"({"sandbox": {"filesystemMode": "Off"}})",
                  "merged settings.sandbox.filesystemMode: unsupported filesystem mode Off"},
        ErrorCase{R"({"sandbox": {"filesystemMode": 1}})",
                  "merged settings.sandbox: field filesystemMode must be a string"},
        ErrorCase{R"({"sandbox": {"enabled": "yes"}})",
                  "merged settings.sandbox: field enabled must be a boolean"},
        ErrorCase{R"({"sandbox": {"allowedMounts": {}}})",
                  "merged settings.sandbox: field allowedMounts must be an array"},
        // Sections are read in a fixed order: hooks before oauth.
        ErrorCase{R"({"oauth": 1, "hooks": 1})", "merged settings.hooks: expected JSON object"}),
    [](const auto& info) { return velk::testing::readable_param_name(info.param.settings, info.index); });

// Sections are spread across the user and project files. permissionMode 5 and model 42 have the
// wrong types, yet the load succeeds. permission_mode matches permissions.defaultMode and model
// stays empty, so these two keys are passed over when mistyped instead of rejected.
TEST_F(SettingsTest, TypedSections) {
  write(user(),
        R"({"enabledPlugins": {"a": true, "b": false}, "permissions": {"defaultMode": "plan"}})");
  write(project(), R"({
    "permissionMode": 5,
    "plugins": {"externalDirectories": ["/x", "y"], "installRoot": "~/plugins", "registryPath": "r"},
    "oauth": {"clientId": "c", "authorizeUrl": "a", "tokenUrl": "t", "callbackPort": 0,
              "manualRedirectUrl": "m", "scopes": ["s1", "s2"]},
    "sandbox": {"enabled": true, "namespaceRestrictions": false, "filesystemMode": "allow-list",
                "allowedMounts": ["/data"]},
    "model": 42,
    "unknownKey": {"kept": true}
  })");
  auto settings = load();
  ASSERT_TRUE(settings) << settings.error().message;
  // plan maps to ReadOnly, as the word table in PermissionModeSettingTest also shows.
  EXPECT_EQ(settings->permission_mode, PermissionMode::ReadOnly);
  EXPECT_FALSE(settings->model);
  // plugins.enabled comes from the user file's enabledPlugins, because the merged plugins object
  // has no enabled key; bundled_root is never set and stays at its default.
  PluginSettings plugins;
  plugins.enabled = {{"a", true}, {"b", false}};
  plugins.external_directories = {"/x", "y"};
  plugins.install_root = "~/plugins";
  plugins.registry_path = "r";
  EXPECT_EQ(settings->plugins, plugins);
  // The positional order is clientId, authorizeUrl, tokenUrl, callbackPort, manualRedirectUrl,
  // scopes; a callbackPort of 0 is accepted.
  EXPECT_EQ(settings->oauth, (OAuthConfig{"c", "a", "t", 0, "m", {"s1", "s2"}}));
  SandboxConfig sandbox;
  sandbox.enabled = true;
  sandbox.namespace_restrictions = false;
  sandbox.filesystem_mode = FilesystemIsolationMode::AllowList;
  sandbox.allowed_mounts = {"/data"};
  EXPECT_EQ(settings->sandbox, sandbox);
  // Unknown keys are not rejected and stay reachable through get_setting.
  EXPECT_NE(get_setting(*settings, "unknownKey"), nullptr);

  // plugins.enabled replaces enabledPlugins whole, even when empty.
  write(local(), R"({"plugins": {"enabled": {}}, "oauth": {"callbackPort": 65535}})");
  // The local oauth sets only callbackPort, yet it loads, because the merged object still holds
  // clientId, authorizeUrl and tokenUrl from the project file. 65535 is the top of the accepted
  // range.
  settings = load();
  ASSERT_TRUE(settings) << settings.error().message;
  EXPECT_TRUE(settings->plugins.enabled.empty());
  EXPECT_EQ(settings->oauth->callback_port, 65535);
}

// ReadOnly and WorkspaceWrite each take three words and DangerFullAccess takes two. A word outside
// the table, such as allow, fails with the context string as prefix.
TEST(PermissionModeSettingTest, Words) {
  const std::pair<const char*, PermissionMode> cases[] = {
      {"default", PermissionMode::ReadOnly},
      {"plan", PermissionMode::ReadOnly},
      {"read-only", PermissionMode::ReadOnly},
      {"acceptEdits", PermissionMode::WorkspaceWrite},
      {"auto", PermissionMode::WorkspaceWrite},
      {"workspace-write", PermissionMode::WorkspaceWrite},
      {"dontAsk", PermissionMode::DangerFullAccess},
      {"danger-full-access", PermissionMode::DangerFullAccess},
  };
  for (const auto& [word, mode] : cases)
    EXPECT_EQ(parse_permission_mode_setting(word, "ctx"), mode) << word;
  EXPECT_EQ(parse_permission_mode_setting("allow", "ctx").error().message,
            "ctx: unsupported permission mode allow");
}

// config_home is HOME/.velk unless VELK_CONFIG_HOME is set and non-empty. The user legacy file
// sits beside the config home, not inside it: with the config home at tmp/cfg it is
// tmp/.velk.json.
TEST_F(SettingsTest, ConfigHomeAndCandidates) {
  EXPECT_EQ(config_home(), home_ / ".velk");
  auto files = discover_settings_files(default_settings_loader(work_));
  EXPECT_EQ(files, (std::vector<SettingsFileEntry>{
                       {home_ / ".velk.json", SettingsSource::User},
                       {home_ / ".velk" / "settings.json", SettingsSource::User},
                       {work_ / ".velk.json", SettingsSource::Project},
                       {work_ / ".velk" / "settings.json", SettingsSource::Project},
                       {work_ / ".velk" / "settings.local.json", SettingsSource::Local}}));

  ::setenv("VELK_CONFIG_HOME", (tmp_.path() / "cfg").c_str(), 1);
  EXPECT_EQ(config_home(), tmp_.path() / "cfg");
  EXPECT_EQ(discover_settings_files(default_settings_loader(work_))[0].path,
            tmp_.path() / ".velk.json");

  ::setenv("VELK_CONFIG_HOME", "/", 1);
  // With the config home at the root, the legacy candidate comes out as the relative .velk.json,
  // while settings.json becomes /settings.json.
  files = discover_settings_files(default_settings_loader(work_));
  EXPECT_EQ(files[0].path, fs::path(".velk.json"));
  EXPECT_EQ(files[1].path, fs::path("/settings.json"));

  // Empty counts as unset: the working directory never stands in for the
  // user's own settings.
  ::setenv("VELK_CONFIG_HOME", "", 1);
  // An empty VELK_CONFIG_HOME falls back to HOME, so both user candidates are under the temporary
  // home again.
  EXPECT_EQ(config_home(), home_ / ".velk");
  files = discover_settings_files(default_settings_loader(work_));
  EXPECT_EQ(files[0].path, home_ / ".velk.json");
  EXPECT_EQ(files[1].path, home_ / ".velk" / "settings.json");
  ::setenv("HOME", "", 1);
  EXPECT_EQ(config_home_from_env(), std::nullopt);
  EXPECT_EQ(config_home(), fs::path(".velk"));

  ::unsetenv("VELK_CONFIG_HOME");
  ::unsetenv("HOME");
  // An unset HOME gives the same relative paths as an empty one.
  EXPECT_EQ(config_home(), fs::path(".velk"));
  files = discover_settings_files(default_settings_loader(work_));
  EXPECT_EQ(files[0].path, fs::path(".velk.json"));
  EXPECT_EQ(files[1].path, fs::path(".velk") / "settings.json");
}

// HOME is unset and the process sits in work_, so the relative user paths and the project paths
// name the same two files. Each is therefore loaded twice, first as User and then as Project.
// settings.local.json does not exist, so it is not listed.
TEST_F(SettingsTest, WithoutHomeTheWorkingDirectoryIsReadTwice) {
  ::unsetenv("HOME");
  write(project_legacy(), R"({"a": 1})");
  write(project(), R"({"b": 2})");
  // The working directory is process-wide. It is restored before any assertion so that a failing
  // ASSERT cannot leave later tests running inside work_.
  const fs::path saved = fs::current_path();
  fs::current_path(work_);
  auto settings = load_settings(default_settings_loader("."));
  fs::current_path(saved);
  ASSERT_TRUE(settings) << settings.error().message;
  EXPECT_EQ(settings->loaded_files,
            (std::vector<SettingsFileEntry>{
                {".velk.json", SettingsSource::User},
                {fs::path(".velk") / "settings.json", SettingsSource::User},
                {fs::path(".") / ".velk.json", SettingsSource::Project},
                {fs::path(".") / ".velk" / "settings.json", SettingsSource::Project}}));
}

// Trace: obj merges recursively, so b gains d beside c and a is untouched. arr is replaced, not
// appended. A string replaced by an object and an object replaced by a number both take the source
// value. null is stored as a value instead of removing the key, and keep, absent from the source,
// is kept.
TEST(MergeJsonObjectsTest, Rules) {
  // The lambda dereferences without checking, so every text passed to it must parse to an object.
  auto parse = [](std::string_view text) { return *parse_json(text)->as_object(); };
  JsonValue::Object target = parse(
      R"({"keep": 1, "obj": {"a": 1, "b": {"c": 1}}, "arr": [1, 2], "s": "x", "o2": {"z": 1}})");
  merge_json_objects(
      target,
      parse(R"({"obj": {"b": {"d": 2}}, "arr": [3], "s": {"now": "object"}, "o2": 7, "n": null})"));
  EXPECT_EQ(
      render_json(JsonValue(target)),
      R"({"arr":[3],"keep":1,"n":null,"o2":7,"obj":{"a":1,"b":{"c":1,"d":2}},"s":{"now":"object"}})");
}

// MCP server entries, all read from the project's settings.json.

struct McpErrorCase {
  // The JSON placed after "mcpServers": in the project file.
  const char* servers;
  const char* suffix;  // after "{path}: "
};

void PrintTo(const McpErrorCase& c, std::ostream* os) { *os << c.servers; }

class McpErrorTest : public SettingsTest, public ::testing::WithParamInterface<McpErrorCase> {};

// Unlike typed-section errors, MCP errors name the file path, because each file's mcpServers is
// read on its own rather than from the merged object.
TEST_P(McpErrorTest, Messages) {
  write(project(), std::string(R"({"mcpServers": )") + GetParam().servers + "}");
  EXPECT_EQ(load_error(), project().string() + ": " + GetParam().suffix);
}

// The cases show the type match is case-sensitive (SSE fails), a missing type means stdio and so
// needs command, and sse, http, sdk and managed-proxy entries each have their own required field.
// When two entries are bad, a is reported although b is written first.
INSTANTIATE_TEST_SUITE_P(
    Texts, McpErrorTest,
    ::testing::Values(
        McpErrorCase{"[]", "mcpServers: expected JSON object"},
        McpErrorCase{R"({"a": 5})", "mcpServers.a: expected JSON object"},
        McpErrorCase{R"({"a": {"type": 1}})", "mcpServers.a: field type must be a string"},
        McpErrorCase{R"({"a": {"type": "SSE", "url": "u"}})",
                     "mcpServers.a: unsupported MCP server type for a: SSE"},
        McpErrorCase{R"({"a": {"args": []}})", "mcpServers.a: missing string field command"},
        McpErrorCase{R"({"a": {"command": 1}})", "mcpServers.a: missing string field command"},
        McpErrorCase{R"({"a": {"command": "c", "args": "x"}})",
                     "mcpServers.a: field args must be an array"},
        McpErrorCase{R"({"a": {"command": "c", "args": [1]}})",
                     "mcpServers.a: field args must contain only strings"},
        McpErrorCase{R"({"a": {"command": "c", "env": []}})",
                     "mcpServers.a: field env must be an object"},
        McpErrorCase{R"({"a": {"command": "c", "env": {"K": 1}}})",
                     "mcpServers.a: field env must contain only string values"},
        McpErrorCase{R"({"a": {"type": "sse"}})", "mcpServers.a: missing string field url"},
        McpErrorCase{R"({"a": {"type": "http", "url": "u", "headers": 1}})",
                     "mcpServers.a: field headers must be an object"},
        McpErrorCase{R"({"a": {"type": "http", "url": "u", "headers": {"h": null}}})",
                     "mcpServers.a: field headers must contain only string values"},
        McpErrorCase{R"({"a": {"type": "ws", "url": "u", "headersHelper": 1}})",
                     "mcpServers.a: field headersHelper must be a string"},
        McpErrorCase{R"({"a": {"type": "sse", "url": "u", "oauth": 5}})",
                     "mcpServers.a.oauth: expected JSON object"},
        McpErrorCase{R"({"a": {"type": "sse", "url": "u", "oauth": {"clientId": 1}}})",
                     "mcpServers.a: field clientId must be a string"},
        McpErrorCase{R"({"a": {"type": "http", "url": "u", "oauth": {"callbackPort": 70000}}})",
                     "mcpServers.a: field callbackPort is out of range"},
        McpErrorCase{R"({"a": {"type": "http", "url": "u", "oauth": {"callbackPort": true}}})",
                     "mcpServers.a: field callbackPort must be an integer"},
        McpErrorCase{
            R"({"a": {"type": "http", "url": "u", "oauth": {"authServerMetadataUrl": []}}})",
            "mcpServers.a: field authServerMetadataUrl must be a string"},
        McpErrorCase{R"({"a": {"type": "http", "url": "u", "oauth": {"xaa": "y"}}})",
                     "mcpServers.a: field xaa must be a boolean"},
        McpErrorCase{R"({"a": {"type": "sdk"}})", "mcpServers.a: missing string field name"},
        McpErrorCase{R"({"a": {"type": "managed-proxy", "url": "u"}})",
                     "mcpServers.a: missing string field id"},
        McpErrorCase{R"({"b": {"type": "x"}, "a": {"type": "y"}})",
                     "mcpServers.a: unsupported MCP server type for a: y"}),
    [](const auto& info) { return velk::testing::readable_param_name(info.param.servers, info.index); });

// Fields a transport does not use are ignored: url on a stdio entry and oauth on a ws entry, even
// oauth 5, which is an error on an sse entry. An empty oauth object gives default
// McpServerOAuthSettings, not an absent value.
TEST_F(SettingsTest, McpEntriesOfEveryTransport) {
  write(project(), R"({"mcpServers": {
    "stdio": {"command": "srv"},
    "full": {"type": "stdio", "command": "srv", "args": ["-v"], "env": {"B": "2", "A": "1"}, "url": "ignored"},
    "sse": {"type": "sse", "url": "https://s", "headers": {"X": "y"}, "headersHelper": "h"},
    "http": {"type": "http", "url": "u", "oauth": {}},
    "httpauth": {"type": "http", "url": "u", "oauth": {"clientId": "c", "callbackPort": 9, "authServerMetadataUrl": "m", "xaa": true}},
    "ws": {"type": "ws", "url": "u", "oauth": 5},
    "sdk": {"type": "sdk", "name": "n"},
    "proxy": {"type": "managed-proxy", "url": "u", "id": "i"}
  }})");
  auto settings = load();
  ASSERT_TRUE(settings) << settings.error().message;
  const McpServerMap& servers = settings->mcp_servers;
  ASSERT_EQ(servers.size(), 8u);
  // Every entry here comes from project(), so each records the Project scope.
  for (const auto& [name, entry] : servers) EXPECT_EQ(entry.scope, SettingsSource::Project) << name;
  using S = McpServerSettings;
  EXPECT_EQ(servers.at("stdio").config, (S{S::Stdio{"srv", {}, {}}}));
  // The file writes env as B then A, and the expectation lists A then B.
  EXPECT_EQ(servers.at("full").config, (S{S::Stdio{"srv", {"-v"}, {{"A", "1"}, {"B", "2"}}}}));
  EXPECT_EQ(servers.at("sse").config, (S{S::Sse{{"https://s", {{"X", "y"}}, "h", std::nullopt}}}));
  EXPECT_EQ(servers.at("http").config,
            (S{S::Http{{"u", {}, std::nullopt, McpServerOAuthSettings{}}}}));
  EXPECT_EQ(servers.at("httpauth").config,
            (S{S::Http{{"u", {}, std::nullopt, McpServerOAuthSettings{"c", 9, "m", true}}}}));
  EXPECT_EQ(servers.at("ws").config, (S{S::Ws{"u", {}, std::nullopt}}));
  EXPECT_EQ(servers.at("sdk").config, (S{S::Sdk{"n"}}));
  EXPECT_EQ(servers.at("proxy").config, (S{S::ManagedProxy{"u", "i"}}));
}

// The typed map and the merged JSON disagree on purpose. The typed map takes the later file's
// entry whole, with that file's scope. The merged object combines the same entries key by key, so
// a keeps args from the user file and b ends up with command, name and type together.
TEST_F(SettingsTest, McpEntriesReplaceWholeAcrossFiles) {
  write(user(),
        R"({"mcpServers": {"a": {"command": "x", "args": ["1"]}, "b": {"command": "ub"}}})");
  write(local(), R"({"mcpServers": {"a": {"command": "y"}, "b": {"type": "sdk", "name": "lb"}}})");
  auto settings = load();
  ASSERT_TRUE(settings) << settings.error().message;
  using S = McpServerSettings;
  EXPECT_EQ(settings->mcp_servers.at("a"),
            (McpServerEntry{SettingsSource::Local, S{S::Stdio{"y", {}, {}}}}));
  EXPECT_EQ(settings->mcp_servers.at("b"),
            (McpServerEntry{SettingsSource::Local, S{S::Sdk{"lb"}}}));
  // The merged object merges the same entries key by key.
  EXPECT_EQ(render_json(*get_setting(*settings, "mcpServers")),
            R"({"a":{"args":["1"],"command":"y"},"b":{"command":"ub","name":"lb","type":"sdk"}})");

  // local no longer names a, so a's entry comes from the user file again, with User scope.
  write(local(), R"({"mcpServers": {"b": {"command": "lb"}}})");
  settings = load();
  ASSERT_TRUE(settings);
  EXPECT_EQ(settings->mcp_servers.at("a").scope, SettingsSource::User);
  EXPECT_EQ(settings->mcp_servers.at("b").scope, SettingsSource::Local);

  // A later entry is read alone: without "type" it is a stdio entry.
  write(user(), R"({"mcpServers": {"a": {"type": "sse", "url": "u", "headers": {"h": "v"}}}})");
  // The user entry is a valid sse server, and merging would give a type sse and url u2. The
  // project entry is checked alone, though, and lacks command, so the load fails with the project
  // path.
  write(project(), R"({"mcpServers": {"a": {"url": "u2"}}})");
  EXPECT_EQ(load_error(), project().string() + ": mcpServers.a: missing string field command");
}

}  // namespace
}  // namespace velk::runtime
