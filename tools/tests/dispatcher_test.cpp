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
  for (std::string_view name : {"Bash", "read-file", " bash", "", "webfetch", "unknown"}) {
    auto result = execute_tool(name, json::object());
    ASSERT_FALSE(result.has_value()) << name;
    EXPECT_EQ(result.error(), "unsupported tool: " + std::string(name));
  }
}

// Each row reads its own record: a bad input fails with that record's text,
// a good one reaches the row's executor.
TEST(ExecuteTool, EveryRowReadsItsRecordBeforeRunning) {
  struct Row {
    std::string_view name;
    std::string_view good_input;
    std::string_view bad_input_error;  // for the input `true`
  };
  const Row rows[] = {
      {"bash", R"({"command":"true"})", "struct BashCommandInput"},
      {"read_file", R"({"path":"a"})", "struct ReadFileInput"},
      {"write_file", R"({"path":"a","content":""})", "struct WriteFileInput"},
      {"edit_file", R"({"path":"a","old_string":"x","new_string":"y"})", "struct EditFileInput"},
      {"glob_search", R"({"pattern":"*"})", "struct GlobSearchInputValue"},
      {"grep_search", R"({"pattern":"x"})", "struct GrepSearchInput"},
      {"WebFetch", R"({"url":"u","prompt":"p"})", "struct WebFetchInput"},
      {"WebSearch", R"({"query":"q"})", "struct WebSearchInput"},
      {"TodoWrite", R"({"todos":[]})", "struct TodoWriteInput"},
      {"Skill", R"({"skill":"s"})", "struct SkillInput"},
      {"Agent", R"({"description":"d","prompt":"p"})", "struct AgentInput"},
      {"ToolSearch", R"({"query":"q"})", "struct ToolSearchInput"},
      {"NotebookEdit", R"({"notebook_path":"n"})", "struct NotebookEditInput"},
      {"Sleep", R"({"duration_ms":0})", "struct SleepInput"},
      {"SendUserMessage", R"({"message":"m","status":"normal"})", "struct BriefInput"},
      {"Config", R"({"setting":"s"})", "struct ConfigInput"},
      {"StructuredOutput", R"({})", "a map"},
      {"REPL", R"({"code":"1","language":"python"})", "struct ReplInput"},
      {"PowerShell", R"({"command":"x"})", "struct PowerShellInput"},
  };
  std::vector<std::string_view> names;
  for (const Row& row : rows) names.push_back(row.name);
  std::vector<std::string_view> catalogue;
  for (const ToolSpec& spec : builtin_tool_specs()) catalogue.push_back(spec.name);
  EXPECT_EQ(names, catalogue);

  for (const Row& row : rows) {
    auto bad = execute_tool(row.name, json(true));
    ASSERT_FALSE(bad.has_value()) << row.name;
    EXPECT_EQ(bad.error(),
              "invalid type: boolean `true`, expected " + std::string(row.bad_input_error));

    // Until a row's executor is built it says so; once built it must not
    // fail on the record.
    auto good = execute_tool(row.name, json::parse(row.good_input));
    if (!good) {
      EXPECT_EQ(good.error().find("invalid"), std::string::npos) << row.name << ": " << good.error();
      EXPECT_EQ(good.error().find("missing field"), std::string::npos) << row.name;
    }
  }
}

TEST(ExecuteTool, RecordErrorsComeBackUnchangedAndInputIsKept) {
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

TEST(ExecuteTool, NotAvailableText) {
  EXPECT_EQ(tool_not_available_text("WebFetch"), "tool `WebFetch` is not available in this build");
}

TEST(UnixTimestampText, WholeSecondsAndZeroBeforeEpoch) {
  using namespace std::chrono;
  EXPECT_EQ(unix_timestamp_text(system_clock::time_point(seconds(1767225600))), "1767225600");
  EXPECT_EQ(unix_timestamp_text(system_clock::time_point(milliseconds(1767225600999))),
            "1767225600");
  EXPECT_EQ(unix_timestamp_text(system_clock::time_point(seconds(-5))), "0");
  EXPECT_EQ(unix_timestamp_text(system_clock::time_point()), "0");
}

TEST(SplitNotebookSource, PiecesKeepTheirLineFeeds) {
  EXPECT_EQ(split_notebook_source("a\nb"), json({"a\n", "b"}));
  EXPECT_EQ(split_notebook_source("a\nb\n"), json({"a\n", "b\n"}));
  EXPECT_EQ(split_notebook_source("\n"), json({"\n"}));
  EXPECT_EQ(split_notebook_source(""), json({""}));
}

}  // namespace
}  // namespace velk::tools
