/*
 * Tests the SSE side of the OpenAI-compatible stream. OpenAiSseParser turns body bytes into
 * ChatCompletionChunk values as frames complete, and OpenAiStreamState turns each chunk into
 * StreamEvent values, closing the message in finish. The run helper feeds a body through both in
 * chosen pieces, flushes the parser and then the state, and returns either the events as lines or
 * the first error message. Cases cover text, tool calls keyed by provider index, framing variants,
 * a fast chunk reader checked against the general one, UTF-16 halves split across chunks,
 * truncation at every byte, and errors sent inside the stream.
 */
#include "api/providers/openai_stream.h"

#include <gtest/gtest.h>

#include "api/tests/openai_events.h"

namespace velk::api {
namespace {

using testing::describe;
using Lines = std::vector<std::string>;

// One data frame closed by a blank line, the form most bodies here are built from.
std::string frame(std::string_view data) { return "data: " + std::string(data) + "\n\n"; }

// Feeds the body to a parser in pieces cut at `cuts`, then ends it the way
// the message stream does; the events or the first error.
std::expected<Lines, std::string> run(std::string_view body, const std::vector<std::size_t>& cuts = {},
                                      std::string model = "asked") {
  // The state is given the model the request asked for; tests whose chunks carry no model expect
  // this "asked" value in message_start.
  OpenAiSseParser parser;
  OpenAiStreamState state(std::move(model));
  std::vector<StreamEvent> events;
  // Hands each chunk of a push or finish result to the state in order and appends its events. The
  // first parser or state error stops it and comes back as its message.
  auto take = [&](std::expected<std::vector<ChatCompletionChunk>, ApiError> chunks) -> std::optional<std::string> {
    if (!chunks) return chunks.error().message();
    for (auto& chunk : *chunks) {
      auto more = state.ingest_chunk(std::move(chunk));
      if (!more) return more.error().message();
      events.insert(events.end(), more->begin(), more->end());
    }
    return std::nullopt;
  };
  std::size_t at = 0;
  // The body's length is added as the final end. So cuts {5} on a 20-byte body push bytes 0–5 and
  // then 5–20. Cuts must rise and stay within the body, and a cut of 0 or of the full length
  // pushes an empty piece.
  std::vector<std::size_t> ends = cuts;
  ends.push_back(body.size());
  for (std::size_t end : ends) {
    if (auto error = take(parser.push(body.substr(at, end - at)))) return std::unexpected(*error);
    at = end;
  }
  // The parser is finished before the state because it can still release a last frame that has no
  // blank line after it.
  if (auto error = take(parser.finish())) return std::unexpected(*error);
  // Closes whatever is still open and adds the message's final events; a body that never started a
  // message gets none.
  auto closing = state.finish();
  events.insert(events.end(), closing.begin(), closing.end());
  // A second finish must add nothing.
  EXPECT_TRUE(state.finish().empty());
  return describe(events);
}

// The first chunk sets only the role and an empty content. finish_reason "stop" arrives with the
// text, and the usage comes in a chunk with no choices before [DONE].
const std::string k_text_body =
    frame(R"({"id":"c1","model":"gpt-4o","choices":[{"index":0,"delta":{"role":"assistant","content":""}}]})") +
    frame(R"({"id":"c1","choices":[{"delta":{"content":"Hel"}}]})") +
    frame(R"({"id":"c1","choices":[{"delta":{"content":"lo","tool_calls":null},"finish_reason":"stop"}],"usage":null})") +
    frame(R"({"id":"c1","choices":[],"usage":{"prompt_tokens":11,"completion_tokens":2}})") + frame("[DONE]");

// "stop" maps to end_turn, and prompt and completion tokens of 11 and 2 show as 11/2.
const Lines k_text_events = {"message_start c1 gpt-4o", "start 0 text",  "text 0 Hel",
                             "text 0 lo",               "stop 0",        "message_delta end_turn 11/2",
                             "message_stop"};

TEST(OpenAiStream, TextUsageOnlyChunkAndDone) {
  auto events = run(k_text_body);
  ASSERT_TRUE(events.has_value()) << events.error();
  EXPECT_EQ(*events, k_text_events);
}

TEST(OpenAiStream, InterleavedToolCallsKeepTheirProviderIndex) {
  // Tool index 1 arrives before index 0, so it opens first. Each tool block is its provider index
  // plus one, because block 0 is the text: index 1 is block 2 and index 0 is block 1.
  const std::string body =
      frame(R"({"id":"c2","choices":[{"delta":{"content":"Let me look."}}]})") +
      frame(R"({"id":"c2","choices":[{"delta":{"tool_calls":[{"index":1,"id":"call_b","type":"function",)"
            R"("function":{"name":"read_file","arguments":""}}]}}]})") +
      frame(R"({"id":"c2","choices":[{"delta":{"tool_calls":[{"index":0,"id":"call_a",)"
            R"("function":{"name":"bash","arguments":"{\"comm"}}]}}]})") +
      frame(R"({"id":"c2","choices":[{"delta":{"tool_calls":[{"index":1,"function":{"arguments":"{\"path\":"}}]}}]})") +
      frame(R"({"id":"c2","choices":[{"delta":{"tool_calls":[{"index":0,"function":{"arguments":"and\":1}"}},)"
            R"({"index":1,"function":{"arguments":"\"a\"}"}}]},"finish_reason":"tool_calls"}]})");
  auto events = run(body);
  ASSERT_TRUE(events.has_value()) << events.error();
  // No chunk names a model, so run's "asked" appears. With finish_reason in the last chunk, each
  // tool block stops right after its last arguments, then the text block closes. With no usage the
  // counts read 0/0.
  EXPECT_EQ(*events, (Lines{
                         "message_start c2 asked",
                         "start 0 text",
                         "text 0 Let me look.",
                         "start 2 tool call_b read_file {}",
                         "start 1 tool call_a bash {}",
                         "json 1 {\"comm",
                         "json 2 {\"path\":",
                         "json 1 and\":1}",
                         "stop 1",
                         "json 2 \"a\"}",
                         "stop 2",
                         "stop 0",
                         "message_delta tool_use 0/0",
                         "message_stop",
                     }));
}

TEST(OpenAiStream, MissingIdsLateNamesAndUnnamedCalls) {
  const std::string body =
      // Arguments before the name wait; the block opens with them once named.
      frame(R"({"id":"c3","choices":[{"delta":{"tool_calls":[{"index":2,"function":{"arguments":"{\"a\""}}]}}]})") +
      frame(R"({"id":"c3","choices":[{"delta":{"tool_calls":[{"index":2,"function":{"name":"grep","arguments":":1}"}}]}}]})") +
      // Never named: no events at all.
      frame(R"({"id":"c3","choices":[{"delta":{"tool_calls":[{"index":5,"id":"x","function":{"arguments":"{}"}}]}}]})") +
      // No index: both entries land on index 0; the later id and name win.
      frame(R"({"id":"c3","choices":[{"delta":{"tool_calls":[{"id":"first","function":{"arguments":"[1,"}},)"
            R"({"id":"second","function":{"name":"glob","arguments":"2]"}}]},"finish_reason":"length"}]})");
  auto events = run(body);
  ASSERT_TRUE(events.has_value()) << events.error();
  // Block 3's held arguments and its new ones come as a single json event, "{\"a\":1}". The pair
  // without an index joins into "[1,2]" under block 1, and finish_reason "length" passes through
  // unchanged.
  EXPECT_EQ(*events, (Lines{
                         "message_start c3 asked",
                         "start 3 tool tool_call_2 grep {}",
                         "json 3 {\"a\":1}",
                         "start 1 tool second glob {}",
                         "json 1 [1,2]",
                         "stop 1",
                         "stop 3",
                         "message_delta length 0/0",
                         "message_stop",
                     }));
}

TEST(OpenAiStream, EmptyNameCountsAndChoicesShareTheTextBlock) {
  // An empty name is a name; a second choice feeds the same text block.
  const std::string body =
      frame(R"({"id":"c4","choices":[{"delta":{"content":"a"}},{"delta":{"content":"b"}}]})") +
      frame(R"({"id":"c4","choices":[{"delta":{"tool_calls":[{"index":0,"function":{"arguments":"{}"}}]}}]})") +
      frame(R"({"id":"c4","choices":[{"delta":{"tool_calls":[{"index":0,"function":{"name":""}}]}}]})");
  auto events = run(body);
  ASSERT_TRUE(events.has_value()) << events.error();
  // Both choices' text lands in block 0 in choice order. The empty name leaves two spaces between
  // id and input. With no finish_reason, the blocks close at finish, text block first.
  EXPECT_EQ(*events, (Lines{"message_start c4 asked", "start 0 text", "text 0 a", "text 0 b",
                            "start 1 tool tool_call_0  {}", "json 1 {}", "stop 0", "stop 1",
                            "message_delta end_turn 0/0", "message_stop"}));
}

TEST(OpenAiStream, FramingRules) {
  const std::string chunk = R"({"id":"f","choices":[{"delta":{"content":"x"}}]})";
  // The result every passing framing variant must match.
  const Lines one_text = {"message_start f asked", "start 0 text", "text 0 x", "stop 0",
                          "message_delta end_turn 0/0", "message_stop"};
  struct Case {
    std::string name;
    std::string body;
    std::optional<Lines> events;  // none: fails
  };
  // event, id and retry fields and comment lines are skipped, and two data lines join into one
  // payload. Only an exact [DONE] ends the stream, so a trailing space makes it JSON that fails.
  // choices null opens and closes a message with no text block.
  const std::vector<Case> cases = {
      {"crlf throughout", "data: " + chunk + "\r\n\r\ndata: [DONE]\r\n\r\n", one_text},
      {"no space after colon", "data:" + chunk + "\n\ndata:[DONE]\n\n", one_text},
      {"comments and other fields", ": keep-alive\n\nevent: completion\nid: 7\nretry: 10\ndata: " + chunk + "\n\n",
       one_text},
      {"one object over two data lines", "data: {\"id\":\"f\",\ndata: \"choices\":[{\"delta\":{\"content\":\"x\"}}]}\n\n",
       one_text},
      // The last frame needs no blank line after it.
      {"last frame unclosed", "data: " + chunk, one_text},
      {"last frame with one line feed", "data: " + chunk + "\n", one_text},
      {"done unclosed", "data: " + chunk + "\n\ndata: [DONE]", one_text},
      {"empty body", "", Lines{}},
      {"only done", "data: [DONE]\n\n", Lines{}},
      {"done with a trailing space is json", "data: [DONE] \n\n", std::nullopt},
      {"bad json", "data: {\"id\":\n\n", std::nullopt},
      {"cut mid json", "data: " + chunk.substr(0, 20), std::nullopt},
      {"missing id", "data: {\"choices\":[]}\n\n", std::nullopt},
      {"choices null", "data: {\"id\":\"f\",\"choices\":null}\n\n",
       Lines{"message_start f asked", "message_delta end_turn 0/0", "message_stop"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto events = run(c.body);
    if (c.events) {
      ASSERT_TRUE(events.has_value()) << events.error();
      EXPECT_EQ(*events, *c.events);
    } else {
      // Every failing case here, a missing id included, is expected to report a json error.
      ASSERT_FALSE(events.has_value());
      EXPECT_TRUE(events.error().starts_with("json error: ")) << events.error();
    }
  }
}

// Chunks of the common shapes are read by a shortcut; every chunk must
// give what the general reading gives (a frame of two lines takes that
// one): the same events, or the same error.
TEST(OpenAiStream, ShortcutReadsChunksAsTheGeneralReaderDoes) {
  // The payloads include duplicate keys, escaped member names, nulls and wrong types, array-shaped
  // chunks, text after the object, bad escapes and bytes, and unpaired UTF-16 halves: the places
  // where two readers could disagree.
  const std::vector<std::string> payloads = {
      R"({"id":"c","object":"chat.completion.chunk","created":1,"model":"m","system_fingerprint":"fp",)"
      R"("choices":[{"index":0,"delta":{"content":"a\"b\\ \u00e9\n\ud83d\ude00"},"logprobs":null,"finish_reason":null}]})",
      R"({"id":"c","choices":[{"index":0,"delta":{"role":"assistant","content":""}}]})",
      R"({"id":"c","choices":[{"delta":{"content":"x"},"finish_reason":"length"},{"delta":{"content":"y"}}]})",
      R"({"id":"c","choices":[{"delta":{}}],"usage":null})",
      R"({"id":"c","choices":[],"usage":{"prompt_tokens":3,"completion_tokens":4}})",
      R"({"id":"c","choices":[{"delta":{"content":"x","tool_calls":null}}]})",
      R"({"id":"c","choices":[{"delta":{"tool_calls":[{"index":0,"id":"t","function":{"name":"bash","arguments":"{}"}}]}}]})",
      R"({"id":"c","error":{"message":"slow down","type":"rate_limit_error","code":429}})",
      R"({"id":"c","\u0065rror":{"message":"hidden","type":"server_error"}})",
      R"({"id":"c","choices":[{"delta":{"content":"\"error\" is only text"}}]})",
      R"({"id":"c","id":"d","choices":[]})",
      R"({"id":"c","choices":[{"delta":{"content":"a","content":"b"}}]})",
      R"({"id":"c","choices":[{"delta":{},"delta":{}}]})",
      R"({"choices":[]})",
      R"({"id":null})",
      R"({"id":7})",
      R"({"id":"c","model":null,"choices":null})",
      R"({"id":"c","model":3})",
      R"({"id":"c","choices":[[{"content":"positional"},"stop"]]})",
      R"(["positional id"])",
      R"({"id":"c","choices":[{"index":0}]})",
      R"({"id":"c","choices":[null]})",
      R"({"id":"c","x":{"a":[1,-2.5e3,{"b":null}],"t":true}} )",
      R"({"id":"c"} trailing)",
      R"({"id":"c","choices":[{"delta":{"content":"bad \x"}}]})",
      "{\"id\":\"c\",\"choices\":[{\"delta\":{\"content\":\"bad \xff byte\"}}]}",
      R"({"id":"c\ud83d","model":"\ude00","choices":[{"delta":{"content":"\ude00a\ud83d"}}]})",
      R"({"id":"c","choices":[{"delta":{"content":"\ud83d\ud83d\ude00"},"finish_reason":"x\ud83d"}]})",
      R"({"id":"c","choices":[{"delta":{"content":null,"reasoning_content":"hm"}}]})",
      R"({"id":"c","choices":[{"delta":{"reasoning":{"effort":"high"},"reasoning_content":null}}]})",
      R"({"id":"c","choices":[{"delta":{"reasoning_content":"a","reasoning_content":"b"}}]})",
  };
  for (const std::string& payload : payloads) {
    SCOPED_TRACE(payload);
    const auto shortcut = run("data: " + payload + "\n\n");
    // The comment line makes the same payload a two-line frame. Because EXPECT_EQ compares whole
    // expected values, both readings must give the same events or the same error text.
    const auto general = run("data: " + payload + "\n: comment\n\n");
    EXPECT_EQ(shortcut, general);
  }
}

// What keeps a stream alive: a chunk that brings any of the answer, read
// by the shortcut and by the general reader alike.
TEST(OpenAiStream, WhatCarriesTheAnswer) {
  // Empty or null content, a role alone, empty reasoning_content, reasoning given as an object,
  // empty arguments and an empty delta carry nothing. Text, reasoning text, a tool id or name,
  // arguments even without an index, a finish_reason, or usage each count.
  const std::vector<std::pair<std::string, bool>> cases = {
      {R"({"id":"c","choices":[]})", false},
      {R"({"id":"c","choices":null,"usage":null})", false},
      {R"({"id":"c","choices":[{"delta":{}}]})", false},
      {R"({"id":"c","choices":[{"delta":{"role":"assistant"}}]})", false},
      {R"({"id":"c","choices":[{"delta":{"content":""},"finish_reason":null}]})", false},
      {R"({"id":"c","choices":[{"delta":{"content":null,"tool_calls":null}}]})", false},
      {R"({"id":"c","choices":[{"delta":{"reasoning_content":"","reasoning":{"effort":"high"}}}]})",
       false},
      {R"({"id":"c","choices":[{"delta":{"tool_calls":[{"index":0,"function":{"arguments":""}}]}}]})",
       false},
      {R"({"id":"c","choices":[{"delta":{"content":"a"}}]})", true},
      {R"({"id":"c","choices":[{"delta":{"content":null,"reasoning_content":"hm"}}]})", true},
      {R"({"id":"c","choices":[{"delta":{"reasoning":"hm"}}]})", true},
      {R"({"id":"c","choices":[{"delta":{"tool_calls":[{"index":0,"id":"t"}]}}]})", true},
      {R"({"id":"c","choices":[{"delta":{"tool_calls":[{"index":1,"function":{"name":"bash"}}]}}]})",
       true},
      {R"({"id":"c","choices":[{"delta":{"tool_calls":[{"function":{"arguments":"{"}}]}}]})", true},
      {R"({"id":"c","choices":[{"delta":{},"finish_reason":"stop"}]})", true},
      {R"({"id":"c","choices":[],"usage":{"prompt_tokens":3,"completion_tokens":4}})", true},
  };
  for (const auto& [payload, answer] : cases) {
    for (const std::string& body :
         {"data: " + payload + "\n\n", "data: " + payload + "\n: comment\n\n"}) {
      OpenAiSseParser parser;
      auto chunks = parser.push(body);
      ASSERT_TRUE(chunks.has_value()) << chunks.error().message();
      // Each body holds one frame and so must give exactly one chunk.
      ASSERT_EQ(chunks->size(), 1u);
      EXPECT_EQ(chunk_carries_answer(chunks->front()), answer) << body;
    }
  }
}

// A server that cuts text by UTF-16 units ends one chunk's content with
// the high half of a character and opens the next with the low half.
TEST(OpenAiStream, CharactersCutBetweenChunksAreJoined) {
  // smile and bad are the UTF-8 bytes that the expected lines use for a joined pair and for a half
  // left without a partner.
  const std::string smile = "\xF0\x9F\x98\x80";
  const std::string bad = "\xEF\xBF\xBD";
  const std::string body =
      frame(R"({"id":"c\ud83d","model":"\ude00m","choices":[{"delta":{"content":"ab\ud83d"}}]})") +
      frame(R"({"id":"c","choices":[{"delta":{"content":"\ude00cd\ud83d"}}]})") +
      frame(R"({"id":"c","choices":[{"delta":{"content":"x\ude00"}}]})") +
      frame(R"({"id":"c","choices":[{"delta":{"tool_calls":[{"index":0,"id":"t","function":)"
            R"({"name":"bash","arguments":"{\"c\":\"\ud83d"}}]}}]})") +
      frame(R"({"id":"c","choices":[{"delta":{"content":"\ud83d","tool_calls":[{"index":0,)"
            R"("function":{"arguments":"\ude00\"}"}}]}}]})") +
      frame(R"({"id":"c","choices":[{"delta":{"tool_calls":[{"index":0,"function":{"arguments":"\ud83d"}}]},)"
            R"("finish_reason":"tool_calls"}]})");
  auto events = run(body);
  ASSERT_TRUE(events.has_value()) << events.error();
  EXPECT_EQ(*events, (Lines{
                         "message_start c" + bad + " " + bad + "m",
                         "start 0 text",
                         "text 0 ab",
                         "text 0 " + smile + "cd",
                         "text 0 " + bad + "x" + bad,
                         "start 1 tool t bash {}",
                         "json 1 {\"c\":\"",
                         "json 1 " + smile + "\"}",
                         "json 1 " + bad,
                         "stop 1",
                         "text 0 " + bad,
                         "stop 0",
                         "message_delta tool_use 0/0",
                         "message_stop",
                     }));
  // Cut anywhere in the body, the events are the same.
  for (std::size_t cut = 0; cut <= body.size(); cut += 7) EXPECT_EQ(run(body, {cut}), events);
}

TEST(OpenAiStream, ParserGivesChunksAsFramesComplete) {
  OpenAiSseParser parser;
  const std::string a = frame(R"({"id":"a"})");
  const std::string b = frame(R"({"id":"b"})");
  // Two whole frames in one push give two chunks, in order.
  auto both = parser.push(a + b);
  ASSERT_TRUE(both.has_value());
  ASSERT_EQ(both->size(), 2u);
  EXPECT_EQ((*both)[1].id, "b");
  // Partial frames give nothing until the piece that completes a's frame arrives.
  EXPECT_TRUE(parser.push(a.substr(0, 3))->empty());
  EXPECT_TRUE(parser.push(a.substr(3, 5))->empty());
  auto third = parser.push(a.substr(8));
  ASSERT_TRUE(third.has_value());
  ASSERT_EQ(third->size(), 1u);
  // A bad frame drops the chunks cut before it in the same piece; later
  // frames stay buffered.
  auto bad = parser.push(a + "data: nope\n\n" + b);
  ASSERT_FALSE(bad.has_value());
  // An empty push releases frame b, which stayed buffered after the failure.
  auto rest = parser.push("");
  ASSERT_TRUE(rest.has_value());
  ASSERT_EQ(rest->size(), 1u);
  EXPECT_EQ((*rest)[0].id, "b");
}

TEST(OpenAiStream, AnyCutOfTheBodyGivesTheSameEvents) {
  // Every single cut position, from before the first byte to after the last, and then one push per
  // byte, must give the same events.
  for (std::size_t cut = 0; cut <= k_text_body.size(); ++cut) {
    auto events = run(k_text_body, {cut});
    ASSERT_TRUE(events.has_value()) << "cut at " << cut << ": " << events.error();
    ASSERT_EQ(*events, k_text_events) << "cut at " << cut;
  }
  std::vector<std::size_t> every;
  for (std::size_t i = 1; i < k_text_body.size(); ++i) every.push_back(i);
  auto bytewise = run(k_text_body, every);
  ASSERT_TRUE(bytewise.has_value());
  EXPECT_EQ(*bytewise, k_text_events);
}

TEST(OpenAiStream, BodyEndingAtAnyByteFailsOrEndsWellFormed) {
  // A body cut at any byte either fails with a json error or gives a result that is empty or else
  // starts with message_start, ends with message_stop and has text that is a prefix of Hello.
  for (std::size_t end = 0; end <= k_text_body.size(); ++end) {
    SCOPED_TRACE(end);
    auto events = run(k_text_body.substr(0, end));
    if (!events) {
      EXPECT_TRUE(events.error().starts_with("json error: ")) << events.error();
      continue;
    }
    if (events->empty()) continue;
    EXPECT_EQ(events->front(), "message_start c1 gpt-4o");
    EXPECT_EQ(events->back(), "message_stop");
    // Text pieces come through whole and in order.
    std::string text;
    for (const auto& line : *events) {
      if (line.starts_with("text 0 ")) text += line.substr(7);
    }
    EXPECT_TRUE(std::string("Hello").starts_with(text)) << text;
  }
}

TEST(OpenAiStream, ToolIndexThatWouldOverflowIsAFormatError) {
  // A tool block is its provider index plus one, so 4294967294 becomes block 4294967295 and is
  // accepted, while 4294967295 would need a block one larger and is expected to be refused.
  auto largest = run(frame(R"({"id":"o","choices":[{"delta":{"tool_calls":[{"index":4294967294,"function":{"name":"f"}}]}}]})"));
  ASSERT_TRUE(largest.has_value()) << largest.error();
  EXPECT_EQ((*largest)[1], "start 4294967295 tool tool_call_4294967294 f {}");

  auto over = run(frame(R"({"id":"o","choices":[{"delta":{"tool_calls":[{"index":4294967295,"function":{"name":"f"}}]}}]})"));
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error(), "invalid sse frame: tool call index 4294967295 is out of range");
}

TEST(OpenAiStream, AnErrorInTheStreamIsTheServicesApiError) {
  // This frame goes first so that each error chunk arrives after a message has begun.
  const std::string hello = frame(R"({"id":"c1","choices":[{"delta":{"content":"Hel"}}]})");
  struct Case {
    std::string chunk;
    std::string error;
  };
  // An error type picks the status (server_error gives 500, rate_limit_error gives 429) and is
  // shown in parentheses. A numeric code with no type becomes the status, and the whole chunk is
  // quoted. A string code with no type is shown in parentheses, with status 500.
  const std::vector<Case> cases = {
      {R"({"error":{"message":"The server had an error","type":"server_error","param":null,"code":null}})",
       "api returned 500 Internal Server Error (server_error): The server had an error"},
      {R"({"error":{"message":"Slow down","type":"rate_limit_error"}})",
       "api returned 429 Too Many Requests (rate_limit_error): Slow down"},
      // Beside a chunk, with a numeric code and no type.
      {R"({"id":"c1","choices":[{"delta":{"content":""},"finish_reason":"error"}],"error":{"code":502,"message":"Provider disconnected"}})",
       R"(api returned 502 Bad Gateway: {"id":"c1","choices":[{"delta":{"content":""},"finish_reason":"error"}],"error":{"code":502,"message":"Provider disconnected"}})"},
      {R"({"error":{"code":"context_length_exceeded","message":"Too long"}})",
       "api returned 500 Internal Server Error (context_length_exceeded): Too long"},
  };
  for (const auto& c : cases) {
    auto events = run(hello + frame(c.chunk));
    ASSERT_FALSE(events.has_value()) << c.chunk;
    EXPECT_EQ(events.error(), c.error);
  }
  // A null error member is no error.
  auto fine = run(frame(R"({"id":"c1","choices":[{"delta":{"content":"ok"}}],"error":null})"));
  ASSERT_TRUE(fine.has_value()) << fine.error();
}

}  // namespace
}  // namespace velk::api
