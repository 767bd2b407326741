/*
 * Decides whether a tool may run by comparing the policy's active mode with the mode the tool's
 * entry requires, using the enum's declared order. A shortfall either ends in a denial whose
 * reason names both modes or, for the escalations the code lets through, goes to a borrowed
 * prompter whose answer becomes the verdict.
 */
#include "runtime/permissions.h"

#include <array>

namespace velk::runtime {

std::string_view permission_mode_word(PermissionMode mode) {
  // Indexed by the enum's underlying value, so the five words must stay in the same order as the
  // five PermissionMode members.
  static constexpr std::array<std::string_view, 5> k_words = {
      "read-only", "workspace-write", "danger-full-access", "prompt", "allow"};
  return k_words[static_cast<std::size_t>(mode)];
}

PermissionPolicy::PermissionPolicy(
    PermissionMode active_mode,
    const std::vector<std::pair<std::string, PermissionMode>>& tool_requirements)
    : active_mode_(active_mode) {
  // insert_or_assign makes a later pair with a repeated name replace the earlier one.
  for (const auto& [name, mode] : tool_requirements)
    tool_requirements_.insert_or_assign(name, mode);
}

PermissionPolicy& PermissionPolicy::with_tool_requirement(std::string tool_name,
                                                          PermissionMode required_mode) {
  tool_requirements_.insert_or_assign(std::move(tool_name), required_mode);
  return *this;
}

PermissionMode PermissionPolicy::required_mode_for(std::string_view tool_name) const {
  auto it = tool_requirements_.find(tool_name);
  return it == tool_requirements_.end() ? PermissionMode::DangerFullAccess : it->second;
}

PermissionVerdict authorize_permission(const PermissionPolicy& policy, std::string_view tool_name,
                                       std::string_view input, PermissionPrompter* prompter) {
  const PermissionMode active = policy.active_mode();
  const PermissionMode required = policy.required_mode_for(tool_name);
  // Allow passes any requirement; otherwise the enum order decides, e.g. active DangerFullAccess
  // meets a WorkspaceWrite tool.
  if (active == PermissionMode::Allow || active >= required) return PermissionAllow{};

  const bool escalation =
      (active == PermissionMode::WorkspaceWrite && required == PermissionMode::DangerFullAccess) ||
      active == PermissionMode::Prompt;
  // Example: active ReadOnly with a WorkspaceWrite tool is no escalation and yields "requires
  // workspace-write permission; current mode is read-only".
  if (!escalation) {
    return PermissionDeny{"tool '" + std::string(tool_name) + "' requires " +
                          std::string(permission_mode_word(required)) +
                          " permission; current mode is " +
                          std::string(permission_mode_word(active))};
  }
  if (prompter == nullptr) {
    return PermissionDeny{"tool '" + std::string(tool_name) +
                          "' requires approval to escalate from " +
                          std::string(permission_mode_word(active)) + " to " +
                          std::string(permission_mode_word(required))};
  }
  const PermissionRequest request{std::string(tool_name), std::string(input), active, required};
  return prompter->decide(request);
}

}  // namespace velk::runtime
