#pragma once
// Child processes: spawn a program with an argument list, an environment, a
// working directory and chosen standard streams; feed its standard input and
// collect both outputs in one poll loop so no pipe can stall the other; end
// what it started when a deadline passes. Every child started here is
// reaped: run_process waits for it, spawn_background hands it to a reaper
// thread.
//
// Each child starts in a session of its own (setsid): it and all it starts
// have no controlling terminal, so none of them can stop on ours, read it or
// write to it (opening /dev/tty fails with ENXIO), and the session names
// all it started whatever process groups that moves to. A process that
// makes a session of its own leaves by intent: it is ended only as the
// program ends (end_child_processes).
//
// Each child carries its run's mark in the environment variable VELK_RUN_ID,
// inherited by everything it starts, which tells what the program handed on
// to the user (see ends_with_program) from what it must end.
//
// SIGPIPE is ignored process-wide from the first spawn on (a child that
// closes its stdin early must not kill us); children start with default
// signal dispositions and an empty signal mask.

#include <pthread.h>
#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velk::platform {

enum class StdioMode { Pipe, Null, Inherit };

// What run_process keeps of each piped output stream unless told otherwise.
inline constexpr std::size_t k_default_max_output_bytes = std::size_t{32} << 20;

// The output_grace of the commands velk runs for the model (the shell,
// REPL and PowerShell tools, plugin tools): long enough for what a finished
// command's last children still write, short enough not to be noticed.
inline constexpr std::chrono::milliseconds k_command_output_grace{100};

// What becomes of the processes still holding a finished child's piped
// outputs once its output_grace has passed.
enum class OutputHolders {
  // Ended with the rest of the child's session: for a child that lives
  // only for its call (a plugin tool's).
  End,
  // Left running, as a command's `server &` is meant to be. What they still
  // write is read and dropped until they close the outputs, so they neither
  // stall on a full pipe nor die of SIGPIPE at their next line; they end
  // when the program does (end_child_processes).
  KeepRunning,
};

struct ProcessOptions {
  // argv[0] is the program; without a "/" it is looked up on PATH.
  std::vector<std::string> argv;
  // The environment starts as this process's own (or empty when
  // `clear_environment`), then `unset_environment` is removed and
  // `set_environment` is added, later pairs winning; the run's mark
  // (VELK_RUN_ID) is always set, over any value given.
  bool clear_environment = false;
  std::vector<std::string> unset_environment;
  std::vector<std::pair<std::string, std::string>> set_environment;
  // Working directory of the child; the current one when empty.
  std::filesystem::path cwd;
  StdioMode stdin_mode = StdioMode::Null;
  StdioMode stdout_mode = StdioMode::Pipe;
  StdioMode stderr_mode = StdioMode::Pipe;
  // Written to the child's stdin when stdin_mode is Pipe, then stdin is
  // closed. A child that exits or closes stdin before reading it all is
  // not an error (see ProcessResult::stdin_truncated).
  std::string stdin_data;
  // When set and the child has not finished by then, its session gets
  // SIGTERM (and SIGCONT, for what is stopped), then SIGKILL after
  // `kill_grace`.
  std::optional<std::chrono::milliseconds> timeout;
  std::chrono::milliseconds kill_grace{2000};
  // When set: once the child itself has exited, its piped outputs are read
  // for at most this long more. Past that, what was read is the result (it
  // does not count as a time-out), and whatever still holds them open (a
  // background process the command left behind) is dealt with as
  // `output_holders` says. Unset: the outputs are read to their end.
  std::optional<std::chrono::milliseconds> output_grace;
  // End: SIGTERM, then SIGKILL after `kill_grace`, to the rest of the
  // child's session.
  OutputHolders output_holders = OutputHolders::End;
  // At most this many bytes of each piped output stream are kept (fewer
  // where memory runs out for more, a limit on memory); the rest is still
  // read, so the child never stalls on a full pipe, and dropped, so our
  // memory stays bounded whatever the child prints.
  std::size_t max_output_bytes = k_default_max_output_bytes;
  // Instead, once standard output has passed max_output_bytes, stop
  // reading it and end the child (as on a time-out): for a caller that
  // wants only the head of what may be a huge output.
  bool stop_at_max_output = false;
  // Off only for a program handed on to the user (a web browser), which
  // end_child_processes then leaves running with all it starts.
  bool ends_with_program = true;
};

struct ProcessResult {
  pid_t pid = -1;
  // Exit status when the child exited; none when a signal ended it.
  std::optional<int> exit_code;
  // The signal that ended the child, if any.
  std::optional<int> term_signal;
  bool timed_out = false;
  // A Ctrl-C was passed on to the child's group while it was waited for
  // (see InterruptForwarding): the user ended it.
  bool interrupted = false;
  // The program, quitting on a termination signal, ended the child before
  // it had exited (see catch_termination_signals, signal_running_groups).
  bool ended_on_quit = false;
  // Reading stopped at max_output_bytes (stop_at_max_output) and the child
  // was ended: its output went on past what was kept.
  bool output_stopped = false;
  // The child stopped reading before all of stdin_data was written.
  bool stdin_truncated = false;
  std::string stdout_data;
  std::string stderr_data;
  // Bytes the child wrote to each piped stream; more than was kept when the
  // stream was cut at max_output_bytes.
  std::uint64_t stdout_total = 0;
  std::uint64_t stderr_total = 0;

  [[nodiscard]] bool success() const { return exit_code == 0; }
  [[nodiscard]] bool stdout_cut() const { return stdout_total > stdout_data.size(); }
  [[nodiscard]] bool stderr_cut() const { return stderr_total > stderr_data.size(); }
};

// A captured stream as text (invalid UTF-8 replaced by U+FFFD). A stream
// that was cut loses the partial character at the cut and gets a line that
// says so: "[output cut: kept the first K of T bytes]". Every caller that
// hands output on (tool results, hook messages) uses this, so nobody takes
// a cut output for the whole.
[[nodiscard]] std::string captured_text(std::string_view data, std::uint64_t total);

struct ProcessError {
  int code = 0;         // errno
  std::string message;  // "{program}: {reason}" for spawn failures
};

// Runs a child to completion. Fails only when the child cannot be started
// or the wait itself fails; a non-zero exit or a time-out is a result.
// Once the program is quitting (see quitting()) no child starts: this and
// spawn_background fail with ECANCELED.
[[nodiscard]] std::expected<ProcessResult, ProcessError> run_process(const ProcessOptions& options);

// Starts a child that is not waited for here; a detached reaper thread
// collects its exit status so it never lingers as a zombie. Pipe modes are
// not allowed (nobody would drain them) and fail with EINVAL.
[[nodiscard]] std::expected<pid_t, ProcessError> spawn_background(const ProcessOptions& options);

// Ctrl-C on the terminal reaches only our own process group, while
// run_process starts children in sessions of their own. While an instance
// lives, SIGINT is passed on to the groups of the children run_process is
// waiting for (or starting: a Ctrl-C that comes while a child starts is
// passed on as soon as its group is known, from whichever thread took the
// signal; SIGCONT follows it, so that a command stopped by a signal acts on
// it too), and, by the thread that waits for each, to what the command
// moved to other groups of its session (it may be waiting for that), so
// Ctrl-C ends
// the running command and not the program. A SIGURG handler that does
// nothing is installed for that wake-up where SIGURG has none. The
// command is then waited for as long as it takes to stop by itself (its
// clean-up is its own business); once it has ended, what it left in its
// session is ended too. A second Ctrl-C while it still
// runs has SIGINT's previous effect (with catch_termination_signals: the
// program ends its commands and quits), and so has a second key press on
// the terminal within k_second_ctrl_c_window of the first or of the end of
// the command it reached, whatever runs then (the next command of the same
// work), until withdraw_quit_promise().
//
// With no such child the first Ctrl-C only raises interrupt_requested()
// (work that can stop early, such as an HTTP exchange, checks it, and a
// command started while it is up gets it at once); a second one has
// SIGINT's previous effect.
//
// Announce: every such Ctrl-C is acknowledged at once with one line on
// standard error saying what stops. One passed on to a command: "Interrupted:
// asked SUBJECT to stop and waiting for it; press Ctrl-C again to end it
// and quit.", SUBJECT being the running InterruptibleWork's, or "the
// running command" for a command outside one. Otherwise "Interrupted:
// stopping SUBJECT; press Ctrl-C again to quit.", SUBJECT being `subject`
// (the scope's own work, such as a model request). The quitting one with
// "Quitting.". One instance at a time, main thread only.
enum class InterruptNotice { Announce, Quiet };

class InterruptForwarding {
 public:
  // Quiet: nothing is announced; the caller says what it does.
  explicit InterruptForwarding(InterruptNotice notice = InterruptNotice::Announce,
                               std::string_view subject = {});
  ~InterruptForwarding();
  InterruptForwarding(const InterruptForwarding&) = delete;
  InterruptForwarding& operator=(const InterruptForwarding&) = delete;
};

// One interrupt can reach the program more than once: from the terminal or
// from a program that signals the process group (`kill -INT -- -PGID`, a
// CI runner cancelling a job), and a moment later relayed by a wrapper
// that took it too (`timeout --foreground`, plain `timeout`, launchers
// that forward signals to their child). A SIGINT that another process sent
// within k_relay_window of the last one that counted (from the terminal or
// from a process) is that one's copy and counts as nothing; a person's
// presses come from the terminal and always count. A program that means a
// second interrupt sends it more than k_relay_window after its first. Every
// SIGINT handler of the program (installed with SA_SIGINFO) asks this
// first, so a copy is recognised whoever takes it. Async-signal-safe.
inline constexpr std::chrono::milliseconds k_relay_window{1000};
[[nodiscard]] bool relayed_ctrl_c(const siginfo_t* info);

// A Ctrl-C passed on to a command says "press Ctrl-C again to end it and
// quit". A key press that keeps to that soon after, when the command has
// already ended and the next one runs, still means it.
inline constexpr std::chrono::milliseconds k_second_ctrl_c_window{2000};

// From here a Ctrl-C counts as a first one again, however soon it comes
// (see k_second_ctrl_c_window): the work turns to something new, such as
// asking the model again. Nothing on a detached thread.
void withdraw_quit_promise();

// Whether Ctrl-C asked the current InterruptForwarding scope to stop, or
// the program is quitting (below).
[[nodiscard]] bool interrupt_requested();

// Why work that stopped at interrupt_requested() stopped, as its message
// says it: "interrupted by Ctrl-C", or "ended by velk as it quit" once the
// program is quitting.
[[nodiscard]] std::string_view interruption_words();

// What a Ctrl-C did to an InterruptibleWork: nothing; asked the work to
// stop (it reached no command); or was passed on to a command the work ran.
enum class WorkInterrupt { None, Requested, CommandEnded };

// Work inside an InterruptForwarding scope that stops at a Ctrl-C, by
// itself (a tool run inside the program) or with the commands it runs (the
// shell tool): while an instance lives, a Ctrl-C is acknowledged with
// `subject` as what stops (without the promise to quit when it reached no
// command: such work stops by itself, and the next Ctrl-C then counts as a
// first one again), and take_interrupt() tells what a Ctrl-C did and
// withdraws the request, so that what follows the work (the next request
// of a turn) is not stopped too. On a thread detached from interrupts it
// does nothing and take_interrupt() tells of none.
class InterruptibleWork {
 public:
  explicit InterruptibleWork(std::string_view subject);
  ~InterruptibleWork();
  InterruptibleWork(const InterruptibleWork&) = delete;
  InterruptibleWork& operator=(const InterruptibleWork&) = delete;

  [[nodiscard]] WorkInterrupt take_interrupt();
  // Whether the program, quitting on a termination signal (a second Ctrl-C
  // among them), ended a command the work ran before it had exited.
  [[nodiscard]] bool command_ended_on_quit() const;

 private:
  std::uint64_t passed_on_at_start_;
  std::uint64_t ended_on_quit_at_start_;
};

// Whether an InterruptForwarding scope is open: the main thread runs work
// (a turn, say) that stops early when asked.
[[nodiscard]] bool interrupt_scope_active();

// Work on a thread that runs beside the conversation (a sub-agent's) is not
// what the user's Ctrl-C means to stop. Called on such a thread, for the
// rest of its life: interrupt_requested() is false there, and the children
// run_process waits for on it are not sent the forwarded SIGINT.
void detach_thread_from_interrupts();

// SIGKILL to the sessions of the children that detached threads are
// waiting for, for a program that exits without waiting for those threads.
void kill_detached_children();

// As the program quits: `sig` to the groups of the children that the
// program's own (not detached) threads are waiting for, then SIGCONT so that
// stopped ones act on it. Those that had not exited yet count as ended by
// the program (ProcessResult::ended_on_quit). Async-signal-safe.
void signal_running_groups(int sig);

// --- The end of the program ----------------------------------------------

// However the program quits (a termination signal, a quitting Ctrl-C, a
// Ctrl-C that stops its wait for sub-agents, a fatal error, the end of a
// run), it first enters one state, for every thread at once and for good:
// no child starts (run_process and spawn_background fail with ECANCELED),
// no HTTP request starts, interrupt_requested() turns true on the
// program's own threads, and the conversation loops, the main one's and
// sub-agents' alike, start no model request, hook or tool.
[[nodiscard]] bool quitting();

// Enters that state, for a way of quitting that is no termination signal
// (catch_termination_signals enters it as a signal is caught).
// Async-signal-safe.
void begin_quitting();

// Makes this process the reaper of the orphans among its descendants
// (PR_SET_CHILD_SUBREAPER): a child that detaches itself from its parent
// still ends up below us, where end_child_processes finds it. Orphans are
// reaped as they exit, by a thread that never takes the exit status of a
// child started here from the code waiting for it. Once, early in main.
void become_child_subreaper();

// From this call on, a crash (see platform/crash.h) ends what the program
// started, as the crash step CrashStep::EndChildren: no child starts any
// more; SIGTERM and SIGCONT go to the sessions of the children run_process
// waits for, on every thread, and to every process below the program but
// those started with `ends_with_program` off (and what they started), found
// in one pass over /proc; SIGKILL, after another such pass, to all of them
// once those found are gone or k_crash_grace has passed by the clock,
// whichever comes first. Out of its reach: what is not below the program
// (a service a command asked a service manager to start), what it may not
// signal (another user's processes), and a crash no handler can run for (a
// stack overflow on a thread without a crash stack). Once, early in main,
// after become_child_subreaper.
inline constexpr std::chrono::milliseconds k_crash_grace{1000};
void end_children_on_crash();

// Ends every descendant of this process but those started with
// `ends_with_program` off (and what they started): SIGTERM, then SIGKILL to
// what is still alive after `grace`. Returns once none is left alive.
void end_child_processes(std::chrono::milliseconds grace);

// From this call on, SIGTERM, SIGHUP and a SIGINT that nothing else catches
// (outside an InterruptForwarding scope, or the second Ctrl-C inside one)
// no longer end the process at once: the first one is recorded (see
// termination_signal), the program is quitting (see quitting(); run_process
// ends the children it waits for on the program's own threads), and
// `on_signal` is called with it on a thread of its own, with every signal
// blocked there, never inside a signal handler. What `on_signal` does is
// the program's way out; it is called once. Where that thread cannot start
// (a limit on processes), `on_signal` is never called: the signal ends the
// commands the program's own threads wait for and wakes the main thread
// (what it waits for fails with EINTR), whose work then stops and which
// leaves as it would after its work; a second signal ends the program at
// once. Once, early in main, on the main thread.
void catch_termination_signals(void (*on_signal)(int sig));

// The first termination signal caught, or 0.
[[nodiscard]] int termination_signal();

// On the thread that runs `on_signal`: waits until another termination
// signal arrives (true) or `limit` has passed (false).
[[nodiscard]] bool another_termination_signal(std::chrono::milliseconds limit);

// Makes a blocking system call in `thread` fail with EINTR, so the thread
// gets to look at termination_signal(). Needs catch_termination_signals.
void wake_thread(pthread_t thread);

// Ends the process by `sig` with its default action, as if it had never
// been caught; 128 + sig as exit status should the signal not end it.
[[noreturn]] void die_of_signal(int sig);

// For tests: called by run_process right after a child has started and
// before its group is registered for Ctrl-C; nullptr for none.
namespace test_hooks {
void set_after_spawn(void (*hook)());
}  // namespace test_hooks

// Ignores SIGPIPE for the whole process (idempotent). Spawning does this
// itself; the program's entry point may call it early as well.
void ignore_sigpipe();

// The OS error text for an errno value.
[[nodiscard]] std::string os_error_text(int code);

}  // namespace velk::platform
