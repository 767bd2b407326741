// The streaming client against the model-service double, through the real
// Anthropic client and the conversation runtime.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <sstream>

#include "api/providers/anthropic_provider.h"
#include "platform/tests/support/model_double.h"
#include "runtime/conversation.h"
#include "velk-cli/api_client.h"

namespace velk::cli {
namespace {

using testing::ModelDouble;
using testing::ScriptedReply;
using testing::sse_frame;

// The usage object is spliced into the JSON as raw text, so each caller chooses which counters the
// message_start carries.
std::string message_start(std::string_view usage) {
  return sse_frame("message_start",
                   R"({"type":"message_start","message":{"id":"msg_1","type":"message","role":"assistant",)"
                   R"("content":[],"model":"claude-sonnet-4-6","stop_reason":null,"stop_sequence":null,"usage":)" +
                       std::string(usage) + "}}");
}

// One whole tool-call reply. It holds a text block "Looking.", then a tool_use block whose input
// comes in two partial_json pieces that split the key. Joined, they give {"path": "notes.txt"}
// with its space kept.
std::string tool_call_stream() {
  std::string out =
      message_start(R"({"input_tokens":472,"cache_creation_input_tokens":11,"cache_read_input_tokens":2048,)"
                    R"("output_tokens":1})");
  out += sse_frame("content_block_start",
                   R"({"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})");
  out += sse_frame("content_block_delta",
                   R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"Looking."}})");
  out += sse_frame("content_block_stop", R"({"type":"content_block_stop","index":0})");
  out += sse_frame("content_block_start",
                   R"({"type":"content_block_start","index":1,"content_block":{"type":"tool_use","id":"toolu_1",)"
                   R"("name":"read_file","input":{}}})");
  out += sse_frame("content_block_delta",
                   R"({"type":"content_block_delta","index":1,"delta":{"type":"input_json_delta","partial_json":"{\"pa"}})");
  out += sse_frame("content_block_delta",
                   R"({"type":"content_block_delta","index":1,"delta":{"type":"input_json_delta",)"
                   R"("partial_json":"th\": \"notes.txt\"}"}})");
  out += sse_frame("content_block_stop", R"({"type":"content_block_stop","index":1})");
  // The documented shape: only the output count.
  out += sse_frame("message_delta",
                   R"({"type":"message_delta","delta":{"stop_reason":"tool_use","stop_sequence":null},)"
                   R"("usage":{"output_tokens":30}})");
  out += sse_frame("message_stop", R"({"type":"message_stop"})");
  return out;
}

// Records each call as a (name, input) pair and always answers "line one". That text must come
// back in the second request as the tool_result.
class RecordingExecutor final : public runtime::ToolExecutor {
 public:
  std::vector<std::pair<std::string, std::string>> calls;
  std::expected<std::string, runtime::ToolError> execute(std::string_view name, std::string_view input) override {
    calls.emplace_back(name, input);
    return "line one";
  }
};

struct Harness {
  ModelDouble server;
  std::ostringstream out;
  // A borrowed pointer. The runtime owns the executor through its unique_ptr, so the pointer is
  // valid only while the last runtime made by runtime() lives.
  RecordingExecutor* executor = nullptr;

  runtime::ConversationRuntime runtime() {
    auto client = api::AnthropicClient(api::AuthSource{api::AuthSource::ApiKey{"sk-test"}})
                      .with_base_url(server.base_url())
                      .with_sleeper([](std::chrono::nanoseconds) {});
    CliApiClientOptions options;
    options.out = &out;
    // Off the terminal, so `out` holds only the rendered text and no cursor escapes.
    options.on_terminal = false;
    auto api_client = std::make_unique<CliApiClient>(make_model_service(std::move(client)), "claude-sonnet-4-6",
                                                     std::nullopt, tools::ToolRegistry{}, options);
    auto tool_executor = std::make_unique<RecordingExecutor>();
    executor = tool_executor.get();
    return runtime::new_conversation_runtime(runtime::Session{}, std::move(api_client), std::move(tool_executor),
                                             runtime::PermissionPolicy(runtime::PermissionMode::DangerFullAccess),
                                             {"system"}, runtime::HookRunner{});
  }
};

TEST(CliApiClientWithDouble, ToolTurnWithSplitInputAndDocumentedUsage) {
  Harness h;
  // The replies are served in the order they are pushed: first the tool call, then the answer the
  // model gives after the tool result.
  h.server.push(ScriptedReply::sse(tool_call_stream()).cut_every(7));
  h.server.push(ScriptedReply::sse(testing::text_stream({"Done", "."}, "claude-sonnet-4-6")));
  auto runtime = h.runtime();
  auto result = runtime.run_turn("read notes", nullptr);
  ASSERT_TRUE(result) << result.error().message;

  ASSERT_EQ(h.executor->calls.size(), 1u);
  // The executor gets the joined pieces verbatim, spacing included, not re-encoded JSON.
  EXPECT_EQ(h.executor->calls[0], (std::pair<std::string, std::string>{"read_file", R"({"path": "notes.txt"})"}));
  // Input and cache counters from message_start, output from message_delta;
  // the second reply says {10, 2} itself.
  EXPECT_EQ(result->assistant_messages[0].usage, (runtime::TokenUsage{472, 30, 11, 2048}));
  // The turn total sums both replies: input 472 + 10 = 482 and output 30 + 2 = 32. The cache
  // counters 11 and 2048 come from the first reply only.
  EXPECT_EQ(result->usage, (runtime::TokenUsage{482, 32, 11, 2048}));
  // Two iterations: the round that ends in the tool call, and the round that answers after its
  // result.
  EXPECT_EQ(result->iterations, 2u);

  const auto requests = h.server.requests();
  ASSERT_EQ(requests.size(), 2u);
  auto second = nlohmann::json::parse(requests[1].body);
  EXPECT_EQ(second["stream"], true);
  EXPECT_EQ(second["system"], "system");
  // messages[0] is the user's "read notes" and messages[1] the assistant reply, where the text
  // sits at [0] and the tool_use at [1]. Its input is sent as a parsed JSON object, not as the raw
  // streamed string.
  EXPECT_EQ(second["messages"][1]["content"][1],
            nlohmann::json::parse(R"({"type":"tool_use","id":"toolu_1","name":"read_file","input":{"path":"notes.txt"}})"));
  // The tool result goes back as a new message at [2], keyed by the tool_use id.
  EXPECT_EQ(second["messages"][2]["content"][0],
            nlohmann::json::parse(R"({"type":"tool_result","tool_use_id":"toolu_1",)"
                                  R"("content":[{"type":"text","text":"line one"}]})"));
  EXPECT_NE(h.out.str().find("Looking."), std::string::npos);
  EXPECT_NE(h.out.str().find("Done."), std::string::npos);
}

// The first reply has message_start and message_delta but no content block. That makes the client
// send one more request, this time without streaming.
TEST(CliApiClientWithDouble, EmptyStreamFallsBackToOneCompleteRequest) {
  Harness h;
  h.server.push(ScriptedReply::sse(message_start(R"({"input_tokens":5,"output_tokens":1})") +
                                   sse_frame("message_delta", R"({"type":"message_delta","delta":{},"usage":{"output_tokens":0}})")));
  h.server.push(ScriptedReply::json(
      R"({"id":"msg_2","type":"message","role":"assistant","model":"claude-sonnet-4-6",)"
      R"("content":[{"type":"text","text":"Whole answer"}],"stop_reason":"end_turn",)"
      R"("usage":{"input_tokens":5,"output_tokens":3,"cache_creation_input_tokens":1,"cache_read_input_tokens":2}})"));
  auto runtime = h.runtime();
  auto result = runtime.run_turn("hi", nullptr);
  ASSERT_TRUE(result) << result.error().message;
  // Only the complete reply's counters count. The usage from the streamed message_start is not
  // added to them.
  EXPECT_EQ(result->usage, (runtime::TokenUsage{5, 3, 1, 2}));
  const auto requests = h.server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(nlohmann::json::parse(requests[0].body)["stream"], true);
  // The fallback request drops the "stream" field entirely rather than sending false.
  EXPECT_FALSE(nlohmann::json::parse(requests[1].body).contains("stream"));
  EXPECT_NE(h.out.str().find("Whole answer"), std::string::npos);
}

TEST(CliApiClientWithDouble, AnErrorStatusEndsTheTurn) {
  Harness h;
  h.server.push(ScriptedReply::error_envelope(400, "invalid_request_error", "max_tokens too large"));
  auto runtime = h.runtime();
  auto result = runtime.run_turn("hi", nullptr);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, "api returned 400 Bad Request (invalid_request_error): max_tokens too large");
  // An error status ends the turn after the one request: no retry and no fallback request follow
  // it.
  EXPECT_EQ(h.server.request_count(), 1u);
}

}  // namespace
}  // namespace velk::cli
