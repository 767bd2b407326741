// Crash signals: the terminal's modes go back before a crash ends velk.
#include "platform/crash.h"

#include <signal.h>
#include <sys/mman.h>

#include <array>
#include <cerrno>
#include <cstddef>

#include "platform/terminal_modes.h"

namespace velk::platform {

namespace {

// A crash (a fault, an abort): the modes raw mode pushed go back before
// the previous disposition ends the process. Nothing waits for a change
// under way: the process is already lost.
constexpr std::array<int, 5> k_crash_signals{SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};
constexpr std::size_t k_crash_stack_size = 64 * 1024;
struct sigaction g_previous_crash[k_crash_signals.size()];

void on_crash_signal(int sig, siginfo_t* info, void*) {
  const int saved_errno = errno;
  restore_cooked();
  for (std::size_t i = 0; i < k_crash_signals.size(); ++i) {
    if (k_crash_signals[i] == sig) ::sigaction(sig, &g_previous_crash[i], nullptr);
  }
  // A fault comes again as the instruction is retried; a signal that was
  // sent (kill, raise, abort) must be sent again.
  if (info == nullptr || info->si_code <= 0) ::raise(sig);
  errno = saved_errno;
}

}  // namespace

// Once, the first time velk changes the terminal's settings. The main
// thread gets a stack of its own for the handler, so that a stack that ran
// out can still have its terminal given back.
void catch_crash_signals() {
  static bool installed = false;
  if (installed) return;
  installed = true;
  give_main_thread_a_crash_stack();
  struct sigaction sa {};
  sa.sa_sigaction = on_crash_signal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
  for (std::size_t i = 0; i < k_crash_signals.size(); ++i) {
    ::sigaction(k_crash_signals[i], &sa, &g_previous_crash[i]);
  }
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
  void* stack = ::mmap(nullptr, k_crash_stack_size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK,
                       -1, 0);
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
