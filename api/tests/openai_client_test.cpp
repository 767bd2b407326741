/*
 * Exercises OpenAiCompatClient end to end against a ModelDouble HTTP server. Each test scripts
 * replies with push, calls send_message or stream_message, then checks the translated result and
 * the requests the double recorded. The Rig fixture ties one double to one client and gives the
 * client a sleeper that only records the requested waits, so retry tests run without pausing and
 * can still assert the backoff. Streams are read to the end with Rig::drain, and describe turns
 * their events into text lines so whole sequences compare at once.
 */
#include "api/providers/openai_compat.h"

#include <gtest/gtest.h>

#include "api/tests/openai_events.h"
#include "platform/tests/support/model_double.h"

namespace velk::api {
namespace {

using namespace std::chrono_literals;
using testing::describe;
using velk::testing::ModelDouble;
using velk::testing::ScriptedReply;
using Lines = std::vector<std::string>;

// Wraps one payload as a single SSE data frame, ended by the blank line that closes it.
std::string frame(std::string_view data) { return "data: " + std::string(data) + "\n\n"; }

// A minimal request with one user text block "hi"; the first test expects it to be sent as a plain
// "content":"hi" string.
MessageRequest hello_request() {
  MessageRequest request;
  request.model = "grok-3";
  request.max_tokens = 8192;
  request.messages.push_back(InputMessage{"user", {InputContentBlock{InputContentBlock::Text{"hi"}}}});
  return request;
}

// Holds the double and the client together. server is declared before client because members are
// built in declaration order, and the client's base URL is read from server.
struct Rig {
  ModelDouble server;
  // Every sleep the client asks for during retries, in order; nothing actually sleeps.
  std::vector<std::chrono::nanoseconds> waits;
  OpenAiCompatClient client{"sk-test", server.base_url() + "/v1/", platform::make_curl_transport()};

  Rig() {
    client.with_sleeper([this](std::chrono::nanoseconds d) { waits.push_back(d); });
  }

  // Reads events until next_event gives an error or an empty optional, which marks the end. On
  // error the message goes into *error when a pointer is given, and the events read so far are
  // still returned.
  Lines drain(OpenAiMessageStream& stream, std::string* error = nullptr) {
    std::vector<StreamEvent> events;
    for (;;) {
      auto event = stream.next_event();
      if (!event) {
        if (error) *error = event.error().message();
        break;
      }
      if (!*event) break;
      events.push_back(std::move(**event));
    }
    return describe(events);
  }
};

const std::string k_reply =
    R"({"id":"chatcmpl-9","object":"chat.completion","model":"grok-3","choices":[{"index":0,)"
    R"("message":{"role":"assistant","content":"Hello!","tool_calls":null},"finish_reason":"stop"}],)"
    R"("usage":{"prompt_tokens":4,"completion_tokens":2}})";

TEST(OpenAiClient, SendMessagePostsTheBodyAndTranslatesTheReply) {
  Rig rig;
  // The x-request-id header must come back as response->request_id.
  rig.server.push(ScriptedReply::json(k_reply).with_header("x-request-id", "req_42"));
  auto response = rig.client.send_message(hello_request());
  ASSERT_TRUE(response.has_value()) << response.error().message();
  EXPECT_EQ(response->id, "chatcmpl-9");
  // The reply's finish_reason "stop" is expected as stop_reason "end_turn".
  EXPECT_EQ(response->stop_reason, "end_turn");
  // prompt_tokens 4 lands in the first Usage field and completion_tokens 2 in the last; the two
  // fields between stay 0.
  EXPECT_EQ(response->usage, (Usage{4, 0, 0, 2}));
  EXPECT_EQ(response->request_id, "req_42");
  ASSERT_EQ(response->content.size(), 1u);

  const auto requests = rig.server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, "/v1/chat/completions");
  EXPECT_EQ(requests[0].header("content-type"), "application/json");
  EXPECT_EQ(requests[0].header("authorization"), "Bearer sk-test");
  // Keys come out sorted, "stream" is false for a non-streaming call, and the single text block is
  // flattened to a content string.
  EXPECT_EQ(requests[0].body,
            R"({"max_tokens":8192,"messages":[{"content":"hi","role":"user"}],"model":"grok-3","stream":false})");
}

TEST(OpenAiClient, StreamMessageYieldsEventsFromTheDouble) {
  const std::string body =
      frame(R"({"id":"s1","model":"grok-3","choices":[{"delta":{"role":"assistant","content":"Hel"},"finish_reason":null}],"usage":null})") +
      frame(R"({"id":"s1","choices":[{"delta":{"content":"lo","tool_calls":null}}]})") +
      frame(R"({"id":"s1","choices":[{"delta":{"tool_calls":[{"index":0,"function":{"name":"bash","arguments":"{}"}}]},)"
            R"("finish_reason":"tool_calls"}]})") +
      frame(R"({"id":"s1","choices":[],"usage":{"prompt_tokens":9,"completion_tokens":3}})") + frame("[DONE]");
  // The tool call carries no id, so its block is expected to get tool_call_0 from provider index
  // 0. It opens as block 1 because the text block holds 0. finish_reason "tool_calls" becomes
  // tool_use, and the usage-only chunk gives 9/3.
  const Lines expected = {"message_start s1 grok-3", "start 0 text", "text 0 Hel", "text 0 lo",
                          "start 1 tool tool_call_0 bash {}", "json 1 {}", "stop 1", "stop 0",
                          "message_delta tool_use 9/3", "message_stop"};
  // Piece size 0 sends the body whole, 1 sends it a byte at a time, and 7 cuts it mid-frame; all
  // three must give the same events.
  for (std::size_t piece : {std::size_t{0}, std::size_t{1}, std::size_t{7}}) {
    SCOPED_TRACE(piece);
    Rig rig;
    auto reply = ScriptedReply::sse(body).with_header("request-id", "req_s");
    if (piece != 0) reply.cut_every(piece);
    rig.server.push(reply);
    auto stream = rig.client.stream_message(hello_request());
    ASSERT_TRUE(stream.has_value()) << stream.error().message();
    EXPECT_EQ(stream->request_id(), "req_s");
    EXPECT_EQ(rig.drain(*stream), expected);
    // Once the stream has ended, a further next_event still succeeds, with no event rather than an
    // error.
    auto after = stream->next_event();
    ASSERT_TRUE(after.has_value());
    EXPECT_FALSE(after->has_value());
    EXPECT_NE(rig.server.requests()[0].body.find(R"("stream":true)"), std::string::npos);
  }
}

TEST(OpenAiClient, StreamCutOffByTheServerFails) {
  Rig rig;
  const std::string body = frame(R"({"id":"s","choices":[{"delta":{"content":"Hel"}}]})") +
                           frame(R"({"id":"s","choices":[{"delta":{"content":"lo"}}]})");
  // The double closes the connection 10 bytes before the end of the body, so the second frame
  // never completes.
  rig.server.push(ScriptedReply::sse(body).drop_after(body.size() - 10));
  auto stream = rig.client.stream_message(hello_request());
  ASSERT_TRUE(stream.has_value()) << stream.error().message();
  std::string error;
  const Lines events = rig.drain(*stream, &error);
  EXPECT_TRUE(error.starts_with("http error: ")) << error;
  // Only the first frame's events arrive, and no stop or message_stop follows the error.
  EXPECT_EQ(events, (Lines{"message_start s grok-3", "start 0 text", "text 0 Hel"}));
}

// Keep-alive comments hold a stream open only for the idle limit in a row
// (pieces 100 ms apart, a limit of 1 s).
TEST(OpenAiClient, KeepAliveCommentsAloneEndAsAnIdleStream) {
  Rig rig;
  platform::HttpTransportOptions options;
  options.idle_timeout = 1s;
  // Replaces the client so that its transport carries the 1 s idle limit.
  rig.client = OpenAiCompatClient{"sk-test", rig.server.base_url() + "/v1/",
                                  platform::make_curl_transport(options)};
  std::string body = frame(R"({"id":"s","choices":[{"delta":{"content":"Hel"}}]})");
  std::vector<std::size_t> cuts{body.size()};
  // Twenty keep-alive frames 100 ms apart take about 2 s, twice the limit, so the idle limit ends
  // the stream before the body does.
  for (int i = 0; i < 20; ++i) {
    body += ": keep-alive\n\n";
    cuts.push_back(body.size());
  }
  rig.server.push(ScriptedReply::sse(body, cuts).delay_pieces(100ms));
  auto stream = rig.client.stream_message(hello_request());
  ASSERT_TRUE(stream.has_value()) << stream.error().message();
  std::string error;
  const Lines events = rig.drain(*stream, &error);
  EXPECT_EQ(error,
            "http error: operation timed out: only keep-alive frames received for 1 s (idle limit)");
  EXPECT_EQ(events, (Lines{"message_start s grok-3", "start 0 text", "text 0 Hel"}));
}

TEST(OpenAiClient, ErrorRepliesAndRetries) {
  {
    Rig rig;
    // A 401 is expected to fail on the first request with no retry, and the error type appears in
    // parentheses before the message.
    rig.server.push(ScriptedReply::json(
        R"({"error":{"message":"Incorrect API key","type":"invalid_request_error","param":null,"code":"x"}})", 401));
    auto response = rig.client.send_message(hello_request());
    ASSERT_FALSE(response.has_value());
    EXPECT_EQ(response.error().message(),
              "api returned 401 Unauthorized (invalid_request_error): Incorrect API key");
    EXPECT_EQ(rig.server.request_count(), 1u);
  }
  {
    Rig rig;
    // With no type in the error object, error_type stays empty and the message quotes the raw
    // reply body instead of the message field.
    rig.server.push(ScriptedReply::json(R"({"error":{"message":"only a message"}})", 400));
    auto response = rig.client.send_message(hello_request());
    ASSERT_FALSE(response.has_value());
    const auto* api = response.error().as<ApiError::Api>();
    ASSERT_NE(api, nullptr);
    EXPECT_FALSE(api->error_type.has_value());
    EXPECT_EQ(api->message, "only a message");
    EXPECT_EQ(response.error().message(), R"(api returned 400 Bad Request: {"error":{"message":"only a message"}})");
  }
  {
    Rig rig;
    // The same 503 reply is queued three times, one for each attempt.
    rig.server.push(ScriptedReply::text(503, "upstream down"), 3);
    auto stream = rig.client.stream_message(hello_request());
    ASSERT_FALSE(stream.has_value());
    const auto* exhausted = stream.error().as<ApiError::RetriesExhausted>();
    ASSERT_NE(exhausted, nullptr) << stream.error().message();
    EXPECT_EQ(exhausted->attempts, 3u);
    EXPECT_EQ(stream.error().message(),
              "api failed after 3 attempts: api returned 503 Service Unavailable: upstream down");
    // Three attempts mean two waits, the second double the first.
    EXPECT_EQ(rig.waits, (std::vector<std::chrono::nanoseconds>{200ms, 400ms}));
  }
  {
    Rig rig;
    // A 429 is retried, and the retry must send a body identical to the first try's.
    rig.server.push(ScriptedReply::text(429, "slow down"));
    rig.server.push(ScriptedReply::json(k_reply));
    auto response = rig.client.send_message(hello_request());
    ASSERT_TRUE(response.has_value()) << response.error().message();
    const auto requests = rig.server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].body, requests[1].body);
  }
}

TEST(OpenAiClient, BadRepliesBody) {
  {
    Rig rig;
    // A reply with a model but no choices fails with the choices message, even though no SSE
    // stream is involved.
    rig.server.push(ScriptedReply::json(R"({"id":"r","model":"m","choices":[]})"));
    auto response = rig.client.send_message(hello_request());
    ASSERT_FALSE(response.has_value());
    EXPECT_EQ(response.error().message(), "invalid sse frame: chat completion response missing choices");
  }
  {
    Rig rig;
    // Without model, the reply fails to decode before choices are checked, and a decode error is
    // not retryable.
    rig.server.push(ScriptedReply::json(R"({"id":"r","choices":[]})"));
    auto response = rig.client.send_message(hello_request());
    ASSERT_FALSE(response.has_value());
    const auto* http = response.error().as<ApiError::Http>();
    ASSERT_NE(http, nullptr) << response.error().message();
    EXPECT_TRUE(http->error.is_decode());
    EXPECT_NE(response.error().message().find("missing field `model`"), std::string::npos);
    EXPECT_FALSE(is_retryable(response.error()));
  }
}

TEST(OpenAiClient, TransportFailures) {
  std::string dead_url;
  {
    // The double is destroyed at the end of this block, so its URL then refuses connections and
    // every attempt fails.
    ModelDouble gone;
    dead_url = gone.base_url();
  }
  std::vector<std::chrono::nanoseconds> waits;
  OpenAiCompatClient refused("k", dead_url, platform::make_curl_transport());
  refused.with_sleeper([&](std::chrono::nanoseconds d) { waits.push_back(d); });
  auto response = refused.send_message(hello_request());
  ASSERT_FALSE(response.has_value());
  const auto* exhausted = response.error().as<ApiError::RetriesExhausted>();
  ASSERT_NE(exhausted, nullptr) << response.error().message();
  EXPECT_EQ(exhausted->attempts, 3u);
  EXPECT_EQ(waits.size(), 2u);

  // An empty base URL leaves the bare path, which the HTTP client refuses.
  OpenAiCompatClient empty("k", "", platform::make_curl_transport());
  // A no-op sleeper keeps any retry waits from slowing the test; only the error's kind is checked.
  empty.with_sleeper([](std::chrono::nanoseconds) {});
  auto failed = empty.send_message(hello_request());
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(failed.error().is<ApiError::Http>()) << failed.error().message();
}

TEST(OpenAiClient, UrlAndCredentialListRules) {
  // Trailing slashes are trimmed, a base already ending in /chat/completions is not extended
  // again, and an empty base gives the bare path.
  const std::pair<const char*, const char*> urls[] = {
      {"https://api.x.ai/v1", "https://api.x.ai/v1/chat/completions"},
      {"https://api.x.ai/v1/", "https://api.x.ai/v1/chat/completions"},
      {"https://api.x.ai/v1//", "https://api.x.ai/v1/chat/completions"},
      {"https://h/v1/chat/completions", "https://h/v1/chat/completions"},
      {"https://h/v1/chat/completions/", "https://h/v1/chat/completions"},
      {"", "/chat/completions"},
  };
  for (auto [base, url] : urls) EXPECT_EQ(chat_completions_url(base), url) << base;

  // "xAI" and "Generic" each map to one variable, and "openai" gets an empty list.
  EXPECT_EQ(credential_env_vars("xAI"), std::vector<std::string>{"XAI_API_KEY"});
  EXPECT_EQ(credential_env_vars("Generic"), std::vector<std::string>{"VELK_API_KEY"});
  EXPECT_TRUE(credential_env_vars("openai").empty());
}

}  // namespace
}  // namespace velk::api
