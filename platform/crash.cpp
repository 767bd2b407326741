// Crash signals: one handler runs velk's crash steps in order, then the
// signal has its previous effect.
#include "platform/crash.h"

#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <mutex>

namespace velk::platform {

namespace {

constexpr std::array<int, 5> k_crash_signals{SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};
constexpr std::size_t k_crash_stack_size = 64 * 1024;
constexpr std::size_t k_step_count = static_cast<std::size_t>(CrashStep::EndChildren) + 1;

struct sigaction g_previous[k_crash_signals.size()];
std::atomic<void (*)()> g_steps[k_step_count];
// The thread (by its kernel id) that handles the crash; 0 before one.
std::atomic<pid_t> g_crashing_thread{0};
std::atomic<bool (*)(const siginfo_t*)> g_bus_recovery{nullptr};
static_assert(std::atomic<void (*)()>::is_always_lock_free &&
              std::atomic<pid_t>::is_always_lock_free);

pid_t this_thread() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

[[noreturn]] void wait_for_good() {
  // Every signal is held here (the handler's mask): nothing wakes this but
  // the end of the process.
  for (;;) ::pause();
}

void on_crash_signal(int sig, siginfo_t* info, void*) {
  const int saved_errno = errno;
  if (sig == SIGBUS && info != nullptr && info->si_code > 0) {
    if (bool (*const recover)(const siginfo_t*) = g_bus_recovery.load();
        recover != nullptr && recover(info)) {
      errno = saved_errno;
      return;
    }
  }
  const pid_t self = this_thread();
  pid_t first = 0;
  if (g_crashing_thread.compare_exchange_strong(first, self)) {
    for (auto& step : g_steps) {
      if (void (*const action)() = step.load()) action();
    }
  } else if (first != self) {
    // Another thread runs the steps and then ends the process.
    wait_for_good();
  }
  // Here too on the handling thread should a crash signal come again
  // (its own previous handler sent it back here): no step runs twice.
  for (std::size_t i = 0; i < k_crash_signals.size(); ++i) {
    if (k_crash_signals[i] == sig) ::sigaction(sig, &g_previous[i], nullptr);
  }
  // A fault comes again as the instruction is retried; a signal that was
  // sent (kill, raise, abort) must be sent again. Held until the handler
  // returns.
  if (info == nullptr || info->si_code <= 0) ::raise(sig);
  errno = saved_errno;
}

}  // namespace

void catch_crash_signals() {
  static std::once_flag once;
  std::call_once(once, [] {
    give_main_thread_a_crash_stack();
    struct sigaction sa {};
    sa.sa_sigaction = on_crash_signal;
    // Nothing interrupts the steps on their thread: a termination signal's
    // handler could end the process half-way.
    sigfillset(&sa.sa_mask);
    sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
    for (std::size_t i = 0; i < k_crash_signals.size(); ++i)
      ::sigaction(k_crash_signals[i], &sa, &g_previous[i]);
  });
}

void set_crash_step(CrashStep step, void (*action)()) {
  g_steps[static_cast<std::size_t>(step)].store(action);
  catch_crash_signals();
}

void set_bus_fault_recovery(bool (*recover)(const siginfo_t* info)) {
  g_bus_recovery.store(recover);
  catch_crash_signals();
}

bool crashing() { return g_crashing_thread.load() != 0; }

void wait_out_crash() {
  const pid_t crashing_thread = g_crashing_thread.load();
  if (crashing_thread != 0 && crashing_thread != this_thread()) wait_for_good();
}

void give_main_thread_a_crash_stack() {
  static std::array<char, k_crash_stack_size> alternate_stack;
  stack_t current{};
  if (::sigaltstack(nullptr, &current) == 0 && (current.ss_flags & SS_DISABLE) != 0) {
    stack_t ours{};
    ours.ss_sp = alternate_stack.data();
    ours.ss_size = alternate_stack.size();
    ::sigaltstack(&ours, nullptr);
  }
}

ThreadCrashStack::ThreadCrashStack() {
  stack_t current{};
  if (::sigaltstack(nullptr, &current) != 0 || (current.ss_flags & SS_DISABLE) == 0) return;
  void* stack = ::mmap(nullptr, k_crash_stack_size, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (stack == MAP_FAILED) return;
  stack_t ours{};
  ours.ss_sp = stack;
  ours.ss_size = k_crash_stack_size;
  if (::sigaltstack(&ours, nullptr) != 0) {
    ::munmap(stack, k_crash_stack_size);
    return;
  }
  stack_ = stack;
}

ThreadCrashStack::~ThreadCrashStack() {
  if (stack_ == nullptr) return;
  stack_t off{};
  off.ss_flags = SS_DISABLE;
  ::sigaltstack(&off, nullptr);
  ::munmap(stack_, k_crash_stack_size);
}

}  // namespace velk::platform
