/*
 * Tests for `SseParser`, which turns pushed pieces of an SSE body into `StreamEvent`s and flushes
 * what remains on `finish`. `run` drives one parser over a list of pieces and stops at the first
 * error. The tests check that splitting the body any way gives the same events and that UTF-16
 * surrogate halves split across deltas are rejoined per block. They also cover frames that yield
 * no event, the frame size limit, and how an error affects the events around it.
 */
#include <gtest/gtest.h>

#include "api/sse.h"
#include "api/types.h"
#include "platform/tests/support/model_double.h"

namespace velk::api {
namespace {

std::string tag_of(const StreamEvent& event) {
  // The tag table must list names in the same order as the variant's alternatives, since the
  // active index picks the name.
  return std::string(StreamEvent::json_union().tags[event.value.index()]);
}

std::vector<std::string> tags(const std::vector<StreamEvent>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(tag_of(e));
  return out;
}

// Feeds `pieces` and then finishes; the events or the first error text.
std::expected<std::vector<StreamEvent>, std::string> run(
    const std::vector<std::string_view>& pieces) {
  SseParser parser;
  std::vector<StreamEvent> events;
  for (auto piece : pieces) {
    auto got = parser.push(piece);
    if (!got) return std::unexpected(got.error().message());
    for (auto& e : *got) events.push_back(std::move(e));
  }
  // `finish` runs only after every push succeeded, and its events come last.
  auto rest = parser.finish();
  if (!rest) return std::unexpected(rest.error().message());
  for (auto& e : *rest) events.push_back(std::move(e));
  return events;
}

TEST(SseParser, EveryCutOfAStreamGivesTheSameEvents) {
  for (const std::string& sep : {std::string("\n\n"), std::string("\r\n\r\n")}) {
    // By the size check below, three text pieces make an eight-event stream. "ö" is two bytes, so
    // some cuts split it between pieces.
    std::string body = testing::text_stream({"Hel", "lo ", "w\xc3\xb6rld"});
    if (sep != "\n\n") {
      std::string crlf;
      // Each "\n" becomes "\r\n", giving the same stream with CRLF line ends and "\r\n\r\n"
      // separators.
      for (char c : body) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
      body = crlf;
    }
    const auto whole = run({body});
    ASSERT_TRUE(whole.has_value()) << whole.error();
    ASSERT_EQ(whole->size(), 8u);
    // Every two-piece cut, from empty-first to empty-second, and the byte-by-byte feed must match
    // the whole-body result.
    for (std::size_t a = 0; a <= body.size(); ++a) {
      const std::string_view v(body);
      EXPECT_EQ(run({v.substr(0, a), v.substr(a)}), whole) << "cut at " << a;
    }
    std::vector<std::string_view> bytes;
    for (std::size_t i = 0; i < body.size(); ++i)
      bytes.push_back(std::string_view(body).substr(i, 1));
    EXPECT_EQ(run(bytes), whole);
  }
}

std::vector<std::string> texts_of(const std::vector<StreamEvent>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) {
    if (const auto* d = std::get_if<ContentBlockDeltaEvent>(&e.value)) {
      // Deltas print as "index:text", so the block a text belongs to shows in the comparison;
      // other events print their tag.
      out.push_back(std::to_string(d->index) + ":" + delta_text(d->delta));
    } else {
      out.push_back(tag_of(e));
    }
  }
  return out;
}

// A server that cuts text by UTF-16 units: half a character ends one delta
// and the other half opens the block's next one.
TEST(SseParser, CharactersCutBetweenDeltasAreJoined) {
  const std::string smile = "\xF0\x9F\x98\x80";
  const std::string bad = "\xEF\xBF\xBD";
  const auto delta = [](int index, const std::string& type, const std::string& field,
                        const std::string& escaped) {
    return testing::sse_frame("content_block_delta",
                              R"({"type":"content_block_delta","index":)" + std::to_string(index) +
                                  R"(,"delta":{"type":")" + type + R"(",")" + field + R"(":")" +
                                  escaped + R"("}})");
  };
  const std::string body =
      delta(0, "text_delta", "text", R"(ab\ud83d)") +
      delta(1, "input_json_delta", "partial_json", R"({\"q\":\"\ud83d)") +
      delta(0, "text_delta", "text", R"(\ude00cd\ud83d)") +
      delta(1, "input_json_delta", "partial_json", R"(\ude00\"})") +
      delta(0, "text_delta", "text", R"(x)") +
      delta(2, "text_delta", "text", R"(\ude00y\ud83d)") +
      testing::sse_frame("content_block_stop", R"({"type":"content_block_stop","index":2})") +
      delta(3, "text_delta", "text", R"(z\ud83d)");
  auto events = run({body});
  ASSERT_TRUE(events.has_value()) << events.error();
  EXPECT_EQ(texts_of(*events), (std::vector<std::string>{
                                   "0:ab", "1:{\"q\":\"", "0:" + smile + "cd", "1:" + smile + "\"}",
                                   "0:" + bad + "x", "2:" + bad + "y", "2:" + bad,
                                   "content_block_stop", "3:z", "3:" + bad}));
  // The same whatever the pieces the body comes in.
  for (std::size_t cut = 0; cut <= body.size(); cut += 5) {
    EXPECT_EQ(run({std::string_view(body).substr(0, cut), std::string_view(body).substr(cut)}), events);
  }
}

TEST(SseParser, FramesComeOutOnlyWhenWhole) {
  const std::string stop = "data: {\"type\":\"message_stop\"}\n\n";
  SseParser parser;
  // The piece ends mid-frame, so only the finished message_stop comes out; the rest waits for its
  // separator.
  auto first = parser.push(stop + "data: {\"type\":\"content_block_stop\",");
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(tags(*first), (std::vector<std::string>{"message_stop"}));
  auto second = parser.push("\"index\":2}\n\n");
  ASSERT_TRUE(second.has_value());
  ASSERT_EQ(tags(*second), (std::vector<std::string>{"content_block_stop"}));
  EXPECT_EQ(std::get<ContentBlockStopEvent>((*second)[0].value).index, 2u);
  // The second piece ended the held frame, so `finish` has nothing left.
  EXPECT_TRUE(parser.finish()->empty());
}

TEST(SseParser, FramesThatCarryNoEvent) {
  // A comment, pings (even with non-JSON data), an empty frame, an event line with no data and
  // [DONE] all pass without an error or an event.
  const auto events =
      run({": keep-alive\n\n"
           "event: ping\ndata: {\"type\": \"ping\"}\n\n"
           "event: ping\ndata: not even json\n\n"
           "\n\n"
           "event: message_stop\n\n"
           "data: [DONE]\n\n"});
  ASSERT_TRUE(events.has_value()) << events.error();
  EXPECT_TRUE(events->empty());
}

// What keeps a stream alive: every event but a delta with nothing in it.
TEST(SseParser, WhatCarriesTheAnswer) {
  const auto delta = [](std::string_view kind, std::string_view field, std::string_view text) {
    return R"({"type":"content_block_delta","index":0,"delta":{"type":")" + std::string(kind) +
           R"(",")" + std::string(field) + R"(":")" + std::string(text) + R"("}})";
  };
  // Empty text, JSON, thinking and signature deltas do not carry the answer; every other event
  // here does, including stops and empty block starts.
  const std::vector<std::pair<std::string, bool>> cases = {
      {R"({"type":"message_start","message":{"id":"m","type":"message","role":"assistant","model":"x",)"
       R"("content":[],"usage":{"input_tokens":1,"output_tokens":1}}})",
       true},
      {R"({"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})",
       true},
      {delta("text_delta", "text", ""), false},
      {delta("text_delta", "text", "a"), true},
      {delta("input_json_delta", "partial_json", ""), false},
      {delta("input_json_delta", "partial_json", "{"), true},
      {delta("thinking_delta", "thinking", ""), false},
      {delta("thinking_delta", "thinking", "hm"), true},
      {delta("signature_delta", "signature", ""), false},
      {delta("signature_delta", "signature", "c2ln"), true},
      {R"({"type":"content_block_stop","index":0})", true},
      {R"({"type":"message_delta","delta":{"stop_reason":"end_turn"},"usage":{"input_tokens":1,"output_tokens":2}})",
       true},
      {R"({"type":"message_stop"})", true},
  };
  for (const auto& [data, answer] : cases) {
    const auto events = run({"data: " + data + "\n\n"});
    ASSERT_TRUE(events.has_value()) << events.error();
    // Each case is one frame that must give exactly one event.
    ASSERT_EQ(events->size(), 1u) << data;
    EXPECT_EQ(carries_answer(events->front()), answer) << data;
  }
}

// One frame past the limit ends the stream with an error naming the limit;
// the events of earlier frames in the same piece are dropped with it.
TEST(SseParser, AFramePastTheLimitIsAnError) {
  const std::string stop = "data: {\"type\":\"message_stop\"}\n\n";
  // The limit is 1024 bytes per frame.
  SseParser parser(1024);
  // A frame of exactly 1024 bytes.
  auto fits =
      parser.push(stop + "data: {\"type\":\"message_stop\"" + std::string(995, ' ') + "}\n\n");
  ASSERT_TRUE(fits.has_value()) << fits.error().message();
  EXPECT_EQ(fits->size(), 2u);
  // This frame is still arriving at 1052 bytes, past the limit. The whole piece fails, including
  // the complete message_stop before it.
  auto over = parser.push(stop + "data: {\"type\":\"message_stop\"" + std::string(1024, ' '));
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().message(), "invalid sse frame: stream event exceeds the 1 KiB limit");
  // Once the limit trips, later pushes fail too, even ones that end the frame.
  EXPECT_FALSE(parser.push("}\n\n" + stop).has_value());
}

TEST(SseParser, TheJsonTypeDecidesTheEventNotTheEventLine) {
  const auto events = run({"event: message_start\ndata: {\"type\":\"message_stop\"}\n\n"});
  ASSERT_TRUE(events.has_value());
  // The event line says message_start, but the JSON type decides the event, so message_stop comes
  // out.
  EXPECT_EQ(tags(*events), (std::vector<std::string>{"message_stop"}));
}

TEST(SseParser, MultiLineDataIsJoinedWithLineFeeds) {
  // The data lines join with "\n", which is plain whitespace inside JSON, so the object still
  // parses.
  const auto events = run({"data: {\"type\":\ndata: \"content_block_stop\",\"index\":1}\n\n"});
  ASSERT_TRUE(events.has_value()) << events.error();
  EXPECT_EQ(tags(*events), (std::vector<std::string>{"content_block_stop"}));
}

TEST(SseParser, CrlfFrameBeforeAnLfFrameIsCutFirst) {
  // Cutting at the later "\n\n" first would glue both frames into one text.
  const auto events =
      run({"data: {\"type\":\"message_stop\"}\r\n\r\n"
           "data: {\"type\":\"content_block_stop\",\"index\":0}\n\n"});
  ASSERT_TRUE(events.has_value()) << events.error();
  EXPECT_EQ(tags(*events), (std::vector<std::string>{"message_stop", "content_block_stop"}));
}

TEST(SseParser, ABadFrameFailsThePieceAndDropsItsEarlierEvents) {
  SseParser parser;
  // message_stop parses first, but the error drops it with the rest of the piece.
  auto failed = parser.push(
      "data: {\"type\":\"message_stop\"}\n\n"
      "data: {oops}\n\n"
      "data: {\"type\":\"content_block_stop\",\"index\":3}\n\n");
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(), "json error: key must be a string at line 1 column 2");
  // The frames after the bad one stay and come out with the next piece.
  auto next = parser.push("");
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(tags(*next), (std::vector<std::string>{"content_block_stop"}));
}

TEST(SseParser, FinishReadsTheUnterminatedLastFrameOnce) {
  SseParser parser;
  ASSERT_TRUE(parser.push("data: {\"type\":\"message_stop\"}").value().empty());
  // With no trailing separator, `finish` parses the last frame; a second call finds nothing left.
  EXPECT_EQ(tags(parser.finish().value()), (std::vector<std::string>{"message_stop"}));
  EXPECT_TRUE(parser.finish().value().empty());

  SseParser broken;
  ASSERT_TRUE(broken.push("data: {\"type\":").has_value());
  auto rest = broken.finish();
  ASSERT_FALSE(rest.has_value());
  // The incomplete JSON is only seen at `finish`, and it fails there as a JSON error.
  EXPECT_NE(rest.error().as<ApiError::Json>(), nullptr);
}

}  // namespace
}  // namespace velk::api
