// Reading streamed Messages events: 50,000 content_block_delta events, about
// 5 MB of JSON, parsed one event at a time into records as the SSE parser
// hands them over.

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "api/types.h"
#include "platform/json.h"

namespace {

std::vector<std::string> make_events() {
  std::vector<std::string> events;
  events.reserve(50'000);
  for (int i = 0; i < 50'000; ++i) {
    // Text deltas of varied length with escapes and non-ASCII, and some
    // tool-input deltas whose text is itself escaped JSON.
    std::string text = "tok " + std::to_string(i) + (i % 3 == 0 ? " \\\"q\\\"\\n" : " caf\u00e9");
    while (text.size() < 14 + static_cast<std::size_t>(i % 13)) text += " x";
    if (i % 5 == 0) {
      events.push_back(
          R"({"type":"content_block_delta","index":1,"delta":{"type":"input_json_delta","partial_json":"{\"offset\": )" +
          std::to_string(i) + R"(}"}})");
    } else {
      events.push_back(
          R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":")" +
          text + R"("}})");
    }
  }
  return events;
}

void BM_ReadContentBlockDeltas(benchmark::State& state) {
  const auto events = make_events();
  std::size_t bytes = 0;
  for (const auto& e : events) bytes += e.size();
  std::size_t chars = 0;
  for (auto _ : state) {
    for (const auto& e : events) {
      auto event = velk::api::parse_stream_event(e);
      if (!event) {
        state.SkipWithError(event.error().to_string().c_str());
        return;
      }
      const auto& delta = std::get<velk::api::ContentBlockDeltaEvent>(event->value).delta;
      if (const auto* t = std::get_if<velk::api::ContentBlockDelta::TextDelta>(&delta.value))
        chars += t->text.size();
    }
  }
  benchmark::DoNotOptimize(chars);
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes) * state.iterations());
  state.counters["stream_MB"] = static_cast<double>(bytes) / 1e6;
}
BENCHMARK(BM_ReadContentBlockDeltas)->Unit(benchmark::kMillisecond);

// The general value reader over the same bytes, for comparison.
void BM_ParseValues(benchmark::State& state) {
  const auto events = make_events();
  std::size_t bytes = 0;
  for (const auto& e : events) bytes += e.size();
  for (auto _ : state) {
    for (const auto& e : events) {
      auto value = velk::platform::json::parse_value(e);
      benchmark::DoNotOptimize(value);
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes) * state.iterations());
}
BENCHMARK(BM_ParseValues)->Unit(benchmark::kMillisecond);

}  // namespace
