/*
 * Calls the file, shell, REPL and PowerShell executors directly with their input records, without
 * going through the dispatcher, and checks the start or parts of the pretty JSON each returns. The
 * records are brace-initialized by position, so argument order follows each record's field order.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "platform/tests/temp_dir.h"
#include "tools/executors.h"
#include "tools/repl_powershell.h"

namespace velk::tools {
namespace {

TEST(FileShellExecutors, WriteReadEditAndSearchReturnPrettyJson) {
  platform::TempDir dir;
  const std::string root = std::filesystem::canonical(dir.path()).string();
  const std::string file = root + "/a.txt";
  // A file that did not exist is reported with type "create", and the path comes first after it.
  auto written = run_write_file({file, "one\ntwo\n"});
  ASSERT_TRUE(written.has_value()) << written.error();
  EXPECT_TRUE(written->starts_with("{\n  \"type\": \"create\",\n  \"filePath\": \"" + file + "\""));
  // Offset 1 starts at the second line, "two".
  auto read = run_read_file({file, 1, std::nullopt});
  ASSERT_TRUE(read.has_value());
  EXPECT_NE(read->find("\"content\": \"two\""), std::string::npos);
  // Leaving replace_all unset is reported as false.
  auto edited = run_edit_file({file, "two", "three", std::nullopt});
  ASSERT_TRUE(edited.has_value());
  EXPECT_NE(edited->find("\"replaceAll\": false"), std::string::npos);
  auto glob = run_glob_search({"*.txt", root});
  ASSERT_TRUE(glob.has_value());
  EXPECT_NE(glob->find("\"filenames\": [\n    \"" + file + "\"\n  ]"), std::string::npos);
  GrepSearchInput grep;
  grep.pattern = "thr+ee";
  grep.path = root;
  grep.output_mode = "content";
  auto found = run_grep_search(grep);
  ASSERT_TRUE(found.has_value());
  EXPECT_NE(found->find("\"content\": \"" + file + ":2:three\""), std::string::npos);
  auto failed = run_edit_file({file, "absent", "x", std::nullopt});
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), "old_string not found in file");
}

TEST(FileShellExecutors, BashWritesTheShellRecord) {
  BashCommandInput in;
  in.command = "echo hi";
  in.dangerously_disable_sandbox = true;
  platform::TempDir dir;
  const auto old = std::filesystem::current_path();
  // The directory is restored right after the call and before any assertion can return early.
  std::filesystem::current_path(dir.path());
  auto out = run_bash(in);
  std::filesystem::current_path(old);
  ASSERT_TRUE(out.has_value()) << out.error();
  // echo adds a newline, so stdout is "hi\n" and stderr is empty.
  EXPECT_TRUE(out->starts_with("{\n  \"stdout\": \"hi\\n\",\n  \"stderr\": \"\",\n"));
  EXPECT_NE(out->find("\"dangerouslyDisableSandbox\": true"), std::string::npos);
}

TEST(FileShellExecutors, ReplWritesItsRecord) {
  auto out = run_repl({"printf x", "sh", std::nullopt});
  ASSERT_TRUE(out.has_value()) << out.error();
  EXPECT_TRUE(
      out->starts_with("{\n  \"language\": \"sh\",\n  \"stdout\": \"x\",\n  \"stderr\": \"\",\n"
                       "  \"exitCode\": 0,\n  \"durationMs\": "));
}

TEST(FileShellExecutors, PowerShellMissingIsReported) {
  // The test is skipped where either executable exists, since the error only appears when neither
  // is found.
  if (command_exists("pwsh") || command_exists("powershell"))
    GTEST_SKIP() << "PowerShell is installed";
  auto out = run_powershell({"Get-Date", std::nullopt, std::nullopt, std::nullopt});
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error(),
            "PowerShell executable not found (expected `pwsh` or `powershell` in PATH)");
}

}  // namespace
}  // namespace velk::tools
