#pragma once
// The terminal's modes as velk sets them (inside platform/ only): raw mode,
// the keyboard modes it pushes, a line mode scope's settings, and the
// signal handlers that give them back.

#include <termios.h>

#include <expected>

#include "platform/file.h"

namespace velk::platform {

// Raw mode on (PosixTerminal's), with the handlers that give it back on
// every way out (see PosixTerminal). False when it was on already.
[[nodiscard]] std::expected<bool, IoError> enter_raw_mode();
// Raw mode off and its handlers gone; nothing when it is not on.
void leave_raw_mode();

// Terminal resizes: from catch_resizes on, the SIGWINCH handler writes a
// byte to resize_fd() (-1 when none) for each; stop_catching_resizes puts
// the previous handler back. One at a time.
void catch_resizes();
void stop_catching_resizes();
[[nodiscard]] int resize_fd();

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
