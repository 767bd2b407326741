// The OpenAI-compatible chunk stream: framing, chunk parsing and event
// building for a long streamed answer, cut into pieces of several sizes;
// and the request body of a long conversation.

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "api/providers/openai_stream.h"
#include "api/providers/openai_translate.h"

namespace {

using namespace velk;

// `count` text chunks of a realistic shape, then a tool call in 50
// argument fragments, a usage chunk and [DONE].
std::string make_body(int count) {
  std::string body;
  for (int i = 0; i < count; ++i) {
    body += R"(data: {"id":"chatcmpl-abc","object":"chat.completion.chunk","created":1700000000,)"
            R"("model":"gpt-4o","choices":[{"index":0,"delta":{"content":"word )" +
            std::to_string(i) + R"( "},"logprobs":null,"finish_reason":null}]})" + "\n\n";
  }
  body += R"(data: {"id":"chatcmpl-abc","choices":[{"delta":{"tool_calls":[{"index":0,"id":"call_1",)"
          R"("function":{"name":"bash","arguments":""}}]}}]})" "\n\n";
  for (int i = 0; i < 50; ++i) {
    body += R"(data: {"id":"chatcmpl-abc","choices":[{"delta":{"tool_calls":[{"index":0,)"
            R"("function":{"arguments":"xxxxxxxx"}}]}}]})" "\n\n";
  }
  body += R"(data: {"id":"chatcmpl-abc","choices":[],"usage":{"prompt_tokens":100,"completion_tokens":900}})" "\n\n";
  body += "data: [DONE]\n\n";
  return body;
}

void BM_ChunkStream(benchmark::State& state) {
  // The body is built once, outside the timed loop, so only framing, chunk parsing and event
  // building are measured.
  const std::string body = make_body(2000);
  // Piece sizes of 64, 1024 and 16384 bytes cut events mid-line, so the parser has to carry
  // partial lines from one push to the next.
  const auto piece = static_cast<std::size_t>(state.range(0));
  std::size_t events = 0;
  for (auto _ : state) {
    // A fresh parser and stream state for each iteration make every run start from an empty
    // buffer.
    api::OpenAiSseParser parser;
    api::OpenAiStreamState stream_state("gpt-4o");
    for (std::size_t at = 0; at < body.size(); at += piece) {
      auto chunks = parser.push(std::string_view(body).substr(at, piece));
      // Each chunk is moved into the stream state, and the count of events it yields is added up.
      for (auto& chunk : *chunks) events += stream_state.ingest_chunk(std::move(chunk))->size();
    }
    // finish() adds whatever events remain once the body is used up.
    events += stream_state.finish().size();
  }
  benchmark::DoNotOptimize(events);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_ChunkStream)->Arg(64)->Arg(1024)->Arg(16384)->Unit(benchmark::kMillisecond);

void BM_RequestBody(benchmark::State& state) {
  api::MessageRequest request;
  request.model = "gpt-4o";
  request.max_tokens = 8192;
  // A 20,000-byte system prompt is sent with every request.
  request.system = std::string(20000, 's');
  // Each round adds three messages: a user text, an assistant text with a bash tool use, and a
  // user tool result for the same call id. Arg 10 gives 30 messages and Arg 200 gives 600.
  for (int i = 0; i < state.range(0); ++i) {
    request.messages.push_back(api::InputMessage{
        "user", {api::InputContentBlock{api::InputContentBlock::Text{std::string(500, 'u')}}}});
    request.messages.push_back(api::InputMessage{
        "assistant",
        {api::InputContentBlock{api::InputContentBlock::Text{std::string(500, 'a')}},
         api::InputContentBlock{api::InputContentBlock::ToolUse{
             "call_" + std::to_string(i), "bash", api::json::Value{{"command", std::string(200, 'c')}}}}}});
    request.messages.push_back(api::InputMessage{
        "user", {api::InputContentBlock{api::InputContentBlock::ToolResult{
                    "call_" + std::to_string(i),
                    {api::ToolResultContentBlock{api::ToolResultContentBlock::Text{std::string(2000, 'r')}}},
                    false}}}});
  }
  // The body size from the last iteration is reported as the size for every iteration.
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto body = api::chat_completion_request_body(request);
    bytes = body.size();
    benchmark::DoNotOptimize(body);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_RequestBody)->Arg(10)->Arg(200)->Unit(benchmark::kMillisecond);

}  // namespace
