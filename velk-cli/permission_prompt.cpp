#include "velk-cli/permission_prompt.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <iostream>
#include <new>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/answer_input.h"
#include "platform/char_width.h"
#include "platform/invisible.h"
#include "platform/json.h"
#include "platform/keys.h"
#include "platform/process.h"
#include "platform/terminal.h"
#include "platform/typeahead.h"
#include "platform/utf8.h"
#include "velk-cli/input.h"
#include "velk-cli/terminal_text.h"
#include "velk-cli/tool_display.h"

namespace velk::cli {

namespace {

constexpr std::string_view k_question = "Approve this tool call? [y/N]: ";
constexpr std::string_view k_paste_note = "The paste waits for the next prompt; only typed keys answer.";
constexpr std::size_t k_summary_limit = 160;
constexpr std::size_t k_summary_name_limit = 64;

// Outside text as the question shows it: no controls, and what a terminal
// would show as nothing (or use to reorder the text) as "<U+XXXX>".
std::string shown(std::string_view text) { return platform::mark_format_chars(strip_control_chars(text)); }

// --- The summary line ---------------------------------------------------

void append_code_point(std::string& out, char32_t c) {
  char code[16];
  std::snprintf(code, sizeof code, "U+%04X", static_cast<unsigned>(c));
  out += code;
}

// One run of characters that look blank, as a note: "<6000 spaces>",
// "<line feed>", "<line feed, 4 spaces>", "<U+2800 ×400>". Its characters
// are counted by kind in the order they first come; past four kinds the
// rest are counted together ("<space, U+200B, U+2060, U+FEFF, 12 more>"),
// so a note stays short whatever the run holds.
class BlankRun {
 public:
  void add(char32_t c) {
    ++size_;
    for (auto& [kind, count] : kinds_) {
      if (kind == c) {
        ++count;
        return;
      }
    }
    if (kinds_.size() < k_listed_kinds) {
      kinds_.emplace_back(c, 1);
    } else {
      ++others_;
    }
  }
  [[nodiscard]] bool empty() const { return size_ == 0; }
  // The characters in the run.
  [[nodiscard]] std::size_t size() const { return size_; }
  [[nodiscard]] std::string take() {
    std::string out;
    if (size_ == 1 && kinds_[0].first == U' ') {
      out = " ";
    } else {
      out = "<";
      for (std::size_t i = 0; i < kinds_.size(); ++i) {
        if (i > 0) out += ", ";
        describe(out, kinds_[i].first, kinds_[i].second);
      }
      if (others_ > 0) out += ", " + std::to_string(others_) + " more";
      out += ">";
    }
    kinds_.clear();
    others_ = 0;
    size_ = 0;
    return out;
  }

 private:
  static constexpr std::size_t k_listed_kinds = 4;

  static void describe(std::string& out, char32_t c, std::size_t count) {
    const char* word = c == U' ' ? "space" : c == U'\t' ? "tab" : c == U'\n' ? "line feed" : nullptr;
    if (word == nullptr) {
      append_code_point(out, c);
      if (count > 1) out += " \u00D7" + std::to_string(count);
      return;
    }
    if (count > 1) out += std::to_string(count) + " ";
    out += word;
    if (count > 1) out += "s";
  }

  std::vector<std::pair<char32_t, std::size_t>> kinds_;
  std::size_t others_ = 0;
  std::size_t size_ = 0;
};

// `text` as the summary shows it: controls dropped, and each run of
// characters that look blank but a single space one note, so that no
// padding can push the rest out of the line. Cut as truncate_for_display
// cuts, but between pieces (a note shows whole or not at all); a cut says
// how many characters of `text` it leaves out.
std::string fold_for_summary(std::string_view text, std::size_t limit) {
  // Joiners are read among the characters that are shown; a text without
  // controls is read where it stands.
  std::string stripped;
  if (platform::holds_controls(text)) {
    stripped = strip_control_chars(text);
    text = stripped;
  }
  std::string out;
  std::size_t shown = 0;  // characters in `out`
  std::size_t taken = 0;  // characters of `text` that `out` stands for
  // `out` and `taken` as they were at the last piece that ends within the
  // cut.
  std::size_t kept_size = 0;
  std::size_t kept_taken = 0;
  auto put = [&](std::string_view piece, std::size_t stands_for) {
    out += piece;
    shown += platform::count_scalars(piece);
    taken += stands_for;
    if (shown < limit) {
      kept_size = out.size();
      kept_taken = taken;
    }
  };
  BlankRun run;
  auto end_run = [&] {
    const std::size_t size = run.size();
    put(run.take(), size);
  };
  std::size_t pos = 0;
  while (pos < text.size() && shown < limit) {
    const platform::ScalarAt c = platform::scalar_at(text, pos);
    pos = c.end;
    if (platform::looks_blank(text, c)) {
      run.add(c.value);
      continue;
    }
    if (!run.empty()) {
      end_run();
      if (shown >= limit) break;
    }
    std::string one;  // U+FFFD for bytes that are not UTF-8
    platform::append_utf8(one, c.value);
    put(one, 1);
  }
  if (!run.empty() && shown < limit) end_run();
  if (shown < limit) return out;
  out.resize(kept_size);
  const std::size_t left_out = platform::count_scalars(text) - kept_taken;
  return out + "\u2026 (" + std::to_string(left_out) + (left_out == 1 ? " more character)" : " more characters)");
}

// The input's string under the first of `keys` that it holds, as the tool
// reads it.
std::optional<std::string> field_of(const platform::json::Value& input, std::initializer_list<std::string_view> keys) {
  if (!input.is_object()) return std::nullopt;
  for (std::string_view key : keys) {
    auto found = input.find(key);
    if (found == input.end()) continue;
    if (!found->is_string()) return std::nullopt;
    return found->get<std::string>();
  }
  return std::nullopt;
}

// What the call will do: for the tools that say it in one field, that
// field as `what: value`; else the whole input.
std::string call_text(std::string_view name, std::string_view input) {
  std::optional<platform::json::Value> parsed;
  try {
    if (auto value = platform::json::parse_value(input)) parsed = std::move(*value);
  } catch (const std::bad_alloc&) {
    // Too large to read here: the input is shown as text.
  }
  if (parsed) {
    std::string_view what;
    std::optional<std::string> field;
    if (name == "bash" || name == "Bash" || name == "PowerShell") {
      what = "command";
      field = field_of(*parsed, {"command"});
    } else if (name == "REPL") {
      what = "code";
      field = field_of(*parsed, {"code"});
    } else if (name == "Read" || name == "read_file" || name == "Write" || name == "write_file" || name == "Edit" ||
               name == "edit_file") {
      what = "path";
      field = field_of(*parsed, {"file_path", "filePath", "path"});
    } else if (name == "NotebookEdit") {
      what = "path";
      field = field_of(*parsed, {"notebook_path"});
    }
    if (field) return std::string(what) + ": " + fold_for_summary(*field, k_summary_limit);
    try {
      return "input: " + fold_for_summary(platform::json::to_compact_text(*parsed), k_summary_limit);
    } catch (const std::bad_alloc&) {
    }
  }
  return "input: " + fold_for_summary(platform::trim(input), k_summary_limit);
}

// Whether `text` and the row after it (where the question goes) take more
// than `rows` rows on a screen `columns` wide. Counted generously (a tab as
// 8 columns, every character at least one), so a block said to fit does.
bool taller_than(std::string_view text, std::size_t columns, std::size_t rows) {
  columns = std::max<std::size_t>(columns, 1);
  std::size_t used = 0;  // rows before the current line
  std::size_t width = 0;  // columns of the current line
  auto line_rows = [&] { return std::max<std::size_t>(1, (width + columns - 1) / columns); };
  std::size_t pos = 0;
  while (pos < text.size()) {
    const char32_t c = platform::next_scalar(text, pos);
    if (c == U'\n') {
      used += line_rows();
      width = 0;
      if (used > rows) return true;
      continue;
    }
    width += c == U'\t' ? 8 : static_cast<std::size_t>(std::max(1, platform::char_columns(c)));
    if (used + line_rows() > rows) return true;
  }
  return used + line_rows() > rows;
}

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

// What a typed answer's key does.
enum class AnswerKey : std::uint8_t { Edit, LineEnd, EndOfInput, Interrupt };

// Typing on the answer's line: characters, Backspace, Ctrl-U (the line)
// and Ctrl-W (a word), as the terminal's own line editing gives them; the
// cursor stays at the end.
AnswerKey type_answer_key(EditState& state, const platform::KeyEvent& key) {
  using platform::KeyCode;
  std::string& text = state.buffer;
  if (key.code == KeyCode::Enter) return AnswerKey::LineEnd;
  if (key.code == KeyCode::Backspace) {
    state.move_cursor_left();
    state.delete_at_cursor();
    return AnswerKey::Edit;
  }
  if (key.code != KeyCode::Char) return AnswerKey::Edit;
  if ((key.modifiers & platform::key_mod::k_control) != 0 && key.ch < 0x80) {
    switch (key.ch | 0x20) {  // either case
      case U'j':
      case U'm':
        return AnswerKey::LineEnd;
      case U'd':
        return AnswerKey::EndOfInput;
      case U'c':
        return AnswerKey::Interrupt;
      case U'u':
        text.clear();
        break;
      case U'w':
        while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.pop_back();
        while (!text.empty() && text.back() != ' ' && text.back() != '\t') {
          state.cursor = text.size();
          state.move_cursor_left();
          text.resize(state.cursor);
        }
        break;
      default:
        break;
    }
    state.cursor = text.size();
    return AnswerKey::Edit;
  }
  if (key.ch >= 0x20 && (key.ch < 0x7F || key.ch >= 0xA0)) {
    std::string typed;
    platform::append_utf8(typed, key.ch);
    state.insert_text(typed);
  }
  return AnswerKey::Edit;
}

// The line typed on the terminal after the question, which it draws and
// shows the answer in as it is typed (when `screen` tells a size: the
// output is a terminal). Keys typed before are kept for the next prompt,
// and so is a paste (see TypedAnswerInput), with a note.
Answer read_typed_answer(std::ostream& output, const std::function<std::optional<platform::TerminalSize>()>& screen) {
  CtrlCAnswersNo ctrl_c;
  platform::TypedAnswerInput input;
  const ScreenWrite write = [&](std::string_view bytes) -> std::expected<void, platform::IoError> {
    output << bytes;
    output.flush();
    output.clear();  // an unwritable terminal must not decide the answer
    return {};
  };
  EditState state(false);
  auto draw = [&] {
    if (const auto size = screen()) (void)draw_input(state, k_question, *size, write);
  };
  draw();
  platform::keep_typeahead();
  Answer answer;
  for (;;) {
    auto got = input.wait();
    // A termination signal wakes the wait too: velk is leaving, nobody answers.
    if (g_question_interrupted != 0 || platform::quitting()) {
      answer.interrupted = true;
      break;
    }
    if (!got) {
      answer.error = got.error().message;
      break;
    }
    if (got->paste_kept && screen()) {
      (void)write("\n" + std::string(k_paste_note) + "\n");
      EditState below(false);
      below.buffer = std::move(state.buffer);
      below.cursor = below.buffer.size();
      state = std::move(below);
    }
    AnswerKey last = AnswerKey::Edit;
    for (const platform::KeyEvent& key : got->keys) {
      last = type_answer_key(state, key);
      if (last != AnswerKey::Edit) break;
    }
    if (last == AnswerKey::LineEnd) {
      answer.line = state.buffer + "\n";
      if (screen()) (void)write("\n");
      break;
    }
    // Ctrl-D, Ctrl-C or the end of input: no answer, whatever was typed.
    answer.interrupted = last == AnswerKey::Interrupt;
    if (last != AnswerKey::Edit || got->ended) break;
    draw();
  }
  return answer;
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

std::string approval_summary(std::string_view tool_name, std::string_view input) {
  return fold_for_summary(tool_name, k_summary_name_limit) + " \u00B7 " + call_text(tool_name, input);
}

CliPermissionPrompter::CliPermissionPrompter(runtime::PermissionMode current_mode)
    : CliPermissionPrompter(current_mode, std::cin, std::cout, STDOUT_FILENO) {}

CliPermissionPrompter::CliPermissionPrompter(runtime::PermissionMode current_mode, std::istream& input,
                                             std::ostream& output)
    : current_mode_(current_mode), input_(&input), output_(&output) {}

CliPermissionPrompter::CliPermissionPrompter(runtime::PermissionMode current_mode, std::istream& input,
                                             std::ostream& output, platform::TerminalSize screen)
    : current_mode_(current_mode), input_(&input), output_(&output), screen_(screen) {}

CliPermissionPrompter::CliPermissionPrompter(runtime::PermissionMode current_mode, std::istream& input,
                                             std::ostream& output, int screen_fd)
    : current_mode_(current_mode), input_(&input), output_(&output), screen_fd_(screen_fd) {}

CliPermissionPrompter CliPermissionPrompter::for_json_output(runtime::PermissionMode current_mode) {
  return CliPermissionPrompter(current_mode, std::cin, std::cerr, STDERR_FILENO);
}

std::optional<platform::TerminalSize> CliPermissionPrompter::screen() const {
  if (screen_) return screen_;
  if (screen_fd_ >= 0) return platform::terminal_size(screen_fd_);
  return std::nullopt;
}

runtime::ApprovalDecision CliPermissionPrompter::decide(const runtime::PermissionRequest& request) {
  std::string block;
  block += "\nPermission approval required\n";
  const std::size_t shown_from = block.size();
  block += "  Tool             " + shown(request.tool_name) + "\n";
  block += "  Current mode     " + std::string(runtime::permission_mode_word(current_mode_)) + "\n";
  block += "  Required mode    " + std::string(runtime::permission_mode_word(request.required_mode)) + "\n";
  block += "  Input            " + shown(request.input) + "\n";
  // The tool and what it will do must be on the screen when the question
  // is: if the lines from the tool's to the question's do not fit, the
  // call is said again in one line right above the question.
  if (const auto size = screen();
      size && taller_than(std::string_view(block).substr(shown_from), size->columns, size->rows)) {
    block += "  Tool call        " + approval_summary(request.tool_name, request.input) + "\n";
  }

  // Keys typed before the question shows do not answer it: they are kept
  // for the next prompt (taken before the question is written and again
  // once it is, for keys that came meanwhile), and a line typed from then
  // on answers; a paste never does.
  const bool on_terminal = input_ == &std::cin && platform::is_terminal(STDIN_FILENO);
  // On a terminal the question is drawn with the answer as it is typed.
  if (!on_terminal || !screen()) block += k_question;
  if (on_terminal) platform::keep_typeahead();
  *output_ << block;
  output_->flush();
  output_->clear();  // an unwritable terminal must not decide the answer

  const Answer answer =
      on_terminal ? read_typed_answer(*output_, [this] { return screen(); }) : read_stream_line(*input_);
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
