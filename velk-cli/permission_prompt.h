#pragma once
// The terminal's permission prompter: shows an escalation as a report block,
// asks "Approve this tool call? [y/N]: " and reads one line.

#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>

#include "platform/terminal.h"
#include "runtime/permissions.h"

namespace velk::cli {

// The call in one line that a screen can always show: the tool's name and
// what it will do (the command of a shell tool, the code of REPL, the path
// of a file tool; the whole input as compact JSON for the others), cut to
// 160 characters. Each run of characters that look blank (white space,
// default-ignorable characters, U+2800…: looks_blank of
// platform/invisible.h) but a single space is one note of what it holds
// ("<6000 spaces>", "<line feed, 4 spaces>", "<U+2800 ×400>"), so
// neither padding nor line breaks can push the rest away; controls are
// dropped. A line that has to leave characters out says how many
// ("… (41 more characters)").
[[nodiscard]] std::string approval_summary(std::string_view tool_name, std::string_view input);

class CliPermissionPrompter final : public runtime::PermissionPrompter {
 public:
  // `current_mode` is the run's active mode, printed as the current mode.
  // The question goes to `output` (standard output; standard error in JSON
  // output mode, so the one JSON object on standard output stays valid) and
  // the answer is read from `input`. Both streams are borrowed and must
  // outlive the prompter.
  explicit CliPermissionPrompter(runtime::PermissionMode current_mode);
  CliPermissionPrompter(runtime::PermissionMode current_mode, std::istream& input, std::ostream& output);
  // With the size of the screen the question is shown on (tests).
  CliPermissionPrompter(runtime::PermissionMode current_mode, std::istream& input, std::ostream& output,
                        platform::TerminalSize screen);
  // For one-shot JSON output: the question goes to standard error.
  [[nodiscard]] static CliPermissionPrompter for_json_output(runtime::PermissionMode current_mode);

  // Never fails: a read error denies with "permission approval failed: …".
  // Outside text is shown with controls dropped and other invisible
  // characters as "<U+XXXX>". When the block would not fit on the screen
  // (an input padded with white space or line breaks, or just long), the
  // line of approval_summary comes right above the question, so what is
  // approved is on the screen whatever scrolled away.
  // Each call reads afresh: on a terminal only a line typed after the
  // question was shown answers it (what was typed before is kept for the
  // next prompt; Ctrl+D and Ctrl-C deny this call only, Ctrl-C without
  // waiting for Enter); on other input the next line answers, and an end
  // of input does not stay set for the next call.
  runtime::ApprovalDecision decide(const runtime::PermissionRequest& request) override;

 private:
  CliPermissionPrompter(runtime::PermissionMode current_mode, std::istream& input, std::ostream& output,
                        int screen_fd);
  [[nodiscard]] std::optional<platform::TerminalSize> screen() const;

  runtime::PermissionMode current_mode_;
  std::istream* input_;
  std::ostream* output_;
  int screen_fd_ = -1;  // the terminal the question shows on, if any
  std::optional<platform::TerminalSize> screen_;
};

}  // namespace velk::cli
