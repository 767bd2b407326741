#pragma once
// Terminal control: raw mode, the events read from the terminal (its bytes
// decoded by platform/keys.h), terminal size and resize, and is-terminal
// checks. The editor reaches the terminal only through the `Terminal`
// interface so tests can script keys and capture output. Beside it, each
// with its header: the display width of characters (char_width.h), the
// terminal's modes (terminal_modes.h), typed-ahead input (typeahead.h), and
// the answer to a question (answer_input.h).

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "platform/file.h"
#include "platform/keys.h"

namespace velk::platform {

struct TerminalSize {
  std::uint16_t columns = 80;
  std::uint16_t rows = 24;
};

// What the line editor needs of a terminal.
class Terminal {
 public:
  virtual ~Terminal() = default;
  [[nodiscard]] virtual bool stdin_is_terminal() = 0;
  [[nodiscard]] virtual bool stdout_is_terminal() = 0;
  [[nodiscard]] virtual std::expected<void, IoError> enable_raw_mode() = 0;
  // Never fails visibly; does nothing when raw mode is off.
  virtual void disable_raw_mode() = 0;
  // Blocks for the next event.
  [[nodiscard]] virtual std::expected<TerminalEvent, IoError> read_event() = 0;
  [[nodiscard]] virtual std::expected<void, IoError> write(std::string_view bytes) = 0;
  [[nodiscard]] virtual std::expected<void, IoError> flush() = 0;
  [[nodiscard]] virtual TerminalSize size() = 0;
  // Plain (cooked) input: one line with its line end, or nullopt at end of
  // input.
  [[nodiscard]] virtual std::expected<std::optional<std::string>, IoError> read_plain_line() = 0;
  // The next key (or paste) typed while no read ran, oldest first: during
  // a turn, or after the Enter that ended the last read. None once all of
  // it was taken (what memory could not take in is counted as dropped).
  // Asked after raw mode is on, before read_event.
  [[nodiscard]] virtual std::optional<TerminalEvent> next_typeahead() { return std::nullopt; }
  // Characters typed ahead that memory could not hold (see
  // take_typeahead_dropped); asked once the typeahead was taken.
  [[nodiscard]] virtual std::size_t typeahead_dropped() { return 0; }
  // Bytes typed ahead and not taken yet, pastes kept apart not counted: at
  // least what the keys among them type into the input.
  [[nodiscard]] virtual std::size_t typeahead_size() { return 0; }
};

// Holds raw mode for a scope.
class RawModeGuard {
 public:
  explicit RawModeGuard(Terminal& terminal) : terminal_(&terminal) {}
  ~RawModeGuard() { terminal_->disable_raw_mode(); }
  RawModeGuard(const RawModeGuard&) = delete;
  RawModeGuard& operator=(const RawModeGuard&) = delete;

 private:
  Terminal* terminal_;
};

// The process's own terminal on standard input and output. Raw mode is
// undone on every way out: the destructor, normal exit, the signals
// SIGINT, SIGTERM, SIGHUP, SIGQUIT (restore, then the signal's previous
// effect; raw mode comes back only when that neither ended the process nor
// set it quitting), SIGTSTP (restore, stop; raw mode comes back on
// SIGCONT), and a crash (SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT).
// Terminal resizes are seen through a self-pipe written by the SIGWINCH
// handler. One instance per process.
class PosixTerminal final : public Terminal {
 public:
  PosixTerminal();
  ~PosixTerminal() override;
  PosixTerminal(const PosixTerminal&) = delete;
  PosixTerminal& operator=(const PosixTerminal&) = delete;

  bool stdin_is_terminal() override;
  bool stdout_is_terminal() override;
  std::expected<void, IoError> enable_raw_mode() override;
  void disable_raw_mode() override;
  std::expected<TerminalEvent, IoError> read_event() override;
  std::expected<void, IoError> write(std::string_view bytes) override;
  std::expected<void, IoError> flush() override;
  TerminalSize size() override;
  std::expected<std::optional<std::string>, IoError> read_plain_line() override;
  std::optional<TerminalEvent> next_typeahead() override;
  std::size_t typeahead_dropped() override;
  std::size_t typeahead_size() override;

 private:
  KeyDecoder decoder_;
  // How long next_typeahead waits for more on the terminal: not at all
  // first, then until the typing has paused.
  int typeahead_wait_ms_ = 0;
  bool dropping_typeahead_ = false;  // memory failed it: the rest is counted
};

// The size of the terminal on `fd`; none when it is no terminal.
[[nodiscard]] std::optional<TerminalSize> terminal_size(int fd);

// Whether the descriptor is a terminal.
[[nodiscard]] bool is_terminal(int fd);

}  // namespace velk::platform
