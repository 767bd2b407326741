// The answer to a question typed on the terminal, apart from what is
// pasted at it.
#include "platform/answer_input.h"

#include <poll.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <utility>

#include "platform/paste_marks.h"
#include "platform/terminal.h"
#include "platform/terminal_input.h"
#include "platform/terminal_modes.h"
#include "platform/typeahead.h"

namespace velk::platform {

TypedAnswerInput::TypedAnswerInput() {
  if (!is_terminal(STDIN_FILENO) || ::tcgetattr(STDIN_FILENO, &previous_) != 0) return;
  struct termios answer = previous_;
  answer.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
  answer.c_cc[VMIN] = 1;
  answer.c_cc[VTIME] = 0;
  active_ = take_question_modes(previous_, answer, was_line_mode_changed_, paste_marks_);
}

TypedAnswerInput::~TypedAnswerInput() {
  // A paste the question ended in the middle of (Ctrl-C) is kept as far
  // as it came.
  if (in_paste_) {
    append_typeahead(held_);
    end_kept_paste();
  }
  if (!active_) return;
  give_back_question_modes(previous_, was_line_mode_changed_, paste_marks_);
}

// Moves the pastes in `bytes` (after what was held back from the last
// read) to the store; returns the rest, which was typed.
std::string TypedAnswerInput::take_pastes(std::string_view bytes, bool& kept) {
  std::string data = std::exchange(held_, {});
  data.append(bytes);
  std::string typed;
  std::string_view rest = data;
  while (!rest.empty()) {
    const PasteMarkSplit split =
        split_at_paste_mark(rest, in_paste_ ? PasteMarks::End : PasteMarks::Start);
    if (in_paste_) {
      append_typeahead(split.text);
    } else {
      typed.append(split.text);
    }
    if (split.mark.empty()) {
      held_ = split.rest;
      break;
    }
    if (in_paste_) {
      end_kept_paste();
      kept = true;
    } else {
      begin_kept_paste();
    }
    in_paste_ = !in_paste_;
    rest = split.rest;
  }
  return typed;
}

namespace {

// Whether standard input has more within `ms` (a signal ends the wait).
bool input_within(int ms) {
  pollfd in{STDIN_FILENO, POLLIN, 0};
  return ::poll(&in, 1, ms) > 0 && (in.revents & POLLIN) != 0;
}

// Text of a paste that came as keys: an escape sequence in it would end
// the paste early when it is read back, so ESC goes (the editor drops
// control characters from a paste anyway).
void keep_burst_text(std::string_view bytes) {
  for (std::size_t at = 0; at <= bytes.size();) {
    const std::size_t esc = std::min(bytes.find('\x1b', at), bytes.size());
    if (esc > at) append_typeahead(bytes.substr(at, esc - at));
    at = esc + 1;
  }
}

// Whether the terminal stops velk for `key` in its plain form: the Z key
// with Ctrl held (either case, found by its place on the keyboard on any
// layout, whatever else is held: Shift, Alt, the lock keys), pressed or
// repeated, where it sends the byte 0x1A and the line settings make that
// byte the stop (signals on, suspend character 0x1A).
bool stops_as_ctrl_z(const KeyEvent& key, const struct termios& settings) {
  constexpr cc_t k_ctrl_z = 0x1A;
  return key.code == KeyCode::Char && (key.modifiers & key_mod::k_control) != 0 && (key.ch | 0x20) == U'z' &&
         key.kind != KeyKind::Release && (settings.c_lflag & ISIG) != 0 && settings.c_cc[VSUSP] == k_ctrl_z;
}

}  // namespace

void TypedAnswerInput::keep_burst(std::string_view typed) {
  decoder_ = KeyDecoder{};
  begin_kept_paste();
  keep_burst_text(typed);
  keep_pending_input(keep_burst_text, k_typeahead_settle_ms);
  end_kept_paste();
}

std::expected<TypedAnswerInput::Input, IoError> TypedAnswerInput::wait() {
  Input got;
  // A lone ESC, or what may begin a paste's mark, is a key once nothing
  // follows it shortly; a paste waits for its end.
  const bool tail = !held_.empty() && !in_paste_;
  pollfd in{STDIN_FILENO, POLLIN, 0};
  const int ready = ::poll(&in, 1, tail || decoder_.wants_flush() ? k_escape_wait_ms : -1);
  if (ready < 0) {
    if (errno == EINTR) return got;
    return std::unexpected(errno_error(errno, "terminal input"));
  }
  if (ready == 0) {
    if (tail) decoder_.feed(std::exchange(held_, {}));
    decoder_.flush();
  } else {
    char buffer[4096];
    const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) return got;
      return std::unexpected(errno_error(errno, "terminal input"));
    }
    if (n == 0) {
      got.ended = true;
      return got;
    }
    const std::string typed = take_pastes(std::string_view(buffer, static_cast<std::size_t>(n)), got.paste_kept);
    const std::size_t line_end = typed.find_first_of("\r\n");
    // A line end that more input follows at once (the kernel may hand a
    // paste over in two reads) was not typed either.
    const bool more_at_once = line_end != std::string::npos && line_end + 1 == typed.size() && !in_paste_ &&
                              input_within(k_after_line_end_ms);
    if (typed.size() > k_typed_burst || (line_end != std::string::npos && line_end + 1 < typed.size()) ||
        more_at_once) {
      keep_burst(typed);
      got.paste_kept = true;
      return got;
    }
    decoder_.feed(typed);
  }
  bool stopped = false;
  while (auto event = decoder_.next()) {
    const auto* key = std::get_if<KeyEvent>(&*event);
    if (key == nullptr || key->kind == KeyKind::Release) continue;
    // A Ctrl-Z the terminal reported as a key rather than stopping velk
    // for it: sent as the terminal sends it, to velk's process group.
    // Those that came with it were pressed before the stop, which the
    // terminal's own would have dropped when velk went on.
    if (stops_as_ctrl_z(*key, previous_)) {
      if (!std::exchange(stopped, true)) ::kill(0, SIGTSTP);
      continue;
    }
    got.keys.push_back(*key);
  }
  return got;
}

}  // namespace velk::platform
