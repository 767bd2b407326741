#include "velk-cli/program_exit.h"

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <string>
#include <string_view>

#include "platform/crash.h"
#include "platform/process.h"
#include "platform/terminal_modes.h"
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
// How long a fatal error's way out may take before SIGALRM ends velk: a
// lock the failing thread holds must not keep it from ending.
constexpr unsigned k_fatal_limit_seconds = 10;

pthread_t g_main_thread;
std::atomic<int> g_main_thread_work{0};
std::atomic<bool> g_leaving{false};
// The end of the run waits for sub-agents (and has said so).
std::atomic<bool> g_waiting_for_subagents{false};
std::terminate_handler g_previous_terminate = nullptr;

std::string count_text(std::size_t count) {
  return std::to_string(count) + (count == 1 ? " sub-agent" : " sub-agents");
}

void say(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

bool main_thread_busy() { return platform::interrupt_scope_active() || g_main_thread_work.load() > 0; }

// Sub-agents still running are recorded as failed, every process velk
// started is ended and the terminal is put back; by the thread that claimed
// g_leaving.
void end_what_velk_started_claimed() {
  const std::size_t failed = tools::abandon_running_subagents(k_exited_early_text);
  if (g_waiting_for_subagents.load() && failed != 0)
    say("Stopped waiting: " + count_text(failed) + " recorded as failed.\n");
  platform::kill_detached_children();
  platform::end_child_processes(k_end_grace);
  platform::restore_terminal();
}

// Once quitting, by whichever thread gets here first (true); the others
// must wait for it to end velk.
bool end_what_velk_started() {
  if (g_leaving.exchange(true)) return false;
  end_what_velk_started_claimed();
  return true;
}

[[noreturn]] void leave_after_signal(int sig) {
  if (!end_what_velk_started()) {
    for (;;) ::pause();
  }
  // The Ctrl-C that stops the wait ends velk with the status a shell gives
  // a program ended by Ctrl-C, without the static destructors that the
  // sub-agents' threads, still running, may depend on.
  if (g_waiting_for_subagents.load() && sig == SIGINT) {
    std::fflush(stdout);
    platform::wait_out_crash();
    std::_Exit(128 + SIGINT);
  }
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

// A fatal error (an exception nothing catches, a broken invariant): velk
// quits as it does on a signal, then the previous handler says what went
// wrong and aborts.
[[noreturn]] void on_fatal_error() {
  sigset_t alarm;
  sigemptyset(&alarm);
  sigaddset(&alarm, SIGALRM);
  ::pthread_sigmask(SIG_UNBLOCK, &alarm, nullptr);
  ::signal(SIGALRM, SIG_DFL);  // an ignored SIGALRM may come from whoever started velk
  ::alarm(k_fatal_limit_seconds);
  // Claimed before the quitting state shows, so that the end of the run,
  // which that state lets through, waits for this thread to abort.
  const bool first = !g_leaving.exchange(true);
  platform::begin_quitting();
  if (!first) {
    for (;;) ::pause();
  }
  end_what_velk_started_claimed();
  if (g_previous_terminate != nullptr) g_previous_terminate();
  std::abort();
}

}  // namespace

void prepare_program_exit() {
  g_main_thread = ::pthread_self();
  platform::become_child_subreaper();
  platform::end_children_on_crash();
  platform::catch_termination_signals(on_termination_signal);
  g_previous_terminate = std::set_terminate(on_fatal_error);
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
  if (const std::size_t running = tools::running_subagent_count(); running != 0) {
    // A Ctrl-C here is no interrupt of some work but a way to quit: it is
    // taken as the termination signal it is, which stops this wait.
    g_waiting_for_subagents.store(true);
    say("Waiting for " + count_text(running) + " to finish (Ctrl-C to stop waiting)...\n");
    (void)tools::wait_for_subagents([] { return platform::quitting(); });
  }
  leave_if_signalled();
  platform::begin_quitting();
  // A fatal error on another thread is on its way out: it aborts velk.
  if (g_leaving.load()) {
    for (;;) ::pause();
  }
  platform::end_child_processes(k_end_grace);
  // A crash on another thread ends velk itself, once it has ended what
  // velk started.
  platform::wait_out_crash();
  return status;
}

}  // namespace velk::cli
