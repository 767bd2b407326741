/*
 * Checks the JSON mapping of the messages API types. Requests must be written as exact compact
 * text, and replies and stream events must be read back to exact values or exact error messages.
 * Each test builds input text or values, calls message_request_to_json, parse_message_response,
 * parse_stream_event, fill_request_id or MessageDeltaUsage::resolve, and compares the result byte
 * for byte. Errors found while scanning text carry a line and column, and the tables check those
 * too. One test holds the text-delta shortcut in parse_stream_event to the same results as
 * platform::json::read_text on a set of near-miss inputs.
 */
#include "api/types.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/json_read.h"

namespace velk::api {
namespace {

// Folds a parse result into one string so that table rows can compare success and failure the same
// way: "ok" when it holds a value, otherwise the error's full text with its position.
std::string outcome(const auto& result) {
  return result ? std::string("ok") : result.error().to_string();
}

// Builds a user message holding a single text block, the shape most requests here need.
InputMessage user_text(std::string text) {
  return InputMessage{"user", {InputContentBlock{InputContentBlock::Text{std::move(text)}}}};
}

// The expected text fixes member order: model, max_tokens, messages, then stream. stream is
// written only when true, so setting it to false drops the member rather than writing false.
TEST(MessageRequestJson, StreamedExampleByteForByte) {
  MessageRequest request;
  request.messages = {user_text("hi")};
  request.stream = true;
  request.max_tokens = 32000;
  request.model = "claude-opus-4-6";
  EXPECT_EQ(
      message_request_to_json(request),
      R"({"model":"claude-opus-4-6","max_tokens":32000,"messages":[{"role":"user","content":[{"type":"text","text":"hi"}]}],"stream":true})");
  request.stream = false;
  EXPECT_EQ(
      message_request_to_json(request),
      R"({"model":"claude-opus-4-6","max_tokens":32000,"messages":[{"role":"user","content":[{"type":"text","text":"hi"}]}]})");
}

TEST(MessageRequestJson, OptionalMembersAndVariants) {
  // Every optional left as nullopt is omitted from the output rather than written as null, which
  // leaves only the three required members.
  MessageRequest request{"m", 5, {}, std::nullopt, std::nullopt, std::nullopt, false};
  EXPECT_EQ(message_request_to_json(request), R"({"model":"m","max_tokens":5,"messages":[]})");
  // An empty string and an empty vector count as present values, so both are written. Only nullopt
  // leaves a member out.
  request.system = "";
  request.tools = std::vector<ToolDefinition>{};
  EXPECT_EQ(message_request_to_json(request),
            R"({"model":"m","max_tokens":5,"messages":[],"system":"","tools":[]})");

  // The newline and the quotes must come out escaped, while the non-ASCII letter passes through as
  // is, as the expected text shows.
  request.system = "line1\nsay \"é\"";
  // The first tool has no description, so that key is skipped. The second has an empty object
  // schema, which is written as {}.
  request.tools = {ToolDefinition{"bash", std::nullopt,
                                  json::Value::parse(R"({"type":"object","properties":{}})")},
                   ToolDefinition{"read_file", "Read a file", json::Value::object()}};
  request.tool_choice = ToolChoice{ToolChoice::Tool{"bash"}};
  // Tool-use input may be any JSON value, such as a string, a number, or nested arrays and
  // objects. Keys inside it come out sorted, so b,a becomes a,b.
  request.messages = {
      user_text("go"),
      InputMessage{"assistant",
                   {InputContentBlock{InputContentBlock::ToolUse{"t1", "bash", json::Value("ls")}},
                    InputContentBlock{InputContentBlock::ToolUse{"t2", "bash", json::Value(7)}},
                    InputContentBlock{InputContentBlock::ToolUse{
                        "t3", "bash", json::Value::parse("[1,{\"b\":1,\"a\":2}]")}}}},
      InputMessage{
          "user",
          {InputContentBlock{InputContentBlock::ToolResult{
               "t1", {ToolResultContentBlock{ToolResultContentBlock::Text{"out"}}}, false}},
           InputContentBlock{InputContentBlock::ToolResult{
               "t2",
               {ToolResultContentBlock{
                   ToolResultContentBlock::Json{json::Value::parse(R"({"k":null})")}}},
               true}}}},
  };
  // is_error is written only on the result where it is true; the t1 result, with false, has no
  // is_error member. Keys inside input_schema and input come out sorted, while the request's own
  // members keep their fixed order.
  EXPECT_EQ(
      message_request_to_json(request),
      R"({"model":"m","max_tokens":5,"messages":[)"
      R"({"role":"user","content":[{"type":"text","text":"go"}]},)"
      R"({"role":"assistant","content":[{"type":"tool_use","id":"t1","name":"bash","input":"ls"},)"
      R"({"type":"tool_use","id":"t2","name":"bash","input":7},)"
      R"({"type":"tool_use","id":"t3","name":"bash","input":[1,{"a":2,"b":1}]}]},)"
      R"({"role":"user","content":[{"type":"tool_result","tool_use_id":"t1","content":[{"type":"text","text":"out"}]},)"
      R"({"type":"tool_result","tool_use_id":"t2","content":[{"type":"json","value":{"k":null}}],"is_error":true}]}],)"
      R"("system":"line1\nsay \"é\"",)"
      R"("tools":[{"name":"bash","input_schema":{"properties":{},"type":"object"}},)"
      R"({"name":"read_file","description":"Read a file","input_schema":{}}],)"
      R"("tool_choice":{"type":"tool","name":"bash"}})");

  // The sixth slot of the aggregate takes the tool choice. The Any and Auto variants carry no
  // fields and are written as their type tag alone.
  request =
      MessageRequest{"m", 1, {}, std::nullopt, std::nullopt, ToolChoice{ToolChoice::Any{}}, false};
  EXPECT_EQ(message_request_to_json(request),
            R"({"model":"m","max_tokens":1,"messages":[],"tool_choice":{"type":"any"}})");
  request.tool_choice = ToolChoice{ToolChoice::Auto{}};
  EXPECT_EQ(message_request_to_json(request),
            R"({"model":"m","max_tokens":1,"messages":[],"tool_choice":{"type":"auto"}})");
}

// A reply shared by several tests. It has keys out of order in a block, a repeated key b inside
// tool input, a thinking block with no fields, and unknown members both at top level and inside
// usage, including a repeated unknown key extra.
constexpr std::string_view k_reply =
    R"({"id":"msg_1","type":"message","role":"assistant","content":[)"
    R"({"text":"hi","type":"text"},)"
    R"({"type":"tool_use","id":"t1","name":"bash","input":{"b":1,"a":2,"b":3}},)"
    R"({"type":"thinking"},{"type":"redacted_thinking","data":{"a":1}}],)"
    R"("model":"claude","stop_reason":null,"usage":{"input_tokens":3,"output_tokens":5,"extra":[1]},"extra":{"x":1},"extra":2})";

TEST(MessageResponseJson, ReadsBlocksUsageAndUnknownKeys) {
  // Trailing space, CR, LF and tab after the value must all be accepted.
  auto reply = parse_message_response(std::string(k_reply) + " \r\n\t");
  ASSERT_TRUE(reply) << reply.error().to_string();
  EXPECT_EQ(reply->id, "msg_1");
  EXPECT_EQ(reply->content.size(), 4u);
  EXPECT_EQ(std::get<OutputContentBlock::Text>(reply->content[0].value).text, "hi");
  const auto& call = std::get<OutputContentBlock::ToolUse>(reply->content[1].value);
  // The later of the two b keys wins (3), and the keys are printed sorted.
  EXPECT_EQ(json::to_compact_text(call.input), R"({"a":2,"b":3})");
  // A thinking block with no members reads as empty text and no signature, so both fields have
  // defaults.
  EXPECT_EQ(std::get<OutputContentBlock::Thinking>(reply->content[2].value),
            (OutputContentBlock::Thinking{"", std::nullopt}));
  EXPECT_EQ(json::to_compact_text(
                std::get<OutputContentBlock::RedactedThinking>(reply->content[3].value).data),
            R"({"a":1})");
  // A stop_reason of null reads as an empty optional, the same as leaving it out.
  EXPECT_FALSE(reply->stop_reason);
  // Usage fields run input, cache creation, cache read, output. Here the missing cache counters
  // become 0, whereas MessageDeltaUsage keeps missing counters empty.
  EXPECT_EQ(reply->usage, (Usage{3, 0, 0, 5}));
  // The body has no request_id, so the field stays empty until fill_request_id sets it.
  EXPECT_FALSE(reply->request_id);

  // Anything other than whitespace after the value fails with a trailing-characters error that
  // carries a position.
  EXPECT_EQ(outcome(parse_message_response(std::string(k_reply) + " x")),
            "trailing characters at line 1 column 347");
}

TEST(MessageResponseJson, ErrorTexts) {
  // A minimal reply with one part replaced.
  auto body = [](std::string_view content, std::string_view usage, std::string_view extra = "") {
    return std::string(R"({"id":"m","type":"message","role":"assistant","content":)") +
           std::string(content) + R"(,"model":"c",)" + std::string(extra) + R"("usage":)" +
           std::string(usage) + "}";
  };
  // The smallest usage that reads: just the two required counters.
  const std::string ok_usage = R"({"input_tokens":3,"output_tokens":5})";
  struct Case {
    std::string body;
    std::string_view error;  // without the position
  };
  // u32 bounds are exact: 4294967295 reads and one more fails. Negative, floating-point and null
  // counters each fail with their own text. A tool_use input of null counts as present, while a
  // missing input fails. 127 nested arrays inside a member go past the recursion limit.
  const Case cases[] = {
      {body("[]", ok_usage), "ok"},
      {R"({"id":"m","type":"message","role":"assistant","model":"c","usage":{"input_tokens":3,"output_tokens":5}})",
       "missing field `content`"},
      {body("null", ok_usage), "invalid type: null, expected a sequence"},
      {body("[]", ok_usage, R"("stop_reason":5,)"), "invalid type: integer `5`, expected a string"},
      {body("[]", R"({"output_tokens":5})"), "missing field `input_tokens`"},
      {body("[]", "{}"), "missing field `input_tokens`"},
      {body("[]", R"({"input_tokens":4294967295,"output_tokens":0})"), "ok"},
      {body("[]", R"({"input_tokens":4294967296,"output_tokens":0})"),
       "invalid value: integer `4294967296`, expected u32"},
      {body("[]", R"({"input_tokens":-1,"output_tokens":0})"),
       "invalid value: integer `-1`, expected u32"},
      {body("[]", R"({"input_tokens":2.0,"output_tokens":0})"),
       "invalid type: floating point `2.0`, expected u32"},
      {body("[]", R"({"input_tokens":null,"output_tokens":0})"),
       "invalid type: null, expected u32"},
      {body("[]", R"({"input_tokens":1,"output_tokens":0,"cache_read_input_tokens":null})"),
       "invalid type: null, expected u32"},
      {body("[]", "[1]"), "invalid length 1, expected struct Usage with 4 elements"},
      {body("[]", "7"), "invalid type: integer `7`, expected struct Usage"},
      {body(R"([{"type":"Text","text":"a"}])", ok_usage),
       "unknown variant `Text`, expected one of `text`, `tool_use`, `thinking`, "
       "`redacted_thinking`"},
      {body(R"([{"type":1}])", ok_usage), "invalid type: integer `1`, expected variant identifier"},
      {body(R"([{"text":"a"}])", ok_usage), "missing field `type`"},
      {body(R"([{"type":"text","type":"text"}])", ok_usage), "duplicate field `type`"},
      {body(R"(["text"])", ok_usage),
       "invalid type: string \"text\", expected internally tagged enum OutputContentBlock"},
      {body(R"([{"type":"tool_use","id":"t1","name":"bash"}])", ok_usage), "missing field `input`"},
      {body(R"([{"type":"tool_use","id":"t1","name":"bash","input":null}])", ok_usage), "ok"},
      {body(R"([{"type":"tool_use","id":"t1","name":"bash","input":"ls"}])", ok_usage), "ok"},
      {body(R"([{"type":"thinking","thinking":"a","signature":null}])", ok_usage), "ok"},
      {body(R"([{"type":"thinking","thinking":null}])", ok_usage),
       "invalid type: null, expected a string"},
      {body(R"([{"type":"redacted_thinking"}])", ok_usage), "missing field `data`"},
      {body("[]", ok_usage, R"("id":"again",)"), "duplicate field `id`"},
      {"7", "invalid type: integer `7`, expected struct MessageResponse"},
      {body("[]", ok_usage, "\"x\":" + std::string(127, '[') + std::string(127, ']') + ","),
       "recursion limit exceeded"},
  };
  // Each row is read by parse_message_response and checked against its expected outcome.
  for (const auto& c : cases) {
    auto reply = parse_message_response(c.body);
    // An "ok" row only has to parse; its error text is printed only if it fails.
    if (c.error == "ok") {
      EXPECT_TRUE(reply) << c.body << ": " << reply.error().to_string();
      continue;
    }
    // ASSERT stops the test here, so the error lines below never run on a success.
    ASSERT_FALSE(reply) << c.body;
    // message holds the text without its position, so it can be compared with the table while the
    // position is checked on its own.
    EXPECT_EQ(reply.error().message, c.error) << c.body;
    // Read directly over the text: every error carries a position.
    EXPECT_TRUE(reply.error().has_position()) << c.body;
  }
}

// fill_request_id only fills an empty request_id, so an id read from the body is kept over a
// header id.
TEST(MessageResponseJson, RequestIdFromBodyWinsOverHeaders) {
  // Drops k_reply's closing brace and appends a request_id member, so the body carries its own id.
  auto with_id = parse_message_response(std::string(k_reply.substr(0, k_reply.size() - 1)) +
                                        R"(,"request_id":"abc"})");
  ASSERT_TRUE(with_id) << with_id.error().to_string();
  // The id already read from the body, "abc", is kept over the header's "hdr".
  fill_request_id(*with_id, "hdr");
  EXPECT_EQ(with_id->request_id, "abc");
  auto without = parse_message_response(k_reply);
  ASSERT_TRUE(without);
  // With no id in the body, the header value is taken.
  fill_request_id(*without, "hdr");
  EXPECT_EQ(without->request_id, "hdr");
  auto neither = parse_message_response(k_reply);
  ASSERT_TRUE(neither);
  // With neither source the id stays empty.
  fill_request_id(*neither, std::nullopt);
  EXPECT_FALSE(neither->request_id);
}

// Unknown members are skipped whatever their shape, and type may appear after other members.
TEST(StreamEventJson, ReadsEveryEvent) {
  auto stop = parse_stream_event(R"({"index":2,"type":"content_block_stop","note":{"a":[1,2]}})");
  ASSERT_TRUE(stop) << stop.error().to_string();
  EXPECT_EQ(std::get<ContentBlockStopEvent>(stop->value).index, 2u);
  EXPECT_TRUE(parse_stream_event(R"({"type":"message_stop","x":1})"));
  EXPECT_TRUE(parse_stream_event("{\"t\\u0079pe\":\"message_stop\"}  \n"));

  auto delta = parse_stream_event(
      R"({"type":"message_delta","delta":{},"usage":{"input_tokens":0,"output_tokens":12}})");
  ASSERT_TRUE(delta) << delta.error().to_string();
  const auto& md = std::get<MessageDeltaEvent>(delta->value);
  // An empty delta object reads as a default MessageDelta.
  EXPECT_EQ(md.delta, MessageDelta{});
  EXPECT_EQ(md.usage.input_tokens, 0u);
  EXPECT_EQ(md.usage.cache_creation_input_tokens, std::nullopt);
  EXPECT_EQ(md.usage.cache_read_input_tokens, std::nullopt);
  EXPECT_EQ(md.usage.output_tokens, 12u);
  // A stop_reason of null must give an event equal to one with stop_reason absent.
  auto null_reason = parse_stream_event(
      R"({"type":"message_delta","delta":{"stop_reason":null},"usage":{"input_tokens":0,"output_tokens":12}})");
  ASSERT_TRUE(null_reason);
  EXPECT_EQ(*null_reason, *delta);

  // An empty text delta still gives a TextDelta, holding an empty string.
  auto text = parse_stream_event(
      R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":""}})");
  ASSERT_TRUE(text) << text.error().to_string();
  EXPECT_EQ(std::get<ContentBlockDeltaEvent>(text->value).delta.value,
            (decltype(ContentBlockDelta::value){ContentBlockDelta::TextDelta{""}}));
  // type comes last in both the event and its delta, so the delta's tag is found after its
  // payload.
  auto json_delta = parse_stream_event(
      R"({"delta":{"partial_json":"{\"a\":","type":"input_json_delta"},"type":"content_block_delta","index":1})");
  ASSERT_TRUE(json_delta) << json_delta.error().to_string();
  EXPECT_EQ(std::get<ContentBlockDelta::InputJsonDelta>(
                std::get<ContentBlockDeltaEvent>(json_delta->value).delta.value)
                .partial_json,
            "{\"a\":");

  // message_start wraps a whole reply, with the same required members as parse_message_response.
  auto start = parse_stream_event(
      R"({"type":"message_start","message":{"id":"m","type":"message","role":"assistant","content":[],"model":"c",)"
      R"("usage":{"input_tokens":1,"output_tokens":1}}})");
  ASSERT_TRUE(start) << start.error().to_string();
  EXPECT_EQ(std::get<MessageStartEvent>(start->value).message.id, "m");
  // content_block_start holds an output block in the same form as a reply's content entries.
  auto block = parse_stream_event(
      R"({"type":"content_block_start","index":1,"content_block":{"type":"tool_use","id":"t","name":"bash","input":{}}})");
  ASSERT_TRUE(block) << block.error().to_string();
  EXPECT_EQ(std::get<OutputContentBlock::ToolUse>(
                std::get<ContentBlockStartEvent>(block->value).content_block.value)
                .name,
            "bash");
}

// Text deltas in the service's own spelling are read by a shortcut; it must
// give what the general reader gives, event or error, for every near miss.
TEST(StreamEventJson, TextDeltaShortcutMatchesTheGeneralReader) {
  // Builds text-delta events that each differ from the common layout in one detail: index range or
  // form, escapes, raw control or invalid bytes, a missing, repeated or trailing member, extra
  // space, or another delta type.
  const std::string head = R"({"type":"content_block_delta","index":)";
  const std::string mid = R"(,"delta":{"type":"text_delta","text":)";
  const std::vector<std::string> texts = {
      head + "0" + mid + R"("hi"}})",
      head + "7" + mid + R"("a\"b\\c\n\u00e9\ud83d\ude00 é"}})" + " \r\n\t",
      head + "4294967295" + mid + R"("x"}})",
      head + "4294967296" + mid + R"("x"}})",
      head + "99999999999" + mid + R"("x"}})",
      head + "01" + mid + R"("x"}})",
      head + "-1" + mid + R"("x"}})",
      head + "1.0" + mid + R"("x"}})",
      head + "1" + mid + R"("x"}} x)",
      head + "1" + mid + R"("x"},"index":2})",
      head + "1" + mid + R"("x","text":"y"}})",
      head + "1" + mid + R"("x")",
      head + "1" + mid + R"("x"})",
      head + "1" + mid + R"("bad \x"}})",
      head + "1" + mid + "\"tab\there\"}}",
      head + "1" + mid + "\"bad \xff byte\"}}",
      head + "1" + mid + R"("unterminated}})",
      head + "1" + mid + R"(7}})",
      head + "1" + mid + R"("x" }})",
      R"({"type": "content_block_delta","index":1,"delta":{"type":"text_delta","text":"x"}})",
      R"({"type":"content_block_delta","index":1,"delta":{"type":"thinking_delta","thinking":"x"}})",
  };
  // Each input goes through both parse_stream_event and read_text<StreamEvent>. Success, value and
  // full error text, position included, must all agree.
  for (const std::string& text : texts) {
    auto fast = parse_stream_event(text);
    auto general = platform::json::read_text<StreamEvent>(text);
    ASSERT_EQ(fast.has_value(), general.has_value()) << text;
    if (fast) {
      EXPECT_EQ(*fast, *general) << text;
    } else {
      EXPECT_EQ(fast.error().to_string(), general.error().to_string()) << text;
    }
  }
  auto emoji = parse_stream_event(texts[1]);
  ASSERT_TRUE(emoji);
  EXPECT_EQ(std::get<ContentBlockDeltaEvent>(emoji->value).index, 7u);
  EXPECT_EQ(std::get<ContentBlockDelta::TextDelta>(
                std::get<ContentBlockDeltaEvent>(emoji->value).delta.value)
                .text,
            "a\"b\\c\n\xC3\xA9\xF0\x9F\x98\x80 \xC3\xA9");
}

// A surrogate escape without its other half: kept at the edge of a delta's
// text (the stream joins it with the block's next delta), U+FFFD anywhere
// else, whatever the layout of the event.
TEST(StreamEventJson, LoneSurrogateHalves) {
  // Byte forms of a kept high half, a kept low half and a replaced half, used to build the
  // expected texts below.
  const std::string high = "\xED\xA0\xBD";
  const std::string low = "\xED\xB8\x80";
  const std::string bad = "\xEF\xBF\xBD";
  using Delta = std::pair<std::uint32_t, std::string>;
  // Returns the index and the delta text, or index 0 and the error text, so a success and a
  // failure can be compared in one EXPECT.
  const auto delta_of = [](const std::string& text) -> Delta {
    auto event = parse_stream_event(text);
    if (!event) return {0, "error: " + event.error().to_string()};
    auto& delta = std::get<ContentBlockDeltaEvent>(event->value);
    return {delta.index, delta_text(delta.delta)};
  };
  // A high half at the end of a text delta is kept.
  EXPECT_EQ(delta_of(R"({"type":"content_block_delta","index":2,"delta":{"type":"text_delta","text":"ab\ud83d"}})"),
            Delta(2, "ab" + high));
  // A low half at the start is kept, even with spaces, reordered members and an extra member.
  EXPECT_EQ(delta_of(R"({"delta": {"text": "\ude00x", "type": "text_delta"}, "index": 3, "x": [1], "type": "content_block_delta"})"),
            Delta(3, low + "x"));
  // partial_json follows the same edge rule as text.
  EXPECT_EQ(delta_of(R"({"type":"content_block_delta","index":1,"delta":{"type":"input_json_delta","partial_json":"{\"a\":\"\ud83d"}})"),
            Delta(1, "{\"a\":\"" + high));
  // A lone half in the middle of thinking text is replaced, which here happens twice.
  EXPECT_EQ(delta_of(R"({"type":"content_block_delta","index":0,"delta":{"type":"thinking_delta","thinking":"a\ud83db\ude00c"}})"),
            Delta(0, "a" + bad + "b" + bad + "c"));
  // The thinking member inside a text_delta is unknown and ignored. A single half is at both edges
  // of the text, so it is kept.
  EXPECT_EQ(delta_of(R"({"type":"content_block_delta","index":0,"delta":{"thinking":1,"type":"text_delta","text":"\ud83d"}})"),
            Delta(0, high));

  // Outside deltas, such as in the model name here, a lone half at the end is replaced.
  auto start = parse_stream_event(
      R"({"type":"message_start","message":{"id":"m","type":"message","role":"assistant","content":[],)"
      R"("model":"m\ud83d","stop_reason":null,"stop_sequence":null,"usage":{"input_tokens":1,"output_tokens":0}}})");
  ASSERT_TRUE(start) << start.error().to_string();
  EXPECT_EQ(std::get<MessageStartEvent>(start->value).message.model, "m" + bad);
  // Errors of another kind stay what they were.
  EXPECT_EQ(outcome(parse_stream_event(
                R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"\ud83d"}} x)")),
            "trailing characters at line 1 column 88");
}

TEST(StreamEventJson, ErrorTexts) {
  // The variant list quoted in unknown-variant messages, in the order the reader declares them.
  const std::string events =
      "`message_start`, `message_delta`, `content_block_start`, `content_block_delta`, "
      "`content_block_stop`, "
      "`message_stop`";
  struct Case {
    std::string text;
    std::string error;
  };
  // Errors found while scanning the event carry a line and column. Lines start at 1, and empty
  // input reports column 0. Errors in a payload read from the collected members carry no position.
  const Case cases[] = {
      {R"({"type":"ping"})",
       "unknown variant `ping`, expected one of " + events + " at line 1 column 14"},
      {R"({"type":"error","error":{}})",
       "unknown variant `error`, expected one of " + events + " at line 1 column 15"},
      {R"({"index":1})", "missing field `type` at line 1 column 11"},
      {R"({"type":"message_stop","type":"message_stop"})",
       "duplicate field `type` at line 1 column 29"},
      {R"({"type":7})",
       "invalid type: integer `7`, expected variant identifier at line 1 column 9"},
      {R"("message_stop")",
       "invalid type: string \"message_stop\", expected internally tagged enum StreamEvent at line "
       "1 column 14"},
      {"[1]",
       "invalid type: sequence, expected internally tagged enum StreamEvent at line 1 column 0"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {" \n ", "EOF while parsing a value at line 2 column 1"},
      {R"({"type":"message_stop"} x)", "trailing characters at line 1 column 25"},
      {R"({"type":"message_stop",})", "trailing comma at line 1 column 24"},
      // The payload is read over the collected members: no position.
      {R"({"type":"message_delta","delta":{"stop_reason":"end_turn"},"usage":{"input_tokens":12}})",
       "missing field `output_tokens`"},
      {R"({"type":"message_delta"})", "missing field `delta`"},
      {R"({"type":"message_delta","delta":[],"usage":{"input_tokens":0,"output_tokens":0}})",
       "invalid length 0, expected struct MessageDelta with 2 elements"},
      {R"({"type":"message_delta","delta":5,"usage":{"input_tokens":0,"output_tokens":0}})",
       "invalid type: integer `5`, expected struct MessageDelta"},
      {R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":null}})",
       "invalid type: null, expected a string"},
      {R"({"type":"content_block_delta","index":0,"delta":{"type":"other_delta"}})",
       "unknown variant `other_delta`, expected one of `text_delta`, `input_json_delta`, "
       "`thinking_delta`, `signature_delta`"},
      {R"({"type":"content_block_delta","index":0,"delta":{"type":0}})",
       "invalid type: integer `0`, expected variant identifier"},
      {R"({"type":"content_block_delta","index":0,"delta":"x"})",
       "invalid type: string \"x\", expected internally tagged enum ContentBlockDelta"},
      {R"({"type":"content_block_delta","index":0,"delta":{"text":"a"}})", "missing field `type`"},
      {R"({"type":"content_block_stop","index":-1})", "invalid value: integer `-1`, expected u32"},
      {R"({"type":"content_block_stop","index":4294967296})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"type":"content_block_stop","index":1.0})",
       "invalid type: floating point `1.0`, expected u32"},
      {R"({"type":"content_block_stop","index":"1"})", "invalid type: string \"1\", expected u32"},
      {R"({"type":"content_block_stop","index":1,"index":2})", "duplicate field `index`"},
      {R"({"type":"content_block_start","index":0,"content_block":{"type":"image"}})",
       "unknown variant `image`, expected one of `text`, `tool_use`, `thinking`, "
       "`redacted_thinking`"},
      {R"({"type":"message_start","message":{"id":"m","id":"n"}})", "duplicate field `id`"},
      {"{\"type\":\"message_stop\",\"x\":" + std::string(127, '[') + std::string(127, ']') + "}",
       "recursion limit exceeded at line 1 column 154"},
  };
  // Compares the full text, so the position is checked as well.
  for (const auto& c : cases) EXPECT_EQ(outcome(parse_stream_event(c.text)), c.error) << c.text;
  // 126 levels inside the event object still read.
  EXPECT_TRUE(parse_stream_event("{\"type\":\"message_stop\",\"x\":" + std::string(126, '[') +
                                 std::string(126, ']') + "}"));
}

// The documented message_delta carries only the output count; the other
// counters come from the stream's message_start.
TEST(StreamEventJson, MessageDeltaUsageMayLeaveOutEveryCounterButOutput) {
  // Only output_tokens is present, so the other counters stay empty instead of failing as they do
  // in a reply's usage.
  auto only_output = parse_stream_event(R"({"type":"message_delta","delta":{"stop_reason":"end_turn"},"usage":{"output_tokens":15}})");
  ASSERT_TRUE(only_output) << only_output.error().to_string();
  const auto& usage = std::get<MessageDeltaEvent>(only_output->value).usage;
  EXPECT_EQ(usage.input_tokens, std::nullopt);
  // resolve takes each empty counter from the given Usage and keeps each present one; output
  // always comes from the delta here.
  EXPECT_EQ(usage.resolve(Usage{}), (Usage{0, 0, 0, 15}));
  EXPECT_EQ(usage.resolve(Usage{472, 11, 2048, 1}), (Usage{472, 11, 2048, 15}));

  auto full = parse_stream_event(
      R"({"type":"message_delta","delta":{},"usage":{"input_tokens":3,"cache_creation_input_tokens":0,)"
      R"("cache_read_input_tokens":null,"output_tokens":4}})");
  ASSERT_TRUE(full) << full.error().to_string();
  // An explicit 0 for cache creation is kept, while a null cache read counts as empty and takes 9
  // from the base, giving {3, 0, 9, 4}.
  EXPECT_EQ(std::get<MessageDeltaEvent>(full->value).usage.resolve(Usage{9, 9, 9, 9}), (Usage{3, 0, 9, 4}));

  // Built from a full Usage, every counter is set, so resolve ignores its base.
  EXPECT_EQ((MessageDeltaUsage(Usage{1, 2, 3, 4}).resolve(Usage{})), (Usage{1, 2, 3, 4}));
}

}  // namespace
}  // namespace velk::api
