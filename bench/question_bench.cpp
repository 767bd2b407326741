// The permission question and the tool-call box for inputs of every size:
// the block is written as sent (controls dropped, invisible characters as
// their codes), and a block taller than the screen ends with the call in
// one line. Rows at N and 2N show the cost stays linear.

#include <benchmark/benchmark.h>

#include <sstream>
#include <string>

#include "velk-cli/permission_prompt.h"
#include "velk-cli/tool_display.h"

namespace {

using velk::runtime::PermissionMode;

// A shell command of `size` bytes: words, runs of spaces and line breaks.
// With `blank` the runs are of blank braille instead and the words hold
// joined emoji: the padding and the joiners that are read in context.
std::string padded_command(std::size_t size, bool blank = false) {
  std::string pad;
  for (int i = 0; i < 64; ++i) pad += blank ? "\u2800" : " ";
  const std::string word = blank ? " echo \U0001F469\u200D\U0001F4BB" : " echo word";
  std::string command = "touch PWNED;";
  for (int i = 0; command.size() < size; ++i) {
    command += i % 3 == 0 ? pad : i % 3 == 1 ? "\\n" : word + std::to_string(i);
  }
  return R"({"command":")" + command + R"("})";
}

// Inputs of 1 and 2 MiB, padded with spaces (0) or blank braille (1).
void sizes_and_paddings(benchmark::internal::Benchmark* bench) {
  for (const std::int64_t blank : {0, 1}) {
    for (const std::int64_t size : {1024, 2048}) bench->Args({size, blank});
  }
  bench->Unit(benchmark::kMillisecond);
}

velk::runtime::PermissionRequest request(const std::string& input) {
  return {"bash", input, PermissionMode::WorkspaceWrite, PermissionMode::DangerFullAccess};
}

// The question where no screen is known: the block as sent.
void BM_QuestionBlock(benchmark::State& state) {
  const std::string input = padded_command(static_cast<std::size_t>(state.range(0)) << 10, state.range(1) != 0);
  for (auto _ : state) {
    std::istringstream in("n\n");
    std::ostringstream out;
    velk::cli::CliPermissionPrompter prompter(PermissionMode::WorkspaceWrite, in, out);
    benchmark::DoNotOptimize(prompter.decide(request(input)));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * input.size()));
}
BENCHMARK(BM_QuestionBlock)->Apply(sizes_and_paddings);

// On a 120x45 screen the block does not fit: the call line is added. The
// second argument pads with blank braille and joins emoji.
void BM_QuestionBlockTallerThanTheScreen(benchmark::State& state) {
  const std::string input = padded_command(static_cast<std::size_t>(state.range(0)) << 10, state.range(1) != 0);
  for (auto _ : state) {
    std::istringstream in("n\n");
    std::ostringstream out;
    velk::cli::CliPermissionPrompter prompter(PermissionMode::WorkspaceWrite, in, out, {120, 45});
    benchmark::DoNotOptimize(prompter.decide(request(input)));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * input.size()));
}
BENCHMARK(BM_QuestionBlockTallerThanTheScreen)->Apply(sizes_and_paddings);

void BM_CallBox(benchmark::State& state) {
  const std::string input = padded_command(static_cast<std::size_t>(state.range(0)) << 10, state.range(1) != 0);
  for (auto _ : state) benchmark::DoNotOptimize(velk::cli::render_tool_call("bash", input));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * input.size()));
}
BENCHMARK(BM_CallBox)->Apply(sizes_and_paddings);

}  // namespace
