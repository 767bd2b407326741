// The terminal front end's hot paths: a long streamed answer through the
// streaming client (Markdown split, rendering, event list), and the result
// summary of a large shell output (JSON read, control stripping, cut).

#include <benchmark/benchmark.h>

#include <sstream>
#include <streambuf>
#include <string>
#include <vector>

#include "velk-cli/api_client.h"
#include "velk-cli/tool_display.h"

namespace {

using velk::api::StreamEvent;

// Hands out the events in reads of `per_read` events: within a read, the
// next event is already at hand, as after one read from a fast socket.
class Replay final : public velk::cli::ModelService {
 public:
  explicit Replay(const std::vector<StreamEvent>& events, std::size_t per_read = 1)
      : events_(events), per_read_(per_read) {}
  std::expected<std::unique_ptr<velk::cli::ModelEventStream>, velk::api::ApiError> stream_message(
      const velk::api::MessageRequest&) override {
    return std::make_unique<Stream>(events_, per_read_);
  }
  std::expected<velk::api::MessageResponse, velk::api::ApiError> send_message(
      const velk::api::MessageRequest&) override {
    return std::unexpected(velk::api::ApiError{velk::api::ApiError::Auth{"unused"}});
  }

 private:
  class Stream final : public velk::cli::ModelEventStream {
   public:
    Stream(const std::vector<StreamEvent>& events, std::size_t per_read)
        : events_(events), per_read_(per_read) {}
    std::expected<std::optional<StreamEvent>, velk::api::ApiError> next_event() override {
      if (next_ == events_.size()) return std::nullopt;
      return events_[next_++];
    }
    bool has_buffered_event() const override {
      return next_ < events_.size() && next_ % per_read_ != 0;
    }

   private:
    const std::vector<StreamEvent>& events_;
    std::size_t per_read_;
    std::size_t next_ = 0;
  };
  const std::vector<StreamEvent>& events_;
  std::size_t per_read_;
};

// `text` as one streamed text block, in deltas of `delta` bytes.
std::vector<StreamEvent> text_events(const std::string& text, std::size_t delta) {
  std::vector<StreamEvent> events;
  events.push_back(*velk::api::parse_stream_event(
      R"({"type":"message_start","message":{"id":"m","type":"message","role":"assistant","content":[],"model":"c",)"
      R"("usage":{"input_tokens":1,"output_tokens":1}}})"));
  events.push_back(*velk::api::parse_stream_event(
      R"({"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})"));
  for (std::size_t i = 0; i < text.size(); i += delta) {
    events.push_back(StreamEvent{velk::api::ContentBlockDeltaEvent{
        0, velk::api::ContentBlockDelta{velk::api::ContentBlockDelta::TextDelta{text.substr(i, delta)}}}});
  }
  events.push_back(*velk::api::parse_stream_event(R"({"type":"content_block_stop","index":0})"));
  events.push_back(*velk::api::parse_stream_event(R"({"type":"message_stop"})"));
  return events;
}

// ~64 KB of prose with paragraph breaks and a code block, in 16-byte deltas.
std::vector<StreamEvent> answer_events() {
  std::string text;
  for (int p = 0; text.size() < 64 * 1024; ++p) {
    text += "Paragraph " + std::to_string(p) + " explains **one** step of the change in `src/lib.rs` and why.\n\n";
    if (p % 10 == 9) text += "```rust\nfn main() {\n    println!(\"hi\");\n}\n```\n\n";
  }
  return text_events(text, 16);
}

void BM_StreamLongAnswer(benchmark::State& state) {
  const auto events = answer_events();
  std::ostringstream out;
  velk::cli::CliApiClientOptions options;
  options.out = &out;
  options.on_terminal = false;
  Replay service(events);
  const velk::api::MessageRequest request;
  for (auto _ : state) {
    out.str("");
    auto result = velk::cli::stream_cli_response(service, options, request);
    benchmark::DoNotOptimize(result);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * events.size()));
}
BENCHMARK(BM_StreamLongAnswer)->Unit(benchmark::kMillisecond);

// Markdown prose of `bytes` bytes, as a long answer is: wrapped paragraphs,
// a heading and a bullet list now and then, inline code and emphasis.
std::string prose(std::size_t bytes) {
  static const char* const k_words[] = {"the",   "stream", "parser", "token", "buffer", "answer",
                                        "model", "render", "line",   "block", "`code`", "*word*"};
  std::string out;
  unsigned seed = 7;
  auto next = [&] { return (seed = seed * 1103515245u + 12345u) >> 8; };
  for (int n = 1; out.size() < bytes; ++n) {
    if (n % 7 == 0) {
      out += "## Section " + std::to_string(n) + "\n\n";
    } else if (n % 5 == 0) {
      for (int i = 0; i < 4; ++i) out += "- item " + std::to_string(i) + " with **bold** words\n";
      out += "\n";
    } else {
      for (unsigned line = 0, lines = 2 + next() % 5; line < lines; ++line) {
        for (unsigned w = 0, words = 8 + next() % 7; w < words; ++w) {
          if (w > 0) out += ' ';
          out += k_words[next() % 12];
        }
        out += '\n';
      }
      out += '\n';
    }
  }
  out.resize(bytes);
  return out;
}

// Writes nowhere, as a run with its output sent to /dev/null.
class NullBuffer final : public std::streambuf {
 protected:
  int_type overflow(int_type c) override { return traits_type::not_eof(c); }
  std::streamsize xsputn(const char*, std::streamsize n) override { return n; }
};

void stream_text(benchmark::State& state, const std::string& text, std::size_t delta,
                 std::size_t per_read = 1) {
  const auto events = text_events(text, delta);
  NullBuffer sink;
  std::ostream out(&sink);
  velk::cli::CliApiClientOptions options;
  options.out = &out;
  options.on_terminal = false;
  Replay service(events, per_read);
  const velk::api::MessageRequest request;
  for (auto _ : state) {
    auto result = velk::cli::stream_cli_response(service, options, request);
    benchmark::DoNotOptimize(result);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

// 1 MB of Markdown in 100-byte deltas, rendered block by block as it comes.
void BM_StreamProse(benchmark::State& state) { stream_text(state, prose(1 << 20), 100); }
BENCHMARK(BM_StreamProse)->Unit(benchmark::kMillisecond);

// The same with the deltas read `range(0)` at a time, as from a model that
// sends faster than they are shown: up to 100 KB are judged at once.
void BM_StreamProseRead(benchmark::State& state) {
  stream_text(state, prose(1 << 20), 100, static_cast<std::size_t>(state.range(0)));
}
BENCHMARK(BM_StreamProseRead)->Arg(16)->Arg(160)->Arg(1000)->Unit(benchmark::kMillisecond);

// One line without a line feed in 100-byte deltas: the time per byte must
// not grow with the length (arguments in KiB).
void BM_StreamOneLongLine(benchmark::State& state) {
  const auto bytes = static_cast<std::size_t>(state.range(0)) << 10;
  std::string line;
  while (line.size() < bytes) line += "lorem ipsum dolor sit amet ";
  line.resize(bytes);
  stream_text(state, line, 100);
}
BENCHMARK(BM_StreamOneLongLine)->Arg(1280)->Arg(2560)->Arg(5120)->Arg(10240)->Unit(benchmark::kMillisecond);

void BM_ShellResultSummary(benchmark::State& state) {
  std::string stdout_text;
  for (int i = 0; stdout_text.size() < 1024 * 1024; ++i) {
    stdout_text += "line " + std::to_string(i) + ": \\u001b[32mok\\u001b[0m compiling crate\\n";
  }
  const std::string output = R"({"stdout":")" + stdout_text + R"(","stderr":"","returnCodeInterpretation":"exit 0"})";
  for (auto _ : state) {
    benchmark::DoNotOptimize(velk::cli::render_tool_result("bash", output, false));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * output.size()));
}
BENCHMARK(BM_ShellResultSummary)->Unit(benchmark::kMillisecond);

// A content-mode search of 24 lines of 4 MiB: the box shows 4000
// characters of it, and its cost must be theirs, not the whole text's.
void BM_HugeSearchResultSummary(benchmark::State& state) {
  const std::string line = std::string(4 << 20, 'x') + " NEEDLE";
  std::string content;
  for (int n = 1; n <= 24; ++n) {
    content += (n > 1 ? "\\n" : "") + std::string("logs/app.log:") + std::to_string(n) + ":" + line;
  }
  const std::string output = R"({"mode":"content","numFiles":1,"filenames":["logs/app.log"],)"
                             R"("content":")" + content + R"(","numLines":24,"numMatches":null})";
  for (auto _ : state) {
    benchmark::DoNotOptimize(velk::cli::render_tool_result("grep_search", output, false));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * output.size()));
}
BENCHMARK(BM_HugeSearchResultSummary)->Unit(benchmark::kMillisecond);

}  // namespace
