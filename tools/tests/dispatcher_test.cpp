#include "tools/dispatcher.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>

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

TEST(ExecuteTool, EveryCatalogueNameHasARow) {
  for (const ToolSpec& spec : builtin_tool_specs()) {
    auto result = execute_tool(spec.name, json::object());
    if (!result) {
      EXPECT_EQ(result.error().find("unsupported tool"), std::string::npos) << spec.name;
    }
  }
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
