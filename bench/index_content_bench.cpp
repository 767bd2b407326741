// What /commit's looks at the index cost on the index git writes for
// 50,000 tracked files (as bench/commit_bench.sh makes): noting what was
// staged, telling whether the index still holds it, and finding the shared
// index a split index needs.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/fd.h"
#include "velk-cli/index_content.h"

namespace {

namespace fs = std::filesystem;

// A repository of 50,000 tracked files, all staged; its index. Removed at
// exit (the path is never destroyed before that).
const fs::path& big_index() {
  static const fs::path* const index = [] {
    const fs::path dir =
        fs::temp_directory_path() / ("velk-index-bench-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    for (int i = 0; i < 50000; ++i) {
      const fs::path folder = dir / ("d" + std::to_string(i % 500));
      fs::create_directories(folder);
      std::ofstream(folder / ("f" + std::to_string(i) + ".txt")) << "line " << i << '\n';
    }
    const std::string git =
        "cd '" + dir.string() + "' && git init -q . && GIT_CONFIG_GLOBAL=/dev/null git add -A";
    if (std::system(git.c_str()) != 0) std::abort();
    return new fs::path(dir / ".git" / "index");
  }();
  static const bool removed_at_exit = std::atexit([] {
                                        std::error_code ec;
                                        fs::remove_all(big_index().parent_path().parent_path(), ec);
                                      }) == 0;
  (void)removed_at_exit;
  return *index;
}

void BM_IndexContent(benchmark::State& state) {
  (void)big_index();
  for (auto _ : state) {
    auto content = velk::cli::index_content(big_index(), 20);
    benchmark::DoNotOptimize(content);
  }
  state.SetBytesProcessed(state.iterations() *
                          static_cast<std::int64_t>(fs::file_size(big_index())));
}
BENCHMARK(BM_IndexContent)->Unit(benchmark::kMillisecond);

void BM_IndexNow(benchmark::State& state) {
  const auto staged = velk::cli::index_content(big_index(), 20);
  if (!staged) std::abort();
  for (auto _ : state) {
    auto now = velk::cli::index_now(big_index(), 20, *staged);
    benchmark::DoNotOptimize(now);
  }
}
BENCHMARK(BM_IndexNow)->Unit(benchmark::kMillisecond);

void BM_SharedIndexName(benchmark::State& state) {
  const velk::platform::UniqueFd fd(::open(big_index().c_str(), O_RDONLY | O_CLOEXEC));
  for (auto _ : state) {
    auto name = velk::cli::shared_index_name(fd.get(), 20);
    benchmark::DoNotOptimize(name);
  }
}
BENCHMARK(BM_SharedIndexName)->Unit(benchmark::kMillisecond);

}  // namespace
