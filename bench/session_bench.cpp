// Reading and writing a large session file: 10,000 messages, about 20 MB.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "bench/sample_source.h"
#include "runtime/session.h"

namespace {

using velk::runtime::ContentBlock;
using velk::runtime::ConversationMessage;
using velk::runtime::MessageRole;
using velk::runtime::Session;
using velk::runtime::TokenUsage;

// Source-like text with the characters a session really holds: line feeds,
// quotes, backslashes, tabs and some non-ASCII.
std::string sample_text(std::size_t bytes, unsigned seed) {
  std::string out;
  velk::bench::SourceLines lines(seed);
  while (out.size() < bytes) out += lines.next();
  return out;
}

Session large_session() {
  Session session;
  for (unsigned i = 0; i < 10'000; ++i) {
    ConversationMessage message;
    switch (i % 4) {
      case 0:
        message = ConversationMessage::user_text(sample_text(400, i));
        break;
      case 1:
        message.role = MessageRole::Assistant;
        message.blocks.emplace_back(ContentBlock::Text{sample_text(1200, i)});
        message.blocks.emplace_back(ContentBlock::ToolUse{
            "toolu_" + std::to_string(i), "read_file",
            "{\"path\":\"src/module_" + std::to_string(i) + ".rs\",\"limit\":200}"});
        message.usage = TokenUsage{1200 + i, 300, 0, 5000};
        break;
      case 2:
        message.role = MessageRole::Tool;
        message.blocks.emplace_back(ContentBlock::ToolResult{
            "toolu_" + std::to_string(i - 1), "read_file", sample_text(4000, i), false});
        break;
      default:
        message.role = MessageRole::Assistant;
        message.blocks.emplace_back(ContentBlock::Text{sample_text(2200, i)});
        message.usage = TokenUsage{900, 450 + i, 12, 0};
        break;
    }
    session.messages.push_back(std::move(message));
  }
  return session;
}

const Session& shared_session() {
  static const Session session = large_session();
  return session;
}

const std::string& shared_text() {
  static const std::string text =
      velk::runtime::render_json(velk::runtime::session_to_json(shared_session()));
  return text;
}

// Text to session: parse_json and session_from_json, as load_session does.
void BM_ParseSession(benchmark::State& state) {
  const std::string& text = shared_text();
  for (auto _ : state) {
    auto value = velk::runtime::parse_json(text);
    if (!value) std::abort();
    auto session = velk::runtime::session_from_json(*value);
    if (!session) std::abort();
    benchmark::DoNotOptimize(session->messages.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  state.counters["file_MB"] = static_cast<double>(text.size()) / 1e6;
}
BENCHMARK(BM_ParseSession)->Unit(benchmark::kMillisecond);

// Session to text as save_session writes it, into a fresh string each time
// (first-touch page faults of the 20 MB buffer included).
void BM_RenderSession(benchmark::State& state) {
  const Session& session = shared_session();
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string text = velk::runtime::render_session_json(session);
    bytes = text.size();
    benchmark::DoNotOptimize(text.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_RenderSession)->Unit(benchmark::kMillisecond);

// The same into a buffer kept across iterations: the writing itself.
void BM_RenderSessionReusedBuffer(benchmark::State& state) {
  const Session& session = shared_session();
  std::string text;
  for (auto _ : state) {
    text.clear();
    velk::runtime::render_session_json_to(text, session);
    benchmark::DoNotOptimize(text.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_RenderSessionReusedBuffer)->Unit(benchmark::kMillisecond);

// The same text through the general path: session_to_json, then render_json.
void BM_RenderSessionViaJsonValue(benchmark::State& state) {
  const Session& session = shared_session();
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string text = velk::runtime::render_json(velk::runtime::session_to_json(session));
    bytes = text.size();
    benchmark::DoNotOptimize(text.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_RenderSessionViaJsonValue)->Unit(benchmark::kMillisecond);

// The JSON layer alone, without the session mapping.
void BM_ParseJsonOnly(benchmark::State& state) {
  const std::string& text = shared_text();
  for (auto _ : state) {
    auto value = velk::runtime::parse_json(text);
    benchmark::DoNotOptimize(value);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ParseJsonOnly)->Unit(benchmark::kMillisecond);

// Into a buffer kept across iterations: the writing itself, without page faults.
void BM_RenderJsonOnly(benchmark::State& state) {
  const velk::runtime::JsonValue value = velk::runtime::session_to_json(shared_session());
  std::string text;
  for (auto _ : state) {
    text.clear();
    velk::runtime::render_json_to(text, value);
    benchmark::DoNotOptimize(text.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_RenderJsonOnly)->Unit(benchmark::kMillisecond);

// A session saved to a file and synced, as after every turn: the plain save
// that replaces whatever is there (arg 1 = 0) beside the save that first
// checks, under the folder's lock, that no other run changed the file since
// (arg 1 = 1). Arg 0: 0 for a one-turn session, 1 for the 20 MB one.
void BM_SaveSession(benchmark::State& state) {
  const Session small{1, {ConversationMessage::user_text("hello"),
                          ConversationMessage::user_text(sample_text(2000, 1))}};
  const Session& session = state.range(0) == 0 ? small : shared_session();
  const bool guarded = state.range(1) != 0;
  char dir_template[] = "/tmp/velk-session-bench-XXXXXX";
  const char* dir = ::mkdtemp(dir_template);
  if (dir == nullptr) std::abort();
  const std::filesystem::path path = std::filesystem::path(dir) / "session.json";
  std::optional<velk::platform::FileStamp> stamp;
  if (!velk::runtime::save_session(Session{}, path)) std::abort();
  stamp = velk::platform::file_stamp(path).value();
  for (auto _ : state) {
    if (guarded) {
      auto saved = velk::runtime::save_session_over(session, path, stamp);
      if (!saved || !*saved) std::abort();
      stamp = **saved;
    } else if (!velk::runtime::save_session(session, path)) {
      std::abort();
    }
  }
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_SaveSession)
    ->ArgsProduct({{0, 1}, {0, 1}})
    ->ArgNames({"large", "guarded"})
    ->Unit(benchmark::kMillisecond);

}  // namespace
