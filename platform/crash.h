#pragma once
// What velk does when it crashes (a fault, an abort): the terminal's modes
// go back before the signal ends the process.

namespace velk::platform {

// Installs the crash handlers, once; the main thread gets its stack for
// them here. Called the first time velk changes the terminal's settings.
void catch_crash_signals();

// The main thread's stack for crash handlers, unless it has one: without
// it, a stack that ran out dies before any handler runs. Main thread.
void give_main_thread_a_crash_stack();

// A stack of the calling thread's own for the crash handler, held for the
// thread's life: without one, a thread whose stack ran out dies before
// the handler can give the terminal back. Every thread velk starts holds
// one (the main thread has its own).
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
