#pragma once
// How velk ends. Nothing it started may outlive it: sub-agents (threads of
// this process) are waited for or recorded as failed, and every process it
// started, with whatever those started, is ended.
//
// Every way of ending enters the one quitting state first (see
// platform::quitting(): nothing starts from then on, in any thread).
//
// SIGTERM, SIGHUP and a SIGINT that nothing else catches (Ctrl-C outside a
// turn, the wait for sub-agents included, or a second one in a turn) end
// velk in order: while the main thread does work whose end must not be
// cut off (a turn and its save), the commands it runs are ended and it gets
// a few seconds to finish (a turn ends as a failed turn does, and is saved
// as one); then sub-agents still running are recorded as failed, every
// child process is ended, the terminal is put back, and velk dies of the
// signal. A fatal error (std::terminate) ends velk the same way, then
// aborts.

namespace velk::cli {

// Early in main: velk becomes the reaper of its orphaned descendants and
// catches the termination signals and fatal errors.
void prepare_program_exit();

// Held on the main thread around work whose end must not be cut off by a
// termination signal: a turn, and the save that follows it.
class MainThreadWork {
 public:
  MainThreadWork();
  ~MainThreadWork();
  MainThreadWork(const MainThreadWork&) = delete;
  MainThreadWork& operator=(const MainThreadWork&) = delete;
};

// Whether a termination signal was caught: the main thread stops taking new
// work and returns to velk_main.
[[nodiscard]] bool leaving_on_signal();

// On the main thread, once the work is over: if a termination signal was
// caught, leaves as described above and does not return.
void leave_if_signalled();

// The end of a run: with sub-agents running, says so on standard error and
// waits for them. Ctrl-C stops the wait and quits: each sub-agent still
// running is recorded as failed, the commands they run are ended, and the
// process ends with status 130. Then velk is quitting, every child process
// still running is ended, and `status` is returned.
[[nodiscard]] int finish_before_exit(int status);

}  // namespace velk::cli
