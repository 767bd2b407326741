#include "velk-cli/terminal_text.h"

#include <poll.h>
#include <unistd.h>

namespace velk::cli {

bool stdout_is_terminal() { return ::isatty(STDOUT_FILENO) == 1; }

bool stdout_reader_gone() {
  pollfd out{STDOUT_FILENO, 0, 0};
  return ::poll(&out, 1, 0) == 1 && (out.revents & (POLLERR | POLLHUP)) != 0;
}

}  // namespace velk::cli
