/*
 * Runs the Config tool through execute_tool and checks how it reads and writes named settings.
 * Some settings live in a user file under VELK_CONFIG_HOME, or under HOME when that is unset. The
 * others live in a project file under the working directory. The ConfigTool fixture gives each
 * test a fresh temporary root with a "work" directory as the current directory and both
 * environment variables pointing inside the root, so both files start absent. Most tests send JSON
 * input through config(), parse the pretty JSON reply and read the files back with read(). The
 * last test covers the get_json_path and set_json_path helpers on their own.
 */
#include "tools/config_tool.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "platform/file.h"
#include "platform/tests/support/scoped_env.h"
#include "platform/tests/temp_dir.h"
#include "runtime/settings.h"
#include "tools/dispatcher.h"
#include "tools/executors.h"
#include "tools/tests/scoped_cwd.h"

namespace velk::tools {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

class ConfigTool : public ::testing::Test {
 protected:
  // dir_ is declared before root_, so the temporary directory exists before it is canonicalized.
  // work() is created before cwd_ switches into it, and cwd_ is an optional so that switch can
  // wait until the directory exists.
  ConfigTool() : root_(fs::canonical(dir_.path())) {
    fs::create_directories(work());
    cwd_.emplace(work());
    // Both user-scope locations resolve inside the temporary root, so no test touches the real
    // home directory.
    env_.set("VELK_CONFIG_HOME", (root_ / "config").string());
    env_.set("HOME", (root_ / "home").string());
  }

  fs::path work() const { return root_ / "work"; }
  fs::path user_file() const { return root_ / "config" / "settings.json"; }
  fs::path project_file() const { return work() / ".velk" / "settings.local.json"; }

  // Parent directories are created first and the file is truncated, so a test can replace a file's
  // whole text at any point.
  static void write(const fs::path& path, std::string_view text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::trunc) << text;
  }
  // "<missing>" lets a comparison against expected text fail readably when the file was never
  // written.
  static std::string read(const fs::path& path) {
    return platform::read_file(path).value_or("<missing>");
  }

  // A tool error comes back as the unexpected side. A success is parsed, so callers index fields
  // rather than compare the exact text.
  static std::expected<json, std::string> config(json input) {
    auto out = execute_tool("Config", input);
    if (!out) return std::unexpected(out.error());
    return json::parse(*out);
  }

  // The fields are destroyed in reverse order: the working directory is restored first, then the
  // environment, and the temporary directory is removed last.
  platform::TempDir dir_;
  fs::path root_;
  testing::ScopedEnv env_;
  std::optional<testing::ScopedCwd> cwd_;
};

// A get of a setting that has never been set succeeds, with every value field null.
TEST_F(ConfigTool, GetReadsWithoutCreatingAnything) {
  auto out = execute_tool("Config", json{{"setting", "model"}});
  ASSERT_TRUE(out.has_value()) << out.error();
  EXPECT_EQ(*out, R"({
  "success": true,
  "operation": "get",
  "setting": "model",
  "value": null,
  "previousValue": null,
  "newValue": null,
  "error": null
})");
  // A get must not create the project's .velk directory.
  EXPECT_FALSE(fs::exists(work() / ".velk"));

  // A value of null is a get too; blanks around the name are dropped.
  write(user_file(), R"({"verbose": false, "theme": {"name": "dark"}})");
  EXPECT_EQ((*config({{"setting", " verbose\t"}, {"value", nullptr}}))["setting"], "verbose");
  EXPECT_EQ((*config({{"setting", "verbose"}}))["value"], false);
  EXPECT_EQ((*config({{"setting", "theme"}}))["value"], json({{"name", "dark"}}));

  // A file holding only whitespace reads as having no settings, so the get reports null instead of
  // a parse error.
  write(user_file(), " \n\t");
  EXPECT_EQ((*config({{"setting", "theme"}}))["value"], nullptr);
}

TEST_F(ConfigTool, UnknownAndEmptyNames) {
  // Names are trimmed and then matched case-sensitively. " Verbose " becomes "Verbose", which is
  // unknown, and it is reported in a success:false body rather than as a tool error.
  auto out = execute_tool("Config", json{{"setting", " Verbose "}, {"value", true}});
  ASSERT_TRUE(out.has_value()) << out.error();
  EXPECT_EQ(*out, R"({
  "success": false,
  "operation": null,
  "setting": null,
  "value": null,
  "previousValue": null,
  "newValue": null,
  "error": "Unknown setting: \"Verbose\""
})");
  // A name that is blank after trimming is a tool error, not a reply body, and nothing is written.
  EXPECT_EQ(config({{"setting", "   "}}).error(), "setting must not be empty");
  EXPECT_FALSE(fs::exists(user_file()));
}

// Every setting round-trips through its own file, at its own key path.
TEST_F(ConfigTool, SixteenSettingsWithTheirScopeAndKind) {
  // user selects which file should hold the value. at is its key path in that file, so the dotted
  // name maps to a nested object.
  struct Case {
    std::string_view name;
    bool user;
    json value;  // a valid value of its kind and options
    json::json_pointer at;
  };
  // Ten settings are user-scope and six are project-scope. Each value is valid for its setting's
  // kind and option list.
  const Case cases[] = {
      {"theme", true, "solarized", json::json_pointer("/theme")},
      {"editorMode", true, "emacs", json::json_pointer("/editorMode")},
      {"verbose", true, true, json::json_pointer("/verbose")},
      {"preferredNotifChannel", true, "terminal_bell",
       json::json_pointer("/preferredNotifChannel")},
      {"autoCompactEnabled", true, false, json::json_pointer("/autoCompactEnabled")},
      {"todoFeatureEnabled", true, true, json::json_pointer("/todoFeatureEnabled")},
      {"showTurnDuration", true, false, json::json_pointer("/showTurnDuration")},
      {"fileCheckpointingEnabled", true, true, json::json_pointer("/fileCheckpointingEnabled")},
      {"terminalProgressBarEnabled", true, false,
       json::json_pointer("/terminalProgressBarEnabled")},
      {"teammateMode", true, "in-process", json::json_pointer("/teammateMode")},
      {"model", false, "opus", json::json_pointer("/model")},
      {"language", false, "Deutsch", json::json_pointer("/language")},
      {"alwaysThinkingEnabled", false, true, json::json_pointer("/alwaysThinkingEnabled")},
      {"autoDreamEnabled", false, false, json::json_pointer("/autoDreamEnabled")},
      {"autoMemoryEnabled", false, true, json::json_pointer("/autoMemoryEnabled")},
      {"permissions.defaultMode", false, "acceptEdits",
       json::json_pointer("/permissions/defaultMode")},
  };
  for (const Case& c : cases) {
    const std::string name(c.name);
    auto set = config({{"setting", name}, {"value", c.value}});
    ASSERT_TRUE(set.has_value()) << name << ": " << set.error();
    EXPECT_EQ((*set)["operation"], "set");
    EXPECT_EQ((*set)["value"], c.value);
    EXPECT_EQ((*set)["newValue"], c.value);
    // Each setting is set once on files that start empty, so there is never an earlier value.
    EXPECT_EQ((*set)["previousValue"], nullptr);
    const fs::path file = c.user ? user_file() : project_file();
    EXPECT_EQ(json::parse(read(file))[c.at], c.value) << name;
    EXPECT_EQ((*config({{"setting", name}}))["value"], c.value) << name;
    // The other scope's file does not know it.
    const fs::path other = c.user ? project_file() : user_file();
    // The project file does not exist while the first ten (user-scope) cases run, so the check is
    // skipped then.
    if (fs::exists(other)) {
      EXPECT_FALSE(json::parse(read(other)).contains(c.at)) << name;
    }
  }
  // Every write kept the keys written before it, sorted, without a final
  // newline.
  EXPECT_EQ(read(project_file()), R"({
  "alwaysThinkingEnabled": true,
  "autoDreamEnabled": false,
  "autoMemoryEnabled": true,
  "language": "Deutsch",
  "model": "opus",
  "permissions": {
    "defaultMode": "acceptEdits"
  }
})");
}

TEST_F(ConfigTool, ValuesAreCheckedByKindAndOptions) {
  // When stored is empty, the set must fail with exactly this error text.
  struct Case {
    std::string_view setting;
    json value;
    std::optional<json> stored;  // none: fails with `error`
    std::string_view error = "";
  };
  // Worked cases: booleans accept strings case-insensitively after trimming (" TRUE " gives true),
  // while 1 and 0.5 are rejected. theme turns true into the text "true" and keeps surrounding
  // spaces. Option lists are case-sensitive ("Vim" fails) and are not trimmed ("tmux " fails). For
  // editorMode, a number fails the kind check, but false is turned into "false" and then fails
  // against the options.
  const Case cases[] = {
      {"verbose", " TRUE ", true},
      {"verbose", "False", false},
      {"verbose", "yes", std::nullopt, "setting requires true or false"},
      {"verbose", 1, std::nullopt, "setting requires true or false"},
      {"verbose", 0.5, std::nullopt, "setting requires true or false"},
      {"theme", true, "true"},
      {"theme", "  spaced  ", "  spaced  "},
      {"model", 3, 3},
      {"model", -2.5, -2.5},
      {"editorMode", "vim", "vim"},
      {"editorMode", "Vim", std::nullopt, R"(Invalid value "Vim". Options: default, vim, emacs)"},
      {"editorMode", 2, std::nullopt, "setting requires a string value"},
      {"editorMode", false, std::nullopt, R"(Invalid value "false". Options: default, vim, emacs)"},
      {"teammateMode", "tmux ", std::nullopt,
       R"(Invalid value "tmux ". Options: tmux, in-process, auto)"},
      {"permissions.defaultMode", "bypass", std::nullopt,
       R"(Invalid value "bypass". Options: default, plan, acceptEdits, dontAsk, auto)"},
  };
  for (const Case& c : cases) {
    auto out = config({{"setting", std::string(c.setting)}, {"value", c.value}});
    if (!c.stored) {
      ASSERT_FALSE(out.has_value()) << c.setting << " " << c.value;
      EXPECT_EQ(out.error(), c.error);
      continue;
    }
    ASSERT_TRUE(out.has_value()) << c.setting << " " << c.value << ": " << out.error();
    EXPECT_EQ((*out)["newValue"], *c.stored) << c.setting << " " << c.value;
  }
  // Every number is stored, and reported, as a floating-point number.
  EXPECT_NE(read(project_file()).find("\"model\": -2.5"), std::string::npos);
  // Integer 3 and float 3.0 must both appear as 3.0, in the reply and in the file. The model key
  // is the project file's only key, so it ends with a newline rather than a comma.
  for (const json& given : {json(3), json(3.0)}) {
    auto out = execute_tool("Config", {{"setting", "model"}, {"value", given}});
    ASSERT_TRUE(out.has_value()) << out.error();
    EXPECT_NE(out->find("  \"value\": 3.0,\n"), std::string::npos) << *out;
    EXPECT_NE(out->find("  \"newValue\": 3.0,\n"), std::string::npos) << *out;
    EXPECT_NE(read(project_file()).find("\"model\": 3.0\n"), std::string::npos);
  }
  // Very large values are written in exponent form, here 1e+300.
  ASSERT_TRUE(config({{"setting", "model"}, {"value", 1e300}}).has_value());
  EXPECT_NE(read(project_file()).find("\"model\": 1e+300\n"), std::string::npos);
}

TEST_F(ConfigTool, SetKeepsEveryOtherKey) {
  // "permissions" starts out as a string, so setting permissions.defaultMode replaces it with an
  // object. The old string has no defaultMode, so previousValue is null. Keys are sorted at every
  // depth, including objects inside arrays.
  write(project_file(), R"({"zeta": [1, {"b": 2, "a": 1}], "permissions": "ask", "alpha": "x"})");
  auto out = config({{"setting", "permissions.defaultMode"}, {"value", "plan"}});
  ASSERT_TRUE(out.has_value()) << out.error();
  EXPECT_EQ((*out)["previousValue"], nullptr);
  EXPECT_EQ(read(project_file()), R"({
  "alpha": "x",
  "permissions": {
    "defaultMode": "plan"
  },
  "zeta": [
    1,
    {
      "a": 1,
      "b": 2
    }
  ]
})");

  // A sibling key under permissions, "allow", must survive the set.
  write(project_file(), R"({"permissions": {"allow": ["bash"], "defaultMode": "default"}})");
  out = config({{"setting", "permissions.defaultMode"}, {"value", "dontAsk"}});
  ASSERT_TRUE(out.has_value()) << out.error();
  EXPECT_EQ((*out)["previousValue"], "default");
  EXPECT_EQ(json::parse(read(project_file())),
            json::parse(R"({"permissions": {"allow": ["bash"], "defaultMode": "dontAsk"}})"));

  // The same set again reports the stored value on both sides.
  out = config({{"setting", "permissions.defaultMode"}, {"value", "dontAsk"}});
  EXPECT_EQ((*out)["previousValue"], "dontAsk");
  EXPECT_EQ((*out)["newValue"], "dontAsk");
}

// What Config writes, velk's own settings loader reads back, 3.0 as
// written; numbers other tools wrote keep their values through a rewrite.
TEST_F(ConfigTool, RewrittenFilesStillLoad) {
  // These numbers were written by another tool in forms Config would not produce. They must keep
  // their values after the file is rewritten.
  write(user_file(), R"({"temperature": 0.7, "big": 1e5, "min": -1.0e+28, "count": 12})");
  // theme goes to the user file and model goes to the project file, so the loader has to merge
  // both files.
  ASSERT_TRUE(config({{"setting", "theme"}, {"value", 3}}).has_value());
  ASSERT_TRUE(config({{"setting", "model"}, {"value", 0.25}}).has_value());
  EXPECT_EQ(
      json::parse(read(user_file())),
      json::parse(R"({"big": 1e5, "count": 12, "min": -1e28, "temperature": 0.7, "theme": 3.0})"));
  // The loader reads both files as seen from work(). Its compact render shows big as 100000.0 and
  // keeps count as the integer 12.
  auto settings = runtime::load_settings(runtime::default_settings_loader(work()));
  ASSERT_TRUE(settings.has_value()) << settings.error().message;
  EXPECT_EQ(
      runtime::render_json(runtime::settings_as_json(*settings)),
      R"({"big":100000.0,"count":12,"min":-1e+28,"model":0.25,"temperature":0.7,"theme":3.0})");
}

TEST_F(ConfigTool, BrokenFilesAreReportedAndLeftAlone) {
  struct Case {
    std::string_view text;
    std::string_view error;
  };
  // Two of the broken files have a non-object top level and one has truncated JSON. The parse
  // error gives the line and column where input ended.
  const Case cases[] = {
      {"[]", "config file must contain a JSON object"},
      {"\"text\"", "config file must contain a JSON object"},
      {"{\"theme\": ", "EOF while parsing a value at line 1 column 10"},
  };
  for (const Case& c : cases) {
    write(user_file(), c.text);
    // The file is checked before the value: a bad value still gets the
    // file's error.
    for (const json& input :
         {json{{"setting", "theme"}}, json{{"setting", "verbose"}, {"value", "maybe"}}}) {
      auto out = config(input);
      ASSERT_FALSE(out.has_value()) << c.text;
      EXPECT_EQ(out.error(), c.error);
    }
    // Neither the get nor the failed set may change the broken file's text.
    EXPECT_EQ(read(user_file()), c.text);
  }
}

// A plugin install in another velk holds the user file's lock while it
// rewrites the file: a change waits for it rather than overwriting it.
TEST_F(ConfigTool, AChangeOfTheUserFileWaitsForItsLock) {
  // The lock file sits beside settings.json, so its directory must exist before the lock can be
  // taken.
  fs::create_directories(user_file().parent_path());
  // The lock is held in an optional, so reset() releases it at a chosen moment while the other
  // thread waits.
  std::optional<platform::FileLock> held = *platform::FileLock::acquire(root_ / "config" / "settings.json.lock");
  // EXPECT_TRUE checks that the expected result holds a value, which means the set finally
  // succeeded.
  std::thread change([&] { EXPECT_TRUE(config({{"setting", "verbose"}, {"value", true}})); });
  // After 200 ms the file is still absent, which shows the set is blocked on the lock rather than
  // failing or writing.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(fs::exists(user_file()));
  held.reset();
  change.join();
  EXPECT_EQ(json::parse(read(user_file()))["verbose"], true);
}

TEST_F(ConfigTool, UserScopeNeedsAHome) {
  // With VELK_CONFIG_HOME gone, the user file falls back to HOME/.velk/settings.json.
  env_.unset("VELK_CONFIG_HOME");
  ASSERT_TRUE(config({{"setting", "verbose"}, {"value", true}}).has_value());
  EXPECT_EQ(json::parse(read(root_ / "home" / ".velk" / "settings.json")),
            json({{"verbose", true}}));

  env_.unset("HOME");
  // Without HOME, a user-scope get and a user-scope set both fail with the same error.
  EXPECT_EQ(config({{"setting", "verbose"}}).error(), "HOME is not set");
  EXPECT_EQ(config({{"setting", "verbose"}, {"value", true}}).error(), "HOME is not set");
  // Project settings live in the working directory and still work.
  ASSERT_TRUE(config({{"setting", "language"}, {"value", "fr"}}).has_value());
  EXPECT_EQ(json::parse(read(project_file())), json({{"language", "fr"}}));
}

// get_json_path walks one key per element. It returns nullopt when a step reaches a non-object
// (the string at "s") or a missing key.
TEST(JsonPath, GetAndSetThroughNestedObjects) {
  const std::string_view one[] = {"a"};
  const std::string_view two[] = {"a", "b"};
  const json doc = json::parse(R"({"a": {"b": 1}, "s": "x"})");
  EXPECT_EQ(get_json_path(doc, one), json({{"b", 1}}));
  EXPECT_EQ(get_json_path(doc, two), json(1));
  const std::string_view through_text[] = {"s", "b"};
  EXPECT_EQ(get_json_path(doc, through_text), std::nullopt);
  const std::string_view missing[] = {"a", "c"};
  EXPECT_EQ(get_json_path(doc, missing), std::nullopt);

  json target = json::parse(R"({"a": 5, "k": true})");
  // set_json_path replaces the non-object 5 at "a" with an object holding "b", and leaves "k"
  // untouched.
  set_json_path(target, two, "v");
  EXPECT_EQ(target, json::parse(R"({"a": {"b": "v"}, "k": true})"));
}

}  // namespace
}  // namespace velk::tools
