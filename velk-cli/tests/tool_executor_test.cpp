/*
 * Checks CliToolExecutor, which runs a tool and prints its rendered summary to an output stream,
 * with warnings going to an error stream. Calls refused for --allowedTools or for bad JSON input
 * return an error and print nothing. A successful call and an unknown tool each print exactly what
 * render_tool_result gives. Turning emit off keeps the output silent without changing the result,
 * and an output stream that cannot be written loses only the display, not the result.
 */
#include "velk-cli/tool_executor.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "platform/tests/temp_dir.h"
#include "velk-cli/tool_display.h"

namespace velk::cli {
namespace {

struct Harness {
  std::ostringstream out;
  std::ostringstream err;

  // Every executor made by one Harness writes into the same out and err, so a test reads what all
  // of them printed.
  CliToolExecutor executor(std::optional<tools::AllowedToolSet> allowed = std::nullopt, bool emit = true) {
    return CliToolExecutor(std::move(allowed), tools::ToolRegistry{}, emit, out, err);
  }
};

// A summary is written as it is, with a line feed.
std::string printed(std::string_view summary) { return std::string(summary) + "\n"; }

TEST(CliToolExecutor, RefusalsPrintNothing) {
  Harness h;
  auto only_read = h.executor(tools::AllowedToolSet{"read_file"});
  auto refused = only_read.execute("bash", R"({"command":"true"})");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "tool `bash` is not enabled by the current --allowedTools setting");

  auto any = h.executor();
  // Malformed input is rejected before any tool runs, again with nothing printed to either stream.
  auto not_json = any.execute("read_file", "{path");
  ASSERT_FALSE(not_json);
  EXPECT_TRUE(not_json.error().message.starts_with("invalid tool input JSON: ")) << not_json.error().message;
  EXPECT_EQ(h.out.str(), "");
  EXPECT_EQ(h.err.str(), "");
}

TEST(CliToolExecutor, RunsTheToolAndPrintsItsSummary) {
  platform::TempDir dir;
  const auto file = dir.path() / "notes.txt";
  std::ofstream(file) << "alpha\nbeta\n";
  Harness h;
  auto executor = h.executor();
  const std::string input = nlohmann::json::object({{"path", file.string()}}).dump();
  auto result = executor.execute("read_file", input);
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_NE(result->find("alpha"), std::string::npos);
  EXPECT_EQ(h.out.str(), printed(render_tool_result("read_file", *result, false)));

  auto unknown = executor.execute("NoSuchTool", "{}");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message, "unsupported tool: NoSuchTool");
  // An unknown tool is returned as an error and is also printed as a failure summary, unlike the
  // refusals.
  EXPECT_TRUE(h.out.str().ends_with(printed(render_tool_result("NoSuchTool", "unsupported tool: NoSuchTool", true))));

  Harness quiet;
  auto silent = quiet.executor(std::nullopt, false);
  // With emit false the same call returns an equal result while out stays empty.
  EXPECT_EQ(silent.execute("read_file", input), result);
  EXPECT_EQ(quiet.out.str(), "");
}

TEST(CliToolExecutor, AFailedDisplayStillReturnsTheToolsResult) {
  platform::TempDir dir;
  const auto file = dir.path() / "notes.txt";
  std::ofstream(file) << "alpha\n";
  // An ostream built on a null buffer has badbit set, so every write to it fails. The executor
  // warns on err and still returns the tool's result.
  std::ostream closed(nullptr);
  std::ostringstream err;
  CliToolExecutor executor(std::nullopt, tools::ToolRegistry{}, true, closed, err);
  auto result = executor.execute("read_file", nlohmann::json::object({{"path", file.string()}}).dump());
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_NE(result->find("alpha"), std::string::npos);
  EXPECT_TRUE(err.str().starts_with("warning: failed to show the result of tool `read_file`: ")) << err.str();
}

}  // namespace
}  // namespace velk::cli
