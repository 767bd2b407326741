#include "velk-cli/permission_prompt.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <optional>
#include <string>
#include <system_error>

#include "platform/process.h"
#include "platform/terminal.h"
#include "platform/utf8.h"
#include "velk-cli/terminal_text.h"

namespace velk::cli {

namespace {

// What came back for the question.
struct Answer {
  std::string line;            // as read, its line end included when there was one
  bool interrupted = false;    // Ctrl-C
  std::optional<std::string> error;
};

volatile std::sig_atomic_t g_question_interrupted = 0;

extern "C" void answer_no(int, siginfo_t* info, void*) {
  const int saved_errno = errno;
  if (!platform::relayed_ctrl_c(info)) g_question_interrupted = 1;
  errno = saved_errno;
}

// While the question waits on a terminal, Ctrl-C answers it (no) at once
// instead of stopping the turn: the handler only sets a flag, and without
// SA_RESTART the wait for input returns.
class CtrlCAnswersNo {
 public:
  CtrlCAnswersNo() {
    g_question_interrupted = 0;
    struct sigaction action {};
    action.sa_sigaction = answer_no;
    action.sa_flags = SA_SIGINFO;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGINT, &action, &previous_);
  }
  ~CtrlCAnswersNo() { ::sigaction(SIGINT, &previous_, nullptr); }
  CtrlCAnswersNo(const CtrlCAnswersNo&) = delete;
  CtrlCAnswersNo& operator=(const CtrlCAnswersNo&) = delete;

 private:
  struct sigaction previous_ {};
};

// One line from the terminal (cooked: a read returns at most one line), read
// straight from the descriptor: there is no end-of-input flag to outlive a
// Ctrl+D, so the next question reads afresh.
Answer read_terminal_line() {
  CtrlCAnswersNo ctrl_c;
  Answer answer;
  for (;;) {
    pollfd in{STDIN_FILENO, POLLIN, 0};
    const int ready = ::poll(&in, 1, -1);
    // A termination signal wakes the wait too: velk is leaving, nobody answers.
    if (g_question_interrupted != 0 || platform::quitting()) {
      answer.interrupted = true;
      return answer;
    }
    if (ready < 0) {
      if (errno == EINTR) continue;
      answer.error = std::generic_category().message(errno);
      return answer;
    }
    char buffer[1024];
    const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      answer.error = std::generic_category().message(errno);
      return answer;
    }
    if (n == 0) return answer;  // Ctrl+D: end of input
    answer.line.append(buffer, static_cast<std::size_t>(n));
    if (answer.line.ends_with('\n')) return answer;
  }
}

Answer read_stream_line(std::istream& input) {
  Answer answer;
  errno = 0;
  std::getline(input, answer.line);
  if (input.bad()) {
    const int error = errno;
    answer.error = error != 0 ? std::generic_category().message(error)
                              : std::make_error_code(std::io_errc::stream).message();
  } else if (!input.eof()) {
    answer.line += '\n';
  }
  // End of input is this answer only; a later question reads again.
  input.clear();
  if (&input == &std::cin) std::clearerr(stdin);
  return answer;
}

}  // namespace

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

  const Answer answer = input_ == &std::cin && platform::is_terminal(STDIN_FILENO)
                            ? read_terminal_line()
                            : read_stream_line(*input_);
  if (!answer.line.ends_with('\n')) {
    // Ctrl+D or Ctrl-C left the cursor on the question: end its line, so
    // the question stays on screen under what follows.
    *output_ << '\n';
    output_->flush();
    output_->clear();
  }
  if (answer.error) return runtime::PermissionDeny{"permission approval failed: " + *answer.error};

  const std::string reply = platform::ascii_lower(platform::trim(answer.line));
  if (!answer.interrupted && (reply == "y" || reply == "yes")) return runtime::PermissionAllow{};
  return runtime::PermissionDeny{"tool '" + request.tool_name + "' denied by user approval prompt"};
}

}  // namespace velk::cli
