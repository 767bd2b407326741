// Markdown rendering and code highlighting.
//
// HighlightCpp10k renders a 10,000-line C++ file as one fenced block and, once,
// runs `batcat --color=always --paging=never --style=plain` on the same file;
// the counter `ratio` is our time over bat's (below 1: faster than bat).
//
// The Shape rows render answers of hostile shapes at N and 2N beside a
// benign answer of about the same size: lists nested N deep, tables N cells
// wide or with a wide header over N short rows, and one code line of N
// characters that the grammar of its language backtracks on. Time, output
// bytes (`out_bytes`) and output per input byte (`out_per_in`) should grow
// linearly with N, as the benign rows do.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>

#include "platform/tests/temp_dir.h"
#include "velk-cli/render.h"

namespace {

using Clock = std::chrono::steady_clock;

std::string cpp_source(int lines_wanted) {
  static constexpr const char* k_block = R"(// Module N: a small cache with eviction.
#include <map>
#include <string>
#include <vector>

namespace demo_N {

/* Keeps up to `capacity` entries; the oldest entry goes first.
   Not thread-safe. */
template <typename Key, typename Value>
class Cache_N {
 public:
  explicit Cache_N(std::size_t capacity) : capacity_(capacity) {}

  bool put(const Key& key, Value value) {
    if (entries_.size() >= capacity_ && !entries_.empty()) {
      entries_.erase(entries_.begin());
    }
    auto [it, inserted] = entries_.emplace(key, std::move(value));
    return inserted;
  }

  const Value* get(const Key& key) const {
    auto it = entries_.find(key);
    return it == entries_.end() ? nullptr : &it->second;
  }

 private:
  std::size_t capacity_;
  std::map<Key, Value> entries_;
};

inline int checksum_N(const std::string& text) {
  int sum = 0x1f;
  for (char c : text) sum = (sum * 31 + static_cast<unsigned char>(c)) % 1000003;
  return sum;  // "quoted" text in a comment
}

}  // namespace demo_N
)";
  std::string out;
  int lines = 0;
  for (int n = 0; lines < lines_wanted; ++n) {
    for (const char* p = k_block; *p && lines < lines_wanted; ++p) {
      if (*p == 'N' && p > k_block && p[-1] == '_') {
        out += std::to_string(n);
      } else if (*p == 'N' && p[1] == ':') {
        out += std::to_string(n);
      } else {
        out += *p;
      }
      if (*p == '\n') ++lines;
    }
  }
  return out;
}

std::string markdown_answer(std::size_t bytes) {
  static constexpr const char* k_section = R"(## Step N: reading the configuration

The loader reads **every** settings file in order and merges them *key by key*; see
[the guide](https://example.com/guide#N) and the `merge_objects` helper. Later files win, so a
project file overrides the user's -- "as you'd expect".

- The user file under `~/.velk/settings.json`
- The project file `.velk.json`
  - with a nested note about *local* overrides
- [x] merged
- [ ] validated

> Note: a file that is not a JSON object is an error, not a warning.

| file | scope | wins over |
|---|---|---|
| `settings.json` | user | nothing |
| `.velk.json` | project | **user** |

```python
def merge(base: dict, extra: dict) -> dict:
    out = dict(base)
    for key, value in extra.items():
        if isinstance(value, dict) and isinstance(out.get(key), dict):
            out[key] = merge(out[key], value)  # recurse into objects
        else:
            out[key] = value
    return out
```

```json
{"model": "opus", "permissions": {"mode": "workspace-write"}, "hooks": [1, 2, 3]}
```

```sh
velk --model opus --permission-mode read-only "explain $PWD" | tee out.txt
```

)";
  std::string out = "# Configuration walkthrough\n\n";
  for (int n = 0; out.size() < bytes; ++n) {
    for (const char* p = k_section; *p; ++p) {
      if (*p == 'N' && (p[1] == ':' || p[1] == ')')) {
        out += std::to_string(n);
      } else {
        out += *p;
      }
    }
  }
  return out;
}

// Registered first so that its first call is the process's first.
void LoadTerminalRenderer(benchmark::State& state) {
  static const double first_call_us = [] {
    auto start = Clock::now();
    auto renderer = velk::cli::load_terminal_renderer();
    benchmark::DoNotOptimize(renderer);
    return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
  }();
  for (auto _ : state) {
    auto renderer = velk::cli::load_terminal_renderer();
    benchmark::DoNotOptimize(renderer);
  }
  state.counters["first_call_us"] = first_call_us;
}
BENCHMARK(LoadTerminalRenderer)->Unit(benchmark::kMicrosecond);

void HighlightCpp10k(benchmark::State& state) {
  const std::string source = cpp_source(10000);
  velk::platform::TempDir dir;
  const auto file = dir.path() / "big.cpp";
  std::ofstream(file) << source;
  const std::string markdown = "```cpp\n" + source + "```\n";
  const auto renderer = velk::cli::load_terminal_renderer();

  double ours = 0;
  for (auto _ : state) {
    auto start = Clock::now();
    auto out = velk::cli::render_markdown(renderer, markdown);
    ours = std::chrono::duration<double>(Clock::now() - start).count();
    benchmark::DoNotOptimize(out);
  }
  const std::string command =
      "batcat --color=always --paging=never --style=plain '" + file.string() + "' > /dev/null 2>&1";
  auto start = Clock::now();
  const int rc = std::system(command.c_str());
  const double bat = std::chrono::duration<double>(Clock::now() - start).count();
  state.counters["ours_s"] = ours;
  if (rc == 0) {
    state.counters["bat_s"] = bat;
    state.counters["ratio"] = ours / bat;
  } else {
    state.SetLabel("batcat not available");
  }
}
BENCHMARK(HighlightCpp10k)->Iterations(1)->Unit(benchmark::kMillisecond);

void RenderMarkdown1MB(benchmark::State& state) {
  const std::string markdown = markdown_answer(1 << 20);
  const auto renderer = velk::cli::load_terminal_renderer();
  (void)velk::cli::render_markdown(renderer,
                                   "```python\nx = 1\n```\n```json\n{}\n```\n```sh\nls\n```\n");
  for (auto _ : state) {
    auto out = velk::cli::render_markdown(renderer, markdown);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * markdown.size()));
}
BENCHMARK(RenderMarkdown1MB)->Iterations(3)->Unit(benchmark::kMillisecond);

// --- Shapes at N and 2N ---------------------------------------------------------

std::string repeated(std::string_view unit, std::size_t bytes) {
  std::string out;
  while (out.size() < bytes) out += unit;
  return out;
}

std::string fenced(std::string_view language, const std::string& code) {
  return "```" + std::string(language) + "\n" + code + "\n```\n";
}

// "a0 < a1 < … aK < z;": each "<" may open a generic type argument list.
std::string comparison_chain(std::size_t terms) {
  std::string out;
  for (std::size_t i = 0; i <= terms; ++i) out += "a" + std::to_string(i) + " < ";
  return out + "z;";
}

void render_shape(benchmark::State& state, const std::function<std::string(std::size_t)>& make) {
  const std::string markdown = make(static_cast<std::size_t>(state.range(0)));
  const auto renderer = velk::cli::load_terminal_renderer();
  std::size_t out_bytes = 0;
  for (auto _ : state) {
    auto out = velk::cli::render_markdown(renderer, markdown);
    out_bytes = out.size();
    benchmark::DoNotOptimize(out);
  }
  state.counters["in_bytes"] = static_cast<double>(markdown.size());
  state.counters["out_bytes"] = static_cast<double>(out_bytes);
  state.counters["out_per_in"] = static_cast<double>(out_bytes) / static_cast<double>(markdown.size());
}

// The same, streamed in deltas of 8 KiB as the answer would arrive.
void stream_shape(benchmark::State& state, const std::function<std::string(std::size_t)>& make) {
  const std::string markdown = make(static_cast<std::size_t>(state.range(0)));
  const auto renderer = velk::cli::load_terminal_renderer();
  std::size_t out_bytes = 0;
  for (auto _ : state) {
    velk::cli::MarkdownStreamState stream;
    out_bytes = 0;
    for (std::size_t at = 0; at < markdown.size(); at += 8192) {
      if (auto out = velk::cli::push_markdown_delta(stream, renderer, std::string_view(markdown).substr(at, 8192))) {
        out_bytes += out->size();
      }
    }
    if (auto rest = velk::cli::flush_markdown_stream(stream, renderer)) out_bytes += rest->size();
  }
  state.counters["in_bytes"] = static_cast<double>(markdown.size());
  state.counters["out_bytes"] = static_cast<double>(out_bytes);
  state.counters["out_per_in"] = static_cast<double>(out_bytes) / static_cast<double>(markdown.size());
}

#define STREAMED_SHAPE(name, make, n)                                                             \
  void name(benchmark::State& state) { stream_shape(state, make); }                              \
  BENCHMARK(name)->Arg(n)->Arg(2 * (n))->Iterations(1)->Unit(benchmark::kMillisecond)

#define SHAPE(name, make, n)                                                                      \
  void name(benchmark::State& state) { render_shape(state, make); }                              \
  BENCHMARK(name)->Arg(n)->Arg(2 * (n))->Iterations(1)->Unit(benchmark::kMillisecond)

// Lists: "1. " N times then "x" (N lists, each in the item of the last),
// beside N items of one flat list.
SHAPE(ShapeNestedOrderedList, [](std::size_t n) { return repeated("1. ", 3 * n) + "x"; }, 8000);
SHAPE(ShapeNestedBulletList, [](std::size_t n) { return repeated("- ", 2 * n) + "x"; }, 8000);
SHAPE(ShapeFlatList, [](std::size_t n) { return repeated("1. x\n", 5 * n); }, 8000);

// Tables: N columns in two rows; a header of 256 columns over N rows of one
// cell; one cell of 100 KB over N short rows; beside N rows of 4 columns.
SHAPE(ShapeWideTable, [](std::size_t n) {
  return "|" + repeated("a|", 2 * n) + "\n|" + repeated("-|", 2 * n) + "\n|" + repeated("b|", 2 * n) + "\n";
}, 20000);
SHAPE(ShapeWideHeaderShortRows, [](std::size_t n) {
  return "|" + repeated("a|", 512) + "\n|" + repeated("-|", 512) + "\n" + repeated("|b|\n", 4 * n);
}, 2000);
SHAPE(ShapeWideCellTallTable, [](std::size_t n) {
  return "|a|b|\n|---|---|\n|" + std::string(100000, 'x') + "|y|\n" + repeated("|1|2|\n", 6 * n);
}, 2000);
SHAPE(ShapeTallTable, [](std::size_t n) {
  return "| a | b | c | d |\n|---|---|---|---|\n" + repeated("| one | two | three | four |\n", 27 * n);
}, 2000);

// One code line of about N characters the grammar backtracks on, beside
// ordinary code of the same length in the same language.
SHAPE(ShapeCsharpComparisons, [](std::size_t n) { return fenced("csharp", comparison_chain(n)); }, 20);
SHAPE(ShapeCsharpAngles, [](std::size_t n) { return fenced("csharp", repeated("<a ", n)); }, 300);
SHAPE(ShapeCsharpBenign, [](std::size_t n) { return fenced("csharp", repeated("var a = b + c; ", n)); }, 300);
SHAPE(ShapeCppScopes, [](std::size_t n) { return fenced("cpp", repeated("a::", n)); }, 2000);
SHAPE(ShapeCppBenign, [](std::size_t n) { return fenced("cpp", repeated("int a = b + 1; ", n)); }, 2000);
SHAPE(ShapeShellLess, [](std::size_t n) { return fenced("sh", repeated("<", n)); }, 5000);
SHAPE(ShapeShellBenign, [](std::size_t n) { return fenced("sh", repeated("echo a | wc; ", n)); }, 5000);
SHAPE(ShapeYamlColons, [](std::size_t n) { return fenced("yaml", repeated("x:y", n)); }, 8000);
SHAPE(ShapeYamlBenign, [](std::size_t n) { return fenced("yaml", "k: [" + repeated("a, ", n) + "z]"); }, 8000);

// Footnotes: N references in one paragraph, then N definitions, each a
// block of its own; beside N short paragraphs.
std::string footnotes(std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += "[^" + std::to_string(i) + "] ";
  out += "\n\n";
  for (std::size_t i = 0; i < n; ++i) out += "[^" + std::to_string(i) + "]: x\n\n";
  return out;
}
SHAPE(ShapeFootnotes, footnotes, 4000);
STREAMED_SHAPE(ShapeFootnotesStreamed, footnotes, 4000);
STREAMED_SHAPE(ShapeParagraphsStreamed, [](std::size_t n) { return repeated("Short one.\n\n", 12 * n); }, 4000);

}  // namespace
