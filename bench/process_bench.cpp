// What running a command and waiting for it costs, as every tool call, hook
// and git call pays it: a short command from start to result, and the CPU
// time the waiting thread spends while a command runs.
//
//   build/bench/process_bench --benchmark_repetitions=5

#include <benchmark/benchmark.h>

#include <string>

#include "platform/process.h"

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

}  // namespace
