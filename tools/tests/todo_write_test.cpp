#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "platform/file.h"
#include "platform/tests/support/scoped_env.h"
#include "platform/tests/temp_dir.h"
#include "tools/dispatcher.h"
#include "tools/executors.h"
#include "tools/tests/scoped_cwd.h"

namespace velk::tools {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Builds an item whose activeForm is the content prefixed by "Doing ", pending by default:
// item("Ship") gives {"Ship", "Doing Ship", Pending}.
TodoItem item(std::string content, TodoStatus status = TodoStatus::Pending) {
  return {content, "Doing " + content, status};
}

class TodoWriteTool : public ::testing::Test {
 protected:
  // Members initialize in declaration order, so the directory exists before root_ resolves it and
  // before cwd_ moves into it. canonical resolves any links in the temporary path, so paths built
  // from root_ match the working directory's real path.
  TodoWriteTool() : root_(fs::canonical(dir_.path())), cwd_(root_) {
    // An inherited VELK_TODO_STORE would send writes elsewhere; without it the store is the file
    // store() names.
    env_.unset("VELK_TODO_STORE");
  }

  fs::path store() const { return root_ / ".velk-todos.json"; }
  // A missing store reads as "<missing>", which no expected text equals, so a comparison fails
  // showing that value instead of dereferencing an empty optional.
  std::string stored() const { return platform::read_file(store()).value_or("<missing>"); }

  platform::TempDir dir_;
  fs::path root_;
  testing::ScopedCwd cwd_;
  testing::ScopedEnv env_;
};

TEST_F(TodoWriteTool, FirstCallCreatesTheStoreAndReportsAnEmptyOldList) {
  auto out = execute_tool("TodoWrite", json::parse(R"({"todos": [
      {"content": "Write parser", "activeForm": "Writing parser", "status": "in_progress"},
      {"content": " Add tests ", "activeForm": "Adding tests", "status": "pending"}]})"));
  ASSERT_TRUE(out.has_value()) << out.error();
  // The reply is pretty-printed with two-space indents, with keys in the order oldTodos, newTodos,
  // verificationNudgeNeeded; the nudge is null while items remain open.
  EXPECT_EQ(*out, R"({
  "oldTodos": [],
  "newTodos": [
    {
      "content": "Write parser",
      "activeForm": "Writing parser",
      "status": "in_progress"
    },
    {
      "content": " Add tests ",
      "activeForm": "Adding tests",
      "status": "pending"
    }
  ],
  "verificationNudgeNeeded": null
})");
  // Texts are stored as given, blanks included.
  EXPECT_EQ(stored(), R"([
  {
    "content": "Write parser",
    "activeForm": "Writing parser",
    "status": "in_progress"
  },
  {
    "content": " Add tests ",
    "activeForm": "Adding tests",
    "status": "pending"
  }
])");

  // The next call reports what the previous one stored.
  auto next = run_todo_write({{item("Ship")}});
  ASSERT_TRUE(next.has_value()) << next.error();
  // Both items written by the first call come back as oldTodos, the second still with its blanks.
  EXPECT_EQ(json::parse(*next)["oldTodos"].size(), 2u);
  EXPECT_EQ(json::parse(*next)["oldTodos"][1]["content"], " Add tests ");
}

TEST_F(TodoWriteTool, BlankTextsAreRefusedBeforeAnythingIsWritten) {
  struct Case {
    std::vector<TodoItem> todos;
    std::string_view error;
  };
  // Rows in order: an empty list; a blank content in the second item while the first item's
  // activeForm is also blank, where the content error wins; and an activeForm of only a tab and a
  // newline, which counts as blank too.
  const Case cases[] = {
      {{}, "todos must not be empty"},
      // Every content is checked before any activeForm.
      {{{"ok", " ", TodoStatus::Pending}, {"   ", "Doing", TodoStatus::Pending}},
       "todo content must not be empty"},
      {{{"ok", "Doing", TodoStatus::Pending}, {"ok", "\t\n", TodoStatus::Pending}},
       "todo activeForm must not be empty"},
  };
  for (const Case& c : cases) {
    auto out = run_todo_write({c.todos});
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error(), c.error);
  }
  // No refused call left a store file behind.
  EXPECT_FALSE(fs::exists(store()));
}

// With three completed items and no content that contains "verif" once lowercased, the nudge is
// true. Any content holding it in another case, such as "Verify", "VERIFIED" or "Verifikation",
// makes it null, as do only two items or an item still in progress. Every all-completed row clears
// the store; the row with an open item keeps it.
TEST_F(TodoWriteTool, AllCompletedClearsTheStoreAndMayNudge) {
  using enum TodoStatus;
  struct Case {
    std::vector<TodoItem> todos;
    bool cleared;
    std::optional<bool> nudge;
  };
  const Case cases[] = {
      {{item("Write parser", Completed), item("Add tests", Completed),
        item("Update docs", Completed)},
       true,
       true},
      {{item("Write parser", Completed), item("Verify output", Completed),
        item("Update docs", Completed)},
       true,
       std::nullopt},
      {{item("Write parser", Completed), item("VERIFIED build", Completed),
        item("Update docs", Completed)},
       true,
       std::nullopt},
      {{item("\u00DCbersetzung Verifikation", Completed), item("a", Completed),
        item("b", Completed)},
       true,
       std::nullopt},
      // The dotted capital I lower-cases to i and a combining dot: no "verif".
      {{item("VER\u0130FY", Completed), item("a", Completed), item("b", Completed)}, true, true},
      {{item("Write parser", Completed), item("Update docs", Completed)}, true, std::nullopt},
      {{item("Write parser", Completed), item("Add tests", InProgress),
        item("Update docs", Completed)},
       false,
       std::nullopt},
  };
  for (const Case& c : cases) {
    auto out = run_todo_write({c.todos});
    ASSERT_TRUE(out.has_value()) << out.error();
    const json parsed = json::parse(*out);
    EXPECT_EQ(parsed["newTodos"].size(), c.todos.size());  // reported unchanged
    EXPECT_EQ(parsed["verificationNudgeNeeded"], c.nudge ? json(*c.nudge) : json())
        << c.todos[0].content;
    // A cleared store holds the text "[]" rather than being removed.
    EXPECT_EQ(stored() == "[]", c.cleared) << stored();
  }
  // After a clearing call the old list is empty.
  ASSERT_TRUE(run_todo_write({{item("x", Completed)}}).has_value());
  // The single completed item cleared the store, so the next call reports an empty old list even
  // though an item was just written.
  EXPECT_EQ(json::parse(*run_todo_write({{item("y")}}))["oldTodos"], json::array());
}

TEST_F(TodoWriteTool, StorePathFromTheEnvironment) {
  // A relative path resolves against the working directory, here root_, and its missing parent
  // "state" is created; the default file is not touched.
  env_.set("VELK_TODO_STORE", "state/todos.json");
  ASSERT_TRUE(run_todo_write({{item("a")}}).has_value());
  EXPECT_TRUE(fs::exists(root_ / "state" / "todos.json"));
  EXPECT_FALSE(fs::exists(store()));

  // An absolute path is used as given, with both missing parent levels created.
  const fs::path absolute = root_ / "elsewhere" / "deep" / "list.json";
  env_.set("VELK_TODO_STORE", absolute.string());
  ASSERT_TRUE(run_todo_write({{item("b")}}).has_value());
  EXPECT_NE(platform::read_file(absolute)->find("\"b\""), std::string::npos);

  // An empty value names no file.
  env_.set("VELK_TODO_STORE", "");
  ASSERT_TRUE(run_todo_write({{item("c")}}).has_value());
  EXPECT_TRUE(fs::exists(store()));
}

// A store that does not read as a list stops the call before anything is written. The error has
// the same positioned text parse_stored_todo_list gives, and the file keeps its bytes. In the
// unknown-status row, column 48 is the closing quote of "done".
TEST_F(TodoWriteTool, MalformedStoreFailsAndIsLeftAlone) {
  struct Case {
    std::string_view text;
    std::string_view error;
  };
  const Case cases[] = {
      {"{}", "invalid type: map, expected a sequence at line 1 column 0"},
      {R"([{"content":"a","activeForm":"b","status":"done"}])",
       "unknown variant `done`, expected one of `pending`, `in_progress`, `completed` at line 1 "
       "column 48"},
      {"[", "EOF while parsing a list at line 1 column 1"},
  };
  for (const Case& c : cases) {
    // Truncating rewrites the store for each row, so an earlier row's text cannot remain.
    std::ofstream(store(), std::ios::trunc) << c.text;
    auto out = run_todo_write({{item("a")}});
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error(), c.error);
    EXPECT_EQ(stored(), c.text);
  }
}

// The store is replaced whole: a link to it stays a link, and no temporary
// file is left beside it.
TEST_F(TodoWriteTool, StoreIsReplacedThroughALink) {
  fs::create_directory(root_ / "real");
  std::ofstream(root_ / "real" / "todos.json") << "[]";
  // The default store path becomes a link to the file in real/.
  fs::create_symlink(root_ / "real" / "todos.json", store());
  ASSERT_TRUE(run_todo_write({{item("a")}}).has_value());
  // Still a link after writing, so the new list reached the link's target instead of the link
  // being replaced by a plain file.
  EXPECT_TRUE(fs::is_symlink(store()));
  EXPECT_NE(platform::read_file(root_ / "real" / "todos.json")->find("\"a\""), std::string::npos);
  // A second write shows the link survives more than one replacement.
  ASSERT_TRUE(run_todo_write({{item("b")}}).has_value());
  EXPECT_NE(platform::read_file(root_ / "real" / "todos.json")->find("\"b\""), std::string::npos);
  std::vector<fs::path> left;
  // Listing real/ catches any temporary file a write left next to the target.
  for (const auto& e : fs::directory_iterator(root_ / "real")) left.push_back(e.path().filename());
  EXPECT_EQ(left, std::vector<fs::path>{"todos.json"});
}

}  // namespace
}  // namespace velk::tools
