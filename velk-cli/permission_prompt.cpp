#include "velk-cli/permission_prompt.h"

#include <cerrno>
#include <cstring>
#include <iostream>
#include <string>
#include <system_error>

#include "platform/utf8.h"
#include "velk-cli/terminal_text.h"

namespace velk::cli {

CliPermissionPrompter::CliPermissionPrompter(runtime::PermissionMode current_mode)
    : CliPermissionPrompter(current_mode, std::cin, std::cout) {}

CliPermissionPrompter::CliPermissionPrompter(runtime::PermissionMode current_mode, std::istream& input,
                                             std::ostream& output)
    : current_mode_(current_mode), input_(&input), output_(&output) {}

CliPermissionPrompter CliPermissionPrompter::for_json_output(runtime::PermissionMode current_mode) {
  return CliPermissionPrompter(current_mode, std::cin, std::cerr);
}

runtime::ApprovalDecision CliPermissionPrompter::decide(const runtime::PermissionRequest& request) {
  std::string block;
  block += "\nPermission approval required\n";
  block += "  Tool             " + strip_control_chars(request.tool_name) + "\n";
  block += "  Current mode     " + std::string(runtime::permission_mode_word(current_mode_)) + "\n";
  block += "  Required mode    " + std::string(runtime::permission_mode_word(request.required_mode)) + "\n";
  block += "  Input            " + strip_control_chars(request.input) + "\n";
  block += "Approve this tool call? [y/N]: ";
  *output_ << block;
  output_->flush();
  output_->clear();  // an unwritable terminal must not decide the answer

  std::string line;
  errno = 0;
  std::getline(*input_, line);
  if (input_->bad()) {
    const int error = errno;
    input_->clear();
    const std::string reason = error != 0 ? std::generic_category().message(error)
                                          : std::make_error_code(std::io_errc::stream).message();
    return runtime::PermissionDeny{"permission approval failed: " + reason};
  }
  if (input_->fail() && !input_->eof()) input_->clear();

  const std::string answer = platform::ascii_lower(platform::trim(line));
  if (answer == "y" || answer == "yes") return runtime::PermissionAllow{};
  return runtime::PermissionDeny{"tool '" + request.tool_name + "' denied by user approval prompt"};
}

}  // namespace velk::cli
