// The enabledPlugins entry of the user settings file.

#include "plugins/enabled_state.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "plugins/tests/plugin_fixture.h"

namespace velk::plugins {
namespace {

using testing::inode_of;
using testing::read_text;
using testing::write_text;
namespace fs = std::filesystem;

// Each test gets a fresh temporary folder, so no settings file or lock from another test is ever
// seen; home() is never created here, which leaves making the folder to the code under test.
class EnabledState : public ::testing::Test {
 protected:
  fs::path home() const { return temp_.path() / "config"; }
  fs::path file() const { return home() / "settings.json"; }
  platform::TempDir temp_;
};

TEST_F(EnabledState, CreatesTheFolderAndFile) {
  // The config folder does not exist yet, so this call must create both it and settings.json.
  ASSERT_TRUE(set_plugin_enabled(home(), "demo@external", true));
  // The expected text shows the written layout: two-space indentation, each key on its own line
  // and no newline after the closing brace.
  EXPECT_EQ(read_text(file()), "{\n  \"enabledPlugins\": {\n    \"demo@external\": true\n  }\n}");
}

// The Config tool of another velk holds the settings file's lock while it
// rewrites the file: the change waits for it rather than being lost.
TEST_F(EnabledState, WaitsForTheSettingsLock) {
  fs::create_directories(home());
  // The folder must exist before the lock file can be made inside it. The lock sits next to the
  // settings file as settings.json.lock, and holding it in an optional lets reset() release it
  // partway through the test.
  std::optional<platform::FileLock> held = *platform::FileLock::acquire(home() / "settings.json.lock");
  std::thread change([&] { EXPECT_TRUE(set_plugin_enabled(home(), "demo@external", true)); });
  // The pause gives the other thread time to reach the lock; had it written without waiting, the
  // file would already exist on the next check.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(fs::exists(file()));
  // Releasing the lock lets the waiting call go on, and join() makes sure it has finished before
  // the file is checked.
  held.reset();
  change.join();
  EXPECT_TRUE(fs::exists(file()));
}

TEST_F(EnabledState, KeepsEveryOtherKeyAndSortsTheWholeFile) {
  // The input is compact and unsorted, and its arrays hold mixed values. The expected output sorts
  // keys at every object depth but keeps array order, so ["z","a"] stays as written.
  write_text(
      file(),
      R"({"model":"opus","hooks":{"PreToolUse":["z","a"]},"zeta":{"b":1,"a":[true,null,1.5]},)"
      R"("enabledPlugins":{"x@bundled":false}})");
  // The inode is recorded to show that the new text goes into a new file that takes the old one's
  // place.
  const ino_t before = inode_of(file());
  ASSERT_TRUE(set_plugin_enabled(home(), "demo@external", false));
  EXPECT_EQ(read_text(file()),
            "{\n"
            "  \"enabledPlugins\": {\n"
            "    \"demo@external\": false,\n"
            "    \"x@bundled\": false\n"
            "  },\n"
            "  \"hooks\": {\n"
            "    \"PreToolUse\": [\n"
            "      \"z\",\n"
            "      \"a\"\n"
            "    ]\n"
            "  },\n"
            "  \"model\": \"opus\",\n"
            "  \"zeta\": {\n"
            "    \"a\": [\n"
            "      true,\n"
            "      null,\n"
            "      1.5\n"
            "    ],\n"
            "    \"b\": 1\n"
            "  }\n"
            "}");
  // Replaced as a whole by a new file, never truncated in place.
  EXPECT_NE(inode_of(file()), before);

  // Passing nullopt removes the entry altogether instead of storing false.
  ASSERT_TRUE(set_plugin_enabled(home(), "x@bundled", std::nullopt));
  EXPECT_EQ(nlohmann::json::parse(read_text(file()))["enabledPlugins"],
            nlohmann::json({{"demo@external", false}}));
}

TEST_F(EnabledState, BlankFilesListsAndMissingEntries) {
  // A file holding only whitespace is read as an empty object.
  write_text(file(), "  \n");
  ASSERT_TRUE(set_plugin_enabled(home(), "a@external", true));
  EXPECT_EQ(nlohmann::json::parse(read_text(file())),
            nlohmann::json::parse(R"({"enabledPlugins":{"a@external":true}})"));

  // An enabledPlugins value that is not an object is replaced by a new object, while the other
  // key, k, is kept.
  write_text(file(), R"({"enabledPlugins":["a@external"],"k":1})");
  ASSERT_TRUE(set_plugin_enabled(home(), "b@external", true));
  EXPECT_EQ(nlohmann::json::parse(read_text(file())),
            nlohmann::json::parse(R"({"enabledPlugins":{"b@external":true},"k":1})"));

  // Removing what is not there still rewrites the file in its layout.
  write_text(file(), R"({"k":1})");
  ASSERT_TRUE(set_plugin_enabled(home(), "gone@external", std::nullopt));
  // The missing key still yields an empty enabledPlugins object, and the file is written out
  // sorted and indented.
  EXPECT_EQ(read_text(file()), "{\n  \"enabledPlugins\": {},\n  \"k\": 1\n}");
}

TEST_F(EnabledState, RefusesFilesThatAreNotObjectsAndLeavesThemAlone) {
  struct Case {
    std::string text;
    PluginError::Kind kind;
    std::string message;
  };
  // Valid JSON that is not an object gives InvalidManifest, and the message names the file. Text
  // that fails to parse gives the Json kind with the parser's message. Here "{\"a\":" ends at
  // column 5.
  const Case cases[] = {
      {"[1,2]", PluginError::Kind::InvalidManifest,
       "settings file " + file().string() + " must contain a JSON object"},
      {"null", PluginError::Kind::InvalidManifest,
       "settings file " + file().string() + " must contain a JSON object"},
      {"{\"a\":", PluginError::Kind::Json, "EOF while parsing a value at line 1 column 5"},
  };
  for (const Case& c : cases) {
    write_text(file(), c.text);
    auto result = set_plugin_enabled(home(), "demo@external", true);
    // The case text is streamed into the failure message so that a failing case can be identified.
    ASSERT_FALSE(result) << c.text;
    EXPECT_EQ(result.error().kind, c.kind);
    EXPECT_EQ(result.error().message(), c.message);
    // In every refused case the file is left byte for byte as it was.
    EXPECT_EQ(read_text(file()), c.text);
  }
}

}  // namespace
}  // namespace velk::plugins
