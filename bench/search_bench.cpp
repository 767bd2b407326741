// grep_search and glob_search over a generated tree of 100,000 files, each
// next to the tool it should keep up with (rg -uu, fd -uu -g) run on the
// same tree with the same pattern. The counter cpu_ms is the processor
// time of one run, every thread of this process or of the tool counted:
// the work done, whatever the number of cores (rg runs with -j1 there).
//
// The tree is VELK_SEARCH_TREE (default /tmp/velk-search-tree); it is made
// with bench/make_search_tree.py when missing.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>

#include <sys/resource.h>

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

double cpu_ms(int who) {
  rusage u{};
  ::getrusage(who, &u);
  auto ms = [](const timeval& t) { return t.tv_sec * 1e3 + t.tv_usec / 1e3; };
  return ms(u.ru_utime) + ms(u.ru_stime);
}

void report_cpu(benchmark::State& state, double used_ms) {
  state.counters["cpu_ms"] = used_ms / static_cast<double>(state.iterations());
}

void run_tool(benchmark::State& state, std::vector<std::string> argv) {
  velk::platform::ProcessOptions o;
  o.argv = std::move(argv);
  const double before = cpu_ms(RUSAGE_CHILDREN);
  for (auto _ : state) {
    auto r = velk::platform::run_process(o);
    if (!r || r->exit_code.value_or(2) > 1) {
      state.SkipWithError("tool failed");
      return;
    }
    benchmark::DoNotOptimize(r->stdout_data.size());
  }
  report_cpu(state, cpu_ms(RUSAGE_CHILDREN) - before);
}

void grep(benchmark::State& state, const char* pattern, const char* mode,
          std::optional<std::uint64_t> head_limit = std::nullopt) {
  GrepSearchInput in;
  in.pattern = pattern;
  in.path = tree();
  in.output_mode = mode;
  in.head_limit = head_limit;
  const double before = cpu_ms(RUSAGE_SELF);
  for (auto _ : state) {
    auto out = velk::runtime::grep_search_files(in);
    if (!out) {
      state.SkipWithError(out.error().message.c_str());
      return;
    }
    benchmark::DoNotOptimize(out->num_files);
  }
  report_cpu(state, cpu_ms(RUSAGE_SELF) - before);
}

void BM_GrepFilesWithMatches(benchmark::State& state) { grep(state, k_rare, "files_with_matches"); }
void BM_RgFilesWithMatches(benchmark::State& state) {
  run_tool(state, {"rg", "-uu", "-l", k_rare, tree()});
}
void BM_GrepContent(benchmark::State& state) { grep(state, k_regex, "content"); }
// Every matching line, as rg prints them: the whole tree is read.
void BM_GrepContentAll(benchmark::State& state) {
  grep(state, k_regex, "content", std::uint64_t{1} << 40);
}
void BM_RgContent(benchmark::State& state) {
  run_tool(state, {"rg", "-uu", "-n", k_regex, tree()});
}

// The anchor of grep_search's cpu_ms.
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
SEARCH_BENCH(BM_GrepContentAll);
SEARCH_BENCH(BM_RgContent);
SEARCH_BENCH(BM_RgContentOneThread);
SEARCH_BENCH(BM_GlobSearch);
SEARCH_BENCH(BM_FdGlob);

}  // namespace
