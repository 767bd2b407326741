#include "platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <string_view>
#include <system_error>
#include <thread>

#include "platform/fd.h"
#include "platform/utf8.h"

extern char** environ;

namespace velk::platform {
namespace {

using Clock = std::chrono::steady_clock;

// How long to keep waiting for the pipes once the group was killed and the
// child reaped; only a process that left the group can hold them that long.
constexpr std::chrono::milliseconds k_post_kill_drain{1000};
// Poll interval when the kernel offers no pidfd to wake us on exit.
constexpr std::chrono::milliseconds k_reap_poll{20};

ProcessError make_error(int code, std::string_view context) {
  return ProcessError{code, std::string(context) + ": " + os_error_text(code)};
}

std::string_view env_name(std::string_view entry) { return entry.substr(0, entry.find('=')); }

std::vector<std::string> build_environment(const ProcessOptions& options) {
  std::vector<std::string> env;
  if (!options.clear_environment) {
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry)
      env.emplace_back(*entry);
  }
  auto drop = [&env](std::string_view name) {
    std::erase_if(env, [name](const std::string& entry) { return env_name(entry) == name; });
  };
  for (const auto& name : options.unset_environment) drop(name);
  for (const auto& [name, value] : options.set_environment) {
    drop(name);
    env.push_back(name + "=" + value);
  }
  return env;
}

std::vector<char*> c_strings(std::vector<std::string>& items) {
  std::vector<char*> out;
  out.reserve(items.size() + 1);
  for (auto& item : items) out.push_back(item.data());
  out.push_back(nullptr);
  return out;
}

struct Pipe {
  UniqueFd read;
  UniqueFd write;
};

std::expected<Pipe, ProcessError> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(make_error(errno, "pipe"));
  return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

void set_nonblocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

// RAII wrappers for the posix_spawn attribute objects.
struct SpawnActions {
  posix_spawn_file_actions_t value;
  SpawnActions() { posix_spawn_file_actions_init(&value); }
  ~SpawnActions() { posix_spawn_file_actions_destroy(&value); }
  SpawnActions(const SpawnActions&) = delete;
  SpawnActions& operator=(const SpawnActions&) = delete;
};
struct SpawnAttr {
  posix_spawnattr_t value;
  SpawnAttr() { posix_spawnattr_init(&value); }
  ~SpawnAttr() { posix_spawnattr_destroy(&value); }
  SpawnAttr(const SpawnAttr&) = delete;
  SpawnAttr& operator=(const SpawnAttr&) = delete;
};

struct Spawned {
  pid_t pid = -1;
  UniqueFd stdin_fd;   // our end, when piped
  UniqueFd stdout_fd;  // our end, when piped
  UniqueFd stderr_fd;  // our end, when piped
};

std::expected<Spawned, ProcessError> spawn(const ProcessOptions& options) {
  ignore_sigpipe();
  if (options.argv.empty() || options.argv.front().empty()) {
    return std::unexpected(ProcessError{EINVAL, "no program given"});
  }
  const std::string& program = options.argv.front();

  SpawnActions actions;
  SpawnAttr attr;
  Spawned spawned;
  // Child ends of the pipes; closed in the parent after the spawn.
  UniqueFd child_ends[3];

  const StdioMode modes[3] = {options.stdin_mode, options.stdout_mode, options.stderr_mode};
  for (int fd = 0; fd < 3; ++fd) {
    switch (modes[fd]) {
      case StdioMode::Inherit:
        break;
      case StdioMode::Null:
        posix_spawn_file_actions_addopen(&actions.value, fd, "/dev/null",
                                         fd == 0 ? O_RDONLY : O_WRONLY, 0);
        break;
      case StdioMode::Pipe: {
        auto pipe = make_pipe();
        if (!pipe) return std::unexpected(pipe.error());
        UniqueFd& ours = fd == 0   ? spawned.stdin_fd
                         : fd == 1 ? spawned.stdout_fd
                                   : spawned.stderr_fd;
        if (fd == 0) {
          child_ends[0] = std::move(pipe->read);
          ours = std::move(pipe->write);
        } else {
          child_ends[fd] = std::move(pipe->write);
          ours = std::move(pipe->read);
        }
        // dup2 clears close-on-exec on the target descriptor.
        posix_spawn_file_actions_adddup2(&actions.value, child_ends[fd].get(), fd);
        break;
      }
    }
  }
  if (!options.cwd.empty()) {
    posix_spawn_file_actions_addchdir_np(&actions.value, options.cwd.c_str());
  }
  // Descriptors some library opened without close-on-exec must not leak.
  posix_spawn_file_actions_addclosefrom_np(&actions.value, 3);

  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  sigset_t empty_mask;
  sigemptyset(&empty_mask);
  posix_spawnattr_setsigmask(&attr.value, &empty_mask);
  sigset_t defaults;
  sigfillset(&defaults);
  sigdelset(&defaults, SIGKILL);
  sigdelset(&defaults, SIGSTOP);
  posix_spawnattr_setsigdefault(&attr.value, &defaults);
  if (options.new_process_group) {
    flags |= POSIX_SPAWN_SETPGROUP;
    posix_spawnattr_setpgroup(&attr.value, 0);
  }
  posix_spawnattr_setflags(&attr.value, flags);

  std::vector<std::string> argv_storage = options.argv;
  std::vector<char*> argv = c_strings(argv_storage);
  std::vector<std::string> env_storage = build_environment(options);
  std::vector<char*> envp = c_strings(env_storage);

  pid_t pid = -1;
  const bool search_path = program.find('/') == std::string::npos;
  int rc = search_path ? posix_spawnp(&pid, program.c_str(), &actions.value, &attr.value,
                                      argv.data(), envp.data())
                       : posix_spawn(&pid, program.c_str(), &actions.value, &attr.value,
                                     argv.data(), envp.data());
  if (rc != 0) return std::unexpected(make_error(rc, program));
  spawned.pid = pid;
  return spawned;
}

struct WaitStatus {
  std::optional<int> exit_code;
  std::optional<int> term_signal;
};

WaitStatus decode_status(int status) {
  WaitStatus out;
  if (WIFEXITED(status)) out.exit_code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) out.term_signal = WTERMSIG(status);
  return out;
}

// Blocking reap, used on paths that must not leave a zombie behind.
void kill_and_reap(pid_t pid, bool group) {
  ::kill(group ? -pid : pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

int open_pidfd(pid_t pid) {
#ifdef SYS_pidfd_open
  long fd = ::syscall(SYS_pidfd_open, pid, 0);
  if (fd >= 0) {
    ::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
    return static_cast<int>(fd);
  }
#endif
  (void)pid;
  return -1;
}

// Zombies count: the group is gone only once every member was reaped, so
// callers that check right after a time-out see nothing of it.
bool group_exists(pid_t pgid) { return ::kill(-pgid, 0) == 0 || errno == EPERM; }

// Groups of running children, read by the SIGINT handler: lock-free slots
// so the handler stays async-signal-safe. Children of detached threads have
// slots of their own, which the handler leaves alone.
constexpr std::size_t k_group_slots = 64;
std::atomic<pid_t> g_running_groups[k_group_slots];
std::atomic<pid_t> g_detached_groups[k_group_slots];
struct sigaction g_previous_interrupt {};

thread_local bool t_detached_from_interrupts = false;

// A child past the slots still runs; only Ctrl-C does not reach it.
class RunningGroup {
 public:
  explicit RunningGroup(pid_t pgid)
      : slots_(t_detached_from_interrupts ? g_detached_groups : g_running_groups) {
    for (std::size_t i = 0; i < k_group_slots; ++i) {
      pid_t expected = 0;
      if (slots_[i].compare_exchange_strong(expected, pgid)) {
        slot_ = i;
        return;
      }
    }
  }
  ~RunningGroup() {
    if (slot_ < k_group_slots) slots_[slot_].store(0);
  }
  RunningGroup(const RunningGroup&) = delete;
  RunningGroup& operator=(const RunningGroup&) = delete;

 private:
  std::atomic<pid_t>* slots_;
  std::size_t slot_ = k_group_slots;
};

std::atomic<int> g_interrupt_requested{0};
static_assert(std::atomic<int>::is_always_lock_free && std::atomic<pid_t>::is_always_lock_free);

constexpr std::string_view k_interrupt_notice = "\nInterrupted; press Ctrl-C again to quit.\n";
std::atomic<bool> g_announce_interrupt{true};

extern "C" void forward_interrupt(int sig) {
  const int saved_errno = errno;
  bool forwarded = false;
  for (std::atomic<pid_t>& slot : g_running_groups) {
    const pid_t pgid = slot.load();
    if (pgid > 0 && ::kill(-pgid, sig) == 0) forwarded = true;
  }
  if (!forwarded) {
    if (g_interrupt_requested.exchange(1) == 0) {
      if (g_announce_interrupt.load()) {
        [[maybe_unused]] ssize_t n =
            ::write(STDERR_FILENO, k_interrupt_notice.data(), k_interrupt_notice.size());
      }
    } else {
      // Asked twice: behave as if we had never caught it.
      ::sigaction(sig, &g_previous_interrupt, nullptr);
      ::raise(sig);
    }
  }
  errno = saved_errno;
}

}  // namespace

InterruptForwarding::InterruptForwarding(InterruptNotice notice) {
  g_interrupt_requested.store(0);
  g_announce_interrupt.store(notice == InterruptNotice::Announce);
  struct sigaction action {};
  action.sa_handler = forward_interrupt;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &action, &g_previous_interrupt);
}

InterruptForwarding::~InterruptForwarding() {
  ::sigaction(SIGINT, &g_previous_interrupt, nullptr);
  g_interrupt_requested.store(0);
}

bool interrupt_requested() {
  return !t_detached_from_interrupts && g_interrupt_requested.load() != 0;
}

void detach_thread_from_interrupts() { t_detached_from_interrupts = true; }

void kill_detached_children() {
  for (std::atomic<pid_t>& slot : g_detached_groups) {
    const pid_t pgid = slot.load();
    if (pgid > 0) ::kill(-pgid, SIGKILL);
  }
}

void ignore_sigpipe() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction action {};
    action.sa_handler = SIG_IGN;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGPIPE, &action, nullptr);
  });
}

std::string os_error_text(int code) { return std::system_category().message(code); }

std::string captured_text(std::string_view data, std::uint64_t total) {
  if (total <= data.size()) return decode_utf8_lossy(data);
  data.remove_suffix(incomplete_utf8_tail(data));
  const std::size_t kept = data.size();
  std::string text = decode_utf8_lossy(data);
  if (!text.empty() && text.back() != '\n') text.push_back('\n');
  text += "[output cut: kept the first " + std::to_string(kept) + " of " + std::to_string(total) +
          " bytes]";
  return text;
}

std::expected<ProcessResult, ProcessError> run_process(const ProcessOptions& options) {
  // Ctrl-C between the spawn and the registration of the group would miss
  // the child: hold SIGINT until the group is known.
  sigset_t interrupt, previous_mask;
  sigemptyset(&interrupt);
  sigaddset(&interrupt, SIGINT);
  ::pthread_sigmask(SIG_BLOCK, &interrupt, &previous_mask);
  auto spawned = spawn(options);
  std::optional<RunningGroup> running;
  if (spawned && options.new_process_group) running.emplace(spawned->pid);
  ::pthread_sigmask(SIG_SETMASK, &previous_mask, nullptr);
  if (!spawned) return std::unexpected(spawned.error());

  ProcessResult result;
  result.pid = spawned->pid;
  const pid_t pid = spawned->pid;
  const bool group = options.new_process_group;
  UniqueFd in = std::move(spawned->stdin_fd);
  UniqueFd out = std::move(spawned->stdout_fd);
  UniqueFd err = std::move(spawned->stderr_fd);
  UniqueFd pidfd(open_pidfd(pid));

  std::size_t written = 0;
  if (in) {
    set_nonblocking(in.get());
    if (options.stdin_data.empty()) in.reset();
  }
  if (out) set_nonblocking(out.get());
  if (err) set_nonblocking(err.get());

  const auto start = Clock::now();
  std::optional<Clock::time_point> deadline;
  if (options.timeout) deadline = start + *options.timeout;
  std::optional<Clock::time_point> term_sent_at;
  bool kill_sent = false;
  std::optional<Clock::time_point> drain_until;
  bool reaped = false;

  auto signal_child = [&](int sig) { ::kill(group ? -pid : pid, sig); };
  auto try_reap = [&]() -> std::expected<void, ProcessError> {
    int status = 0;
    pid_t got;
    do {
      got = ::waitpid(pid, &status, WNOHANG);
    } while (got < 0 && errno == EINTR);
    if (got < 0) return std::unexpected(make_error(errno, "waitpid"));
    if (got == pid) {
      auto decoded = decode_status(status);
      result.exit_code = decoded.exit_code;
      result.term_signal = decoded.term_signal;
      reaped = true;
      pidfd.reset();
    }
    return {};
  };

  char buffer[65536];
  auto drain = [&](UniqueFd& fd, std::string& sink, std::uint64_t& total) {
    // A bounded number of reads per wake-up, so a child that writes without
    // pause cannot keep us from the deadline and the other pipes.
    for (int reads = 0; reads < 16;) {
      ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
      if (n > 0) {
        const auto got = static_cast<std::size_t>(n);
        total += got;
        const std::size_t room =
            options.max_output_bytes - std::min(sink.size(), options.max_output_bytes);
        sink.append(buffer, std::min(got, room));
        ++reads;
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      fd.reset();  // end of file, or an error we cannot recover from
      return;
    }
  };

  for (;;) {
    const auto now = Clock::now();
    if (!reaped) {
      if (auto reap = try_reap(); !reap) {
        kill_and_reap(pid, group);
        return std::unexpected(reap.error());
      }
    }
    if (reaped && in) {
      // Nobody is left to read what remains of stdin.
      result.stdin_truncated = written < options.stdin_data.size();
      in.reset();
    }
    if (deadline && !term_sent_at && now >= *deadline) {
      result.timed_out = true;
      signal_child(SIGTERM);
      term_sent_at = now;
    }
    if (term_sent_at && !kill_sent && now >= *term_sent_at + options.kill_grace) {
      signal_child(SIGKILL);
      kill_sent = true;
    }
    if (reaped && term_sent_at) {
      // The leader is gone; members of its group that ignored SIGTERM must
      // not outlive the time-out either.
      if (!kill_sent && (!group || (!out && !err && !group_exists(pid)))) kill_sent = true;
      if (kill_sent && !drain_until) drain_until = now + k_post_kill_drain;
    }
    const bool pipes_open = out || err;
    if (reaped && !pipes_open && (!term_sent_at || kill_sent)) break;
    if (drain_until && now >= *drain_until) {
      // Only a process that escaped the group can hold the pipes now.
      out.reset();
      err.reset();
      break;
    }

    // Work out how long poll may sleep.
    std::optional<Clock::time_point> wake;
    auto wake_at = [&wake](Clock::time_point t) {
      if (!wake || t < *wake) wake = t;
    };
    if (deadline && !term_sent_at) wake_at(*deadline);
    if (term_sent_at && !kill_sent) wake_at(*term_sent_at + options.kill_grace);
    if (drain_until) wake_at(*drain_until);
    if (!reaped && !pidfd) wake_at(now + k_reap_poll);
    if (reaped && term_sent_at && !kill_sent && !pipes_open) wake_at(now + k_reap_poll);

    pollfd fds[4];
    nfds_t count = 0;
    int in_index = -1, out_index = -1, err_index = -1;
    if (in) {
      in_index = static_cast<int>(count);
      fds[count++] = pollfd{in.get(), POLLOUT, 0};
    }
    if (out) {
      out_index = static_cast<int>(count);
      fds[count++] = pollfd{out.get(), POLLIN, 0};
    }
    if (err) {
      err_index = static_cast<int>(count);
      fds[count++] = pollfd{err.get(), POLLIN, 0};
    }
    if (pidfd && !reaped) fds[count++] = pollfd{pidfd.get(), POLLIN, 0};

    int timeout_ms = -1;
    if (wake) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*wake - Clock::now()).count();
      timeout_ms = static_cast<int>(std::clamp<long long>(left, 0, 60'000));
    }
    int ready = ::poll(fds, count, timeout_ms);
    if (ready < 0) {
      if (errno == EINTR) continue;
      int code = errno;
      kill_and_reap(pid, group);
      return std::unexpected(make_error(code, "poll"));
    }

    if (in_index >= 0 && fds[in_index].revents != 0) {
      if (fds[in_index].revents & (POLLERR | POLLHUP)) {
        result.stdin_truncated = true;
        in.reset();
      } else {
        std::string_view rest = std::string_view(options.stdin_data).substr(written);
        ssize_t n = ::write(in.get(), rest.data(), std::min<std::size_t>(rest.size(), 1 << 16));
        if (n > 0) {
          written += static_cast<std::size_t>(n);
          if (written == options.stdin_data.size()) in.reset();
        } else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
          // EPIPE: the child closed its end; that only ends our writing.
          result.stdin_truncated = true;
          in.reset();
        }
      }
    }
    if (out_index >= 0 && fds[out_index].revents != 0)
      drain(out, result.stdout_data, result.stdout_total);
    if (err_index >= 0 && fds[err_index].revents != 0)
      drain(err, result.stderr_data, result.stderr_total);
  }
  return result;
}

std::expected<pid_t, ProcessError> spawn_background(const ProcessOptions& options) {
  if (options.stdin_mode == StdioMode::Pipe || options.stdout_mode == StdioMode::Pipe ||
      options.stderr_mode == StdioMode::Pipe) {
    return std::unexpected(ProcessError{EINVAL, "background children cannot use pipes"});
  }
  auto spawned = spawn(options);
  if (!spawned) return std::unexpected(spawned.error());
  const pid_t pid = spawned->pid;
  try {
    std::thread([pid] {
      int status = 0;
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    }).detach();
  } catch (const std::system_error&) {
    // Without a reaper the child would end as a zombie; it still runs, so
    // report it started and let init collect it when we exit.
  }
  return pid;
}

}  // namespace velk::platform
