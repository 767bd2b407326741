#pragma once
// What velk does when it crashes (a fault, an abort): one handler for the
// crash signals runs the steps below in their order, then the signal has
// its previous effect. While it runs, every signal that can be held is held
// on its thread, and a crash signal on any other thread waits for it: a
// second fault or abort cannot cut the steps short.

#include <signal.h>

namespace velk::platform {

// The steps, in the order they run. Each runs at most once, on the thread
// that crashed first, inside the signal handler: async-signal-safe only.
enum class CrashStep {
  // The terminal's modes go back first: the shell's prompt must not wait
  // for what comes after to find a usable terminal.
  GiveTerminalBack,
  // What velk started is ended (see end_children_on_crash).
  EndChildren,
};

// Sets what `step` does (nullptr: nothing) and installs the handlers if
// they are not yet. Any thread; a step set while a crash is handled may or
// may not run.
void set_crash_step(CrashStep step, void (*action)());

// Installs the handlers, once; the main thread gets its stack for them
// here.
void catch_crash_signals();

// A bus fault that is no crash: `recover` (async-signal-safe) looks at each
// SIGBUS a fault raised (not one a process sent) before anything else, and
// returns true when the faulting access may run again (a file mapped for
// reading that shrank meanwhile). Installs the handlers if they are not yet.
void set_bus_fault_recovery(bool (*recover)(const siginfo_t* info));

// Whether the crash handler is running on some thread. A way out that is
// no crash (an exit, a termination signal's default effect) must not end
// the process under it: see wait_out_crash.
[[nodiscard]] bool crashing();

// Blocks for good when another thread is handling a crash (the handler
// ends the process); returns at once otherwise.
void wait_out_crash();

// The main thread's stack for crash handlers, unless it has one: without
// it, a stack that ran out dies before any handler runs. Main thread.
void give_main_thread_a_crash_stack();

// A stack of the calling thread's own for the crash handler, held for the
// thread's life: without one, a thread whose stack ran out dies before
// the handler can run. Every thread velk starts holds one (the main thread
// has its own); threads that libraries start for themselves (libcurl's
// name resolver) do not.
class ThreadCrashStack {
 public:
  ThreadCrashStack();
  ~ThreadCrashStack();
  ThreadCrashStack(const ThreadCrashStack&) = delete;
  ThreadCrashStack& operator=(const ThreadCrashStack&) = delete;

 private:
  void* stack_ = nullptr;
};

}  // namespace velk::platform
