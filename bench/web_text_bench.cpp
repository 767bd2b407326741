// The web tools' text shaping: html_to_text of a 5 MB page (markup-heavy,
// with scripts, styles, entities, indentation and some non-ASCII text), the
// work behind every WebFetch of an HTML page. Target: at least 200 MB/s on
// one core.

#include <benchmark/benchmark.h>

#include <string>

#include "tools/web_text.h"

namespace {

// Built from the head, then copies of one section until the page holds at least 5,000,000 bytes,
// then the closing tags, so it ends past 5 MB by less than one section plus the tail.
std::string five_megabyte_page() {
  static constexpr const char* k_head = R"(<!DOCTYPE html>
<html lang="en">
  <head>
    <meta charset="utf-8">
    <title>Release notes &amp; changes &mdash; Project</title>
    <link rel="stylesheet" href="/static/site.css?v=42">
    <style>
      body { font-family: system-ui, sans-serif; margin: 0 auto; max-width: 60rem; }
      .nav > li { display: inline-block; padding: 0 .5rem; }
    </style>
    <script>
      window.dataLayer = window.dataLayer || [];
      function track(e) { if (e && e.length > 0) { dataLayer.push(e); } }
    </script>
  </head>
  <body>
)";
  static constexpr const char* k_section = R"(    <section id="v1-2-N" class="release">
      <h2>Version 1.2.N <small>(2026-03-31)</small></h2>
      <ul class="changes">
        <li><strong>Fixed:</strong> parsing of &quot;quoted&quot; values &amp; escapes like &lt;tag&gt;.</li>
        <li><em>Changed:</em> the cache now keeps&nbsp;up&nbsp;to 64&nbsp;entries; see <a href="https://example.org/docs/cache?from=notes&amp;v=N" title="Cache docs">the docs</a>.</li>
        <li>Translations: caf&#39;e → café, naïve, Straße, 日本語のテキスト, Ελληνικά, русский текст.</li>
      </ul>
      <table class="stats">
        <tr><th>Metric</th><th>Before</th><th>After</th></tr>
        <tr><td>Start-up</td><td>12&nbsp;ms</td><td>9&nbsp;ms</td></tr>
        <tr><td>Memory</td><td>48&nbsp;MB</td><td>31&nbsp;MB</td></tr>
      </table>
      <p>
        Upgrading is safe for most users. Projects that pinned the old behaviour
        should read the <a href="/migrate">migration guide</a> first, because the
        default changed from <code>lazy</code> to <code>eager</code> loading.
      </p>
      <!-- generated section N -->
    </section>
)";
  std::string page = k_head;
  while (page.size() < 5 * 1000 * 1000) page += k_section;
  page += "  </body>\n</html>\n";
  return page;
}

void HtmlToText5MB(benchmark::State& state) {
  // Built before the loop, so only html_to_text is timed.
  const std::string page = five_megabyte_page();
  std::size_t out = 0;
  for (auto _ : state) {
    std::string text = velk::tools::html_to_text(page);
    out = text.size();
    benchmark::DoNotOptimize(text.data());
  }
  // Throughput counts the HTML read, not the text written, so bytes per second compares directly
  // with the 200 MB/s target.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * page.size()));
  state.counters["page_bytes"] = static_cast<double>(page.size());
  // Taken from the last iteration; beside page_bytes it shows how much of the page survives as
  // text.
  state.counters["text_bytes"] = static_cast<double>(out);
}
BENCHMARK(HtmlToText5MB)->Unit(benchmark::kMillisecond);

}  // namespace
