// The read_file tool on large files, through the dispatcher as a tool call
// runs it: a 40 MB source-like file read whole, and a window of 100 lines of
// a 2 GB sparse file (a log with a hole after its first lines); and the
// write path: write_file and edit_file on a 4 KB file two folders down, with
// full access (argument 0) and confined to the workspace (argument 1).
//
// Peak memory of one whole read, measured alone:
//   /usr/bin/time -v build/bench/file_tools_bench --benchmark_filter=ReadWhole40MB
// ("Maximum resident set size"; the process itself takes about 5 MB). Each
// benchmark also reports its own peak as the counter peak_rss_MB.
//
// VELK_BENCH_READ_FILE=PATH adds a window of 100 lines of any file, such as
// a dense 2 GB one, which read_file must still scan whole for its line count
// and its UTF-8 check.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "bench/sample_source.h"
#include "platform/tests/temp_dir.h"
#include "tools/dispatcher.h"

namespace {

namespace fs = std::filesystem;

const velk::platform::TempDir& workspace() {
  static const velk::platform::TempDir dir;
  return dir;
}

// Written a line at a time so that making it costs no memory of its own.
fs::path make_source_file(std::size_t bytes) {
  const fs::path path = workspace().path() / ("source-" + std::to_string(bytes) + ".txt");
  if (fs::exists(path)) return path;
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  std::string block;
  std::size_t written = 0;
  velk::bench::SourceLines lines(7);
  while (written < bytes) {
    block += lines.next();
    if (block.size() >= 1 << 16 || written + block.size() >= bytes) {
      if (::write(fd, block.data(), block.size()) < 0) break;
      written += block.size();
      block.clear();
    }
  }
  ::close(fd);
  return path;
}

fs::path make_sparse_file(std::uint64_t bytes) {
  const fs::path path = workspace().path() / "sparse.log";
  if (fs::exists(path)) return path;
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  std::string head;
  for (int i = 1; i <= 1000; ++i) head += "log line " + std::to_string(i) + "\n";
  if (::write(fd, head.data(), head.size()) < 0 ||
      ::ftruncate(fd, static_cast<off_t>(bytes)) != 0) {
    ::close(fd);
    return {};
  }
  ::close(fd);
  return path;
}

double peak_rss_mb() {
  struct rusage usage {};
  ::getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

void run_read(benchmark::State& state, const nlohmann::json& input) {
  for (auto _ : state) {
    auto out = velk::tools::execute_tool("read_file", input);
    if (!out) {
      state.SkipWithError(out.error().c_str());
      break;
    }
    benchmark::DoNotOptimize(out->data());
  }
  state.counters["peak_rss_MB"] = peak_rss_mb();
}

void BM_ReadWhole40MB(benchmark::State& state) {
  const fs::path file = make_source_file(40'000'000);
  run_read(state, {{"path", file.string()}});
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 40'000'000);
}
BENCHMARK(BM_ReadWhole40MB)->Unit(benchmark::kMillisecond);

void BM_ReadLimit100Of2GBSparse(benchmark::State& state) {
  const fs::path file = make_sparse_file(std::uint64_t{2} << 30);
  run_read(state, {{"path", file.string()}, {"offset", 200}, {"limit", 100}});
}
BENCHMARK(BM_ReadLimit100Of2GBSparse)->Unit(benchmark::kMillisecond);

void BM_ReadLimit100OfGivenFile(benchmark::State& state) {
  const char* path = std::getenv("VELK_BENCH_READ_FILE");
  if (path == nullptr) {
    state.SkipWithError("VELK_BENCH_READ_FILE is not set");
    return;
  }
  run_read(state, {{"path", path}, {"offset", 200}, {"limit", 100}});
}
BENCHMARK(BM_ReadLimit100OfGivenFile)->Unit(benchmark::kMillisecond);

// The files the write benchmarks change, and the scope: none, or the
// workspace they lie in.
struct WriteBench {
  fs::path root;
  fs::path file;
  velk::runtime::WriteScope writes;
};

WriteBench write_bench(const benchmark::State& state) {
  WriteBench b;
  b.root = fs::canonical(workspace().path()) / "ws";
  b.file = b.root / "src" / "module" / "file.txt";
  fs::create_directories(b.file.parent_path());
  if (state.range(0) == 1) b.writes.workspace = b.root;
  return b;
}

std::string text_of(std::size_t bytes, char fill) {
  std::string text;
  while (text.size() < bytes) text += std::string(63, fill) + "\n";
  return text;
}

void run_tool(benchmark::State& state, std::string_view tool, const nlohmann::json& input,
              const velk::runtime::WriteScope& writes) {
  auto out = velk::tools::execute_tool(tool, input, writes);
  if (!out) state.SkipWithError(out.error().c_str());
  benchmark::DoNotOptimize(out);
}

void BM_WriteFile4KB(benchmark::State& state) {
  const WriteBench b = write_bench(state);
  const nlohmann::json inputs[2] = {{{"path", b.file.string()}, {"content", text_of(4096, 'a')}},
                                    {{"path", b.file.string()}, {"content", text_of(4096, 'b')}}};
  std::size_t i = 0;
  for (auto _ : state) run_tool(state, "write_file", inputs[i++ % 2], b.writes);
}
BENCHMARK(BM_WriteFile4KB)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

void BM_EditFile4KB(benchmark::State& state) {
  const WriteBench b = write_bench(state);
  { std::ofstream(b.file, std::ios::binary) << text_of(4096, 'a') << "marker-one\n"; }
  const nlohmann::json inputs[2] = {
      {{"path", b.file.string()}, {"old_string", "marker-one"}, {"new_string", "marker-two"}},
      {{"path", b.file.string()}, {"old_string", "marker-two"}, {"new_string", "marker-one"}}};
  std::size_t i = 0;
  for (auto _ : state) run_tool(state, "edit_file", inputs[i++ % 2], b.writes);
}
BENCHMARK(BM_EditFile4KB)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace
