// Markdown rendering and code highlighting.
//
// HighlightCpp10k renders a 10,000-line C++ file as one fenced block and, once,
// runs `batcat --color=always --paging=never --style=plain` on the same file;
// the counter `ratio` is our time over bat's (below 1: faster than bat).

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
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

}  // namespace
