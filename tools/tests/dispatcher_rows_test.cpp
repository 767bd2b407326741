/*
 * Calls the file and shell tools by name through execute_tool, to show that each dispatcher row
 * reaches its executor and returns JSON text. One sequence works inside a temporary directory: it
 * writes notes.md, reads it from offset 1, edits beta into gamma, then finds the file by glob and
 * the edited line by grep. It also checks grep's backreference rejection, the REPL and bash
 * outputs, and the PowerShell error when no executable is on PATH.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "platform/tests/temp_dir.h"
#include "tools/dispatcher.h"
#include "tools/repl_powershell.h"

namespace velk::tools {
namespace {

using nlohmann::json;

// The shell and file rows reach their executors through the dispatcher.
TEST(DispatcherShellFileRows, RunTheirExecutors) {
  platform::TempDir dir;
  // The canonical root makes the file path built here match the paths the tools report.
  const std::string root = std::filesystem::canonical(dir.path()).string();
  const std::string file = root + "/notes.md";

  auto written = execute_tool("write_file", json{{"path", file}, {"content", "alpha\nbeta\n"}});
  ASSERT_TRUE(written.has_value()) << written.error();
  EXPECT_NE(written->find("\"type\": \"create\""), std::string::npos);

  // Offset 1 skips "alpha", so the content read is "beta" with no trailing newline.
  auto read = execute_tool("read_file", json{{"path", file}, {"offset", 1}});
  ASSERT_TRUE(read.has_value()) << read.error();
  EXPECT_NE(read->find("\"content\": \"beta\""), std::string::npos);

  auto edited = execute_tool("edit_file",
                             json{{"path", file}, {"old_string", "beta"}, {"new_string", "gamma"}});
  ASSERT_TRUE(edited.has_value()) << edited.error();

  auto globbed = execute_tool("glob_search", json{{"pattern", "*.md"}, {"path", root}});
  ASSERT_TRUE(globbed.has_value()) << globbed.error();
  EXPECT_NE(globbed->find(file), std::string::npos);

  // "gam+a" only matches after the edit has turned beta into gamma, so a count of 1 also confirms
  // the edit.
  auto grepped = execute_tool("grep_search",
                              json{{"pattern", "gam+a"}, {"path", root}, {"output_mode", "count"}});
  ASSERT_TRUE(grepped.has_value()) << grepped.error();
  EXPECT_NE(grepped->find("\"numMatches\": 1"), std::string::npos);

  auto bad_regex = execute_tool("grep_search", json{{"pattern", "(a)\\1"}, {"path", root}});
  ASSERT_FALSE(bad_regex.has_value());
  EXPECT_EQ(bad_regex.error(), "backreferences are not supported");

  auto repl = execute_tool("REPL", json{{"code", "printf ok"}, {"language", "sh"}});
  ASSERT_TRUE(repl.has_value()) << repl.error();
  EXPECT_NE(repl->find("\"stdout\": \"ok\""), std::string::npos);

  // bash runs in the current directory. The directory is restored before the assertion, so a
  // failure cannot leave the process inside the temporary directory.
  const auto old = std::filesystem::current_path();
  std::filesystem::current_path(root);
  auto bash =
      execute_tool("bash", json{{"command", "printf hi"}, {"dangerouslyDisableSandbox", true}});
  std::filesystem::current_path(old);
  ASSERT_TRUE(bash.has_value()) << bash.error();
  EXPECT_TRUE(bash->starts_with("{\n  \"stdout\": \"hi\",\n"));

  // The missing-executable error is only checked where neither pwsh nor powershell is installed.
  if (!command_exists("pwsh") && !command_exists("powershell")) {
    auto ps = execute_tool("PowerShell", json{{"command", "Get-Date"}});
    ASSERT_FALSE(ps.has_value());
    EXPECT_EQ(ps.error(),
              "PowerShell executable not found (expected `pwsh` or `powershell` in PATH)");
  }
}

}  // namespace
}  // namespace velk::tools
