// grep_search and glob_search over a generated tree of 100,000 files, each
// next to the tool it should keep up with (rg -uu, fd -uu -g) run on the
// same tree with the same pattern.
//
// The tree is VELK_SEARCH_TREE (default /tmp/velk-search-tree); it is made
// with bench/make_search_tree.py when missing.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>

#include "platform/process.h"
#include "runtime/search.h"

namespace {

using velk::runtime::GrepSearchInput;

const std::string& tree() {
  static const std::string root = [] {
    const char* env = std::getenv("VELK_SEARCH_TREE");
    std::string dir = env != nullptr && *env != 0 ? env : "/tmp/velk-search-tree";
    if (!std::filesystem::exists(dir)) {
      std::cerr << "generating " << dir << " ...\n";
      velk::platform::ProcessOptions o;
      o.argv = {"python3", std::string(VELK_BENCH_SOURCE_DIR) + "/make_search_tree.py", dir};
      o.stdout_mode = velk::platform::StdioMode::Inherit;
      o.stderr_mode = velk::platform::StdioMode::Inherit;
      auto r = velk::platform::run_process(o);
      if (!r || !r->success()) {
        std::cerr << "could not generate the tree\n";
        std::exit(1);
      }
    }
    return dir;
  }();
  return root;
}

constexpr const char* k_rare = "velkneedle";
constexpr const char* k_regex = R"(fn [a-z]+_handler\()";

void run_tool(benchmark::State& state, std::vector<std::string> argv) {
  velk::platform::ProcessOptions o;
  o.argv = std::move(argv);
  for (auto _ : state) {
    auto r = velk::platform::run_process(o);
    if (!r || r->exit_code.value_or(2) > 1) {
      state.SkipWithError("tool failed");
      return;
    }
    benchmark::DoNotOptimize(r->stdout_data.size());
  }
}

void grep(benchmark::State& state, const char* pattern, const char* mode) {
  GrepSearchInput in;
  in.pattern = pattern;
  in.path = tree();
  in.output_mode = mode;
  for (auto _ : state) {
    auto out = velk::runtime::grep_search_files(in);
    if (!out) {
      state.SkipWithError(out.error().message.c_str());
      return;
    }
    benchmark::DoNotOptimize(out->num_files);
  }
}

void BM_GrepFilesWithMatches(benchmark::State& state) { grep(state, k_rare, "files_with_matches"); }
void BM_RgFilesWithMatches(benchmark::State& state) {
  run_tool(state, {"rg", "-uu", "-l", k_rare, tree()});
}
void BM_GrepContent(benchmark::State& state) { grep(state, k_regex, "content"); }
void BM_RgContent(benchmark::State& state) {
  run_tool(state, {"rg", "-uu", "-n", k_regex, tree()});
}

// The anchor of the one-core measurement (run the program under taskset -c 0).
void BM_RgContentOneThread(benchmark::State& state) {
  run_tool(state, {"rg", "-uu", "-n", "-j1", k_regex, tree()});
}

void BM_GlobSearch(benchmark::State& state) {
  for (auto _ : state) {
    auto out = velk::runtime::glob_search_files("**/*.rs", tree());
    if (!out) {
      state.SkipWithError(out.error().message.c_str());
      return;
    }
    benchmark::DoNotOptimize(out->num_files);
  }
}
void BM_FdGlob(benchmark::State& state) {
  run_tool(state, {"fdfind", "-uu", "-g", "*.rs", tree()});
}

#define SEARCH_BENCH(fn) BENCHMARK(fn)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5)
SEARCH_BENCH(BM_GrepFilesWithMatches);
SEARCH_BENCH(BM_RgFilesWithMatches);
SEARCH_BENCH(BM_GrepContent);
SEARCH_BENCH(BM_RgContent);
SEARCH_BENCH(BM_RgContentOneThread);
SEARCH_BENCH(BM_GlobSearch);
SEARCH_BENCH(BM_FdGlob);

}  // namespace
