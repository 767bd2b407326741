// The terminal's modes: raw mode, the keyboard modes it pushes, line mode
// scopes, and the signal handlers that give them back on every way out.
#include "platform/terminal_modes.h"

#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <iostream>

#include "platform/crash.h"
#include "platform/process.h"
#include "platform/terminal.h"
#include "platform/terminal_input.h"

namespace velk::platform {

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

void restore_at_exit() { restore_cooked(); }

// Puts `changed` in place of the terminal's settings `previous`, to be
// given back at the end of the scope and on the way out. Main thread,
// inside FatalSignalsHeld and an allowed ModeChange; false when the
// terminal refused. `was_changed`: whether another scope had them changed.
bool change_line_settings(const struct termios& previous, const struct termios& changed, bool& was_changed) {
  set_crash_step(CrashStep::GiveTerminalBack, restore_cooked);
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

bool take_question_modes(const struct termios& previous, const struct termios& answer,
                         bool& was_changed, bool& modes_pushed) {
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

std::expected<bool, IoError> enter_raw_mode() {
  if (g_fatal_handlers_installed) return false;
  std::cout.flush();
  std::fflush(stdout);
  {
    const FatalSignalsHeld held;
    const ModeChange change;
    if (!change.allowed()) return std::unexpected(errno_error(ECANCELED, "raw mode"));
    set_crash_step(CrashStep::GiveTerminalBack, restore_cooked);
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
  return true;
}

void leave_raw_mode() {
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

}  // namespace velk::platform
