/*
 * Tests for converting a `MessageRequest` into a chat-completion request and a parsed
 * chat-completion reply back into a `MessageResponse`. Requests come out two ways:
 * `chat_completion_request_body` writes the text directly, and `build_chat_completion_request`
 * builds a `json::Value`. The tests check that the two agree, down to the byte. Replies go through
 * `parse_chat_completion_response`, and the result feeds `translate_chat_completion` together with
 * the model that was asked for. The tests pin how messages are merged or split, how tool choices
 * are written, how finish reasons map, and what happens on empty fields.
 */
#include "api/providers/openai_translate.h"

#include <gtest/gtest.h>

namespace velk::api {
namespace {

// Short builders that wrap a string or a tool call in the variant block type, so the message
// tables below stay readable.
InputContentBlock text(std::string t) { return InputContentBlock{InputContentBlock::Text{std::move(t)}}; }
InputContentBlock tool_use(std::string id, std::string name, json::Value input) {
  return InputContentBlock{InputContentBlock::ToolUse{std::move(id), std::move(name), std::move(input)}};
}

// Smallest valid request: one user text, model "gpt-4o" and 64 max tokens, which later tests
// change one field at a time.
MessageRequest user_says(std::string words) {
  MessageRequest request;
  request.model = "gpt-4o";
  request.max_tokens = 64;
  request.messages.push_back(InputMessage{"user", {text(std::move(words))}});
  return request;
}

// The expected keys are in sorted order at every level: max_tokens, messages, model, stream,
// tool_choice, tools. `stream` is written as false even though the test never sets it.
TEST(OpenAiTranslate, WholeConversationIsWrittenInKeyOrderByteForByte) {
  MessageRequest request;
  request.model = "gpt-4o";
  request.max_tokens = 1024;
  request.system = "be brief";
  request.messages = {
      InputMessage{"user", {text("hi")}},
      InputMessage{"assistant", {text("a"), text("b"), tool_use("c1", "bash", json::Value{{"command", "ls"}})}},
      InputMessage{"user",
                   {InputContentBlock{InputContentBlock::ToolResult{
                        "c1",
                        {ToolResultContentBlock{ToolResultContentBlock::Text{"x"}},
                         ToolResultContentBlock{ToolResultContentBlock::Json{json::Value{{"k", 1}}}}},
                        true}},
                    text("next")}},
      InputMessage{"assistant", {text("done")}},
      // A tool result in an assistant turn gives nothing at all.
      InputMessage{"assistant", {InputContentBlock{InputContentBlock::ToolResult{"c9", {}, false}}}},
      InputMessage{"user", {InputContentBlock{InputContentBlock::ToolResult{"c2", {}, false}}}},
  };
  request.tools = std::vector<ToolDefinition>{
      ToolDefinition{"bash", "run", json::Value{{"type", "object"}}},
      ToolDefinition{"x", std::nullopt, json::Value::object()},
  };
  request.tool_choice = ToolChoice{ToolChoice::Any{}};

  // In this trace the system text becomes a leading system message. The assistant texts "a" and
  // "b" are joined into "ab" beside the tool call, whose input becomes a JSON string. The tool
  // result's text and JSON parts are joined with "\n" into one tool message that keeps is_error.
  // The user text after it follows as its own user message. A tool result with no parts gives
  // empty content.
  EXPECT_EQ(chat_completion_request_body(request),
            R"({"max_tokens":1024,"messages":[)"
            R"({"content":"be brief","role":"system"},)"
            R"({"content":"hi","role":"user"},)"
            R"({"content":"ab","role":"assistant","tool_calls":[{"function":{"arguments":"{\"command\":\"ls\"}",)"
            R"("name":"bash"},"id":"c1","type":"function"}]},)"
            R"({"content":"x\n{\"k\":1}","is_error":true,"role":"tool","tool_call_id":"c1"},)"
            R"({"content":"next","role":"user"},)"
            R"({"content":"done","role":"assistant"},)"
            R"({"content":"","is_error":false,"role":"tool","tool_call_id":"c2"}],)"
            R"("model":"gpt-4o","stream":false,"tool_choice":"required","tools":[)"
            R"({"function":{"description":"run","name":"bash","parameters":{"type":"object"}},"type":"function"},)"
            R"({"function":{"description":null,"name":"x","parameters":{}},"type":"function"}]})");
}

// An empty system string and an empty tools vector are left out just like absent ones, so both
// bodies equal `plain`. `stream` appears once it is set.
TEST(OpenAiTranslate, EmptyListsAndSystemAreLeftOut) {
  MessageRequest request = user_says("hi");
  request.system = "";
  request.stream = true;
  const std::string plain = R"({"max_tokens":64,"messages":[{"content":"hi","role":"user"}],)"
                            R"("model":"gpt-4o","stream":true})";
  EXPECT_EQ(chat_completion_request_body(request), plain);
  request.tools = std::vector<ToolDefinition>{};
  EXPECT_EQ(chat_completion_request_body(request), plain);

  // Only tool uses: content null, the calls present.
  request.messages.push_back(InputMessage{"assistant", {tool_use("c1", "f", json::Value::object())}});
  // Index 1 is the new assistant turn; with no text its content is written as null, not as an
  // empty string.
  EXPECT_EQ(build_chat_completion_request(request)["messages"][1].dump(),
            R"({"content":null,"role":"assistant","tool_calls":[{"function":{"arguments":"{}","name":"f"},)"
            R"("id":"c1","type":"function"}]})");
  // A user message with two texts becomes two user messages.
  MessageRequest two = user_says("a");
  two.messages[0].content.push_back(text("b"));
  EXPECT_EQ(build_chat_completion_request(two)["messages"].dump(),
            R"([{"content":"a","role":"user"},{"content":"b","role":"user"}])");
}

// The body is written directly; it must stay the compact text of the value.
TEST(OpenAiTranslate, BodyIsTheCompactTextOfTheValue) {
  auto result = [](std::vector<ToolResultContentBlock> content, bool is_error) {
    return InputContentBlock{InputContentBlock::ToolResult{"t\"1", std::move(content), is_error}};
  };
  auto result_text = [](std::string t) { return ToolResultContentBlock{ToolResultContentBlock::Text{std::move(t)}}; };
  MessageRequest request;
  // The inputs are chosen to stress the direct writer. They include invalid UTF-8, control
  // characters, quotes inside ids and names, the largest 32-bit token count, empty and
  // unknown-role messages, and non-object tool inputs.
  request.model = "m\xff";
  request.max_tokens = 4294967295u;
  request.system = "sys\n\x01";
  request.messages = {
      InputMessage{"assistant", {}},
      InputMessage{"assistant", {text(""), text("")}},
      InputMessage{"user", {text("bad \xe2\x82 utf8"), text("")}},
      InputMessage{"assistant", {text(""), text("only\t"), text("")}},
      InputMessage{"assistant", {text("\xe2"), text("\x82\xac"), tool_use("i", "n", json::Value::array({1, -2, 0.5}))}},
      InputMessage{"assistant", {tool_use("a", "b", nullptr), text(""), tool_use("c", "d", "s")}},
      InputMessage{"user", {result({}, true), result({result_text("one\xc3")}, false)}},
      InputMessage{"user", {result({result_text("\xc3"), result_text("\xa9"),
                                    ToolResultContentBlock{ToolResultContentBlock::Json{json::Value{{"z", 1}, {"a", "\x7f"}}}}},
                                   false)}},
      InputMessage{"other", {tool_use("x", "y", 1), text("z")}},
  };
  request.stream = true;
  request.tool_choice = ToolChoice{ToolChoice::Tool{"n\"ame"}};
  request.tools = std::vector<ToolDefinition>{ToolDefinition{"t", "d\x80", json::Value{{"b", {1}}, {"a", nullptr}}}};
  // The writer's text must match the compact text of the built value, whatever the odd inputs.
  EXPECT_EQ(chat_completion_request_body(request), json::to_compact_text(build_chat_completion_request(request)));

  request.system.reset();
  request.tools.reset();
  request.tool_choice.reset();
  // Only the first two messages remain: one assistant turn with no blocks and one with two empty
  // texts. Both give nothing, so "messages" comes out as [].
  request.messages.erase(request.messages.begin() + 2, request.messages.end());
  EXPECT_EQ(chat_completion_request_body(request), json::to_compact_text(build_chat_completion_request(request)));
  // 4294967295 is written exactly, and the stray byte in the model is replaced by the three bytes
  // shown.
  EXPECT_EQ(chat_completion_request_body(request),
            "{\"max_tokens\":4294967295,\"messages\":[],\"model\":\"m\xef\xbf\xbd\",\"stream\":true}");
}

// Each case sets one tool choice on an otherwise plain request. A null `written` means the key
// must be absent, not null.
TEST(OpenAiTranslate, ToolChoiceForms) {
  struct Case {
    std::optional<ToolChoice> choice;
    const char* written;  // nullptr: no key
  };
  const Case cases[] = {
      {std::nullopt, nullptr},
      {ToolChoice{ToolChoice::Auto{}}, R"("auto")"},
      {ToolChoice{ToolChoice::Any{}}, R"("required")"},
      {ToolChoice{ToolChoice::Tool{"bash"}}, R"({"function":{"name":"bash"},"type":"function"})"},
  };
  for (const auto& c : cases) {
    MessageRequest request = user_says("hi");
    request.tool_choice = c.choice;
    const auto body = build_chat_completion_request(request);
    if (c.written == nullptr) {
      EXPECT_FALSE(body.contains("tool_choice"));
    } else {
      EXPECT_EQ(body["tool_choice"].dump(), c.written);
    }
  }
}

// Wraps one or more choice objects in a reply with id "r1" and model "gpt-4o". `extra` is spliced
// in after the choices array, which is how a usage member is added.
ChatCompletionResponse reply_with(std::string message_json, std::string extra = "") {
  auto reply = parse_chat_completion_response(R"({"id":"r1","model":"gpt-4o","choices":[)" + message_json + "]" +
                                              extra + "}");
  EXPECT_TRUE(reply.has_value()) << reply.error().to_string();
  return std::move(*reply);
}

// Only the first choice is used: the second choice's "second" text never appears, so the five
// blocks are one text and four tool uses. The model "asked" is ignored because the reply names its
// own model.
TEST(OpenAiTranslate, ReplyBecomesAMessageResponse) {
  auto response = translate_chat_completion(
      reply_with(R"({"message":{"role":"assistant","content":"hi","tool_calls":[)"
                 R"({"id":"a","function":{"name":"f","arguments":" {\"x\":1} "}},)"
                 R"({"id":"b","function":{"name":"g","arguments":""}},)"
                 R"({"id":"c","function":{"name":"h","arguments":"{oops"}},)"
                 R"({"id":"d","function":{"name":"i","arguments":"42"}}]},"finish_reason":"tool_calls"},)"
                 R"({"message":{"role":"assistant","content":"second"}})",
                 R"(,"usage":{"prompt_tokens":7,"completion_tokens":9})"),
      "asked");
  ASSERT_TRUE(response.has_value()) << response.error().message();
  EXPECT_EQ(response->id, "r1");
  EXPECT_EQ(response->type, "message");
  EXPECT_EQ(response->role, "assistant");
  EXPECT_EQ(response->model, "gpt-4o");
  // finish_reason "tool_calls" maps to stop_reason "tool_use".
  EXPECT_EQ(response->stop_reason, "tool_use");
  // prompt_tokens fills the first field and completion_tokens the fourth; the two fields between
  // stay zero.
  EXPECT_EQ(response->usage, (Usage{7, 0, 0, 9}));
  ASSERT_EQ(response->content.size(), 5u);
  EXPECT_EQ(std::get<OutputContentBlock::Text>(response->content[0].value).text, "hi");
  const auto input = [&](std::size_t i) { return std::get<OutputContentBlock::ToolUse>(response->content[i].value).input; };
  // Arguments are parsed as JSON after surrounding spaces are dropped. Empty or unparsable text is
  // kept whole under a "raw" key. A bare "42" parses to the number 42.
  EXPECT_EQ(input(1), (json::Value{{"x", 1}}));
  EXPECT_EQ(input(2), (json::Value{{"raw", ""}}));
  EXPECT_EQ(input(3), (json::Value{{"raw", "{oops"}}));
  EXPECT_EQ(input(4), json::Value(42));
  EXPECT_FALSE(response->request_id.has_value());
}

// An empty content string gives no text block at all, and a null usage gives an all-zero `Usage`.
TEST(OpenAiTranslate, ReplyEdgeCases) {
  // An empty model gives the requested one; no usage gives zeros; no finish
  // reason gives none; the role is kept as received.
  auto reply = parse_chat_completion_response(
      R"({"id":"r","model":"","choices":[{"message":{"role":"user","content":""}}],"usage":null})");
  ASSERT_TRUE(reply.has_value());
  auto response = translate_chat_completion(std::move(*reply), "asked");
  ASSERT_TRUE(response.has_value());
  EXPECT_EQ(response->model, "asked");
  EXPECT_EQ(response->role, "user");
  EXPECT_TRUE(response->content.empty());
  EXPECT_FALSE(response->stop_reason.has_value());
  EXPECT_EQ(response->usage, Usage{});

  // "stop" and "tool_calls" are renamed; "length" and "content_filter" pass through unchanged.
  for (auto [finish, stop] : {std::pair{"stop", "end_turn"}, {"tool_calls", "tool_use"}, {"length", "length"},
                              {"content_filter", "content_filter"}}) {
    auto r = translate_chat_completion(
        reply_with(std::string(R"({"message":{"role":"assistant"},"finish_reason":")") + finish + "\"}"), "m");
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->stop_reason, stop);
  }

  // An empty choices list parses without error but fails in translation, with the error text
  // shown.
  auto none = parse_chat_completion_response(R"({"id":"r","model":"m","choices":[]})");
  ASSERT_TRUE(none.has_value());
  auto failed = translate_chat_completion(std::move(*none), "m");
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(), "invalid sse frame: chat completion response missing choices");
}

}  // namespace
}  // namespace velk::api
