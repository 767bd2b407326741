/*
 * Helpers for the terminal: two checks on standard output, and writers that pass outside text
 * through the control filter before it reaches a stream, flushing after every write.
 */
#include "velk-cli/terminal_text.h"

#include <poll.h>
#include <unistd.h>

#include <ostream>

namespace velk::cli {

bool stdout_is_terminal() { return ::isatty(STDOUT_FILENO) == 1; }

bool stdout_reader_gone() {
  pollfd out{STDOUT_FILENO, 0, 0};
  // A zero timeout makes poll return at once. Only POLLERR or POLLHUP counts as a gone reader, so
  // a poll that fails or reports no event reads as not gone.
  return ::poll(&out, 1, 0) == 1 && (out.revents & (POLLERR | POLLHUP)) != 0;
}

namespace {

// Plain text, the common case, goes out without a copy.
void put_shown(std::ostream& out, std::string_view text) {
  if (is_plain_text(text)) {
    out << text;
  } else {
    out << strip_control_chars(text);
  }
}

}  // namespace

void write_shown(std::ostream& out, std::string_view text) {
  put_shown(out, text);
  out.flush();
}

void print_shown(std::ostream& out, std::string_view text) {
  put_shown(out, text);
  out << '\n';
  out.flush();
}

}  // namespace velk::cli
