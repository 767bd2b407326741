#include "velk-cli/program_exit.h"

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <string_view>

#include "platform/process.h"
#include "platform/terminal.h"
#include "tools/subagent_job.h"

namespace velk::cli {
namespace {

constexpr std::string_view k_exited_early_text = "velk exited before the sub-agent finished";
// What the processes velk started get between SIGTERM and SIGKILL at exit.
constexpr std::chrono::milliseconds k_end_grace{1000};
// How long work under way has, after a termination signal, to end and save
// what it has; a second signal cuts it short.
constexpr std::chrono::milliseconds k_unwind_limit{5000};
constexpr std::chrono::milliseconds k_unwind_poll{20};

pthread_t g_main_thread;
std::atomic<int> g_main_thread_work{0};
std::atomic<bool> g_leaving{false};

std::string count_text(std::size_t count) {
  return std::to_string(count) + (count == 1 ? " sub-agent" : " sub-agents");
}

void say(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

bool main_thread_busy() { return platform::interrupt_scope_active() || g_main_thread_work.load() > 0; }

// Either thread may get here; the first one leaves, the other waits for it.
[[noreturn]] void leave_after_signal(int sig) {
  if (g_leaving.exchange(true)) {
    for (;;) ::pause();
  }
  tools::abandon_running_subagents(k_exited_early_text);
  platform::kill_detached_children();
  platform::end_child_processes(k_end_grace);
  platform::restore_terminal();
  platform::die_of_signal(sig);
}

// On a thread of its own, never in a signal handler.
void on_termination_signal(int sig) {
  if (main_thread_busy()) {
    // The turn's commands end and its model request stops (it asks
    // interrupt_requested); a question waiting for an answer is woken.
    platform::signal_running_groups(SIGTERM);
    platform::wake_thread(g_main_thread);
    const auto until = std::chrono::steady_clock::now() + k_unwind_limit;
    while (main_thread_busy() && std::chrono::steady_clock::now() < until) {
      if (platform::another_termination_signal(k_unwind_poll)) break;
    }
  }
  leave_after_signal(sig);
}

}  // namespace

void prepare_program_exit() {
  g_main_thread = ::pthread_self();
  platform::become_child_subreaper();
  platform::catch_termination_signals(on_termination_signal);
}

MainThreadWork::MainThreadWork() { g_main_thread_work.fetch_add(1); }
MainThreadWork::~MainThreadWork() { g_main_thread_work.fetch_sub(1); }

bool leaving_on_signal() { return platform::termination_signal() != 0; }

void leave_if_signalled() {
  const int sig = platform::termination_signal();
  if (sig == 0) return;
  std::cout.flush();
  std::fflush(stdout);
  leave_after_signal(sig);
}

int finish_before_exit(int status) {
  const std::size_t running = tools::running_subagent_count();
  bool finished = true;
  if (running != 0) {
    // Ctrl-C is caught before the user is told it stops the wait.
    platform::InterruptForwarding ctrl_c(platform::InterruptNotice::Quiet);
    say("Waiting for " + count_text(running) + " to finish (Ctrl-C to stop waiting)...\n");
    finished = tools::wait_for_subagents([] { return platform::interrupt_requested(); });
  }
  leave_if_signalled();
  if (!finished) {
    // Recording the failures must not be cut short by another Ctrl-C.
    std::signal(SIGINT, SIG_IGN);
    const std::size_t failed = tools::abandon_running_subagents(k_exited_early_text);
    platform::kill_detached_children();
    if (failed != 0 || tools::running_subagent_count() != 0) {
      say("Stopped waiting: " + count_text(failed) + " recorded as failed.\n");
      platform::end_child_processes(k_end_grace);
      // The sub-agents' threads are still running: end here, without the
      // static destructors they may still depend on.
      std::fflush(stdout);
      std::_Exit(130);
    }
  }
  platform::end_child_processes(k_end_grace);
  return status;
}

}  // namespace velk::cli
