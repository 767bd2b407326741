#pragma once
// The machine's processes as /proc shows them, for finding what a child
// left behind: the processes below it (by parent) and the ones that carry
// its run's mark in their environment, whatever group or session they moved
// to.

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace velk::platform {

struct ProcessEntry {
  pid_t pid = 0;
  pid_t ppid = 0;
  pid_t pgid = 0;
  bool alive = false;  // running or stopped; not a zombie waiting to be reaped
  bool stopped = false;  // by a signal (not by a debugger)
  pid_t session = 0;
  // Its controlling terminal (a device number, 0 for none) and that
  // terminal's foreground group (0 for none).
  std::uint32_t tty = 0;
  pid_t tty_group = 0;
};

// Every process /proc lists; those that vanish while it is read are left out.
[[nodiscard]] std::vector<ProcessEntry> list_processes();

// Whether the environment the process started with holds `entry`
// ("NAME=value") exactly; none when it shows none: it cannot be read
// (another user's process, or gone), or the process is in the middle of
// an exec or exiting, or it was started with an empty environment.
[[nodiscard]] std::optional<bool> environment_holds(pid_t pid, std::string_view entry);
// The same, false where it shows none.
[[nodiscard]] bool environment_has(pid_t pid, std::string_view entry);

// The value of the variable `name` in the environment the process started
// with. `shown` is false where it shows no environment (as above).
struct EnvironmentVariable {
  bool shown = false;
  std::optional<std::string> value;
};
[[nodiscard]] EnvironmentVariable environment_variable(pid_t pid, std::string_view name);

// `roots` and every process below them, by parent, among `entries`; each
// pid once, roots first.
[[nodiscard]] std::vector<pid_t> with_descendants(const std::vector<ProcessEntry>& entries,
                                                  const std::vector<pid_t>& roots);

// The processes of this process's session as /proc shows them now: the
// only ones our terminal can stop. /proc lists every process of the machine,
// and reading one costs many times listing it; a process outside the session
// never joins it (setsid only leaves one), so each is read once and skipped
// while /proc shows the same entry for its pid. One instance per thread.
class SessionProcesses {
 public:
  [[nodiscard]] std::vector<ProcessEntry> list();

 private:
  std::unordered_map<pid_t, ino_t> outside_;
};

// Whether this process has a controlling terminal: without one, nothing it
// starts can be stopped for using a terminal.
[[nodiscard]] bool has_controlling_terminal();

// The signal that stopped a process for using its controlling terminal from
// a background group: SIGTTIN when one of its threads is stopped in a read
// of that terminal, SIGTTOU in a write to it or a change of its settings.
// None when it is not stopped so, or stopped elsewhere (SIGSTOP, SIGTSTP, or
// the signal its group got when another member used the terminal). A
// process whose system calls cannot be read (another user's, such as a
// setuid `sudo`) and that is stopped in a background group of its terminal
// counts as SIGTTOU: a prompt sets the terminal up before it reads.
[[nodiscard]] std::optional<int> terminal_stop(const ProcessEntry& entry);

// For a signal handler (async-signal-safe, no allocation): `sig` (and
// SIGCONT after it, but for SIGKILL) to every live process below this one
// but those whose environment carries `kept_entry` ("NAME=value") and what
// is below them; `sig` 0 sends nothing. The number of such processes found
// alive, or -1 when /proc cannot be read. Looks at the first 32,768
// processes /proc lists.
[[nodiscard]] long signal_descendants(int sig, const char* kept_entry);

// Whether the process exists and is not a zombie.
[[nodiscard]] bool process_alive(pid_t pid);

}  // namespace velk::platform
