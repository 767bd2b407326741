/*
 * Tests for the OpenAI wire readers: full chat-completion replies, streamed chunks and error
 * envelopes. The tests check which members are required and which may be null or missing. They
 * also check that unknown members are skipped and that numbers and strings are typed strictly.
 * Failures are checked by substring against the error message, so the tests fix key phrases, not
 * whole texts.
 */
#include "api/providers/openai_wire.h"

#include <gtest/gtest.h>

namespace velk::api {
namespace {

TEST(OpenAiWire, ReadsAReplyAndSkipsMembersItDoesNotList) {
  // The reply carries many members the records do not list, such as object, created, logprobs,
  // refusal, total_tokens and nested details; all of them must be skipped without error.
  auto reply = parse_chat_completion_response(R"({
    "id": "chatcmpl-1", "object": "chat.completion", "created": 1, "model": "gpt-4o",
    "choices": [{"index": 0, "logprobs": null, "finish_reason": "tool_calls",
                 "message": {"role": "assistant", "content": null, "refusal": null,
                             "tool_calls": [{"id": "c1", "type": "function",
                                             "function": {"name": "bash", "arguments": "{\"a\":1}"}}]}}],
    "usage": {"prompt_tokens": 3, "completion_tokens": 5, "total_tokens": 8,
              "prompt_tokens_details": {"cached_tokens": 0}}
  }  )");
  ASSERT_TRUE(reply.has_value()) << reply.error().to_string();
  EXPECT_EQ(reply->id, "chatcmpl-1");
  ASSERT_EQ(reply->choices.size(), 1u);
  // A null content reads as absent, not as an empty string.
  EXPECT_FALSE(reply->choices[0].message.content.has_value());
  ASSERT_TRUE(reply->choices[0].message.tool_calls.has_value());
  EXPECT_EQ((*reply->choices[0].message.tool_calls)[0].function.arguments, "{\"a\":1}");
  // Usage keeps only prompt and completion token counts: 3 and 5 here.
  EXPECT_EQ(reply->usage, (OpenAiUsage{3, 5}));
}

// A null optional list, object or string reads the same as a missing one.
TEST(OpenAiWire, NullOptionalListsAndObjectsReadAsAbsent) {
  auto reply = parse_chat_completion_response(
      R"({"id":"x","model":"m","choices":[{"message":{"role":"assistant","content":"hi","tool_calls":null},)"
      R"("finish_reason":null}],"usage":null})");
  ASSERT_TRUE(reply.has_value()) << reply.error().to_string();
  EXPECT_FALSE(reply->choices[0].message.tool_calls.has_value());
  EXPECT_FALSE(reply->choices[0].finish_reason.has_value());
  EXPECT_FALSE(reply->usage.has_value());

  auto chunk = parse_chat_completion_chunk(
      R"({"id":"x","choices":[{"delta":{"content":null,"tool_calls":[{"index":1,"function":null}]}}],"usage":null})");
  ASSERT_TRUE(chunk.has_value()) << chunk.error().to_string();
  EXPECT_FALSE(chunk->usage.has_value());
  EXPECT_FALSE(chunk->model.has_value());
  const auto& call = (*(*chunk->choices)[0].delta.tool_calls)[0];
  EXPECT_EQ(call.index, 1u);
  EXPECT_FALSE(call.function.has_value());

  // Null choices give none, while an empty usage object gives zeros. A null token count, though,
  // is rejected below.
  auto empty = parse_chat_completion_chunk(R"({"id":"x","choices":null,"usage":{}})");
  ASSERT_TRUE(empty.has_value()) << empty.error().to_string();
  EXPECT_FALSE(empty->choices.has_value());
  EXPECT_EQ(empty->usage, (OpenAiUsage{0, 0}));

  auto null_tools = parse_chat_completion_chunk(R"({"id":"x","choices":[{"delta":{"tool_calls":null}}]})");
  ASSERT_TRUE(null_tools.has_value()) << null_tools.error().to_string();
  EXPECT_FALSE((*null_tools->choices)[0].delta.tool_calls.has_value());
}

TEST(OpenAiWire, RejectsWhatTheRecordsForbid) {
  struct Case {
    const char* text;
    const char* error;
  };
  // Chunks need an id, and each choice needs a delta. A tool-call index must be an integer from 0
  // to 4294967295, so -1, 1.0, 4294967296 and null all fail. Repeated keys and text after the
  // value also fail.
  const Case chunks[] = {
      {R"({"choices":[]})", "missing field `id`"},
      {R"({"id":"x","choices":[{}]})", "missing field `delta`"},
      {R"({"id":"x","choices":[{"delta":{"tool_calls":[{"index":-1}]}}]})", "expected u32"},
      {R"({"id":"x","choices":[{"delta":{"tool_calls":[{"index":1.0}]}}]})", "expected u32"},
      {R"({"id":"x","choices":[{"delta":{"tool_calls":[{"index":4294967296}]}}]})", "expected u32"},
      {R"({"id":"x","choices":[{"delta":{"tool_calls":[{"index":null}]}}]})", "expected u32"},
      {R"({"id":"x","id":"y"})", "duplicate field `id`"},
      {R"({"id":"x","usage":{"prompt_tokens":null}})", "expected u32"},
      {R"({"id":"x"} x)", "trailing characters"},
  };
  for (const auto& c : chunks) {
    SCOPED_TRACE(c.text);
    auto chunk = parse_chat_completion_chunk(c.text);
    ASSERT_FALSE(chunk.has_value());
    EXPECT_NE(chunk.error().message.find(c.error), std::string::npos) << chunk.error().to_string();
  }
  // A full reply, unlike a chunk, also needs model and choices. Tool-call arguments must be a JSON
  // string, not an object.
  const Case replies[] = {
      {R"({"id":"x","choices":[]})", "missing field `model`"},
      {R"({"id":"x","model":"m"})", "missing field `choices`"},
      {R"({"id":"x","model":"m","choices":[{"message":{"role":"assistant","tool_calls":[{"id":"c",)"
       R"("function":{"name":"f","arguments":{"a":1}}}]}}]})",
       "expected a string"},
  };
  for (const auto& c : replies) {
    SCOPED_TRACE(c.text);
    auto reply = parse_chat_completion_response(c.text);
    ASSERT_FALSE(reply.has_value());
    EXPECT_NE(reply.error().message.find(c.error), std::string::npos) << reply.error().to_string();
  }
  // An empty choices list is valid at this level.
  EXPECT_TRUE(parse_chat_completion_response(R"({"id":"x","model":"m","choices":[]})").has_value());
}

TEST(OpenAiWire, ErrorEnvelopeGivesWhatItHolds) {
  // Only the message is required; a missing type reads as absent, and an unknown code is skipped.
  auto only_message = parse_error_envelope(R"({"error":{"message":"bad key","code":"invalid_api_key"}})");
  ASSERT_TRUE(only_message.has_value());
  EXPECT_FALSE(only_message->type.has_value());
  EXPECT_EQ(only_message->message, "bad key");
  // A null error, a non-JSON body and a string-valued error all give no envelope.
  EXPECT_FALSE(parse_error_envelope(R"({"error":null})").has_value());
  EXPECT_FALSE(parse_error_envelope("<html>bad gateway</html>").has_value());
  EXPECT_FALSE(parse_error_envelope(R"({"error":"string"})").has_value());
}

}  // namespace
}  // namespace velk::api
