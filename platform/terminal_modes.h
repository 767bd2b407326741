#pragma once
// The terminal's modes as velk sets them: raw mode, the keyboard modes it
// pushes, a line mode scope's settings, and the signal handlers that give
// them back.

#include <termios.h>

#include <expected>

#include "platform/file.h"

namespace velk::platform {

// Line mode (the kernel's line editing, ICANON) on or off for a scope,
// every other setting of the terminal as it is; put back at the end, and
// on the way out (restore_terminal, exit). With it off, typed input is
// readable as it comes and is never cut: in line mode the kernel holds a
// line back until its Enter and drops what goes past 4095 bytes. Does
// nothing unless standard input is a terminal. Main thread.
class LineMode {
 public:
  explicit LineMode(bool on);
  ~LineMode();
  LineMode(const LineMode&) = delete;
  LineMode& operator=(const LineMode&) = delete;

 private:
  bool active_ = false;
  bool was_changed_ = false;
  struct termios previous_ {};
};

// For a program on its way out, from any thread: takes the terminal out of
// raw mode if a PosixTerminal put it there, and back to default colours and
// attributes when standard output is a terminal (an answer cut off while
// it streamed may have left a colour on). For good: a change of the
// terminal's settings under way on another thread is waited for and undone,
// and none starts afterwards.
void restore_terminal();

// What follows is for platform/ only.

// Raw mode on (PosixTerminal's), with the handlers that give it back on
// every way out (see PosixTerminal). False when it was on already.
[[nodiscard]] std::expected<bool, IoError> enter_raw_mode();
// Raw mode off and its handlers gone; nothing when it is not on.
void leave_raw_mode();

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
