// 10 MB of text deltas from the model-service double on loopback through
// AnthropicClient::stream_message and next_event: end-to-end throughput
// (text bytes and wire bytes per second) and how far the process's peak
// resident memory grows while a stream is read. The text is counted, not
// kept, so the growth is the memory beyond the text itself (the double's
// sending thread included).

#include <benchmark/benchmark.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "api/providers/anthropic_provider.h"
#include "platform/tests/support/model_double.h"

namespace {

using velk::api::AnthropicClient;
using velk::api::AuthSource;
using velk::api::ContentBlockDelta;
using velk::api::ContentBlockDeltaEvent;
using velk::testing::ModelDouble;
using velk::testing::ScriptedReply;

// Each stream carries at least this many text bytes; for 16, 100 and 1000 byte deltas that is
// exactly 10,000,000.
constexpr std::size_t k_text_bytes = 10 * 1000 * 1000;

// Returns the number on the line of /proc/self/status that starts with field and a colon, which
// the kernel gives in kB; std::stol skips the padding and stops at the unit, so "VmHWM:   51200
// kB" gives 51200. Returns -1 when no line matches.
long status_kib(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const std::string prefix = std::string(field) + ":";
  while (std::getline(in, line)) {
    if (line.rfind(prefix, 0) == 0) return std::stol(line.substr(prefix.size()));
  }
  return -1;
}

// Makes the peak resident size start again from the current one.
bool reset_peak_rss() {
  std::ofstream out("/proc/self/clear_refs");
  out << "5";
  // False when the write or flush failed; the stream benchmark then leaves that iteration out of
  // its peak growth.
  return static_cast<bool>(out.flush());
}

// One reply of ceil(k_text_bytes / delta_bytes) identical deltas, each the letters a to z repeated
// up to delta_bytes (16 gives 625,000 deltas of "abcdefghijklmnop"), as an event-stream body cut
// into 16 KiB pieces.
ScriptedReply make_stream(std::size_t delta_bytes) {
  std::vector<std::string> deltas;
  std::string piece;
  for (std::size_t i = 0; i < delta_bytes; ++i) piece += static_cast<char>('a' + i % 26);
  for (std::size_t sent = 0; sent < k_text_bytes; sent += delta_bytes) deltas.push_back(piece);
  return ScriptedReply::sse(velk::testing::text_stream(deltas)).cut_every(16 * 1024);
}

velk::api::MessageRequest request() {
  velk::api::MessageRequest r;
  r.model = "claude-opus-4-6";
  r.max_tokens = 32000;
  r.messages.push_back(
      {"user", {velk::api::InputContentBlock{velk::api::InputContentBlock::Text{"go"}}}});
  return r;
}

void BM_StreamTextDeltas(benchmark::State& state) {
  const std::size_t delta_bytes = static_cast<std::size_t>(state.range(0));
  ModelDouble server;
  const ScriptedReply reply = make_stream(delta_bytes);
  const std::size_t wire_bytes = reply.body().size();
  const AnthropicClient client =
      AnthropicClient(AuthSource{AuthSource::ApiKey{"bench"}}).with_base_url(server.base_url());
  const auto req = request();

  long peak_growth_kib = 0;
  std::size_t text_total = 0;
  for (auto _ : state) {
    // Queuing the reply and reading memory stay outside the timed part, so the time covers only
    // the request and the reading of every event.
    state.PauseTiming();
    server.push(reply);
    const bool reset = reset_peak_rss();
    const long before = status_kib("VmHWM");
    state.ResumeTiming();

    auto stream = client.stream_message(req);
    if (!stream) {
      state.SkipWithError(stream.error().message().c_str());
      return;
    }
    std::size_t text = 0;
    for (;;) {
      auto event = stream->next_event();
      if (!event) {
        state.SkipWithError(event.error().message().c_str());
        return;
      }
      // An empty event marks the end of the stream.
      if (!*event) break;
      // Only text deltas are counted; their length is summed and the text dropped, so memory does
      // not grow with the text.
      if (const auto* d = std::get_if<ContentBlockDeltaEvent>(&(*event)->value)) {
        if (const auto* t = std::get_if<ContentBlockDelta::TextDelta>(&d->delta.value)) {
          text += t->text.size();
          benchmark::DoNotOptimize(t->text.data());
        }
      }
    }

    state.PauseTiming();
    // Without a successful reset VmHWM may still hold an earlier, higher peak and the difference
    // would understate the growth; the largest growth over all iterations is kept.
    if (reset) peak_growth_kib = std::max(peak_growth_kib, status_kib("VmHWM") - before);
    text_total = text;
    state.ResumeTiming();
  }
  // Every iteration reads the same reply, so the last text count stands for all of them.
  state.SetBytesProcessed(static_cast<std::int64_t>(text_total) * state.iterations());
  // A rate counter: the total over the run's time gives wire bytes per second, event framing
  // included.
  state.counters["wire_bytes_per_second"] =
      benchmark::Counter(static_cast<double>(wire_bytes) * static_cast<double>(state.iterations()),
                         benchmark::Counter::kIsRate);
  state.counters["text_MB"] = static_cast<double>(text_total) / 1e6;
  state.counters["peak_rss_growth_KiB"] = static_cast<double>(peak_growth_kib);
}

// The same body cut into 16 KiB pieces and parsed in memory, without HTTP.
void BM_ParseTextDeltas(benchmark::State& state) {
  const ScriptedReply reply = make_stream(static_cast<std::size_t>(state.range(0)));
  std::size_t text_total = 0;
  for (auto _ : state) {
    // A fresh parser each pass, so no state of an earlier pass carries over.
    velk::api::SseParser parser;
    std::size_t text = 0;
    for (const auto& piece : reply.pieces) {
      auto events = parser.push(piece);
      if (!events) {
        state.SkipWithError(events.error().message().c_str());
        return;
      }
      for (const auto& event : *events) {
        if (const auto* d = std::get_if<ContentBlockDeltaEvent>(&event.value)) {
          if (const auto* t = std::get_if<ContentBlockDelta::TextDelta>(&d->delta.value))
            text += t->text.size();
        }
      }
    }
    text_total = text;
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(text_total) * state.iterations());
}

BENCHMARK(BM_ParseTextDeltas)->Arg(16)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond);
// Real time, since the stream's work spans the double's sending thread and socket waits that this
// thread's processor time would miss.
BENCHMARK(BM_StreamTextDeltas)
    ->Arg(16)
    ->Arg(100)
    ->Arg(1000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
