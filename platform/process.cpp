#include "platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <new>
#include <optional>
#include <string_view>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>

#include "platform/crash.h"
#include "platform/fd.h"
#include "platform/process_tree.h"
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
// How often a command whose leader is gone (its output still held open)
// looks whether a Ctrl-C was passed on to it.
constexpr std::chrono::milliseconds k_interrupt_poll{100};
ProcessError make_error(int code, std::string_view context) {
  return ProcessError{code, std::string(context) + ": " + os_error_text(code)};
}

std::string_view env_name(std::string_view entry) { return entry.substr(0, entry.find('=')); }

constexpr std::string_view k_run_variable = "VELK_RUN_ID";

// The mark of run `run` of this process, or of the children it hands on.
std::string run_mark(std::uint64_t run, bool ends_with_program) {
  return std::string(k_run_variable) + "=" + std::to_string(::getpid()) + "-" +
         (ends_with_program ? std::to_string(run) : std::string("kept"));
}

std::vector<std::string> build_environment(const ProcessOptions& options, const std::string& mark) {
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
  drop(k_run_variable);
  env.push_back(mark);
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

// Children started here and not yet reaped by the code that waits for
// them. The orphan reaper leaves these alone; a child is entered under the
// same lock it is started under, so the reaper never sees one unentered.
// Never destroyed: the reaper thread may still wait on it at exit.
struct ChildRegistry {
  std::mutex mutex;
  std::condition_variable started_one;
  std::vector<pid_t> pids;
  std::uint64_t started = 0;
};
ChildRegistry& children() {
  static ChildRegistry* const registry = new ChildRegistry;
  return *registry;
}
std::atomic<bool> g_reaping_orphans{false};
void start_orphan_reaper();

void forget_child(pid_t pid) {
  std::lock_guard lock(children().mutex);
  std::erase(children().pids, pid);
}

std::atomic<std::uint64_t> g_last_run{0};

// The first termination signal caught (see catch_termination_signals).
std::atomic<int> g_termination_signal{0};
// See quitting(); set before g_termination_signal.
std::atomic<bool> g_quitting{false};

struct Spawned {
  pid_t pid = -1;
  UniqueFd stdin_fd;   // our end, when piped
  UniqueFd stdout_fd;  // our end, when piped
  UniqueFd stderr_fd;  // our end, when piped
};

std::expected<Spawned, ProcessError> spawn(const ProcessOptions& options, std::uint64_t run) {
  ignore_sigpipe();
  if (g_reaping_orphans.load()) start_orphan_reaper();
  if (options.argv.empty() || options.argv.front().empty()) {
    return std::unexpected(ProcessError{EINVAL, "no program given"});
  }
  const std::string& program = options.argv.front();
  // Once the program has begun to quit, nothing new starts: what it had
  // started is being ended, and a child started now would outlive the
  // reckoning or be killed half-way through its work.
  if (g_quitting.load()) {
    return std::unexpected(
        ProcessError{ECANCELED, program + ": not started: the program is quitting"});
  }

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
  // A session of its own: the child has no controlling terminal, so nothing
  // it starts can stop on ours, read it or draw over it, and the session
  // names everything it starts, whatever groups that moves to.
  flags |= POSIX_SPAWN_SETSID;
  posix_spawnattr_setflags(&attr.value, flags);

  std::vector<std::string> argv_storage;
  std::vector<char*> argv;
  std::vector<std::string> env_storage;
  std::vector<char*> envp;
  try {
    argv_storage = options.argv;
    argv = c_strings(argv_storage);
    env_storage = build_environment(options, run_mark(run, options.ends_with_program));
    envp = c_strings(env_storage);
  } catch (const std::bad_alloc&) {
    return std::unexpected(make_error(ENOMEM, program));
  }

  pid_t pid = -1;
  const bool search_path = program.find('/') == std::string::npos;
  {
    std::lock_guard lock(children().mutex);
    // Room first: a child started must be entered.
    try {
      children().pids.reserve(children().pids.size() + 1);
    } catch (const std::bad_alloc&) {
      return std::unexpected(make_error(ENOMEM, program));
    }
    int rc = search_path ? posix_spawnp(&pid, program.c_str(), &actions.value, &attr.value,
                                        argv.data(), envp.data())
                         : posix_spawn(&pid, program.c_str(), &actions.value, &attr.value,
                                       argv.data(), envp.data());
    if (rc != 0) return std::unexpected(make_error(rc, program));
    children().pids.push_back(pid);
    ++children().started;
  }
  children().started_one.notify_all();
  spawned.pid = pid;
  return spawned;
}

// `sig` to `target` (a pid, or a group as -pgid), then SIGCONT so that
// what is stopped acts on it. Async-signal-safe.
void signal_and_continue(pid_t target, int sig) {
  ::kill(target, sig);
  if (sig != SIGKILL) ::kill(target, SIGCONT);
}

// Blocking reap, used on paths that must not leave a zombie behind.
void kill_and_reap(pid_t pid) {
  ::kill(-pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  forget_child(pid);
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

// What a command's session holds outside its leader's group (`timeout`,
// a program that called setpgid): a signal to the group misses it.
// Where memory runs out for the list, the group alone is reached.
std::vector<pid_t> outside_the_group(pid_t leader) {
  try {
    return session_members(list_processes(), leader, leader);
  } catch (const std::bad_alloc&) {
    return {};
  }
}

// Only there to make a blocking call return early (see wake_thread).
extern "C" void wake_up(int) {}
constexpr int k_wake_signal = SIGURG;

// Groups of running children, read by the SIGINT handler: lock-free slots
// so the handler stays async-signal-safe. Children of detached threads have
// slots of their own, which the handler leaves alone.
struct GroupSlot {
  // 0: free; -1: being filled in.
  std::atomic<pid_t> pgid{0};
  std::atomic<bool> leader_reaped{false};
  // The last Ctrl-C (by number, see g_interrupt_state) claimed for it.
  std::atomic<std::uint32_t> interrupts{0};
  // A Ctrl-C was passed on to it: the next one quits.
  std::atomic<bool> interrupted{false};
  // The program, quitting, ended it before its leader was reaped.
  std::atomic<bool> ended_on_quit{false};
  // The thread that waits for it, woken when a Ctrl-C is passed on.
  std::atomic<pid_t> waiter{0};
};
constexpr std::size_t k_group_slots = 64;
GroupSlot g_running_groups[k_group_slots];
GroupSlot g_detached_groups[k_group_slots];
struct sigaction g_previous_interrupt {};

// High half: how many Ctrl-Cs the handler has taken (each one's number);
// low half: how many children the program's own threads are starting right
// now. One word, so the handler sees both at one instant: a Ctrl-C that
// comes while a child starts is passed on by the thread starting it, once
// the group is registered.
std::atomic<std::uint64_t> g_interrupt_state{0};
constexpr std::uint64_t k_interrupt_unit = std::uint64_t{1} << 32;
std::uint32_t interrupt_number(std::uint64_t state) { return static_cast<std::uint32_t>(state >> 32); }
bool children_starting(std::uint64_t state) { return (state & 0xffffffffu) != 0; }

// Claims Ctrl-C number `number` for the slot: true when it still has to be
// passed on to the group (by the caller), false when someone already did.
bool claim_interrupt(GroupSlot& slot, std::uint32_t number) {
  std::uint32_t seen = slot.interrupts.load();
  while (static_cast<std::int32_t>(number - seen) > 0) {
    if (slot.interrupts.compare_exchange_weak(seen, number)) return true;
  }
  return false;
}

thread_local bool t_detached_from_interrupts = false;

// A child past the slots still runs; only Ctrl-C does not reach it.
class RunningGroup {
 public:
  RunningGroup(pid_t pgid, std::uint32_t interrupts)
      : slots_(t_detached_from_interrupts ? g_detached_groups : g_running_groups) {
    for (std::size_t i = 0; i < k_group_slots; ++i) {
      pid_t expected = 0;
      if (slots_[i].pgid.compare_exchange_strong(expected, -1)) {
        slots_[i].leader_reaped.store(false);
        slots_[i].interrupts.store(interrupts);
        slots_[i].interrupted.store(false);
        slots_[i].ended_on_quit.store(false);
        slots_[i].waiter.store(static_cast<pid_t>(::gettid()));
        slots_[i].pgid.store(pgid);
        slot_ = i;
        return;
      }
    }
  }
  ~RunningGroup() {
    if (slot_ < k_group_slots) slots_[slot_].pgid.store(0);
  }
  RunningGroup(const RunningGroup&) = delete;
  RunningGroup& operator=(const RunningGroup&) = delete;

  // See claim_interrupt; without a slot every Ctrl-C is the caller's.
  bool claim(std::uint32_t number) {
    if (slot_ >= k_group_slots) return true;
    return claim_interrupt(slots_[slot_], number);
  }
  void leader_reaped() {
    if (slot_ < k_group_slots) slots_[slot_].leader_reaped.store(true);
  }
  // A Ctrl-C was passed on to the group by its own thread.
  void mark_interrupted() {
    if (slot_ < k_group_slots) slots_[slot_].interrupted.store(true);
    passed_on_ = true;
  }
  // Whether a Ctrl-C was passed on to the group since it started.
  bool interrupted() const {
    return passed_on_ || (slot_ < k_group_slots && slots_[slot_].interrupted.load());
  }
  bool ended_on_quit() const { return slot_ < k_group_slots && slots_[slot_].ended_on_quit.load(); }

 private:
  GroupSlot* slots_;
  std::size_t slot_ = k_group_slots;
  bool passed_on_ = false;
};

std::atomic<int> g_interrupt_requested{0};
std::atomic<bool> g_interrupt_scope{false};
static_assert(std::atomic<int>::is_always_lock_free && std::atomic<pid_t>::is_always_lock_free &&
              std::atomic<std::uint32_t>::is_always_lock_free &&
              std::atomic<std::uint64_t>::is_always_lock_free);

// How many Ctrl-Cs were passed on to a command of the program's own
// threads, and how many of their commands the program ended as it quit;
// InterruptibleWork compares.
std::atomic<std::uint64_t> g_interrupts_passed_on{0};
std::atomic<std::uint64_t> g_commands_ended_on_quit{0};

// What a Ctrl-C stops, named in its acknowledgement: lock-free so the
// handler can read it on any thread while the main thread sets it.
constexpr std::size_t k_subject_capacity = 160;
struct Subject {
  std::atomic<char> text[k_subject_capacity];
  std::atomic<std::size_t> size{0};
};
Subject g_scope_subject;  // the InterruptForwarding scope's
Subject g_work_subject;   // the InterruptibleWork's
static_assert(std::atomic<char>::is_always_lock_free &&
              std::atomic<std::size_t>::is_always_lock_free);

void set_subject(Subject& subject, std::string_view text) {
  subject.size.store(0);
  if (text.size() > k_subject_capacity) {
    // Cut at a character's start.
    std::size_t cut = k_subject_capacity;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    text = text.substr(0, cut);
  }
  for (std::size_t i = 0; i < text.size(); ++i)
    subject.text[i].store(text[i], std::memory_order_relaxed);
  subject.size.store(text.size());
}

std::atomic<bool> g_announce_interrupt{true};

enum class Notice { Requested, PassedOn, Quitting };

// One line on standard error saying what the Ctrl-C stops. Async-signal-safe.
void announce(Notice notice) {
  if (!g_announce_interrupt.load()) return;
  char line[k_subject_capacity + 128];
  std::size_t used = 0;
  auto put = [&](std::string_view text) {
    const std::size_t n = std::min(text.size(), sizeof line - used);
    std::memcpy(line + used, text.data(), n);
    used += n;
  };
  auto put_subject = [&](const Subject& subject) {
    const std::size_t size = std::min(subject.size.load(), k_subject_capacity);
    for (std::size_t i = 0; i < size && used < sizeof line; ++i)
      line[used++] = subject.text[i].load(std::memory_order_relaxed);
  };
  const bool in_work = g_work_subject.size.load() != 0;
  if (notice == Notice::Quitting) {
    put("\nQuitting.\n");
  } else if (notice == Notice::PassedOn) {
    // The command may take its time to stop, or not stop at all: say that
    // velk waits for it, and how to stop waiting.
    put("\nInterrupted: asked ");
    if (in_work) {
      put_subject(g_work_subject);
    } else {
      put("the running command");
    }
    put(" to stop and waiting for it; press Ctrl-C again to end it and quit.\n");
  } else if (in_work) {
    // The work stops by itself; a Ctrl-C after that is a first one again.
    put("\nInterrupted: stopping ");
    put_subject(g_work_subject);
    put(".\n");
  } else if (g_scope_subject.size.load() != 0) {
    put("\nInterrupted: stopping ");
    put_subject(g_scope_subject);
    put("; press Ctrl-C again to quit.\n");
  } else {
    put("\nInterrupted; press Ctrl-C again to quit.\n");
  }
  [[maybe_unused]] ssize_t n = ::write(STDERR_FILENO, line, used);
}

// A Ctrl-C that reached no child: the scope is asked to stop. Async-signal-safe.
void request_interrupt() {
  if (g_interrupt_requested.exchange(1) == 0) announce(Notice::Requested);
}

// A Ctrl-C after one that is still being acted on: SIGINT's previous
// effect, as if we had never caught it. Async-signal-safe.
void quit_on_interrupt(int sig) {
  announce(Notice::Quitting);
  ::sigaction(sig, &g_previous_interrupt, nullptr);
  ::raise(sig);
}

// When the last SIGINT that counted came (see relayed_ctrl_c).
std::atomic<std::int64_t> g_counted_ctrl_c_ns{0};
static_assert(std::atomic<std::int64_t>::is_always_lock_free);

std::int64_t monotonic_ns() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

// Until when a key press quits after a Ctrl-C that reached a command
// (see k_second_ctrl_c_window); 0 for no such promise.
std::atomic<std::int64_t> g_quit_promise_until_ns{0};

// A Ctrl-C reached a command, or such a command ended. Async-signal-safe.
void promise_to_quit() {
  g_quit_promise_until_ns.store(monotonic_ns() +
                                std::chrono::nanoseconds(k_second_ctrl_c_window).count());
}

bool quit_promised(const siginfo_t* info) {
  const std::int64_t until = g_quit_promise_until_ns.load();
  return until != 0 && info != nullptr && info->si_code == SI_KERNEL && monotonic_ns() < until;
}

extern "C" void forward_interrupt(int sig, siginfo_t* info, void*) {
  const int saved_errno = errno;
  if (relayed_ctrl_c(info)) {
    errno = saved_errno;
    return;
  }
  // The key that the last acknowledgement asked for, whatever runs now.
  if (quit_promised(info)) {
    quit_on_interrupt(sig);
    errno = saved_errno;
    return;
  }
  const std::uint64_t before = g_interrupt_state.fetch_add(k_interrupt_unit);
  const std::uint32_t number = interrupt_number(before) + 1;
  // A child being started gets this Ctrl-C from the thread starting it.
  bool forwarded = children_starting(before);
  bool passed_on = false;
  bool again = false;
  for (GroupSlot& slot : g_running_groups) {
    const pid_t pgid = slot.pgid.load();
    if (pgid <= 0) continue;
    if (!claim_interrupt(slot, number)) {
      forwarded = true;
    } else if (slot.interrupted.load()) {
      // Its command was asked once already and still runs.
      forwarded = true;
      again = true;
    } else if (::kill(-pgid, sig) == 0) {
      // A stopped command acts on it once it goes on.
      ::kill(-pgid, SIGCONT);
      slot.interrupted.store(true);
      forwarded = passed_on = true;
      // Its waiter passes it on to what left the group.
      if (const pid_t waiter = slot.waiter.load(); waiter > 0 && waiter != ::gettid())
        ::syscall(SYS_tgkill, ::getpid(), waiter, k_wake_signal);
    }
  }
  if (passed_on) {
    g_interrupts_passed_on.fetch_add(1);
    promise_to_quit();
  }
  if (again) {
    quit_on_interrupt(sig);
  } else if (passed_on) {
    announce(Notice::PassedOn);
  } else if (!forwarded) {
    if (g_interrupt_requested.load() == 0) {
      request_interrupt();
    } else {
      quit_on_interrupt(sig);
    }
  }
  errno = saved_errno;
}

void (*g_after_spawn_hook)() = nullptr;

// --- termination signals ---

constexpr int k_termination_signals[] = {SIGTERM, SIGHUP, SIGINT};
int g_termination_pipe[2] = {-1, -1};
void (*g_on_termination)(int) = nullptr;

// Whether a thread of its own acts on the signals; without one (no thread
// could start: a limit on processes) the handler does what is safe there,
// and the main thread, woken, leaves the way it does after its work.
std::atomic<bool> g_watching{false};
pthread_t g_signalled_thread;

extern "C" void note_termination(int sig, siginfo_t* info, void*) {
  const int saved_errno = errno;
  if (sig == SIGINT && relayed_ctrl_c(info)) {
    errno = saved_errno;
    return;
  }
  g_quitting.store(true);
  int first = 0;
  const bool is_first = g_termination_signal.compare_exchange_strong(first, sig);
  const auto byte = static_cast<unsigned char>(sig);
  [[maybe_unused]] ssize_t n = ::write(g_termination_pipe[1], &byte, 1);
  if (!g_watching.load()) {
    if (!is_first) {
      // A second signal cuts the way out short.
      signal_running_groups(SIGKILL);
      die_of_signal(first);
    }
    signal_running_groups(SIGTERM);
    if (!::pthread_equal(::pthread_self(), g_signalled_thread))
      ::pthread_kill(g_signalled_thread, k_wake_signal);
  }
  errno = saved_errno;
}

// Starts a thread with every asynchronous signal blocked, so signals are
// always taken by the program's own threads.
template <typename F>
bool start_quiet_thread(F body) {
  sigset_t all, previous;
  sigfillset(&all);
  for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGTRAP, SIGSYS}) sigdelset(&all, sig);
  ::pthread_sigmask(SIG_SETMASK, &all, &previous);
  bool started = true;
  try {
    std::thread([body = std::move(body)]() mutable {
      const ThreadCrashStack crash_stack;
      body();
    }).detach();
  } catch (const std::system_error&) {
    started = false;
  }
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  return started;
}

// Reaps the orphans handed to us, never a child started here: those are
// their waiters' to collect.
void reap_orphans_forever() {
  for (;;) {
    siginfo_t info{};
    if (::waitid(P_ALL, 0, &info, WEXITED | WNOWAIT) != 0) {
      if (errno == EINTR) continue;
      // No child at all: orphans can only come after another start.
      ChildRegistry& registry = children();
      std::unique_lock lock(registry.mutex);
      const std::uint64_t started = registry.started;
      registry.started_one.wait_for(lock, std::chrono::seconds(1),
                                    [&registry, started] { return registry.started != started; });
      continue;
    }
    bool ours = true;
    {
      ChildRegistry& registry = children();
      std::lock_guard lock(registry.mutex);
      ours = std::find(registry.pids.begin(), registry.pids.end(), info.si_pid) != registry.pids.end();
      if (!ours) {
        int status = 0;
        ::waitpid(info.si_pid, &status, WNOHANG);
      }
    }
    // The waiter of our own child collects it in a moment.
    if (ours) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

void start_orphan_reaper() {
  static std::once_flag once;
  std::call_once(once, [] { start_quiet_thread(reap_orphans_forever); });
}

// Outputs no longer read for their command (see OutputHolders): one thread
// reads and drops what their holders write until each is closed. Never
// destroyed: the thread may still use it at exit.
struct DiscardedOutputs {
  std::mutex mutex;
  std::vector<UniqueFd> added;  // handed over, not yet taken by the thread
  UniqueFd wake_read;
  UniqueFd wake_write;
  bool running = false;
};
DiscardedOutputs& discarded_outputs() {
  static DiscardedOutputs* const outputs = new DiscardedOutputs;
  return *outputs;
}

void discard_forever() {
  DiscardedOutputs& shared = discarded_outputs();
  std::vector<UniqueFd> open;
  std::vector<pollfd> polled;
  char buffer[65536];
  for (;;) {
    {
      std::lock_guard lock(shared.mutex);
      for (UniqueFd& fd : shared.added) open.push_back(std::move(fd));
      shared.added.clear();
    }
    polled.assign(1, pollfd{shared.wake_read.get(), POLLIN, 0});
    for (const UniqueFd& fd : open) polled.push_back(pollfd{fd.get(), POLLIN, 0});
    if (::poll(polled.data(), polled.size(), -1) < 0) continue;
    if (polled[0].revents != 0) {
      while (::read(shared.wake_read.get(), buffer, sizeof buffer) > 0) {
      }
    }
    for (std::size_t i = 1; i < polled.size(); ++i) {
      if (polled[i].revents == 0) continue;
      UniqueFd& fd = open[i - 1];
      // A bounded number of reads, so one busy writer cannot starve the rest.
      for (int reads = 0; reads < 16; ++reads) {
        const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n > 0) continue;
        if (n < 0 && errno == EINTR) continue;
        if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) fd.reset();
        break;
      }
    }
    std::erase_if(open, [](const UniqueFd& fd) { return !fd; });
  }
}

// Hands `fd` (non-blocking, ours to close) to the thread above. Without
// that thread it is closed: its holders then lose what they write.
void discard_until_closed(UniqueFd fd) {
  if (!fd) return;
  DiscardedOutputs& shared = discarded_outputs();
  std::lock_guard lock(shared.mutex);
  if (!shared.running) {
    int wake[2];
    if (::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) return;
    shared.wake_read.reset(wake[0]);
    shared.wake_write.reset(wake[1]);
    shared.running = start_quiet_thread(discard_forever);
    if (!shared.running) return;
  }
  shared.added.push_back(std::move(fd));
  const char byte = 0;
  [[maybe_unused]] ssize_t n = ::write(shared.wake_write.get(), &byte, 1);
}

}  // namespace

InterruptForwarding::InterruptForwarding(InterruptNotice notice, std::string_view subject) {
  g_interrupt_requested.store(0);
  g_quit_promise_until_ns.store(0);
  g_announce_interrupt.store(notice == InterruptNotice::Announce);
  set_subject(g_scope_subject, subject);
  struct sigaction action {};
  action.sa_sigaction = forward_interrupt;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART | SA_SIGINFO;
  ::sigaction(SIGINT, &action, &g_previous_interrupt);
  // A thread woken for a Ctrl-C (see forward_interrupt) must see its wait
  // end, not the signal ignored.
  struct sigaction wake {};
  if (::sigaction(k_wake_signal, nullptr, &wake) == 0 &&
      (wake.sa_handler == SIG_DFL || wake.sa_handler == SIG_IGN) && (wake.sa_flags & SA_SIGINFO) == 0) {
    wake.sa_handler = wake_up;
    sigemptyset(&wake.sa_mask);
    wake.sa_flags = 0;
    ::sigaction(k_wake_signal, &wake, nullptr);
  }
  g_interrupt_scope.store(true);
}

InterruptForwarding::~InterruptForwarding() {
  g_interrupt_scope.store(false);
  ::sigaction(SIGINT, &g_previous_interrupt, nullptr);
  g_interrupt_requested.store(0);
  g_quit_promise_until_ns.store(0);
  set_subject(g_scope_subject, {});
}

bool relayed_ctrl_c(const siginfo_t* info) {
  if (info == nullptr) return false;
  const std::int64_t now = monotonic_ns();
  if (info->si_code == SI_KERNEL) {
    // Typed on the terminal.
    g_counted_ctrl_c_ns.store(now);
    return false;
  }
  // Raised by the program itself (passed on to the previous handler).
  if (info->si_code > 0 || info->si_pid == ::getpid()) return false;
  // Measured from the last one that counted, so that copies do not carry
  // the window on.
  const std::int64_t counted = g_counted_ctrl_c_ns.load();
  if (counted != 0 && now - counted < std::chrono::nanoseconds(k_relay_window).count()) return true;
  g_counted_ctrl_c_ns.store(now);
  return false;
}

void withdraw_quit_promise() {
  if (!t_detached_from_interrupts) g_quit_promise_until_ns.store(0);
}

bool interrupt_requested() {
  return !t_detached_from_interrupts && (g_interrupt_requested.load() != 0 || g_quitting.load());
}

std::string_view interruption_words() {
  return g_quitting.load() ? "ended by velk as it quit" : "interrupted by Ctrl-C";
}

bool interrupt_scope_active() { return g_interrupt_scope.load(); }

InterruptibleWork::InterruptibleWork(std::string_view subject)
    : passed_on_at_start_(g_interrupts_passed_on.load()),
      ended_on_quit_at_start_(g_commands_ended_on_quit.load()) {
  // A detached thread's work is not what the acknowledgement names.
  if (!t_detached_from_interrupts) set_subject(g_work_subject, subject);
}

InterruptibleWork::~InterruptibleWork() {
  if (!t_detached_from_interrupts) set_subject(g_work_subject, {});
}

WorkInterrupt InterruptibleWork::take_interrupt() {
  if (t_detached_from_interrupts) return WorkInterrupt::None;
  const bool requested = g_interrupt_requested.exchange(0) != 0;
  if (g_interrupts_passed_on.load() != passed_on_at_start_) return WorkInterrupt::CommandEnded;
  return requested ? WorkInterrupt::Requested : WorkInterrupt::None;
}

bool InterruptibleWork::command_ended_on_quit() const {
  return !t_detached_from_interrupts && g_commands_ended_on_quit.load() != ended_on_quit_at_start_;
}

void detach_thread_from_interrupts() { t_detached_from_interrupts = true; }

void kill_detached_children() {
  std::vector<pid_t> sessions;
  for (GroupSlot& slot : g_detached_groups) {
    const pid_t pgid = slot.pgid.load();
    if (pgid > 0) sessions.push_back(pgid);
  }
  if (sessions.empty()) return;
  const std::vector<ProcessEntry> entries = list_processes();
  for (const pid_t session : sessions) {
    ::kill(-session, SIGKILL);
    for (const pid_t pid : session_members(entries, session, session)) ::kill(pid, SIGKILL);
  }
}

void signal_running_groups(int sig) {
  for (GroupSlot& slot : g_running_groups) {
    const pid_t pgid = slot.pgid.load();
    if (pgid <= 0) continue;
    if (!slot.leader_reaped.load()) slot.ended_on_quit.store(true);
    signal_and_continue(-pgid, sig);
  }
}

namespace {

// `sig` to the groups of the children run_process waits for, on any
// thread, and their sessions (their leaders' pids) written to `sessions`:
// how many.
std::size_t signal_every_group(int sig, pid_t (&sessions)[2 * k_group_slots]) {
  std::size_t count = 0;
  for (GroupSlot* slots : {g_running_groups, g_detached_groups}) {
    for (std::size_t i = 0; i < k_group_slots; ++i) {
      const pid_t pgid = slots[i].pgid.load();
      if (pgid <= 0) continue;
      signal_and_continue(-pgid, sig);
      sessions[count++] = pgid;
    }
  }
  return count;
}

bool a_group_is_left(const pid_t* sessions, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
    if (group_exists(sessions[i])) return true;
  }
  return false;
}

// The run mark of what was handed on (see run_mark), without allocating.
void kept_mark(char (&out)[64]) {
  constexpr std::string_view prefix = "VELK_RUN_ID=";
  constexpr std::string_view suffix = "-kept";
  std::memcpy(out, prefix.data(), prefix.size());
  std::size_t used = prefix.size();
  char digits[16];
  std::size_t count = 0;
  for (pid_t pid = ::getpid(); pid > 0 && count < sizeof digits; pid /= 10)
    digits[count++] = static_cast<char>('0' + pid % 10);
  while (count > 0) out[used++] = digits[--count];
  std::memcpy(out + used, suffix.data(), suffix.size());
  out[used + suffix.size()] = '\0';
}

// The processes the crash step sent SIGTERM, looked at again during the
// grace instead of every process of the machine.
constexpr std::size_t k_crash_found = 4096;
pid_t g_crash_found[k_crash_found];

// The crash step (see end_children_on_crash). Async-signal-safe.
void end_children_now() {
  g_quitting.store(true);
  const std::int64_t grace_ends = monotonic_ns() + std::chrono::nanoseconds(k_crash_grace).count();
  char kept[64];
  kept_mark(kept);
  pid_t sessions[2 * k_group_slots];
  const std::size_t session_count = signal_every_group(SIGTERM, sessions);
  const long found =
      signal_run_processes(SIGTERM, kept, sessions, session_count, g_crash_found, k_crash_found);
  for (;;) {
    bool left = false;
    if (found < 0) {
      // Without /proc, the groups alone tell.
      left = a_group_is_left(sessions, session_count);
    } else if (static_cast<std::size_t>(found) > k_crash_found) {
      left = signal_run_processes(0, kept, sessions, session_count, nullptr, 0) != 0;
    } else {
      for (long i = 0; i < found && !left; ++i) left = process_alive(g_crash_found[i]);
    }
    const std::int64_t now = monotonic_ns();
    if (!left || now >= grace_ends) break;
    const std::int64_t wait_ms =
        std::min<std::int64_t>(10, (grace_ends - now + 999'999) / 1'000'000);
    ::poll(nullptr, 0, static_cast<int>(wait_ms));
  }
  (void)signal_every_group(SIGKILL, sessions);
  // Found again: what was started during the grace goes too.
  (void)signal_run_processes(SIGKILL, kept, sessions, session_count, nullptr, 0);
}

}  // namespace

void end_children_on_crash() { set_crash_step(CrashStep::EndChildren, end_children_now); }

void become_child_subreaper() {
  if (::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) == 0) {
    g_reaping_orphans.store(true);
    // Children started before this call are below us already.
    std::lock_guard lock(children().mutex);
    if (!children().pids.empty()) start_orphan_reaper();
  }
}

void end_child_processes(std::chrono::milliseconds grace) {
  {
    // Nothing started, nothing to end: no need to read /proc.
    std::lock_guard lock(children().mutex);
    if (children().started == 0) return;
  }
  const pid_t self = ::getpid();
  // Values of the run mark: what we started, and what we handed on.
  const std::string ours_prefix = std::to_string(self) + "-";
  const std::string kept = ours_prefix + "kept";
  // A process shows no environment for a moment while it execs: a child
  // handed to the user (a browser whose opener execs it) would be taken for
  // one of ours. Such a process is taken for ours only once it has shown
  // none for this long (as one started with an empty environment does), and
  // so is what is below it, unless that carries one of our run marks. Its
  // subtree is looked at meanwhile, so that a chain of such processes is
  // waited for once, not once a generation.
  constexpr std::chrono::milliseconds k_no_environment{250};
  std::unordered_map<pid_t, Clock::time_point> showing_none;
  bool unsure = false;
  // Our descendants, without the subtrees of children handed to the user.
  auto descendants = [&] {
    const std::vector<ProcessEntry> entries = list_processes();
    std::unordered_multimap<pid_t, const ProcessEntry*> below;
    for (const ProcessEntry& entry : entries) {
      if (entry.pid != self) below.emplace(entry.ppid, &entry);
    }
    const auto now = Clock::now();
    unsure = false;
    std::vector<pid_t> out;
    // Each process with whether something above it is not settled yet.
    std::vector<std::pair<pid_t, bool>> level = {{self, false}};
    while (!level.empty()) {
      std::vector<std::pair<pid_t, bool>> next;
      for (const auto& [parent, parent_unsure] : level) {
        const auto [first, last] = below.equal_range(parent);
        for (auto it = first; it != last; ++it) {
          const ProcessEntry& entry = *it->second;
          const EnvironmentVariable mark = environment_variable(entry.pid, k_run_variable);
          bool pending = parent_unsure;
          if (mark.shown) {
            // Showing one again: a later exec starts the wait afresh.
            showing_none.erase(entry.pid);
            if (mark.value == kept) continue;
            if (mark.value && mark.value->starts_with(ours_prefix)) pending = false;
          } else if (entry.alive) {
            const auto seen = showing_none.try_emplace(entry.pid, now).first;
            if (now - seen->second < k_no_environment) pending = true;
          }
          if (entry.alive) {
            if (pending)
              unsure = true;
            else
              out.push_back(entry.pid);
          }
          next.emplace_back(entry.pid, pending);
        }
      }
      level = std::move(next);
    }
    return out;
  };
  const auto hard_at = Clock::now() + grace;
  std::vector<pid_t> termed;
  for (int rounds_after_kill = 0; rounds_after_kill < 100;) {
    const std::vector<pid_t> alive = descendants();
    if (alive.empty() && !unsure) return;
    const bool hard = Clock::now() >= hard_at;
    for (pid_t pid : alive) {
      if (hard) {
        ::kill(pid, SIGKILL);
      } else if (std::find(termed.begin(), termed.end(), pid) == termed.end()) {
        signal_and_continue(pid, SIGTERM);
        termed.push_back(pid);
      }
    }
    if (hard) ++rounds_after_kill;
    std::this_thread::sleep_for(k_reap_poll);
  }
}

void catch_termination_signals(void (*on_signal)(int sig)) {
  static std::once_flag once;
  std::call_once(once, [on_signal] {
    g_signalled_thread = ::pthread_self();
    bool watching = false;
    if (::pipe2(g_termination_pipe, O_CLOEXEC | O_NONBLOCK) == 0) {
      g_on_termination = on_signal;
      watching = start_quiet_thread([] {
        for (;;) {
          pollfd in{g_termination_pipe[0], POLLIN, 0};
          if (::poll(&in, 1, -1) < 0) continue;
          unsigned char byte = 0;
          if (::read(g_termination_pipe[0], &byte, 1) != 1) continue;
          g_on_termination(g_termination_signal.load());
          return;
        }
      });
    }
    g_watching.store(watching);
    struct sigaction wake {};
    wake.sa_handler = wake_up;
    sigemptyset(&wake.sa_mask);
    ::sigaction(k_wake_signal, &wake, nullptr);
    struct sigaction action {};
    action.sa_sigaction = note_termination;
    sigemptyset(&action.sa_mask);
    // Without the watching thread, a wait the signal comes to ends early, so
    // that whoever waits gets to look at termination_signal().
    action.sa_flags = SA_SIGINFO | (watching ? SA_RESTART : 0);
    for (int sig : k_termination_signals) ::sigaction(sig, &action, nullptr);
  });
}

int termination_signal() { return g_termination_signal.load(); }

bool quitting() { return g_quitting.load(); }

void begin_quitting() { g_quitting.store(true); }

bool another_termination_signal(std::chrono::milliseconds limit) {
  const auto until = Clock::now() + limit;
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()).count();
    if (left <= 0) return false;
    pollfd in{g_termination_pipe[0], POLLIN, 0};
    const int ready = ::poll(&in, 1, static_cast<int>(left));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    unsigned char byte = 0;
    if (::read(g_termination_pipe[0], &byte, 1) == 1) return true;
  }
}

void wake_thread(pthread_t thread) { ::pthread_kill(thread, k_wake_signal); }

void die_of_signal(int sig) {
  // A crash being handled on another thread ends the process itself, once
  // it has ended what the program started.
  wait_out_crash();
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  ::sigaction(sig, &action, nullptr);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, sig);
  ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  ::raise(sig);
  ::_exit(128 + sig);
}

namespace test_hooks {
void set_after_spawn(void (*hook)()) { g_after_spawn_hook = hook; }
}  // namespace test_hooks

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
  const bool detached = t_detached_from_interrupts;
  const std::uint64_t run = g_last_run.fetch_add(1) + 1;
  // From here until the group is registered, a Ctrl-C the handler takes on
  // any thread is ours to pass on (see g_interrupt_state).
  std::uint32_t interrupts_at_start = 0;
  if (!detached) interrupts_at_start = interrupt_number(g_interrupt_state.fetch_add(1));
  auto spawned = spawn(options, run);
  if (g_after_spawn_hook != nullptr) g_after_spawn_hook();
  std::optional<RunningGroup> running;
  if (spawned) running.emplace(spawned->pid, interrupts_at_start);
  if (!detached) {
    const std::uint32_t interrupts_now = interrupt_number(g_interrupt_state.fetch_sub(1));
    auto pass_on = [&] {
      signal_and_continue(-spawned->pid, SIGINT);
      running->mark_interrupted();
      g_interrupts_passed_on.fetch_add(1);
      promise_to_quit();
    };
    if (interrupts_now != interrupts_at_start) {
      if (running) {
        if (running->claim(interrupts_now)) {
          pass_on();
          announce(Notice::PassedOn);
        }
      } else {
        // No group of ours took it: the scope is asked to stop instead.
        request_interrupt();
      }
    } else if (running && g_interrupt_requested.load() != 0) {
      // The work was asked to stop before it started this command: the
      // command is part of what stops (already announced).
      pass_on();
    }
  }
  if (!spawned) return std::unexpected(spawned.error());

  ProcessResult result;
  result.pid = spawned->pid;
  const pid_t pid = spawned->pid;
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
  // When the child itself was seen to have exited (see output_grace).
  std::optional<Clock::time_point> exited_at;
  // Ended here because the program quits, before it had exited.
  bool ended_on_quit = false;
  // A Ctrl-C passed on to the group was passed on to the rest of the
  // session too.
  bool escapees_interrupted = false;

  // What the session held outside the leader's group when it was told to
  // end.
  std::vector<pid_t> escapees;
  auto signal_run = [&](int sig) {
    escapees = outside_the_group(pid);
    signal_and_continue(-pid, sig);
    for (pid_t escapee : escapees) signal_and_continue(escapee, sig);
  };
  auto escapees_alive = [&] {
    return std::any_of(escapees.begin(), escapees.end(), [](pid_t p) { return process_alive(p); });
  };
  // Reaps the child once it has exited.
  auto try_reap = [&]() -> std::expected<void, ProcessError> {
    siginfo_t info{};
    int rc;
    do {
      rc = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG);
    } while (rc < 0 && errno == EINTR);
    if (rc < 0) return std::unexpected(make_error(errno, "waitid"));
    if (info.si_pid != pid) return {};
    switch (info.si_code) {
      case CLD_EXITED:
        result.exit_code = info.si_status;
        break;
      case CLD_KILLED:
      case CLD_DUMPED:
        result.term_signal = info.si_status;
        break;
      default:
        return {};
    }
    reaped = true;
    pidfd.reset();
    if (running) running->leader_reaped();
    forget_child(pid);
    return {};
  };

  char buffer[65536];
  // What each stream keeps: max_output_bytes, or what it held when memory
  // ran out for more (a limit on memory); past that, as past the cap, what
  // comes is read and dropped and the stream counts as cut.
  std::size_t stdout_cap = options.max_output_bytes;
  std::size_t stderr_cap = options.max_output_bytes;
  // True when the stream was full and, `stop_when_full`, is closed.
  auto drain = [&](UniqueFd& fd, std::string& sink, std::uint64_t& total, std::size_t& cap,
                   bool stop_when_full) {
    // A bounded number of reads per wake-up, so a child that writes without
    // pause cannot keep us from the deadline and the other pipes.
    for (int reads = 0; reads < 16;) {
      ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
      if (n > 0) {
        const auto got = static_cast<std::size_t>(n);
        total += got;
        std::size_t room = cap - std::min(sink.size(), cap);
        try {
          sink.append(buffer, std::min(got, room));
        } catch (const std::bad_alloc&) {
          cap = sink.size();
          room = 0;
        }
        if (got > room && stop_when_full) {
          fd.reset();
          return true;
        }
        ++reads;
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return false;
      fd.reset();  // end of file, or an error we cannot recover from
      return false;
    }
    return false;
  };

  for (;;) {
    const auto now = Clock::now();
    if (!reaped) {
      auto reap = try_reap();
      if (!reap) {
        kill_and_reap(pid);
        return std::unexpected(reap.error());
      }
    }
    if (!reaped && running && !detached && !term_sent_at && !escapees_interrupted &&
        running->interrupted()) {
      // What moved to a group of its own gets the Ctrl-C too, as it would
      // in a terminal's foreground job: the command may be waiting for it.
      escapees_interrupted = true;
      for (pid_t escapee : outside_the_group(pid)) signal_and_continue(escapee, SIGINT);
    }
    if (reaped) {
      // Members whose parent died were handed to us (as the reaper of
      // orphans); collected here, the group can empty.
      int status = 0;
      while (::waitpid(-pid, &status, WNOHANG) > 0) {
      }
    }
    if (reaped && in) {
      // Nobody is left to read what remains of stdin.
      result.stdin_truncated = written < options.stdin_data.size();
      in.reset();
    }
    if (!term_sent_at) {
      const bool timed_out = deadline && now >= *deadline;
      const bool terminating = !detached && g_quitting.load();
      // Once a Ctrl-C has ended the command itself, what it started goes
      // too. Until then the command takes the time it needs to stop.
      const bool interrupted = reaped && running && running->interrupted();
      if (reaped && !exited_at) exited_at = now;
      // The child is gone but something it left holds its outputs open.
      const bool held_open = reaped && options.output_grace && (out || err) &&
                             now >= *exited_at + *options.output_grace;
      if (held_open && options.output_holders == OutputHolders::KeepRunning && !timed_out &&
          !terminating && !interrupted) {
        discard_until_closed(std::move(out));
        discard_until_closed(std::move(err));
      } else if (timed_out || terminating || interrupted || held_open) {
        result.timed_out = timed_out;
        ended_on_quit = terminating && !reaped;
        signal_run(SIGTERM);
        term_sent_at = now;
      }
    }
    if (term_sent_at && !kill_sent && now >= *term_sent_at + options.kill_grace) {
      signal_run(SIGKILL);
      kill_sent = true;
    }
    if (reaped && term_sent_at) {
      // The leader is gone; members of its group, and what left it, that
      // ignored SIGTERM must not outlive the time-out either.
      if (!kill_sent && !out && !err && !group_exists(pid) && !escapees_alive()) kill_sent = true;
      if (kill_sent && !drain_until) drain_until = now + k_post_kill_drain;
    }
    const bool pipes_open = out || err;
    // Killed members take a moment to die: the caller must find none left.
    const bool remains = kill_sent && (group_exists(pid) || escapees_alive());
    if (reaped && !pipes_open && (!term_sent_at || (kill_sent && !remains))) break;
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
    if (exited_at && options.output_grace && !term_sent_at)
      wake_at(*exited_at + *options.output_grace);
    if (term_sent_at && !kill_sent) wake_at(*term_sent_at + options.kill_grace);
    if (drain_until) wake_at(*drain_until);
    if (!reaped && !pidfd) wake_at(now + k_reap_poll);
    if (reaped && term_sent_at && (!kill_sent || remains) && !pipes_open) wake_at(now + k_reap_poll);
    // A Ctrl-C taken by another thread does not wake this poll: look now and then.
    if (reaped && running && !detached && !term_sent_at) wake_at(now + k_interrupt_poll);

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
      kill_and_reap(pid);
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
    if (out_index >= 0 && fds[out_index].revents != 0 &&
        drain(out, result.stdout_data, result.stdout_total, stdout_cap, options.stop_at_max_output)) {
      // What is kept is all the caller wants: the child need not go on.
      result.output_stopped = true;
      if (!term_sent_at) {
        signal_run(SIGTERM);
        term_sent_at = Clock::now();
      }
    }
    if (err_index >= 0 && fds[err_index].revents != 0)
      drain(err, result.stderr_data, result.stderr_total, stderr_cap, false);
  }
  result.interrupted = running && running->interrupted();
  // The next key press keeps to what the Ctrl-C promised, measured from now.
  if (result.interrupted && !detached) promise_to_quit();
  result.ended_on_quit = ended_on_quit || (running && running->ended_on_quit());
  if (result.ended_on_quit && !detached) g_commands_ended_on_quit.fetch_add(1);
  return result;
}

std::expected<pid_t, ProcessError> spawn_background(const ProcessOptions& options) {
  if (options.stdin_mode == StdioMode::Pipe || options.stdout_mode == StdioMode::Pipe ||
      options.stderr_mode == StdioMode::Pipe) {
    return std::unexpected(ProcessError{EINVAL, "background children cannot use pipes"});
  }
  auto spawned = spawn(options, g_last_run.fetch_add(1) + 1);
  if (!spawned) return std::unexpected(spawned.error());
  const pid_t pid = spawned->pid;
  try {
    std::thread([pid] {
      const ThreadCrashStack crash_stack;
      int status = 0;
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      forget_child(pid);
    }).detach();
  } catch (const std::system_error&) {
    // Without a reaper the child would end as a zombie; it still runs, so
    // report it started and let init collect it when we exit.
  }
  return pid;
}

}  // namespace velk::platform
