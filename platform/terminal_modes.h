#pragma once
// The terminal's modes as velk sets them (inside platform/ only): raw mode,
// the keyboard modes it pushes, a line mode scope's settings, and the
// signal handlers that give them back.

#include <termios.h>

namespace velk::platform {

// Takes raw mode's settings and modes, or a line mode scope's settings,
// back if they are on. Async-signal-safe.
void restore_cooked();

// The question's modes: `answer` in place of the terminal's settings
// `previous` (given back at the end and on the way out, as a line mode
// scope's), and where standard output is the terminal and raw mode is
// off, raw mode's modes pushed, Ctrl-Z then stopping velk as in raw mode
// (the modes given back for the stop, taken again on SIGCONT). False when
// nothing was changed. `was_changed`: whether a line mode scope had the
// settings changed; `modes_pushed`: whether the modes were pushed here.
// Main thread.
[[nodiscard]] bool take_question_modes(const struct termios& previous, const struct termios& answer,
                                       bool& was_changed, bool& modes_pushed);
// Gives back what take_question_modes took (unless the terminal was given
// back for good meanwhile).
void give_back_question_modes(const struct termios& previous, bool was_changed, bool modes_pushed);

}  // namespace velk::platform
