// WebSearch's scan of a results page for hit links. HostilePage: a page of
// nothing but "<a result__a " repeated, whose anchors never find an href
// (1, 2 and 10 MiB: time should grow with the size, not its square).
// ResultsPage: 10 MiB of ordinary result blocks, the common case.

#include <benchmark/benchmark.h>

#include <string>

#include "tools/web_search.h"

namespace {

std::string repeated_to(std::string_view piece, std::size_t bytes) {
  std::string page;
  page.reserve(bytes + piece.size());
  while (page.size() < bytes) page += piece;
  return page;
}

void scan(benchmark::State& state, const std::string& page) {
  const velk::tools::WebSearchInput input{"query", std::nullopt, std::nullopt};
  std::size_t hits = 0;
  for (auto _ : state) {
    auto found = velk::tools::select_search_hits(page, input);
    hits = found.size();
    benchmark::DoNotOptimize(found.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * page.size()));
  state.counters["hits"] = static_cast<double>(hits);
}

void WebSearchHostilePage(benchmark::State& state) {
  scan(state, repeated_to("<a result__a ", static_cast<std::size_t>(state.range(0)) << 20));
}
BENCHMARK(WebSearchHostilePage)->Arg(1)->Arg(2)->Arg(10)->Unit(benchmark::kMillisecond);

void WebSearchResultsPage(benchmark::State& state) {
  scan(state,
       repeated_to("<div class=\"result results_links\"><h2 class=\"result__title\">"
                   "<a rel=\"nofollow\" class=\"result__a\" href=\"//duckduckgo.com/l/?uddg="
                   "https%3A%2F%2Fexample.org%2Fdocs%2Fpage&amp;rut=abc\">Example &amp; "
                   "<b>docs</b> page</a></h2><a class=\"result__snippet\" href=\"#\">A snippet "
                   "of the page text, as the engine shows it.</a></div>\n",
                   static_cast<std::size_t>(state.range(0)) << 20));
}
BENCHMARK(WebSearchResultsPage)->Arg(10)->Unit(benchmark::kMillisecond);

}  // namespace
