#pragma once
// The terminal's permission prompter: shows an escalation as a report block,
// asks "Approve this tool call? [y/N]: " and reads one line.

#include <iosfwd>

#include "runtime/permissions.h"

namespace velk::cli {

class CliPermissionPrompter final : public runtime::PermissionPrompter {
 public:
  // `current_mode` is the run's active mode, printed as the current mode.
  // The question goes to `output` (standard output; standard error in JSON
  // output mode, so the one JSON object on standard output stays valid) and
  // the answer is read from `input`. Both streams are borrowed and must
  // outlive the prompter.
  explicit CliPermissionPrompter(runtime::PermissionMode current_mode);
  CliPermissionPrompter(runtime::PermissionMode current_mode, std::istream& input, std::ostream& output);
  // For one-shot JSON output: the question goes to standard error.
  [[nodiscard]] static CliPermissionPrompter for_json_output(runtime::PermissionMode current_mode);

  // Never fails: a read error denies with "permission approval failed: …".
  // Each call reads afresh: on a terminal the line comes straight from it
  // (Ctrl+D and Ctrl-C deny this call only, Ctrl-C without waiting for
  // Enter); on other input an end of input does not stay set for the next.
  runtime::ApprovalDecision decide(const runtime::PermissionRequest& request) override;

 private:
  runtime::PermissionMode current_mode_;
  std::istream* input_;
  std::ostream* output_;
};

}  // namespace velk::cli
