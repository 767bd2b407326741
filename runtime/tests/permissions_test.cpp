/*
 * Tests permission modes and the policy that decides whether a tool call runs, is refused, or is
 * put to a prompter. A PermissionPolicy maps tool names to required modes. authorize_permission
 * compares the required mode with the active one and consults the prompter only when an escalation
 * is allowed to be asked for. ScriptedPrompter records each request and returns a fixed answer, so
 * tests can check both whether it was asked and with what.
 */
#include "runtime/permissions.h"

#include <gtest/gtest.h>

#include <optional>

namespace velk::runtime {
namespace {

using Mode = PermissionMode;

// A prompter that keeps every request it receives in requests and always returns the answer it was
// built with.
class ScriptedPrompter : public PermissionPrompter {
 public:
  explicit ScriptedPrompter(ApprovalDecision answer) : answer_(std::move(answer)) {}
  ApprovalDecision decide(const PermissionRequest& request) override {
    requests.push_back(request);
    return answer_;
  }
  std::vector<PermissionRequest> requests;

 private:
  ApprovalDecision answer_;
};

// One tool per mode. Any unlisted tool falls back to requiring danger-full-access, as the decision
// table shows.
PermissionPolicy policy_for(Mode active) {
  return PermissionPolicy(active, {{"read_file", Mode::ReadOnly},
                                   {"write_file", Mode::WorkspaceWrite},
                                   {"bash", Mode::DangerFullAccess},
                                   {"Gate", Mode::Prompt},
                                   {"Root", Mode::Allow}});
}

TEST(PermissionMode, WordsAndOrder) {
  EXPECT_EQ(permission_mode_word(Mode::ReadOnly), "read-only");
  EXPECT_EQ(permission_mode_word(Mode::WorkspaceWrite), "workspace-write");
  EXPECT_EQ(permission_mode_word(Mode::DangerFullAccess), "danger-full-access");
  EXPECT_EQ(permission_mode_word(Mode::Prompt), "prompt");
  EXPECT_EQ(permission_mode_word(Mode::Allow), "allow");
  // Comparisons between modes rely on this enum order.
  EXPECT_LT(Mode::DangerFullAccess, Mode::Prompt);
  EXPECT_LT(Mode::Prompt, Mode::Allow);
}

struct Case {
  Mode active;
  const char* tool;
  // nullopt: allowed without asking; "ask": put to the prompter; else the denial.
  std::optional<std::string> outcome;
};

// Rules that the table fixes: a tool whose required mode is at or below the active mode runs
// without asking. From workspace-write, a tool needing danger-full-access is put to the prompter,
// and from prompt so is one needing allow. Every other shortfall is refused with a message naming
// both modes, and the prompter is never called.
TEST(PermissionPolicy, DecisionTable) {
  const std::string ask = "ask";
  const Case cases[] = {
      {Mode::WorkspaceWrite, "bash", ask},
      {Mode::WorkspaceWrite, "write_file", std::nullopt},
      {Mode::WorkspaceWrite, "unlisted", ask},
      {Mode::WorkspaceWrite, "Gate",
       "tool 'Gate' requires prompt permission; current mode is workspace-write"},
      {Mode::ReadOnly, "read_file", std::nullopt},
      {Mode::ReadOnly, "write_file",
       "tool 'write_file' requires workspace-write permission; current mode is read-only"},
      {Mode::ReadOnly, "unlisted",
       "tool 'unlisted' requires danger-full-access permission; current mode is read-only"},
      {Mode::DangerFullAccess, "unlisted", std::nullopt},
      {Mode::DangerFullAccess, "Gate",
       "tool 'Gate' requires prompt permission; current mode is danger-full-access"},
      {Mode::DangerFullAccess, "Root",
       "tool 'Root' requires allow permission; current mode is danger-full-access"},
      {Mode::Prompt, "bash", std::nullopt},
      {Mode::Prompt, "Gate", std::nullopt},
      {Mode::Prompt, "Root", ask},
      {Mode::Allow, "Root", std::nullopt},
      {Mode::Allow, "unlisted", std::nullopt},
      // Lookup is exact: a differently cased name is an unlisted tool.
      {Mode::ReadOnly, "Read_File",
       "tool 'Read_File' requires danger-full-access permission; current mode is read-only"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(permission_mode_word(c.active)) + " " + c.tool);
    const PermissionPolicy policy = policy_for(c.active);
    // The prompter always refuses, so an asked case is told apart from an allowed one by the
    // returned reason.
    ScriptedPrompter prompter(PermissionDeny{"user said no"});
    const PermissionVerdict verdict = authorize_permission(policy, c.tool, "{\"x\":1}", &prompter);
    if (!c.outcome) {
      EXPECT_EQ(verdict, PermissionVerdict(PermissionAllow{}));
      EXPECT_TRUE(prompter.requests.empty());
    } else if (*c.outcome == ask) {
      // The prompter's reason comes back unchanged.
      EXPECT_EQ(verdict, PermissionVerdict(PermissionDeny{"user said no"}));
      ASSERT_EQ(prompter.requests.size(), 1u);
      EXPECT_EQ(prompter.requests[0].tool_name, c.tool);
      EXPECT_EQ(prompter.requests[0].input, "{\"x\":1}");
      EXPECT_EQ(prompter.requests[0].current_mode, c.active);
      // The request carries the policy's own lookup result for the required mode.
      EXPECT_EQ(prompter.requests[0].required_mode, policy.required_mode_for(c.tool));
    } else {
      EXPECT_EQ(verdict, PermissionVerdict(PermissionDeny{*c.outcome}));
      EXPECT_TRUE(prompter.requests.empty());
    }
  }
}

TEST(PermissionPolicy, EscalationWithoutPrompterIsDenied) {
  // Without a prompter an escalation that could have been asked about is refused, with wording
  // that differs from a plain shortfall.
  EXPECT_EQ(authorize_permission(policy_for(Mode::WorkspaceWrite), "bash", "{}", nullptr),
            PermissionVerdict(
                PermissionDeny{"tool 'bash' requires approval to escalate from workspace-write to "
                               "danger-full-access"}));
  EXPECT_EQ(authorize_permission(policy_for(Mode::Prompt), "Root", "{}", nullptr),
            PermissionVerdict(
                PermissionDeny{"tool 'Root' requires approval to escalate from prompt to allow"}));
}

TEST(PermissionPolicy, PrompterAllowRunsAndLaterEntriesWin) {
  ScriptedPrompter yes(PermissionAllow{});
  EXPECT_EQ(authorize_permission(policy_for(Mode::WorkspaceWrite), "bash", "{}", &yes),
            PermissionVerdict(PermissionAllow{}));

  // Among duplicate entries the last one wins, and with_tool_requirement overrides an existing
  // entry afterwards.
  PermissionPolicy policy(Mode::ReadOnly, {{"t", Mode::DangerFullAccess}, {"t", Mode::ReadOnly}});
  EXPECT_EQ(policy.required_mode_for("t"), Mode::ReadOnly);
  policy.with_tool_requirement("t", Mode::WorkspaceWrite);
  EXPECT_EQ(policy.required_mode_for("t"), Mode::WorkspaceWrite);
}

}  // namespace
}  // namespace velk::runtime
