/*
 * Tests AnthropicClient end to end against ModelDouble, an in-process server that replays scripted
 * replies and records each request it gets. Rig pairs one server with clients that log their retry
 * waits instead of sleeping. drain pulls a stream to its end or its error, and text_of and
 * kinds_of reduce the events to text and tags for comparison. The cases cover the exact request
 * bytes, auth and request-id headers, retry counts and waits, SSE framing cut at any byte,
 * keep-alive idle limits, and credentials taken from the environment or a saved file.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "api/providers/anthropic_provider.h"
#include "api/retry.h"
#include "platform/tests/support/model_double.h"
#include "platform/tests/support/scoped_env.h"
#include "platform/tests/temp_dir.h"
#include "platform/utf8.h"
#include "runtime/credentials.h"

namespace velk::api {
namespace {

using namespace std::chrono_literals;
using testing::ModelDouble;
using testing::ScriptedReply;

// The smallest request; the exact body expected in StreamedRequestIsSentByteForByte follows from
// these fields.
MessageRequest hi_request() {
  MessageRequest request;
  request.model = "claude-opus-4-6";
  request.max_tokens = 32000;
  request.messages.push_back(
      InputMessage{"user", {InputContentBlock{InputContentBlock::Text{"hi"}}}});
  return request;
}

// A minimal valid non-streamed reply. RequestIds adds a member by inserting it before the final
// closing brace.
constexpr std::string_view k_reply =
    R"({"id":"msg_1","type":"message","role":"assistant","content":[{"type":"text","text":"hello"}],)"
    R"("model":"claude-opus-4-6","stop_reason":"end_turn","usage":{"input_tokens":3,"output_tokens":5}})";

// A client of the double that records its waits instead of sleeping.
struct Rig {
  ModelDouble server;
  std::vector<std::chrono::nanoseconds> waits;

  // Each call builds a fresh client aimed at this Rig's server. The sleeper captures this, so a
  // client must not outlive its Rig.
  AnthropicClient client(AuthSource auth = AuthSource{AuthSource::ApiKey{"sk-test"}}) {
    return AnthropicClient(std::move(auth))
        .with_base_url(server.base_url())
        .with_sleeper([this](std::chrono::nanoseconds d) { waits.push_back(d); });
  }
};

// Every event of the stream, or the error that ended it.
struct Drained {
  std::vector<StreamEvent> events;
  std::optional<ApiError> error;
};

// An error from next_event ends the drain with that error, while an empty event ends it cleanly.
Drained drain(AnthropicMessageStream& stream) {
  Drained out;
  for (;;) {
    auto event = stream.next_event();
    if (!event) {
      out.error = std::move(event.error());
      return out;
    }
    if (!*event) return out;
    out.events.push_back(std::move(**event));
  }
}

// Looks the tag up by variant index, so it relies on json_union's tags being listed in the order
// of the variant's alternatives.
std::string_view stream_event_tag(const StreamEvent& event) {
  return StreamEvent::json_union().tags[event.value.index()];
}

// Only text deltas count; JSON, thinking and signature deltas are skipped.
std::string text_of(const std::vector<StreamEvent>& events) {
  std::string text;
  for (const auto& event : events) {
    if (const auto* delta = std::get_if<ContentBlockDeltaEvent>(&event.value)) {
      if (const auto* t = std::get_if<ContentBlockDelta::TextDelta>(&delta->delta.value))
        text += t->text;
    }
  }
  return text;
}

std::vector<std::string> kinds_of(const std::vector<StreamEvent>& events) {
  std::vector<std::string> kinds;
  for (const auto& event : events) kinds.emplace_back(stream_event_tag(event));
  return kinds;
}

// The events of text_stream() with three deltas; its ping frame gives none.
const std::vector<std::string> k_text_kinds = {
    "message_start",       "content_block_start", "content_block_delta", "content_block_delta",
    "content_block_delta", "content_block_stop",  "message_delta",       "message_stop"};

TEST(AnthropicClient, StreamedRequestIsSentByteForByte) {
  Rig rig;
  rig.server.push(ScriptedReply::sse(testing::text_stream({"Hel", "lo"})));
  auto stream = rig.client().stream_message(hi_request());
  ASSERT_TRUE(stream.has_value()) << stream.error().message();
  const auto drained = drain(*stream);
  ASSERT_FALSE(drained.error) << drained.error->message();
  EXPECT_EQ(text_of(drained.events), "Hello");

  const auto sent = rig.server.requests().at(0);
  EXPECT_EQ(sent.method, "POST");
  EXPECT_EQ(sent.target, "/v1/messages");
  // stream comes last and is true even though hi_request never sets it.
  EXPECT_EQ(
      sent.body,
      R"({"model":"claude-opus-4-6","max_tokens":32000,"messages":[{"role":"user","content":[{"type":"text","text":"hi"}]}],"stream":true})");
  EXPECT_EQ(sent.header("anthropic-version"), "2023-06-01");
  EXPECT_EQ(sent.header("content-type"), "application/json");
  EXPECT_EQ(sent.header("x-api-key"), "sk-test");
  // A plain API key sends x-api-key and no authorization header.
  EXPECT_FALSE(sent.header("authorization").has_value());
}

// Long texts are not copied into the body but escaped as it is read; the
// bytes must be those of the request written whole, however they are read.
TEST(AnthropicClient, LongRequestsAreSentByteForByte) {
  std::string prose;
  while (prose.size() < 300000) prose += "line \"q\" \\ tab\t\x01 \xC2\x85 \xE2\x9C\x93 end\n";
  MessageRequest request = hi_request();
  request.system = prose;
  request.messages.push_back(InputMessage{
      "assistant",
      {InputContentBlock{InputContentBlock::Text{prose.substr(3)}},
       InputContentBlock{InputContentBlock::ToolUse{"t1", "bash", json::Value{{"command", prose.substr(0, 2000)}}}}}});
  request.messages.push_back(InputMessage{
      "user",
      {InputContentBlock{InputContentBlock::ToolResult{
           "t1", {ToolResultContentBlock{ToolResultContentBlock::Text{prose + prose}}}, true}},
       InputContentBlock{InputContentBlock::Text{std::string(5000, 'b') + "\xFF invalid"}},
       InputContentBlock{InputContentBlock::Text{std::string(1023, 'c')}},
       InputContentBlock{InputContentBlock::Text{std::string(1024, 'd')}}}});
  request.tools = {ToolDefinition{"bash", prose.substr(0, 4000), json::Value::object()}};
  request.tool_choice = ToolChoice{ToolChoice::Auto{}};

  for (const bool stream : {false, true}) {
    MessageRequest expected = request;
    expected.stream = stream;
    const std::string whole = message_request_to_json(expected);
    // The body is built from the original request with the stream flag passed in, and must equal
    // the JSON of a copy whose stream member is set.
    const auto body = message_request_body(request, stream);
    EXPECT_EQ(body->size(), whole.size());
    EXPECT_EQ(body->to_string(), whole);
    // Reads of 1 byte, 5 bytes, an odd 4093 bytes and 1 MiB make pieces end at many different
    // places inside escapes and multi-byte characters.
    for (const std::size_t piece : {std::size_t{1}, std::size_t{5}, std::size_t{4093}, std::size_t{1} << 20}) {
      std::string read;
      std::vector<char> buffer(piece);
      // Half way, a read from the start (a rewind) begins again.
      for (std::size_t n; (n = body->read(read.size(), buffer.data(), piece)) > 0;) {
        read.append(buffer.data(), n);
        // The restart fires in the one piece that first reaches half the body; with pieces of 5,
        // that is once read.size() falls in [W/2, W/2 + 5).
        if (read.size() >= whole.size() / 2 && read.size() < whole.size() / 2 + piece) {
          read.clear();
          ASSERT_GT(body->read(0, buffer.data(), piece), 0u);
          read.append(buffer.data(), std::min(piece, whole.size()));
          break;
        }
      }
      for (std::size_t n; (n = body->read(read.size(), buffer.data(), piece)) > 0;) read.append(buffer.data(), n);
      EXPECT_EQ(read, whole) << "pieces of " << piece;
    }
  }

  Rig rig;
  rig.server.push(ScriptedReply::sse(testing::text_stream({"ok"})));
  auto stream = rig.client().stream_message(request);
  ASSERT_TRUE(stream.has_value()) << stream.error().message();
  EXPECT_FALSE(drain(*stream).error);
  MessageRequest streamed = request;
  streamed.stream = true;
  // The body the client sends must match the JSON written whole, as it did for the direct reads
  // above.
  EXPECT_EQ(rig.server.requests().at(0).body, message_request_to_json(streamed));
}

TEST(AnthropicClient, PlainSendReadsTheReplyWithoutStreamMember) {
  Rig rig;
  rig.server.push(
      ScriptedReply::json(std::string(k_reply)).with_header("request-id", "req_header"));
  MessageRequest request = hi_request();
  // The server would reject a streamed body here, so send_message must leave the member out, which
  // the last check confirms.
  request.stream = true;  // the client decides, not the caller
  auto response = rig.client().send_message(request);
  ASSERT_TRUE(response.has_value()) << response.error().message();
  EXPECT_EQ(response->id, "msg_1");
  EXPECT_EQ(response->request_id, "req_header");
  EXPECT_EQ(response->usage.output_tokens, 5u);
  EXPECT_EQ(rig.server.requests().at(0).body.find("\"stream\""), std::string::npos);
}

TEST(AnthropicClient, AuthHeaders) {
  struct Case {
    AuthSource auth;
    std::optional<std::string> api_key;
    std::optional<std::string> authorization;
  };
  const std::vector<Case> cases = {
      {AuthSource{AuthSource::None{}}, std::nullopt, std::nullopt},
      {AuthSource{AuthSource::ApiKey{"k1"}}, "k1", std::nullopt},
      {AuthSource{AuthSource::BearerToken{"t1"}}, std::nullopt, "Bearer t1"},
      {AuthSource{AuthSource::ApiKeyAndBearer{"k2", "t2"}}, "k2", "Bearer t2"},
  };
  for (const auto& c : cases) {
    Rig rig;
    rig.server.push(ScriptedReply::json(std::string(k_reply)));
    ASSERT_TRUE(rig.client(c.auth).send_message(hi_request()).has_value());
    const auto sent = rig.server.requests().at(0);
    EXPECT_EQ(sent.header("x-api-key"), c.api_key);
    EXPECT_EQ(sent.header("authorization"), c.authorization);
    // No more than two auth headers in all, and when both are sent, x-api-key comes first.
    EXPECT_LE(sent.header_count("x-api-key") + sent.header_count("authorization"), 2u);
    if (c.api_key && c.authorization) {
      auto pos = [&](std::string_view name) {
        return std::find_if(sent.headers.begin(), sent.headers.end(),
                            [&](const auto& h) { return platform::ascii_iequals(h.first, name); });
      };
      EXPECT_LT(pos("x-api-key"), pos("authorization"));
    }
  }
}

TEST(AnthropicClient, RequestIds) {
  struct Case {
    std::vector<testing::Header> headers;
    bool body_has_id;
    std::optional<std::string> expected;
  };
  const std::vector<Case> cases = {
      {{{"request-id", "req_a"}}, false, "req_a"},
      {{{"x-request-id", "req_b"}}, false, "req_b"},
      {{{"request-id", "req_a"}, {"x-request-id", "req_b"}}, false, "req_a"},
      {{{"request-id", "req_a"}}, true, "from_body"},
      {{}, false, std::nullopt},
      {{{"request-id", "caf\xc3\xa9"}, {"x-request-id", "req_b"}}, false, std::nullopt},
  };
  for (const auto& c : cases) {
    Rig rig;
    std::string body(k_reply);
    if (c.body_has_id) body.insert(body.size() - 1, R"(,"request_id":"from_body")");
    ScriptedReply reply = ScriptedReply::json(body);
    for (const auto& [name, value] : c.headers) reply.with_header(name, value);
    rig.server.push(reply);
    auto response = rig.client().send_message(hi_request());
    ASSERT_TRUE(response.has_value()) << response.error().message();
    EXPECT_EQ(response->request_id, c.expected);

    // The same Rig also serves a stream, whose request id comes only from the header.
    rig.server.push(
        ScriptedReply::sse(testing::text_stream({"x"})).with_header("request-id", "req_stream"));
    auto stream = rig.client().stream_message(hi_request());
    ASSERT_TRUE(stream.has_value());
    EXPECT_EQ(stream->request_id(), "req_stream");
  }
}

TEST(AnthropicClient, BaseUrlTrailingSlashesAreDropped) {
  // Trailing slashes are stripped, so none, one or two of them give the same target.
  for (std::string suffix : {"", "/", "//"}) {
    Rig rig;
    rig.server.push(ScriptedReply::json(std::string(k_reply)));
    ASSERT_TRUE(rig.client()
                    .with_base_url(rig.server.base_url() + suffix)
                    .send_message(hi_request())
                    .has_value());
    EXPECT_EQ(rig.server.requests().at(0).target, "/v1/messages") << suffix;
  }
}

TEST(AnthropicClient, UnreadableReplyIsADecodeFailureAndNotRetried) {
  Rig rig;
  // Missing the type member is a decode error; it is reported once, with no retry.
  rig.server.push(ScriptedReply::json(R"({"id":"x"})"));
  auto response = rig.client().send_message(hi_request());
  ASSERT_FALSE(response.has_value());
  const auto* http = response.error().as<ApiError::Http>();
  ASSERT_NE(http, nullptr) << response.error().message();
  EXPECT_TRUE(http->error.is_decode());
  EXPECT_EQ(response.error().message(),
            "http error: error decoding response body: missing field `type` at line 1 column 10");
  EXPECT_EQ(rig.server.request_count(), 1u);
}

TEST(AnthropicClient, StreamOpensOnlyAfterRetriesSucceed) {
  Rig rig;
  rig.server.push(ScriptedReply::error_envelope(429, "rate_limit_error", "slow down"));
  rig.server.push(ScriptedReply::text(503, "busy"));
  rig.server.push(ScriptedReply::sse(testing::text_stream({"ok"})));
  auto stream = rig.client().stream_message(hi_request());
  ASSERT_TRUE(stream.has_value()) << stream.error().message();
  EXPECT_EQ(text_of(drain(*stream).events), "ok");
  EXPECT_EQ(rig.server.request_count(), 3u);
  // Two failed attempts give two waits, doubling from 200 ms.
  EXPECT_EQ(rig.waits, (std::vector<std::chrono::nanoseconds>{200ms, 400ms}));
}

TEST(AnthropicClient, OverloadedStatusIsRetriedLikeUnavailable) {
  Rig rig;
  rig.server.push(ScriptedReply::error_envelope(529, "overloaded_error", "Overloaded"));
  rig.server.push(ScriptedReply::sse(testing::text_stream({"ok"})));
  auto stream = rig.client().stream_message(hi_request());
  ASSERT_TRUE(stream.has_value()) << stream.error().message();
  EXPECT_EQ(text_of(drain(*stream).events), "ok");
  EXPECT_EQ(rig.server.request_count(), 2u);

  Rig exhausted;
  // The second argument queues three copies, one for each of the three attempts.
  exhausted.server.push(ScriptedReply::error_envelope(529, "overloaded_error", "Overloaded"), 3);
  auto failed = exhausted.client().stream_message(hi_request());
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(exhausted.server.request_count(), 3u);
  // 529 has no standard reason phrase, hence the unknown status code text.
  EXPECT_EQ(failed.error().message(),
            "api failed after 3 attempts: api returned 529 <unknown status code> "
            "(overloaded_error): Overloaded");
}

TEST(AnthropicClient, ExhaustedRetriesReportTheLastReply) {
  Rig rig;
  rig.server.push(ScriptedReply::error_envelope(429, "rate_limit_error", "slow down"), 3);
  auto stream = rig.client().stream_message(hi_request());
  ASSERT_FALSE(stream.has_value());
  EXPECT_EQ(stream.error().message(),
            "api failed after 3 attempts: api returned 429 Too Many Requests (rate_limit_error): "
            "slow down");
  EXPECT_EQ(rig.waits, (std::vector<std::chrono::nanoseconds>{200ms, 400ms}));
}

// An empty base URL fails as an HTTP error, and the empty waits list shows no retry was slept for.
TEST(AnthropicClient, EmptyBaseUrlFailsOnceWithAnHttpError) {
  Rig rig;
  auto response = rig.client().with_base_url("").send_message(hi_request());
  ASSERT_FALSE(response.has_value());
  EXPECT_NE(response.error().as<ApiError::Http>(), nullptr) << response.error().message();
  EXPECT_TRUE(rig.waits.empty());
}

TEST(AnthropicClient, StreamBodiesCutAnywhereGiveTheSameEvents) {
  const std::string body = testing::text_stream({"Hel", "lo, ", "w\xc3\xb6rld"});
  // Cuts every 1, 2 or 3 bytes split the two-byte ö and the CR LF and LF separators; 64 splits
  // within frames.
  for (std::size_t every : {1u, 2u, 3u, 7u, 64u}) {
    Rig rig;
    rig.server.push(ScriptedReply::sse(body).cut_every(every));
    auto stream = rig.client().stream_message(hi_request());
    ASSERT_TRUE(stream.has_value());
    const auto drained = drain(*stream);
    ASSERT_FALSE(drained.error) << drained.error->message();
    EXPECT_EQ(text_of(drained.events), "Hello, w\xc3\xb6rld") << every;
    EXPECT_EQ(kinds_of(drained.events), k_text_kinds) << every;
  }
}

TEST(AnthropicClient, LastFrameWithoutBlankLineStillArrives) {
  Rig rig;
  std::string body = testing::text_stream({"a"});
  // Removes the final blank line, so the last frame is ended only by the close of the body.
  body.resize(body.size() - 2);  // no blank line after message_stop
  rig.server.push(ScriptedReply::sse(body));
  auto stream = rig.client().stream_message(hi_request());
  ASSERT_TRUE(stream.has_value());
  const auto drained = drain(*stream);
  ASSERT_FALSE(drained.error);
  ASSERT_FALSE(drained.events.empty());
  EXPECT_EQ(stream_event_tag(drained.events.back()), "message_stop");
  // Asking again after the end gives another clean end, not an error.
  auto again = stream->next_event();
  ASSERT_TRUE(again.has_value());
  EXPECT_FALSE(again->has_value());
}

TEST(AnthropicClient, BrokenStreamsEndInAnError) {
  const std::string good = testing::text_stream({"a"});
  struct Case {
    const char* name;
    ScriptedReply reply;
    std::string error;  // message text, or a prefix ending in "…"
  };
  const std::vector<Case> cases = {
      {"error event",
       ScriptedReply::sse(
           testing::sse_frame("message_start",
                              good.substr(good.find("{"), good.find("\n\n") - good.find("{"))) +
           testing::sse_frame(
               "error",
               R"({"type":"error","error":{"type":"overloaded_error","message":"Overloaded"}})")),
       "api returned 529 <unknown status code> (overloaded_error): Overloaded"},
      {"malformed frame", ScriptedReply::sse("data: {\"type\":\"message_stop\"\n\n"),
       "json error: EOF while parsing an object at line 1 column 22"},
      {"unknown delta of a known event",
       ScriptedReply::sse(
           "data: {\"type\":\"content_block_delta\",\"index\":0,\"delta\":{\"type\":\"mystery\"}}\n\n"),
       "json error: unknown variant `mystery`, expected one of `text_delta`, `input_json_delta`, "
       "`thinking_delta`, `signature_delta`"},
      {"connection dropped", ScriptedReply::sse(good).drop_after(good.size() / 2),
       "http error: failed to read response body: …"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    rig.server.push(c.reply);
    auto stream = rig.client().stream_message(hi_request());
    ASSERT_TRUE(stream.has_value()) << stream.error().message();
    const auto drained = drain(*stream);
    ASSERT_TRUE(drained.error.has_value());
    const std::string text = drained.error->message();
    if (c.error.ends_with("…")) {
      // The ellipsis is three bytes in UTF-8, so those three bytes are dropped before the prefix
      // match.
      EXPECT_TRUE(text.starts_with(c.error.substr(0, c.error.size() - 3))) << text;
    } else {
      EXPECT_EQ(text, c.error);
    }
    EXPECT_EQ(rig.server.request_count(), 1u);  // a stream is never retried once open
  }
}

TEST(AnthropicClient, UnknownEventTypesAreSkipped) {
  // The service may add event types at any time; a client skips them.
  std::string body = testing::text_stream({"Hel", "l", "o"});
  const std::string unknown =
      testing::sse_frame("content_block_citation", R"({"type":"content_block_citation","index":0})") +
      "data: {\"type\":\"ping\"}\n\n" + testing::sse_frame("mystery", R"({"extra":1,"type":"mystery"})");
  // Unknown frames go in just before the first delta and again at the end; the data-only ping has
  // no event line.
  body.insert(body.find("event: content_block_delta"), unknown);
  body += unknown;
  Rig rig;
  rig.server.push(ScriptedReply::sse(body));
  auto stream = rig.client().stream_message(hi_request());
  ASSERT_TRUE(stream.has_value()) << stream.error().message();
  const auto drained = drain(*stream);
  ASSERT_FALSE(drained.error) << drained.error->message();
  EXPECT_EQ(text_of(drained.events), "Hello");
  EXPECT_EQ(kinds_of(drained.events), k_text_kinds);
}

// Pings keep a stream open while the answer is being made, but only for the
// idle limit in a row: a service that sends nothing else is as idle as a
// silent one. Pieces come 100 ms apart, the limit is 1 s.
TEST(AnthropicClient, PingsAloneKeepAStreamOpenOnlyForTheIdleLimit) {
  const std::string good = testing::text_stream({"a"});
  const std::string start = good.substr(0, good.find("\n\n") + 2);
  const std::string ping = testing::sse_frame("ping", R"({"type": "ping"})");
  const std::string delta = testing::sse_frame(
      "content_block_delta",
      R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"x"}})");
  // Each piece is a separate write of the body, 100 ms apart, so the idle clock sees one arrival
  // per piece.
  const auto serve = [&](const std::vector<std::string>& pieces) {
    std::string body;
    std::vector<std::size_t> cuts;
    for (const std::string& piece : pieces) {
      body += piece;
      cuts.push_back(body.size());
    }
    Rig rig;
    rig.server.push(ScriptedReply::sse(body, cuts).delay_pieces(100ms));
    platform::HttpTransportOptions options;
    options.idle_timeout = 1s;
    auto stream = rig.client()
                      .with_transport(platform::make_curl_transport(options))
                      .stream_message(hi_request());
    EXPECT_TRUE(stream.has_value());
    return stream ? drain(*stream) : Drained{};
  };

  std::vector<std::string> pings_only{start};
  // Twenty pings take 2 s, twice the 1 s limit, and nothing but message_start arrives before the
  // timeout.
  for (int i = 0; i < 20; ++i) pings_only.push_back(ping);
  const Drained idle = serve(pings_only);
  ASSERT_TRUE(idle.error.has_value());
  EXPECT_TRUE(is_idle_timeout(*idle.error));
  EXPECT_EQ(idle.error->message(),
            "http error: operation timed out: only keep-alive frames received for 1 s (idle limit)");
  EXPECT_EQ(kinds_of(idle.events), std::vector<std::string>{"message_start"});

  // Pings between events, for longer than the limit in all: nothing ends.
  std::vector<std::string> mixed{
      start, testing::sse_frame("content_block_start",
                                R"({"type":"content_block_start","index":0,)"
                                R"("content_block":{"type":"text","text":""}})")};
  // Thirty pieces take 3 s in all, but a delta every 200 ms keeps resetting the limit.
  for (int i = 0; i < 15; ++i) {
    mixed.push_back(ping);
    mixed.push_back(delta);
  }
  const Drained busy = serve(mixed);
  ASSERT_FALSE(busy.error) << busy.error->message();
  EXPECT_EQ(text_of(busy.events), std::string(15, 'x'));
}

TEST(AnthropicClient, StreamErrorEventCarriesTheServiceTypeAndMessage) {
  auto parsed = parse_sse_frame(
      "event: error\ndata: "
      "{\"type\":\"error\",\"error\":{\"type\":\"rate_limit_error\",\"message\":\"slow\"}}");
  ASSERT_FALSE(parsed.has_value());
  const auto* api = parsed.error().as<ApiError::Api>();
  ASSERT_NE(api, nullptr) << parsed.error().message();
  EXPECT_EQ(api->error_type, "rate_limit_error");
  EXPECT_EQ(api->message, "slow");
  // The status comes from the error type: rate_limit_error maps to 429.
  EXPECT_EQ(api->status, 429);
  EXPECT_EQ(parsed.error().message(),
            "api returned 429 Too Many Requests (rate_limit_error): slow");

  // Only the service's own error shape: anything else stays a JSON error.
  auto other = parse_sse_frame(R"(data: {"type":"error","error":{}})");
  ASSERT_FALSE(other.has_value());
  EXPECT_NE(other.error().as<ApiError::Json>(), nullptr);
}

// Environment-built clients.
class AnthropicEnv : public ::testing::Test {
 protected:
  // Clears every variable the client reads and points the config home at a fresh temporary
  // directory, so credentials.json is read only from there.
  void SetUp() override {
    env_.unset("ANTHROPIC_API_KEY");
    env_.unset("ANTHROPIC_AUTH_TOKEN");
    env_.unset("ANTHROPIC_BASE_URL");
    env_.set("VELK_CONFIG_HOME", tmp_.path().string());
  }
  // The temporary stream is flushed and closed at the end of the statement, before the next read.
  void save(const std::string& text) { std::ofstream(tmp_.path() / "credentials.json") << text; }

  platform::TempDir tmp_;
  testing::ScopedEnv env_;
};

TEST_F(AnthropicEnv, CredentialsFromTheEnvironment) {
  env_.set("ANTHROPIC_API_KEY", "k");
  EXPECT_EQ(read_anthropic_auth_from_env().value(), AuthSource{AuthSource::ApiKey{"k"}});
  env_.set("ANTHROPIC_AUTH_TOKEN", "t");
  // A key and a token together give both headers.
  EXPECT_EQ(read_anthropic_auth_from_env().value(),
            (AuthSource{AuthSource::ApiKeyAndBearer{"k", "t"}}));
  // An empty key counts as unset.
  env_.set("ANTHROPIC_API_KEY", "");
  EXPECT_EQ(read_anthropic_auth_from_env().value(), AuthSource{AuthSource::BearerToken{"t"}});
  // A token that is not valid UTF-8 is an error, not a fallback.
  env_.set("ANTHROPIC_AUTH_TOKEN", "bad\xff");
  auto bad = read_anthropic_auth_from_env();
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(),
            "failed to read credential environment variable: environment variable "
            "`ANTHROPIC_AUTH_TOKEN` is not "
            "valid unicode");
}

TEST_F(AnthropicEnv, SavedCredentials) {
  env_.set("ANTHROPIC_API_KEY", "");
  auto missing = read_anthropic_auth_from_env();
  ASSERT_FALSE(missing.has_value());
  // With neither variable usable and no saved file, the error names both variables.
  EXPECT_EQ(missing.error().message(),
            "missing VELK credentials; export ANTHROPIC_AUTH_TOKEN or ANTHROPIC_API_KEY before "
            "calling the VELK API");

  // A saved token with a null or far-future expiry is used as a bearer token.
  save(R"({"oauth":{"accessToken":"saved","expiresAt":null}})");
  EXPECT_EQ(read_anthropic_auth_from_env().value(), AuthSource{AuthSource::BearerToken{"saved"}});
  save(R"({"oauth":{"accessToken":"saved","expiresAt":99999999999}})");
  EXPECT_EQ(read_anthropic_auth_from_env().value(), AuthSource{AuthSource::BearerToken{"saved"}});
  // An expired token with a refresh token asks for the runtime OAuth config; without one, it is a
  // plain expiry error.
  save(R"({"oauth":{"accessToken":"saved","expiresAt":1,"refreshToken":"r"}})");
  EXPECT_EQ(read_anthropic_auth_from_env().error().message(),
            "auth error: saved OAuth token is expired; load runtime OAuth config to refresh it");
  save(R"({"oauth":{"accessToken":"saved","expiresAt":1}})");
  EXPECT_EQ(read_anthropic_auth_from_env().error().message(),
            "saved OAuth token is expired and no refresh token is available");
  save("[1]");
  EXPECT_EQ(read_anthropic_auth_from_env().error().message(),
            "io error: credentials file must contain a JSON object");

  // Expiry at the current second is expired.
  const runtime::OAuthTokenSet at_now{"a", std::nullopt, 1000, {}};
  EXPECT_TRUE(auth_from_saved_credentials(at_now, 1000).error().is<ApiError::ExpiredOAuthToken>());
  // An expiry equal to the current second counts as expired; a second earlier is still valid.
  EXPECT_TRUE(auth_from_saved_credentials(at_now, 999).has_value());
}

TEST_F(AnthropicEnv, BaseUrlFromTheEnvironment) {
  // Unset gives the public endpoint, while set but empty gives an empty URL rather than the
  // default.
  EXPECT_EQ(read_anthropic_base_url(), "https://api.anthropic.com");
  env_.set("ANTHROPIC_BASE_URL", "");
  EXPECT_EQ(read_anthropic_base_url(), "");

  ModelDouble server;
  server.push(ScriptedReply::json(std::string(k_reply)));
  // A trailing slash in the environment's URL is stripped like one given to with_base_url.
  env_.set("ANTHROPIC_BASE_URL", server.base_url() + "/");
  env_.set("ANTHROPIC_AUTH_TOKEN", "tok");
  auto client = AnthropicClient::from_env();
  ASSERT_TRUE(client.has_value());
  ASSERT_TRUE(client->send_message(hi_request()).has_value());
  EXPECT_EQ(server.requests().at(0).header("authorization"), "Bearer tok");
}

}  // namespace
}  // namespace velk::api
