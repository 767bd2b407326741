#pragma once
// The permission policy: before a tool runs, the turn loop asks whether the
// active mode covers the mode the tool requires. Escalations that may be
// granted are put to a prompter the caller hands to the turn.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace velk::runtime {

// Ordered: comparisons between modes use this order.
enum class PermissionMode : std::uint8_t {
  ReadOnly,
  WorkspaceWrite,
  DangerFullAccess,
  Prompt,
  Allow
};

// "read-only", "workspace-write", "danger-full-access", "prompt", "allow".
[[nodiscard]] std::string_view permission_mode_word(PermissionMode mode);

struct PermissionRequest {
  std::string tool_name;
  std::string input;  // the tool input's JSON text
  PermissionMode current_mode = PermissionMode::ReadOnly;
  PermissionMode required_mode = PermissionMode::ReadOnly;
};

struct PermissionAllow {
  bool operator==(const PermissionAllow&) const = default;
};
struct PermissionDeny {
  std::string reason;
  bool operator==(const PermissionDeny&) const = default;
};

// The prompter's answer and the policy's answer have the same shape.
using ApprovalDecision = std::variant<PermissionAllow, PermissionDeny>;
using PermissionVerdict = std::variant<PermissionAllow, PermissionDeny>;

// Chosen at run time; the policy borrows it for one call and never owns it.
class PermissionPrompter {
 public:
  virtual ~PermissionPrompter() = default;
  // Blocks the turn's thread until the user answers.
  virtual ApprovalDecision decide(const PermissionRequest& request) = 0;
};

class PermissionPolicy {
 public:
  explicit PermissionPolicy(
      PermissionMode active_mode,
      const std::vector<std::pair<std::string, PermissionMode>>& tool_requirements = {});

  // A later entry for the same name replaces the earlier one.
  PermissionPolicy& with_tool_requirement(std::string tool_name, PermissionMode required_mode);

  [[nodiscard]] PermissionMode active_mode() const { return active_mode_; }
  // Exact, case-sensitive lookup; a tool without an entry needs DangerFullAccess.
  [[nodiscard]] PermissionMode required_mode_for(std::string_view tool_name) const;
  [[nodiscard]] const std::map<std::string, PermissionMode, std::less<>>& tool_requirements()
      const {
    return tool_requirements_;
  }

 private:
  PermissionMode active_mode_;
  std::map<std::string, PermissionMode, std::less<>> tool_requirements_;
};

// `prompter` may be null: escalations are then denied.
[[nodiscard]] PermissionVerdict authorize_permission(const PermissionPolicy& policy,
                                                     std::string_view tool_name,
                                                     std::string_view input,
                                                     PermissionPrompter* prompter);

}  // namespace velk::runtime
