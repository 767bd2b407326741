#include "velk-cli/input.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <limits>
#include <new>
#include <stdexcept>
#include <utility>

#include "platform/char_width.h"
#include "platform/utf8.h"

namespace velk::cli {

using platform::IoError;
using platform::KeyCode;
using platform::KeyEvent;

namespace {

constexpr std::size_t k_max_terminal_position = 65535;

bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

std::size_t prev_boundary(std::string_view text, std::size_t pos) {
  if (pos == 0) return 0;
  --pos;
  while (pos > 0 && is_continuation(text[pos])) --pos;
  return pos;
}

std::size_t next_boundary(std::string_view text, std::size_t pos) {
  if (pos >= text.size()) return text.size();
  ++pos;
  while (pos < text.size() && is_continuation(text[pos])) ++pos;
  return pos;
}

// Brings an offset back onto the text and a character boundary.
std::size_t clamp_boundary(std::string_view text, std::size_t pos) {
  pos = std::min(pos, text.size());
  while (pos > 0 && pos < text.size() && is_continuation(text[pos])) --pos;
  return pos;
}

std::size_t line_start(std::string_view text, std::size_t cursor) {
  if (cursor == 0) return 0;
  std::size_t nl = text.rfind('\n', cursor - 1);
  return nl == std::string_view::npos ? 0 : nl + 1;
}

std::size_t line_end(std::string_view text, std::size_t cursor) {
  std::size_t nl = text.find('\n', cursor);
  return nl == std::string_view::npos ? text.size() : nl;
}

std::string encode(char32_t ch) {
  std::string out;
  platform::append_utf8(out, ch);
  return out;
}

bool is_control(char32_t ch) { return ch < 0x20 || (ch >= 0x7F && ch < 0xA0); }

// What `text` holds, moved into room for `capacity` bytes; false when memory
// cannot give that room, and the text is as it was.
bool regrow(std::string& text, std::size_t capacity) noexcept {
  try {
    std::string grown;
    grown.reserve(capacity);  // a new string gets just this much
    grown.append(text);
    text.swap(grown);
    return true;
  } catch (const std::bad_alloc&) {
  } catch (const std::length_error&) {
  }
  return false;
}

// Room in `text` for `extra` more bytes, or std::bad_alloc and the text as
// it was. Twice the room where memory allows, else an eighth more: a long
// input under a limit on memory still takes keys, and never grows by less,
// which would copy it for every few keys.
void make_room(std::string& text, std::size_t extra) {
  const std::size_t need = text.size() + extra;
  if (need <= text.capacity()) return;
  if (!regrow(text, std::max(need, 2 * text.capacity())) && !regrow(text, need + need / 8)) throw std::bad_alloc();
}

bool kept_in_paste(char32_t ch) { return !is_control(ch) || ch == U'\n' || ch == U'\t'; }

// Pasted text keeps its line breaks and tabs; other control characters (an
// escape sequence among them) would corrupt the drawing and are dropped.
// Text that keeps as it is is not copied.
std::string sanitize_paste(std::string text) {
  bool clean = platform::is_valid_utf8(text);
  for (std::size_t pos = 0; clean && pos < text.size();) clean = kept_in_paste(platform::next_scalar(text, pos));
  if (clean) return text;
  std::string out;
  for (std::size_t pos = 0; pos < text.size();) {
    char32_t ch = platform::next_scalar(text, pos);
    if (kept_in_paste(ch)) platform::append_utf8(out, ch);
  }
  return out;
}

bool has_white_space(std::string_view text) {
  for (std::size_t pos = 0; pos < text.size();)
    if (platform::is_white_space(platform::next_scalar(text, pos))) return true;
  return false;
}

// Said when memory cannot hold what the user does; alloc-free to write.
constexpr std::string_view k_key_not_held = "Not enough memory for that key: the input is as it was.\n";
constexpr std::string_view k_input_not_drawn = "Not enough memory to draw the input; it is kept as it is.\n";
constexpr std::string_view k_paste_not_held = "A paste did not fit in memory and was not inserted.\n";
constexpr std::string_view k_typeahead_not_held =
    "Not all that was typed ahead fitted in memory: the rest was dropped.\n";

IoError overflow_error() {
  IoError e;
  e.kind = IoError::Kind::InvalidData;
  e.message = "terminal position overflowed u16";
  return e;
}

void set_mode(EditState& state, EditorMode mode) {
  state.mode = mode;
  state.pending_operator.reset();
  state.visual_anchor.reset();
}

ReadOutcome outcome(ReadOutcome::Kind kind, std::string line = {}) {
  ReadOutcome r;
  r.kind = kind;
  r.line = std::move(line);
  return r;
}

ReadOutcome error_outcome(IoError error) {
  ReadOutcome r;
  r.kind = ReadOutcome::Kind::Err;
  r.error = std::move(error);
  return r;
}

}  // namespace

std::string_view mode_label(EditorMode mode) {
  static constexpr std::array<std::string_view, 5> k_labels{"PLAIN", "INSERT", "NORMAL", "VISUAL",
                                                            "COMMAND"};
  return k_labels[static_cast<std::size_t>(mode)];
}

// ---------------------------------------------------------------------------
// Edit state

void EditState::insert_text(std::string_view text) {
  std::string& t = active_text();
  std::size_t& c = active_cursor();
  make_room(t, text.size());
  t.insert(c, text);
  c += text.size();
}

void EditState::delete_at_cursor() {
  std::string& t = active_text();
  std::size_t c = active_cursor();
  if (c >= t.size()) return;
  t.erase(c, next_boundary(t, c) - c);
}

void EditState::move_cursor_left() {
  const std::string& t = active_text();
  std::size_t& c = active_cursor();
  std::size_t floor = mode == EditorMode::Command ? 1 : 0;
  if (c <= floor) return;
  c = std::max(prev_boundary(t, c), floor);
}

void EditState::move_cursor_right() {
  const std::string& t = active_text();
  std::size_t& c = active_cursor();
  if (c < t.size()) c = next_boundary(t, c);
}

void EditState::move_cursor_vertically(int delta) {
  std::string_view text = buffer;
  std::size_t current_line = static_cast<std::size_t>(
      std::count(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(cursor), '\n'));
  std::size_t last_line = static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
  std::size_t start = line_start(text, cursor);
  std::size_t column = platform::count_scalars(text.substr(start, cursor - start));
  std::size_t target = current_line;
  if (delta < 0 && current_line > 0) target = current_line - 1;
  if (delta > 0 && current_line < last_line) target = current_line + 1;
  if (target == current_line) return;
  std::size_t target_start = 0;
  for (std::size_t line = 0; line < target; ++line)
    target_start = text.find('\n', target_start) + 1;
  std::string_view target_text =
      text.substr(target_start, line_end(text, target_start) - target_start);
  cursor = target_start + platform::scalar_prefix_bytes(target_text, column);
}

LineBounds current_line_bounds(std::string_view buffer, std::size_t cursor) {
  LineBounds b;
  b.start = line_start(buffer, cursor);
  std::size_t nl = buffer.find('\n', cursor);
  b.end = nl == std::string_view::npos ? buffer.size() : nl + 1;
  b.delete_start = b.start != 0 && b.end == buffer.size() ? b.start - 1 : b.start;
  return b;
}

namespace {

// The Visual selection as byte offsets [first, second) of the buffer.
std::optional<std::pair<std::size_t, std::size_t>> selection(const EditState& state) {
  const std::string& buffer = state.buffer;
  if (state.mode != EditorMode::Visual || buffer.empty()) return std::nullopt;
  std::size_t anchor = clamp_boundary(buffer, state.visual_anchor.value_or(state.cursor));
  std::size_t cursor = clamp_boundary(buffer, state.cursor);
  std::size_t lo = std::min(anchor, cursor);
  std::size_t hi = std::max(anchor, cursor);
  std::size_t end = hi < buffer.size() ? next_boundary(buffer, hi) : buffer.size();
  return std::pair{lo, end};
}

constexpr std::string_view k_reverse_on = "\x1b[7m";
constexpr std::string_view k_reverse_off = "\x1b[0m";

}  // namespace

namespace {

constexpr char32_t k_zero_width_joiner = U'\u200D';
constexpr std::size_t k_tab_width = 8;

// Columns of the characters of one row of input as the terminal shows them.
// A wide character joined to a wide one before it (an emoji sequence such
// as a family) shares that one's two columns; a tab runs to the next stop
// but never past the last column.
class ColumnCounter {
 public:
  explicit ColumnCounter(std::size_t width) : width_(width) {}

  // The columns `ch` takes when written at column `col`.
  std::size_t columns(char32_t ch, std::size_t col) {
    if (ch == U'\t') {
      joiner_ = false;
      last_wide_ = false;
      return std::min((col / k_tab_width + 1) * k_tab_width, width_ - 1) - col;
    }
    if (ch == k_zero_width_joiner) {
      joiner_ = last_wide_;
      return 0;
    }
    auto w = static_cast<std::size_t>(platform::char_columns(ch));
    if (w == 0) return 0;
    if (joiner_ && w == 2) {
      joiner_ = false;
      return 0;
    }
    joiner_ = false;
    last_wide_ = w == 2;
    return w;
  }
  // A line break, or a narrow character that `columns` was not asked about.
  void new_line() { narrow(); }
  void narrow() {
    joiner_ = false;
    last_wide_ = false;
  }

 private:
  std::size_t width_;
  bool joiner_ = false;
  bool last_wide_ = false;
};

}  // namespace

InputLayout layout_input(std::string_view label, std::string_view text, std::size_t cursor,
                         std::size_t width) {
  return layout_input_rows(label, text, cursor, width, 0, std::numeric_limits<std::size_t>::max());
}

InputLayout layout_input_rows(std::string_view label, std::string_view text, std::size_t cursor,
                              std::size_t width, std::size_t first, std::size_t last) {
  const std::size_t w_max = std::max<std::size_t>(width, 1);
  ColumnCounter counter(w_max);
  InputLayout layout;
  layout.first_row = first;
  InputRow row;           // the row being laid out
  std::size_t index = 0;  // its number
  std::size_t col = 0;  // may equal w_max: the row is full
  bool recorded = false;
  auto keep = [&](const InputRow& done) {
    if (index >= first && index < last) layout.rows.push_back(done);
  };
  auto end_row = [&](std::size_t at, std::size_t next_begin) {
    row.end = at;
    row.columns = col;
    keep(row);
    ++index;
    row = {next_begin, next_begin, 0};
    col = 0;
  };
  auto record_cursor = [&] {
    recorded = true;
    if (col >= w_max) {  // on the start of the row to come
      layout.cursor_row = index + 1;
      layout.cursor_column = 0;
    } else {
      layout.cursor_row = index;
      layout.cursor_column = col;
    }
  };
  auto place = [&](std::string_view part, std::size_t offset, std::optional<std::size_t> mark) {
    for (std::size_t pos = 0; pos < part.size();) {
      if (mark && pos == *mark) record_cursor();
      const std::size_t at = offset + pos;
      if (const auto b = static_cast<unsigned char>(part[pos]); b >= 0x20 && b < 0x7F) {
        counter.narrow();  // printable ASCII: one column
        if (col >= w_max) end_row(at, at);
        ++col;
        ++pos;
        continue;
      }
      char32_t ch = platform::next_scalar(part, pos);
      if (ch == U'\n') {
        end_row(at, offset + pos);
        counter.new_line();
        continue;
      }
      if (col >= w_max && ch == U'\t') end_row(at, at);
      std::size_t w = counter.columns(ch, col);
      if (w > 0 && col + w > w_max) {  // wraps, or a wide character that no longer fits
        end_row(at, at);
        w = counter.columns(ch, col);
      }
      col += w;
    }
  };
  place(label, 0, std::nullopt);
  place(text, label.size(), cursor);
  if (!recorded) record_cursor();
  const std::size_t end = label.size() + text.size();
  row.end = end;
  row.columns = col;
  keep(row);
  ++index;
  if (layout.cursor_row == index) {
    row = {end, end, 0};
    keep(row);
    ++index;
  }
  layout.row_count = index;
  return layout;
}

// ---------------------------------------------------------------------------
// Line editor

LineEditor::LineEditor(std::string prompt, std::vector<std::string> completion_candidates,
                       platform::Terminal& terminal)
    : prompt_(std::move(prompt)),
      completion_candidates_(std::move(completion_candidates)),
      terminal_(&terminal) {}

LineEditor new_line_editor(std::string prompt, std::vector<std::string> completion_candidates,
                           platform::Terminal& terminal) {
  return LineEditor(std::move(prompt), std::move(completion_candidates), terminal);
}

void LineEditor::push_history(std::string_view line) {
  if (platform::trim(line).empty()) return;
  history_.emplace_back(line);
}

ReadOutcome LineEditor::read_line() {
  if (terminal_->stdin_is_terminal() && terminal_->stdout_is_terminal()) return read_raw();
  return read_plain();
}

std::expected<void, IoError> LineEditor::toggle_vim() {
  vim_enabled_ = !vim_enabled_;
  if (auto w = terminal_->write(vim_enabled_ ? "Vim mode enabled.\n" : "Vim mode disabled.\n"); !w)
    return w;
  return terminal_->flush();
}

ReadOutcome LineEditor::read_plain() {
  // A plain read has no input to start from; its lines come as they are.
  kept_input_.clear();
  notes_.clear();
  for (;;) {
    if (auto w = terminal_->write(prompt_); !w) return error_outcome(w.error());
    if (auto f = terminal_->flush(); !f) return error_outcome(f.error());
    auto line = terminal_->read_plain_line();
    if (!line) return error_outcome(line.error());
    if (const std::size_t dropped = terminal_->typeahead_dropped(); dropped > 0) {
      const std::string note =
          std::to_string(dropped) + " characters typed ahead did not fit in memory and were dropped.\n";
      if (auto w = terminal_->write(note); !w) return error_outcome(w.error());
    }
    if (!*line) return outcome(ReadOutcome::Kind::Exit);
    std::string text = std::move(**line);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    if (platform::trim(text) == "/vim") {
      if (auto t = toggle_vim(); !t) return error_outcome(t.error());
      continue;
    }
    return outcome(ReadOutcome::Kind::Submit, std::move(text));
  }
}

ReadOutcome LineEditor::read_raw() {
  if (auto raw = terminal_->enable_raw_mode(); !raw) {
    IoError e = raw.error();
    e.kind = IoError::Kind::Other;
    return error_outcome(std::move(e));
  }
  platform::RawModeGuard guard(*terminal_);
  EditState state(vim_enabled_);
  state.buffer = std::exchange(kept_input_, {});
  state.cursor = state.buffer.size();
  std::size_t dropped = 0;
  std::optional<Action> typed_ahead = replay_typeahead(state, dropped);
  // Asked once the typeahead was taken: all of what memory could not keep
  // is counted by now.
  dropped += terminal_->typeahead_dropped();
  if (dropped > 0) {
    // The end of what was typed ahead is missing: what is left does not run.
    typed_ahead.reset();
    try {
      notes_ += "The last " + std::to_string(dropped) +
                " characters typed ahead did not fit in memory and were dropped.\n";
    } catch (const std::bad_alloc&) {
      memory_note_ = k_typeahead_not_held;
    }
  }
  if (auto r = show(state); !r) return error_outcome(r.error());
  for (;;) {
    Action action = Action::Redraw;
    if (typed_ahead) {
      action = *std::exchange(typed_ahead, std::nullopt);
    } else {
      auto event = terminal_->read_event();
      if (!event) return error_outcome(event.error());
      if (auto* paste = std::get_if<platform::PasteEvent>(&*event)) {
        completion_cycle_.reset();
        insert_paste(state, std::move(*paste));
        if (auto r = show(state); !r) return error_outcome(r.error());
        continue;
      }
      auto* key = std::get_if<KeyEvent>(&*event);
      if (key == nullptr || key->kind == platform::KeyKind::Release) continue;
      if (key->code != KeyCode::Tab) completion_cycle_.reset();
      // A key memory cannot apply leaves the input as it was, and says so.
      try {
        action = handle_key(state, *key);
        shown_memory_note_ = {};
      } catch (const std::bad_alloc&) {
        memory_note_ = k_key_not_held;
      }
    }
    // What memory cannot draw is not drawn, and a line says so; the next
    // key draws again.
    try {
      switch (action) {
        case Action::Redraw:
          if (auto r = show(state); !r) return error_outcome(r.error());
          break;
        case Action::Submit: {
          if (platform::trim(state.active_text()) == "/vim") {
            if (auto r = clear_rendered_input(state); !r) return error_outcome(r.error());
            if (auto t = toggle_vim(); !t) return error_outcome(t.error());
            state = EditState(vim_enabled_);
            if (auto r = show(state); !r) return error_outcome(r.error());
            break;
          }
          if (auto r = render_final_line(state); !r) return error_outcome(r.error());
          // Moved, not copied: a long input is held once.
          return outcome(ReadOutcome::Kind::Submit, std::move(state.active_text()));
        }
        case Action::Cancel:
        case Action::Exit: {
          ReadOutcome::Kind kind =
              action == Action::Exit ? ReadOutcome::Kind::Exit : ReadOutcome::Kind::Cancel;
          if (auto r = clear_rendered_input(state); !r) return error_outcome(r.error());
          if (auto w = terminal_->write("\n"); !w) return error_outcome(w.error());
          if (auto f = terminal_->flush(); !f) return error_outcome(f.error());
          return outcome(kind);
        }
      }
    } catch (const std::bad_alloc&) {
      memory_note_ = k_input_not_drawn;
      if (auto w = write_notes(state); !w) return error_outcome(w.error());
    }
  }
}

// Keys typed while no read ran are applied before the input is first
// drawn, as typed, but for their line ends: text of more than one line
// never submits by itself (a paste into a busy terminal arrives as keys,
// each line end an Enter), so each of its Enters is a line break and the
// text waits in the input. One line typed ahead with its Enter submits.
//
// A run of characters goes in at once, as a paste does, not a key at a
// time each moving the text after the cursor: at the end of the input,
// then turned into place. The input has room made for all that was typed
// at the start, so it is not copied to grow as the keys come. A key that
// would leave or clear the input (Ctrl-D, Ctrl-C) does nothing: no prompt
// was shown when it was pressed.
//
// From the first key or paste that memory cannot hold on, the rest is
// taken and not applied: its characters are added to `dropped`.
std::optional<LineEditor::Action> LineEditor::replay_typeahead(EditState& state, std::size_t& dropped) {
  // The character a key types into the input, if it only types one.
  const auto typed_char = [&](const platform::TerminalEvent& event) -> std::optional<char32_t> {
    const auto* key = std::get_if<KeyEvent>(&event);
    if (key == nullptr || key->code != KeyCode::Char || key->kind == platform::KeyKind::Release ||
        (key->modifiers & ~platform::key_mod::k_shift) != 0 || is_control(key->ch) ||
        (state.mode != EditorMode::Plain && state.mode != EditorMode::Insert)) {
      return std::nullopt;
    }
    return key->ch;
  };
  // The characters an event would have put in the input.
  const auto characters = [](const platform::TerminalEvent& event) -> std::size_t {
    if (const auto* paste = std::get_if<platform::PasteEvent>(&event))
      return paste->dropped + platform::count_scalars(paste->text);
    const auto* key = std::get_if<KeyEvent>(&event);
    const bool types = key != nullptr && key->kind != platform::KeyKind::Release &&
                       (key->code == KeyCode::Char || key->code == KeyCode::Enter || key->code == KeyCode::Tab);
    return types ? 1 : 0;
  };
  std::string& buffer = state.buffer;
  if (const std::size_t typed = terminal_->typeahead_size(); typed > buffer.capacity() - buffer.size()) {
    // Where memory cannot give it at once, the input grows as the keys come.
    (void)regrow(buffer, buffer.size() + typed);
  }
  bool held = true;
  constexpr std::size_t k_no_run = std::string::npos;
  std::size_t run_at = k_no_run;  // where the run of characters goes
  std::size_t run_from = 0;       // where it begins at the end
  const auto end_run = [&] {
    if (run_at == k_no_run) return;
    std::rotate(buffer.begin() + static_cast<std::ptrdiff_t>(run_at),
                buffer.begin() + static_cast<std::ptrdiff_t>(run_from), buffer.end());
    state.cursor = run_at + (buffer.size() - run_from);
    run_at = k_no_run;
  };
  bool line_ended = false;
  std::optional<platform::TerminalEvent> next = terminal_->next_typeahead();
  while (next) {
    platform::TerminalEvent event = std::move(*next);
    next = terminal_->next_typeahead();
    if (!held) {
      dropped += characters(event);
      continue;
    }
    if (const auto ch = typed_char(event)) {
      if (run_at == k_no_run) {
        completion_cycle_.reset();
        run_at = state.cursor;
        run_from = buffer.size();
      }
      const std::string bytes = encode(*ch);
      try {
        make_room(buffer, bytes.size());
      } catch (const std::bad_alloc&) {
        held = false;
        dropped += 1;
        continue;
      }
      buffer += bytes;
      continue;
    }
    end_run();
    if (auto* paste = std::get_if<platform::PasteEvent>(&event)) {
      completion_cycle_.reset();
      held = insert_paste(state, std::move(*paste));
      continue;
    }
    const auto* typed = std::get_if<KeyEvent>(&event);
    if (typed == nullptr || typed->kind == platform::KeyKind::Release) continue;
    KeyEvent key = *typed;
    if (key.code == KeyCode::Enter && (key.modifiers & platform::key_mod::k_shift) == 0) {
      if (line_ended || next) key = KeyEvent{KeyCode::Enter, 0, platform::key_mod::k_shift};
      line_ended = true;
    }
    if (key.code != KeyCode::Tab) completion_cycle_.reset();
    try {
      if (handle_key(state, key) == Action::Submit) return Action::Submit;
    } catch (const std::bad_alloc&) {
      held = false;
      dropped += characters(event);
    }
  }
  end_run();
  return std::nullopt;
}

LineEditor::Action LineEditor::handle_key(EditState& state, const KeyEvent& key) {
  const bool control = (key.modifiers & platform::key_mod::k_control) != 0;
  const bool shift = (key.modifiers & platform::key_mod::k_shift) != 0;
  const EditorMode mode = state.mode;
  auto insert_newline = [&] {
    if (mode != EditorMode::Normal && mode != EditorMode::Visual) state.insert_text("\n");
    return Action::Redraw;
  };

  switch (key.code) {
    case KeyCode::Enter:
      return shift ? insert_newline() : Action::Submit;
    case KeyCode::Char: {
      char32_t ch = key.ch;
      if (control && ch < 0x80) {
        char32_t lower = (ch >= U'A' && ch <= U'Z') ? ch - U'A' + U'a' : ch;
        if (lower == U'c') {
          if (mode == EditorMode::Command) return Action::Cancel;
          return state.buffer.empty() ? Action::Exit : Action::Cancel;
        }
        if (lower == U'd') {
          if (state.active_text().empty()) return Action::Exit;
          state.delete_at_cursor();
          return Action::Redraw;
        }
        if (lower == U'j') return insert_newline();
      }
      if (is_control(ch)) return Action::Redraw;
      switch (mode) {
        case EditorMode::Plain:
        case EditorMode::Insert:
        case EditorMode::Command:
          state.insert_text(encode(ch));
          break;
        case EditorMode::Normal:
          handle_normal_char(state, ch);
          break;
        case EditorMode::Visual:
          handle_visual_char(state, ch);
          break;
      }
      return Action::Redraw;
    }
    case KeyCode::Backspace:
      switch (mode) {
        case EditorMode::Plain:
        case EditorMode::Insert:
          if (state.cursor > 0) {
            std::size_t from = prev_boundary(state.buffer, state.cursor);
            state.buffer.erase(from, state.cursor - from);
            state.cursor = from;
          }
          break;
        case EditorMode::Normal:
        case EditorMode::Visual:
          state.move_cursor_left();
          break;
        case EditorMode::Command:
          if (state.command_cursor >= 2) {
            std::size_t from = prev_boundary(state.command_line, state.command_cursor);
            state.command_line.erase(from, state.command_cursor - from);
            state.command_cursor = from;
          } else {
            state.command_line.clear();
            state.command_cursor = 0;
            set_mode(state, EditorMode::Normal);
          }
          break;
      }
      return Action::Redraw;
    case KeyCode::Delete:
      state.delete_at_cursor();
      return Action::Redraw;
    case KeyCode::Left:
      state.move_cursor_left();
      return Action::Redraw;
    case KeyCode::Right:
      state.move_cursor_right();
      return Action::Redraw;
    case KeyCode::Home:
      if (mode == EditorMode::Command) {
        state.command_cursor = 1;
      } else {
        state.cursor = line_start(state.buffer, state.cursor);
      }
      return Action::Redraw;
    case KeyCode::End:
      if (mode == EditorMode::Command) {
        state.command_cursor = state.command_line.size();
      } else {
        state.cursor = line_end(state.buffer, state.cursor);
      }
      return Action::Redraw;
    case KeyCode::Up:
      if (mode != EditorMode::Command) history_up(state);
      return Action::Redraw;
    case KeyCode::Down:
      if (mode != EditorMode::Command) history_down(state);
      return Action::Redraw;
    case KeyCode::Tab:
      if (mode != EditorMode::Command) complete(state);
      return Action::Redraw;
    case KeyCode::Esc:
      switch (mode) {
        case EditorMode::Plain:
        case EditorMode::Normal:
          break;
        case EditorMode::Insert:
          if (state.cursor > 0) state.move_cursor_left();
          set_mode(state, EditorMode::Normal);
          break;
        case EditorMode::Visual:
          set_mode(state, EditorMode::Normal);
          break;
        case EditorMode::Command:
          state.command_line.clear();
          state.command_cursor = 0;
          set_mode(state, EditorMode::Normal);
          break;
      }
      return Action::Redraw;
    default:
      return Action::Redraw;
  }
}

namespace {

// The h/j/k/l motions shared by normal and visual mode; false for other keys.
bool move_by_vim_motion(EditState& state, char32_t ch) {
  switch (ch) {
    case U'h':
      state.move_cursor_left();
      return true;
    case U'l':
      state.move_cursor_right();
      return true;
    case U'j':
      state.move_cursor_vertically(1);
      return true;
    case U'k':
      state.move_cursor_vertically(-1);
      return true;
    default:
      return false;
  }
}

}  // namespace

void LineEditor::handle_normal_char(EditState& state, char32_t ch) {
  std::optional<char> pending = std::exchange(state.pending_operator, std::nullopt);
  if (move_by_vim_motion(state, ch)) return;
  switch (ch) {
    case U'd':
      if (pending == 'd') {
        LineBounds b = current_line_bounds(state.buffer, state.cursor);
        yank_register_.assign(state.buffer, b.start, b.end - b.start);
        state.buffer.erase(b.delete_start, b.end - b.delete_start);
        state.cursor = std::min(b.delete_start, state.buffer.size());
      } else {
        state.pending_operator = 'd';
      }
      break;
    case U'y':
      if (pending == 'y') {
        LineBounds b = current_line_bounds(state.buffer, state.cursor);
        yank_register_.assign(state.buffer, b.start, b.end - b.start);
      } else {
        state.pending_operator = 'y';
      }
      break;
    case U':':
      set_mode(state, EditorMode::Command);
      state.command_line = ":";
      state.command_cursor = 1;
      break;
    case U'i':
      set_mode(state, EditorMode::Insert);
      break;
    case U'v':
      set_mode(state, EditorMode::Visual);
      state.visual_anchor = state.cursor;
      break;
    case U'p': {
      if (yank_register_.empty()) break;
      std::string& buffer = state.buffer;
      const std::string& text = yank_register_;
      std::size_t nl = buffer.find('\n', state.cursor);
      std::size_t at = nl == std::string::npos ? buffer.size() : nl + 1;
      // A line break before it after a last line without one, or after it.
      const bool break_before = at == buffer.size() && !buffer.empty() && buffer.back() != '\n';
      const bool break_after = !break_before && at < buffer.size() && text.back() != '\n';
      make_room(buffer, text.size() + 1);
      buffer.insert(at, text);
      if (break_after) buffer.insert(at + text.size(), 1, '\n');
      if (break_before) buffer.insert(at, 1, '\n');
      state.cursor = at + (break_before || text.front() == '\n' ? 1 : 0);
      break;
    }
    default:
      break;
  }
}

void LineEditor::handle_visual_char(EditState& state, char32_t ch) {
  if (move_by_vim_motion(state, ch)) return;
  switch (ch) {
    case U'v':
      set_mode(state, EditorMode::Normal);
      break;
    default:
      break;
  }
}

void LineEditor::show_history_entry(EditState& state, std::size_t index) {
  // Copied first: when memory cannot hold the entry, nothing changed.
  std::string entry = history_[index];
  if (!state.history_index) state.saved_draft = std::move(state.buffer);
  state.history_index = index;
  state.buffer = std::move(entry);
  state.cursor = state.buffer.size();
  state.pending_operator.reset();
  state.visual_anchor.reset();
  if (state.mode == EditorMode::Visual) state.mode = EditorMode::Normal;
}

void LineEditor::history_up(EditState& state) {
  if (history_.empty()) return;
  if (!state.history_index) {
    show_history_entry(state, history_.size() - 1);
    return;
  }
  std::size_t index = *state.history_index;
  show_history_entry(state, index > 0 ? index - 1 : 0);
}

void LineEditor::history_down(EditState& state) {
  if (!state.history_index) return;
  std::size_t index = *state.history_index;
  if (index + 1 < history_.size()) {
    show_history_entry(state, index + 1);
    return;
  }
  state.history_index.reset();
  state.buffer = std::move(state.saved_draft).value_or(std::string{});
  state.saved_draft.reset();
  state.cursor = state.buffer.size();
  set_mode(state, vim_enabled_ ? EditorMode::Insert : EditorMode::Plain);
}

void LineEditor::complete(EditState& state) {
  std::string& buffer = state.buffer;
  const bool at_end = state.cursor == buffer.size();
  if (completion_cycle_ && at_end &&
      std::ranges::find(completion_cycle_->matches, buffer) != completion_cycle_->matches.end()) {
    CompletionCycle& cycle = *completion_cycle_;
    buffer = cycle.matches[cycle.next_index % cycle.matches.size()];
    ++cycle.next_index;
    state.cursor = buffer.size();
    return;
  }
  if (at_end && !buffer.empty() && buffer.front() == '/' && !has_white_space(buffer)) {
    std::vector<std::string> matches;
    for (const std::string& candidate : completion_candidates_)
      if (candidate.starts_with(buffer) && candidate != buffer) matches.push_back(candidate);
    if (matches.empty()) {
      completion_cycle_.reset();
      return;
    }
    // Made whole before anything changes.
    CompletionCycle cycle{buffer, std::move(matches), 1};
    std::string first = cycle.matches.front();
    completion_cycle_ = std::move(cycle);
    buffer = std::move(first);
    state.cursor = buffer.size();
    return;
  }
  completion_cycle_.reset();
}

std::string LineEditor::label(const EditState& state) const {
  if (!vim_enabled_) return prompt_;
  return "[" + std::string(mode_label(state.mode)) + "] " + prompt_;
}

namespace {

// Rows between the first drawn row of the input and the cursor, as the
// terminal holds them now. At another width than the one drawn for, the
// terminal has rewrapped each drawn row (as tmux, VTE, kitty and most
// current terminals do): a row of c cells takes ceil(c / width) rows, and
// the cursor moved with the cell it was on. Never more than the screen's
// height: the terminal stops a move at its top row.
std::size_t rows_above_cursor(const EditState& state, platform::TerminalSize size) {
  const std::size_t width = std::max<std::size_t>(size.columns, 1);
  std::size_t up = state.cursor_row;
  if (state.drawn_width != width && state.cursor_row < state.drawn_row_columns.size()) {
    up = 0;
    for (std::size_t i = 0; i < state.cursor_row; ++i)
      up += std::max<std::size_t>(1, (state.drawn_row_columns[i] + width - 1) / width);
    const std::size_t cells = state.drawn_row_columns[state.cursor_row];
    const std::size_t column = state.drawn_cursor_column;
    // A cursor behind the row's last cell stays on that cell's row.
    up += column >= cells && cells > 0 ? (cells - 1) / width : column / width;
  }
  return std::min<std::size_t>(up, std::max<std::size_t>(size.rows, 1) - 1);
}

// The bytes that move `rows` up and clear from there: in `out`, which
// they fit, so a clear needs no memory.
std::string_view up_and_clear(std::array<char, 32>& out, std::size_t rows) {
  char* at = out.data();
  if (rows > 0) {
    at = std::copy_n("\x1b[", 2, at);
    at = std::to_chars(at, out.data() + out.size(), rows).ptr;
    *at++ = 'A';
  }
  // The row, then the screen below it from the second column: a clear from
  // the screen's top left corner would make tmux keep the screen in its
  // history first (scroll-on-clear), a copy of the input each time.
  constexpr std::string_view k_clear = "\r\x1b[2K\x1b[2G\x1b[J\r";
  at = std::copy(k_clear.begin(), k_clear.end(), at);
  return {out.data(), static_cast<std::size_t>(at - out.data())};
}

std::expected<void, IoError> move_up_and_clear(const ScreenWrite& write, std::size_t rows) {
  if (rows > k_max_terminal_position) return std::unexpected(overflow_error());
  std::array<char, 32> out;
  return write(up_and_clear(out, rows));
}

// Appends bytes [row.begin, row.end) of `shown` (the label, then the
// text): the Visual selection, given in the same offsets, in reverse video
// and each tab as the spaces to its stop, so the row fills exactly the
// cells it was laid out for.
void append_row(std::string& out, std::string_view shown, const InputRow& row,
                std::optional<std::pair<std::size_t, std::size_t>> span, std::size_t width) {
  const std::string_view bytes = shown.substr(row.begin, row.end - row.begin);
  const bool selected = span && span->first < row.end && span->second > row.begin;
  if (!selected && bytes.find('\t') == std::string_view::npos && !bytes.ends_with("\u200D")) {
    out += bytes;
    return;
  }
  ColumnCounter counter(width);
  std::size_t col = 0;
  bool reversed = false;
  for (std::size_t pos = row.begin; pos < row.end;) {
    if (span && !reversed && pos >= span->first && pos < span->second) {
      out += k_reverse_on;
      reversed = true;
    } else if (reversed && pos >= span->second) {
      out += k_reverse_off;
      reversed = false;
    }
    const std::size_t at = pos;
    char32_t ch = platform::next_scalar(shown, pos);
    std::size_t w = counter.columns(ch, col);
    col += w;
    if (ch == U'\t') {
      out.append(w, ' ');
    } else if (ch == k_zero_width_joiner && pos == row.end) {
      // Joins nothing yet. tmux would join the next character written,
      // wherever it goes, to the glyph before it: the next drawing's first.
    } else {
      out.append(shown, at, pos - at);
    }
  }
  if (reversed) out += k_reverse_off;
}

}  // namespace

std::expected<void, IoError> draw_input(EditState& state, std::string_view label, platform::TerminalSize size,
                                        const ScreenWrite& write) {
  const std::size_t above = rows_above_cursor(state, size);
  if (above > k_max_terminal_position) return std::unexpected(overflow_error());
  const std::size_t width = std::max<std::size_t>(size.columns, 1);
  const std::size_t height = std::max<std::size_t>(size.rows, 1);
  const std::string_view text = state.active_text();
  // Counted first, then laid out again holding only the rows shown.
  const InputLayout counted = layout_input_rows(label, text, state.active_cursor(), width, 0, 0);
  if (counted.cursor_column > k_max_terminal_position) return std::unexpected(overflow_error());

  // Only the rows that fit on the screen, those around the cursor: the
  // input never scrolls the screen by itself, so no redraw pushes rows of
  // it into the terminal's history.
  const std::size_t total = counted.row_count;
  const std::size_t count = std::min(total, height);
  std::size_t top = std::min(state.view_top, counted.cursor_row);
  if (counted.cursor_row >= top + count) top = counted.cursor_row - count + 1;
  top = std::min(top, total - count);
  const InputLayout layout = layout_input_rows(label, text, state.active_cursor(), width, top, top + count);

  // The label and the text of those rows, in offsets from the first of
  // them: a long input is not copied whole for each key.
  const std::size_t base = layout.rows.front().begin;
  const std::size_t last = layout.rows.back().end;
  std::string shown;
  if (base < label.size()) shown.append(label.substr(base, last - base));
  if (last > label.size()) {
    const std::size_t from = std::max(base, label.size()) - label.size();
    shown.append(text.substr(from, last - label.size() - from));
  }
  auto span = selection(state);
  if (span) {
    span->first = std::max(span->first + label.size(), base) - base;
    span->second = std::max(span->second + label.size(), base) - base;
  }
  // Each row ends where the layout ends it, with autowrap off: however the
  // terminal measures a character, the input holds the rows counted here.
  // All of it is made before any of it is written: a drawing that memory
  // runs short for leaves the screen and the state as they were.
  std::array<char, 32> clear;
  std::string out(up_and_clear(clear, above));
  out += "\x1b[?7l";
  std::vector<std::size_t> row_columns;
  row_columns.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) out += "\r\n";
    const InputRow row{layout.rows[i].begin - base, layout.rows[i].end - base, layout.rows[i].columns};
    append_row(out, shown, row, span, width);
    row_columns.push_back(row.columns);
  }
  out += "\x1b[?7h";
  const std::size_t up = top + count - 1 - layout.cursor_row;
  if (up > 0) out += "\x1b[" + std::to_string(up) + "A";
  out += "\x1b[" + std::to_string(layout.cursor_column + 1) + "G";
  if (auto w = write(out); !w) return w;
  state.drawn_row_columns.swap(row_columns);
  state.view_top = top;
  state.cursor_row = layout.cursor_row - top;
  state.drawn_width = width;
  state.drawn_cursor_column = layout.cursor_column;
  return {};
}

ScreenWrite LineEditor::screen_write() {
  return [this](std::string_view bytes) -> std::expected<void, IoError> {
    if (auto w = terminal_->write(bytes); !w) return w;
    return terminal_->flush();
  };
}

std::expected<void, IoError> LineEditor::redraw_line(EditState& state) {
  return draw_input(state, label(state), terminal_->size(), screen_write());
}

std::expected<void, IoError> LineEditor::clear_rendered_input(EditState& state) {
  return move_up_and_clear(screen_write(), rows_above_cursor(state, terminal_->size()));
}

std::expected<void, IoError> LineEditor::render_final_line(EditState& state) {
  const std::string shown_label = label(state);
  if (auto r = clear_rendered_input(state); !r) return r;
  // In pieces: a long input is not copied to be shown. The Visual
  // selection in reverse video.
  const std::string_view text = state.active_text();
  const auto span = selection(state);
  const std::size_t lo = span ? span->first : text.size();
  const std::size_t end = span ? span->second : text.size();
  for (const std::string_view piece :
       {std::string_view(shown_label), text.substr(0, lo), span ? k_reverse_on : std::string_view(),
        text.substr(lo, end - lo), span ? k_reverse_off : std::string_view(), text.substr(end),
        std::string_view("\n")}) {
    if (piece.empty()) continue;
    if (auto w = terminal_->write(piece); !w) return w;
  }
  return terminal_->flush();
}

bool LineEditor::insert_paste(EditState& state, platform::PasteEvent paste) {
  std::size_t lost = paste.dropped;
  if (lost == 0) {
    const std::size_t characters = platform::count_scalars(paste.text);
    try {
      std::string text = sanitize_paste(std::move(paste.text));
      // Into an empty input it moves: a long paste is held once.
      if (state.active_text().empty()) {
        state.active_text() = std::move(text);
        state.active_cursor() = state.active_text().size();
      } else {
        state.insert_text(text);
      }
    } catch (const std::bad_alloc&) {
      lost = characters;
    }
  }
  if (lost == 0) return true;
  try {
    notes_ += "A paste of " + std::to_string(lost) + " characters did not fit in memory and was not inserted.\n";
  } catch (const std::bad_alloc&) {
    memory_note_ = k_paste_not_held;
  }
  return false;
}

std::expected<void, IoError> LineEditor::write_note(EditState& state, std::string_view note) {
  if (auto r = clear_rendered_input(state); !r) return r;
  if (auto w = terminal_->write(note); !w) return w;
  // The input is drawn afresh below the notes.
  state.cursor_row = 0;
  state.view_top = 0;
  state.drawn_width = 0;
  state.drawn_row_columns.clear();
  return terminal_->flush();
}

std::expected<void, IoError> LineEditor::write_notes(EditState& state) {
  // A key after key that memory could not apply is said once.
  if (!memory_note_.empty() && memory_note_ != shown_memory_note_) {
    if (auto w = write_note(state, memory_note_); !w) return w;
    shown_memory_note_ = memory_note_;
  }
  memory_note_ = {};
  if (notes_.empty()) return {};
  return write_note(state, std::exchange(notes_, {}));
}

std::expected<void, IoError> LineEditor::show(EditState& state) {
  try {
    if (auto n = write_notes(state); !n) return n;
    return redraw_line(state);
  } catch (const std::bad_alloc&) {
    memory_note_ = k_input_not_drawn;
    return write_notes(state);
  }
}

void LineEditor::keep_input(std::string text) { kept_input_ = std::move(text); }

}  // namespace velk::cli
