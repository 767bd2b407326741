#pragma once
// The machine's processes as /proc shows them, for finding what a child
// left behind: the other process groups of its session, and what is below
// this process.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velk::platform {

struct ProcessEntry {
  pid_t pid = 0;
  pid_t ppid = 0;
  pid_t pgid = 0;
  pid_t session = 0;
  bool alive = false;  // running or stopped; not a zombie waiting to be reaped
};

// Every process /proc lists; those that vanish while it is read are left out.
[[nodiscard]] std::vector<ProcessEntry> list_processes();

// The value of the variable `name` in the environment the process started
// with. `shown` is false where it shows no environment (as above).
struct EnvironmentVariable {
  bool shown = false;
  std::optional<std::string> value;
};
[[nodiscard]] EnvironmentVariable environment_variable(pid_t pid, std::string_view name);

// The live processes of the session `session` (its leader's pid) but
// this one, among `entries`, leaving out those of the group `but_group`.
[[nodiscard]] std::vector<pid_t> session_members(const std::vector<ProcessEntry>& entries,
                                                 pid_t session, pid_t but_group);

// For a signal handler (async-signal-safe, no allocation): `sig` (and
// SIGCONT after it, but for SIGKILL) to every live process of the sessions
// `sessions` (their leaders' pids) and to every live process below this
// one but those whose environment carries `kept_entry` ("NAME=value") and
// what is below them; `sig` 0 sends nothing. The first `capacity` of them
// are written to `found`. The number of such processes, or -1 when /proc
// cannot be read. One pass over /proc, looking at the first 32,768
// processes it lists.
[[nodiscard]] long signal_run_processes(int sig, const char* kept_entry, const pid_t* sessions,
                                        std::size_t session_count, pid_t* found,
                                        std::size_t capacity);

// Whether the process exists and is not a zombie. Async-signal-safe.
[[nodiscard]] bool process_alive(pid_t pid);

}  // namespace velk::platform
