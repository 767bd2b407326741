/*
 * Checks that the dispatcher picks tools by exact name, and that every catalogue row parses its
 * input record before running anything. It also checks that record-parsing errors pass through
 * word for word and that execute_tool leaves the caller's input unchanged. The file ends with unit
 * checks of unix_timestamp_text and split_notebook_source.
 */
#include "tools/dispatcher.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tools/executors.h"
#include "tools/tool_spec.h"

namespace velk::tools {
namespace {

using nlohmann::json;

TEST(ExecuteTool, UnknownNamesAreUnsupported) {
  // Names are matched exactly, with no case folding or trimming, so "Bash" and " bash" fail even
  // though "bash" exists.
  for (std::string_view name : {"Bash", "read-file", " bash", "", "webfetch", "unknown"}) {
    auto result = execute_tool(name, json::object());
    ASSERT_FALSE(result.has_value()) << name;
    EXPECT_EQ(result.error(), "unsupported tool: " + std::string(name));
  }
}

// Each row reads its own record first: an input of the wrong kind fails with
// that record's text and never reaches the executor.
TEST(ExecuteTool, EveryRowReadsItsRecordBeforeRunning) {
  // expected is the type named in the parse error: a record name, or "a map" for StructuredOutput.
  struct Row {
    std::string_view name;
    std::string_view expected;  // what the input `true` was expected to be
  };
  // The rows must follow builtin_tool_specs in the same order, so a new tool needs a row here in
  // its catalogue position.
  const Row rows[] = {
      {"bash", "struct BashCommandInput"},
      {"read_file", "struct ReadFileInput"},
      {"write_file", "struct WriteFileInput"},
      {"edit_file", "struct EditFileInput"},
      {"glob_search", "struct GlobSearchInputValue"},
      {"grep_search", "struct GrepSearchInput"},
      {"WebFetch", "struct WebFetchInput"},
      {"WebSearch", "struct WebSearchInput"},
      {"TodoWrite", "struct TodoWriteInput"},
      {"Skill", "struct SkillInput"},
      {"Agent", "struct AgentInput"},
      {"ToolSearch", "struct ToolSearchInput"},
      {"NotebookEdit", "struct NotebookEditInput"},
      {"Sleep", "struct SleepInput"},
      {"SendUserMessage", "struct BriefInput"},
      {"Config", "struct ConfigInput"},
      {"StructuredOutput", "a map"},
      {"REPL", "struct ReplInput"},
      {"PowerShell", "struct PowerShellInput"},
  };
  std::vector<std::string_view> names;
  for (const Row& row : rows) names.push_back(row.name);
  std::vector<std::string_view> catalogue;
  for (const ToolSpec& spec : builtin_tool_specs()) catalogue.push_back(spec.name);
  EXPECT_EQ(names, catalogue);

  for (const Row& row : rows) {
    // The boolean true is not a valid record for any row, so each call fails while parsing and
    // never reaches an executor.
    auto result = execute_tool(row.name, json(true));
    ASSERT_FALSE(result.has_value()) << row.name;
    EXPECT_EQ(result.error(),
              "invalid type: boolean `true`, expected " + std::string(row.expected));
  }
}

TEST(ExecuteTool, RecordErrorsComeBackUnchangedAndInputIsKept) {
  // An offset of -1 does not fit the unsigned field. The input is compared again afterwards to
  // show the call left it unchanged.
  const json input = json::parse(R"({"path":"a","offset":-1})");
  auto result = execute_tool("read_file", input);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "invalid value: integer `-1`, expected usize");
  EXPECT_EQ(input, json::parse(R"({"path":"a","offset":-1})"));

  auto structured = execute_tool("StructuredOutput", json::array({1}));
  ASSERT_FALSE(structured.has_value());
  EXPECT_EQ(structured.error(), "invalid type: sequence, expected a map");
  EXPECT_EQ(execute_tool("StructuredOutput", json("x")).error(),
            R"(invalid type: string "x", expected a map)");
  EXPECT_EQ(execute_tool("WebFetch", json::object()).error(), "missing field `url`");
}

TEST(UnixTimestampText, WholeSecondsAndZeroBeforeEpoch) {
  using namespace std::chrono;
  // The text is whole seconds since 1970.
  EXPECT_EQ(unix_timestamp_text(system_clock::time_point(seconds(1767225600))), "1767225600");
  // 999 ms past a whole second is dropped, not rounded.
  EXPECT_EQ(unix_timestamp_text(system_clock::time_point(milliseconds(1767225600999))),
            "1767225600");
  // Times before 1970 are clamped to "0" rather than shown as negative.
  EXPECT_EQ(unix_timestamp_text(system_clock::time_point(seconds(-5))), "0");
  EXPECT_EQ(unix_timestamp_text(system_clock::time_point()), "0");
}

TEST(SplitNotebookSource, PiecesKeepTheirLineFeeds) {
  // Each piece keeps its own line feed. A trailing line feed adds no empty piece, and empty input
  // still gives one empty string.
  EXPECT_EQ(split_notebook_source("a\nb"), json({"a\n", "b"}));
  EXPECT_EQ(split_notebook_source("a\nb\n"), json({"a\n", "b\n"}));
  EXPECT_EQ(split_notebook_source("\n"), json({"\n"}));
  EXPECT_EQ(split_notebook_source(""), json({""}));
}

}  // namespace
}  // namespace velk::tools
