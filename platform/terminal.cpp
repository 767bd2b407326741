#include "platform/terminal.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <limits>
#include <new>
#include <optional>
#include <span>
#include <utility>

#include "platform/process.h"
#include "platform/terminal_input.h"
#include "platform/terminal_modes.h"
#include "platform/typeahead.h"
#include "platform/utf8.h"

namespace velk::platform {

IoError errno_error(int code, std::string_view what) {
  IoError e;
  e.kind = IoError::Kind::Other;
  e.code = code;
  e.message = std::string(what) + ": " + std::strerror(code);
  return e;
}

bool is_terminal(int fd) { return ::isatty(fd) == 1; }

std::optional<TerminalSize> terminal_size(int fd) {
  winsize ws{};
  if (!is_terminal(fd) || ::ioctl(fd, TIOCGWINSZ, &ws) != 0 || ws.ws_col == 0) return std::nullopt;
  return TerminalSize{ws.ws_col, ws.ws_row == 0 ? std::uint16_t{24} : ws.ws_row};
}

namespace {

// Terminal resizes: from catch_resizes on, the SIGWINCH handler writes a
// byte to resize_fd() (-1 when none) for each; stop_catching_resizes puts
// the previous handler back. One at a time.
int g_winch_pipe[2] = {-1, -1};
struct sigaction g_previous_winch;

void on_winch(int) {
  int saved_errno = errno;
  if (g_winch_pipe[1] >= 0) {
    char byte = 1;
    [[maybe_unused]] ssize_t n = ::write(g_winch_pipe[1], &byte, 1);
  }
  errno = saved_errno;
}

void catch_resizes() {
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

void stop_catching_resizes() {
  if (g_winch_pipe[0] >= 0) {
    ::sigaction(SIGWINCH, &g_previous_winch, nullptr);
    ::close(g_winch_pipe[0]);
    ::close(g_winch_pipe[1]);
    g_winch_pipe[0] = g_winch_pipe[1] = -1;
  }
}

int resize_fd() { return g_winch_pipe[0]; }

}  // namespace

PosixTerminal::PosixTerminal() { catch_resizes(); }

PosixTerminal::~PosixTerminal() {
  disable_raw_mode();
  stop_catching_resizes();
}

bool PosixTerminal::stdin_is_terminal() { return is_terminal(STDIN_FILENO); }
bool PosixTerminal::stdout_is_terminal() { return is_terminal(STDOUT_FILENO); }

std::expected<void, IoError> PosixTerminal::enable_raw_mode() {
  const std::expected<bool, IoError> entered = enter_raw_mode();
  if (!entered) return std::unexpected(entered.error());
  // What was typed while no read ran, an unfinished line too now that line
  // mode is off, is read by next_typeahead.
  if (*entered) typeahead_wait_ms_ = 0;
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

std::size_t PosixTerminal::typeahead_size() { return typed_ahead_size(); }

void PosixTerminal::disable_raw_mode() { leave_raw_mode(); }

std::expected<TerminalEvent, IoError> PosixTerminal::read_event() {
  for (;;) {
    // Moved out: a paste is not copied.
    if (auto event = decoder_.next()) return std::move(*event);
    const int resizes = resize_fd();
    std::array<pollfd, 2> fds{{{STDIN_FILENO, POLLIN, 0}, {resizes, POLLIN, 0}}};
    // A lone ESC is the Esc key when nothing follows it quickly.
    int timeout_ms = decoder_.wants_flush() ? k_escape_wait_ms : -1;
    int ready = ::poll(fds.data(), resizes >= 0 ? 2 : 1, timeout_ms);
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
    if (resizes >= 0 && (fds[1].revents & POLLIN)) {
      char drain[64];
      while (::read(resizes, drain, sizeof drain) > 0) {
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
