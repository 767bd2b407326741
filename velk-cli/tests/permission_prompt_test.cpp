#include "velk-cli/permission_prompt.h"

#include <gtest/gtest.h>

#include <iostream>
#include <sstream>
#include <streambuf>

namespace velk::cli {
namespace {

using runtime::PermissionAllow;
using runtime::PermissionDeny;
using runtime::PermissionMode;
using runtime::PermissionRequest;

PermissionRequest bash_request(std::string input = R"({"command":"rm -rf build"})") {
  return PermissionRequest{"bash", std::move(input), PermissionMode::ReadOnly, PermissionMode::DangerFullAccess};
}

runtime::ApprovalDecision answer(std::string typed) {
  std::istringstream in(std::move(typed));
  std::ostringstream out;
  CliPermissionPrompter prompter(PermissionMode::WorkspaceWrite, in, out);
  return prompter.decide(bash_request());
}

TEST(CliPermissionPrompter, AnswersThatAllowAndDeny) {
  for (const char* typed : {"y\n", "Y\n", "yes\n", "YES\n", "  yes \r\n", "y"}) {
    EXPECT_EQ(answer(typed), runtime::ApprovalDecision(PermissionAllow{})) << typed;
  }
  const runtime::ApprovalDecision denied = PermissionDeny{"tool 'bash' denied by user approval prompt"};
  for (const char* typed : {"n\n", "no\n", "\n", "ye\n", "yeah\n", "", "y es\n"}) {
    EXPECT_EQ(answer(typed), denied) << typed;
  }
}

TEST(CliPermissionPrompter, ShowsTheRequestAsAReportBlock) {
  std::istringstream in("y\n");
  std::ostringstream out;
  CliPermissionPrompter prompter(PermissionMode::WorkspaceWrite, in, out);
  // The prompter's own mode is shown, not the request's.
  (void)prompter.decide(bash_request("{\n  \"command\": \"ls\"\n}"));
  EXPECT_EQ(out.str(),
            "\nPermission approval required\n"
            "  Tool             bash\n"
            "  Current mode     workspace-write\n"
            "  Required mode    danger-full-access\n"
            "  Input            {\n  \"command\": \"ls\"\n}\n"
            "Approve this tool call? [y/N]: ");
}

TEST(CliPermissionPrompter, TheModelsInputCannotDrawOnTheTerminal) {
  std::istringstream in("n\n");
  std::ostringstream out;
  CliPermissionPrompter prompter(PermissionMode::ReadOnly, in, out);
  (void)prompter.decide(bash_request("{\"command\":\"ls\"}\x1b[2K\r\x1b[1A\u009bfake"));
  EXPECT_NE(out.str().find("  Input            {\"command\":\"ls\"}[2K[1Afake\n"), std::string::npos);
  EXPECT_EQ(out.str().find('\x1b'), std::string::npos);
}

// In JSON output mode standard output carries only the JSON object.
TEST(CliPermissionPrompter, JsonOutputAsksOnStandardError) {
  std::istringstream in("y\n");
  std::ostringstream err;
  std::ostringstream out;
  auto* old_in = std::cin.rdbuf(in.rdbuf());
  auto* old_err = std::cerr.rdbuf(err.rdbuf());
  auto* old_out = std::cout.rdbuf(out.rdbuf());
  auto prompter = CliPermissionPrompter::for_json_output(PermissionMode::WorkspaceWrite);
  const auto decision = prompter.decide(bash_request());
  std::cin.rdbuf(old_in);
  std::cerr.rdbuf(old_err);
  std::cout.rdbuf(old_out);
  EXPECT_EQ(decision, runtime::ApprovalDecision(PermissionAllow{}));
  EXPECT_EQ(out.str(), "");
  EXPECT_TRUE(err.str().ends_with("Approve this tool call? [y/N]: "));
}

// A terminal whose reads fail.
class FailingInput : public std::streambuf {
 protected:
  int_type underflow() override { throw std::ios_base::failure("input/output error"); }
};

TEST(CliPermissionPrompter, ReadFailureDenies) {
  FailingInput buffer;
  std::istream in(&buffer);
  std::ostringstream out;
  CliPermissionPrompter prompter(PermissionMode::WorkspaceWrite, in, out);
  const auto decision = prompter.decide(bash_request());
  ASSERT_TRUE(std::holds_alternative<PermissionDeny>(decision));
  EXPECT_TRUE(std::get<PermissionDeny>(decision).reason.starts_with("permission approval failed: "))
      << std::get<PermissionDeny>(decision).reason;
}

// A closed output must not turn into an answer.
TEST(CliPermissionPrompter, UnwritableOutputStillReadsTheAnswer) {
  std::istringstream in("yes\n");
  std::ostream out(nullptr);
  CliPermissionPrompter prompter(PermissionMode::WorkspaceWrite, in, out);
  EXPECT_EQ(prompter.decide(bash_request()), runtime::ApprovalDecision(PermissionAllow{}));
}

}  // namespace
}  // namespace velk::cli
