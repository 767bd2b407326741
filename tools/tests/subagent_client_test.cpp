// The sub-agent's model client and tool executor, against the model double
// on 127.0.0.1 where a model is involved.

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "api/client.h"
#include "platform/tests/support/model_double.h"
#include "platform/tests/support/scoped_env.h"
#include "platform/tests/support/tool_stream.h"
#include "platform/tests/temp_dir.h"
#include "tools/subagent_client.h"
#include "tools/tests/subagent_script.h"

namespace velk::tools {
namespace {

using nlohmann::json;
using runtime::AssistantEvent;
using runtime::TokenUsage;
using velk::testing::ModelDouble;
using velk::testing::ScriptedReply;
using velk::testing::content_block_delta;
using velk::testing::content_block_start;
using velk::testing::content_block_stop;
using velk::testing::sse_frame;
using velk::testing::text_stream;
using Events = std::vector<AssistantEvent>;

// Opens each hand-built stream. Its usage of one input token does not reach the events, which take
// their counts from the message_delta frame.
std::string start_frame() {
  return sse_frame(
      "message_start",
      R"({"type":"message_start","message":{"id":"m","type":"message","role":"assistant","model":"claude-sonnet-4-6","content":[],"stop_reason":null,"stop_sequence":null,"usage":{"input_tokens":1,"output_tokens":0}}})");
}

// A read_file tool_use block in the shape a content_block_start carries, with the given id and
// input.
json tool_block(const std::string& id, const json& input) {
  return json{{"type", "tool_use"}, {"id", id}, {"name", "read_file"}, {"input", input}};
}

class SubagentClient : public ::testing::Test {
 protected:
  // Hands env_, the double and a config path inside config_ to point_at_double before any client
  // is built.
  SubagentClient() { test::point_at_double(env_, server_, (config_.path() / "config").string()); }

  // Builds a fresh client from the model name on every call, so each request goes through its own
  // client.
  api::ProviderClient provider() {
    auto client = api::provider_client_from_model("claude-sonnet-4-6");
    EXPECT_TRUE(client.has_value());
    return std::move(*client);
  }

  // A sub-agent client allowed only read_file builds this request from one system part and one
  // user message.
  api::MessageRequest request() {
    SubagentApiClient client("claude-sonnet-4-6", provider(), AllowedToolSet{"read_file"});
    runtime::TurnRequest turn{{"system"}, {runtime::ConversationMessage::user_text("hi")}};
    return client.build_request(turn);
  }

  // Builds a new client and request on every call, so a test can call this several times against
  // the queued replies.
  std::expected<Events, runtime::RuntimeError> respond() { return stream_subagent_response(provider(), request()); }

  // Body of the i-th request the double received, parsed; at throws if fewer requests arrived.
  json body(std::size_t i) const { return json::parse(server_.requests().at(i).body); }

  platform::TempDir config_;
  testing::ScopedEnv env_;
  ModelDouble server_;
};

// An SSE reply with no frames leads to a second, non-streaming request. The JSON reply's blocks
// become events in order: text and tool use are kept, the thinking block is left out, and usage
// and a message stop are added at the end.
TEST_F(SubagentClient, AnEmptyStreamIsAskedOnceMoreWithoutStreaming) {
  server_.push(ScriptedReply::sse(""));
  server_.push(ScriptedReply::json(
      R"({"id":"m","type":"message","role":"assistant","model":"claude-sonnet-4-6","content":[{"type":"text","text":"a"},{"type":"tool_use","id":"t1","name":"read_file","input":{}},{"type":"thinking","thinking":"hm","signature":"s"},{"type":"text","text":"b"}],"stop_reason":"tool_use","stop_sequence":null,"usage":{"input_tokens":1,"output_tokens":2,"cache_creation_input_tokens":3,"cache_read_input_tokens":4}})"));
  auto events = respond();
  ASSERT_TRUE(events.has_value()) << events.error().message;
  EXPECT_EQ(*events, (Events{AssistantEvent::TextDelta{"a"}, AssistantEvent::ToolUse{"t1", "read_file", "{}"},
                             AssistantEvent::TextDelta{"b"}, AssistantEvent::Usage{TokenUsage{1, 2, 3, 4}},
                             AssistantEvent::MessageStop{}}));
  // The retry body equals the first one with its stream field removed, so nothing else in the
  // request changes.
  ASSERT_EQ(server_.request_count(), 2u);
  json streamed = body(0);
  EXPECT_EQ(streamed["stream"], true);
  streamed.erase("stream");
  EXPECT_EQ(body(1), streamed);
}

// Tool calls are emitted only for blocks that reach their stop, in index order. Empty text deltas
// and thinking deltas produce no events.
TEST_F(SubagentClient, StreamsAreFoldedIntoEvents) {
  std::string stream = start_frame();
  stream += content_block_start(0, json{{"type", "text"}, {"text", ""}});
  stream += content_block_delta(0, json{{"type", "text_delta"}, {"text", "Hel"}});
  // An empty text delta adds no event.
  stream += content_block_delta(0, json{{"type", "text_delta"}, {"text", ""}});
  // Thinking is not surfaced as text.
  stream += content_block_delta(0, json{{"type", "thinking_delta"}, {"thinking", "hidden"}});
  stream += content_block_delta(0, json{{"type", "text_delta"}, {"text", "lo"}});
  stream += content_block_stop(0);
  // Fragments build the input of a call announced with an empty object.
  stream += content_block_start(1, tool_block("t1", json::object()));
  // Split mid-key; joined, the two fragments give {"path":"x"}, the input reported for t1.
  stream += content_block_delta(1, json{{"type", "input_json_delta"}, {"partial_json", R"({"pa)"}});
  stream += content_block_delta(1, json{{"type", "input_json_delta"}, {"partial_json", R"(th":"x"})"}});
  stream += content_block_stop(1);
  // A call announced with its input keeps it; the later start at one index wins.
  stream += content_block_start(2, tool_block("lost", json::object()));
  stream += content_block_start(2, tool_block("t2", json{{"path", "y"}}));
  stream += content_block_stop(2);
  // A call without arguments gets the empty object.
  stream += content_block_start(3, tool_block("t3", json::object()));
  stream += content_block_stop(3);
  // Never stopped: dropped. Stray fragments and stops change nothing.
  stream += content_block_start(4, tool_block("t4", json::object()));
  // Index 9 was never started, so this fragment and the stop below are ignored.
  stream += content_block_delta(9, json{{"type", "input_json_delta"}, {"partial_json", "junk"}});
  stream += content_block_stop(9);
  // Carries usage and a stop_reason; no message_stop frame follows.
  stream += sse_frame(
      "message_delta",
      R"({"type":"message_delta","delta":{"stop_reason":"tool_use","stop_sequence":null},"usage":{"input_tokens":10,"output_tokens":20,"cache_creation_input_tokens":5,"cache_read_input_tokens":7}})");
  server_.push(ScriptedReply::sse(stream));

  auto events = respond();
  ASSERT_TRUE(events.has_value()) << events.error().message;
  EXPECT_EQ(*events,
            (Events{AssistantEvent::TextDelta{"Hel"}, AssistantEvent::TextDelta{"lo"},
                    AssistantEvent::ToolUse{"t1", "read_file", R"({"path":"x"})"},
                    AssistantEvent::ToolUse{"t2", "read_file", R"({"path":"y"})"},
                    AssistantEvent::ToolUse{"t3", "read_file", "{}"},
                    AssistantEvent::Usage{TokenUsage{10, 20, 0, 0}}, AssistantEvent::MessageStop{}}));
  // The missing message stop is supplied; nothing is asked again.
  EXPECT_EQ(server_.request_count(), 1u);
}

TEST_F(SubagentClient, StreamsWithoutContentOrStop) {
  // Only usage: asked again, and the stream's usage goes with it.
  server_.push(ScriptedReply::sse(
      start_frame() +
      sse_frame("message_delta",
                R"({"type":"message_delta","delta":{"stop_reason":null,"stop_sequence":null},"usage":{"output_tokens":3}})")));
  server_.push(ScriptedReply::json(
      R"({"id":"m","type":"message","role":"assistant","model":"x","content":[{"type":"text","text":"late"}],"stop_reason":"end_turn","stop_sequence":null,"usage":{"input_tokens":4,"output_tokens":5}})"));
  auto events = respond();
  ASSERT_TRUE(events.has_value()) << events.error().message;
  // The non-streaming reply's counts, 4 and 5, replace the stream's 3 output tokens.
  EXPECT_EQ(*events, (Events{AssistantEvent::TextDelta{"late"}, AssistantEvent::Usage{TokenUsage{4, 5, 0, 0}},
                             AssistantEvent::MessageStop{}}));
  EXPECT_EQ(server_.request_count(), 2u);

  // Only a message stop: that alone, nothing asked again.
  server_.push(ScriptedReply::sse(sse_frame("message_stop", R"({"type":"message_stop"})")));
  events = respond();
  ASSERT_TRUE(events.has_value()) << events.error().message;
  EXPECT_EQ(*events, Events{AssistantEvent::MessageStop{}});
  // The count runs on from the earlier pair: the stop-only stream adds one request to the two.
  EXPECT_EQ(server_.request_count(), 3u);
}

TEST_F(SubagentClient, FailuresEndTheResponseWithTheirText) {
  // A 400 error envelope ends the response with an error whose message includes the server's text.
  server_.push(ScriptedReply::error_envelope(400, "invalid_request_error", "bad request body"));
  auto refused = respond();
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().message.find("bad request body"), std::string::npos) << refused.error().message;

  // Text that came before a broken body is lost with it.
  const std::string stream = text_stream({"partial answer", "more"});
  // The cut point is the offset of more in the scripted stream, after the first chunk has been
  // sent.
  server_.push(ScriptedReply::sse(stream).drop_after(stream.find("more")));
  auto broken = respond();
  ASSERT_FALSE(broken.has_value());
  // Only a non-empty message is required; its wording is not fixed here.
  EXPECT_FALSE(broken.error().message.empty());
}

TEST_F(SubagentClient, RequestsCarryTheHistoryAndOnlyTheAllowedBuiltins) {
  runtime::ConversationMessage assistant;
  assistant.role = runtime::MessageRole::Assistant;
  assistant.blocks = {runtime::ContentBlock{runtime::ContentBlock::Text{"let me look"}},
                      runtime::ContentBlock{runtime::ContentBlock::ToolUse{"t1", "read_file", "not json"}}};
  runtime::ConversationMessage result;
  result.role = runtime::MessageRole::Tool;
  // A Tool-role message is sent with role user: its text goes in a text block and its error flag
  // becomes is_error.
  result.blocks = {runtime::ContentBlock{runtime::ContentBlock::ToolResult{"t1", "read_file", "oops", true}}};
  runtime::ConversationMessage empty;
  // A user message with no blocks is left out, so four history messages give three.
  empty.role = runtime::MessageRole::User;
  const runtime::TurnRequest turn{{"first", "second"},
                                  {runtime::ConversationMessage::user_text("go"), assistant, result, empty}};

  SubagentApiClient client("opus", provider(), AllowedToolSet{"read_file", "bash", "lint"});
  const json sent = json::parse(api::message_request_to_json(client.build_request(turn)));
  EXPECT_EQ(sent["model"], "opus");
  // Differs from the 8192 sent for the sonnet client below, so max_tokens depends on the model
  // name.
  EXPECT_EQ(sent["max_tokens"], 32000);
  // System parts are joined with a blank line between them.
  EXPECT_EQ(sent["system"], "first\n\nsecond");
  EXPECT_EQ(sent["stream"], true);
  EXPECT_EQ(sent["tool_choice"], json({{"type", "auto"}}));
  ASSERT_EQ(sent["tools"].size(), 2u);  // catalogue order; "lint" is no built-in
  EXPECT_EQ(sent["tools"][0]["name"], "bash");
  EXPECT_EQ(sent["tools"][1]["name"], "read_file");
  EXPECT_EQ(sent["messages"],
            json::parse(R"([
              {"role":"user","content":[{"type":"text","text":"go"}]},
              {"role":"assistant","content":[{"type":"text","text":"let me look"},
                {"type":"tool_use","id":"t1","name":"read_file","input":{"raw":"not json"}}]},
              {"role":"user","content":[{"type":"tool_result","tool_use_id":"t1",
                "content":[{"type":"text","text":"oops"}],"is_error":true}]}
            ])"));

  // No parts: no system; one empty part: an empty one. No tools: neither
  // definitions nor a choice.
  SubagentApiClient bare("claude-sonnet-4-6", provider(), AllowedToolSet{});
  json none = json::parse(api::message_request_to_json(bare.build_request({{}, {}})));
  EXPECT_FALSE(none.contains("system"));
  EXPECT_FALSE(none.contains("tools"));
  EXPECT_FALSE(none.contains("tool_choice"));
  EXPECT_EQ(none["max_tokens"], 8192);
  none = json::parse(api::message_request_to_json(bare.build_request({{""}, {}})));
  EXPECT_EQ(none["system"], "");

  // A set of names that are no built-ins still asks for a tool choice.
  SubagentApiClient unknown("claude-sonnet-4-6", provider(), AllowedToolSet{"lint"});
  const json odd = json::parse(api::message_request_to_json(unknown.build_request({{}, {}})));
  EXPECT_FALSE(odd.contains("tools"));
  // tool_choice follows whether the allowed set is non-empty, while tools follows whether any name
  // in the set is a built-in.
  EXPECT_EQ(odd["tool_choice"], json({{"type", "auto"}}));
}

TEST(SubagentToolExecutor, AdmitsOnlyItsToolsAndRunsThemThroughTheDispatcher) {
  platform::TempDir dir;
  const std::string file = (dir.path() / "notes.txt").string();
  std::ofstream(file) << "alpha\n";
  // lint is allowed but is no built-in, so it passes the set check and fails at dispatch.
  SubagentToolExecutor executor(AllowedToolSet{"read_file", "lint"});

  // The name check comes before the input is parsed, so bash with broken input is refused as not
  // enabled. The match is case-sensitive, so Read_file is refused too.
  struct Case {
    std::string name;
    std::string input;
    std::string error_start;  // empty: succeeds
  } cases[] = {
      {"bash", R"({"command":"true"})", "tool `bash` is not enabled for this sub-agent"},
      {"Read_file", json{{"path", file}}.dump(), "tool `Read_file` is not enabled for this sub-agent"},
      {"bash", "{not json", "tool `bash` is not enabled for this sub-agent"},
      {"read_file", "", "invalid tool input JSON: "},
      {"read_file", "{\"path\":", "invalid tool input JSON: "},
      {"lint", "{}", "unsupported tool: lint"},
      {"read_file", json{{"path", file}}.dump(), ""},
  };
  for (const Case& c : cases) {
    auto result = executor.execute(c.name, c.input);
    if (c.error_start.empty()) {
      ASSERT_TRUE(result.has_value()) << result.error().message;
      // The result includes the file's contents.
      EXPECT_NE(result->find("alpha"), std::string::npos);
    } else {
      ASSERT_FALSE(result.has_value()) << c.name << " " << c.input;
      EXPECT_TRUE(result.error().message.starts_with(c.error_start)) << result.error().message;
      // Messages ending in a colon must carry the parser's detail after it.
      if (c.error_start.ends_with(": ")) {
        EXPECT_GT(result.error().message.size(), c.error_start.size());
      }
    }
  }
}

}  // namespace
}  // namespace velk::tools
