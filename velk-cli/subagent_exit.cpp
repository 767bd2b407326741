#include "velk-cli/subagent_exit.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/process.h"
#include "tools/subagent_job.h"

namespace velk::cli {
namespace {

constexpr std::string_view k_exited_early_text = "velk exited before the sub-agent finished";

std::string count_text(std::size_t count) {
  return std::to_string(count) + (count == 1 ? " sub-agent" : " sub-agents");
}

void say(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

}  // namespace

int finish_subagents_before_exit(int status) {
  const std::size_t running = tools::running_subagent_count();
  if (running == 0) return status;
  bool finished = false;
  {
    // Ctrl-C is caught before the user is told it stops the wait.
    platform::InterruptForwarding ctrl_c(platform::InterruptNotice::Quiet);
    say("Waiting for " + count_text(running) + " to finish (Ctrl-C to stop waiting)...\n");
    finished = tools::wait_for_subagents([] { return platform::interrupt_requested(); });
  }
  if (finished) return status;

  // Recording the failures must not be cut short by another Ctrl-C.
  std::signal(SIGINT, SIG_IGN);
  const std::size_t failed = tools::abandon_running_subagents(k_exited_early_text);
  platform::kill_detached_children();
  if (failed == 0 && tools::running_subagent_count() == 0) return status;
  say("Stopped waiting: " + count_text(failed) + " recorded as failed.\n");
  // The sub-agents' threads are still running: end here, without the
  // static destructors they may still depend on.
  std::fflush(stdout);
  std::_Exit(130);
}

}  // namespace velk::cli
