// What running a command and waiting for it costs, as every tool call, hook
// and git call pays it: a short command from start to result, and the CPU
// time the waiting thread spends while a command runs (it wakes now and
// then to look whether the command was stopped).
//
//   build/bench/process_bench --benchmark_repetitions=5
//
// One look for what a command left stopped on the terminal (velk's
// session listed, each 2 s once a command ran, while velk has a terminal):
//
//   script -qc 'build/bench/process_bench --benchmark_filter=LeftStoppedLook' /dev/null
//
// And how long a command that asks on the terminal holds the turn, by who
// in it asks (the leader, a process under `timeout`, one in a group of its
// own, a background job), beside the same command that does not ask: the
// difference is the time from the read to the answer. These need a
// terminal whose foreground job the benchmark is, as velk's commands are
// background jobs of velk's terminal:
//
//   script -qc 'build/bench/process_bench --benchmark_filter=Terminal' /dev/null

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/process.h"
#include "platform/process_tree.h"

namespace {

void BM_ShortCommand(benchmark::State& state) {
  velk::platform::ProcessOptions options;
  options.argv = {"true"};
  for (auto _ : state) benchmark::DoNotOptimize(velk::platform::run_process(options));
}
BENCHMARK(BM_ShortCommand)->UseRealTime()->Unit(benchmark::kMicrosecond);

// A shell command, as the bash tool runs one.
void BM_ShortShellCommand(benchmark::State& state) {
  velk::platform::ProcessOptions options;
  options.argv = {"sh", "-lc", "echo hi"};
  options.output_grace = velk::platform::k_command_output_grace;
  options.output_holders = velk::platform::OutputHolders::KeepRunning;
  for (auto _ : state) benchmark::DoNotOptimize(velk::platform::run_process(options));
}
BENCHMARK(BM_ShortShellCommand)->UseRealTime()->Unit(benchmark::kMicrosecond);

// The CPU column: what the wait costs over a quiet command of that many
// seconds (the start of the child included).
void BM_WaitSeconds(benchmark::State& state) {
  velk::platform::ProcessOptions options;
  options.argv = {"sleep", std::to_string(state.range(0))};
  for (auto _ : state) benchmark::DoNotOptimize(velk::platform::run_process(options));
}
BENCHMARK(BM_WaitSeconds)->Arg(1)->Arg(8)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(3);

// Who asks on the terminal, and the same command without the question.
struct Shape {
  const char* name;
  const char* asks;
  const char* plain;
};
constexpr Shape k_shapes[] = {
    {"leader", "read x </dev/tty", "true"},
    {"under_timeout", "timeout 5 sh -c 'read x </dev/tty'", "timeout 5 sh -c true"},
    {"own_group", "perl -e 'setpgrp(0, 0); open(my $t, \"<\", \"/dev/tty\") or die; <$t>'",
     "perl -e 'setpgrp(0, 0)'"},
    {"background", "(read x </dev/tty) & echo started", "(true) & echo started"},
};

// Stopped processes left below this one (by a build that leaves them).
void end_stopped_children() {
  const std::string self = std::to_string(::getpid());
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (!std::getline(stat, line) || line.rfind(')') == std::string::npos) continue;
    const std::string rest = line.substr(line.rfind(')') + 2);
    if (rest.starts_with("T " + self + " ")) ::kill(std::stoi(entry.path().filename()), SIGKILL);
  }
}

// Arg 0: the shape; arg 1: whether the command asks. As the bash tool runs
// it, with a time-out of 5 s for what is never ended.
void BM_TerminalRead(benchmark::State& state) {
  const int tty = ::open("/dev/tty", O_RDONLY | O_CLOEXEC);
  if (tty < 0 || ::tcgetpgrp(tty) != ::getpgrp()) {
    state.SkipWithError("needs a terminal whose foreground job this is: run under script");
    return;
  }
  ::close(tty);
  velk::platform::become_child_subreaper();
  const Shape& shape = k_shapes[state.range(0)];
  const bool asks = state.range(1) != 0;
  state.SetLabel(std::string(shape.name) + (asks ? " asks" : " plain"));
  velk::platform::ProcessOptions options;
  options.argv = {"sh", "-lc", asks ? shape.asks : shape.plain};
  options.output_grace = velk::platform::k_command_output_grace;
  options.output_holders = velk::platform::OutputHolders::KeepRunning;
  options.timeout = std::chrono::seconds(5);
  for (auto _ : state) {
    auto result = velk::platform::run_process(options);
    if (asks && (!result || !result->terminal_stop)) state.counters["missed"] += 1;
    state.PauseTiming();
    end_stopped_children();
    state.ResumeTiming();
  }
}
void BM_LeftStoppedLook(benchmark::State& state) {
  velk::platform::SessionProcesses session;
  std::size_t listed = 0;
  for (auto _ : state) {
    if (!velk::platform::has_controlling_terminal()) continue;
    listed = session.list().size();
  }
  state.counters["session"] = static_cast<double>(listed);
}
BENCHMARK(BM_LeftStoppedLook)->Unit(benchmark::kMicrosecond);

BENCHMARK(BM_TerminalRead)
    ->ArgsProduct({{0, 1, 2, 3}, {0, 1}})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);

}  // namespace
