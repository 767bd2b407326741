#pragma once
// For a test that runs in a process of its own (a death test): makes that
// process the leader of a new session whose controlling terminal is a fresh
// pseudo-terminal, its group the terminal's foreground group, as velk's is
// in a terminal. A child started in a group of its own is then a background
// job of that terminal: the kernel stops it when it reads from it (SIGTTIN)
// or sets it up (SIGTTOU).

#include <fcntl.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace velk::testing {

// The terminal's other end, open for the rest of the process's life (the
// terminal hangs up when it closes); -1 when one could not be made.
inline int take_own_terminal() {
  if (::setsid() < 0) return -1;
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) return -1;
  const char* name = ::ptsname(master);
  if (name == nullptr) return -1;
  const int terminal = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (terminal < 0 || ::ioctl(terminal, TIOCSCTTY, 0) != 0) return -1;
  // Children reach it as /dev/tty; the standard streams stay the test's.
  return master;
}

}  // namespace velk::testing
