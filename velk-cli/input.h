#pragma once
// The REPL's line editor: multi-line input, history, Tab completion of slash
// commands and an optional Vim mode (Insert, Normal, Visual, Command). On a
// terminal every key is handled in raw mode and the whole input is redrawn
// after each key; otherwise the prompt is printed and one plain line read.
// Main thread only.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/file.h"
#include "platform/keys.h"
#include "platform/terminal.h"

namespace velk::cli {

enum class EditorMode : std::uint8_t { Plain = 0, Insert = 1, Normal = 2, Visual = 3, Command = 4 };

[[nodiscard]] std::string_view mode_label(EditorMode mode);

struct CompletionCycle {
  std::string prefix;
  std::vector<std::string> matches;
  std::size_t next_index = 0;
};

struct ReadOutcome {
  enum class Kind : std::uint8_t { Submit, Cancel, Exit, Err };
  Kind kind = Kind::Exit;
  std::string line;         // Submit
  platform::IoError error;  // Err
};

struct EditState {
  std::string buffer;
  std::size_t cursor = 0;
  std::string command_line;
  std::size_t command_cursor = 0;
  EditorMode mode = EditorMode::Plain;
  std::optional<char> pending_operator;
  std::optional<std::size_t> visual_anchor;
  std::optional<std::size_t> history_index;
  std::optional<std::string> saved_draft;
  // After each drawing: the rows between the first drawn row of the input
  // and the row the cursor was left on.
  std::size_t cursor_row = 0;
  // The first row of the input drawn: an input taller than the screen is
  // drawn as the rows around the cursor that fit.
  std::size_t view_top = 0;
  // The cells each drawn row holds and where the cursor was left, at the
  // width they were drawn for: the next drawing finds the first row from
  // them also after the terminal changed its width.
  std::size_t drawn_width = 0;
  std::vector<std::size_t> drawn_row_columns;
  std::size_t drawn_cursor_column = 0;

  explicit EditState(bool vim_enabled)
      : mode(vim_enabled ? EditorMode::Insert : EditorMode::Plain) {}

  [[nodiscard]] std::string& active_text() {
    return mode == EditorMode::Command ? command_line : buffer;
  }
  [[nodiscard]] const std::string& active_text() const {
    return mode == EditorMode::Command ? command_line : buffer;
  }
  [[nodiscard]] std::size_t& active_cursor() {
    return mode == EditorMode::Command ? command_cursor : cursor;
  }
  [[nodiscard]] std::size_t active_cursor() const {
    return mode == EditorMode::Command ? command_cursor : cursor;
  }

  void insert_text(std::string_view text);
  void delete_at_cursor();
  void move_cursor_left();
  void move_cursor_right();
  // Moves by +1 or -1 line, keeping the column in characters where it can.
  void move_cursor_vertically(int delta);
};

struct LineBounds {
  std::size_t start = 0;
  std::size_t end = 0;
  std::size_t delete_start = 0;
};

[[nodiscard]] LineBounds current_line_bounds(std::string_view buffer, std::size_t cursor);

// Where input lies on a terminal `width` columns wide, with wrapped rows and
// wide characters counted; the label starts row 0.
struct InputRow {
  std::size_t begin = 0;  // byte offsets into the label followed by the text
  std::size_t end = 0;
  std::size_t columns = 0;  // the cells the row fills
};

struct InputLayout {
  // At least one. When the text fills its last row exactly, an empty row
  // follows for the cursor.
  std::vector<InputRow> rows;
  std::size_t cursor_row = 0;
  std::size_t cursor_column = 0;
  // How many rows there are, and the number of rows[0] among them (all
  // rows are held but for a layout of some of them).
  std::size_t row_count = 0;
  std::size_t first_row = 0;
};

[[nodiscard]] InputLayout layout_input(std::string_view label, std::string_view text,
                                       std::size_t cursor, std::size_t width);
// The same, holding only rows [first, last): a long input is laid out in
// the memory its shown rows take.
[[nodiscard]] InputLayout layout_input_rows(std::string_view label, std::string_view text, std::size_t cursor,
                                            std::size_t width, std::size_t first, std::size_t last);

// Writes one piece of a drawing to the screen, flushed.
using ScreenWrite = std::function<std::expected<void, platform::IoError>(std::string_view)>;

// Draws `label` and the state's active text over what was drawn of them
// last (from its first row), as the editor does after each key: the rows
// around the cursor that fit on a screen of `size`, each ended where the
// layout ends it, the cursor left where the state has it. Notes in `state`
// what was drawn.
[[nodiscard]] std::expected<void, platform::IoError> draw_input(EditState& state, std::string_view label,
                                                                platform::TerminalSize size,
                                                                const ScreenWrite& write);

class LineEditor {
 public:
  // REQUIRES: `terminal` outlives the editor.
  LineEditor(std::string prompt, std::vector<std::string> completion_candidates,
             platform::Terminal& terminal);

  // Appends `line` unchanged unless it is only white space.
  void push_history(std::string_view line);
  // The next read on a terminal starts with `text` in the input, where it
  // waits for Enter (a prompt that memory could not run goes back there).
  void keep_input(std::string text);
  [[nodiscard]] ReadOutcome read_line();

  [[nodiscard]] const std::vector<std::string>& history() const { return history_; }
  [[nodiscard]] const std::string& yank_register() const { return yank_register_; }
  [[nodiscard]] bool vim_enabled() const { return vim_enabled_; }

 private:
  enum class Action : std::uint8_t { Redraw, Submit, Cancel, Exit };

  [[nodiscard]] ReadOutcome read_plain();
  [[nodiscard]] ReadOutcome read_raw();
  [[nodiscard]] std::optional<Action> replay_typeahead(EditState& state, std::size_t& dropped);
  [[nodiscard]] Action handle_key(EditState& state, const platform::KeyEvent& key);
  void handle_normal_char(EditState& state, char32_t ch);
  void handle_visual_char(EditState& state, char32_t ch);
  void history_up(EditState& state);
  void history_down(EditState& state);
  void show_history_entry(EditState& state, std::size_t index);
  void complete(EditState& state);
  [[nodiscard]] std::string label(const EditState& state) const;
  [[nodiscard]] ScreenWrite screen_write();
  [[nodiscard]] std::expected<void, platform::IoError> redraw_line(EditState& state);
  [[nodiscard]] std::expected<void, platform::IoError> clear_rendered_input(EditState& state);
  [[nodiscard]] std::expected<void, platform::IoError> render_final_line(EditState& state);
  [[nodiscard]] std::expected<void, platform::IoError> toggle_vim();
  // Inserts a paste, or notes that memory could not hold it (false).
  bool insert_paste(EditState& state, platform::PasteEvent paste);
  // Writes the notes taken since the last drawing above the input.
  [[nodiscard]] std::expected<void, platform::IoError> write_notes(EditState& state);
  // Writes `note` above the input; needs no memory.
  [[nodiscard]] std::expected<void, platform::IoError> write_note(EditState& state, std::string_view note);
  // The notes, then the input.
  [[nodiscard]] std::expected<void, platform::IoError> show(EditState& state);

  std::string prompt_;
  std::vector<std::string> completion_candidates_;
  std::vector<std::string> history_;
  std::string yank_register_;
  std::optional<CompletionCycle> completion_cycle_;
  bool vim_enabled_ = false;
  std::string kept_input_;
  std::string notes_;  // lines to show above the input
  // What memory could not do, to show above the input, and the last such
  // line shown since a key was applied.
  std::string_view memory_note_;
  std::string_view shown_memory_note_;
  platform::Terminal* terminal_;
};

[[nodiscard]] LineEditor new_line_editor(std::string prompt,
                                         std::vector<std::string> completion_candidates,
                                         platform::Terminal& terminal);

}  // namespace velk::cli
