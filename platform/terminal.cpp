#include "platform/terminal.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <limits>
#include <new>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "platform/crash.h"
#include "platform/process.h"
#include "platform/terminal_input.h"
#include "platform/terminal_modes.h"
#include "platform/typeahead.h"
#include "platform/utf8.h"

namespace velk::platform {

// ---------------------------------------------------------------------------
// The process's terminal

namespace {

// While a raw read runs: bracketed paste, and keys reported with their
// modifiers (Shift+Enter apart from Enter), in the kitty keyboard
// protocol's "disambiguate" form with the shifted and base keys, and as
// xterm's modifyOtherKeys for terminals without it (tmux, xterm). Terminals
// that know neither ignore both. Taking it back pops the kitty flags and
// resets modifyOtherKeys, and turns autowrap back on in case a drawing of
// the editor was cut off.
constexpr std::string_view k_raw_modes_on = "\x1b[?2004h\x1b[>5u\x1b[>4;1m";
constexpr std::string_view k_raw_modes_off = "\x1b[?2004l\x1b[<u\x1b[>4m\x1b[?7h";
// A lone ESC is the Esc key when nothing follows it this soon.
constexpr int k_escape_wait_ms = 40;
constexpr std::array<int, 5> k_fatal_signals{SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGTSTP};

// Shared with the signal handlers, so plain globals of signal-safe types.
struct termios g_saved_termios;
struct termios g_raw_termios;
// Raw mode's settings and modes are on: whoever swaps it to 0 takes them
// back, so they are popped once for every push.
std::atomic<int> g_raw_on{0};
// A LineMode scope has the terminal's settings changed (outside raw mode).
std::atomic<int> g_line_mode_changed{0};
// Whether raw mode was ever entered, so g_saved_termios holds the settings
// to give back.
volatile sig_atomic_t g_saved_valid = 0;
// Set once the terminal is given back for good (velk is leaving): from then
// on nothing takes raw mode or a line mode again.
std::atomic<int> g_released{0};
// Changes of the terminal's settings under way, on any thread. Giving the
// terminal back waits for them, so that it has the last word: a change
// either sees g_released and does nothing, or is waited for and undone.
std::atomic<int> g_changing{0};
static_assert(std::atomic<int>::is_always_lock_free);
struct sigaction g_previous[k_fatal_signals.size()];
int g_winch_pipe[2] = {-1, -1};
struct sigaction g_previous_winch;
bool g_atexit_registered = false;
// on_fatal_signal is installed (main thread only).
bool g_fatal_handlers_installed = false;

// One change of the terminal's settings; refused once it is given back
// for good. Async-signal-safe.
class ModeChange {
 public:
  ModeChange() {
    g_changing.fetch_add(1);
    allowed_ = g_released.load() == 0;
  }
  ~ModeChange() { g_changing.fetch_sub(1); }
  ModeChange(const ModeChange&) = delete;
  ModeChange& operator=(const ModeChange&) = delete;
  [[nodiscard]] bool allowed() const { return allowed_; }

 private:
  bool allowed_ = false;
};

// The termination and stop signals held off while the main thread changes
// the terminal's settings, so their handler never finds a change half made.
class FatalSignalsHeld {
 public:
  FatalSignalsHeld() {
    sigset_t held;
    sigemptyset(&held);
    for (int sig : k_fatal_signals) sigaddset(&held, sig);
    ::pthread_sigmask(SIG_BLOCK, &held, &previous_);
  }
  ~FatalSignalsHeld() { ::pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }
  FatalSignalsHeld(const FatalSignalsHeld&) = delete;
  FatalSignalsHeld& operator=(const FatalSignalsHeld&) = delete;

 private:
  sigset_t previous_;
};

void write_all_raw(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

// Async-signal-safe.
void restore_cooked() {
  const bool raw = g_raw_on.exchange(0) != 0;
  const bool line_mode = g_line_mode_changed.exchange(0) != 0;
  if (raw) write_all_raw(STDOUT_FILENO, k_raw_modes_off);
  if (raw || line_mode) ::tcsetattr(STDIN_FILENO, TCSANOW, &g_saved_termios);
}

namespace {

// Async-signal-safe; inside a ModeChange that was allowed.
void apply_raw() {
  ::tcsetattr(STDIN_FILENO, TCSANOW, &g_raw_termios);
  write_all_raw(STDOUT_FILENO, k_raw_modes_on);
  g_raw_on.store(1);
}

std::size_t signal_slot(int sig) {
  for (std::size_t i = 0; i < k_fatal_signals.size(); ++i)
    if (k_fatal_signals[i] == sig) return i;
  return 0;
}

void on_fatal_signal(int sig, siginfo_t* info, void*) {
  int saved_errno = errno;
  // The copy of a Ctrl-C the turn before took (see relayed_ctrl_c).
  if (sig == SIGINT && relayed_ctrl_c(info)) {
    errno = saved_errno;
    return;
  }
  {
    const ModeChange undo;
    restore_cooked();
  }
  std::size_t slot = signal_slot(sig);
  struct sigaction ours;
  ::sigaction(sig, &g_previous[slot], &ours);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, sig);
  ::sigprocmask(SIG_UNBLOCK, &set, nullptr);
  ::raise(sig);
  // Back here after a stop (SIGTSTP), or when the signal was ignored or
  // handled without ending the process: the read goes on, so take the
  // terminal back. Not when the signal set velk on its way out (its
  // handler has returned, the way out runs on another thread): what that
  // gave back stays given back.
  ::sigaction(sig, &ours, nullptr);
  if (!quitting()) {
    const ModeChange redo;
    if (redo.allowed()) apply_raw();
  }
  errno = saved_errno;
}

struct sigaction fatal_signal_action() {
  struct sigaction sa {};
  sa.sa_sigaction = on_fatal_signal;
  // One at a time: a second signal waits for the first one's handler.
  sigemptyset(&sa.sa_mask);
  for (int sig : k_fatal_signals) sigaddset(&sa.sa_mask, sig);
  sa.sa_flags = SA_SIGINFO;
  return sa;
}

void on_winch(int) {
  int saved_errno = errno;
  if (g_winch_pipe[1] >= 0) {
    char byte = 1;
    [[maybe_unused]] ssize_t n = ::write(g_winch_pipe[1], &byte, 1);
  }
  errno = saved_errno;
}

void restore_at_exit() { restore_cooked(); }

IoError errno_error(int code, std::string_view what) {
  IoError e;
  e.kind = IoError::Kind::Other;
  e.code = code;
  e.message = std::string(what) + ": " + std::strerror(code);
  return e;
}

}  // namespace

bool is_terminal(int fd) { return ::isatty(fd) == 1; }

namespace {

// Puts `changed` in place of the terminal's settings `previous`, to be
// given back at the end of the scope and on the way out. Main thread,
// inside FatalSignalsHeld and an allowed ModeChange; false when the
// terminal refused. `was_changed`: whether another scope had them changed.
bool change_line_settings(const struct termios& previous, const struct termios& changed, bool& was_changed) {
  catch_crash_signals();
  // What to give back on the way out, unless raw mode noted it already.
  if (!g_saved_valid) {
    g_saved_termios = previous;
    g_saved_valid = 1;
  }
  was_changed = g_line_mode_changed.exchange(1) != 0;
  if (::tcsetattr(STDIN_FILENO, TCSANOW, &changed) != 0) {
    g_line_mode_changed.store(was_changed ? 1 : 0);
    return false;
  }
  return true;
}

void give_back_line_settings(const struct termios& previous, bool was_changed) {
  ::tcsetattr(STDIN_FILENO, TCSANOW, &previous);
  g_line_mode_changed.store(was_changed ? 1 : 0);
}

}  // namespace

LineMode::LineMode(bool on) {
  if (!is_terminal(STDIN_FILENO) || ::tcgetattr(STDIN_FILENO, &previous_) != 0) return;
  if (((previous_.c_lflag & ICANON) != 0) == on) return;
  struct termios changed = previous_;
  if (on) {
    changed.c_lflag |= ICANON;
  } else {
    changed.c_lflag &= ~static_cast<tcflag_t>(ICANON);
    changed.c_cc[VMIN] = 1;
    changed.c_cc[VTIME] = 0;
  }
  const FatalSignalsHeld held;
  const ModeChange change;
  if (!change.allowed()) return;
  active_ = change_line_settings(previous_, changed, was_changed_);
}

LineMode::~LineMode() {
  if (!active_) return;
  const FatalSignalsHeld held;
  const ModeChange change;
  // Given back for good meanwhile: it stays so.
  if (!change.allowed()) return;
  give_back_line_settings(previous_, was_changed_);
}

bool take_question_modes(const struct termios& previous, const struct termios& answer, bool& was_changed,
                         bool& modes_pushed) {
  const FatalSignalsHeld held;
  const ModeChange change;
  if (!change.allowed()) return false;
  // The way out gives the settings back as a line mode scope's, and the
  // modes (raw mode's own, bracketed paste among them) as raw mode's:
  // whoever swaps g_raw_on to 0 takes them back, once.
  if (!change_line_settings(previous, answer, was_changed)) return false;
  if (is_terminal(STDOUT_FILENO) && g_raw_on.load() == 0) {
    write_all_raw(STDOUT_FILENO, k_raw_modes_on);
    g_raw_on.store(1);
    modes_pushed = true;
    // Ctrl-Z stops velk here as it did with line mode on: the shell gets
    // the terminal without the modes, and they come back on SIGCONT.
    g_raw_termios = answer;
    const struct sigaction sa = fatal_signal_action();
    ::sigaction(SIGTSTP, &sa, &g_previous[signal_slot(SIGTSTP)]);
  }
  return true;
}

void give_back_question_modes(const struct termios& previous, bool was_changed, bool modes_pushed) {
  const FatalSignalsHeld held;
  if (modes_pushed) ::sigaction(SIGTSTP, &g_previous[signal_slot(SIGTSTP)], nullptr);
  const ModeChange change;
  // Given back for good meanwhile: it stays so.
  if (!change.allowed()) return;
  if (modes_pushed && g_raw_on.exchange(0) != 0) write_all_raw(STDOUT_FILENO, k_raw_modes_off);
  give_back_line_settings(previous, was_changed);
}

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
    const std::string_view mark = in_paste_ ? k_paste_end : k_paste_start;
    const std::size_t at = rest.find(mark);
    const std::size_t upto = at != std::string_view::npos ? at : rest.size() - partial_mark(rest, mark);
    if (in_paste_) {
      append_typeahead(rest.substr(0, upto));
    } else {
      typed.append(rest.substr(0, upto));
    }
    if (at == std::string_view::npos) {
      held_ = rest.substr(upto);
      break;
    }
    if (in_paste_) {
      end_kept_paste();
      kept = true;
    } else {
      begin_kept_paste();
    }
    in_paste_ = !in_paste_;
    rest.remove_prefix(at + mark.size());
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

std::optional<TerminalSize> terminal_size(int fd) {
  winsize ws{};
  if (!is_terminal(fd) || ::ioctl(fd, TIOCGWINSZ, &ws) != 0 || ws.ws_col == 0) return std::nullopt;
  return TerminalSize{ws.ws_col, ws.ws_row == 0 ? std::uint16_t{24} : ws.ws_row};
}

void restore_terminal() {
  g_released.store(1);
  // A change on another thread (a read starting, a signal handler taking
  // raw mode back after a stop) finishes first and is then undone here.
  // Bounded, for a write stuck on a terminal that reads nothing.
  constexpr int k_change_waits = 1000;
  for (int i = 0; i < k_change_waits && g_changing.load() != 0; ++i) {
    const timespec millisecond{0, 1'000'000};
    ::nanosleep(&millisecond, nullptr);
  }
  restore_cooked();
  if (g_saved_valid) ::tcsetattr(STDIN_FILENO, TCSANOW, &g_saved_termios);
  if (is_terminal(STDOUT_FILENO)) write_all_raw(STDOUT_FILENO, "\x1b[0m");
}

PosixTerminal::PosixTerminal() {
  if (::pipe2(g_winch_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
    g_winch_pipe[0] = g_winch_pipe[1] = -1;
    return;
  }
  struct sigaction sa {};
  sa.sa_handler = on_winch;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  ::sigaction(SIGWINCH, &sa, &g_previous_winch);
}

PosixTerminal::~PosixTerminal() {
  disable_raw_mode();
  if (g_winch_pipe[0] >= 0) {
    ::sigaction(SIGWINCH, &g_previous_winch, nullptr);
    ::close(g_winch_pipe[0]);
    ::close(g_winch_pipe[1]);
    g_winch_pipe[0] = g_winch_pipe[1] = -1;
  }
}

bool PosixTerminal::stdin_is_terminal() { return is_terminal(STDIN_FILENO); }
bool PosixTerminal::stdout_is_terminal() { return is_terminal(STDOUT_FILENO); }

std::expected<void, IoError> PosixTerminal::enable_raw_mode() {
  if (g_fatal_handlers_installed) return {};
  std::cout.flush();
  std::fflush(stdout);
  {
    const FatalSignalsHeld held;
    const ModeChange change;
    if (!change.allowed()) return std::unexpected(errno_error(ECANCELED, "raw mode"));
    catch_crash_signals();
    struct termios saved;
    if (::tcgetattr(STDIN_FILENO, &saved) != 0)
      return std::unexpected(errno_error(errno, "raw mode"));
    struct termios raw = saved;
    // Input unprocessed, no echo, no signals from keys; output processing
    // stays on so a line feed still returns the carriage.
    raw.c_iflag &= ~static_cast<tcflag_t>(BRKINT | ICRNL | INPCK | ISTRIP | IXON | INLCR | IGNCR);
    raw.c_cflag |= CS8;
    raw.c_lflag &= ~static_cast<tcflag_t>(ECHO | ICANON | IEXTEN | ISIG);
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    g_saved_termios = saved;
    g_raw_termios = raw;
    g_saved_valid = 1;
    if (!g_atexit_registered) {
      std::atexit(restore_at_exit);
      g_atexit_registered = true;
    }
    const struct sigaction sa = fatal_signal_action();
    for (std::size_t i = 0; i < k_fatal_signals.size(); ++i)
      ::sigaction(k_fatal_signals[i], &sa, &g_previous[i]);
    g_fatal_handlers_installed = true;
    if (::tcsetattr(STDIN_FILENO, TCSANOW, &raw) != 0) {
      int code = errno;
      for (std::size_t i = 0; i < k_fatal_signals.size(); ++i)
        ::sigaction(k_fatal_signals[i], &g_previous[i], nullptr);
      g_fatal_handlers_installed = false;
      return std::unexpected(errno_error(code, "raw mode"));
    }
    write_all_raw(STDOUT_FILENO, k_raw_modes_on);
    g_raw_on.store(1);
  }
  // What was typed while no read ran, an unfinished line too now that line
  // mode is off, is read by next_typeahead.
  typeahead_wait_ms_ = 0;
  return {};
}

// Typed ahead: oldest first, the keys the decoder still holds from the last
// read (typed after its Enter), then the store, then what waits on the
// terminal, read as it comes until the input has been quiet a moment. The
// line discipline turned Enter into a line feed while the keys waited; it
// gets its own byte back here, and the editor decides what each line end
// does. Pieces go to the decoder without a copy of their own, and what
// waited on the terminal was never kept: the editor holds it once. When
// memory cannot take a piece in, it and the rest are dropped and counted.
std::optional<TerminalEvent> PosixTerminal::next_typeahead() {
  const auto feed = [&](std::span<char> piece) {
    std::replace(piece.begin(), piece.end(), '\n', '\r');
    const std::string_view bytes(piece.data(), piece.size());
    if (!dropping_typeahead_) {
      try {
        decoder_.feed(bytes);
        return;
      } catch (const std::bad_alloc&) {
        dropping_typeahead_ = true;
      }
    }
    count_typeahead_dropped(count_scalars(bytes));
  };
  for (;;) {
    if (auto event = decoder_.next()) return event;
    if (const std::span<char> piece = typeahead_front(4096); !piece.empty()) {
      feed(piece);
      consume_typeahead(piece.size());
      continue;
    }
    consume_typeahead(0);
    std::array<char, 4096> buffer;
    const std::string_view piece = read_pending(buffer, typeahead_wait_ms_);
    if (piece.empty()) {
      typeahead_wait_ms_ = 0;
      dropping_typeahead_ = false;
      return std::nullopt;
    }
    typeahead_wait_ms_ = k_typeahead_settle_ms;
    feed(std::span<char>(buffer.data(), piece.size()));
  }
}

std::size_t PosixTerminal::typeahead_dropped() { return take_typeahead_dropped(); }

std::size_t PosixTerminal::typeahead_size() {
  return typed_ahead_size();
}

void PosixTerminal::disable_raw_mode() {
  if (!g_fatal_handlers_installed) return;
  const FatalSignalsHeld held;
  {
    const ModeChange undo;
    restore_cooked();
  }
  for (std::size_t i = 0; i < k_fatal_signals.size(); ++i)
    ::sigaction(k_fatal_signals[i], &g_previous[i], nullptr);
  g_fatal_handlers_installed = false;
}

std::expected<TerminalEvent, IoError> PosixTerminal::read_event() {
  for (;;) {
    // Moved out: a paste is not copied.
    if (auto event = decoder_.next()) return std::move(*event);
    std::array<pollfd, 2> fds{{{STDIN_FILENO, POLLIN, 0}, {g_winch_pipe[0], POLLIN, 0}}};
    // A lone ESC is the Esc key when nothing follows it quickly.
    int timeout_ms = decoder_.wants_flush() ? k_escape_wait_ms : -1;
    int ready = ::poll(fds.data(), g_winch_pipe[0] >= 0 ? 2 : 1, timeout_ms);
    if (ready < 0) {
      // Woken because the program quits: nobody is typing for it any more.
      if (errno == EINTR && quitting())
        return std::unexpected(errno_error(EINTR, "terminal input"));
      if (errno == EINTR) continue;
      return std::unexpected(errno_error(errno, "terminal input"));
    }
    if (ready == 0) {
      decoder_.flush();
      continue;
    }
    if (g_winch_pipe[0] >= 0 && (fds[1].revents & POLLIN)) {
      char drain[64];
      while (::read(g_winch_pipe[0], drain, sizeof drain) > 0) {
      }
      TerminalSize s = size();
      return ResizeEvent{s.columns, s.rows};
    }
    if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
      char buf[4096];
      ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        return std::unexpected(errno_error(errno, "terminal input"));
      }
      if (n == 0) {
        IoError e;
        e.message = "terminal input: end of input";
        return std::unexpected(e);
      }
      decoder_.feed(std::string_view(buf, static_cast<std::size_t>(n)));
    }
  }
}

std::expected<void, IoError> PosixTerminal::write(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(STDOUT_FILENO, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno_error(errno, "terminal output"));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// Writes go straight to the descriptor; only the streams of others need it.
std::expected<void, IoError> PosixTerminal::flush() {
  std::cout.flush();
  std::fflush(stdout);
  return {};
}

TerminalSize PosixTerminal::size() {
  if (auto size = terminal_size(STDOUT_FILENO)) return *size;
  return terminal_size(STDIN_FILENO).value_or(TerminalSize{});
}

std::expected<std::optional<std::string>, IoError> PosixTerminal::read_plain_line() {
  std::cout.flush();
  std::fflush(stdout);
  // A line typed ahead comes first: a question asked on the terminal moved
  // it out of the way of its answer. One that memory cannot hold goes, the
  // rest of it on standard input too, and an empty line stands for it.
  bool whole = false;
  std::optional<std::string> typed = take_typeahead_line(whole);
  const auto dropped = [&](std::size_t characters) {
    count_typeahead_dropped(characters);
    if (!whole) std::cin.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
    return std::optional<std::string>{"\n"};
  };
  if (!typed) return dropped(0);
  std::string line = std::move(*typed);
  if (whole) return std::optional<std::string>{std::move(line)};
  // Through std::cin, so a permission question asked between two lines
  // reads the next line of the same input and not a later one.
  std::string rest;
  errno = 0;
  std::getline(std::cin, rest);
  if (std::cin.bad()) {
    const int error = errno != 0 ? errno : EIO;
    std::cin.clear();
    return std::unexpected(errno_error(error, "standard input"));
  }
  // End of input, nothing read.
  if (std::cin.fail() && line.empty()) return std::optional<std::string>{};
  const bool ended = !std::cin.eof();
  try {
    line += rest;
    if (ended) line += '\n';
  } catch (const std::bad_alloc&) {
    whole = true;
    return dropped(count_scalars(line) + count_scalars(rest));
  }
  return std::optional<std::string>{std::move(line)};
}

}  // namespace velk::platform
