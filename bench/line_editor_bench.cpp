// Key decoding throughput and the cost of one keystroke's full redraw.
#include <benchmark/benchmark.h>

#include <string>
#include <string_view>
#include <utility>

#include "platform/keys.h"
#include "platform/terminal.h"
#include "velk-cli/input.h"

namespace {

using velk::platform::KeyCode;
using velk::platform::KeyEvent;

// The keys a fresh decoder takes from `input`: how many.
std::size_t decode_all(const std::string& input) {
  velk::platform::KeyDecoder decoder;
  decoder.feed(input);
  std::size_t events = 0;
  while (decoder.next()) ++events;
  return events;
}

void BM_DecodeKeys(benchmark::State& state) {
  std::string input;
  while (input.size() < 64 * 1024)
    input += "plain text \xe4\xb8\xad\xe6\x96\x87 \x1b[A\x1b[1;5C\x1b[3~\x1bOH\r\x03";
  for (auto _ : state) benchmark::DoNotOptimize(decode_all(input));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * input.size()));
}
BENCHMARK(BM_DecodeKeys);

// Keys that come as CSI sequences only: arrows, modified keys, the
// kitty protocol's and modifyOtherKeys' reports. Counted per key.
void BM_DecodeCsiKeys(benchmark::State& state) {
  const std::string keys[] = {"\x1b[A",     "\x1b[1;5C",     "\x1b[3~",       "\x1b[6;2~",
                              "\x1b[97;5u", "\x1b[49:33;4u", "\x1b[27;2;13~", "\x1b[99;5:3u"};
  std::string input;
  std::size_t count = 0;
  while (input.size() < 64 * 1024) {
    for (const std::string& key : keys) input += key;
    count += std::size(keys);
  }
  for (auto _ : state) benchmark::DoNotOptimize(decode_all(input));
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * count));
}
BENCHMARK(BM_DecodeCsiKeys);

// A bracketed paste of 1 MiB read as the terminal hands it over, 4 KiB at
// a time: lines of text (0), or lines thick with ESC bytes that begin the
// paste's end mark without finishing it (1). Per byte.
void BM_DecodePaste(benchmark::State& state) {
  const std::string line = state.range(0) == 0
                               ? "a pasted line of some length, nothing else in it\r"
                               : "a \x1b[20 line \x1b[201 of \x1b[2 near\x1b marks\r";
  std::string input = "\x1b[200~";
  while (input.size() < 1024 * 1024) input += line;
  input += "\x1b[201~";
  constexpr std::size_t k_read = 4096;
  for (auto _ : state) {
    velk::platform::KeyDecoder decoder;
    std::size_t events = 0;
    for (std::size_t at = 0; at < input.size(); at += k_read) {
      decoder.feed(std::string_view(input).substr(at, k_read));
      while (decoder.next()) ++events;
    }
    benchmark::DoNotOptimize(events);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * input.size()));
}
BENCHMARK(BM_DecodePaste)->Arg(0)->Arg(1);

// Pastes `pasted_rows` lines (when not 0), types `keys` characters (every
// one redraws the input) and submits.
class TypingTerminal final : public velk::platform::Terminal {
 public:
  explicit TypingTerminal(std::size_t keys, std::size_t pasted_rows = 0)
      : keys_(keys), pasted_rows_(pasted_rows) {}
  bool stdin_is_terminal() override { return true; }
  bool stdout_is_terminal() override { return true; }
  std::expected<void, velk::platform::IoError> enable_raw_mode() override {
    sent_ = 0;
    pasted_ = false;
    return {};
  }
  void disable_raw_mode() override {}
  std::expected<velk::platform::TerminalEvent, velk::platform::IoError> read_event() override {
    if (sent_ == 0 && pasted_rows_ > 0 && !pasted_) {
      pasted_ = true;
      std::string text;
      for (std::size_t i = 0; i < pasted_rows_; ++i) text += "a pasted line of some length\n";
      return velk::platform::PasteEvent{std::move(text)};
    }
    if (sent_++ < keys_) return KeyEvent{KeyCode::Char, sent_ % 7 == 0 ? U'\u4e2d' : U'x'};
    return KeyEvent{KeyCode::Enter};
  }
  std::expected<void, velk::platform::IoError> write(std::string_view bytes) override {
    written_ += bytes.size();
    return {};
  }
  std::expected<void, velk::platform::IoError> flush() override { return {}; }
  velk::platform::TerminalSize size() override { return {80, 24}; }
  std::expected<std::optional<std::string>, velk::platform::IoError> read_plain_line() override {
    return std::optional<std::string>{};
  }
  std::size_t written_ = 0;

 private:
  std::size_t keys_;
  std::size_t pasted_rows_;
  std::size_t sent_ = 0;
  bool pasted_ = false;
};

void BM_TypeLine(benchmark::State& state) {
  const auto keys = static_cast<std::size_t>(state.range(0));
  TypingTerminal terminal(keys);
  velk::cli::LineEditor editor("> ", {"/help"}, terminal);
  for (auto _ : state) benchmark::DoNotOptimize(editor.read_line());
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * keys));
}
BENCHMARK(BM_TypeLine)->Arg(100)->Arg(2000);

// 100 keys typed behind a paste of N lines on an 80x24 terminal: the bytes
// written per read are the counter.
void BM_TypeAfterPaste(benchmark::State& state) {
  TypingTerminal terminal(100, static_cast<std::size_t>(state.range(0)));
  velk::cli::LineEditor editor("> ", {"/help"}, terminal);
  for (auto _ : state) benchmark::DoNotOptimize(editor.read_line());
  state.counters["written_per_read"] = benchmark::Counter(
      static_cast<double>(terminal.written_) / static_cast<double>(state.iterations()));
}
BENCHMARK(BM_TypeAfterPaste)->Arg(1000)->Arg(2000)->Arg(10000);

}  // namespace
