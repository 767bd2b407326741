#pragma once
// The machine's processes as /proc shows them, for finding what a child
// left behind: the processes below it (by parent) and the ones that carry
// its run's mark in their environment, whatever group or session they moved
// to.

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velk::platform {

struct ProcessEntry {
  pid_t pid = 0;
  pid_t ppid = 0;
  pid_t pgid = 0;
  bool alive = false;  // running or stopped; not a zombie waiting to be reaped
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

// Whether the process exists and is not a zombie.
[[nodiscard]] bool process_alive(pid_t pid);

}  // namespace velk::platform
